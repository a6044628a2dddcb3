// What a full disk does to the writes the operator sees fail: each names the file or folder it could not write,
// with sizes in a unit that shows them, and keeps the previous good file. On a small tmpfs of the test's own, or on
// a file system whose disk fills under it, so that its writes fail only when they reach the disk.

#include <atomic>
#include <gtest/gtest.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/restore.h>
#include <ward/core/ini/doc.h>
#include <ward/core/ini/write.h>
#include <ward/core/save/layout.h>
#include "backup/restore_fixture.h"
#include <ward/testing/failing_disk.h>
#include <ward/testing/files.h>
#include <ward/testing/small_tmpfs.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t mib = 1048576;

// An install of the fixture's instance below `root` whose world holds `level_bytes` in Level.sav.
backup::BackupInstance install_with_world(fs::path const& root, std::size_t level_bytes)
{
    backup::BackupInstance instance { "alpha", root / "server", fixture_id() };
    auto world = save::backup_save_games_root(instance.install_dir) / std::string(restore_guid);
    write_text(world / "Level.sav", std::string(level_bytes, 'z'));
    write_text(save::server_config_dir(instance.install_dir) / "PalWorldSettings.ini", "OptionSettings=(A=1)\n");
    return instance;
}

std::vector<std::string> part_files(fs::path const& folder)
{
    std::vector<std::string> parts;
    for (auto const& name : names_in(folder))
        if (name.ends_with(".part"))
            parts.push_back(name);
    return parts;
}

#define REQUIRE_MOUNTED(disk)                 \
    if (!(disk).mounted())                    \
        GTEST_SKIP() << (disk).why_not();

} // namespace

TEST(FullDisk, a_backup_names_the_folder_it_could_not_write_and_keeps_the_older_archives)
{
    SmallTmpfs disk { 4 * mib };
    REQUIRE_MOUNTED(disk);
    TempDir temp;
    auto const instance = install_with_world(temp.path, 64 * 1024);
    std::atomic<bool> cancel { false };
    auto const older = backup::create_backup_archive(instance, 17, disk.path(), cancel, { .now = restore_now });
    ASSERT_TRUE(older) << older.error().text();
    ASSERT_TRUE(disk.fill());

    auto const refused = backup::create_backup_archive(instance, 17, disk.path(), cancel, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().has_cause(ErrorCause::DiskFull));
    EXPECT_EQ(refused.error().text(), fmt::format("io error: could not write the backup archive in {}: No space left on device. Free up space on that "
                                                  "drive, or choose another backup folder, and take the backup again; the older backups were kept.",
                                          (disk / "alpha").string()));
    EXPECT_TRUE(fs::exists(older->path));
    EXPECT_EQ(part_files(disk / "alpha"), std::vector<std::string> {});
}

TEST(FullDisk, a_settings_save_names_the_file_and_leaves_it_as_it_was)
{
    struct Case {
        char const* what;
        std::size_t room; // What is freed after the disk was filled.
        char const* says;
    };
    // The old file takes two pages and the new one one: with one page free the new file is written, and its copy
    // of the old file is not.
    Case const cases[] = {
        { "no room at all", 0, "the settings file" },
        { "room for the new file, not the copy of the old one", 4096, "the backup copy of" },
    };
    std::string const old_text = "OptionSettings=(ServerName=\"" + std::string(5000, 'o') + "\")\n";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SmallTmpfs disk { 1 * mib };
        REQUIRE_MOUNTED(disk);
        auto const target = disk / "Config/LinuxServer/PalWorldSettings.ini";
        write_text(target, old_text);
        ASSERT_TRUE(disk.fill());
        disk.make_room(c.room);

        auto const saved = ini::save_settings_ini(target, ini::parse_settings_ini("OptionSettings=(A=1)\n").value());
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().has_cause(ErrorCause::DiskFull));
        EXPECT_EQ(saved.error().text(),
                  fmt::format("io error: could not write {} {}: No space left on device; the settings file was left as it was", c.says, target.string()));
        EXPECT_EQ(read_text(target), old_text);
    }
}

TEST(FullDisk, a_restore_refusal_gives_the_sizes_of_a_small_world_in_megabytes)
{
    TempDir temp;
    auto const source = install_with_world(temp.path, 12 * mib);
    std::atomic<bool> cancel { false };
    auto const archive = backup::create_backup_archive(source, 17, temp / "backups", cancel, { .now = restore_now });
    ASSERT_TRUE(archive) << archive.error().text();

    SmallTmpfs disk { 4 * mib };
    REQUIRE_MOUNTED(disk);
    InstanceSpec spec;
    spec.id = fixture_id();
    spec.slug = "alpha";
    spec.install_dir = disk / "server";
    fs::create_directories(save::backup_save_games_root(spec.install_dir));

    auto const refused = backup::run_restore_task(archive->path, spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("invalid spec: Restore refused: not enough free disk space on {}. 4.0 MB free, but restoring {} needs roughly 12.0 MB for the "
                          "world it holds. Free up space and try again; nothing was changed and the world now in place was not touched.",
                  disk.path().string(), archive->path.string()));
}

// Every staged file lands in the page cache and the disk then refuses it: the restore must not count the files as
// restored, so it fails before the commit, names where it could not write, and the live world stays as it was.
TEST(FullDisk, a_restore_whose_files_never_reach_the_disk_fails_and_leaves_the_live_world)
{
    TempDir temp;
    auto source = install_with_world(temp.path, 3 * mib);
    auto const players = save::backup_save_games_root(source.install_dir) / std::string(restore_guid) / "Players";
    for (int player = 0; player < 40; ++player)
        write_text(players / fmt::format("{:032X}.sav", player), std::string(20000, static_cast<char>('a' + player % 26)));
    std::atomic<bool> cancel { false };
    auto const archive = backup::create_backup_archive(source, 17, temp / "backups", cancel, { .now = restore_now });
    ASSERT_TRUE(archive) << archive.error().text();

    FailingDisk disk;
    REQUIRE_MOUNTED(disk);
    InstanceSpec spec;
    spec.id = fixture_id();
    spec.slug = "alpha";
    spec.install_dir = disk / "server";
    auto const saved = save::backup_save_games_root(spec.install_dir);
    write_text(saved / std::string(restore_guid) / "Level.sav", "old level");
    write_text(saved / std::string(restore_guid) / "Players/1.sav", "old player");
    auto const live_before = tree_of(saved);
    auto const staging_parent = saved.parent_path().parent_path();
    ASSERT_TRUE(disk.fail_new_writes());

    auto const failed = backup::run_restore_task(archive->path, spec);
    ASSERT_FALSE(failed) << "the restore counted files the disk refused as restored";
    EXPECT_TRUE(failed.error().text().starts_with(fmt::format("io error: could not put the restored files on the disk that holds {}/", staging_parent.string())))
        << failed.error().text();
    EXPECT_TRUE(failed.error().text().ends_with(": Input/output error; nothing has been restored")) << failed.error().text();
    EXPECT_EQ(tree_of(saved), live_before);
    EXPECT_EQ(names_in(staging_parent), (std::vector<std::string> { "SaveGames" }));
}
