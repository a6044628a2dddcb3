/*
 * Builds small zip archives in a temporary folder and checks what inspect_backup_archive reports
 * for them, or the exact reason it gives for refusing them. The cases cover agreement between
 * manifest.json and the archive's members, creation times ahead of the clock, damaged or absent
 * files, and the manifest's size cap. The time is passed into each inspection as an argument, so
 * the clock cases give the same result whenever they run. Most refusals are compared as whole
 * texts, so rewording a message means changing it here too.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <ward/core/backup/archive_format.h>
#include "backup/archive_fixture.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

constexpr FileTime unix_epoch = 116444736000000000ULL;
// One millisecond is 10000 units, so a FileTime unit is 100 ns. For example, at_ms(created) is
// 116444736000000000 + 17000000000000000 = 133444736000000000.
FileTime at_ms(std::uint64_t ms) { return unix_epoch + ms * 10000; }
constexpr std::uint64_t created = 1700000000000;


} // namespace

TEST(Inspection, a_good_archive_reports_its_summary)
{
    TempDir temp;
    auto path = temp / "a.zip";
    auto manifest = fixture_manifest({ { "config/LinuxServer/PalWorldSettings.ini", 10 }, { "world/Level.sav", 100 }, { "world/Players/1.sav", 5 } });
    // The bare "world/" member is a folder entry that the manifest does not list. It must neither
    // be refused as an extra member nor raise the file count above 3.
    write_archive(path, { { "world/", "" }, { "config/LinuxServer/PalWorldSettings.ini", std::string(10, 'c') }, { "world/Level.sav", std::string(100, 'l') }, { "world/Players/1.sav", "12345" } },
                  write_manifest_json(manifest).value());
    auto inspected = inspect_backup_archive(path, at_ms(created));
    ASSERT_TRUE(inspected) << inspected.error().text();
    // Only the files under world/ count here: 100 + 5 = 105. The 10 bytes of the config file
    // appear only in the total of 115.
    EXPECT_EQ(inspected->world_bytes, 105u);
    EXPECT_EQ(inspected->info.total_bytes, 115u);
    EXPECT_EQ(inspected->info.file_count, 3u);
    EXPECT_EQ(inspected->info.slug, "alpha");
    EXPECT_EQ(inspected->info.buildid, 17u);
    EXPECT_EQ(inspected->info.archive_bytes, fs::file_size(path));
    EXPECT_EQ(inspected->info.instance_id, fixture_id());
}

TEST(Inspection, refuses_each_kind_of_damage)
{
    TempDir temp;
    auto good = fixture_manifest({ { "world/a", 3 }, { "world/b", 4 } });
    std::string const good_json = write_manifest_json(good).value();
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> members;
        std::string manifest;
        std::string expected; // Whole text; "{}" stands for the archive path.
    };
    auto no_files = fixture_manifest({});
    auto config_only = fixture_manifest({ { "config/x", 1 } });
    auto twice = fixture_manifest({ { "world/a", 3 }, { "world/a", 3 } });
    // One millisecond past the allowance of 300000 ms, which gives the 1700000300001 in the
    // expected text.
    auto ahead = fixture_manifest({ { "world/a", 3 } }, created + 300001);
    // Each case breaks one rule and keeps the rest intact, so that no other refusal can come
    // first. The exception is "missing and extra", which fixes the order: the missing file is
    // reported before the extra one. In "extra" the unlisted world/c is empty, so even a member of
    // zero bytes is refused. In "listed twice" the archive holds world/a once, so the repeat
    // exists only in the manifest.
    std::vector<Case> const cases = {
        { "missing", { { "world/a", "aaa" } }, good_json, "{}: manifest.json names world/b but the archive does not contain it, so it could not be restored" },
        { "extra", { { "world/a", "aaa" }, { "world/b", "bbbb" }, { "world/c", "" } }, good_json, "{}: the archive holds world/c, which manifest.json does not vouch for, so it would be refused at restore" },
        { "missing and extra", { { "world/a", "aaa" }, { "world/z", "bbbb" } }, good_json, "{}: manifest.json names world/b but the archive does not contain it, so it could not be restored" },
        { "resized", { { "world/a", "aaa" }, { "world/b", "bbbbb" } }, good_json, "{}: manifest.json says world/b holds 4 bytes but the archive's directory records 5" },
        { "no files", { { "world/a", "aaa" } }, write_manifest_json(no_files).value(), "{}: manifest.json lists no files at all, and every archive this engine writes holds a world" },
        { "config only", { { "config/x", "1" } }, write_manifest_json(config_only).value(), "{}: manifest.json names no world/ entry, so it is not a backup of a world" },
        { "listed twice", { { "world/a", "aaa" } }, write_manifest_json(twice).value(), "{}: manifest.json lists the same path twice, which is refused at restore, so the archive could not be restored" },
        { "ahead of the clock", { { "world/a", "aaa" } }, write_manifest_json(ahead).value(),
          "{}: manifest.json says it was created at 1700000300001 ms, which is ahead of this machine's clock (1700000000000 ms) — nothing written here can be, and rotation orders by that value" },
    };
    for (auto const& c : cases) {
        auto path = temp / (c.name + ".zip");
        write_archive(path, c.members, c.manifest);
        auto inspected = inspect_backup_archive(path, at_ms(created));
        ASSERT_FALSE(inspected) << c.name;
        std::string expected = c.expected;
        // Overwrites the first two characters, so each expected text must begin with "{}".
        expected.replace(0, 2, path.string());
        EXPECT_EQ(inspected.error().text(), "invalid spec: " + expected + "; rotation will not treat it as a backup it wrote") << c.name;
    }

    auto duplicate = temp / "duplicate.zip";
    // The reverse of "listed twice": here the manifest is good and the archive repeats a member.
    // Both copies have the listed 3 bytes, so neither a size nor a missing name can explain the
    // refusal.
    write_archive(duplicate, { { "world/a", "aaa" }, { "world/a", "aaa" }, { "world/b", "bbbb" } }, good_json);
    EXPECT_EQ(inspect_backup_archive(duplicate, at_ms(created)).error().text(),
              "invalid spec: " + duplicate.string() + ": the archive contains world/a more than once, which is refused at restore, so the archive could not be restored; rotation will not treat it as a backup it wrote");
}

TEST(Inspection, clock_allowance_is_five_minutes_inclusive)
{
    TempDir temp;
    auto path = temp / "a.zip";
    // Created exactly 300000 ms after the first now, which still passes. Moving now back by 1 ms
    // makes the gap 300001 and the archive is refused.
    write_matching_archive(path, fixture_manifest({ { "world/a", 3 } }, created + 300000));
    EXPECT_TRUE(inspect_backup_archive(path, at_ms(created)));
    EXPECT_FALSE(inspect_backup_archive(path, at_ms(created - 1)));
    EXPECT_FALSE(inspect_backup_archive(path, 0)) << "a now before 1970 counts as 0";
}

TEST(Inspection, refuses_truncated_files_and_missing_manifests)
{
    TempDir temp;
    auto path = temp / "a.zip";
    write_matching_archive(path, fixture_manifest({ { "world/a", 3000 } }));
    // A zip keeps its directory at the end, closed by a record of at least 22 bytes. Cutting 30
    // bytes removes that record, so the members can no longer be looked up although most of their
    // data remains.
    fs::resize_file(path, fs::file_size(path) - 30);
    auto truncated = inspect_backup_archive(path, at_ms(created));
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().kind(), CoreErrorKind::InvalidSpec);
    EXPECT_TRUE(truncated.error().message().starts_with(path.string() + ": ")) << truncated.error().text();

    auto missing = inspect_backup_archive(temp / "none.zip", at_ms(created));
    ASSERT_FALSE(missing);
    // An absent file must stay distinguishable from a damaged one, which gives InvalidSpec above.
    EXPECT_TRUE(missing.error().is_not_found()) << missing.error().text();

    auto nested = temp / "nested.zip";
    // The only manifest.json sits below world/, and it must not be taken for the archive's own,
    // which is looked up by its full member name.
    write_archive(nested, { { "world/a", "aaa" }, { "world/manifest.json", "{}" } }, "", false);
    EXPECT_EQ(inspect_backup_archive(nested, at_ms(created)).error().text(), "invalid spec: " + nested.string() + ": specified file not found in archive");

    auto not_zip = temp / "text.zip";
    write_text(not_zip, "hello, not a zip");
    EXPECT_EQ(inspect_backup_archive(not_zip, at_ms(created)).error().kind(), CoreErrorKind::InvalidSpec);
}

TEST(Inspection, reads_the_manifest_within_its_cap)
{
    TempDir temp;
    auto manifest = fixture_manifest({ { "world/a", 3 } });
    std::string json = write_manifest_json(manifest).value();
    // Spaces after the closing brace are valid JSON whitespace, so the padding brings the manifest
    // to exactly 8388608 bytes without changing what it says.
    std::string at_cap = json + std::string(manifest_read_cap - json.size(), ' ');
    auto fits = temp / "fits.zip";
    write_archive(fits, { { "world/a", "aaa" } }, at_cap);
    EXPECT_TRUE(inspect_backup_archive(fits, at_ms(created))) << "a manifest of exactly the cap is read";

    auto over = temp / "over.zip";
    write_archive(over, { { "world/a", "aaa" } }, at_cap + " ");
    EXPECT_EQ(inspect_backup_archive(over, at_ms(created)).error().text(), "invalid spec: " + over.string() + ": manifest.json is larger than the 8388608-byte cap; refusing to read it");

    // The cut falls inside a two-byte character: the UTF-8 message wins.
    auto cut = temp / "cut.zip";
    // The padding ends at byte 8388608 and the last character takes the two bytes after it. The
    // manifest is therefore over the cap as well, yet the expected error is the one about UTF-8,
    // which carries no archive path.
    write_archive(cut, { { "world/a", "aaa" } }, json + std::string(manifest_read_cap - json.size(), ' ') + "\u00e9");
    EXPECT_EQ(inspect_backup_archive(cut, at_ms(created)).error().text(), "io error: stream did not contain valid UTF-8");

    auto unreadable = temp / "unreadable.zip";
    // Valid JSON that lacks a required field. Only the start of the message is compared, up to the
    // name of the missing field, so whatever detail follows it may vary.
    write_archive(unreadable, { { "world/a", "aaa" } }, R"({"world_guid":"w","created_utc_ms":5,"files":[]})");
    auto refused = inspect_backup_archive(unreadable, at_ms(created));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("invalid spec: " + unreadable.string() + ": manifest.json is not a readable backup manifest (missing field `slug`"))
        << refused.error().text();
}
