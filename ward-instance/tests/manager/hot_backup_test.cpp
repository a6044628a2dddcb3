/*
 * Drives run_backup_task() over fakes and checks who may touch a world while it is archived.
 * BackupBench registers one instance with a small world on disk; a test sets its state, scripts
 * the fakes, runs a backup and then looks at the error text, the files, the notifications, the
 * world-operation claim and the install permit. Callbacks in `run.creation` let a test observe or
 * block the archive work while it is going on. Further tests cover the rotation notices on their
 * own and the scheduling priority of the archive threads, read from /proc. The backup's waits need
 * the bench's ManualClock to be moved.
 */
#include "actor/actor_support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <thread>
#include <ward/core/backup/archive_format.h>
#include <ward/core/save/layout.h>
#include <ward/instance/manager/hot_backup.h>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/rt/thread_priority.h>
#include <ward/testing/damaged_zip.h>
#include <ward/testing/files.h>
#include <ward/testing/eventually.h>

namespace ward::instance::hot_backup_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Has to equal the id that testing::test_spec() gives: the bench files its entry under `spec.id`,
// while backup() and the claim checks use this constant.
core::InstanceId const backup_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
// Names the world's folder under SaveGames/0, and is the value an archive's manifest is expected
// to carry.
std::string const world_guid = "0123456789abcdef0123456789abcdef";

/// A notifier that keeps what it was given.
class RecordingNotifier final : public core::Notifier {
public:
    asio::awaitable<core::CoreErrorOr<void>> notify(core::Notification notification) override
    {
        // The backup runs on the runtime's threads while the test reads from its own, hence the
        // mutex. The coroutine does not suspend while it holds the lock.
        std::lock_guard lock { m_mutex };
        m_sent.push_back(std::move(notification));
        co_return core::CoreErrorOr<void> {};
    }
    std::vector<core::Notification> sent() const
    {
        // Returns a copy made under the lock, so the caller can index into it while further
        // notifications arrive.
        std::lock_guard lock { m_mutex };
        return m_sent;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<core::Notification> m_sent;
};

/// The detail of a backup notification of the kind, or a marker when it is of another kind.
template<typename Kind>
std::string detail_of(core::Notification const& notification)
{
    auto const* kind = std::get_if<Kind>(&notification.kind);
    return kind ? kind->detail : std::string { "<another kind>" };
}

/// The text of a world operation's refusal, or "granted".
asio::awaitable<std::string> world_op_answer(std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec, std::string verb)
{
    // A grant lives in this local and is dropped when the coroutine returns, so the caller gets
    // the text and no hold on the world. The parameters are taken by value because the coroutine
    // may run after the caller's own objects are gone.
    auto granted = co_await begin_instance_world_op(std::move(manager), std::move(spec), std::move(verb));
    co_return granted ? std::string { "granted" } : granted.error().text();
}

/// A manager over the fakes with one registered instance whose install holds a world, a backup folder, and a
/// ManualClock for the save's settle time.
struct BackupBench {
    ward::testing::TempDir data { "backup-data" };
    ward::testing::TempDir install { "backup-install" };
    ward::testing::TempDir backups { "backup-root" };
    // The manager is given a pointer to this clock, so it is declared above the manager and
    // destroyed after it.
    rt::ManualClock clock;
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    std::shared_ptr<ward::testing::FakeSteamOps> steam = std::make_shared<ward::testing::FakeSteamOps>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    /// When set, the REST client the factory gives out instead of `control`.
    core::ControlPlaneHandle rest;
    rt::Runtime runtime { 2 };
    std::shared_ptr<InstanceManager> manager;
    // A copy of the handle from the registration. A test that replaces the channels in the
    // manager's entry does not change this copy and must watch its own objects instead.
    ActorHandle handle;

    explicit BackupBench(InstanceState initial = InstanceState::stopped())
    {
        ManagerServices services;
        services.data_root = data.path;
        services.policy = testing::short_policy();
        services.steam = steam;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        // Looks at `rest` on each call, so a test can set it after the bench is built. The
        // captured `this`, like the clock pointer below, ties the manager to this address: the
        // bench must not be copied or moved.
        services.control_plane_factory = std::make_shared<ControlFactory const>([this](core::InstanceSpec const&) -> core::ControlPlaneHandle {
            if (rest)
                return rest;
            return control;
        });
        services.notifier = notifier;
        services.clock = &clock;
        manager = std::make_shared<InstanceManager>(runtime.executor(), std::move(services));
        write_world(4096);
        auto spec = testing::test_spec(install.path);
        // The lock is held over both the registration and the emplace, so the instance does not
        // become visible to other holders of the lock before its entry is there.
        auto held = manager->lock_entries();
        handle = manager->register_instance(held, InstanceRegistration { .spec = spec, .initial_state = std::move(initial) });
        held.entries().emplace(spec.id, InstanceEntry { spec, handle });
    }
    ~BackupBench()
    {
        // Ends the background tasks before the members go: a task still running could otherwise
        // use the clock, the fakes or the temporary folders during their destruction. The wait is
        // bounded by the budget.
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    // Writes Level.sav with `bytes` bytes in the layout the backup looks for. Calling it again
    // changes the size of the same world, which the rotation and priority tests rely on.
    void write_world(std::size_t bytes) const
    {
        auto world = install.path / "Pal" / "Saved" / "SaveGames" / "0" / world_guid;
        fs::create_directories(world);
        // Incompressible enough that the archive's world size follows the file's.
        std::string body(bytes, '\0');
        // A xorshift generator with a fixed seed, so the same size gives the same content on each
        // run. The seed must not be 0, since the shifts and XORs would then yield 0 for ever and
        // the body would compress to almost nothing.
        std::uint32_t x = 2463534242u;
        for (auto& c : body) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Keeps the low eight bits of the state, one byte per step.
            c = static_cast<char>(x);
        }
        ward::testing::write_text(world / "Level.sav", body);
    }

    // Describes a BackupNow run. Whether it really goes cold is decided by the instance's state,
    // so tests of running servers use it as well.
    BackupRun cold_run(std::uint32_t keep_last = 5) const
    {
        return BackupRun { .trigger = BackupTrigger::BackupNow, .destination = BackupDestination { .backup_root = backups.path, .keep_last = keep_last } };
    }

    core::CoreErrorOr<core::backup::BackupInfo> backup(BackupRun run)
    {
        // Moves the manual clock in steps of 100ms while the task runs; without that, a backup of
        // a running server would wait for its settle time without end.
        return ward::testing::run_with_manual_time(clock, 100ms, run_backup_task(manager, backup_id, std::move(run)));
    }

    /// Every file under the backup folder (archives go into a folder per instance).
    std::vector<fs::path> files_in_backups() const
    {
        // The search is recursive and does not filter by extension, so a leftover working file
        // counts as well as a finished archive.
        std::vector<fs::path> found;
        for (auto const& entry : fs::recursive_directory_iterator(backups.path))
            if (entry.is_regular_file())
                found.push_back(entry.path());
        return found;
    }
};

TEST(HotBackup, a_stopped_instance_is_archived_cold_with_claim_and_permit_held_while_the_archive_is_written)
{
    BackupBench bench;
    bench.steam->answers.installed_buildid.push(std::optional<std::uint64_t> { 17000001 });
    auto run = bench.cold_run();
    // Both observations start at the opposite of what is expected, so the test also fails if the
    // callback never runs.
    bool claimed_during_archive = false;
    std::size_t permits_during_archive = 1;
    // Called by the archive engine as it works, which makes it a view of the claim and the permit
    // in mid-archive. Capturing locals by reference works because backup() returns after the
    // archive is done.
    run.creation.on_member = [&](std::size_t, std::string const&) {
        claimed_during_archive = bench.manager->world_op_state()->world_op_holds(backup_id);
        permits_during_archive = bench.handle.install_permits->available();
    };

    auto info = bench.backup(std::move(run));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_TRUE(claimed_during_archive);
    EXPECT_EQ(permits_during_archive, 0u) << "a server that is not running is archived with the install permit taken";
    EXPECT_FALSE(bench.manager->world_op_state()->world_op_holds(backup_id)) << "the claim ends with the task";
    EXPECT_EQ(bench.handle.install_permits->available(), 1u);
    EXPECT_TRUE(bench.control->calls().empty()) << "a server that is not running is not asked to save";

    auto inspected = core::backup::inspect_backup_archive(info->path, core::save::now_file_time() + 36000000000ULL);
    ASSERT_TRUE(inspected) << inspected.error().text();
    EXPECT_EQ(inspected->info.world_guid, world_guid);
    EXPECT_EQ(inspected->info.buildid, std::optional<std::uint64_t> { 17000001 });

    auto sent = bench.notifier->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].label, "alpha");
    EXPECT_EQ(detail_of<core::notification::BackupCompleted>(sent[0]), info->path.string());
}

TEST(HotBackup, an_unreadable_build_id_leaves_the_manifest_without_one_and_the_backup_goes_on)
{
    BackupBench bench;
    // The scripted failure stands for an unreadable app manifest. The build id is extra
    // information in the backup's manifest, so its absence costs a log line and not the backup.
    bench.steam->answers.installed_buildid.push(core::fail(core::CoreError::steam("the app manifest could not be read")));
    rt::log::Capture capture;
    auto info = bench.backup(bench.cold_run());
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->buildid, std::nullopt);
    EXPECT_TRUE(capture.mentions("cannot read the installed buildid for the backup manifest"));
}

// One way for the install to be taken before the backup starts. `state` is the instance's
// published state, `holder` says who has the install, and `expected` is the full text of the
// refusal.
struct SkipCase {
    std::string_view name;
    InstanceState state;
    enum class Holder { UpdateGate, Restore, Actor } holder;
    std::string expected;
};

// Each case takes the install through a different mechanism: the gate that shuts out all world
// operations, a claim on this instance, or the actor's permit. The gate's text is the same for
// either state, while the busy text quotes the state, such as "Running { health: Healthy }".
TEST(HotBackup, a_backup_is_skipped_without_writing_anything_while_the_install_is_not_free)
{
    std::string const update_text = "invalid spec: backup of alpha was skipped: an update is being installed, so Hostwarden is not starting anything that writes to a world; try again once it has finished. Nothing was archived and the existing backups are untouched.";
    auto busy = [](std::string_view state) {
        return fmt::format("invalid spec: backup of alpha was skipped: the install directory is busy ({}) — a restore, migration, WorldOption repair, install or update owns it right now, and archiving a world while one of those is moving it would capture a half-written copy. Nothing was archived and the existing backups are untouched.", state);
    };
    std::vector<SkipCase> const cases {
        { "update gate, stopped", InstanceState::stopped(), SkipCase::Holder::UpdateGate, update_text },
        { "update gate, running", InstanceState::running(), SkipCase::Holder::UpdateGate, update_text },
        { "a restore owns a stopped install", InstanceState::stopped(), SkipCase::Holder::Restore, busy("Stopped") },
        { "a restore owns a running install", InstanceState::running(), SkipCase::Holder::Restore, busy("Running { health: Healthy }") },
        { "the actor holds the permit", InstanceState::stopped(), SkipCase::Holder::Actor, busy("Stopped") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bench per case, as a gate closed by one case is not reopened and would decide
        // the following ones.
        BackupBench bench { c.state };
        auto& world_ops = *bench.manager->world_op_state();
        // Declared outside the switch so that the claim or permit lasts through the backup. Both
        // come after the bench and are therefore released before it is torn down.
        std::optional<WorldOpGuard> restore;
        std::optional<InstallPermit> actors_permit;
        switch (c.holder) {
        case SkipCase::Holder::UpdateGate: world_ops.close_world_op_gate(); break;
        case SkipCase::Holder::Restore: restore = WorldOpGuard::claim(bench.manager->world_op_state(), backup_id); break;
        case SkipCase::Holder::Actor: actors_permit = bench.handle.install_permits->try_acquire(); break;
        }
        // True for the restore case and false for the others. Comparing with it catches two
        // mistakes: a skipped backup that releases the restore's claim, and one that leaves a
        // claim of its own behind.
        auto const held_before = world_ops.world_op_holds(backup_id);

        auto info = bench.backup(bench.cold_run());
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().text(), c.expected);
        EXPECT_TRUE(bench.files_in_backups().empty());
        EXPECT_TRUE(bench.control->calls().empty()) << "no save is asked of a server whose backup is skipped";
        EXPECT_EQ(world_ops.world_op_holds(backup_id), held_before) << "a skip leaves the claims as they were";
        EXPECT_TRUE(bench.notifier->sent().empty());
    }
}

// Covers the refusal after the backup has begun: the save fails before any file is written. Unlike
// a skip, which notifies nobody, this sends one BackupFailed with the API error inside it, and the
// claim is given back.
TEST(HotBackup, a_running_server_that_refuses_the_save_is_not_archived)
{
    BackupBench bench { InstanceState::running() };
    bench.control->answers.save.push(core::fail(core::CoreError::api("connection refused")));
    auto info = bench.backup(bench.cold_run());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(),
        "invalid spec: backup of alpha was abandoned: the running server did not accept the save request (api error: connection refused), so anything archived now would be a world it is midway through writing. Nothing was archived and the existing backups are untouched — stop the server and back it up cold, or fix the admin endpoint and try again.");
    EXPECT_TRUE(bench.files_in_backups().empty());
    auto sent = bench.notifier->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(detail_of<core::notification::BackupFailed>(sent[0]), "the server could not be asked to save first: api error: connection refused");
    EXPECT_FALSE(bench.manager->world_op_state()->world_op_holds(backup_id));
}

TEST(HotBackup, a_running_server_is_saved_and_archived_after_the_settle_without_taking_the_permit)
{
    BackupBench bench { InstanceState::running() };
    auto run = bench.cold_run();
    // Taken from the manual clock, so the difference below is simulated settle time and does not
    // depend on how fast the test machine is.
    auto const started = bench.clock.now();
    std::optional<std::chrono::steady_clock::duration> archived_after;
    // Starts at 0 because 1 is expected here: a permit count of 1 in mid-archive shows that the
    // hot path did not take it.
    std::size_t permits_during_archive = 0;
    run.creation.on_member = [&](std::size_t, std::string const&) {
        archived_after = bench.clock.now() - started;
        permits_during_archive = bench.handle.install_permits->available();
    };
    auto info = bench.backup(std::move(run));
    ASSERT_TRUE(info) << info.error().text();
    ASSERT_EQ(bench.control->calls().size(), 1u);
    EXPECT_EQ(bench.control->calls()[0].op, ward::testing::ControlOp::Save);
    ASSERT_TRUE(archived_after);
    EXPECT_GE(*archived_after, backup_save_settle);
    EXPECT_EQ(permits_during_archive, 1u) << "a running server keeps running: its permit stays with the actor";
}

/// A server whose REST save succeeds and which then stops (the actor publishes Stopped), optionally with the actor
/// taking the install permit for its own work at that moment.
class StopsAfterSave final : public core::ControlPlane {
public:
    // Holds the sender by reference, so `state` must outlive any call to save(). The permits are
    // shared with the manager's entry, so taking one here is what the backup later sees.
    StopsAfterSave(rt::LatestSender<InstanceState>& state, std::shared_ptr<InstallPermits> permits, bool actor_takes_permit)
        : m_state(state)
        , m_permits(std::move(permits))
        , m_actor_takes_permit(actor_takes_permit)
    {
    }
    // Kept as a member so that the permit stays taken after save() returns; a local would give it
    // back before the backup tried for it.
    std::optional<InstallPermit> actors_permit;

    asio::awaitable<core::CoreErrorOr<void>> save() override
    {
        // Both changes happen before the save is answered, so by the end of the settle time the
        // backup finds the instance Stopped and, if asked for, its permit gone.
        m_state.set(InstanceState::stopped());
        if (m_actor_takes_permit)
            actors_permit = m_permits->try_acquire();
        co_return core::CoreErrorOr<void> {};
    }
    // The calls from here on answer with empty successes; the test needs save() alone.
    asio::awaitable<core::CoreErrorOr<core::ServerInfo>> info() override { co_return core::CoreErrorOr<core::ServerInfo> {}; }
    asio::awaitable<core::CoreErrorOr<std::vector<core::PlayerInfo>>> players() override { co_return core::CoreErrorOr<std::vector<core::PlayerInfo>> {}; }
    asio::awaitable<core::CoreErrorOr<core::ServerMetrics>> metrics() override { co_return core::CoreErrorOr<core::ServerMetrics> {}; }
    asio::awaitable<core::CoreErrorOr<void>> announce(std::string) override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> shutdown(std::string, std::uint32_t) override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> force_stop() override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> kick(std::string, std::string) override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> ban(std::string, std::string) override { co_return core::CoreErrorOr<void> {}; }
    asio::awaitable<core::CoreErrorOr<void>> unban(std::string) override { co_return core::CoreErrorOr<void> {}; }

private:
    rt::LatestSender<InstanceState>& m_state;
    std::shared_ptr<InstallPermits> m_permits;
    bool m_actor_takes_permit;
};

// The backup starts hot, without the permit, and has to change over when the server stops
// underneath it. With the permit free it takes it and archives cold. With the permit gone it gives
// up as busy, since the actor may be changing the same files.
TEST(HotBackup, a_server_that_stops_while_the_save_settles_is_archived_cold_or_skipped_when_the_actor_took_the_permit)
{
    for (bool const actor_takes_permit : { false, true }) {
        SCOPED_TRACE(actor_takes_permit ? "the actor took the permit" : "the permit is free");
        BackupBench bench;
        // The instance's entry gets a state channel the test publishes on, as its actor would.
        rt::LatestSender<InstanceState> state { InstanceState::running() };
        // A set of permits of the test's own, shared by the manager's entry and the fake server.
        // `bench.handle` still refers to the earlier set, so the checks below read this one.
        auto permits = InstallPermits::make();
        {
            // The inner block ends the hold on the entries before the backup starts. The sender
            // was created with Running, which is what the backup sees through the new subscription
            // until save() publishes Stopped.
            auto held = bench.manager->lock_entries();
            auto& entry = held.entries().at(backup_id);
            entry.handle.state = state.subscribe();
            entry.handle.install_permits = permits;
        }
        auto stopping = std::make_shared<StopsAfterSave>(state, permits, actor_takes_permit);
        // The factory prefers `rest` over the plain fake, so the backup's save request reaches
        // this object.
        bench.rest = stopping;
        auto run = bench.cold_run();
        // Starts at 1, while the cold archive must show 0, so a callback that never ran cannot
        // pass for a permit that was taken.
        std::size_t permits_during_archive = 1;
        run.creation.on_member = [&](std::size_t, std::string const&) { permits_during_archive = permits->available(); };
        rt::log::Capture capture;

        auto info = bench.backup(std::move(run));
        EXPECT_TRUE(capture.mentions("the server stopped while the pre-backup save settled; claiming the world for the archive"));
        if (actor_takes_permit) {
            ASSERT_FALSE(info);
            EXPECT_NE(info.error().text().find("the install directory is busy (Stopped)"), std::string::npos) << info.error().text();
            EXPECT_TRUE(bench.files_in_backups().empty());
        } else {
            ASSERT_TRUE(info) << info.error().text();
            EXPECT_EQ(permits_during_archive, 0u) << "the archive of a server that stopped is taken cold, with the permit";
        }
        EXPECT_FALSE(bench.manager->world_op_state()->world_op_holds(backup_id));
    }
}

TEST(HotBackup, a_failed_archive_is_reported_and_notified)
{
    BackupBench bench;
    // With no SaveGames folder there is no world to archive, so the run fails after it has taken
    // the claim. The notification must carry the same text as the returned error, and the claim
    // must still end.
    fs::remove_all(bench.install.path / "Pal" / "Saved" / "SaveGames");
    rt::log::Capture capture;
    auto info = bench.backup(bench.cold_run());
    ASSERT_FALSE(info);
    EXPECT_TRUE(capture.mentions("backup failed"));
    auto sent = bench.notifier->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(detail_of<core::notification::BackupFailed>(sent[0]), info.error().text());
    EXPECT_FALSE(bench.manager->world_op_state()->world_op_holds(backup_id));
}

TEST(HotBackup, a_new_archive_whose_data_does_not_read_back_is_removed_and_the_older_ones_are_kept)
{
    BackupBench bench;
    // The limit of 1 matters: had the second archive been accepted, rotation would have removed
    // this one. Its survival shows that the new archive is read back before anything older is
    // deleted.
    auto older = bench.backup(bench.cold_run(1));
    ASSERT_TRUE(older) << older.error().text();

    // The working file is damaged once it is flushed, before it is renamed into place: its directories and sizes
    // still agree, so only reading the members back can tell.
    auto run = bench.cold_run(1);
    // Runs after the data is flushed and while the file still has its .part name, the one moment
    // at which the test can alter it before the backup checks it. The folder is that of the older
    // archive, as both belong to one instance.
    run.creation.on_finished = [folder = older->path.parent_path()] {
        for (auto const& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".part") {
                ASSERT_TRUE(ward::testing::damage_zip_member_data(entry.path(), "world/Level.sav"));
            }
        }
    };
    rt::log::Capture capture;
    auto damaged = bench.backup(std::move(run));
    ASSERT_FALSE(damaged);
    // Only the start and the end of the message are compared, since the middle depends on the
    // particular archive and read error.
    EXPECT_TRUE(damaged.error().message().starts_with("the new backup ")) << damaged.error().text();
    EXPECT_TRUE(damaged.error().message().ends_with(", so it was removed and no older backup was rotated away; the existing backups are untouched"))
        << damaged.error().text();
    EXPECT_EQ(bench.files_in_backups(), std::vector<fs::path> { older->path }) << "the damaged archive is gone and the older one was not rotated away";
    EXPECT_FALSE(capture.mentions("rotated out an old backup"));
    auto sent = bench.notifier->sent();
    // The first, successful backup has already sent a notification, so the failure is looked for
    // at the back of the list.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(detail_of<core::notification::BackupFailed>(sent.back()), damaged.error().text());
    EXPECT_FALSE(bench.manager->world_op_state()->world_op_holds(backup_id));
}

TEST(HotBackup, rotation_keeps_only_the_newest_archives_of_the_instance)
{
    BackupBench bench;
    // With a limit of 2, the third backup makes three archives and rotation removes one, leaving
    // two.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(bench.backup(bench.cold_run(2)));
    EXPECT_EQ(bench.files_in_backups().size(), 2u);
}

TEST(HotBackup, a_rotation_pause_is_told_once_per_pause_and_only_to_a_listener)
{
    // Rotation refuses to delete when the newest world is far smaller than the largest one kept.
    // From the second backup on nothing is removed, so the four backups leave 1, 2, 3 and 4 files,
    // which is 0, 1, 2 and 3 over the limit of 1.
    BackupBench bench;
    ASSERT_TRUE(bench.backup(bench.cold_run(1)));       // The big world.
    bench.write_world(64);                                // The world shrinks: rotation refuses from now on.
    rt::log::Capture capture;

    // Nobody listens yet: the pause is logged and left untold.
    ASSERT_TRUE(bench.backup(bench.cold_run(1)));
    EXPECT_TRUE(capture.mentions("rotation is paused and nothing is listening to the event stream yet; leaving it unreported so the next backup says so again"));
    // Nothing may be recorded for a pause that nobody heard of, or the first listener would never
    // be told.
    EXPECT_EQ(bench.manager->rotation_notices().told(backup_id), std::nullopt);

    // Subscribed before the next backup, so that its event has a receiver. Both later backups
    // finish before the queue is read.
    auto events = bench.manager->subscribe();
    ASSERT_TRUE(bench.backup(bench.cold_run(1))); // Two kept over the limit: told.
    ASSERT_TRUE(bench.backup(bench.cold_run(1))); // Three: the same pause, not told again.
    std::vector<std::string> logs;
    // Drains what has arrived and keeps the log messages; other kinds of event may be queued in
    // between.
    while (auto received = events.try_recv())
        if (auto const* value = std::get_if<ManagerEvent>(&*received))
            if (auto const* log = std::get_if<event::Log>(&value->kind))
                logs.push_back(log->message);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("Backup rotation is paused for alpha, and nothing has been deleted."), std::string::npos);
    EXPECT_NE(logs[0].find("2 backups are being kept beyond your limit of 1"), std::string::npos);
    EXPECT_TRUE(capture.mentions("rotation is still paused for the same reason; the operator has been told once"));
    EXPECT_EQ(bench.files_in_backups().size(), 4u) << "nothing is deleted while rotation is paused";
}

TEST(RotationNotices, a_pause_counts_as_told_only_while_the_same_world_keeps_growing_its_excess)
{
    // `recorded` is what was last told: the size of the largest world and the number kept over the
    // limit. `refusal` lists the newest world's size, the largest world's size, the number over
    // the limit, and the limit.
    struct Case {
        std::string_view name;
        std::optional<RotationNotices::Told> recorded;
        core::backup::RotationRefusal refusal;
        bool told;
    };
    // With { 1000, 1 } recorded, a refusal with largest 1000 and 2 over the limit continues the
    // same pause, as 2 is more than 1. An equal count means the excess did not grow, and a largest
    // world of 2000 is a different comparison, so both are to be told afresh.
    std::vector<Case> const cases {
        { "nothing recorded", std::nullopt, { 10, 1000, 1, 3 }, false },
        { "same world, one more kept", RotationNotices::Told { 1000, 1 }, { 10, 1000, 2, 3 }, true },
        { "same world, same count", RotationNotices::Told { 1000, 2 }, { 10, 1000, 2, 3 }, false },
        { "another largest world", RotationNotices::Told { 1000, 1 }, { 10, 2000, 2, 3 }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RotationNotices notices;
        if (c.recorded)
            notices.record(backup_id, *c.recorded);
        EXPECT_EQ(notices.already_told(backup_id, c.refusal), c.told);
    }
}

TEST(RotationNotices, the_pause_text_counts_its_backups_in_words)
{
    // Sizes use steps of 1024: 1536 / 1024 gives 1.5 KB and 1073741824 is 1024 cubed, so 1.0 GB. A
    // count of 1 takes "backup is", and 3 below takes "backups are".
    auto one = rotation_paused_text("alpha", { 1536, 1073741824, 1, 3 });
    EXPECT_NE(one.find("The world in the newest backup is 1.5 KB, far smaller than the 1.0 GB in the largest backup already kept."), std::string::npos);
    EXPECT_NE(one.find("1 backup is being kept beyond your limit of 3,"), std::string::npos);
    auto three = rotation_paused_text("alpha", { 1, 2, 3, 5 });
    EXPECT_NE(three.find("3 backups are being kept beyond your limit of 5,"), std::string::npos);
}

/// Holds the archive engine at its first member until released.
struct ArchiveGate {
    // Set by the archive thread once it stands at the first member; the test waits on it before it
    // cancels.
    std::promise<void> reached;
    std::shared_future<void> released;
    std::promise<void> release;
    // `released` is assigned in the body because `release` is declared after it: in the
    // initializer list it would be built first, from a promise that does not exist yet.
    ArchiveGate() { released = release.get_future().share(); }
};

// Cancelling the caller must not free the world while a thread is still reading it. The test
// blocks the archive at its first member, cancels the task, shows that a restore and a delete are
// both refused, and then lets the archive finish and the claim end.
TEST(HotBackup, a_caller_that_gives_up_mid_archive_leaves_the_install_claimed_until_the_archive_ends)
{
    BackupBench bench;
    auto gate = std::make_shared<ArchiveGate>();
    auto run = bench.cold_run();
    // The flag sits behind a shared pointer so that copies of the callback share it. Setting
    // `reached` a second time would throw, and std::exchange lets just the first call through.
    run.creation.on_member = [gate, first = std::make_shared<bool>(true)](std::size_t, std::string const&) {
        if (!std::exchange(*first, false))
            return;
        gate->reached.set_value();
        gate->released.wait();
    };
    asio::cancellation_signal give_up;
    // A cancellation signal may not be emitted while the coroutine it belongs to is running on
    // another thread. The strand runs the task, and the emit is posted to the same strand.
    auto strand = asio::make_strand(bench.runtime.executor());
    auto task = run_backup_task(bench.manager, backup_id, std::move(run));
    auto answer = asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(give_up.slot(), asio::use_future));
    gate->reached.get_future().wait();

    asio::post(strand, [&] { give_up.emit(asio::cancellation_type::terminal); });
    // Returns although the archive is still blocked at the gate, which shows that the cancelled
    // caller does not wait for it.
    auto outcome = answer.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is(core::CoreErrorKind::Cancelled)) << outcome.error().text();

    // The caller is gone, the archive is still being written: nothing may take the world now.
    auto& world_ops = *bench.manager->world_op_state();
    EXPECT_TRUE(world_ops.world_op_holds(backup_id));
    EXPECT_EQ(bench.handle.install_permits->available(), 0u);
    auto spec = testing::test_spec(bench.install.path);
    // The verb passed here turns up in the refusal as "refusing to restore".
    auto restoring = world_op_answer(bench.manager, spec, "restore");
    auto restore = asio::co_spawn(bench.runtime.executor(), std::move(restoring), asio::use_future).get();
    EXPECT_EQ(restore, "invalid spec: refusing to restore alpha: another restore, migration, WorldOption repair or backup is already running against this instance");
    EXPECT_FALSE(world_ops.claim_for_delete(backup_id)) << "nor may the instance be deleted under it";

    gate->release.set_value();
    // Polled, because the archive ends on another thread and no caller is left to be told of it.
    EXPECT_TRUE(ward::testing::eventually([&] { return !world_ops.world_op_holds(backup_id); })) << "the claim ends when the archive does";
    EXPECT_EQ(bench.handle.install_permits->available(), 1u);

    // One file with the .zip extension also means that no .part file is left over.
    auto files = bench.files_in_backups();
    ASSERT_EQ(files.size(), 1u) << "the archive was finished, not torn";
    EXPECT_EQ(files[0].extension(), ".zip");
    auto inspected = core::backup::inspect_backup_archive(files[0], core::save::now_file_time() + 36000000000ULL);
    EXPECT_TRUE(inspected) << inspected.error().text();
}

} // namespace
} // namespace ward::instance::hot_backup_tests

namespace ward::instance::hot_backup_tests {

namespace {

/// One thread's scheduling as the kernel reports it in /proc/self/task/<tid>/stat.
struct TaskScheduling {
    // -1 is no valid scheduling policy, so a value that was never filled in does not match a real
    // one.
    int policy { -1 };
    int nice { 0 };
};

// Gives nullopt for text that has no ")" or too few fields, and all_tasks() leaves such a thread
// out.
std::optional<TaskScheduling> task_scheduling(fs::path const& stat)
{
    auto const text = ward::testing::read_text(stat);
    // The thread's name stands in parentheses and may itself hold spaces or a ")", so splitting
    // starts after the last one. For "12 (a b) c) S 1" the first token is then "S".
    auto const after = text.rfind(')');
    if (after == std::string::npos)
        return std::nullopt;
    std::istringstream fields { text.substr(after + 1) };
    std::vector<std::string> tokens { std::istream_iterator<std::string> { fields }, std::istream_iterator<std::string> {} };
    // Fields 19 (nice) and 41 (policy), counted from the pid; the tokens start at field 3.
    if (tokens.size() < 39)
        return std::nullopt;
    // With tokens[0] being field 3, field n is tokens[n - 3]: nice is 19 - 3 = 16 and policy is 41
    // - 3 = 38, which is why at least 39 tokens are needed.
    return TaskScheduling { .policy = std::stoi(tokens[38]), .nice = std::stoi(tokens[16]) };
}

/// The scheduling of every thread of this process now.
std::vector<TaskScheduling> all_tasks()
{
    // A snapshot, as threads may start or end during the walk. The error code keeps a directory
    // that cannot be opened from throwing and gives an empty list instead.
    std::vector<TaskScheduling> found;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc/self/task", error)) {
        std::error_code gone;
        if (!fs::exists(entry.path() / "stat", gone))
            continue; // A thread that ended meanwhile.
        if (auto scheduling = task_scheduling(entry.path() / "stat"))
            found.push_back(*scheduling);
    }
    return found;
}

} // namespace

namespace {

// Measures priority in two places: inside the callback, where the archive threads must be lowered,
// and after the backup, where no lowered thread may remain. The state picks the policy,
// SCHED_BATCH for a stopped server and SCHED_IDLE for a running one, with the same nice value for
// both.
TEST(HotBackup, the_archive_work_runs_below_the_game_servers_priority_on_threads_that_end_with_it)
{
    struct Case {
        char const* what;
        InstanceState state;
        int policy;
    };
    Case const cases[] {
        { "a cold backup runs behind every ordinary thread", InstanceState::stopped(), SCHED_BATCH },
        { "a hot backup takes only idle CPU time", InstanceState::running(), SCHED_IDLE },
    };
    // What every other thread runs at (a test run under `nice` starts above 0).
    TaskScheduling const ordinary { .policy = ::sched_getscheduler(0), .nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        BackupBench bench { c.state };
        // 4 << 20 is 4194304 bytes, in place of the 4096 the bench wrote, so that the archive
        // threads have more to work on.
        bench.write_world(4 << 20);
        auto run = bench.cold_run();
        run.creation.threads = 3;
        std::optional<TaskScheduling> writer;
        std::size_t lowered_tasks = 0;
        // Measures once, at the first member; later calls return at once and leave the values
        // alone.
        run.creation.on_member = [&](std::size_t index, std::string const&) {
            if (index != 0)
                return;
            // Read while the archive is being written, on the thread that writes it.
            writer = TaskScheduling { .policy = ::sched_getscheduler(0), .nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) };
            // Adds 1 for each thread that has both the expected policy and the lowered nice value.
            // The writing thread is in the list itself, so the count is at least 1 when it was
            // lowered.
            for (auto const& task : all_tasks())
                lowered_tasks += task.policy == c.policy && task.nice == rt::lowered_nice ? 1 : 0;
        };
        auto info = bench.backup(std::move(run));
        ASSERT_TRUE(info) << info.error().text();
        ASSERT_TRUE(writer) << "the archive was written";
        EXPECT_EQ(writer->policy, c.policy);
        EXPECT_EQ(writer->nice, rt::lowered_nice);
        EXPECT_GE(lowered_tasks, 1u);
        // No thread of a shared pool was lowered: every thread that outlives the backup runs as before.
        for (auto const& task : all_tasks()) {
            EXPECT_EQ(task.policy, ordinary.policy);
            EXPECT_EQ(task.nice, ordinary.nice);
        }
    }
}

} // namespace
} // namespace ward::instance::hot_backup_tests
