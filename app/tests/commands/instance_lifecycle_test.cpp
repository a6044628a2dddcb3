/*
 * Checks how start, stop, restart and force stop answer, and what they leave behind in the log,
 * the console, the firewall and the list of launched processes. Two kinds of instance are used:
 * `add` gives one whose state moves by itself through starts and stops, while `add_puppet` fixes
 * the state and leaves the sent commands in a mailbox for the test to read. Reading the mailbox or
 * the console lines empties them, so each check covers what happened since the previous read.
 */
#include "commands/instance_bench.h"

#include <fstream>
#include <hostwarden/commands/instance_command.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace hostwarden::commands::instance_lifecycle_tests {
namespace {

using namespace testing;
using ward::core::CoreError;
using ward::instance::CommandKind;
using ward::instance::InstanceState;

// Nine characters long, which is the length the parse error reports back.
std::string const malformed_id = "not-an-id";
// Well formed at 36 characters, so it passes parsing and fails at the lookup instead.
std::string const unregistered_id = "0190a6b2-7c3e-7d4f-8a1b-0000000000ff";

// The kinds of the commands that reached a puppet's mailbox.
std::vector<CommandKind> taken(ward::instance::testing::HandleParts& puppet)
{
    // Takes commands until the mailbox is empty, so a second call returns just the ones sent after
    // the first. An empty result means nothing was sent.
    std::vector<CommandKind> kinds;
    while (auto command = puppet.mailbox.try_recv())
        kinds.push_back(command->kind());
    return kinds;
}

// The two forms a failure takes: the command's `to_cmd_err` text with the error's kind, or a refusal sentence alone.
TEST(InstanceCommandShape, failures_are_the_command_text_except_invalid_spec_refusals_which_stand_alone)
{
    ward::rt::log::Capture log;
    struct Case {
        CoreError error;
        std::string answer;
        // Whether answering writes to the log: a refusal is an expected answer and stays out of
        // it, while the other error kinds leave an event.
        bool logged;
    };
    // The invalid-spec text comes back untouched, without the `instance_update failed: ` prefix or
    // the name of the error kind that the other three carry.
    std::vector<Case> const cases {
        { CoreError::invalid_spec("Update refused: alpha is still starting up. Nothing has been changed."),
          "Update refused: alpha is still starting up. Nothing has been changed.", false },
        { CoreError::proc("instance x: its actor task is no longer running"),
          "instance_update failed: process error: instance x: its actor task is no longer running", true },
        { CoreError::steam("SteamCMD did not answer within 20 s"), "instance_update failed: steam error: SteamCMD did not answer within 20 s", true },
        { CoreError::io("disk gone", EIO), "instance_update failed: io error: disk gone", true },
    };
    for (auto const& c : cases) {
        // The capture spans the whole table, so the count is taken anew for each case; otherwise
        // an event from an earlier case would pass for one of this case.
        auto const before = log.events().size();
        EXPECT_EQ(refusal_or_error("instance_update", c.error), c.answer);
        EXPECT_EQ(log.events().size() > before, c.logged) << c.answer;
    }
}

// One table over the instance commands of this file: the id rules, the unknown id, and the PalDefender refusal
// (start and restart refuse; stop and force stop never do).
TEST(InstanceCommandShape, every_command_answers_the_id_rules_and_only_start_and_restart_refuse_for_paldefender)
{
    InstanceBench bench;
    auto spec = bench.add(bench.spec(1, "alpha"));
    ASSERT_EQ(bench.wait_for(spec.id, InstanceState::stopped()), InstanceState::stopped());
    // Held to the end of the test, so the whole table runs while PalDefender counts as busy. Stop
    // and force stop therefore succeed in spite of the mark, not for lack of one.
    auto mark = bench.paldefender_busy->try_mark(spec.id);
    ASSERT_TRUE(mark);

    struct Case {
        std::string command;
        std::optional<std::string> busy_refusal;
    };
    // The shared tail of both refusals; the command's name goes in front of it in the table.
    std::string const busy = std::string { "failed: " } + std::string { paldefender_busy_message };
    std::vector<Case> const cases {
        { "instance_start", "instance_start " + busy },
        { "instance_restart", "instance_restart " + busy },
        { "instance_stop", std::nullopt },
        { "instance_force_stop", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(bench.failure(c.command, { { "id", malformed_id } }),
                  "parse instance id failed: invalid length: expected 32, 36, 38 or 45 characters, found 9");
        EXPECT_EQ(bench.failure(c.command, { { "id", unregistered_id } }), c.command + " failed: invalid spec: unknown instance " + unregistered_id);
        // A missing `id` is caught while the arguments are read, before any id is parsed, hence a
        // third wording that names the key.
        EXPECT_EQ(bench.failure(c.command, nlohmann::json::object()), fmt::format("invalid args `id` for command `{}`: command {} missing required key id", c.command, c.command));
        auto answer = bench.call(c.command, id_args(spec));
        // A failure travels as a JSON string, so the expected sentence is dumped to JSON, quotes
        // included, before the comparison.
        if (c.busy_refusal)
            EXPECT_EQ(answer.json, nlohmann::json(*c.busy_refusal).dump());
        else
            EXPECT_TRUE(answer.ok) << answer.json;
    }
    EXPECT_EQ(bench.network->firewall_applies.load(), 0) << "a refused start touches no firewall";
    EXPECT_TRUE(bench.processes->launches().empty()) << "nothing was started";
}

TEST(InstanceStart, a_firewall_failure_is_one_warning_and_one_console_line_and_the_server_still_starts)
{
    InstanceBench bench;
    auto spec = bench.add(bench.spec(1, "alpha"));
    ASSERT_EQ(bench.wait_for(spec.id, InstanceState::stopped()), InstanceState::stopped());
    // The failure carries a sentence for people and a command to run by hand; the checks below
    // follow the two to different places.
    hostwarden::netcfg::RuleChangeFailure const failure { "could not add firewall rule Hostwarden alpha game (no CAP_NET_ADMIN).", "sudo nft add rule …" };
    bench.network->firewall_failure = failure;
    // The console shows the sentence on every start; the command itself is the Network tab's to offer, the log's to keep.
    std::string const why = "could not add firewall rule Hostwarden alpha game (no CAP_NET_ADMIN). To make this change as root, press Apply in the "
                            "Network tab and copy the command it shows.";
    // Capturing starts before the call, since the warning is written while the start is being
    // handled.
    ward::rt::log::Capture log;

    auto answer = bench.call("instance_start", id_args(spec));
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    // The wait returns a state, which is tested once more so that running out of time fails here.
    EXPECT_TRUE(bench.wait_for(spec.id, [](InstanceState const& s) { return s.is<ward::instance::state::Running>(); }).is<ward::instance::state::Running>());

    auto const warnings = log.events_for("hostwarden_lib::commands");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "auto firewall_apply failed");
    EXPECT_TRUE(log.mentions("Run this in a terminal: sudo nft add rule …")) << "the log keeps the command";
    auto const lines = bench.console_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::get<events::kind::Log>(lines[0].kind).message, why);
}

// Both starts go to the same puppet, whose state stays Stopped because nothing in the test changes
// it. The firewall counter is cumulative: 0 after the first start, 1 after the second.
TEST(InstanceStart, auto_firewall_off_skips_the_rules_and_an_unreadable_app_json_applies_them)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    auto puppet = bench.add_puppet(spec, InstanceState::stopped());
    ASSERT_TRUE(bench.app->settings_store.modify([](appsettings::AppSettings& settings) { settings.auto_firewall = false; }));
    ASSERT_TRUE(bench.call("instance_start", id_args(spec)).ok);
    EXPECT_EQ(bench.network->firewall_applies.load(), 0);
    EXPECT_EQ(taken(puppet), std::vector { CommandKind::Start });

    // Overwrites the settings that had just turned the rules off with text that does not parse.
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next start reads it.
    std::ofstream { bench.data / "app.json" } << "[";
    ASSERT_TRUE(bench.call("instance_start", id_args(spec)).ok);
    EXPECT_EQ(bench.network->firewall_applies.load(), 1);
    EXPECT_EQ(taken(puppet), std::vector { CommandKind::Start });
}

// Runs one stop per state and compares the console note. Running and Stopped are ordinary states
// to stop from and get none; the others get a note that names the state and explains it.
TEST(InstanceStop, a_stop_from_an_unusual_state_writes_its_note_first)
{
    InstanceBench bench;
    struct Case {
        InstanceState state;
        std::optional<std::string> note;
    };
    std::vector<Case> const cases {
        { InstanceState::not_installed(),
          "stopping from NotInstalled. If the stop succeeds the state clears to Stopped. No server files were found in the install directory." },
        { InstanceState::crash_loop(), "stopping from CrashLoop. If the stop succeeds the state clears to Stopped. The server had crashed too many times "
                                       "in a row for Hostwarden to keep restarting it." },
        { InstanceState::broken("world save \"0\" unreadable:\n  bad header"),
          "stopping from Broken. If the stop succeeds the state clears to Stopped. The problem was: world save \"0\" unreadable:\n  bad header" },
        { InstanceState::running(), std::nullopt },
        { InstanceState::stopped(), std::nullopt },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state.text());
        auto spec = bench.spec(++n, fmt::format("s{}", n));
        auto puppet = bench.add_puppet(spec, c.state);
        ASSERT_TRUE(bench.call("instance_stop", id_args(spec)).ok);
        // This read also empties the console, which is why the expected count is 0 or 1 in each
        // round and does not grow.
        auto lines = bench.console_lines();
        ASSERT_EQ(lines.size(), c.note ? 1u : 0u);
        if (c.note) {
            EXPECT_EQ(lines[0].instance, spec.id);
            EXPECT_EQ(std::get<events::kind::Log>(lines[0].kind).message, *c.note);
        }
        // The graceful stop is sent whatever the state, even from NotInstalled or Stopped; the
        // note is an addition and never replaces it.
        EXPECT_EQ(taken(puppet), std::vector { CommandKind::StopGraceful });
    }
    EXPECT_EQ(bench.failure("instance_stop", { { "id", unregistered_id } }), "instance_stop failed: invalid spec: unknown instance " + unregistered_id);
    EXPECT_TRUE(bench.console_lines().empty()) << "an unknown id gets no note";
}

TEST(InstanceRestart, a_stopped_instance_is_not_cycled)
{
    InstanceBench bench;
    auto spec = bench.spec(1, "alpha");
    auto puppet = bench.add_puppet(spec, InstanceState::stopped());
    auto answer = bench.call("instance_restart", id_args(spec));
    // The answer tells whether the server was cycled: `false` here is a successful call that had
    // nothing to restart, not an error.
    EXPECT_EQ(answer.json, "false");
    EXPECT_TRUE(taken(puppet).empty()) << "no command sent";
}

TEST(InstanceRestart, cycles_a_running_server_and_a_stop_during_the_drain_wins)
{
    InstanceBench bench;
    auto spec = bench.add(bench.spec(1, "alpha"));
    ASSERT_EQ(bench.wait_for(spec.id, InstanceState::stopped()), InstanceState::stopped());
    auto running = [](InstanceState const& s) { return s.is<ward::instance::state::Running>(); };

    ASSERT_TRUE(bench.call("instance_start", id_args(spec)).ok);
    ASSERT_TRUE(running(bench.wait_for(spec.id, running)));
    EXPECT_EQ(bench.call("instance_restart", id_args(spec)).json, "true");
    ASSERT_TRUE(running(bench.wait_for(spec.id, running)));
    // One launch from the start and one from the restart; the second half of the test must leave
    // this number at two.
    EXPECT_EQ(bench.processes->launches().size(), 2u);

    // The graceful stop hangs at its save until the operator's own Stop is queued.
    auto release = bench.control->answers.save.push_hang(ward::core::CoreErrorOr<void> {});
    auto restart = bench.call_async("instance_restart", id_args(spec));
    // The operator's stop must arrive while the restart is draining. Waiting until one save hangs
    // proves the restart has got that far; without it the stop could come first and the restart
    // would find nothing to cycle.
    ASSERT_TRUE(ward::testing::eventually([&] { return bench.control->answers.save.hanging() == 1; }));
    ASSERT_TRUE(bench.call("instance_stop", id_args(spec)).ok);
    // Lets the hanging save finish with success, so the drain completes with the operator's stop
    // already queued.
    release.release();
    // Asserting readiness first keeps `get()` from blocking forever if the restart never answers.
    ASSERT_EQ(restart.wait_for(ward::testing::eventually_budget), std::future_status::ready);
    EXPECT_EQ(restart.get().json, "false");
    EXPECT_EQ(bench.wait_for(spec.id, InstanceState::stopped()), InstanceState::stopped());
    EXPECT_EQ(bench.processes->launches().size(), 2u) << "the server stays down";
}

} // namespace
} // namespace hostwarden::commands::instance_lifecycle_tests
