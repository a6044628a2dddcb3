// A migration killed at any step leaves an install that boots one whole world once the start-up load has run: the
// old world, or the migrated one with the old one parked or undo-named. A forked child runs the migration and
// kills itself at each step and after each copied file.

#include <csignal>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/core/migration/run.h>
#include <ward/core/save/layout.h>
#include <ward/instance/manager/parked_worlds.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance::migration_kill_tests {
namespace {

namespace fs = std::filesystem;
using core::migration::MigrationSeams;
using core::migration::MigrationStep;

// Names both the live world's folder and the source folder, so the name check after recovery
// expects the same value whichever world ended up live.
constexpr std::string_view guid = "0123456789abcdef0123456789abcdef";

// Builds eight 0x01 bytes, then "PlM1", then the body. The source files are all made with it,
// while the live "Players/1.sav" is plain text.
std::string sav(std::string_view body) { return std::string(8, '\x01') + "PlM\x31" + std::string { body }; }

// Holds one install with an old world, one source world to migrate in, and a snapshot of each
// taken before any child runs. A run changes the install on disk, so the tests build a new bench
// for each kill point.
struct KillBench {
    ward::testing::TempDir temp { "migration-kill" };
    core::InstanceSpec spec;
    fs::path source;
    std::map<std::string, std::string> old_world;
    std::map<std::string, std::string> new_world;

    KillBench()
    {
        spec.id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
        spec.slug = "alpha";
        spec.install_dir = temp / "server";
        ward::testing::write_text(live() / "Level.sav", sav("old level"));
        ward::testing::write_text(live() / "Players/1.sav", "old player");
        // Taken before the migration can touch the folder; later comparisons against it are by
        // relative path and content, so a missing, extra or altered file counts as a different
        // world.
        old_world = ward::testing::files_below(live());
        source = temp / "coop" / std::string { guid };
        ward::testing::write_text(source / "Level.sav", sav("new level"));
        ward::testing::write_text(source / "LevelMeta.sav", sav("new meta"));
        // With Level.sav and LevelMeta.sav these four make six source files, the count the copying
        // test loops over.
        for (int i = 0; i < 4; ++i)
            ward::testing::write_text(source / fmt::format("Players/{}.sav", i), sav(fmt::format("player {}", i)));
        new_world = ward::testing::files_below(source);
    }

    fs::path world_root() const { return core::save::backup_save_games_root(spec.install_dir); }
    fs::path live() const { return world_root() / std::string { guid }; }

    /// Runs the migration in a child armed to kill itself; answers whether it was killed.
    bool run_killed(std::function<void(MigrationSeams&)> const& arm) const
    {
        // The child gets its own copy of the bench in memory but works on the same files. It
        // leaves through `_exit` or SIGKILL, neither of which runs destructors, so the child's
        // copy of `temp` is never destroyed there and the parent still finds the files.
        pid_t child = ::fork();
        if (child == 0) {
            MigrationSeams seams;
            arm(seams);
            auto plan = core::migration::preflight(source, spec.install_dir);
            auto done = plan && core::migration::execute_migration(*plan, spec, temp / "backups", seams);
            ::_exit(done ? 0 : 1);
        }
        // Waiting for the child's end means the parent looks at the install only after the last
        // write. A child that finishes or is refused exits normally and gives false, which exposes
        // an armed step that was never reached.
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status);
    }

    void expect_one_whole_world(std::string const& where) const
    {
        // Recovery has to run first, as it does at start-up: a kill between parking and swapping
        // can leave no world under the live name until the parked one is put back.
        auto recovered = recover_parked_world_in(spec.install_dir);
        ASSERT_TRUE(recovered) << where << ": " << recovered.error().text();
        auto name = core::save::backup_world_name(spec.install_dir);
        ASSERT_TRUE(name) << where << ": " << name.error().text();
        ASSERT_EQ(*name, std::optional<std::string> { std::string { guid } }) << where;
        auto world = ward::testing::files_below(live());
        // With the old world live again nothing was lost, so no copy has to exist beside it.
        if (world == old_world)
            return;
        ASSERT_EQ(world, new_world) << where << ": the live world is neither the old one nor the migrated one";
        bool old_kept = false;
        // The migrated world is live, so the old one must be found in a sibling folder. The name
        // alone is not enough: the content must equal the snapshot, so a half-written copy does
        // not count.
        for (auto const& entry : fs::directory_iterator(world_root())) {
            auto entry_name = entry.path().filename().string();
            bool const aside = entry_name.find(".pre-migration-") != std::string::npos || entry_name.find(".migration-undo-") != std::string::npos;
            if (aside && ward::testing::files_below(entry.path()) == old_world)
                old_kept = true;
        }
        EXPECT_TRUE(old_kept) << where << ": the old world must survive parked or undo-named";
    }
};

TEST(MigrationKilled, at_each_step_the_install_keeps_one_whole_world)
{
    for (auto step : { MigrationStep::Staged, MigrationStep::Parked, MigrationStep::Swapped, MigrationStep::UndoNamed }) {
        KillBench bench;
        auto where = fmt::format("step {}", static_cast<int>(step));
        EXPECT_TRUE(bench.run_killed([step](MigrationSeams& seams) {
            // Runs inside the child. SIGKILL cannot be caught, so the migration gets no chance to
            // tidy up after the step it has just reported.
            seams.on_step = [step](MigrationStep reached) {
                if (reached == step)
                    ::raise(SIGKILL);
            };
        })) << where;
        bench.expect_one_whole_world(where);
    }
}

TEST(MigrationKilled, while_copying_the_install_keeps_the_old_world)
{
    // One round per source file: `file` 0 dies after the first copy and `file` 5 after the sixth,
    // since `count` is compared before it is raised.
    for (int file = 0; file < 6; ++file) {
        KillBench bench;
        auto where = fmt::format("after file {}", file);
        EXPECT_TRUE(bench.run_killed([file](MigrationSeams& seams) {
            seams.after_file_copied = [file, count = 0](fs::path const&) mutable {
                if (count++ == file)
                    ::raise(SIGKILL);
            };
        })) << where;
        bench.expect_one_whole_world(where);
        // Stricter than the check above, which would also accept the migrated world: even with all
        // six files copied, the live world must still be the old one.
        EXPECT_EQ(ward::testing::files_below(bench.live()), bench.old_world) << where;
    }
}

} // namespace
} // namespace ward::instance::migration_kill_tests
