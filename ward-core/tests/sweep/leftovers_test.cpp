// The sweep of interrupted work against writers that really died: a forked child starts the real write, stops
// at the worst moment (its temporary or copy on disk, the rename not yet done), and is killed.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <ward/core/backup/restore.h>
#include <ward/core/ini/doc.h>
#include <ward/core/ini/write.h>
#include <ward/core/migration/run.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/save/layout.h>
#include <ward/core/sweep/leftovers.h>
#include <ward/testing/eventually.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>
#include <ward/rt/atomic_file.h>
#include "backup/restore_fixture.h"
#include "ini/file_ops.h"
#include "migration/coop_world.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace core = ward::core;
namespace sweep = ward::core::sweep;

// Stands for the live world; the parked, undo and staging names in these tests are built from it
// by adding a suffix.
constexpr std::string_view leftover_world_guid = "0123456789abcdef0123456789abcdef";

using ward::testing::names_in;

// Matches on a part of the name because transient names also carry a process id and counters that
// the test cannot know in advance.
bool any_name(fs::path const& folder, std::string_view part)
{
    for (auto const& name : names_in(folder))
        if (name.contains(part))
            return true;
    return false;
}

/// A child that runs `write` and is stopped where `write` pauses; killed by `kill()` or at the end.
struct Writer {
    // Holds a child's id only while there is a child left to reap; any value of 0 or below means
    // there is nothing to kill.
    pid_t pid { -1 };

    template<typename Write>
    explicit Writer(Write write)
    {
        // The child works on its own copy of memory, so hooks that write replaces there do not
        // reach the test process. It leaves through _exit, which runs no destructors; a normal
        // exit could delete the temporary folders the parent is still using.
        pid = ::fork();
        if (pid == 0) {
            write();
            ::_exit(0);
        }
    }
    ~Writer() { kill(); }
    void kill()
    {
        // Needed because kill treats such values as groups: 0 signals the caller's own process
        // group and -1 nearly everything it may signal. It also makes a second call, such as the
        // one from the destructor, do nothing.
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Once reaped, the id may be given to another process, so it must not be signalled again.
        pid = -1;
    }
};

// The options are pasted between the parentheses unescaped, so quotes have to be part of the
// argument. A text that does not parse throws from value.
core::ini::IniDoc settings_doc(std::string_view options)
{
    return core::ini::parse_settings_ini(fmt::format("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=({})\n", options)).value();
}

// A settings save that stops before its rename: its temporary file and its copy of the live file are on disk.
void save_and_stop_before_rename(fs::path const& ini)
{
    // Replaces the rename for the whole process, so this function may run only inside a Writer
    // child; in the test process it would also block later saves.
    core::ini::settings_file_ops().rename = [](char const*, char const*) {
        ::pause();
        // Reached only if a handled signal ends the pause; SIGKILL ends the child before that.
        return -1;
    };
    (void)core::ini::save_settings_ini(ini, settings_doc("AdminPassword=\"new\""));
}

// Builds an install with a settings file, one live world and three kept copies of it. The members
// depend on declaration order: temp has to come first because the paths after it are derived from
// it, and it removes the folder at the end.
struct KilledInstall {
    ward::testing::TempDir temp { "sweep" };
    fs::path install { temp / "server" };
    fs::path ini { core::settings_ini_path(install) };
    fs::path world_root { core::save::backup_save_games_root(install) };

    KilledInstall()
    {
        ward::testing::write_text(ini, "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(AdminPassword=\"old\")\n");
        ward::testing::write_text(world_root / std::string { leftover_world_guid } / "Level.sav", "live");
        ward::testing::write_text(world_root / fmt::format("{}.pre-restore-20240101T000000Z", leftover_world_guid) / "Level.sav", "parked");
        ward::testing::write_text(world_root / fmt::format("{}.restore-undo-20240101T000000Z", leftover_world_guid) / "Level.sav", "undo");
        ward::testing::write_text(world_root / fmt::format("{}.migration-undo-20240101T000000Z", leftover_world_guid) / "Level.sav", "migration undo");
    }
    // Takes a snapshot of the worlds keyed by path relative to world_root, so that two calls can
    // be compared before and after a sweep.
    std::map<std::string, std::string> worlds() const { return core::testing::tree_of(world_root); }
};

} // namespace

TEST(Sweep, a_killed_settings_save_leaves_nothing_and_the_settings_as_they_were)
{
    KilledInstall at;
    // Read before the fork, so this is the content the interrupted save must leave in place.
    auto const before = ward::testing::read_text(at.ini);
    auto const folder = at.ini.parent_path();
    Writer writer { [&] { save_and_stop_before_rename(at.ini); } };
    // The child runs at its own pace, so the test polls until both files exist; sweeping after
    // only one had appeared would make the counts below uncertain.
    ASSERT_TRUE(ward::testing::eventually([&] { return any_name(folder, ".bak.pending.") && any_name(folder, ".tmp."); })) << "the writer never staged its files";
    EXPECT_EQ(sweep::sweep_install(at.install), 0u) << "a live writer's files stay";
    EXPECT_TRUE(any_name(folder, ".tmp.") && any_name(folder, ".bak.pending."));
    writer.kill();

    // Two entries are removed, the temporary file and the pending copy. The same call returned 0 a
    // moment ago, so the death of the writer is what makes the difference.
    EXPECT_EQ(sweep::sweep_install(at.install), 2u);
    EXPECT_EQ(names_in(folder), (std::vector<std::string> { "PalWorldSettings.ini" })) << "the copy equals the live file, so it is only a duplicate";
    EXPECT_EQ(ward::testing::read_text(at.ini), before);
}

// The atomic writer's own writes in the data folder (app.json, upnp.json, a credential): killed before their
// rename, they leave temporaries that the start-up sweep removes once the writer is gone, and only then.
TEST(Sweep, a_killed_atomic_write_in_the_data_folder_leaves_nothing_and_the_file_as_it_was)
{
    ward::testing::TempDir data { "sweep-data" };
    std::vector<fs::path> const targets { data.path / "app.json", data.path / "upnp.json", data.path / "credentials" / "hostwarden.release" };
    for (auto const& target : targets)
        ward::testing::write_text(target, "as it was");
    // Writers are held by pointer so that growth of the vector does not copy one: the destructor
    // of the old object would kill a child that is still needed.
    std::vector<std::unique_ptr<Writer>> writers;
    for (auto const& target : targets)
        writers.push_back(std::make_unique<Writer>([target] {
            // Here the pausing rename is passed to a single write, unlike the settings save, which
            // has to replace its operations for the whole process.
            ward::rt::FileOps stopping;
            stopping.rename = [](char const*, char const*) {
                ::pause();
                return -1;
            };
            (void)ward::rt::write_file_atomically(target, "half done", { .ops = stopping });
        }));
    // Waits for a temporary file beside each target, so all three children are paused at their
    // rename before the first sweep.
    for (auto const& target : targets)
        ASSERT_TRUE(ward::testing::eventually([&] { return any_name(target.parent_path(), target.filename().string() + ".tmp."); })) << target;
    EXPECT_EQ(sweep::sweep_data_folder(data.path), 0u) << "a live writer's temporaries stay";
    for (auto& writer : writers)
        writer->kill();

    // One temporary file per target, three in all, which shows that the sweep also enters the
    // credentials folder.
    EXPECT_EQ(sweep::sweep_data_folder(data.path), targets.size());
    EXPECT_EQ(names_in(data.path), (std::vector<std::string> { "app.json", "credentials", "upnp.json" }));
    EXPECT_EQ(names_in(data.path / "credentials"), (std::vector<std::string> { "hostwarden.release" }));
    for (auto const& target : targets)
        EXPECT_EQ(ward::testing::read_text(target), "as it was");
}

TEST(Sweep, the_only_copy_of_a_replaced_settings_file_becomes_its_newest_generation)
{
    KilledInstall at;
    auto const folder = at.ini.parent_path();
    ward::testing::write_text(folder / "PalWorldSettings.ini.bak", "two saves ago");
    // Killed after the rename and before the rotation: the copy holds the file the save replaced.
    ward::testing::write_text(folder / "PalWorldSettings.ini.bak.pending.999999999.3", "the replaced file");
    // Answers dead for any process id, so the result does not depend on whether a process with the
    // number in the file name happens to exist.
    sweep::Liveness const dead { .program_alive = [](pid_t) { return false; }, .keeper_alive = [](pid_t) { return false; } };
    // The pending copy differs from the live settings, so it is kept as a backup instead of being
    // dropped as a duplicate. The rotation moves .bak to .bak.1 first and then the copy to .bak,
    // so neither older text is lost.
    EXPECT_EQ(sweep::sweep_install(at.install, dead), 1u);
    EXPECT_EQ(ward::testing::read_text(folder / "PalWorldSettings.ini.bak"), "the replaced file");
    EXPECT_EQ(ward::testing::read_text(folder / "PalWorldSettings.ini.bak.1"), "two saves ago");
    EXPECT_FALSE(any_name(folder, ".pending."));
}

TEST(Sweep, a_killed_restore_leaves_no_staging_and_every_world_where_it_was)
{
    KilledInstall at;
    // Supplies a valid archive and spec; only the install folder is redirected, so the restore
    // writes into the install under test.
    core::testing::RestoreInstall source;
    auto const archive = source.created_archive();
    auto spec = source.spec;
    spec.install_dir = at.install;
    fs::remove_all(at.world_root); // The archive's world: any other one there is refused before staging.
    ward::testing::write_text(at.world_root / fmt::format("{}.restore-undo-20240101T000000Z", core::testing::restore_guid) / "Level.sav", "undo");
    // Taken after the worlds have been rearranged and before the fork, so it describes what the
    // killed restore must leave behind.
    auto const worlds = at.worlds();
    auto const saved = core::save::saved_dir(at.install);
    Writer writer { [&] {
        core::backup::RestoreSeams seams;
        seams.volumes = [] { return std::vector<core::save::MountedVolume> {}; };
        // The index starts at 0, so pausing at 1 lets the first member through and stops before
        // the second.
        seams.before_member = [](fs::path const&, std::string_view, std::size_t index) {
            if (index == 1)
                ::pause(); // One member is on disk, the next not yet.
        };
        (void)core::backup::run_restore_task(archive, spec, seams);
    } };
    // The staging folder lies in the Saved folder and not among the worlds, so that is where the
    // test looks.
    ASSERT_TRUE(ward::testing::eventually([&] { return any_name(saved, ".ward-restore-"); })) << "the restore never claimed its staging folder";
    EXPECT_EQ(sweep::sweep_install(at.install), 0u) << "a live restore's staging stays";
    writer.kill();

    EXPECT_EQ(sweep::sweep_install(at.install), 1u);
    EXPECT_FALSE(any_name(saved, ".ward-restore-"));
    EXPECT_EQ(at.worlds(), worlds);
}

// Killed mid-copy, a migration leaves its staging folder beside the worlds; the sweep removes it once the writer is
// gone, even while the writer is still an unreaped zombie, and keeps it while the writer runs.
TEST(Sweep, a_killed_migration_leaves_no_staging_and_every_world_where_it_was)
{
    core::testing::CoopInstall install;
    install.write_coop();
    install.write_live();
    auto const worlds = core::testing::tree_of(install.world_root());
    // Runs in the test process before the fork, so a refused plan fails here with its message.
    // Inside the child it would show only as a staging folder that does not appear.
    auto plan = core::migration::preflight(install.source(), install.spec.install_dir);
    ASSERT_TRUE(plan) << plan.error().text();
    // The child uses the plan from its copied memory. Its result is dropped, as the pause after
    // the first file keeps it from finishing.
    Writer writer { [&] {
        core::migration::MigrationSeams seams;
        seams.now = core::testing::migration_now;
        seams.volumes = [] { return std::vector<core::save::MountedVolume> {}; };
        seams.after_file_copied = [](fs::path const&) { ::pause(); }; // One file is in staging, the next not yet.
        (void)core::migration::execute_migration(*plan, install.spec, install.backups(), seams);
    } };
    ASSERT_TRUE(ward::testing::eventually([&] { return any_name(install.world_root(), ".migrating."); })) << "the migration never claimed its staging folder";
    EXPECT_EQ(sweep::sweep_install(install.spec.install_dir), 0u) << "a live migration's staging stays";
    EXPECT_TRUE(any_name(install.world_root(), ".migrating."));

    // Sends the signal directly because writer.kill would also reap the child, and this test needs
    // it dead but not yet reaped.
    ASSERT_EQ(::kill(writer.pid, SIGKILL), 0);
    siginfo_t exited {};
    // WNOWAIT reports the exit but leaves the child as a zombie. Its process id still exists at
    // that point, so a check for mere existence would take the writer for alive; the sweep below
    // has to look at its state.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(writer.pid), &exited, WEXITED | WNOWAIT), 0) << "the writer is a zombie now, not yet reaped";
    EXPECT_EQ(sweep::sweep_install(install.spec.install_dir), 1u);
    // Now the child is reaped. Its id could not have been reused before this, so the repeated
    // signal cannot hit another process.
    writer.kill();
    EXPECT_FALSE(any_name(install.world_root(), ".migrating."));
    EXPECT_EQ(core::testing::tree_of(install.world_root()), worlds);
}

TEST(Sweep, names_with_a_dead_writer_go_and_every_other_name_stays)
{
    KilledInstall at;
    ward::testing::TempDir data { "sweep-data" };
    ward::testing::TempDir backups { "sweep-backups" };
    auto const id = core::InstanceId::mint();
    auto const other = core::InstanceId::mint();
    pid_t dead = 0;
    {
        // The child has nothing to do and is killed and reaped at the end of this block, which
        // leaves a process id that was real but has no process now.
        Writer gone { [] {} };
        // A failed fork would give -1, and the names built from it would not match the pattern of
        // a writer's name.
        ASSERT_GT(gone.pid, 0);
        dead = gone.pid;
    }
    auto const instances = core::instances_dir(data.path);
    auto const profile = core::profile_path(data.path, id).filename().string();
    auto const config = at.ini.parent_path();
    auto const saved = core::save::saved_dir(at.install);
    // Pairs a path with whether the sweeps are expected to remove it; the loop at the end checks
    // both outcomes.
    struct Row {
        fs::path path;
        bool swept;
    };
    // Most patterns come twice, once with the dead id and once with this process's own, so the
    // names differ in little more than the writer. Partial archives carry an instance id instead
    // of a process id, so ownership decides there and not liveness.
    std::vector<Row> const rows {
        { instances / fmt::format("{}.tmp.{}.0", profile, dead), true },
        { instances / fmt::format("{}.tmp.{}.7", profile, ::getpid()), false }, // This run's own write.
        { instances / fmt::format("{}.exit.keeper-{}", id.text(), dead), true },
        { instances / fmt::format("{}.exit.keeper-{}", id.text(), ::getpid()), false }, // A keeper that still runs.
        { instances / profile, false },
        { instances / fmt::format("{}.exit", id.text()), false },
        { config / fmt::format("GameUserSettings.ini.tmp.{}.2", dead), true },
        { config / "PalWorldSettings.ini.tmp", false }, // Not a name of ours.
        { saved / fmt::format(".ward-restore-20240101T000000Z-{}-123-0/world/Level.sav", dead), true },
        { saved / fmt::format(".ward-restore-20240101T000000Z-{}-123-1/world/Level.sav", ::getpid()), false },
        { at.world_root / fmt::format("{}.migrating.{}-123-0/Level.sav", leftover_world_guid, dead), true },
        { at.world_root / fmt::format("{}.migrating.{}-123-1/Level.sav", leftover_world_guid, ::getpid()), false }, // This run's own migration.
        { at.world_root / fmt::format("{}.migrating/Level.sav", leftover_world_guid), false }, // Not a name of ours.
        { backups / "alpha" / fmt::format("hostwarden_alpha_x.zip.{}.part", id.text()), true },
        { backups / "alpha" / fmt::format("hostwarden_alpha_x-2.zip.{}.part", id.text()), true },
        { backups / "alpha" / fmt::format("hostwarden_alpha_y.zip.{}.part", other.text()), false }, // Another instance's.
        { backups / "alpha" / "hostwarden_alpha_x.zip", false },
    };
    for (auto const& row : rows)
        ward::testing::write_text(row.path, "left");
    // Taken once the rows are on disk, so it also contains the staging folders. The dead
    // migration's files are then erased from it, which leaves exactly the entries that must
    // survive.
    auto worlds = at.worlds();
    auto const dead_migration = fmt::format("{}.migrating.{}-123-0", leftover_world_guid, dead);
    // The slash limits the match to files inside that folder and keeps out a sibling whose name
    // merely starts the same way.
    std::erase_if(worlds, [&](auto const& entry) { return entry.first.starts_with(dead_migration + "/"); });

    // The three calls cover separate roots: the data folder, the install and the backups. Their
    // counts are not checked, because the rows below show which names went.
    sweep::sweep_data_folder(data.path);
    sweep::sweep_install(at.install);
    sweep::sweep_partial_archives(backups.path, "alpha", id);
    for (auto const& row : rows)
        EXPECT_EQ(fs::exists(row.path), !row.swept) << row.path;
    // The rows name only a file inside the staging, so the folder itself needs its own check; an
    // emptied folder left behind would otherwise pass.
    EXPECT_FALSE(fs::exists(saved / fmt::format(".ward-restore-20240101T000000Z-{}-123-0", dead))) << "the whole staging folder";
    EXPECT_FALSE(fs::exists(at.world_root / dead_migration)) << "the whole staging folder";
    EXPECT_EQ(at.worlds(), worlds) << "worlds, parked worlds, undo copies and a live run's staging are never touched";
}

TEST(Sweep, reads_the_writer_from_each_transient_name)
{
    // After the target's own name and the marker, both a process id and a counter are required. A
    // name for another target, one without a counter or one with a non-numeric id gives nullopt,
    // so the sweep has no writer to judge it by.
    EXPECT_EQ(sweep::temporary_writer("a.json.tmp.42.3", "a.json"), 42);
    EXPECT_EQ(sweep::temporary_writer("a.json.bak.pending.42.3", "a.json"), 42);
    EXPECT_EQ(sweep::temporary_writer("b.json.tmp.42.3", "a.json"), std::nullopt);
    EXPECT_EQ(sweep::temporary_writer("a.json.tmp.42", "a.json"), std::nullopt);
    EXPECT_EQ(sweep::temporary_writer("a.json.tmp.x.3", "a.json"), std::nullopt);
    EXPECT_EQ(sweep::restore_staging_writer(".ward-restore-20240101T000000Z-42-1700000000-0"), 42);
    // The stamp may itself contain dashes, so the id has to be found from the end: 0 is last,
    // 1700000000 before it, and 42 is third from the right.
    EXPECT_EQ(sweep::restore_staging_writer(".ward-restore-2024-01-01-42-1700000000-0"), 42);
    EXPECT_EQ(sweep::restore_staging_writer(".ward-restore-42"), std::nullopt);
    EXPECT_EQ(sweep::restore_staging_writer("world"), std::nullopt);
    EXPECT_EQ(sweep::migration_staging_writer("0123456789abcdef0123456789abcdef.migrating.42-1700000000-0"), 42);
    // Two numbers must follow the process id, so a name that ends after the first is not
    // recognised.
    EXPECT_EQ(sweep::migration_staging_writer("0123456789abcdef0123456789abcdef.migrating.42-1700000000"), std::nullopt);
    EXPECT_EQ(sweep::migration_staging_writer("0123456789abcdef0123456789abcdef.migrating.x-1700000000-0"), std::nullopt);
    EXPECT_EQ(sweep::migration_staging_writer("0123456789abcdef0123456789abcdef.migrating"), std::nullopt);
    // The marker alone is not enough; a world name has to stand in front of it.
    EXPECT_EQ(sweep::migration_staging_writer(".migrating.42-1-0"), std::nullopt);
}
