/*
 * Checks which backup archives rotate_backups deletes, keeps or refuses to touch, and how
 * list_zip_files gets past entries it cannot read. The rotation tests write archives into a
 * temporary folder, with creation times and world sizes set through the manifest, then rotate and
 * compare the reported outcome with what is left on disk. Expected results follow those manifest
 * ages, not the order in which the files were written. Where a test also checks the log, its
 * Capture is opened before the rotation so that it is there to record the messages.
 */
#include <gtest/gtest.h>
#include <ward/core/backup/rotation.h>
#include <ward/rt/log.h>
#include "backup/archive_fixture.h"
#include "backup/zip_listing.h"
#include "save/scripted_entries.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t rotation_base_ms = 1700000000000;

// A fresh temporary root per test, so archives from one case cannot count in another. It does not
// create the instance's folder itself, which the unreadable-folder test relies on.
struct Folder {
    TempDir temp;
    BackupInstance instance { "alpha", "/unused", fixture_id() };

    fs::path root() const { return temp.path; }
    fs::path folder() const { return temp / "alpha"; }

    // An archive named like this engine's, created at base + `age` ms, holding `world_bytes` of world.
    fs::path archive(std::string const& tail, std::uint64_t age, std::uint64_t world_bytes, std::string slug = "alpha",
                     std::optional<InstanceId> id = fixture_id()) const
    {
        // The one byte of config lies outside the world, so the size tests can tell world bytes
        // from total bytes: at 100 against 401 the totals would be 101 and 402, and 4 * 101 is no
        // longer below 402.
        auto manifest = fixture_manifest({ { "config/x.ini", 1 }, { "world/Level.sav", world_bytes } }, rotation_base_ms + age);
        manifest.slug = slug;
        manifest.instance_id = id;
        auto path = folder() / ("WardBackup_" + slug + "_" + tail + ".zip");
        write_matching_archive(path, manifest);
        return path;
    }

    // Tests compare this with ordered vectors, so they rely on the listing having a fixed order,
    // which directory iteration alone does not promise.
    std::vector<fs::path> remaining() const { return list_zip_files(folder()); }
};

} // namespace

TEST(Rotation, keep_last_zero_touches_nothing)
{
    Folder f;
    auto a = f.archive("a", 1, 10);
    auto b = f.archive("b", 2, 10);
    ward::rt::log::Capture capture;
    // Zero switches rotation off; it does not mean that no archive is to be kept.
    auto outcome = rotate_backups(f.root(), f.instance, 0, b);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->deleted.empty());
    EXPECT_FALSE(outcome->refused);
    EXPECT_TRUE(capture.mentions("rotation disabled (keep_last = 0)"));
    EXPECT_EQ(f.remaining().size(), 2u);
}

TEST(Rotation, deletes_the_oldest_beyond_keep_last)
{
    Folder f;
    auto oldest = f.archive("1", 1, 10);
    auto middle = f.archive("2", 2, 10);
    auto newest = f.archive("3", 3, 10);
    auto outcome = rotate_backups(f.root(), f.instance, 1, newest);
    ASSERT_TRUE(outcome);
    // The deleted list is compared in order, oldest first.
    EXPECT_EQ(outcome->deleted, (std::vector<fs::path> { oldest, middle }));
    EXPECT_EQ(f.remaining(), std::vector<fs::path> { newest });
}

TEST(Rotation, keeps_exactly_keep_last_counting_the_new_archive)
{
    Folder f;
    std::vector<fs::path> older;
    // Ages 0 to 8 give nine archives; with the fresh one that makes ten, exactly the quota, so the
    // first rotation deletes nothing.
    for (int i = 0; i < 9; ++i)
        older.push_back(f.archive(fmt::format("{:02}", i), static_cast<std::uint64_t>(i), 10));
    auto fresh = f.archive("99", 100, 10);
    EXPECT_TRUE(rotate_backups(f.root(), f.instance, 10, fresh).value().deleted.empty());
    // Written last but aged 10, so the fresh archive at age 100 is still the newest. Eleven
    // archives against a quota of ten cost the one aged 0.
    older.push_back(f.archive("10", 10, 10));
    EXPECT_EQ(rotate_backups(f.root(), f.instance, 10, fresh).value().deleted, std::vector<fs::path> { older.front() });
    EXPECT_EQ(f.remaining().size(), 10u);
}

TEST(Rotation, counts_and_deletes_only_this_instances_sound_archives)
{
    Folder f;
    auto other_slug = f.folder() / "WardBackup_beta_x.zip";
    write_matching_archive(other_slug, fixture_manifest({ { "world/a", 1 } }, rotation_base_ms));
    auto capitals = f.folder() / "WardBackup_alpha_caps.ZIP";
    write_matching_archive(capitals, fixture_manifest({ { "world/a", 1 } }, rotation_base_ms));
    write_text(f.folder() / ("WardBackup_alpha_w.zip." + std::string(fixture_instance_id) + ".part"), "partial");
    fs::create_directories(f.folder() / "WardBackup_alpha_dir.zip");
    // Name and slug match this instance and only the id in the manifest differs, so the file name
    // alone must not decide ownership.
    auto foreign = f.archive("foreign", 1, 10, "alpha", InstanceId::parse("01890a5d-ac96-774b-bcce-b302099a8058"));
    auto anonymous = f.archive("anonymous", 2, 10, "alpha", std::nullopt);
    // The manifest promises 50 bytes for the world file, but the archive holds the 5 bytes of
    // "short".
    auto damaged = f.folder() / "WardBackup_alpha_damaged.zip";
    write_archive(damaged, { { "world/Level.sav", "short" } }, write_manifest_json(fixture_manifest({ { "world/Level.sav", 50 } }, rotation_base_ms)).value());
    auto unrelated = f.folder() / "notes.zip";
    write_text(unrelated, "x");
    // The one archive that counts. With keep_last = 1, counting any older neighbour as well would
    // put something over the quota and show up in the deleted list.
    auto newest = f.archive("new", 5, 10);

    ward::rt::log::Capture capture;
    auto outcome = rotate_backups(f.root(), f.instance, 1, newest);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->deleted.empty());
    for (auto const& path : { other_slug, capitals, foreign, anonymous, damaged, unrelated })
        EXPECT_TRUE(fs::exists(path)) << path;
    auto events = capture.events_for("ward_core::backup::engine");
    auto logged = [&](std::string_view message, fs::path const& path, ward::rt::log::Level level) {
        // Message prefix, path and level must match within the same event, so a right message
        // about another file does not pass.
        for (auto const& e : events)
            if (e.message.starts_with(message) && e.field("archive") == path.string() && e.level == level)
                return true;
        return false;
    };
    using Level = ward::rt::log::Level;
    EXPECT_TRUE(logged("not an archive this engine named", other_slug, Level::Debug));
    EXPECT_TRUE(logged("not an archive this engine named", unrelated, Level::Debug));
    EXPECT_TRUE(logged("taken from a different instance that shared this folder name", foreign, Level::Debug));
    EXPECT_TRUE(logged("written before backup manifests carried an instance id", anonymous, Level::Debug));
    EXPECT_TRUE(logged("unreadable or damaged archive; rotation will neither count nor delete it", damaged, Level::Warn));
}

TEST(Rotation, equal_times_order_by_stem_then_suffix_number_then_path)
{
    Folder f;
    // Three equal times put the suffix in charge: no suffix, then 2, then 10. Compared as text,
    // "s-10" would sort before "s-2" and be deleted in its place.
    auto ten = f.archive("s-10", 0, 10);
    auto two = f.archive("s-2", 0, 10);
    auto one = f.archive("s", 0, 10);
    auto newest = f.archive("t", 1, 10);
    auto outcome = rotate_backups(f.root(), f.instance, 2, newest);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->deleted, (std::vector<fs::path> { one, two }));
    EXPECT_TRUE(fs::exists(ten));
}

TEST(Rotation, refuses_when_the_newest_world_is_suspiciously_small)
{
    struct Case {
        std::uint64_t newest;
        std::uint64_t largest;
        bool refused;
    };
    // Rotation is refused when four times the newest world is strictly less than the largest: 400
    // < 401 refuses, 400 < 400 does not. An empty newest world is refused against a single byte,
    // but not when the largest is empty too.
    Case const cases[] = { { 100, 401, true }, { 100, 400, false }, { 0, 1, true }, { 0, 0, false } };
    for (auto const& c : cases) {
        Folder f;
        auto big = f.archive("1", 1, c.largest);
        // An empty world between the two shows that the comparison is with the largest world, not
        // with the archive just before the newest.
        auto small = f.archive("2", 2, 0);
        auto newest = f.archive("3", 3, c.newest);
        ward::rt::log::Capture capture;
        auto outcome = rotate_backups(f.root(), f.instance, 1, newest);
        ASSERT_TRUE(outcome);
        if (c.refused) {
            ASSERT_TRUE(outcome->refused) << c.newest << " vs " << c.largest;
            // Three archives with keep_last = 1 leave 2 over the quota, and the refusal reports
            // them as kept.
            EXPECT_EQ(*outcome->refused, (RotationRefusal { c.newest, c.largest, 2, 1 }));
            EXPECT_TRUE(outcome->deleted.empty());
            EXPECT_EQ(f.remaining().size(), 3u);
            EXPECT_TRUE(capture.mentions("REFUSING TO ROTATE: the newest backup's world is less than 1/4 the size of the largest world already backed up"));
        } else {
            EXPECT_FALSE(outcome->refused) << c.newest << " vs " << c.largest;
            EXPECT_EQ(outcome->deleted, (std::vector<fs::path> { big, small }));
        }
    }
}

TEST(Rotation, nothing_to_delete_means_no_refusal)
{
    Folder f;
    // These sizes would trip the refusal, but two archives fit a quota of 2, so there is no
    // deletion to refuse.
    f.archive("1", 1, 1000000);
    auto newest = f.archive("2", 2, 0);
    auto outcome = rotate_backups(f.root(), f.instance, 2, newest);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->refused);
    EXPECT_TRUE(outcome->deleted.empty());
}

TEST(Rotation, an_unmatched_new_archive_lets_the_newest_candidate_stand_in)
{
    Folder f;
    auto a = f.archive("1", 1, 10);
    auto b = f.archive("2", 2, 10);
    auto c = f.archive("3", 3, 10);
    // This path was never written, so it matches no candidate. It takes up no place in the quota
    // either: b and c both stay.
    auto outcome = rotate_backups(f.root(), f.instance, 2, f.folder() / "elsewhere.zip");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->deleted, std::vector<fs::path> { a });
    EXPECT_EQ(f.remaining(), (std::vector<fs::path> { b, c }));

    Folder g;
    g.archive("1", 1, 1000);
    g.archive("2", 2, 1000);
    g.archive("3", 3, 10);
    auto refused = rotate_backups(g.root(), g.instance, 1, g.folder() / "elsewhere.zip");
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->refused) << "the newest candidate's world is the one compared";
    EXPECT_EQ(refused->refused->kept_over_quota, 2u);
}

TEST(Rotation, an_unreadable_folder_counts_as_empty)
{
    // No archive is written, so nothing here has made the instance's folder; rotation must still
    // succeed with an empty result.
    Folder f;
    auto outcome = rotate_backups(f.root(), f.instance, 1, f.folder() / "x.zip");
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->deleted.empty());
}

TEST(Rotation, the_archive_listing_skips_an_unreadable_entry_and_reads_on)
{
    TempDir temp;
    write_text(temp / "a.zip", "a");
    write_text(temp / "c.zip", "c");
    // A link to itself, which cannot be resolved to a file.
    fs::create_symlink("loop.zip", temp / "loop.zip");
    // The error sits in the middle and "vanished.zip" has no file behind it; finding c.zip after
    // both proves that the listing carried on.
    ScriptedEntries entries({ "a.zip", std::errc::io_error, "loop.zip", "vanished.zip", "c.zip" });
    EXPECT_EQ(list_zip_files(temp.path, entries), (std::vector<fs::path> { temp / "a.zip", temp / "c.zip" }));
    // The same folder read from disk, without the scripted error, so the link loop is met through
    // real directory entries.
    EXPECT_EQ(list_zip_files(temp.path), (std::vector<fs::path> { temp / "a.zip", temp / "c.zip" })) << "a link loop is skipped";
}
