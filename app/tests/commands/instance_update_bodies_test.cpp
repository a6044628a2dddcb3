/*
 * Drives the update, verify, batch update and update check commands through the real dispatcher,
 * manager and actors, with a BuildTable in place of SteamCMD. A test sets the installed and remote
 * builds and the instance's state, makes the call, then compares the answer with what the table
 * recorded and what the manager published. A dispatched update reaches the table on the bench's
 * own threads, so tests poll for it instead of looking once. It then waits there until the bench
 * is destroyed, which is why cases that dispatch get a fresh bench each.
 */
#include "commands/instance_update_bench.h"

#include <ward/instance/manager/update_gate.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace instance_update_bodies_test {

using namespace hostwarden::commands;
using namespace hostwarden::commands::testing;
using ward::instance::InstanceState;

// What the operator's Update answers for each installed build, remote build and state, and whether the actor's
// pipeline was started with SteamCMD's validate pass. An unsettled instance, or an unknown install, is validated.
TEST(InstanceUpdate, installed_remote_and_state_decide_the_answer_and_the_validate_pass)
{
    struct Case {
        char const* what;
        InstanceState state;
        bool live;
        std::optional<std::uint64_t> installed;
        std::uint64_t remote;
        char const* answer;                  // JSON of the answer; empty for a refusal.
        std::optional<bool> validate;        // The dispatched update's validate pass; none when nothing was dispatched.
    };
    // The state matters as much as the builds. With 100 installed and 100 remote, a stopped
    // instance answers false, but a crashed one is updated with validate. With 100 against 101, a
    // stopped instance is updated without validate and a broken one with it. An install at 101
    // against a remote 100 is refused.
    Case const cases[] {
        { "current and running", InstanceState::running(), true, 100, 100, "false", std::nullopt },
        { "current and stopped", InstanceState::stopped(), false, 100, 100, "false", std::nullopt },
        { "current but crashed", InstanceState::crashed(1), false, 100, 100, "true", true },
        { "behind and broken", InstanceState::broken("boom"), false, 100, 101, "true", true },
        { "behind and stopped", InstanceState::stopped(), false, 100, 101, "true", false },
        { "behind and running", InstanceState::running(), true, 100, 101, "true", false },
        { "no manifest", InstanceState::stopped(), false, std::nullopt, 101, "true", true },
        { "depot older than the install", InstanceState::stopped(), false, 101, 100, "", std::nullopt },
    };
    for (auto const& c : cases) {
        // Both commands must give the same results for every row.
        for (std::string const command : { "instance_update", "instance_update_now" }) {
            SCOPED_TRACE(std::string { c.what } + " / " + command);
            // Made anew for each command: the first command's update would still be waiting in the
            // table, and its instance would no longer be in the row's state.
            UpdateCommandBench bench;
            // Has to exist before the call, as the log line checked at the end of the loop is
            // written during it.
            ward::rt::log::Capture capture;
            auto spec = bench.add("alpha", c.state, c.live);
            // A row without an installed build stores nullopt, which the table answers just as it
            // does for a folder it has no entry for.
            bench.table->set_installed(spec.install_dir, c.installed);
            bench.table->set_remote(c.remote);
            auto answer = bench.call(command, { { "id", spec.id.text() } });
            if (*c.answer) {
                ASSERT_TRUE(answer.ok) << answer.json;
                EXPECT_EQ(answer.json, c.answer);
            } else {
                // Builds 100 and 101 are written into the text because a single row is refused;
                // another refused row with other builds would need its own sentence.
                EXPECT_EQ(nlohmann::json::parse(answer.json),
                    "Update refused: the depot answers build 100, which is OLDER than the installed build 101. That is a depot regression or a "
                    "version check that never reached Steam, not an update — updating would roll this server's files backwards. Nothing has "
                    "been changed.");
            }
            if (c.validate) {
                // The command can answer before the actor's pipeline calls SteamCMD, so the update
                // is waited for. The check is fatal because front() on an empty list would be
                // undefined.
                ASSERT_TRUE(ward::testing::eventually([&] { return !bench.table->updates().empty(); })) << "the pipeline reached SteamCMD";
                auto const update = bench.table->updates().front();
                EXPECT_EQ(update.validate, *c.validate);
                EXPECT_EQ(update.target, c.remote) << "the update names the build it was dispatched for";
                // log_events drains the queue, and the whole list is compared: the start of the
                // update is announced once and no other Log event comes with it.
                EXPECT_EQ(bench.log_events(), std::vector<std::string> { std::string { ward::instance::update_started_text } });
            } else {
                EXPECT_TRUE(bench.table->updates().empty());
                EXPECT_EQ(bench.log_events(), std::vector<std::string> {}) << "nothing is said when nothing is dispatched";
            }
            // Wrapped in a string_view to compare the characters; comparing the two pointers would
            // compare addresses.
            if (std::string_view { c.answer } == "false") {
                EXPECT_TRUE(capture.mentions("manual update: already on the current build; nothing dispatched"));
            }
        }
    }
}

// Refusals that are sentences reach the window bare; the others carry the command's name and the kind.
TEST(InstanceUpdate, refusals_are_bare_sentences_and_other_failures_carry_the_command)
{
    UpdateCommandBench bench;
    auto installing = bench.add("alpha", InstanceState::not_installed());
    // Minted but never added to the bench, so it parses and then matches no instance.
    auto const unknown = ward::core::InstanceId::mint();
    EXPECT_EQ(bench.failure("instance_update", { { "id", installing.id.text() } }),
        "Update refused: alpha is not installed yet, so there are no server files to work on. Install it first. Nothing has been changed.");
    EXPECT_EQ(bench.failure("instance_update", { { "id", unknown.text() } }), "unknown instance " + unknown.text());
    // Only the prefix is checked; the rest is the id parser's own wording.
    EXPECT_TRUE(bench.failure("instance_update", { { "id", "nope" } }).starts_with("parse instance id failed: "));

    // The suffix gives beta an id of its own beside alpha, which keeps the test spec's id.
    auto stopped = bench.add("beta", InstanceState::stopped(), false, "000000000002");
    bench.table->set_remote(ward::core::fail(ward::core::CoreError::steam("the app info did not parse")));
    // No sentence for the operator here: a failed build query comes back with the command's name
    // and the kind of error in front.
    EXPECT_EQ(bench.failure("instance_update_now", { { "id", stopped.id.text() } }), "instance_update_now failed: steam error: the app info did not parse");
    EXPECT_TRUE(bench.table->updates().empty());

    // Puts a good answer back. Beta has no installed build in the table, which would normally lead
    // to an update, so the refusals below can come only from the busy mark.
    bench.table->set_remote(101);
    // Held in a local so that it covers the loop and the update_all call after it.
    auto mark = bench.paldefender_busy->try_mark(stopped.id);
    ASSERT_TRUE(mark);
    for (std::string const command : { "instance_update", "instance_update_now", "instance_verify" })
        EXPECT_EQ(bench.failure(command, { { "id", stopped.id.text() } }),
            command + " failed: a PalDefender install or uninstall is running against this instance; try again once it finishes");
    // Alpha is in this bench too and is left out as well, because it is not installed.
    EXPECT_EQ(bench.call("update_all").json, "[]") << "update_all skips it silently";
    EXPECT_TRUE(bench.table->updates().empty());
}

// `update_all` asks Steam once for the whole batch and dispatches only for instances that are behind and settled;
// a depot older than an install, a current install and an unsettled instance are skipped.
TEST(UpdateAll, asks_once_and_dispatches_for_the_settled_instances_behind)
{
    UpdateCommandBench bench;
    ward::rt::log::Capture capture;
    // The ids rise in the order the instances are added, and the expected answer lists its two ids
    // in that order.
    auto behind = bench.add("behind", InstanceState::stopped(), false, "000000000001");
    auto current = bench.add("current", InstanceState::stopped(), false, "000000000002");
    auto newer = bench.add("newer", InstanceState::stopped(), false, "000000000003");
    auto broken = bench.add("broken", InstanceState::broken("boom"), false, "000000000004");
    // Gets no installed build below. The table then answers that none is installed, which counts
    // as behind, so this one is updated too.
    auto unknown = bench.add("unknown", InstanceState::stopped(), false, "000000000005");
    // Against 200, the install at 199 is behind, 200 is current and 201 is newer than the depot.
    // The broken instance is also at 199, so only its state keeps it out.
    bench.table->set_remote(200);
    bench.table->set_installed(behind.install_dir, 199);
    bench.table->set_installed(current.install_dir, 200);
    bench.table->set_installed(newer.install_dir, 201);
    bench.table->set_installed(broken.install_dir, 199);
    auto answer = bench.call("update_all");
    ASSERT_TRUE(answer.ok) << answer.json;
    // Two plain strings in braces make a JSON array, and arrays compare in order.
    EXPECT_EQ(nlohmann::json::parse(answer.json), (nlohmann::json { behind.id.text(), unknown.id.text() }));
    // One query serves all five instances.
    EXPECT_EQ(bench.table->remote_queries(), 1);
    EXPECT_TRUE(capture.mentions("update_all: the depot answers a build older than the one installed"));
    // Both pipelines start on their own, so the count is polled until it reaches two.
    ASSERT_TRUE(ward::testing::eventually([&] { return bench.table->updates().size() == 2; }));

    UpdateCommandBench none_behind;
    none_behind.add("current", InstanceState::stopped());
    none_behind.table->set_remote(7);
    // Must match the folder that add() builds from the slug. Under another path the table would
    // report no install, and the instance would be dispatched instead of skipped.
    none_behind.table->set_installed(none_behind.data / "servers" / "current", 7);
    EXPECT_EQ(none_behind.call("update_all").json, "[]");

    // Without a remote build there is nothing to compare against, so the whole batch fails instead
    // of answering an empty list.
    none_behind.table->set_remote(ward::core::fail(ward::core::CoreError::steam("no answer")));
    EXPECT_EQ(none_behind.failure("update_all", nlohmann::json::object()), "update_all failed: steam error: no answer");
}

// `update_check_now` reports every instance behind or with an unreadable manifest, never one whose install is
// newer than the depot nor one that is not installed, and dispatches nothing.
TEST(UpdateCheckNow, notices_for_instances_behind_or_unknown_and_none_for_an_older_depot)
{
    UpdateCommandBench bench;
    auto behind = bench.add("behind", InstanceState::stopped(), false, "000000000001");
    auto unreadable = bench.add("unreadable", InstanceState::stopped(), false, "000000000002");
    auto newer = bench.add("newer", InstanceState::stopped(), false, "000000000003");
    auto current = bench.add("current", InstanceState::stopped(), false, "000000000004");
    // Has no build in the table either; its state is what keeps it from being reported as unknown.
    bench.add("never-installed", InstanceState::not_installed(), false, "000000000005");
    bench.table->set_remote(100);
    bench.table->set_installed(behind.install_dir, 99);
    // An error rather than a missing entry: the build cannot be read, so the notice has to go out
    // without an installed build.
    bench.table->set_installed(unreadable.install_dir, ward::core::fail(ward::core::CoreError::io("manifest unreadable", EIO)));
    bench.table->set_installed(newer.install_dir, 101);
    bench.table->set_installed(current.install_dir, 100);
    auto answer = bench.call("update_check_now");
    ASSERT_TRUE(answer.ok) << answer.json;
    // The answer carries no findings; they arrive as events on the console queue.
    EXPECT_EQ(answer.json, "null");

    // (instance, installed, remote) of every notice on the console queue.
    std::vector<std::tuple<std::string, std::optional<double>, double>> notices;
    // Read without waiting, so the notices must already be queued when the command answers.
    while (auto event = bench.console->try_recv()) {
        auto const* notice = std::get_if<hostwarden::events::kind::UpdateAvailable>(&event->kind);
        // Any other kind of event on the queue ends the test here, before the pointer is used.
        ASSERT_NE(notice, nullptr);
        notices.emplace_back(event->instance.text(), notice->installed, notice->remote);
    }
    // The comparison covers order and count, so a notice for the newer, the current or the never
    // installed instance would fail it. Builds travel as doubles, and the unreadable one has no
    // installed value.
    EXPECT_EQ(notices, (std::vector<std::tuple<std::string, std::optional<double>, double>> {
                           { behind.id.text(), 99.0, 100.0 },
                           { unreadable.id.text(), std::nullopt, 100.0 },
                       }));
    EXPECT_TRUE(bench.table->updates().empty());
}

// Verify has no build gate: a current install is verified, with the validate pass and no target build; the state
// gate speaks of "Verify".
TEST(InstanceVerify, dispatches_a_validate_pass_without_a_build_gate_and_refuses_transitions)
{
    struct Case {
        char const* what;
        InstanceState state;
        char const* refusal; // Empty when dispatched.
    };
    Case const cases[] {
        { "stopped and current", InstanceState::stopped(), "" },
        { "broken", InstanceState::broken("boom"), "" },
        { "crashed", InstanceState::crashed(2), "" },
        { "not installed", InstanceState::not_installed(),
            "Verify refused: alpha is not installed yet, so there are no server files to work on. Install it first. Nothing has been changed." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateCommandBench bench;
        ward::rt::log::Capture capture;
        auto spec = bench.add("alpha", c.state);
        // Installed and remote are both 100, a pair for which a stopped instance's update answers
        // false and dispatches nothing. A verify must go ahead all the same.
        bench.table->set_installed(spec.install_dir, 100);
        bench.table->set_remote(100);
        auto answer = bench.call("instance_verify", { { "id", spec.id.text() } });
        if (*c.refusal) {
            EXPECT_EQ(nlohmann::json::parse(answer.json), c.refusal);
            // A refused verify must not announce a start.
            EXPECT_EQ(bench.log_events(), std::vector<std::string> {});
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.json;
        // Unlike an update, which answers true or false, a verify that was dispatched answers
        // null.
        EXPECT_EQ(answer.json, "null");
        ASSERT_TRUE(ward::testing::eventually([&] { return !bench.table->updates().empty(); }));
        EXPECT_TRUE(bench.table->updates().front().validate);
        EXPECT_EQ(bench.table->updates().front().target, std::nullopt);
        EXPECT_EQ(bench.table->remote_queries(), 0) << "a verify never asks Steam for the remote build";
        // Kept in a local because log_events empties the queue. Only the first line is pinned;
        // others may follow it.
        auto const lines = bench.log_events();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), ward::instance::verify_started_text);
    }
    // An empty bench is enough for the unknown id, since the lookup fails before any state or
    // build matters.
    UpdateCommandBench bench;
    auto const unknown = ward::core::InstanceId::mint();
    EXPECT_EQ(bench.failure("instance_verify", { { "id", unknown.text() } }), "unknown instance " + unknown.text());
}

} // namespace instance_update_bodies_test
