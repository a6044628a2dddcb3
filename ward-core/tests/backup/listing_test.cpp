#include <gtest/gtest.h>
#include <ward/core/backup/listing.h>
#include <ward/rt/log.h>
#include "backup/archive_fixture.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t base_ms = 1700000000000;

// An archive with a readable directory and manifest, created at base + `age` ms.
fs::path write_backup(fs::path const& path, std::uint64_t age, std::optional<InstanceId> id = fixture_id())
{
    auto manifest = fixture_manifest({ { "config/x.ini", 2 }, { "world/Level.sav", 40 } }, base_ms + age);
    manifest.instance_id = id;
    write_matching_archive(path, manifest);
    return path;
}

std::vector<std::string> names_of(std::vector<BackupInfo> const& records)
{
    std::vector<std::string> names;
    for (auto const& record : records)
        names.push_back(record.path.filename().string());
    return names;
}

} // namespace

TEST(BackupListing, a_folder_that_does_not_exist_lists_nothing)
{
    TempDir temp;
    EXPECT_TRUE(list_instance_backups(temp / "never-backed-up", fixture_id()).empty());
}

TEST(BackupListing, an_unreadable_archive_is_left_out_with_one_warning_and_other_files_are_ignored)
{
    TempDir temp;
    auto good = write_backup(temp / "WardBackup_alpha_a.zip", 1);
    auto truncated = write_backup(temp / "WardBackup_alpha_b.zip", 2);
    fs::resize_file(truncated, fs::file_size(truncated) / 2);
    write_text(temp / "notes.txt", "not an archive");

    ward::rt::log::Capture capture;
    auto records = list_instance_backups(temp.path, fixture_id());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, good);
    EXPECT_EQ(records[0].slug, "alpha");
    EXPECT_EQ(records[0].world_guid, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(records[0].buildid, std::optional<std::uint64_t> { 17 });
    EXPECT_EQ(records[0].created_utc_ms, base_ms + 1);
    EXPECT_EQ(records[0].file_count, 2u);
    EXPECT_EQ(records[0].total_bytes, 42u);
    EXPECT_EQ(records[0].archive_bytes, fs::file_size(good));

    auto warnings = capture.events_for("ward_core::backup::engine");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, ward::rt::log::Level::Warn);
    EXPECT_EQ(warnings[0].message, "skipping unreadable backup");
    EXPECT_EQ(warnings[0].field("archive"), truncated.string());
    EXPECT_FALSE(warnings[0].field("error").empty());
}

TEST(BackupListing, the_cursor_passes_over_unreadable_paths_and_ends)
{
    TempDir temp;
    auto good = write_backup(temp / "good.zip", 1);
    write_text(temp / "text.zip", "hello, not a zip");
    ward::rt::log::Capture capture;
    BackupListCursor cursor { { temp / "missing.zip", temp / "text.zip", good, temp / "missing-too.zip" } };
    auto first = list_backups_next(cursor);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, good);
    EXPECT_FALSE(list_backups_next(cursor));
    EXPECT_FALSE(list_backups_next(cursor)) << "an ended cursor stays ended";
    EXPECT_EQ(capture.events_for("ward_core::backup::engine").size(), 3u);
}

TEST(BackupListing, oldest_first_with_number_suffixes_compared_as_numbers)
{
    TempDir temp;
    write_backup(temp / "WardBackup_alpha_s-10.zip", 5);
    write_backup(temp / "WardBackup_alpha_s-2.zip", 5);
    write_backup(temp / "WardBackup_alpha_s.zip", 5);
    write_backup(temp / "WardBackup_alpha_z.zip", 1);
    write_backup(temp / "WardBackup_alpha_a.zip", 9);
    EXPECT_EQ(names_of(list_instance_backups(temp.path, fixture_id())),
              (std::vector<std::string> { "WardBackup_alpha_z.zip", "WardBackup_alpha_s.zip", "WardBackup_alpha_s-2.zip", "WardBackup_alpha_s-10.zip",
                                          "WardBackup_alpha_a.zip" }));
}

TEST(BackupListing, another_instances_archives_are_hidden_and_archives_without_an_id_are_shown)
{
    TempDir temp;
    auto other = InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-1234567890ab").value();
    write_backup(temp / "mine.zip", 1);
    write_backup(temp / "theirs.zip", 2, other);
    write_backup(temp / "old.zip", 3, std::nullopt);
    EXPECT_EQ(names_of(list_instance_backups(temp.path, fixture_id())), (std::vector<std::string> { "mine.zip", "old.zip" }));
    EXPECT_EQ(names_of(list_instance_backups(temp.path, other)), (std::vector<std::string> { "theirs.zip", "old.zip" }));
}
