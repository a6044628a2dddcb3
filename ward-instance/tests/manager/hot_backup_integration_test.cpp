/*
 * Runs the backup task against a real process: the bench launches a fake game server, finds its
 * REST port and registers an instance as Running whose control plane is a RestClient on that port.
 * A backup therefore asks the server over REST to save, and the archive is made from the files the
 * server then wrote. Steam, process control and the clock are fakes, so the build id is scripted
 * and the settle wait runs on simulated time. The launch has to come before the registration,
 * because the spec needs the port the server listens on.
 */
#include "actor/real_server.h"

#include <gtest/gtest.h>
#include <ward/api/rest_client.h>
#include <ward/core/backup/archive_format.h>
#include <ward/core/save/layout.h>
#include <ward/instance/manager/hot_backup.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace ward::instance::hot_backup_integration_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// A running fake game server (launched outside any actor, as a survivor would be) and a manager whose instance
/// is registered as Running with the real REST client pointed at it; the settle time passes on a ManualClock.
struct RunningServerBench {
    testing::RealInstall install;
    ward::testing::TempDir data { "hot-backup-data" };
    ward::testing::TempDir backups { "hot-backup-root" };
    // The manager is given a pointer to this clock and members are destroyed in reverse order, so
    // the clock stays declared above `runtime` and `manager`.
    rt::ManualClock clock;
    std::shared_ptr<ward::testing::FakeSteamOps> steam = std::make_shared<ward::testing::FakeSteamOps>();
    rt::Runtime runtime { 2 };
    pid_t server { 0 };
    std::uint16_t rest_port { 0 };
    std::shared_ptr<InstanceManager> manager;
    core::InstanceSpec spec;

    RunningServerBench()
    {
        auto [pid, tick] = testing::launch_elsewhere(install.exe, install.args());
        (void)tick;
        server = pid;
        auto port = install.wait_for_rest_port();
        if (!port)
            throw std::runtime_error("the fake server never listened");
        rest_port = *port;

        ManagerServices services;
        services.data_root = data.path;
        services.policy = testing::short_policy();
        services.steam = steam;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        services.control_plane_factory = std::make_shared<ControlFactory const>([password = install.password](core::InstanceSpec const& spec) {
            return std::make_shared<api::RestClient>(spec.ports.rest, password,
                api::RestProfile { .timeout = ward::testing::eventually_budget, .poll = false, .retry_delay = 50ms });
        });
        services.notifier = std::make_shared<core::NoopNotifier>();
        services.clock = &clock;
        manager = std::make_shared<InstanceManager>(runtime.executor(), std::move(services));
        spec = testing::test_spec(install.dir.path);
        // The control plane factory builds its client from this port, so it is set before the spec
        // is registered.
        spec.ports.rest = rest_port;
        // One hold of the entries lock covers the registration and the emplace, so nobody taking
        // that lock finds the instance half added.
        auto held = manager->lock_entries();
        auto handle = manager->register_instance(held, InstanceRegistration { .spec = spec, .initial_state = InstanceState::running() });
        held.entries().emplace(spec.id, InstanceEntry { spec, handle });
    }
    ~RunningServerBench()
    {
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
        // A negative pid signals the process group of that id, so children in the server's group
        // end too. With `server` at 0 the call would hit the test's own group, which the first
        // condition rules out.
        if (server > 0 && testing::process_alive(server))
            ::kill(-server, SIGKILL);
        testing::gone_within(server);
    }

    // The settle wait runs on the manual clock and would not end by itself, so the task goes
    // through the helper that moves the clock, here in steps of 100ms.
    core::CoreErrorOr<core::backup::BackupInfo> backup(std::uint32_t keep_last)
    {
        BackupRun run { .trigger = BackupTrigger::ScheduledTask, .destination = BackupDestination { .backup_root = backups.path, .keep_last = keep_last } };
        return ward::testing::run_with_manual_time(clock, 100ms, run_backup_task(manager, spec.id, std::move(run)));
    }
};

TEST(HotBackupOfARunningServer, asks_the_server_to_save_then_archives_the_saved_world_and_rotates)
{
    RunningServerBench bench;
    // Two answers are queued, one for each of the two backups below.
    bench.steam->answers.installed_buildid.push(std::optional<std::uint64_t> { 4242 });
    bench.steam->answers.installed_buildid.push(std::optional<std::uint64_t> { 4242 });
    ASSERT_TRUE(bench.install.level_saves().empty()) << "the server has not saved yet";

    auto first = bench.backup(1);
    ASSERT_TRUE(first) << first.error().text();
    auto saves = bench.install.level_saves();
    ASSERT_EQ(saves.size(), 1u) << "the backup asked the running server to save";
    auto const world = saves[0].parent_path().filename().string();

    auto inspected = core::backup::inspect_backup_archive(first->path, core::save::now_file_time() + 36000000000ULL);
    ASSERT_TRUE(inspected) << inspected.error().text();
    EXPECT_EQ(inspected->info.world_guid, world);
    EXPECT_EQ(inspected->info.buildid, std::optional<std::uint64_t> { 4242 });
    EXPECT_GT(inspected->world_bytes, 0u);
    EXPECT_TRUE(testing::process_alive(bench.server)) << "a hot backup leaves the server running";

    // Capturing starts after the first backup, so the rotation line checked below can come only
    // from the second one. With keep_last 1, that second archive pushes the first out.
    rt::log::Capture capture;
    auto second = bench.backup(1);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(fs::exists(first->path)) << "rotation keeps only the newest archive";
    EXPECT_TRUE(fs::exists(second->path));
    EXPECT_TRUE(capture.mentions("rotated old backups away"));
    EXPECT_FALSE(bench.manager->world_op_state()->world_op_holds(bench.spec.id));
}

} // namespace
} // namespace ward::instance::hot_backup_integration_tests
