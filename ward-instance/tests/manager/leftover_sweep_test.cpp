// The start-up load sweeps what interrupted runs left, after it has put parked worlds back.

#include "manager/load_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/save/layout.h>
#include <ward/testing/files.h>

namespace ward::instance::leftover_sweep_tests {
namespace {

namespace fs = std::filesystem;

// World folder name; the parked, undo and migration copies below are this name plus a suffix.
constexpr std::string_view guid = "0123456789abcdef0123456789abcdef";

TEST(StartupSweep, the_load_puts_a_parked_world_back_then_removes_what_dead_runs_left)
{
    testing::LoadBench bench;
    auto spec = bench.installed(1, "alpha");
    bench.store(spec);
    // The process number inside a leftover's name decides its fate: names carrying this one must
    // go, while the migration folder carrying getpid() must stay.
    auto const dead = testing::ended_pid();
    auto const root = core::save::backup_save_games_root(spec.install_dir);
    // No folder named by the bare guid is created, so this parked copy is the only one of the
    // world. Sweeping before putting it back could lose it.
    ward::testing::write_text(root / fmt::format("{}.pre-restore-1", guid) / "Level.sav", "parked");
    ward::testing::write_text(root / fmt::format("{}.restore-undo-1", guid) / "Level.sav", "undo");
    auto const instances = core::instances_dir(bench.data.path);
    auto const profile = core::profile_path(bench.data.path, spec.id);
    // Kept apart from the plain files because these are directories and need content inside them.
    fs::path const staging_folders[] {
        core::save::saved_dir(spec.install_dir) / fmt::format(".ward-restore-20250309T140531Z-{}-1-0", dead),
        root / fmt::format("{}.migrating.{}-1741320306000000000-0", guid, dead),
    };
    // This very run's migration, still copying: its staging stays.
    auto const own_staging = root / fmt::format("{}.migrating.{}-1741320306000000000-1", guid, ::getpid());
    // The staging folders must stay at the front, since the loop that creates the files skips
    // exactly that many entries.
    fs::path const leftovers[] {
        staging_folders[0],
        staging_folders[1],
        core::settings_ini_path(spec.install_dir).parent_path() / fmt::format("PalWorldSettings.ini.tmp.{}.0", dead),
        fs::path { profile.string() + fmt::format(".tmp.{}.0", dead) },
        instances / fmt::format("{}.exit.keeper-{}", spec.id.text(), dead),
    };
    ward::testing::write_text(staging_folders[0] / "world" / "Level.sav", "half a restore");
    ward::testing::write_text(staging_folders[1] / "Level.sav", "half a migration");
    ward::testing::write_text(own_staging / "Level.sav", "a migration at work");
    // Starts at the third entry; the first two paths already exist as directories and can't be
    // written as files.
    for (auto const& file : std::span { leftovers }.subspan(std::size(staging_folders)))
        ward::testing::write_text(file, "left");

    ASSERT_TRUE(bench.load());
    for (auto const& path : leftovers)
        EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(ward::testing::read_text(root / guid / "Level.sav"), "parked") << "the parked world was put back, not swept";
    // Undo copies are neither put back nor swept, even though their name starts with the same guid
    // as the parked one.
    EXPECT_EQ(ward::testing::read_text(root / fmt::format("{}.restore-undo-1", guid) / "Level.sav"), "undo");
    EXPECT_EQ(ward::testing::read_text(own_staging / "Level.sav"), "a migration at work");
    // The swept temporary file's name begins with the profile's full path, so this guards against
    // a match that is too wide and takes the profile too.
    EXPECT_TRUE(fs::exists(profile));
    EXPECT_EQ(bench.manager->list_instances().size(), 1u);
}

TEST(StartupSweep, the_load_removes_a_settings_snapshot_an_interrupted_update_left_half_written_and_keeps_the_finished_ones)
{
    testing::LoadBench bench;
    auto spec = bench.installed(1, "alpha");
    bench.store(spec);
    auto const folder = spec.install_dir / "config-backups";
    // The names the update's snapshot gives its temporary and its finished files.
    auto const stamp = core::save::format_utc_stamp(core::save::FileTime { 133'000'000'000'000'000 });
    auto const half_written = folder / fmt::format(".{}.ini.tmp", stamp);
    // Cut off in the middle of a key, as an interrupted write would leave it.
    ward::testing::write_text(half_written, "[/Script/Pal.PalGameWorldSettings]\nOptionSett");
    // notes.tmp shares the .tmp ending but lacks the leading dot and the stamp, so the ending
    // alone must not be enough to remove a file. The -2 name is a second finished snapshot with
    // the same stamp.
    fs::path const kept[] { folder / fmt::format("{}.ini", stamp), folder / fmt::format("{}-2.ini", stamp), folder / "notes.tmp" };
    for (auto const& file : kept)
        ward::testing::write_text(file, "kept");

    ASSERT_TRUE(bench.load());
    EXPECT_FALSE(fs::exists(half_written));
    // Reading the content back shows the files were left untouched, not merely that something
    // still exists under their names.
    for (auto const& file : kept)
        EXPECT_EQ(ward::testing::read_text(file), "kept") << file;
}

} // namespace
} // namespace ward::instance::leftover_sweep_tests
