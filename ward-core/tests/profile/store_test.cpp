/*
 * Exercises the life of a stored profile on disk: saving, reading back, refusing, staging and
 * deleting into the trash. Most tests put a hand-altered JSON document where the profile belongs,
 * call the store, then compare the result with the file itself. Two rules run through them: a save
 * merges into the existing file, so members the spec does not model are kept, and a file that
 * cannot be read back is not overwritten. The closing tests cover the trash, including which
 * entries pruning may remove.
 */
#include "model/spec_fixture.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ward/core/model/spec_json.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/store.h>
#include <ward/rt/log.h>

using namespace ward::core;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The test framework builds a new fixture for each test, so changes to the spec or the folder do
// not carry over. The profile path follows the spec's id, which therefore has to stay the same
// between a write and the check that reads it.
class ProfileStore : public ::testing::Test {
protected:
    fs::path profile() const { return profile_path(m_root.path, m_spec.id); }
    // Reads the raw JSON without the store, so members that the store would hide or reject remain
    // visible; text that is not JSON throws.
    Json on_disk() const { return Json::parse(read_text(profile())); }
    void put_on_disk(Json const& document) const { write_text(profile(), document.dump(2)); }
    // Builds the smallest document the store accepts, without saving it. Tests alter one part and
    // write it out, so a refusal can be traced to that part.
    Json saved_document() const
    {
        Json document { { "schema_version", 1 }, { "spec", *instance_spec_to_json(m_spec) } };
        return document;
    }

    TempDir m_root;
    InstanceSpec m_spec = valid_spec();
};

} // namespace

TEST_F(ProfileStore, a_fresh_save_writes_the_version_and_the_spec_and_reads_back)
{
    ASSERT_TRUE(save_profile(m_root.path, m_spec));
    auto text = read_text(profile());
    // The prefix fixes both layout and order: two-space indentation, sorted keys, and so
    // "schema_version" ahead of "spec" and "admin_password" first inside it.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"spec\": {\n    \"admin_password\"", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(mode_of(profile()), 0600u);
    EXPECT_EQ(mode_of(instances_dir(m_root.path)), 0700u);

    auto parsed = parse_stored_profile(profile());
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->profile.spec, m_spec);
    EXPECT_TRUE(parsed->profile.other_members.empty());
}

TEST_F(ProfileStore, members_this_build_does_not_model_survive_a_save)
{
    auto document = saved_document();
    // Unknown members are planted at the top level, in the spec and in two objects nested in it,
    // since each depth has to be merged.
    document["window"] = { { "x", 10 } };
    document["spec"]["future_flag"] = true;
    document["spec"]["ports"]["voice"] = 9000;
    document["spec"]["update_policy"]["channel"] = "beta";
    put_on_disk(document);

    auto parsed = parse_stored_profile(profile());
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->profile.other_members.at("window"), (Json { { "x", 10 } }));

    // This spec comes from the fixture and has never held the extra members, so the save can only
    // get them from the file already on disk.
    m_spec.name = "Renamed";
    ASSERT_TRUE(save_profile(m_root.path, m_spec));
    auto after = on_disk();
    EXPECT_EQ(after["window"], (Json { { "x", 10 } }));
    EXPECT_EQ(after["spec"]["future_flag"], true);
    EXPECT_EQ(after["spec"]["ports"]["voice"], 9000);
    EXPECT_EQ(after["spec"]["update_policy"]["channel"], "beta");
    EXPECT_EQ(after["spec"]["name"], "Renamed");
}

TEST_F(ProfileStore, a_newer_builds_schedule_entry_keeps_its_action_and_members_byte_for_byte)
{
    auto document = saved_document();
    // The keys are written in sorted order with no spaces, which is also how dump prints them, so
    // comparing dumps compares the whole entry.
    Json future_task = Json::parse(R"({"action":"Wipe","cron":"0 0 1 * *","enabled":false,"id":"0190a6b2-0000-4000-8000-0000000000ff","keep_guilds":["a","b"],"mode":{"hard":true}})");
    document["spec"]["schedule"].push_back(future_task);
    put_on_disk(document);

    auto parsed = parse_stored_profile(profile());
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The fixture's spec brings two tasks, which puts the appended one at index 2.
    ASSERT_EQ(parsed->profile.spec.schedule.size(), 3u);
    EXPECT_EQ(parsed->profile.spec.schedule[2].action.kind, TaskActionKind::Unknown);

    ASSERT_TRUE(save_profile(m_root.path, parsed->profile.spec));
    EXPECT_EQ(on_disk()["spec"]["schedule"][2].dump(), future_task.dump());
    // The second save merges with what the first one wrote, which shows that repeated saves do not
    // wear the entry down.
    ASSERT_TRUE(save_profile(m_root.path, parsed->profile.spec));
    EXPECT_EQ(on_disk()["spec"]["schedule"][2].dump(), future_task.dump());
}

TEST_F(ProfileStore, a_changed_action_drops_the_old_fields_and_a_deleted_entry_stays_deleted)
{
    auto document = saved_document();
    // The extra member goes on entry 0, so the same save can show an untouched entry keeping its
    // unknown field while entry 1 loses the field of its old action.
    document["spec"]["schedule"][0]["priority"] = 5;
    put_on_disk(document);

    m_spec.schedule[1].action = TaskAction::restart();
    ASSERT_TRUE(save_profile(m_root.path, m_spec));
    auto schedule = on_disk()["spec"]["schedule"];
    EXPECT_FALSE(schedule[1].contains("message"));
    EXPECT_EQ(schedule[1]["action"], "Restart");
    EXPECT_EQ(schedule[0]["priority"], 5);

    // Removing the first task moves the second to index 0. Were entries matched by position, it
    // would now pick up the priority 5 of the deleted one; matching by id prevents that.
    m_spec.schedule.erase(m_spec.schedule.begin());
    ASSERT_TRUE(save_profile(m_root.path, m_spec));
    schedule = on_disk()["spec"]["schedule"];
    ASSERT_EQ(schedule.size(), 1u);
    EXPECT_EQ(schedule[0]["id"], "0190a6b2-0000-4000-8000-000000000002");
    EXPECT_FALSE(schedule[0].contains("priority"));
}

TEST_F(ProfileStore, a_newer_schema_is_refused_and_its_file_is_never_overwritten)
{
    auto document = saved_document();
    document["schema_version"] = 2;
    put_on_disk(document);
    // Kept as raw text, so that even a mere reformatting of the refused file would show up.
    auto before = read_text(profile());

    auto parsed = parse_stored_profile(profile());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), "invalid spec: schema_version 2 is newer than the supported 1; refusing to load");

    // Capturing starts after the direct parse above, so the single event expected below belongs to
    // the save.
    ward::rt::log::Capture capture;
    auto saved = save_profile(m_root.path, m_spec);
    ASSERT_FALSE(saved);
    // The save's message wraps the complete text of the load error in parentheses, so the user
    // sees both the refusal and its cause.
    EXPECT_EQ(saved.error().text(),
        "invalid spec: " + profile().string()
            + ": this instance already has a profile file that cannot be read back (invalid spec: schema_version 2 is newer than the "
              "supported 1; refusing to load); refusing to overwrite it, because doing so would discard any fields it holds that this "
              "build does not understand. Move the file aside (or fix what is holding it open) and try again.");
    EXPECT_EQ(read_text(profile()), before);
    // The refusal must not leave a staged temporary beside the profile.
    EXPECT_EQ(names_in(instances_dir(m_root.path)), std::vector<std::string> { profile().filename().string() });
    auto events = capture.events_for("ward_core::profile::store");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, ward::rt::log::Level::Error);
    EXPECT_EQ(events[0].field("instance"), m_spec.id.text());
    // The spec holds a password, which must not reach the log even when a save fails.
    EXPECT_FALSE(capture.mentions(m_spec.admin_password));
}

TEST_F(ProfileStore, version_zero_has_no_migration_path)
{
    auto document = saved_document();
    document["schema_version"] = 0;
    put_on_disk(document);
    // An older version gets its own message, distinct from the one for a newer version, because it
    // would need a migration and none exists from 0.
    EXPECT_EQ(parse_stored_profile(profile()).error().text(), "invalid spec: no migration path defined from schema_version 0 to 1");
}

TEST_F(ProfileStore, a_schema_version_that_is_not_an_unsigned_integer_is_refused_with_the_path)
{
    // The number's type counts as well as its value: 1.0 equals 1 but is stored as a float. The
    // last case, 4294967296, is 2 to the power of 32, one more than an unsigned 32-bit integer can
    // hold, so it must be refused and not wrap round to 0.
    for (Json version : { Json(1.0), Json(-1), Json("1"), Json(nullptr), Json(4294967296ull) }) {
        auto document = saved_document();
        document["schema_version"] = version;
        put_on_disk(document);
        EXPECT_EQ(parse_stored_profile(profile()).error().text(), "invalid spec: " + profile().string() + ": missing or invalid schema_version")
            << version.dump();
    }
    auto document = saved_document();
    document.erase("schema_version");
    put_on_disk(document);
    EXPECT_EQ(parse_stored_profile(profile()).error().message(), profile().string() + ": missing or invalid schema_version");
    // An array has no members to look up, and must give the same refusal rather than an exception.
    put_on_disk(Json::array());
    EXPECT_EQ(parse_stored_profile(profile()).error().message(), profile().string() + ": missing or invalid schema_version");
}

TEST_F(ProfileStore, load_failures_keep_their_kinds)
{
    EXPECT_TRUE(parse_stored_profile(profile()).error().is_not_found());

    // The text stops before the spec's value, as a half-written file would, and so fails in the
    // JSON parser.
    write_text(profile(), "{\"schema_version\": 1, \"spec\": ");
    EXPECT_EQ(parse_stored_profile(profile()).error().kind(), CoreErrorKind::Json);

    // This is well-formed JSON, yet a missing spec is reported with the same Json kind as broken
    // text.
    put_on_disk(Json { { "schema_version", 1 } });
    EXPECT_EQ(parse_stored_profile(profile()).error().kind(), CoreErrorKind::Json);

    auto document = saved_document();
    // The document has the right shape, and only the value breaks the range 1 to 32. The
    // validation error is wrapped with the path, hence "invalid spec: " twice in the text.
    document["spec"]["max_players"] = 0;
    put_on_disk(document);
    EXPECT_EQ(parse_stored_profile(profile()).error().text(),
        "invalid spec: " + profile().string() + ": invalid spec: max players must be between 1 and 32, got 0");
}

TEST_F(ProfileStore, an_invalid_spec_is_never_staged)
{
    m_spec.admin_password = "";
    auto staged = stage_profile(m_root.path, m_spec);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "invalid spec: admin password must not be empty");
    // The folder's absence shows that the spec is validated before staging touches the disk.
    EXPECT_FALSE(fs::exists(instances_dir(m_root.path)));
}

TEST_F(ProfileStore, a_staged_profile_dropped_leaves_the_earlier_one)
{
    ASSERT_TRUE(save_profile(m_root.path, m_spec));
    auto before = read_text(profile());
    m_spec.name = "Not kept";
    {
        // The staged profile is destroyed at the end of this scope without being committed, which
        // has to remove its temporary.
        auto staged = stage_profile(m_root.path, m_spec);
        ASSERT_TRUE(staged);
    }
    EXPECT_EQ(read_text(profile()), before);
    EXPECT_EQ(names_in(instances_dir(m_root.path)).size(), 1u);
}

TEST_F(ProfileStore, deleting_a_missing_profile_fails_and_moves_nothing)
{
    // Writing the record also creates the instances folder, so the profile is the one thing
    // missing.
    write_text(runtime_record_path(m_root.path, m_spec.id), "{}");
    auto deleted = delete_profile(m_root.path, m_spec.id);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind(), CoreErrorKind::Io);
    EXPECT_TRUE(fs::exists(runtime_record_path(m_root.path, m_spec.id)));
    // is_empty throws if the path does not exist, so the trash folder is expected to be there even
    // after a failed delete.
    EXPECT_TRUE(fs::is_empty(trash_dir(m_root.path)));
}

TEST_F(ProfileStore, deleting_moves_the_profile_and_both_records_into_a_private_trash)
{
    ASSERT_TRUE(save_profile(m_root.path, m_spec));
    // There are no runtime records at this point, and their absence must not make the deletion
    // fail.
    ASSERT_TRUE(delete_profile(m_root.path, m_spec.id));
    auto trash = trash_dir(m_root.path);
    EXPECT_EQ(mode_of(trash), 0700u);
    EXPECT_EQ(names_in(trash), std::vector<std::string> { profile().filename().string() });
    EXPECT_FALSE(fs::exists(profile()));

    // The same id is saved and deleted again, so the profile already in the trash is replaced: the
    // listing below has three names, not four.
    ASSERT_TRUE(save_profile(m_root.path, m_spec));
    write_text(runtime_record_path(m_root.path, m_spec.id), "new");
    write_text(legacy_runtime_record_path(m_root.path, m_spec.id), "old");
    ASSERT_TRUE(delete_profile(m_root.path, m_spec.id));
    auto id = m_spec.id.text();
    EXPECT_EQ(names_in(trash), (std::vector<std::string> { id + ".json", id + ".runtime", id + ".runtime.json" }));
    EXPECT_EQ(read_text(trash / (id + ".runtime")), "new");
    EXPECT_EQ(names_in(instances_dir(m_root.path)), std::vector<std::string> { ".trash" });
}

namespace {

// Sets access and modification time to whole seconds since the epoch, giving tests a fixed age
// order that does not depend on how fast files are written. A symbolic link would itself be
// stamped, not its target.
void set_mtime(fs::path const& path, long seconds)
{
    struct timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace

TEST_F(ProfileStore, the_trash_is_pruned_to_100_oldest_first_never_the_one_just_deleted)
{
    auto trash = trash_dir(m_root.path);
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        // The index is padded to twelve digits to keep the id well formed: 7 becomes
        // "000000000007" in the last group.
        auto id = fmt::format("00000000-0000-4000-8000-{:012}", i);
        ids.push_back(id);
        write_text(trash / (id + ".json"), "{}");
        // Ages rise with the index, from 1,000,000 to 1,000,099 seconds, so ids[0] is the oldest
        // of the seeded profiles.
        set_mtime(trash / (id + ".json"), 1'000'000 + i);
    }
    // Records of the oldest profile, which have to disappear together with it.
    write_text(trash / (ids[0] + ".runtime"), "{}");
    write_text(trash / (ids[0] + ".runtime.json"), "{}");
    // Not profiles: never counted, never pruned.
    write_text(trash / "notes.json", "{}");
    write_text(trash / (ids[5] + ".runtime.json.bak"), "{}");
    // A folder and a symbolic link carry valid profile names, so the name alone must not make an
    // entry count as a profile.
    fs::create_directories(trash / "00000000-0000-4000-8000-999999999999.json");
    fs::create_symlink(trash / (ids[1] + ".json"), trash / "00000000-0000-4000-8000-888888888888.json");
    // At second 1 this file is older than everything else, so it would be the first to go if
    // pruning looked at age without checking the name.
    set_mtime(trash / "notes.json", 1);

    // The instance being deleted has the oldest profile of all; renaming keeps its time.
    ASSERT_TRUE(save_profile(m_root.path, m_spec));
    // The delete brings the trash to 101 profiles, so one has to go. By age alone it would be this
    // one, at second 10; it must be spared, and ids[0] goes instead.
    set_mtime(profile(), 10);
    ward::rt::log::Capture capture;
    ASSERT_TRUE(delete_profile(m_root.path, m_spec.id));

    EXPECT_TRUE(fs::exists(trash / (m_spec.id.text() + ".json")));
    EXPECT_FALSE(fs::exists(trash / (ids[0] + ".json")));
    EXPECT_FALSE(fs::exists(trash / (ids[0] + ".runtime")));
    EXPECT_FALSE(fs::exists(trash / (ids[0] + ".runtime.json")));
    // The second oldest stays, which shows that pruning stops as soon as 100 are left.
    EXPECT_TRUE(fs::exists(trash / (ids[1] + ".json")));
    EXPECT_TRUE(fs::exists(trash / "notes.json"));
    EXPECT_TRUE(fs::exists(trash / "00000000-0000-4000-8000-999999999999.json"));
    EXPECT_TRUE(fs::is_symlink(trash / "00000000-0000-4000-8000-888888888888.json"));
    // Pruning that succeeds logs nothing under the store's name.
    EXPECT_TRUE(capture.events_for("ward_core::profile::store").empty());

    // Counts by the rule the test expects of pruning: a regular file, not a link, ending in
    // ".json" after a valid id. is_regular_file follows links, so they need their own check. The
    // sum is 100 seeded, plus one deleted, minus one pruned.
    std::size_t profiles = 0;
    for (auto const& entry : fs::directory_iterator(trash))
        profiles += entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() == ".json"
            && Uuid::parse(entry.path().stem().string());
    EXPECT_EQ(profiles, 100u);
}
