/*
 * Tests the copies taken before an update, a settings snapshot and a world backup, and the sweep
 * of partial archives that an interrupted backup leaves behind. The file tests build a
 * BackedUpInstall in a temporary directory, pass in a fixed time instead of reading the clock, and
 * then compare folder listings, error texts and captured log events. Where a test needs to act
 * between the archive's rename into place and its verification, it uses the request's
 * on_archive_written callback to cancel the run or damage the file. Rotation is tested by a second
 * backup dated next_day after one dated first_time.
 */
#include <gtest/gtest.h>
#include <ward/core/backup/archive_format.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/sweep/leftovers.h>
#include <ward/instance/actor/snapshot.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_steam_ops.h>
#include <ward/testing/damaged_zip.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance {
namespace {

namespace fs = std::filesystem;
using ward::testing::mode_of;
using ward::testing::names_in;
using ward::testing::read_text;
using ward::testing::write_text;

// Held in milliseconds although FileTime counts 100 ns ticks, so it must be multiplied by 10000
// before it is added to a time.
constexpr core::save::FileTime day_ms = 86400000ULL;
// 2025-03-07 04:05:06 UTC, and a day later.
constexpr core::save::FileTime first_time = core::save::unix_epoch_as_file_time + 1741320306000ULL * 10000ULL;
// 86400000 ms * 10000 = 864000000000 ticks after first_time.
constexpr core::save::FileTime next_day = first_time + day_ms * 10000ULL;
constexpr std::string_view backed_up_world_guid = "0123456789abcdef0123456789abcdef";

// value() throws when the text does not parse, so a mistyped id fails the test at once.
core::InstanceId id_of(std::string_view text) { return core::InstanceId::parse(text).value(); }

// An install with a small world and its settings, and a backup root beside it.
struct BackedUpInstall {
    // Must stay the first member: members are initialised in the order of declaration, and
    // `backups` below is built from it.
    ward::testing::TempDir temp { "snapshot" };
    core::InstanceSpec spec;
    fs::path backups = temp / "backups";

    // Writes three files: Level.sav, one player save and the settings. The rotation test expects
    // exactly these three in the "files" field of the log, so a file added here changes that
    // number. The backup root is left for the code under test to create.
    BackedUpInstall()
    {
        spec.id = id_of("01890a5d-ac96-774b-bcce-b302099a8057");
        spec.slug = "alpha";
        spec.install_dir = temp / "server";
        auto world = core::save::backup_save_games_root(spec.install_dir) / backed_up_world_guid;
        write_text(world / "Level.sav", std::string(5000, 'L'));
        write_text(world / "Players" / "00000000000000000000000000000001.sav", "player");
        write_text(core::settings_ini_path(spec.install_dir), "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(AdminPassword=\"hunter2\")\n");
    }

    // Archives lie in a sub-folder named after the slug. The sweep gets the root and the slug
    // separately and has to arrive at this same folder.
    fs::path folder() const { return backups / spec.slug; }

    // The default keep_last of 1 makes a second successful backup push out the first, so any test
    // that expects the older archive to survive proves that rotation did not run. The 42 is the
    // buildid that must come back out of the archive's manifest.
    BackupRequest request(core::save::FileTime now, std::uint32_t keep_last = 1) const
    {
        BackupRequest request { spec, backups, keep_last, 42 };
        request.creation.now = now;
        return request;
    }

    // Only names ending in .zip count, so a working file such as "x.zip.<id>.part" is not taken
    // for a finished archive.
    std::vector<std::string> archives() const
    {
        std::vector<std::string> zips;
        for (auto const& name : names_in(folder()))
            if (name.ends_with(".zip"))
                zips.push_back(name);
        return zips;
    }
};

TEST(SnapshotSettings, same_stamp_snapshots_get_numbered_private_names)
{
    BackedUpInstall install;
    auto const folder = install.spec.install_dir / "config-backups";
    fs::create_directories(folder);
    // Starts the folder at mode 0755, so the 0700 expected below can only come from
    // snapshot_settings narrowing a folder that it did not create.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    auto first = snapshot_settings(install.spec.install_dir, first_time);
    auto second = snapshot_settings(install.spec.install_dir, first_time);
    // The result has two layers: an error, or an optional path that is empty when there was
    // nothing to copy. Both have to hold something before `**first` may be used.
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
    ASSERT_TRUE(second && *second) << (second ? "" : second.error().text());
    EXPECT_EQ(**first, folder / "20250307T040506Z.ini");
    EXPECT_EQ(**second, folder / "20250307T040506Z-2.ini");
    // The list is in byte order: '-' (0x2D) sorts before '.' (0x2E), so the "-2" copy comes first
    // although it was made second.
    EXPECT_EQ(names_in(folder), (std::vector<std::string> { "20250307T040506Z-2.ini", "20250307T040506Z.ini" })) << "no temporary file left";
    EXPECT_EQ(mode_of(folder), 0700u) << "a wider folder is narrowed";
    EXPECT_EQ(mode_of(**first), 0600u);
    EXPECT_EQ(mode_of(**second), 0600u);
    EXPECT_EQ(read_text(**second), read_text(core::settings_ini_path(install.spec.install_dir)));
}

TEST(SnapshotSettings, a_folder_in_the_way_takes_its_name)
{
    BackedUpInstall install;
    auto const folder = install.spec.install_dir / "config-backups";
    // A directory with the wanted name counts as taken just as a file does, so the copy moves on
    // to "-2" instead of failing or writing into the directory.
    fs::create_directories(folder / "20250307T040506Z.ini");
    auto snapshot = snapshot_settings(install.spec.install_dir, first_time);
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ(**snapshot, folder / "20250307T040506Z-2.ini");
}

TEST(SnapshotSettings, without_a_settings_file_there_is_nothing_to_copy)
{
    BackedUpInstall install;
    fs::remove(core::settings_ini_path(install.spec.install_dir));
    rt::log::Capture capture;
    auto snapshot = snapshot_settings(install.spec.install_dir, first_time);
    // Missing settings are a success with an empty path, not an error. The config-backups folder
    // must not appear either, so the check for the source has to come before the folder is made.
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, std::nullopt);
    EXPECT_FALSE(fs::exists(install.spec.install_dir / "config-backups"));
    auto events = capture.events_for("ward_core::actor::fsops");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, rt::log::Level::Warn);
    EXPECT_EQ(events[0].message, "pre-update snapshot: no PalWorldSettings.ini to copy");
    EXPECT_EQ(events[0].field("source"), core::settings_ini_path(install.spec.install_dir).string());
}

TEST(SnapshotSettings, a_folder_that_cannot_be_made_is_an_io_error_naming_it)
{
    BackedUpInstall install;
    // A regular file with the folder's name makes creation fail for every user, whereas a
    // permission trick would not stop a test run as root.
    write_text(install.spec.install_dir / "config-backups", "a file in the way");
    auto snapshot = snapshot_settings(install.spec.install_dir, first_time);
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(snapshot.error().is(core::CoreErrorKind::Io));
    EXPECT_TRUE(snapshot.error().message().contains((install.spec.install_dir / "config-backups").string())) << snapshot.error().text();
}

TEST(BuildidForBackupManifest, an_unreadable_build_is_left_out_of_the_manifest)
{
    ward::testing::FakeSteamOps steam;
    // Only one answer is queued. The first call uses it up, and the second runs without one and
    // has to yield nullopt.
    steam.answers.installed_buildid.push(std::optional<std::uint64_t> { 17 });
    EXPECT_EQ(buildid_for_backup_manifest(steam, "/srv/alpha", "instance-id"), 17u);
    EXPECT_EQ(buildid_for_backup_manifest(steam, "/srv/alpha", "instance-id"), std::nullopt) << "no complete install";

    steam.answers.installed_buildid.push(std::unexpected(core::CoreError::steam("the app manifest is damaged")));
    // Capturing starts after the two calls above, so the single event expected belongs to the
    // failed read. The error goes to the log, and the caller sees the same nullopt as for an
    // incomplete install.
    rt::log::Capture capture;
    EXPECT_EQ(buildid_for_backup_manifest(steam, "/srv/alpha", "instance-id"), std::nullopt);
    auto events = capture.events_for("ward_core::actor::machine");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "cannot read the installed buildid for the pre-update backup's manifest");
    EXPECT_EQ(events[0].field("instance"), "instance-id");
    EXPECT_EQ(events[0].field("error"), "steam error: the app manifest is damaged");
}

TEST(RunPreUpdateBackup, writes_verifies_and_rotates_the_archive)
{
    BackedUpInstall install;
    ASSERT_TRUE(run_pre_update_backup(install.request(first_time)));
    auto const first = install.archives();
    ASSERT_EQ(first.size(), 1u);
    // Opens the archive independently of the code that wrote it, to show that the buildid and
    // instance id from the request reached the manifest.
    auto inspected = core::backup::inspect_backup_archive(install.folder() / first[0], next_day);
    ASSERT_TRUE(inspected) << inspected.error().text();
    EXPECT_EQ(inspected->info.buildid, 42u);
    EXPECT_EQ(inspected->info.instance_id, install.spec.id);

    // Starts after the first backup, so both events come from the second run, in the order the
    // steps must take: verified first, old archives rotated away only then.
    rt::log::Capture capture;
    ASSERT_TRUE(run_pre_update_backup(install.request(next_day)));
    auto const second = install.archives();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]) << "keep_last 1 rotated the older archive away";
    auto events = capture.events_for("ward_core::actor::machine");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "pre-update world backup written and verified");
    EXPECT_EQ(events[0].field("instance"), install.spec.id.text());
    EXPECT_EQ(events[0].field("archive"), (install.folder() / second[0]).string());
    EXPECT_EQ(events[0].field("files"), "3") << "the world's two files and the settings";
    EXPECT_EQ(events[1].message, "rotated old backups away");
    EXPECT_EQ(events[1].field("count"), "1");
}

TEST(RunPreUpdateBackup, a_cancel_as_the_archive_lands_removes_it_and_skips_rotation)
{
    BackedUpInstall install;
    ASSERT_TRUE(run_pre_update_backup(install.request(first_time)));
    auto const older = install.archives();

    auto request = install.request(next_day);
    // The lambda copies the pointer to the cancel flag, not the request, so the store reaches the
    // flag that the running backup checks. By then the archive already has its final name.
    request.on_archive_written = [cancel = request.cancel] { cancel->store(true); };
    auto result = run_pre_update_backup(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(core::CoreErrorKind::Cancelled));
    EXPECT_EQ(result.error().message(),
        "the pre-update backup of alpha was cancelled as its archive was renamed into place; it was not verified and rotation did not run");
    EXPECT_EQ(install.archives(), older) << "the new archive is gone and the old one was not rotated";
}

TEST(RunPreUpdateBackup, an_archive_that_does_not_verify_is_kept_and_refused)
{
    BackedUpInstall install;
    auto request = install.request(first_time);
    fs::path archive;
    request.on_archive_written = [&install, &archive] {
        // The install is fresh, so the archive just written is the only one and index 0 is the
        // right one.
        archive = install.folder() / install.archives().at(0);
        // A zip keeps its central directory at the end, so cutting off the second half makes the
        // file unreadable as an archive. This kind of failure leaves the file in place, unlike the
        // damaged member in the next test.
        fs::resize_file(archive, fs::file_size(archive) / 2);
    };
    auto result = run_pre_update_backup(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(core::CoreErrorKind::InvalidSpec));
    // `archive` is filled in by the callback during the run, so the expected text can be built
    // only now.
    EXPECT_TRUE(result.error().message().starts_with("the pre-update backup " + archive.string() + " was written but did not verify ("))
        << result.error().message();
    EXPECT_TRUE(result.error().message().ends_with("), so this update was abandoned before SteamCMD ran; the install directory is untouched"));
    EXPECT_TRUE(fs::exists(archive));
}

TEST(RunPreUpdateBackup, an_archive_whose_data_does_not_read_back_is_removed_and_the_older_one_is_kept)
{
    BackedUpInstall install;
    ASSERT_TRUE(run_pre_update_backup(install.request(first_time)));
    auto const older = install.archives();

    auto request = install.request(next_day);
    fs::path archive;
    request.on_archive_written = [&install, &archive, &older] {
        // Two archives exist at this point, and the new one is found as the name that was not
        // there before.
        for (auto const& name : install.archives())
            if (name != older.at(0))
                archive = install.folder() / name;
        // Only a member's data is damaged, so the fault shows when the contents are read back. A
        // failing ASSERT here returns from the lambda alone; the backup and the test carry on.
        ASSERT_TRUE(ward::testing::damage_zip_member_data(archive, "world/Level.sav"));
    };
    auto result = run_pre_update_backup(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(core::CoreErrorKind::InvalidSpec));
    EXPECT_TRUE(result.error().message().starts_with("the new backup " + archive.string() + " did not read back intact (")) << result.error().message();
    EXPECT_TRUE(result.error().message().ends_with("), so it was removed and no older backup was rotated away; the existing backups are untouched; "
                                                   "this update was abandoned before SteamCMD ran, and the install directory is untouched"))
        << result.error().message();
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(install.archives(), older) << "the damaged archive is gone and the older one was not rotated away";
}

TEST(RunPreUpdateBackup, the_engine_refusal_is_the_answer)
{
    BackedUpInstall install;
    // With no save folder the backup engine itself refuses, and its message must arrive with its
    // own wording at the front.
    fs::remove_all(core::save::backup_save_games_root(install.spec.install_dir));
    auto result = run_pre_update_backup(install.request(first_time));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("no world to back up: ")) << result.error().message();
}

TEST(PartialArchiveSweep, removes_only_this_instance_s_working_files)
{
    BackedUpInstall install;
    auto const mine = install.spec.id.text();
    // Differs from the install's id in the last digit only (8 instead of 7), so a sweep that
    // compared just a prefix would be caught.
    auto const other = std::string { "01890a5d-ac96-774b-bcce-b302099a8058" };
    auto const folder = install.folder();
    // Two files should go. The other four entries each miss one condition: another instance's id,
    // a finished .zip, a name that goes on after ".part", and a directory instead of a file.
    write_text(folder / ("WardBackup_alpha_1.zip." + mine + ".part"), "half");
    write_text(folder / ("WardBackup_alpha_2.zip." + mine + ".part"), "half");
    write_text(folder / ("WardBackup_alpha_3.zip." + other + ".part"), "someone else's");
    write_text(folder / "WardBackup_alpha_4.zip", "a finished archive");
    write_text(folder / ("notes." + mine + ".part.txt"), "not a working file");
    fs::create_directories(folder / ("folder." + mine + ".part"));

    rt::log::Capture capture;
    EXPECT_EQ(core::sweep::sweep_partial_archives(install.backups, "alpha", install.spec.id), 2u);
    // Byte order again: capitals sort before small letters, so the WardBackup names precede
    // "folder" and "notes".
    EXPECT_EQ(names_in(folder),
        (std::vector<std::string> { "WardBackup_alpha_3.zip." + other + ".part", "WardBackup_alpha_4.zip", "folder." + mine + ".part", "notes." + mine + ".part.txt" }));
    auto events = capture.events_for(core::sweep::log_target);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "removed a partial backup archive left by an interrupted backup; the finished archives are untouched");
    EXPECT_TRUE(events[0].field("path").ends_with(mine + ".part"));

    EXPECT_EQ(core::sweep::sweep_partial_archives(install.backups, "nobody", install.spec.id), 0u) << "a folder that is not there";
}

} // namespace
} // namespace ward::instance
