/*
 * Checks the JSON form of instance and schedule records in both directions. The write tests fill a
 * JsonWriter from sample_spec or a literal and compare its text with a golden fixture or an inline
 * string. The read tests parse text with nlohmann first and hand the value to a typed reader,
 * which returns the record or a failure text. The samples use fixed ids and values because the
 * fixtures are compared byte for byte, so a change to sample_spec also changes the fixtures built
 * from it.
 */
#include "golden.h"

#include <gtest/gtest.h>
#include <hostwarden/wire/instance_records.h>
#include <hostwarden/wire/schedule_records.h>

namespace instance_records_test {

using namespace hostwarden::types;
using hostwarden::wire::JsonWriter;
using hostwarden::wire::testing::expect_golden;
using hostwarden::wire::testing::read_fixture;
using ward::instance::InstanceState;

// Writes one state with a writer of its own, so the text holds nothing but that state.
std::string state_json(InstanceState const& state)
{
    JsonWriter out;
    write_state(out, state);
    return out.take();
}

// The spec behind the row and import fixtures. Its values are picked to exercise the writer:
// quotes in the name need escaping, the optional members are filled, and the schedule mixes
// enabled, disabled and unknown tasks. A test that needs less clears members on its own copy.
ward::core::InstanceSpec sample_spec()
{
    ward::core::InstanceSpec spec;
    // The parse result is dereferenced unchecked, here and in the schedule, so the literals must
    // stay well-formed ids.
    spec.id = *ward::core::InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-1234567890ab");
    spec.name = "Palworld \"Main\"";
    spec.slug = "palworld-main";
    spec.install_dir = "/srv/hostwarden/palworld-main";
    spec.ports = { 8211, 27015, 8212 };
    spec.max_players = 32;
    spec.public_lobby = true;
    // A value found nowhere else in the spec, so that a search of the written row for part of it
    // is conclusive.
    spec.admin_password = "hunter2-secret";
    spec.extra_launch_flags = { "-useperfthreads", "-NoAsyncLoadingThread" };
    spec.rss_restart_mb = 12288;
    // The last task has an unknown action and a cron text that is no five-field expression: such a
    // row must still be written and not dropped.
    spec.schedule = {
        { *ward::core::Uuid::parse("0190a6e2-0000-7000-8000-000000000001"), "0 4 * * *", ward::core::TaskAction::restart(), true },
        { *ward::core::Uuid::parse("0190a6e2-0000-7000-8000-000000000002"), "55 3 * * *", ward::core::TaskAction::announce("Restart in 5 minutes"), false },
        { *ward::core::Uuid::parse("0190a6e2-0000-7000-8000-000000000003"), "@weird", ward::core::TaskAction::unknown(), true },
    };
    // Automatic updates on, announced 600 seconds ahead.
    spec.update_policy = { true, 600 };
    return spec;
}

TEST(InstanceRecords, each_state_is_tagged_in_snake_case_with_its_data_beside_the_tag)
{
    struct Case {
        InstanceState state;
        char const* json;
    };
    // A running state writes detail even when there is none, as null, while a state without data
    // writes the tag alone. The long detail needs the json delimiter because its text contains a
    // closing parenthesis followed by a quote, which would end a plain raw string early.
    Case const cases[] = {
        { InstanceState::not_installed(), R"({"state":"not_installed"})" },
        { InstanceState::installing(), R"({"state":"installing"})" },
        { InstanceState::stopped(), R"({"state":"stopped"})" },
        { InstanceState::starting(), R"({"state":"starting"})" },
        { InstanceState::running(ward::instance::Health::Healthy), R"({"state":"running","health":"healthy","detail":null})" },
        { InstanceState::running(ward::instance::Health::Degraded), R"({"state":"running","health":"degraded","detail":null})" },
        { InstanceState::running(ward::instance::Health::Degraded, "the REST port 8212 is held by \"nc\" (pid 7, user nobody)"),
            R"json({"state":"running","health":"degraded","detail":"the REST port 8212 is held by \"nc\" (pid 7, user nobody)"})json" },
        { InstanceState::stopping(ward::instance::StopPhase::AwaitingExit), R"({"state":"stopping","phase":"awaiting_exit"})" },
        { InstanceState::stopping(ward::instance::StopPhase::VerifyingSave), R"({"state":"stopping","phase":"verifying_save"})" },
        { InstanceState::crashed(3), R"({"state":"crashed","attempt":3})" },
        { InstanceState::crash_loop(), R"({"state":"crash_loop"})" },
        { InstanceState::updating(ward::instance::UpdatePhase::SteamCmd), R"({"state":"updating","phase":"steam_cmd"})" },
        { InstanceState::updating(ward::instance::UpdatePhase::VerifyingBuild), R"({"state":"updating","phase":"verifying_build"})" },
        { InstanceState::broken("The \"install\" folder is gone."), R"({"state":"broken","reason":"The \"install\" folder is gone."})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(state_json(c.state), c.json);
}

TEST(InstanceRecords, exit_codes_are_eight_upper_case_hex_digits)
{
    // Small values are padded with zeros to eight digits. 3221225477 is C0000005 in hex and lies
    // above the signed 32-bit range, so the code has to be handled as unsigned.
    EXPECT_EQ(exit_code_text(1), "0x00000001");
    EXPECT_EQ(exit_code_text(3221225477u), "0xC0000005");
}

TEST(InstanceRecords, a_row_matches_its_fixture_and_never_carries_the_admin_password)
{
    // Every optional member is filled here; the bare row below is the counterpart.
    InstanceRow row { sample_spec(), InstanceState::running(ward::instance::Health::Degraded), "192.168.1.20:8211", "24370498",
        exit_code_text(3221225477u), false, StopScheduleDto { 1700000000123.0, "Maintenance" } };
    JsonWriter out;
    write_instance_row(out, row);
    expect_golden("instance_row.json", out.text());
    // These searches also guard a fixture that is being rewritten: expect_golden then stores the
    // text without comparing it, and a leaked password would otherwise become the expected output.
    // Both the value and the member's name are looked for.
    EXPECT_EQ(out.text().find("hunter2"), std::string::npos);
    EXPECT_EQ(out.text().find("admin_password"), std::string::npos);
}

TEST(InstanceRecords, a_bare_row_writes_every_absent_member_as_null)
{
    ward::core::InstanceSpec spec = sample_spec();
    // Absent comes in two forms: an empty list is written as [], an unset optional as null.
    spec.schedule.clear();
    spec.rss_restart_mb.reset();
    spec.extra_launch_flags.clear();
    InstanceRow row { spec, InstanceState::stopped(), "127.0.0.1:8211", std::nullopt, std::nullopt, true, std::nullopt };
    JsonWriter out;
    write_instance_row(out, row);
    expect_golden("instance_row_bare.json", out.text());
    // Looks for each member by its text in addition to the fixture, so a writer that leaves
    // members out fails even while the fixture is being rewritten.
    for (char const* member : { R"("installed_buildid":null)", R"("last_exit_code":null)", R"("stop_scheduled":null)", R"("rss_restart_mb":null)",
             R"("schedule":[])", R"("extra_launch_flags":[])" })
        EXPECT_NE(out.text().find(member), std::string::npos) << member;
}

TEST(InstanceRecords, the_import_report_matches_its_fixture)
{
    ward::instance::ImportReport report { 24370498, 41, { "RESTAPIEnabled", "RESTAPIPort" }, { "The query port 27015 was taken; 27016 is used." } };
    JsonWriter out;
    write_import_report(out, sample_spec(), report);
    expect_golden("import_report.json", out.text());
    // An import may not know its build. The member must then be null and not missing or 0.
    report.buildid.reset();
    // A second writer is needed because the first still holds the complete report.
    JsonWriter unknown;
    write_import_report(unknown, sample_spec(), report);
    EXPECT_NE(unknown.text().find(R"("buildid":null)"), std::string::npos);
}

TEST(InstanceRecords, spec_schedule_rows_match_the_schedule_commands_own_form)
{
    // Binding to a data member keeps the whole temporary spec alive for the loop. Reaching the
    // schedule through a function that returns a reference would not do so before C++23.
    for (auto const& task : sample_spec().schedule) {
        auto dto = ward::instance::to_dto(task);
        JsonWriter out;
        write_scheduled_task(out, dto);
        // Two separate implementations write the same record, so they must agree to the byte,
        // order of members included.
        EXPECT_EQ(out.text(), ward::instance::scheduled_task_dto_to_json(dto).dump());
    }
}

TEST(InstanceRecords, requests_read_from_their_fixtures)
{
    // The request arrives as a parsed JSON value, so syntax errors are outside this reader's work
    // and parse would throw on them.
    auto create = read_create_instance_req(nlohmann::json::parse(read_fixture("create_instance_req.json")));
    ASSERT_TRUE(create) << create.error();
    // The ports are present here; the accepted rows of the table below cover their absence.
    EXPECT_EQ(*create, (CreateInstanceReq { "Palworld Main", "/srv/hostwarden", 16, true, ward::core::PortAssignment { 8211, 27015, 8212 } }));
    auto import = read_import_instance_req(nlohmann::json::parse(read_fixture("import_instance_req.json")));
    ASSERT_TRUE(import) << import.error();
    EXPECT_EQ(*import, (ImportInstanceReq { "/srv/old/PalServer", "Old world", true }));
}

TEST(InstanceRecords, request_readers_take_defaults_and_refuse_with_the_readers_texts)
{
    struct Case {
        char const* json;
        char const* failure; // Empty: reads.
    };
    // Ports may be missing or null, and both read as unset. The array form may drop them too, so
    // four elements are enough, two are too few and six too many, each with its own text. Numbers
    // are checked against their type: 256 does not fit a u8 and 70000 does not fit a u16, and
    // neither may wrap around. A fault inside ports is reported like one at the top level.
    Case const create_cases[] = {
        { R"({"name":"a","install_root":"/r","max_players":4,"public_lobby":false})", "" },
        { R"({"name":"a","install_root":"/r","max_players":4,"public_lobby":false,"ports":null,"extra":[1]})", "" },
        { R"(["a","/r",4,false])", "" },
        { R"({"name":"a","install_root":"/r","max_players":256,"public_lobby":false})", "invalid value: integer `256`, expected u8" },
        { R"({"name":"a","install_root":"/r","max_players":-1,"public_lobby":false})", "invalid value: integer `-1`, expected u8" },
        { R"({"name":"a","install_root":"/r","max_players":1.5,"public_lobby":false})", "invalid type: floating point `1.5`, expected u8" },
        { R"({"name":"a","install_root":"/r","public_lobby":false})", "missing field `max_players`" },
        { R"({"name":5,"install_root":"/r","max_players":4,"public_lobby":false})", "invalid type: integer `5`, expected a string" },
        { R"("x")", "invalid type: string \"x\", expected struct CreateInstanceReq" },
        { R"(["a","/r"])", "invalid length 2, expected struct CreateInstanceReq with 5 elements" },
        { R"(["a","/r",4,false,null,1])", "invalid length 6, expected fewer elements in array" },
        { R"({"name":"a","install_root":"/r","max_players":4,"public_lobby":false,"ports":{"game":1,"rest":3}})", "missing field `query`" },
        { R"({"name":"a","install_root":"/r","max_players":4,"public_lobby":false,"ports":{"game":70000,"query":2,"rest":3}})",
            "invalid value: integer `70000`, expected u16" },
        { R"({"name":"a","install_root":"/r","max_players":4,"public_lobby":false,"ports":7})", "invalid type: integer `7`, expected struct Ports" },
    };
    for (auto const& c : create_cases) {
        // The failure texts carry no line or column, because the reader sees a parsed value and no
        // longer the text.
        auto read = read_create_instance_req(nlohmann::json::parse(c.json));
        // Tests the first character: an empty failure text starts with the terminating zero and
        // selects the branch for accepted input, where all rows leave the ports unset.
        if (*c.failure)
            EXPECT_EQ(read, std::unexpected(std::string { c.failure })) << c.json;
        else
            EXPECT_TRUE(read && !read->ports) << c.json;
    }

    // Only the path is required; the name stays unset and the flag reads false.
    auto bare = read_import_instance_req(nlohmann::json::parse(R"({"path":"/p"})"));
    EXPECT_EQ(bare, (ImportInstanceReq { "/p", std::nullopt, false }));
    EXPECT_EQ(read_import_instance_req(nlohmann::json::parse(R"({"name":"n"})")), std::unexpected(std::string { "missing field `path`" }));
    // The array form is recognised even when empty, so the failure speaks of its length and not of
    // a missing field.
    EXPECT_EQ(read_import_instance_req(nlohmann::json::parse("[]")),
        std::unexpected(std::string { "invalid length 0, expected struct ImportInstanceReq with 3 elements" }));

    EXPECT_EQ(read_update_policy(nlohmann::json::parse(R"({"auto":true,"announce_secs":60})")), (ward::core::UpdatePolicy { true, 60 }));
    // Neither member of an update policy has a default, so half a policy is refused and not filled
    // in.
    EXPECT_EQ(read_update_policy(nlohmann::json::parse(R"({"auto":true})")), std::unexpected(std::string { "missing field `announce_secs`" }));
    EXPECT_EQ(read_update_policy(nlohmann::json::parse("null")), std::unexpected(std::string { "invalid type: null, expected struct UpdatePolicyDto" }));
}

TEST(ScheduleRecords, schedule_rows_read_strictly_and_keep_unsupported_rows)
{
    using ward::instance::TaskActionDtoKind;
    // The kind is compared only for rows that read; those that fail leave it at {}.
    struct Case {
        char const* json;
        char const* failure;
        TaskActionDtoKind kind;
    };
    // The reader checks the shape and not the meaning: an empty id and a bad cron text are read as
    // they stand. An action may be a name or an index in the order Restart, Backup, Update,
    // Announce, Unsupported, so 3 is Announce and 5 is out of range. Announce also requires a
    // message. Unlike the request readers, this one refuses the array form.
    Case const cases[] = {
        { R"({"id":"","cron":"0 4 * * *","action":"Restart","enabled":true})", "", TaskActionDtoKind::Restart },
        { R"({"id":" ","cron":"x","action":3,"message":"hi","enabled":false})", "", TaskActionDtoKind::Announce },
        { R"({"id":"a","cron":"bad cron","action":"Unsupported","enabled":true,"extra":1})", "", TaskActionDtoKind::Unsupported },
        { R"({"id":"a","cron":"c","action":"Restart"})", "missing field `enabled`", {} },
        { R"({"cron":"c","action":"Restart"})", "missing field `id`", {} },
        { R"({"id":"a","cron":"c","enabled":true})", "missing field `action`", {} },
        { R"({"id":"a","cron":"c","action":"Reboot","enabled":true})",
            "unknown variant `Reboot`, expected one of `Restart`, `Backup`, `Update`, `Announce`, `Unsupported`", {} },
        { R"({"id":"a","cron":"c","action":5,"enabled":true})", "invalid value: integer `5`, expected variant index 0 <= i < 5", {} },
        { R"({"id":"a","cron":"c","action":"Announce","enabled":true})", "missing field `message`", {} },
        { R"({"id":"a","cron":"c","action":"Backup","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean", {} },
        { R"(["a","c","Restart",true])", "invalid type: sequence, expected struct ScheduledTaskDto", {} },
    };
    for (auto const& c : cases) {
        auto read = read_scheduled_task(nlohmann::json::parse(c.json));
        if (*c.failure) {
            EXPECT_EQ(read, std::unexpected(std::string { c.failure })) << c.json;
        } else {
            // Stops the test if the row was not read, because the next line accesses the value.
            ASSERT_TRUE(read) << c.json << ": " << read.error();
            EXPECT_EQ(read->action.kind, c.kind) << c.json;
        }
    }
}

TEST(ScheduleRecords, a_schedule_round_trips_through_its_fixture)
{
    auto fixture = read_fixture("schedule.json");
    auto tasks = read_scheduled_tasks(nlohmann::json::parse(fixture));
    ASSERT_TRUE(tasks) << tasks.error();
    // Fixes the size before the rows are accessed by index.
    ASSERT_EQ(tasks->size(), 4u);
    EXPECT_EQ((*tasks)[1].action.message, "Restart in 5 minutes");
    EXPECT_FALSE((*tasks)[0].refused);
    // The first and the last row differ in this flag, so the round trip covers both of its values.
    EXPECT_TRUE((*tasks)[3].refused);
    JsonWriter out;
    // write_scheduled_task writes one row, so the caller has to open and close the array around
    // them.
    out.begin_array();
    for (auto const& task : *tasks)
        write_scheduled_task(out, task);
    out.end_array();
    // The fixture is both input and expected output, so it must hold the writer's exact bytes,
    // whitespace included. The comparison does not go through expect_golden, so
    // HOSTWARDEN_UPDATE_FIXTURES does not rewrite this file; it has to be edited by hand.
    EXPECT_EQ(out.text(), fixture);

    // One refused row, given as its id and the reason, together with a false flag.
    ward::instance::ScheduleSaveResult refused { { { "not-a-uuid", "invalid task id not-a-uuid: invalid length" } }, false };
    JsonWriter result;
    write_schedule_save_result(result, refused);
    expect_golden("schedule_save_result.json", result.text());
}

} // namespace instance_records_test
