#include "actor/real_server.h"
#include "manager/load_support.h"

#include <gtest/gtest.h>
#include <ward/api/rest_client.h>
#include <ward/instance/manager/machine_processes.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/rt/log.h>

namespace ward::instance::load_integration_tests {
namespace {

using namespace std::chrono_literals;

// A server launched the way an earlier run launched it (outside this process, with a reattach record) is adopted
// by the load and published as Running, with the real process table, REST client and process backend.
TEST(StartupLoadWithRealServer, a_surviving_server_is_adopted_as_running)
{
    testing::RealInstall install;
    std::string const world = "00112233445566778899AABBCCDDEEFF";
    std::filesystem::create_directories(install.saves_root() / world);
    ward::testing::TempDir data { "load-real-data" };
    rt::Runtime runtime { 2 };
    proc::ProcessBackend backend { runtime.executor(),
        proc::ProcessBackendSettings { .log = {}, .kill = testing::fault_kill_budget, .root_reap_wait = testing::fault_budget, .cgroup = proc::CgroupUse::Auto } };

    auto [pid, tick] = testing::launch_elsewhere(install.exe, install.args("survivor"));
    struct EndServer {
        pid_t pid;
        ~EndServer()
        {
            if (testing::process_alive(pid))
                ::kill(-pid, SIGKILL);
            testing::gone_within(pid);
        }
    } end_server { pid };
    auto port = install.wait_for_rest_port("survivor");
    ASSERT_TRUE(port) << "the server never listened";

    auto spec = testing::test_spec(install.dir.path);
    spec.ports = { .game = 41001, .query = 41002, .rest = *port };
    spec.admin_password = install.password;
    ASSERT_TRUE(core::save_profile(data.path, spec));
    core::RuntimeRecord record;
    record.instance_id = spec.id;
    record.pid = static_cast<std::uint32_t>(pid);
    record.process_start_time = tick;
    record.boot_id = proc::current_boot_id();
    record.exe = install.exe;
    record.install_dir = install.dir.path;
    record.rest_port = *port;
    record.buildid = "100";
    record.spawned_at_utc = "2025-03-09T14:05:31Z";
    ASSERT_TRUE(core::write_runtime_record(data.path, record));

    ManagerServices services;
    services.data_root = data.path;
    services.policy = testing::RealBench::real_policy();
    services.steam = std::make_shared<testing::FolderSteam>();
    services.process_control = std::shared_ptr<proc::ProcessControl>(&backend, [](proc::ProcessControl*) { });
    services.control_plane_factory = std::make_shared<ControlFactory const>([](core::InstanceSpec const& s) -> core::ControlPlaneHandle {
        return std::make_shared<api::RestClient>(s.ports.rest, s.admin_password, api::RestProfile::control());
    });
    services.notifier = std::make_shared<core::NoopNotifier>();
    services.process_functions = machine_process_functions();
    services.server_verdict = machine_server_verdict();
    auto manager = std::make_shared<InstanceManager>(runtime.executor(), std::move(services));
    auto events = manager->subscribe();

    rt::log::Capture capture;
    auto loaded = boost::asio::co_spawn(runtime.executor(), load_instances(manager), boost::asio::use_future).get();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(manager->instance_state(spec.id), InstanceState::running(Health::Healthy));
    EXPECT_TRUE(capture.mentions("reconnecting to a server that outlived a previous run of Hostwarden"));
    EXPECT_TRUE(testing::process_alive(pid)) << "the load never ends the server it adopts";
    std::vector<ManagerEvent> seen;
    while (auto item = events.try_recv())
        if (auto* event = std::get_if<ManagerEvent>(&*item))
            seen.push_back(std::move(*event));
    EXPECT_EQ(testing::LoadBench::logs_of(seen, spec.id),
        std::vector<std::string> { "Reconnected to this server: it kept running while Hostwarden was closed, and is being supervised again." });

    {
        auto held = manager->lock_entries();
        held.entries().clear(); // The actor ends, and leaves its server running as it would at an exit.
    }
    manager->tasks().cancel();
    EXPECT_TRUE(manager->tasks().wait_idle(testing::fault_budget)) << "the manager's tasks end once cancelled";
}

} // namespace
} // namespace ward::instance::load_integration_tests
