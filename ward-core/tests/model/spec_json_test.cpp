/*
 * Pins the JSON form of instance specs and scheduled tasks in both directions. Reading starts from
 * a minimal object that each test alters by adding, nulling or erasing keys, and failures come
 * back as errors of kind Json. Writing starts from the shared valid spec and is checked for key
 * order, for the null threshold and for equality after a round trip. Tasks are read both alone and
 * inside a schedule, and actions the reader doesn't know are kept rather than refused.
 */
#include "model/spec_fixture.h"
#include <gtest/gtest.h>
#include <ward/core/model/spec_json.h>

using namespace ward::core;
using ward::core::testing::valid_spec;

namespace {

// Holds just the required keys, so erasing one of them must make the read fail, while the optional
// ones show their defaults.
Json minimal_spec_json()
{
    return Json::parse(R"({
        "id": "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b",
        "name": "Hill",
        "slug": "hill",
        "install_dir": "/srv/hill",
        "ports": { "game": 8211, "query": 27015, "rest": 8212 },
        "max_players": 16,
        "public_lobby": true
    })");
}

// Carries no message, which makes it complete for the other actions but not for Announce.
Json task_json(char const* action)
{
    return Json { { "id", "0190a6b2-0000-4000-8000-000000000001" }, { "cron", "0 4 * * *" }, { "enabled", true }, { "action", action } };
}

} // namespace

TEST(SpecJson, absent_optional_keys_read_as_their_defaults)
{
    auto spec = instance_spec_from_json(minimal_spec_json());
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(spec->admin_password, "");
    EXPECT_TRUE(spec->extra_launch_flags.empty());
    EXPECT_FALSE(spec->rss_restart_mb);
    EXPECT_TRUE(spec->schedule.empty());
    // A missing update_policy means automatic updates are off, yet the warning time still gets its
    // default of 300 seconds.
    EXPECT_EQ(spec->update_policy, (UpdatePolicy { false, 300 }));
    EXPECT_EQ(spec->ports, (PortAssignment { 8211, 27015, 8212 }));
    EXPECT_EQ(spec->install_dir, "/srv/hill");
}

TEST(SpecJson, null_is_accepted_only_for_the_memory_threshold)
{
    auto json = minimal_spec_json();
    // For the threshold, null means the same as a missing key: no limit.
    json["rss_restart_mb"] = nullptr;
    auto spec = instance_spec_from_json(json);
    ASSERT_TRUE(spec);
    EXPECT_FALSE(spec->rss_restart_mb);

    // Three of these keys and update_policy may be left out, but null is still a wrong type for
    // them and doesn't fall back to the default.
    for (auto const* key : { "schedule", "admin_password", "extra_launch_flags", "update_policy", "name", "max_players" }) {
        auto with_null = minimal_spec_json();
        with_null[key] = nullptr;
        auto refused = instance_spec_from_json(with_null);
        ASSERT_FALSE(refused) << key;
        EXPECT_EQ(refused.error().kind(), CoreErrorKind::Json) << key;
    }
}

TEST(SpecJson, values_are_read_within_their_types_ranges)
{
    struct Case {
        char const* key;
        Json value;
        bool reads;
    };
    // Reading checks only whether a value fits its type, not the rules of the spec: max_players 0
    // and 255 are read although validation allows 1 to 32, while 300 is not. 16.0 is refused
    // because it is a floating-point number in JSON, and 1 is not taken for true. For the
    // threshold the edge is 2^32: 4294967295 fits and 4294967296 doesn't.
    Case const cases[] = {
        { "max_players", 300, false },
        { "max_players", 0, true },
        { "max_players", 255, true },
        { "max_players", 16.0, false },
        { "max_players", -1, false },
        { "rss_restart_mb", 4294967295u, true },
        { "rss_restart_mb", 4294967296u, false },
        { "public_lobby", 1, false },
        { "id", "not-a-uuid", false },
        { "id", "{0190A6B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B}", true },
        { "extra_launch_flags", Json::array({ "-a", 1 }), false },
    };
    for (auto const& c : cases) {
        auto json = minimal_spec_json();
        json[c.key] = c.value;
        auto spec = instance_spec_from_json(json);
        EXPECT_EQ(spec.has_value(), c.reads) << c.key << " = " << c.value.dump();
        // error() may be asked only when there is no value, and a wrong verdict has already been
        // reported above.
        if (!spec) {
            EXPECT_EQ(spec.error().kind(), CoreErrorKind::Json);
        }
    }
    auto bad_port = minimal_spec_json();
    // Ports stop at 65535, so 70000 must be refused instead of being cut down to its low 16 bits,
    // which would give 4464.
    bad_port["ports"]["rest"] = 70000;
    EXPECT_FALSE(instance_spec_from_json(bad_port));
    auto missing_port = minimal_spec_json();
    missing_port["ports"].erase("query");
    EXPECT_FALSE(instance_spec_from_json(missing_port));
    for (auto const* key : { "id", "name", "slug", "install_dir", "ports", "max_players", "public_lobby" }) {
        auto json = minimal_spec_json();
        json.erase(key);
        EXPECT_FALSE(instance_spec_from_json(json)) << key;
    }
}

TEST(SpecJson, a_refused_slug_reads_as_a_json_error_carrying_the_validation_text)
{
    auto json = minimal_spec_json();
    // Unlike the player limit, the slug rule is already applied while reading. The error takes the
    // kind Json, but its message keeps the "invalid spec:" prefix of the validation error.
    json["slug"] = "-hill";
    auto spec = instance_spec_from_json(json);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().kind(), CoreErrorKind::Json);
    EXPECT_EQ(spec.error().message(), "invalid spec: slug must start and end with a lowercase letter or digit");
}

TEST(SpecJson, unknown_keys_are_skipped_everywhere)
{
    auto json = minimal_spec_json();
    // Unknown keys are planted at four levels: the spec, its ports, a task and the update policy.
    // Skipping them lets a spec with keys from elsewhere still load.
    json["future"] = { { "x", 1 } };
    json["ports"]["voice"] = 9000;
    auto task = task_json("Backup");
    task["jitter_secs"] = 30;
    json["schedule"] = Json::array({ task });
    // Leaves out announce_secs, so the 300 expected below shows that defaults are filled in key by
    // key within a given policy.
    json["update_policy"] = { { "auto", true }, { "channel", "beta" } };
    auto spec = instance_spec_from_json(json);
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(spec->schedule.at(0).action, TaskAction::backup());
    EXPECT_EQ(spec->update_policy, (UpdatePolicy { true, 300 }));
}

TEST(SpecJson, task_actions_read_by_exact_name)
{
    struct Case {
        char const* action;
        TaskActionKind kind;
    };
    // Matching is case-sensitive, so "restart" is not Restart. A name without a match gives the
    // kind Unknown and the read still succeeds; the literal text "Unknown" ends up there as well.
    Case const cases[] = {
        { "Restart", TaskActionKind::Restart },
        { "Backup", TaskActionKind::Backup },
        { "Update", TaskActionKind::Update },
        { "restart", TaskActionKind::Unknown },
        { "Unknown", TaskActionKind::Unknown },
        { "Reboot", TaskActionKind::Unknown },
    };
    for (auto const& c : cases) {
        auto task = scheduled_task_from_json(task_json(c.action));
        ASSERT_TRUE(task) << c.action;
        EXPECT_EQ(task->action.kind, c.kind) << c.action;
    }
    // A newer build's task is written back as that build wrote it; only id, cron and enabled follow the record.
    auto newer = task_json("Reboot");
    newer["grace_secs"] = 90;
    auto unknown = scheduled_task_from_json(newer);
    ASSERT_TRUE(unknown);
    // Flipping the flag makes the record differ from the JSON it was read from, so the check on
    // enabled below can pass only if the record's current value is written.
    unknown->enabled = !unknown->enabled;
    auto written = scheduled_task_to_json(*unknown);
    EXPECT_EQ(written["action"], "Reboot");
    EXPECT_EQ(written["grace_secs"], 90);
    EXPECT_EQ(written["enabled"], unknown->enabled);
    EXPECT_FALSE(written.contains("message"));
    // Built in code, this task has no JSON it was read from, so the writer has to fall back to the
    // plain name "Unknown".
    ScheduledTask never_read;
    never_read.action = TaskAction::unknown();
    EXPECT_EQ(scheduled_task_to_json(never_read)["action"], "Unknown");
}

TEST(SpecJson, an_announce_needs_its_message_and_others_ignore_one)
{
    auto announce = task_json("Announce");
    EXPECT_FALSE(scheduled_task_from_json(announce));
    auto json = minimal_spec_json();
    json["schedule"] = Json::array({ announce });
    // One unreadable task fails the whole spec; it is not dropped from the schedule.
    EXPECT_FALSE(instance_spec_from_json(json));

    announce["message"] = "back in 5";
    auto task = scheduled_task_from_json(announce);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->action, TaskAction::announce("back in 5"));
    // Comparing the dumped text pins the key order too, with message sorted in after id.
    EXPECT_EQ(scheduled_task_to_json(*task).dump(), R"({"action":"Announce","cron":"0 4 * * *","enabled":true,"id":"0190a6b2-0000-4000-8000-000000000001","message":"back in 5"})");

    auto restart = task_json("Restart");
    // A message on a known action that takes none is lost on writing, in contrast to the extra
    // keys of an unknown action, which are kept.
    restart["message"] = "stale";
    EXPECT_FALSE(scheduled_task_to_json(*scheduled_task_from_json(restart)).contains("message"));

    for (auto const* key : { "id", "cron", "enabled", "action" }) {
        auto missing = task_json("Restart");
        missing.erase(key);
        EXPECT_FALSE(scheduled_task_from_json(missing)) << key;
    }
    // A value that is not an object must come back as an error too.
    EXPECT_FALSE(scheduled_task_from_json(Json::array()));
}

TEST(SpecJson, written_keys_stand_in_ascending_order)
{
    auto json = instance_spec_to_json(valid_spec());
    ASSERT_TRUE(json);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json->items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "admin_password", "extra_launch_flags", "id", "install_dir", "max_players", "name", "ports",
                        "public_lobby", "rss_restart_mb", "schedule", "slug", "update_policy" }));
    // The nested objects are sorted as well: announce_secs comes before auto.
    EXPECT_EQ((*json)["ports"].dump(), R"({"game":8211,"query":27015,"rest":8212})");
    EXPECT_EQ((*json)["update_policy"].dump(), R"({"announce_secs":300,"auto":true})");

    auto without_threshold = valid_spec();
    // An unset threshold is written as an explicit null, not left out; the reader accepts that
    // null for this key.
    without_threshold.rss_restart_mb.reset();
    EXPECT_TRUE((*instance_spec_to_json(without_threshold))["rss_restart_mb"].is_null());
}

TEST(SpecJson, a_spec_survives_the_round_trip)
{
    auto spec = valid_spec();
    // Both steps must agree on each field of the fixture, including the announce message and the
    // schedule, since whole specs are compared.
    auto back = instance_spec_from_json(*instance_spec_to_json(spec));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, spec);
}

TEST(SpecJson, an_install_folder_that_is_not_unicode_cannot_be_written)
{
    auto spec = valid_spec();
    // The bytes FF and FE never occur in UTF-8, whereas a Linux path may hold them. JSON text
    // can't carry them, so the writer has to return an error.
    spec.install_dir = std::string { "/srv/\xff\xfe" };
    auto json = instance_spec_to_json(spec);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().kind(), CoreErrorKind::Json);
}
