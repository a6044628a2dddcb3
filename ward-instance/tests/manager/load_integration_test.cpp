#include "actor/real_server.h"
#include "manager/load_support.h"

#include <gtest/gtest.h>
#include <ward/api/rest_client.h>
#include <ward/instance/manager/forward_notes.h>
#include <ward/instance/manager/machine_processes.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/rest_listener_proof.h>
#include <ward/rt/log.h>

namespace ward::instance::load_integration_tests {
namespace {

using namespace std::chrono_literals;

/// A server launched the way an earlier run launched it (outside this process, with a reattach record), and a
/// manager over the real process table, REST clients and process backend, wired as the application wires them:
/// the instances' clients ask the instance's listener proof, the start-up probe's the account proof.
struct Survivor {
    testing::RealInstall install;
    ward::testing::TempDir data { "load-real-data" };
    rt::Runtime runtime { 2 };
    proc::ProcessBackend backend { runtime.executor(),
        proc::ProcessBackendSettings { .log = {}, .kill = testing::fault_kill_budget, .root_reap_wait = testing::fault_budget, .cgroup = proc::CgroupUse::Auto } };
    pid_t pid { 0 };
    core::InstanceSpec spec;
    std::shared_ptr<InstanceManager> manager;
    std::optional<EventReceiver> events;

    ::testing::AssertionResult launch()
    {
        auto [launched, tick] = testing::launch_elsewhere(install.exe, install.args("survivor"));
        pid = launched;
        auto port = install.wait_for_rest_port("survivor");
        if (!port)
            return ::testing::AssertionFailure() << "the server never listened";
        spec = testing::test_spec(install.dir.path);
        spec.ports = { .game = 41001, .query = 41002, .rest = *port };
        spec.admin_password = install.password;
        if (!core::save_profile(data.path, spec))
            return ::testing::AssertionFailure() << "the profile was not saved";
        auto record = testing::launched_record(spec.id, pid, tick, install, *port);
        record.buildid = "100";
        record.spawned_at_utc = "2025-03-09T14:05:31Z";
        if (!core::write_runtime_record(data.path, record))
            return ::testing::AssertionFailure() << "the record was not written";

        ManagerServices services;
        services.data_root = data.path;
        services.policy = testing::RealBench::real_policy();
        services.steam = std::make_shared<testing::FolderSteam>();
        services.process_control = std::shared_ptr<proc::ProcessControl>(&backend, [](proc::ProcessControl*) { });
        auto proofs = std::make_shared<proc::RestListenerProofs>();
        services.rest_proofs = proofs;
        services.control_plane_factory = std::make_shared<ControlFactory const>([proofs](core::InstanceSpec const& s) -> core::ControlPlaneHandle {
            return std::make_shared<api::RestClient>(s.ports.rest, s.admin_password, api::RestProfile::control(), proofs->for_instance(s.id));
        });
        auto account_proof = std::make_shared<proc::AccountListenerProof>();
        services.probe_control_plane_factory
            = std::make_shared<ControlFactory const>([account_proof](core::InstanceSpec const& s) -> core::ControlPlaneHandle {
                  return std::make_shared<api::RestClient>(s.ports.rest, s.admin_password, api::RestProfile::polling(), account_proof);
              });
        services.notifier = std::make_shared<core::NoopNotifier>();
        services.note_forwarder = make_note_forwarder();
        services.process_functions = machine_process_functions();
        services.server_verdict = machine_server_verdict();
        manager = std::make_shared<InstanceManager>(runtime.executor(), std::move(services));
        events.emplace(manager->subscribe());
        return ::testing::AssertionSuccess();
    }

    auto load() { return boost::asio::co_spawn(runtime.executor(), load_instances(manager), boost::asio::use_future).get(); }

    std::vector<ManagerEvent> seen;
    /// The texts of the instance's Log events so far.
    std::vector<std::string> logs()
    {
        while (auto item = events->try_recv())
            if (auto* event = std::get_if<ManagerEvent>(&*item))
                seen.push_back(std::move(*event));
        return testing::LoadBench::logs_of(seen, spec.id);
    }

    ~Survivor()
    {
        if (manager) {
            {
                auto held = manager->lock_entries();
                held.entries().clear(); // The actor ends, and leaves its server running as it would at an exit.
            }
            manager->tasks().cancel();
            EXPECT_TRUE(manager->tasks().wait_idle(testing::fault_budget)) << "the manager's tasks end once cancelled";
        }
        if (pid != 0) {
            if (testing::process_alive(pid))
                ::kill(-pid, SIGKILL);
            testing::gone_within(pid);
        }
    }
};

TEST(StartupLoadWithRealServer, a_surviving_server_is_adopted_as_running)
{
    Survivor survivor;
    std::string const world = "00112233445566778899AABBCCDDEEFF";
    std::filesystem::create_directories(survivor.install.saves_root() / world);
    ASSERT_TRUE(survivor.launch());

    rt::log::Capture capture;
    auto loaded = survivor.load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(survivor.manager->instance_state(survivor.spec.id), InstanceState::running(Health::Healthy));
    EXPECT_TRUE(capture.mentions("reconnecting to a server that outlived a previous run of Hostwarden"));
    EXPECT_TRUE(testing::process_alive(survivor.pid)) << "the load never ends the server it adopts";
    EXPECT_EQ(survivor.logs(), std::vector<std::string> { "Reconnected to this server: it kept running while Hostwarden was closed, and is being supervised again." });
}

// A new server that has never saved has no world folder yet: Hostwarden, ended before that first save, takes it back
// all the same. The record of its launch proves the process ours, and the listener proof its answers.
TEST(StartupLoadWithRealServer, a_surviving_server_that_never_saved_is_adopted_as_running)
{
    Survivor survivor;
    ASSERT_TRUE(survivor.launch());
    ASSERT_TRUE(survivor.install.level_saves().empty()) << "the server has not saved";

    rt::log::Capture capture;
    auto loaded = survivor.load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto const& id = survivor.spec.id;
    EXPECT_TRUE(ward::testing::eventually([&] { return survivor.manager->instance_state(id) == InstanceState::running(Health::Healthy); }))
        << survivor.manager->instance_state(id)->text();
    EXPECT_TRUE(testing::process_alive(survivor.pid)) << "the server runs on, supervised";
    EXPECT_EQ(survivor.manager->instance_state(id)->get_if<state::Running>()->detail, "");
    auto const reconnected = fmt::format(
        "Reconnected to this server: it kept running while Hostwarden was closed (process {}), and is being supervised again.", survivor.pid);
    EXPECT_TRUE(ward::testing::eventually([&] {
        auto logs = survivor.logs();
        return std::find(logs.begin(), logs.end(), reconnected) != logs.end();
    }));
    EXPECT_FALSE(capture.mentions("orphaned server detected"));
    EXPECT_TRUE(std::none_of(survivor.seen.begin(), survivor.seen.end(), [](auto const& e) { return std::holds_alternative<event::ForeignServer>(e.kind); }));
}

} // namespace
} // namespace ward::instance::load_integration_tests
