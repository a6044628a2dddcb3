/*
 * Migrates generated co-op worlds into a temporary install and checks what is on disk after a
 * success, a refusal or a failure at a chosen step. Each run goes through preflight for a plan and
 * then execute_migration. The world is copied to a staging folder, the live one is parked under
 * another name, and staging is renamed into its place. Seams pin the clock and replace single file
 * operations, so a failure strikes at the wanted moment.
 */
#include "migration/coop_world.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ward/core/backup/archive_verify.h>
#include <ward/rt/rename_no_replace.h>

namespace ward::core::execute_tests {
namespace {

using namespace ward::core;
using namespace ward::core::testing;
namespace fs = std::filesystem;
using ward::testing::names_in;
using ward::testing::read_text;
using ward::testing::write_text;

// The stamp comes from the pinned clock, which makes both names predictable. A finished migration
// leaves the old world under the undo name; the parked name remains only when the rollback fails
// as well.
std::string const undo_name = std::string { coop_guid } + ".migration-undo-" + std::string { migration_stamp };
std::string const parked_name = std::string { coop_guid } + ".pre-migration-" + std::string { migration_stamp };

CoreErrorOr<migration::MigrationReport> migrate(CoopInstall const& install, migration::MigrationSeams seams = {})
{
    // Overwrites whatever time the caller's seams hold, since the expected folder names depend on
    // it.
    seams.now = migration_now;
    auto plan = migration::preflight(install.source(), install.spec.install_dir);
    // Refusals from preflight and from execution come back through the same result, so a test need
    // not know which of the two refused.
    if (!plan)
        return fail(std::move(plan).error());
    return migration::execute_migration(*plan, install.spec, install.backups(), seams);
}

TEST(MigrationExecute, replaces_the_same_world_keeping_an_archive_and_an_undo_copy)
{
    CoopInstall install;
    install.write_coop();
    write_text(install.source() / "WorldOption.sav", "options");
    install.write_live();

    auto report = migrate(install);
    ASSERT_TRUE(report) << report.error().text();
    // Level.sav, LevelMeta.sav, one player save and WorldOption.sav.
    EXPECT_EQ(report->files_copied, 4u);
    EXPECT_TRUE(report->worldoption_removed);
    EXPECT_TRUE(report->game_user_settings_created);
    ASSERT_TRUE(report->pre_backup);
    // The archive is made besides the undo folder, so the old world exists twice after a
    // replacement.
    auto verified = backup::verify_backup_archive(*report->pre_backup);
    EXPECT_TRUE(verified) << verified.error().text();

    // The full listing also shows that no staging or parked folder was left behind.
    EXPECT_EQ(names_in(install.world_root()), (std::vector<std::string> { std::string { coop_guid }, undo_name }));
    EXPECT_EQ(read_text(install.live() / "Level.sav"), sav_bytes("PlM", "migrated level"));
    EXPECT_EQ(read_text(install.live() / "WorldOption.sav.migrated-backup"), "options");
    // The option file is renamed in the migrated copy rather than deleted, so its settings can
    // still be recovered.
    EXPECT_FALSE(fs::exists(install.live() / "WorldOption.sav"));
    EXPECT_EQ(read_text(install.world_root() / undo_name / "Level.sav"), sav_bytes("PlM", "old level"));
    EXPECT_EQ(report->guidance, migration::undo_note(install.world_root() / undo_name, install.live()));
    EXPECT_TRUE(fs::exists(install.source() / "WorldOption.sav")) << "the source is never changed";
    EXPECT_EQ(read_text(migration::game_user_settings_path(install.spec.install_dir)),
              "[/Script/Pal.PalGameLocalSettings]\r\nDedicatedServerName=" + std::string { coop_guid } + "\r\n");
}

TEST(MigrationExecute, two_undo_worlds_still_allow_a_migration_three_refuse_it_before_anything_is_written)
{
    // The limit counts the undo worlds present beforehand: with 2 the run may add a third, with 3
    // it is refused.
    for (int existing : { 2, 3 }) {
        CoopInstall install;
        install.write_coop();
        install.write_live();
        // The names need only differ. The first stamp has day 00 and is counted all the same, so
        // the limit does not depend on a valid date.
        for (int i = 0; i < existing; ++i)
            fs::create_directories(install.live(std::string { coop_guid } + ".migration-undo-2024010" + std::to_string(i) + "T000000Z"));
        auto report = migrate(install);
        if (existing == 2) {
            EXPECT_TRUE(report) << report.error().text();
            continue;
        }
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text(), fmt::format("invalid spec: refusing to replace world {}: {} already contains 3 migration undo worlds (limit 3); "
                                                     "move or remove an older `{}.migration-undo-*` directory after verifying its backup, then retry",
                                                     coop_guid, install.world_root().string(), coop_guid));
        EXPECT_FALSE(fs::exists(install.backups()));
        // The three undo worlds and the live one, with no staging folder added.
        EXPECT_EQ(names_in(install.world_root()).size(), 4u);
        EXPECT_FALSE(fs::exists(migration::game_user_settings_path(install.spec.install_dir)));
    }
}

// A rename seam that fails the renames whose target or source the test names.
migration::MigrationSeams failing_renames(std::function<bool(fs::path const& from, fs::path const& to)> fails)
{
    migration::MigrationSeams seams;
    seams.rename = [fails = std::move(fails)](fs::path const& from, fs::path const& to) {
        if (fails(from, to))
            return std::make_error_code(std::errc::permission_denied);
        // Renames that are not picked really happen, so the folders end up as they would after a
        // genuine failure. The real call also refuses to overwrite an existing target.
        return ward::rt::rename_no_replace(from, to);
    };
    return seams;
}

TEST(MigrationExecute, a_failed_swap_puts_the_parked_world_back)
{
    CoopInstall install;
    install.write_coop();
    install.write_live();
    // Only staging has ".migrating." in its name, so this fails the step that puts the new world
    // in place. Parking the old world and renaming it back have other sources and go through.
    auto report = migrate(install, failing_renames([](fs::path const& from, fs::path const&) { return from.filename().string().find(".migrating.") != std::string::npos; }));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), "io error: Permission denied");
    EXPECT_EQ(names_in(install.world_root()), std::vector<std::string> { std::string { coop_guid } });
    EXPECT_EQ(read_text(install.live() / "Level.sav"), sav_bytes("PlM", "old level"));
}

TEST(MigrationExecute, a_failed_swap_and_rollback_names_both_paths_and_leaves_the_parked_world)
{
    CoopInstall install;
    install.write_coop();
    install.write_live();
    // Matching on the target catches both renames that end at the live path: staging into place,
    // and the parked world back again. Parking has the live path as its source, so it still
    // succeeds.
    auto report = migrate(install, failing_renames([&](fs::path const&, fs::path const& to) { return to == install.live(); }));
    ASSERT_FALSE(report);
    auto const parked = install.world_root() / parked_name;
    EXPECT_EQ(report.error().text(),
              fmt::format("io error: the migration failed (io error: Permission denied) and rolling back failed too (Permission denied); the previous world is "
                          "intact at {} and must be renamed to {} by hand",
                          parked.string(), install.live().string()));
    // Staging is cleaned up even here, but the live name is gone; the parked folder is the only
    // copy of the old world in this directory, which is why the message must name it.
    EXPECT_EQ(names_in(install.world_root()), std::vector<std::string> { parked_name });
    EXPECT_EQ(read_text(parked / "Level.sav"), sav_bytes("PlM", "old level"));
}

TEST(MigrationExecute, a_symlink_made_during_the_copy_removes_staging_and_leaves_the_live_world)
{
    CoopInstall install;
    install.write_coop();
    write_text(install.source() / "Players" / "sub" / "x.sav", "x");
    install.write_live();
    migration::MigrationSeams seams;
    bool made = false;
    // The link appears after preflight has passed the source, so the copy itself has to look for
    // links again. The exchange lets only the first copied file create it; a second attempt would
    // throw because the name is taken.
    seams.after_file_copied = [&](fs::path const&) {
        if (!std::exchange(made, true))
            fs::create_directory_symlink("/", install.source() / "Players" / "sub" / "escape");
    };
    auto report = migrate(install, seams);
    ASSERT_FALSE(report);
    // Only the end is compared, because the message starts with the path that was refused.
    EXPECT_TRUE(report.error().text().ends_with("is a junction, mount point, or symlink; refusing to migrate outside the selected world")) << report.error().text();
    EXPECT_EQ(names_in(install.world_root()), std::vector<std::string> { std::string { coop_guid } });
    EXPECT_EQ(read_text(install.live() / "Level.sav"), sav_bytes("PlM", "old level"));
}

TEST(MigrationExecute, a_pipe_in_the_source_is_refused_and_staging_removed)
{
    CoopInstall install;
    install.write_coop();
    // Opening a pipe for reading blocks until a writer appears, so it has to be turned away by its
    // type before any copy is tried.
    ASSERT_EQ(::mkfifo((install.source() / "Players" / "pipe").c_str(), 0600), 0);
    install.write_live();
    auto report = migrate(install);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), "invalid spec: " + (install.source() / "Players" / "pipe").string()
                                         + " is neither a file nor a folder (a pipe, socket or device); refusing to migrate it");
    EXPECT_EQ(names_in(install.world_root()), std::vector<std::string> { std::string { coop_guid } });
}

TEST(MigrationExecute, a_failed_settings_write_still_succeeds_with_the_manual_paragraph)
{
    CoopInstall install;
    install.write_coop();
    // This save name is what brings the host-GUID paragraph into the guidance.
    write_text(install.source() / "Players" / std::string { migration::host_guid_save_name }, "host");
    migration::MigrationSeams seams;
    // Fails only the step that moves the finished settings file into place. The world has been
    // migrated by then, so the run reports success and leaves the rest to the guidance.
    seams.replace_settings = [](fs::path const&, fs::path const&) { return std::make_error_code(std::errc::read_only_file_system); };
    auto report = migrate(install, seams);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_FALSE(report->game_user_settings_created);
    // No live world was written in this test, so there was nothing to archive.
    EXPECT_FALSE(report->pre_backup);
    ASSERT_TRUE(report->guidance);
    EXPECT_TRUE(report->guidance->starts_with("Palworld's host-GUID bug is still unfixed at 1.0")) << *report->guidance;
    // The two paragraphs are joined by a blank line, with the host-GUID one first.
    EXPECT_NE(report->guidance->find("\n\nThe world was migrated successfully, but "), std::string::npos);
    EXPECT_TRUE(report->guidance->ends_with(fmt::format("by hand before starting the server — until then it will load whichever world the old value names, or "
                                                        "generate a fresh one.")));
    auto const config = migration::game_user_settings_path(install.spec.install_dir).parent_path();
    EXPECT_TRUE(names_in(config).empty()) << "the temporary file is removed";
    EXPECT_EQ(read_text(install.live() / "Level.sav"), sav_bytes("PlM", "migrated level"));
}

TEST(MigrationExecute, a_settings_file_in_utf16_refuses_before_any_backup)
{
    CoopInstall install;
    install.write_coop();
    install.write_live();
    // A UTF-16LE byte order mark followed by "[" in two bytes. The explicit length of 4 keeps the
    // final zero byte, which a plain C string would drop.
    write_text(migration::game_user_settings_path(install.spec.install_dir), std::string("\xFF\xFE[\0", 4));
    auto report = migrate(install);
    ASSERT_FALSE(report);
    EXPECT_NE(report.error().text().find("is UTF-16LE"), std::string::npos);
    // The settings file is examined before the first write, so the refusal leaves neither an
    // archive nor a staging folder.
    EXPECT_FALSE(fs::exists(install.backups()));
    EXPECT_EQ(names_in(install.world_root()), std::vector<std::string> { std::string { coop_guid } });
}

} // namespace
} // namespace ward::core::execute_tests
