/*
 * Calls instance commands by name through an InstanceBench and compares the JSON text they answer.
 * Instances are added as puppets: no actor reads their mailbox, so a test can read what a command
 * sent there. A command that changes a setting is then checked where the value should arrive: the
 * JSON file on disk, the manager's copy of the spec and the puppet's mailbox. The commands that
 * only look something up are checked against files the test lays out in the instance's install
 * folder, step by step, so later expectations depend on what earlier steps left there.
 */
#include "commands/instance_bench.h"

#include <hostwarden/appsettings/app_settings_file.h>
#include <hostwarden/commands/instance_info.h>
#include <ward/core/profile/store.h>
#include <ward/testing/files.h>

namespace hostwarden::commands::instance_tuning_tests {
namespace {

using namespace testing;
using ward::instance::ActorCommand;
using ward::instance::InstanceState;
namespace fs = std::filesystem;
namespace command = ward::instance::command;

// Well formed but never registered, so a call with it gets past id parsing and fails at the
// lookup.
std::string const unregistered_id = "0190a6b2-7c3e-7d4f-8a1b-0000000000ff";

// Empties the mailbox, so each call returns just the commands sent since the previous one, in
// order of arrival. The case loops rely on this to compare one call's commands at a time.
std::vector<ActorCommand> taken(ward::instance::testing::HandleParts& puppet)
{
    std::vector<ActorCommand> commands;
    while (auto next = puppet.mailbox.try_recv())
        commands.push_back(std::move(*next));
    return commands;
}

// Reads the profile back from disk rather than from the manager. A file that does not parse gives
// nullopt, so use -> on the result only after a call that must have written it.
std::optional<ward::core::InstanceSpec> stored(InstanceBench& bench, ward::core::InstanceId id)
{
    auto parsed = ward::core::parse_stored_profile(bench.data / "instances" / (id.text() + ".json"));
    if (!parsed)
        return std::nullopt;
    return parsed->profile.spec;
}

TEST(InstanceSetRssThreshold, the_floor_refuses_and_a_stored_value_reaches_the_profile_the_registry_and_the_actor)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    auto puppet = bench.add_puppet(spec, InstanceState::running());
    struct Case {
        // JSON null and discarded differ here: null is sent as an explicit "mb": null, while
        // discarded leaves the key out of the arguments.
        nlohmann::json mb; // Absent when discarded.
        std::optional<std::uint32_t> stored;
        bool refused;
    };
    // The rows share one instance and run in order. The second 2048 is there so that the last row
    // has a value to clear; straight after the null row, a missing key that changed nothing would
    // pass too.
    std::vector<Case> const cases {
        { 2047u, std::nullopt, true },
        { 0u, std::nullopt, true },
        { 2048u, 2048, false },
        { 4000000u, 4000000, false },
        { nullptr, std::nullopt, false },
        { 2048u, 2048, false },
        { nlohmann::json::value_t::discarded, std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mb.dump());
        nlohmann::json args = id_args(spec);
        if (!c.mb.is_discarded())
            args["mb"] = c.mb;
        // Taken before the call, to show that a refused value did not bring a profile into being.
        auto const before = stored(bench, spec.id);
        auto answer = bench.call("instance_set_rss_threshold", args);
        if (c.refused) {
            auto const mb = c.mb.get<std::uint32_t>();
            // The answer is a JSON string, so it is parsed before comparing and escaping plays no
            // part. Zero gets the same refusal as 2047: it is not a way to turn the watchdog off,
            // which takes null or a missing key.
            EXPECT_EQ(nlohmann::json::parse(answer.json),
                      fmt::format("instance_set_rss_threshold failed: invalid spec: a memory restart threshold of {} MB is below the 2048 MB floor: a "
                                  "Palworld server idles at around 941 MiB, so this would restart the server continuously. Use 2048 or higher, or clear "
                                  "the threshold to turn the watchdog off.",
                                  mb));
            EXPECT_EQ(stored(bench, spec.id).has_value(), before.has_value()) << "nothing written";
            EXPECT_TRUE(taken(puppet).empty());
            continue;
        }
        // Fatal on failure, because the next check dereferences the stored profile.
        ASSERT_EQ(answer.json, "null");
        EXPECT_EQ(stored(bench, spec.id)->rss_restart_mb, c.stored);
        EXPECT_EQ(bench.manager->find_instance_spec(spec.id)->rss_restart_mb, c.stored);
        EXPECT_EQ(puppet.handle.spec_sender->current().rss_restart_mb, c.stored) << "published to the actor";
        // Exactly one command for each accepted call, and clearing sends one as well, carrying
        // nullopt.
        EXPECT_EQ(taken(puppet), std::vector<ActorCommand> { command::SetRssThreshold { c.stored } });
    }
    // 4096 is above the floor, so the id is the only thing left to refuse.
    EXPECT_EQ(bench.failure("instance_set_rss_threshold", { { "id", unregistered_id }, { "mb", 4096u } }),
              "instance_set_rss_threshold failed: invalid spec: unknown instance " + unregistered_id);
}

TEST(InstanceSetAutoRestart, an_unknown_id_fails_before_app_json_is_touched)
{
    InstanceBench bench;
    EXPECT_EQ(bench.failure("instance_set_auto_restart", { { "id", unregistered_id }, { "enabled", false } }),
              "instance_set_auto_restart failed: invalid spec: unknown instance " + unregistered_id);
    EXPECT_FALSE(fs::exists(bench.data / "app.json")) << "a late call after a delete must not bring the prefs back";

    auto spec = bench.spec(1, "alpha");
    auto puppet = bench.add_puppet(spec, InstanceState::stopped());
    ASSERT_EQ(bench.call("instance_set_auto_restart", { { "id", spec.id.text() }, { "enabled", false } }).json, "null");
    auto settings = appsettings::load_app_settings(bench.data / "app.json");
    ASSERT_TRUE(settings);
    // Prefs are keyed by the id's text; at() throws if the call made no entry for this instance.
    auto const& prefs = settings->instances.at(spec.id.text());
    EXPECT_FALSE(prefs.auto_restart);
    // Setting one flag creates the whole entry, so the flags the call did not name must come out
    // at their defaults: crash, update and backup notices on, joins off.
    EXPECT_TRUE(prefs.notify_crash && prefs.notify_update && prefs.notify_backup);
    EXPECT_FALSE(prefs.notify_joins);
    EXPECT_EQ(taken(puppet), std::vector<ActorCommand> { command::SetAutoRestart { false } });
    auto rows = nlohmann::json::parse(bench.call("instances_list").json);
    EXPECT_EQ(rows[0]["auto_restart"], false);
}

TEST(InstanceSetUpdatePolicy, stores_what_the_profile_check_passes_and_sends_the_actor_nothing)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    auto puppet = bench.add_puppet(spec, InstanceState::running());
    // Every policy carries an unknown key, "extra", which the command has to tolerate.
    auto set = [&](bool automatic, std::uint32_t secs) {
        return bench.call("instance_set_update_policy", { { "id", spec.id.text() }, { "policy", { { "auto", automatic }, { "announce_secs", secs }, { "extra", 1 } } } });
    };
    ASSERT_EQ(set(false, 5).json, "null");
    EXPECT_EQ(stored(bench, spec.id)->update_policy, (ward::core::UpdatePolicy { .automatic = false, .announce_secs = 5 }));
    // The same 5 seconds were accepted above with automatic off: the 30 to 3600 range binds only
    // when automatic is on.
    auto refused = set(true, 5);
    EXPECT_EQ(nlohmann::json::parse(refused.json),
              "instance_set_update_policy failed: invalid spec: automatic update warning must be between 30 and 3600 seconds, got 5");
    EXPECT_EQ(stored(bench, spec.id)->update_policy, (ward::core::UpdatePolicy { .automatic = false, .announce_secs = 5 })) << "profile unchanged";
    EXPECT_EQ(bench.manager->find_instance_spec(spec.id)->update_policy.announce_secs, 5u);
    // 30 is the lowest warning accepted, so the bound is inclusive.
    ASSERT_EQ(set(true, 30).json, "null");
    EXPECT_TRUE(bench.manager->find_instance_spec(spec.id)->update_policy.automatic);
    EXPECT_TRUE(taken(puppet).empty());
    // An extra key is ignored but a missing one is not: without announce_secs the call fails.
    EXPECT_FALSE(bench.call("instance_set_update_policy", { { "id", spec.id.text() }, { "policy", { { "auto", true } } } }).ok);
}

void write_at(fs::path const& path, std::string_view text, int seconds_ago)
{
    ward::testing::write_text(path, text);
    // Set after the write, since writing would move the modification time back to now.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(CrashLogPath, answers_the_newest_log_file_by_modification_time)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    // Not used again; it keeps the puppet's parts alive until the test ends.
    auto keep = bench.add_puppet(spec, InstanceState::stopped());
    auto const logs = spec.install_dir / "logs";
    EXPECT_EQ(bench.call("crash_log_path", id_args(spec)).json, "null") << "never ran: no logs folder";

    fs::create_directories(logs / "x.log");
    // Zero seconds old, and so newer than the logs written below. If either of these two files
    // counted, it would win the later checks as well.
    write_at(logs / "notes.txt", "", 0);
    write_at(logs / "server.log.old", "", 0);
    EXPECT_EQ(bench.call("crash_log_path", id_args(spec)).json, "null") << "a folder named .log and other extensions do not count";

    write_at(logs / "server.log", "", 30);
    write_at(logs / "server.1.log", "", 20);
    EXPECT_EQ(nlohmann::json::parse(bench.call("crash_log_path", id_args(spec)).json), (logs / "server.1.log").string());
    // The extension is matched without regard to case: this file is the newest at 10 seconds and
    // must replace server.1.log.
    write_at(logs / "SERVER.2.LOG", "", 10);
    EXPECT_EQ(nlohmann::json::parse(bench.call("crash_log_path", id_args(spec)).json), (logs / "SERVER.2.LOG").string());
    EXPECT_EQ(bench.failure("crash_log_path", { { "id", unregistered_id } }), "crash_log_path failed: unknown instance");
}

TEST(SaveFileSize, answers_the_size_of_the_one_world_save_and_null_otherwise)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    auto keep = bench.add_puppet(spec, InstanceState::stopped());
    auto const worlds = spec.install_dir / "Pal" / "Saved" / "SaveGames" / "0";
    EXPECT_EQ(bench.call("save_file_size", id_args(spec)).json, "null") << "no world yet";
    fs::create_directories(worlds / "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(bench.call("save_file_size", id_args(spec)).json, "null") << "a world that has not saved yet";
    ward::testing::write_text(worlds / "0123456789ABCDEF0123456789ABCDEF" / "Level.sav", std::string(12345, 'x'));
    // Compared as raw text, which pins the size as a floating-point number of bytes.
    EXPECT_EQ(bench.call("save_file_size", id_args(spec)).json, "12345.0");
    // The new folder holds no save, yet the answer turns to null: world folders are counted, not
    // Level.sav files.
    fs::create_directories(worlds / "FEDCBA9876543210FEDCBA9876543210");
    EXPECT_EQ(bench.call("save_file_size", id_args(spec)).json, "null") << "two worlds: not guessing";
    EXPECT_EQ(bench.failure("save_file_size", { { "id", unregistered_id } }), "save_file_size failed: unknown instance");
}

TEST(SystemMemory, counts_whole_mebibytes)
{
    constexpr std::uint64_t gib16 = std::uint64_t { 16 } << 30;
    // 2^34 bytes divided by 2^20 is 16384. One byte less gives 16383, so a partial mebibyte is
    // dropped, not rounded.
    EXPECT_EQ(bytes_to_mib(gib16), 16384u);
    EXPECT_EQ(bytes_to_mib(gib16 - 1), 16383u);
    // 2^64 - 1 bytes hold 2^44 - 1 whole mebibytes, more than 32 bits can carry; the result is
    // then the largest 32-bit value.
    EXPECT_EQ(bytes_to_mib(~std::uint64_t { 0 }), 4294967295u);
    InstanceBench bench;
    auto answer = bench.call("system_memory_mb");
    ASSERT_TRUE(answer.ok);
    // The amount depends on the machine running the test, so only a positive number can be
    // expected.
    EXPECT_GT(nlohmann::json::parse(answer.json).get<std::uint64_t>(), 0u);
}

} // namespace
} // namespace hostwarden::commands::instance_tuning_tests
