/*
 * Runs a table of instance commands through three dispatchers that differ only in what their state
 * map holds: nothing, the app state, or the app state and the event bus. Each command is sent a
 * series of calls that each still have something wrong, and the error text shows which check
 * answered first. The table gives, per command, whether the bus is taken and which arguments are
 * read before the id is parsed. The helpers below build the exact text expected for each fault, so
 * a change in wording fails here as well as a change in order.
 */
#include "commands/instance_command_bench.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/events/event_bus.h>

namespace instance_args_test {

using namespace hostwarden::commands;
using hostwarden::commands::testing::InstanceCommandBench;

// An argument read between the id text and the id parse: a value that reads, one that does not, and why not.
struct Extra {
    std::string key;
    // Put into the call once this argument's own fault has been seen, so that the next argument's
    // fault can surface.
    nlohmann::json good;
    std::optional<nlohmann::json> bad; // none: the key is left out
    // The tail of the expected error when `bad` is sent. It is unused when `bad` is none, as the
    // missing-key text is built instead.
    std::string reason;
};

// One row of the table. `extras` must stand in the order the command reads them, because the test
// repairs them one by one in that order.
struct Command {
    std::string name;
    bool bus { false };
    std::vector<Extra> extras {};
};

// The message names the key before the command, the reverse of the parameters, which keep the
// command first in all three helpers.
std::string not_managed(std::string_view command, std::string_view key)
{
    return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key, command);
}

std::string invalid(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Only the inner reason: callers pass it through `invalid`, so the command and key appear twice in
// the finished text.
std::string missing_reason(std::string_view command, std::string_view key)
{
    return fmt::format("command {} missing required key {}", command, key);
}

// The page and the tests tell a call's faults apart by which one answers first: the shared state, then the bus
// where taken, then the id text, then the other arguments in their order, and only then the parse of the id.
// Arguments read after the parse (a task id, a record of changes, the install seams) never get ahead of it.
TEST(InstanceArgs, every_instance_command_answers_its_faults_in_the_same_order)
{
    Extra const secs { "secs", 5u, "x", "invalid type: string \"x\", expected u32" };
    Extra const message_opt { "message", "hi", 5, "invalid type: integer `5`, expected a string" };
    Extra const announce { "announce", true, "x", "invalid type: string \"x\", expected a boolean" };
    Extra const zip { "zipPath", "/tmp/world.zip", 5, "invalid type: integer `5`, expected a string" };
    Extra const mb { "mb", 2048u, "x", "invalid type: string \"x\", expected u32" };
    Extra const enabled { "enabled", true, 1, "invalid type: integer `1`, expected a boolean" };
    // The nested braces become a JSON object because each inner pair starts with a string. The bad
    // value is an object too, so the fault is the missing field and not the type.
    Extra const policy { "policy", { { "auto", true }, { "announce_secs", 60 } }, nlohmann::json::object(), "missing field `auto`" };
    Extra const from { "fromMs", 0, "x", "invalid type: string \"x\", expected f64" };
    Extra const to { "toMs", 1, "x", "invalid type: string \"x\", expected f64" };
    // -1 is an integer but outside the range of u32, hence "invalid value" here where a string
    // gives "invalid type".
    Extra const max_points { "maxPoints", 10u, -1, "invalid value: integer `-1`, expected u32" };
    Extra const source { "sourceDir", "/tmp/coop", true, "invalid type: boolean `true`, expected a string" };
    // Leaving the key out is the fault tried for this argument, so no reason is given.
    Extra const userid { "userid", "steam_1", std::nullopt, "" };
    Extra const message { "message", "bye", std::nullopt, "" };

    // A row without extras expects the id parse to be the next fault after the id text. A command
    // that reads a new argument before that parse needs it added to its row, or the last check
    // below fails.
    std::vector<Command> const commands {
        { "instance_stop_in", true, { secs, message_opt, announce } },
        { "instance_stop_cancel" },
        { "backup_restore", false, { zip } },
        { "instance_set_rss_threshold", false, { mb } },
        { "instance_set_auto_restart", false, { enabled } },
        { "instance_set_update_policy", false, { policy } },
        { "metrics_query_range", false, { from, to, max_points } },
        { "migration_preflight", false, { source } },
        { "migration_execute", false, { source } },
        { "schedule_get" },
        { "schedule_save" },
        { "schedule_run_now" },
        { "player_ban", true, { userid, message } },
        { "player_unban", true, { userid } },
        { "bans_list" },
        { "players_list" },
        { "player_kick", false, { userid, message } },
        { "server_broadcast", true, { message } },
        { "save_world", true },
        { "instance_game_version" },
        { "instance_start", true },
        { "instance_stop", true },
        { "instance_force_stop" },
        { "instance_restart" },
        { "instance_install" },
        { "instance_update" },
        { "instance_update_now" },
        { "instance_verify" },
        { "instance_delete" },
        { "firewall_apply" },
        { "firewall_remove" },
        { "firewall_status" },
        { "upnp_map" },
        { "upnp_unmap" },
        { "upnp_status" },
        { "port_listen_check" },
        { "worldoption_status" },
        { "worldoption_repair" },
        { "settings_get" },
        { "settings_save" },
        { "crash_log_path" },
        { "save_file_size" },
        { "backups_list" },
        { "backup_now" },
        { "paldefender_status" },
        { "paldefender_uninstall" },
        { "paldefender_install_from_zip" },
        { "paldefender_check_update" },
        { "paldefender_install_latest" },
    };

    InstanceCommandBench bench;
    auto const bus = std::make_shared<hostwarden::events::EventBus>(bench.runtime.executor());
    // Three maps rather than one filled in steps, so each dispatcher keeps its own fixed set of
    // managed state for the whole loop.
    auto const no_state = std::make_shared<StateMap>();
    auto const state_only = std::make_shared<StateMap>();
    state_only->manage(bench.app);
    auto const full = std::make_shared<StateMap>();
    full->manage(bench.app);
    full->manage(bus);
    auto const executor = bench.runtime.executor();
    Dispatcher without_state { command_list(), executor, no_state };
    Dispatcher without_bus { command_list(), executor, state_only };
    Dispatcher with_all { command_list(), executor, full };
    // Nine characters, which is the "found 9" in the expected text; changing one means changing
    // the other. It is still a string, so reading the id text succeeds and only the parse fails.
    std::string const malformed_id = "not-an-id";
    std::string const parse_failure = "parse instance id failed: invalid length: expected 32, 36, 38 or 45 characters, found 9";

    auto fails = [](Dispatcher& dispatcher, std::string const& name, nlohmann::json args) {
        namespace bench_support = hostwarden::commands::testing;
        return bench_support::failure_text(name, bench_support::await_call(dispatcher, name, std::move(args)));
    };
    for (auto const& command : commands) {
        SCOPED_TRACE(command.name);
        auto const& name = command.name;
        // Every argument sent, the id malformed: still the shared state answers first.
        nlohmann::json everything = { { "id", malformed_id } };
        // Keys with no bad value are sent as null, so every key is present and a missing one
        // cannot explain the failure.
        for (auto const& extra : command.extras)
            everything[extra.key] = extra.bad ? *extra.bad : nlohmann::json {};
        EXPECT_EQ(fails(without_state, name, everything), not_managed(name, "state"));
        auto const no_id = invalid(name, "id", missing_reason(name, "id"));
        // With the id left out as well, a command that takes the bus must name the bus:
        // `instance_stop_in` reports `bus`, while `schedule_get` goes on to the missing id.
        EXPECT_EQ(fails(without_bus, name, nlohmann::json::object()), command.bus ? not_managed(name, "bus") : no_id);
        EXPECT_EQ(fails(with_all, name, nlohmann::json::object()), no_id);

        nlohmann::json args = { { "id", malformed_id } };
        // Each round breaks one argument, with those before it good and those after it absent. For
        // `player_ban`, the first call lacks both keys and must name `userid`; the second has
        // `userid` and must name `message`. Naming the later key first would show the order had
        // changed.
        for (auto const& extra : command.extras) {
            SCOPED_TRACE(extra.key);
            // A copy, so the bad value never reaches `args`, which gathers only good ones.
            auto sent = args;
            if (extra.bad)
                sent[extra.key] = *extra.bad;
            auto const reason = extra.bad ? extra.reason : missing_reason(name, extra.key);
            EXPECT_EQ(fails(with_all, name, sent), invalid(name, extra.key, reason));
            args[extra.key] = extra.good;
        }
        // The id was malformed in every round above, yet its parse error may appear only now that
        // all the extras are good.
        EXPECT_EQ(fails(with_all, name, args), parse_failure);
    }
}

} // namespace instance_args_test
