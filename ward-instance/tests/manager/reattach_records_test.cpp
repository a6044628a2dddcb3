/*
 * Checks the runtime record by which a server started earlier is recognised again: how its text is
 * parsed, which of two files it is read from, and what is concluded from it. Parsing is tried on
 * two valid texts and on copies with one piece changed. RecordFiles puts such texts on disk under
 * a temporary root, where the loading and pid checks find them by instance id. SurvivorWatch is
 * tested without files, from a supplied verdict and start time.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <ward/core/profile/instance_files.h>
#include <ward/instance/manager/reattach_records.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance::reattach_records_tests {
namespace {

// The same id is written out in both texts below, and it also selects the record files, so all
// three must change together.
core::InstanceId const record_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");

std::string const valid_object = R"({"schema": 1, "instance_id": "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", "pid": 4242,
    "process_start_time": 987654, "exe": "/srv/pal/PalServer.sh", "install_dir": "/srv/pal", "rest_port": 8212,
    "buildid": "17000000", "spawned_at_utc": "2025-03-09T14:05:31Z"})";
// The array has no keys, so position gives the meaning, in the same order as the keys of the
// object above. Both texts must describe the same record, because a test compares the two parsed
// results.
std::string const valid_array
    = R"([1, "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", 4242, 987654, "/srv/pal/PalServer.sh", "/srv/pal", 8212, "17000000", "2025-03-09T14:05:31Z"])";

// Changes the first occurrence only. The searched text must be there: otherwise find returns npos
// and replace throws std::out_of_range, so an outdated pattern cannot pass unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

// A depth of 2 gives "[[]]": valid JSON whose only property of interest is how deep it goes.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReattachRecords, reads_the_object_and_the_array_form_and_refuses_what_does_not_fit_the_record)
{
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // Unknown keys are accepted, but a repeated, missing or wrongly typed one is not. 65536 is one
    // more than a 16-bit port can hold. In the last row the record's own object adds a level to
    // the 128 arrays, making 129, one too many.
    std::vector<Case> const cases {
        { "object", valid_object, true },
        { "array of nine", valid_array, true },
        { "surrounding white space", " \t\r\n" + valid_object + "\n", true },
        { "extra key holding an object with an array", replaced(valid_object, "{", R"({"later": {"a": [1, {"b": null}]}, )"), true },
        { "array of eight", replaced(valid_array, R"(, "2025-03-09T14:05:31Z")", ""), false },
        { "array of ten", replaced(valid_array, "]", R"(, "x"])"), false },
        { "missing key", replaced(valid_object, R"("buildid": "17000000", )", ""), false },
        { "repeated key", replaced(valid_object, R"("pid": 4242,)", R"("pid": 4242, "pid": 4243,)"), false },
        { "rest port above 65535", replaced(valid_object, "8212", "65536"), false },
        { "negative pid", replaced(valid_object, "4242", "-1"), false },
        { "pid as a float", replaced(valid_object, "4242", "4242.0"), false },
        { "buildid as a number", replaced(valid_object, R"("17000000")", "17000000"), false },
        { "not a uuid", replaced(valid_object, "0190a6b2-7c3e", "zz"), false },
        { "text after the value", valid_object + " x", false },
        { "a string", R"("record")", false },
        { "nesting deeper than 128 in an extra key", replaced(valid_object, "{", R"({"deep": )" + nested(128) + ", "), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(core::parse_runtime_record(c.text).has_value(), c.accepted) << c.name;

    auto record = core::parse_runtime_record(valid_array);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->instance_id, record_id);
    EXPECT_EQ(record->pid, 4242u);
    EXPECT_EQ(record->process_start_time, 987654u);
    EXPECT_EQ(record->rest_port, 8212);
    EXPECT_EQ(record->install_dir, "/srv/pal");
    EXPECT_EQ(record->spawned_at_utc, "2025-03-09T14:05:31Z");
    // Comparing whole records also covers the exe and the buildid, which are not checked one by
    // one above.
    EXPECT_EQ(core::parse_runtime_record(valid_object), record);
    EXPECT_TRUE(core::parse_runtime_record(replaced(valid_object, "{", R"({"deep": )" + nested(127) + ", ")))
        << "nesting of 128 including the record's own object is allowed";
}

class RecordFiles : public ::testing::Test {
protected:
    ward::testing::TempDir root { "reattach-records" };

    void write(std::filesystem::path const& path, std::string_view text)
    {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a load follows. Opening it also truncates the file, so a second write replaces
        // the first.
        std::ofstream { path } << text;
    }
    void write_current(std::string_view text) { write(core::runtime_record_path(root.path, record_id), text); }
    void write_legacy(std::string_view text) { write(core::legacy_runtime_record_path(root.path, record_id), text); }
    std::optional<core::RuntimeRecord> load() const { return core::load_runtime_record(root.path, record_id); }
};

TEST_F(RecordFiles, the_older_name_is_read_only_when_the_current_file_cannot_be_read)
{
    EXPECT_FALSE(load()) << "no record at all";
    write_legacy(valid_object);
    EXPECT_TRUE(load()) << "only the older name";
    // The older file is still there and valid, so an empty result means that the broken current
    // file was taken as final.
    write_current("{ broken");
    EXPECT_FALSE(load()) << "a current file that reads but does not parse is not replaced by the older one";
    write_current(valid_array);
    EXPECT_TRUE(load());
}

TEST_F(RecordFiles, reads_back_what_the_actors_start_writes)
{
    core::RuntimeRecord written;
    written.instance_id = record_id;
    written.pid = 4242;
    written.process_start_time = 987654;
    written.exe = "/srv/pal/PalServer.sh";
    written.install_dir = "/srv/pal";
    written.rest_port = 8212;
    written.buildid = "17000000";
    written.spawned_at_utc = "2025-03-09T14:05:31Z";
    // The JSON texts above have no boot id and are still accepted, so a record may lack it.
    written.boot_id = "5d2f0c4e-5c1a-4b9e-9a57-0f1e2d3c4b5a";
    ASSERT_TRUE(core::write_runtime_record(root.path, written));
    EXPECT_EQ(load(), written);
}

TEST_F(RecordFiles, a_record_of_another_schema_is_not_used)
{
    // Nothing but the schema number differs from a record that loads, so it alone causes the
    // refusal.
    write_current(replaced(valid_object, R"("schema": 1)", R"("schema": 2)"));
    EXPECT_FALSE(load());
}

TEST_F(RecordFiles, record_names_pid_only_for_the_recorded_pid)
{
    // Only the id is set. The match below succeeds although the spec's install directory is empty
    // and the record's is not, so the two are not compared.
    auto spec = core::InstanceSpec {};
    spec.id = record_id;
    EXPECT_FALSE(record_names_pid(root.path, spec, 4242u)) << "no record";
    write_current(valid_object);
    EXPECT_TRUE(record_names_pid(root.path, spec, 4242u));
    EXPECT_FALSE(record_names_pid(root.path, spec, 4243u));
    // A record is present here, but an unknown pid never counts as the recorded one.
    EXPECT_FALSE(record_names_pid(root.path, spec, std::nullopt));
}

TEST(SurvivorWatch, answers_from_the_verdict_and_the_start_time)
{
    using V = ServerVerdict;
    // An absent time leaves the lookup unset, unlike cannot_tell, where the lookup runs and has no
    // answer.
    std::optional<CreationTime> const absent;
    // 77 is the start time recorded in the watch. 78 stands for another process that was given the
    // same pid later.
    auto const same = CreationTime::of(77);
    auto const other = CreationTime::of(78);
    struct Case {
        std::optional<V> verdict;
        std::optional<CreationTime> time;
        bool running;
    };
    // Gone and AnotherImage outweigh even a matching start time. LiveServer and CannotTell count
    // as running unless the time shows 78 instead of 77, or no process at all. Without a verdict
    // the burden turns round: only a matching time counts as running.
    std::vector<Case> const cases {
        { V::Gone, same, false },
        { V::AnotherImage, same, false },
        { V::LiveServer, absent, true },
        { V::CannotTell, absent, true },
        { V::LiveServer, CreationTime::cannot_tell(), true },
        { V::LiveServer, same, true },
        { V::LiveServer, other, false },
        { V::CannotTell, CreationTime::no_process(), false },
        { std::nullopt, same, true },
        { std::nullopt, other, false },
        { std::nullopt, CreationTime::cannot_tell(), false },
        { std::nullopt, absent, false },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SurvivorWatch watch { .recorded_start_time = 77, .pid = 4242 };
        // Without a verdict the function stays unset, so the watch has to look whether it has one
        // before calling it.
        if (c.verdict)
            watch.server_verdict = [v = *c.verdict](std::uint32_t pid, bool has_time, std::uint64_t time) {
                // These checks run inside the call and show that the watch passes on its own pid
                // and recorded start time.
                EXPECT_EQ(pid, 4242u);
                EXPECT_TRUE(has_time);
                EXPECT_EQ(time, 77u);
                return v;
            };
        if (c.time)
            watch.creation_time = [t = *c.time](std::uint32_t) { return t; };
        // The rows have no names, so the index from 0 identifies them: case 6 is LiveServer with
        // the other start time.
        EXPECT_EQ(watch.still_running(), c.running) << "case " << i;
    }
}

} // namespace
} // namespace ward::instance::reattach_records_tests
