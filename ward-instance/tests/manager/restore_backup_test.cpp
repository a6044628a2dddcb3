/*
 * Runs restore_backup against real files in temporary folders, with fakes for Steam, processes and
 * the control plane. The bench writes a live world holding "old level" and archives a copy holding
 * "new level", so reading Level.sav afterwards tells whether the restore took place. The tests
 * also watch the world operation claim: it must be held during the file work, must end with that
 * work and not with the caller's wait, and must be left as it was by a refusal. Step hooks passed
 * as seams let a test look at, or hold up, a restore in the middle.
 */
#include "actor/actor_support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <ward/core/backup/creation.h>
#include <ward/core/save/layout.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/restore_backup.h>
#include <ward/testing/files.h>
#include <ward/testing/eventually.h>

namespace ward::instance::restore_backup_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Has to equal the id that test_spec gives, because the entry is filed under spec.id while
// restore() looks it up by this one.
core::InstanceId const restore_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
std::string const restore_guid = "0123456789abcdef0123456789abcdef";

/// A manager over the fakes with one registered instance that has a world, and an archive of another copy of
/// that world in the backup folder.
struct RestoreBench {
    ward::testing::TempDir data { "restore-data" };
    ward::testing::TempDir install { "restore-install" };
    ward::testing::TempDir backups { "restore-root" };
    rt::ManualClock clock;
    rt::Runtime runtime { 2 };
    std::shared_ptr<InstanceManager> manager;
    ActorHandle handle;
    fs::path archive;

    explicit RestoreBench(InstanceState initial = InstanceState::stopped(), std::string archived_slug = "alpha")
    {
        ManagerServices services;
        services.data_root = data.path;
        services.policy = testing::short_policy();
        services.steam = std::make_shared<ward::testing::FakeSteamOps>();
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        auto control = std::make_shared<ward::testing::FakeControlPlane>();
        // Nothing serves the install: the occupancy probe finds the REST port closed.
        control->answers.info.set_default(core::fail(core::CoreError::api("connection refused").with_cause(core::ErrorCause::ConnectionRefused)));
        // The spec is ignored and the same fake is handed out each time, so the refused connection
        // set above holds for every probe.
        services.control_plane_factory = std::make_shared<ControlFactory const>([control](core::InstanceSpec const&) -> core::ControlPlaneHandle { return control; });
        services.clock = &clock;
        manager = std::make_shared<InstanceManager>(runtime.executor(), std::move(services));
        auto spec = testing::test_spec(install.path);
        ward::testing::write_text(core::save::backup_save_games_root(install.path) / restore_guid / "Level.sav", "old level");

        // The source has the registered instance's id but its own folder and a slug of the test's
        // choice; a slug other than alpha makes an archive that belongs elsewhere.
        core::backup::BackupInstance source { archived_slug, data / "source", spec.id };
        ward::testing::write_text(core::save::backup_save_games_root(source.install_dir) / restore_guid / "Level.sav", "new level");
        std::atomic<bool> cancel { false };
        archive = core::backup::create_backup_archive(source, 17, backups.path, cancel).value().path;

        // register_instance is given the held lock and returns the handle, but the entry is added
        // separately; both happen under the one lock, which is released when the constructor ends.
        auto held = manager->lock_entries();
        handle = manager->register_instance(held, InstanceRegistration { .spec = spec, .initial_state = std::move(initial) });
        held.entries().emplace(spec.id, InstanceEntry { spec, handle });
    }
    ~RestoreBench()
    {
        // Runs before any member is destroyed, so background tasks get the chance to finish while
        // the folders, clock and runtime they may use still exist. The wait is bounded, so a stuck
        // task cannot hang the test here.
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    core::CoreErrorOr<core::backup::RestoreReport> restore(fs::path path, core::backup::RestoreSeams seams = {}, core::InstanceId id = restore_id)
    {
        // The manager's services use the manual clock, which does not move by itself, so the
        // coroutine needs a runner that advances it.
        return ward::testing::run_with_manual_time(clock, 100ms, restore_backup(manager, id, std::move(path), backups.path, std::move(seams)));
    }

    std::string live_level() const { return ward::testing::read_text(core::save::backup_save_games_root(install.path) / restore_guid / "Level.sav"); }
};

TEST(RestoreBackup, a_stopped_instance_is_restored_with_the_install_claimed_for_the_whole_file_work)
{
    RestoreBench bench;
    std::vector<bool> claimed;
    core::backup::RestoreSeams seams;
    // Asks at each step whether the claim is held. The results are read only after restore() has
    // returned, when the hook is no longer called.
    seams.on_step = [&](core::backup::RestoreStep) { claimed.push_back(bench.manager->world_op_state()->world_op_holds(restore_id)); };
    auto report = bench.restore(bench.archive, std::move(seams));
    ASSERT_TRUE(report) << report.error().text();
    // The archived source held a single file, Level.sav.
    EXPECT_EQ(report->files_verified, 1u);
    EXPECT_EQ(bench.live_level(), "new level");
    // Compares with an equally long list of true values. With no steps at all this would hold
    // trivially, hence the check for emptiness that follows.
    EXPECT_EQ(claimed, std::vector<bool>(claimed.size(), true));
    EXPECT_FALSE(claimed.empty());
    EXPECT_FALSE(bench.manager->world_op_state()->world_op_holds(restore_id)) << "the claim ends with the restore";
    EXPECT_EQ(bench.handle.install_permits->available(), 1u);
}

TEST(RestoreBackup, refusals_come_in_order_and_change_nothing)
{
    struct Case {
        std::string name;
        InstanceState state;
        std::string archived_slug;
        // A function, because the folders and the archive exist only once the bench of that case
        // has been built.
        std::function<fs::path(RestoreBench&)> path;
        std::string expected; // "{}" is the path as given, "{root}" the backup folder.
        core::InstanceId id = restore_id;
        bool hold_claim = false;
    };
    auto outside = std::string("invalid spec: {} is not inside Hostwarden's backup folder ({root}); only archives from there can be restored over a live world");
    auto archive = [](RestoreBench& b) { return b.archive; };
    auto unknown = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a70");
    auto state_text = [](std::string_view state) { return fmt::format("invalid spec: refusing to restore alpha: the instance must be Stopped (or Broken with no live process), it is {}", state); };
    // Some cases break two rules at once to fix the order. A path outside the folder wins over an
    // unknown id, and a foreign slug wins over a running state. A file missing inside the folder
    // gets the same text as one outside it.
    std::vector<Case> const cases = {
        { "outside the folder, unknown id", InstanceState::stopped(), "alpha", [](RestoreBench& b) { return b.data / "elsewhere.zip"; }, outside, unknown },
        { "missing inside the folder", InstanceState::stopped(), "alpha", [](RestoreBench& b) { return b.backups / "alpha" / "gone.zip"; }, outside },
        { "leaving through ..", InstanceState::stopped(), "alpha", [](RestoreBench& b) {
              // The copy really exists, so the refusal cannot come from a missing file. The path
              // returned begins with the backup folder yet leads to the data folder beside it,
              // which a comparison of leading text would let through.
              fs::copy_file(b.archive, b.data / "copy.zip");
              return b.backups / ".." / b.data.path.filename() / "copy.zip";
          }, outside },
        { "unknown id", InstanceState::stopped(), "alpha", archive, fmt::format("invalid spec: unknown instance {}", unknown.text()), unknown },
        { "another slug while running", InstanceState::running(), "beta", archive,
          "invalid spec: {} was taken from instance beta, not alpha; refusing to restore it here — it would leave a second world directory under Pal/Saved/SaveGames/0/ and silently disable every later backup of alpha" },
        { "running", InstanceState::running(), "alpha", archive, state_text("running") },
        { "starting", InstanceState::starting(), "alpha", archive, state_text("starting") },
        { "crashed", InstanceState::crashed(1), "alpha", archive, state_text("crashed") },
        { "updating", InstanceState::updating(UpdatePhase {}), "alpha", archive, state_text("updating") },
        { "a second restore", InstanceState::stopped(), "alpha", archive,
          "invalid spec: refusing to restore alpha: another restore, migration, WorldOption repair or backup is already running against this instance", restore_id, true },
    };
    for (auto const& c : cases) {
        RestoreBench bench { c.state, c.archived_slug };
        // Declared after the bench, so a claim taken here is given back before the manager goes
        // away.
        std::optional<WorldOpGuard> held;
        if (c.hold_claim)
            held = WorldOpGuard::claim(bench.manager->world_op_state(), restore_id);
        auto path = c.path(bench);
        auto restored = bench.restore(path, {}, c.id);
        ASSERT_FALSE(restored) << c.name;
        auto expected = c.expected;
        // Fills in "{root}" and "{}" where the text has them and leaves other texts alone. The
        // slug refusal names the resolved path, while the folder refusal repeats the path as it
        // was given.
        for (auto [from, to] : { std::pair<std::string, std::string> { "{root}", bench.backups.path.string() }, { "{}", (c.name == "another slug while running" ? fs::canonical(path) : path).string() } })
            if (auto at = expected.find(from); at != std::string::npos)
                expected.replace(at, from.size(), to);
        EXPECT_EQ(restored.error().text(), expected) << c.name;
        EXPECT_EQ(bench.live_level(), "old level") << c.name;
        // Checks both directions: a refused restore leaves no claim of its own behind, and it does
        // not release one that somebody else holds.
        EXPECT_EQ(bench.manager->world_op_state()->world_op_holds(restore_id), c.hold_claim) << c.name;
    }
}

TEST(RestoreBackup, a_path_that_reaches_into_the_folder_through_dot_dot_is_accepted)
{
    RestoreBench bench;
    // The counterpart of the path that leaves through "..": this one steps out of alpha and back
    // in, so where it ends decides, not how it is spelled.
    auto through = bench.backups / "alpha" / ".." / "alpha" / bench.archive.filename();
    auto report = bench.restore(through);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(bench.live_level(), "new level");
}

TEST(RestoreBackup, a_caller_that_stops_waiting_leaves_the_install_claimed_until_the_restore_ends)
{
    RestoreBench bench;
    std::promise<void> reached;
    std::promise<void> release;
    auto released = release.get_future().share();
    core::backup::RestoreSeams seams;
    seams.on_step = [&](core::backup::RestoreStep step) {
        // Only the Staged step may go on, since setting a promise a second time throws. The hook
        // then blocks the restore until the test releases it.
        if (step != core::backup::RestoreStep::Staged)
            return;
        reached.set_value();
        released.wait();
    };
    asio::cancellation_signal give_up;
    // The coroutine runs on this strand and the cancellation is posted to it too, because a
    // cancellation signal must not be emitted while the coroutine is using its slot on another
    // thread.
    auto strand = asio::make_strand(bench.runtime.executor());
    auto task = restore_backup(bench.manager, restore_id, bench.archive, bench.backups.path, std::move(seams));
    // Spawned directly, because bench.restore() returns only when the restore is over and offers
    // no way to give up.
    auto answer = asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(give_up.slot(), asio::use_future));
    ASSERT_EQ(reached.get_future().wait_for(ward::testing::eventually_budget), std::future_status::ready) << "the restore never reached its commit";
    asio::post(strand, [&] { give_up.emit(asio::cancellation_type::terminal); });
    // Returns while the hook is still blocked, so the next check sees a restore that is certainly
    // unfinished.
    auto outcome = answer.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text().starts_with("io error: background filesystem task failed: ")) << outcome.error().text();

    auto& world_ops = *bench.manager->world_op_state();
    EXPECT_TRUE(world_ops.world_op_holds(restore_id)) << "the restore still runs; nothing else may take the world";
    release.set_value();
    // Waiting here also keeps the promises and the hook's other captures alive until the restore
    // is done with them.
    EXPECT_TRUE(ward::testing::eventually([&] { return !world_ops.world_op_holds(restore_id); })) << "the claim ends when the restore does";
    EXPECT_EQ(bench.live_level(), "new level") << "the restore ran to its end";
}

} // namespace
} // namespace ward::instance::restore_backup_tests
