/*
 * Writes, loads and removes the runtime record of one instance, and checks the files on disk as
 * well as the returned values. One sample record, built by a_record and turned into JSON by
 * record_json, serves both as input and as the expected result. Tests that need a damaged or older
 * file edit that JSON and put it straight at the current or legacy path, bypassing the writer,
 * before they load it. The fixture supplies a temporary root, and the last test needs no files
 * because it checks only how a time is formatted.
 */
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>
#include <chrono>
#include <gtest/gtest.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/runtime_record/runtime_record.h>

using namespace ward::core;
using namespace ward::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Dereferenced without a check during static initialization, so the literal has to stay a parsable
// id. The key order test repeats the same text in its expected file.
InstanceId const some_id = *InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");

// Leaves exit_status_file and stop_requested at their defaults, so tests can see that unset
// optional fields stay out of the file. The values are spelled out again in the key order test and
// must change together with it.
RuntimeRecord a_record()
{
    RuntimeRecord record;
    record.instance_id = some_id;
    record.pid = 4242;
    record.process_start_time = 123456789;
    record.exe = "/srv/hill/Pal/Binaries/Linux/PalServer-Linux-Shipping";
    record.install_dir = "/srv/hill";
    record.rest_port = 8212;
    record.buildid = "16788221";
    record.spawned_at_utc = "2025-03-09T14:05:31Z";
    record.boot_id = "3f1c2d5e-8a6b-4c7d-9e0f-1a2b3c4d5e6f";
    return record;
}

// Returns a fresh value on each call, so a test can erase or replace keys without affecting
// another case.
Json record_json()
{
    return *runtime_record_to_json(a_record());
}

class RuntimeRecordFiles : public ::testing::Test {
protected:
    fs::path current() const { return runtime_record_path(m_root.path, some_id); }
    fs::path legacy() const { return legacy_runtime_record_path(m_root.path, some_id); }
    std::optional<RuntimeRecord> load() const { return load_runtime_record(m_root.path, some_id); }

    TempDir m_root;
};

} // namespace

TEST_F(RuntimeRecordFiles, a_written_record_reads_back_and_replaces_the_legacy_name)
{
    // The legacy file has to exist before the write; otherwise the listing below could not show
    // that writing removes it.
    write_text(legacy(), record_json().dump());
    ASSERT_TRUE(write_runtime_record(m_root.path, a_record()));
    EXPECT_EQ(names_in(instances_dir(m_root.path)), std::vector<std::string> { current().filename().string() });
    // Only the owner may read or write the record.
    EXPECT_EQ(mode_of(current()), 0600u);
    EXPECT_EQ(load(), a_record());
}

TEST_F(RuntimeRecordFiles, keys_are_written_in_ascending_order)
{
    ASSERT_TRUE(write_runtime_record(m_root.path, a_record()));
    // Compares the whole text, which also fixes the two-space indent, the missing newline after
    // the last brace and the schema key, which a_record does not set.
    EXPECT_EQ(read_text(current()),
        "{\n"
        "  \"boot_id\": \"3f1c2d5e-8a6b-4c7d-9e0f-1a2b3c4d5e6f\",\n"
        "  \"buildid\": \"16788221\",\n"
        "  \"exe\": \"/srv/hill/Pal/Binaries/Linux/PalServer-Linux-Shipping\",\n"
        "  \"install_dir\": \"/srv/hill\",\n"
        "  \"instance_id\": \"0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b\",\n"
        "  \"pid\": 4242,\n"
        "  \"process_start_time\": 123456789,\n"
        "  \"rest_port\": 8212,\n"
        "  \"schema\": 1,\n"
        "  \"spawned_at_utc\": \"2025-03-09T14:05:31Z\"\n"
        "}");
}

TEST_F(RuntimeRecordFiles, the_legacy_name_is_read_only_when_the_current_one_is_missing)
{
    EXPECT_FALSE(load());
    write_text(legacy(), record_json().dump());
    EXPECT_EQ(load(), a_record());

    // The valid legacy file is still in place here, so an empty result proves that a corrupt
    // current record does not fall back to it.
    write_text(current(), "{ corrupt");
    EXPECT_FALSE(load());
}

TEST_F(RuntimeRecordFiles, a_record_of_an_older_build_without_a_boot_id_reads)
{
    auto json = record_json();
    json.erase("boot_id");
    write_text(current(), json.dump());
    auto record = load();
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->boot_id);
    EXPECT_EQ(record->pid, 4242u);
}

TEST_F(RuntimeRecordFiles, the_keepers_status_file_and_a_requested_stop_are_kept_and_optional)
{
    auto record = a_record();
    record.exit_status_file = instances_dir(m_root.path) / (some_id.text() + ".exit");
    record.stop_requested = true;
    ASSERT_TRUE(write_runtime_record(m_root.path, record));
    EXPECT_EQ(load(), record);
    auto text = read_text(current());
    // A missing key would make find return npos, the largest value, and fail this comparison.
    EXPECT_LT(text.find("\"exit_status_file\""), text.find("\"install_dir\"")) << "keys stay in ascending order";
    EXPECT_GT(text.find("\"stop_requested\": true"), text.find("\"spawned_at_utc\""));

    // Absent from an older build's record, and a stop not asked for is not written.
    ASSERT_TRUE(write_runtime_record(m_root.path, a_record()));
    EXPECT_EQ(read_text(current()).find("stop_requested"), std::string::npos);
    auto older = load();
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->exit_status_file);
    EXPECT_FALSE(older->stop_requested);

    // An optional key may be absent, but one of the wrong type makes the whole record unreadable
    // instead of being ignored.
    for (auto const& [key, value] : { std::pair<char const*, Json> { "stop_requested", "yes" }, { "exit_status_file", 7 } }) {
        auto json = record_json();
        json[key] = value;
        write_text(current(), json.dump());
        EXPECT_FALSE(load()) << key << " of the wrong kind";
    }
}

TEST_F(RuntimeRecordFiles, unreadable_records_count_as_absent)
{
    struct Case {
        char const* what;
        std::string text;
    };
    // Starts from a valid record and sets one key, so a rejected case can be blamed on that key
    // alone.
    auto with = [](char const* key, Json value) {
        auto json = record_json();
        json[key] = value;
        return json.dump();
    };
    auto without = [](char const* key) {
        auto json = record_json();
        json.erase(key);
        return json.dump();
    };
    // The repeated key has to be made by editing text, because a Json object holds a key once: the
    // closing brace is cut off and a second pid is appended with a new brace.
    auto text = record_json().dump();
    // 70000 does not fit a 16-bit port, whose limit is 65535. 4242.0 is dumped with its decimal
    // point, so it is refused for its type although its value is whole.
    Case const cases[] = {
        { "no buildid", without("buildid") },
        { "no spawned_at_utc", without("spawned_at_utc") },
        { "schema 2", with("schema", 2) },
        { "rest_port 70000", with("rest_port", 70000) },
        { "negative pid", with("pid", -1) },
        { "pid as a float", with("pid", 4242.0) },
        { "buildid as a number", with("buildid", 16788221) },
        { "bad instance id", with("instance_id", "nope") },
        { "repeated key", text.substr(0, text.size() - 1) + ",\"pid\":1}" },
        { "trailing text", text + " x" },
        { "not an object", "[1,2]" },
        { "empty", "" },
    };
    for (auto const& c : cases) {
        write_text(current(), c.text);
        EXPECT_FALSE(load()) << c.what;
    }
    // Unknown keys are ignored, so a record with an extra field still loads. Whitespace after the
    // object is accepted too, unlike the trailing x above.
    write_text(current(), with("future", Json { { "a", 1 } }));
    EXPECT_EQ(load(), a_record());
    write_text(current(), text + "\n  ");
    EXPECT_EQ(load(), a_record());
}

TEST_F(RuntimeRecordFiles, removal_deletes_both_names_and_tolerates_missing_ones)
{
    EXPECT_TRUE(remove_runtime_records(m_root.path, some_id));
    // An empty object is no valid record, so removal has to work by name without loading the
    // content first.
    write_text(current(), "{}");
    write_text(legacy(), "{}");
    // The exit status file must go as well; the empty folder below covers all three files.
    write_text(exit_status_path(m_root.path, some_id), "pid 1\n");
    ASSERT_TRUE(remove_runtime_records(m_root.path, some_id));
    EXPECT_TRUE(fs::is_empty(instances_dir(m_root.path)));
}

TEST_F(RuntimeRecordFiles, removal_tries_the_older_name_when_the_current_one_cannot_be_deleted)
{
    // A folder in the current record's place cannot be unlinked; the older record must still go.
    fs::create_directories(current() / "inside");
    write_text(legacy(), "{}");
    auto removed = remove_runtime_records(m_root.path, some_id);
    // The call reports the failure, yet only after it has also dealt with the legacy name, as the
    // checks below show.
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().text().find("could not delete " + current().string()) != std::string::npos) << removed.error().text();
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_TRUE(fs::exists(current()));
}

TEST(RuntimeRecord, spawn_times_are_rfc3339_utc_whole_seconds)
{
    using namespace std::chrono;
    // The 999 milliseconds are cut off, not rounded up, so the result ends in 31 and not 32.
    auto when = sys_days { year { 2025 } / March / 9 } + hours { 14 } + minutes { 5 } + seconds { 31 } + milliseconds { 999 };
    EXPECT_EQ(format_utc_seconds(when), "2025-03-09T14:05:31Z");
}
