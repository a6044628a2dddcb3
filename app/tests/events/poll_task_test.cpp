/*
 * Drives the poll task through PollBench, where the answers of the REST API and the store are
 * scripted and time moves when a test advances the clock. Counters are polled every 2 s, players
 * every 5 s, and a sample is written every 15 s; all three are first due at t = 0, so start()
 * already runs one round. A test queues answers before the poll that will use them, advances to a
 * known instant, then drains the event and join queues or reads the stored samples and captured
 * log lines. The functions that build a metrics event and a sample row are also checked directly,
 * without a bench.
 */
#include "poll_bench.h"

#include <gtest/gtest.h>
#include <hostwarden/reporter/player_names.h>
#include <ward/rt/log.h>

namespace hostwarden::events {
namespace {

using namespace std::chrono_literals;
using testing::PollBench;
using ward::core::CoreError;
using ward::core::CoreErrorOr;
using ward::core::PlayerInfo;
using ward::core::ServerMetrics;
using Players = std::vector<PlayerInfo>;

PlayerInfo player(std::string name, std::string playerid, std::string userid = {})
{
    return PlayerInfo { std::move(name), std::move(playerid), std::move(userid), {} };
}

/// "+Name" for a join, "-Name" for a leave, in the order the events were sent.
std::vector<std::string> roster_events(std::vector<UiEvent> const& events)
{
    std::vector<std::string> seen;
    for (auto const& event : events) {
        // Events of other kinds are passed over, so the metrics events that share the queue do not
        // disturb a roster comparison.
        if (auto const* joined = std::get_if<kind::PlayerJoined>(&event.kind))
            seen.push_back("+" + joined->name);
        if (auto const* left = std::get_if<kind::PlayerLeft>(&event.kind))
            seen.push_back("-" + left->name);
    }
    return seen;
}

TEST(PollTask, player_lists_become_joins_and_leaves_after_the_baseline)
{
    using Answer = CoreErrorOr<Players>;
    // The last good list is what the next one is compared with. In the failure case Ann and Bob
    // are the baseline, the poll at 5 s fails and changes nothing, and the list at 10 s lacks Ann,
    // which gives "-Ann" and no second join for Bob.
    struct Case {
        char const* what;
        std::vector<Answer> polls; // One players poll every 5 s, the first at the start.
        std::vector<std::string> events;
    } const cases[] {
        { "the first list is only recorded",
            { Players { player("Ann", "1"), player("Bob", "2"), player("Cid", "3") } }, {} },
        { "a join and a leave after it",
            { Players { player("Ann", "1"), player("Bob", "2") }, Players { player("Bob", "2"), player("Cid", "3") } },
            { "+Cid", "-Ann" } },
        { "joins in the server's order, then the leaves",
            { Players { player("Ann", "1") }, Players { player("Zed", "9"), player("Eve", "5") } }, { "+Zed", "+Eve", "-Ann" } },
        { "a placeholder id becoming known is neither",
            { Players { player("Ann", "00000000") }, Players { player("Ann", "8A3F", "steam_1") } }, {} },
        { "a placeholder keyed by its user id, then its id known",
            { Players {}, Players { player("Ann", "0000", "steam_1") }, Players { player("Ann", "8A3F", "steam_1") } },
            { "+Ann" } },
        { "a failure in between compares with the last good list",
            { Players { player("Ann", "1"), player("Bob", "2") }, std::unexpected(CoreError::api("connection refused")),
                Players { player("Bob", "2") } },
            { "-Ann" } },
        { "a failure before the baseline leaves it to the next success",
            { std::unexpected(CoreError::api("connection refused")), Players { player("Ann", "1") }, Players { player("Ann", "1") } },
            {} },
    };
    for (auto const& c : cases) {
        PollBench bench;
        for (auto const& answer : c.polls)
            bench.server->answers.players.push(answer);
        // Once the script runs out, a further players poll fails instead of returning an empty
        // list, which would show up as leaves that the case does not expect.
        bench.server->answers.players.set_default(std::unexpected(CoreError::api("no more answers")));
        bench.start();
        // start() has already used the first answer, so three answers need 10 s more. With a
        // single answer the total is zero and the clock does not move.
        bench.advance(5s * (c.polls.size() - 1), 5s);
        auto events = bench.take_events();
        EXPECT_EQ(roster_events(events), c.events) << c.what;

        // Every join is also a notice for the join worker, labelled with the instance's name.
        std::vector<std::string> notices;
        while (auto notice = bench.joins.second.try_recv()) {
            EXPECT_EQ(notice->instance, bench.spec.id);
            notices.push_back(notice->notification.text());
        }
        // Leaves produce no notice, so the expected texts come from the "+" entries alone: "+Cid"
        // becomes "Test World: Cid joined".
        std::vector<std::string> expected;
        for (auto const& e : c.events)
            if (e.front() == '+')
                expected.push_back("Test World: " + e.substr(1) + " joined");
        EXPECT_EQ(notices, expected) << c.what;
    }
}

TEST(PollTask, listed_names_reach_the_crash_reporter)
{
    // The reporter's names outlive a bench, so they are emptied here to drop what earlier tests
    // left behind, and again at the end for the tests that follow.
    reporter::forget_player_names();
    PollBench bench;
    // This is the baseline list, which yields no join events, yet its names are handed over. Bob's
    // placeholder id does not keep him out.
    bench.server->answers.players.push(Players { player("Ann", "1"), player("Bob", "00") });
    bench.start();
    EXPECT_EQ(reporter::recent_player_names(), (std::vector<std::string> { "Ann", "Bob" }));
    reporter::forget_player_names();
}

TEST(MetricsEvent, absent_counters_are_zero_and_uptime_saturates)
{
    // The event has no way to show a missing counter and uses zero, but a missing process reading
    // stays empty in rss_mb. An uptime of 5,000,000,000 s is capped at 4,294,967,295; plain 32-bit
    // truncation would give 705,032,704 instead.
    struct Case {
        char const* what;
        ServerMetrics answer;
        std::optional<ProcessSample> process;
        kind::Metrics event;
    } const cases[] {
        { "nothing reported", {}, std::nullopt, { 0.0, 0, 0, std::nullopt } },
        { "everything reported", { 59.5, 7u, 16.8, 32u, 3600u, {} }, ProcessSample { 2048, 12.5f }, { 59.5, 7, 3600, 2048.0 } },
        { "uptime past 32 bits", { std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5'000'000'000u, {} }, std::nullopt,
            { 0.0, 0, 4294967295u, std::nullopt } },
    };
    for (auto const& c : cases) {
        auto event = metrics_event_of(c.answer, c.process);
        EXPECT_EQ(event.serverfps, c.event.serverfps) << c.what;
        EXPECT_EQ(event.players, c.event.players) << c.what;
        EXPECT_EQ(event.uptime, c.event.uptime) << c.what;
        EXPECT_EQ(event.rss_mb, c.event.rss_mb) << c.what;
    }
}

TEST(MetricSample, a_row_holds_the_last_counters_the_process_reading_and_the_tick_time)
{
    auto id = ward::core::InstanceId::mint();
    ServerMetrics answer { 59.5, 7u, 16.8, 32u, 3600u, {} };
    auto row = metric_sample_of(id, answer, ProcessSample { 2048, 12.5f },
        std::chrono::system_clock::time_point { std::chrono::milliseconds(1'750'000'000'123) });
    // Unlike the metrics event, the row keeps the CPU reading and the frame time, and leaves out
    // the uptime and the player limit.
    EXPECT_EQ(row, (MetricSample { id, { 1'750'000'000'123, 2048.0, 12.5, 7u, 59.5, 16.8 } }));

    // A time before the epoch is clamped, so -5 s is stored as 0 ms. Missing counters stay empty
    // here, where the metrics event would turn them into zeros.
    auto before_1970 = metric_sample_of(id, ServerMetrics {}, std::nullopt, std::chrono::system_clock::time_point { -5s });
    EXPECT_EQ(before_1970, (MetricSample { id, { 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt } }));
}

TEST(PollTask, a_counters_answer_is_a_metrics_event_with_the_newest_process_reading)
{
    PollBench bench;
    bench.server->answers.metrics.push(ServerMetrics { 59.5, 3u, 16.8, 32u, 100u, {} });
    bench.server->answers.metrics.push(ServerMetrics { 60.0, 4u, 16.6, 32u, 102u, {} });
    bench.start();
    // The counters poll at t = 0 has already sent its event, so this reading can first appear in
    // the one sent at t = 2.
    bench.process->store(ProcessSample { 1500, 3.0f });
    bench.advance(2s);
    auto metrics = PollBench::of_kind<kind::Metrics>(bench.take_events());
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0].rss_mb, std::nullopt) << "no process reading yet";
    EXPECT_EQ(metrics[1].players, 4u);
    EXPECT_EQ(metrics[1].rss_mb, 1500.0);
}

TEST(PollTask, the_same_failure_is_reported_once_per_300_seconds)
{
    PollBench bench;
    auto refused = std::unexpected(CoreError::api("connection refused"));
    auto other = std::unexpected(CoreError::timeout("timed out"));
    bench.server->answers.metrics.set_default(refused);
    bench.start(); // t = 0: reported.
    // Steps of 2 s match the counters interval. A single jump of 298 s would produce one late
    // poll, not the 149 further failures that the limit has to hold back.
    bench.advance(298s, 2s); // t = 298: every poll failed the same way.
    auto first = bench.take_events();
    bench.advance(2s); // t = 300
    auto again = bench.take_events();
    bench.server->answers.metrics.push(other);
    bench.advance(2s); // t = 302: a different text
    bench.server->answers.metrics.push(ServerMetrics {});
    bench.advance(2s); // t = 304: a success empties the slot
    bench.advance(2s); // t = 306: so the old text is news again

    std::string const refused_text = "metrics poll failed: " + refused.error().text();
    std::string const other_text = "metrics poll failed: " + other.error().text();
    // The events were drained in three batches, which ties each report to its time: the first
    // covers t = 0 to 298, the second t = 300, and the last t = 302 to 306.
    EXPECT_EQ(PollBench::error_messages(first), (std::vector<std::string> { refused_text }));
    EXPECT_EQ(PollBench::error_messages(again), (std::vector<std::string> { refused_text }));
    EXPECT_EQ(PollBench::error_messages(bench.take_events()), (std::vector<std::string> { other_text, refused_text }));
}

TEST(PollTask, players_failures_have_their_own_limit_and_text)
{
    // The capture has to exist before the task starts, since the first failures are logged at t =
    // 0.
    ward::rt::log::Capture log;
    PollBench bench;
    auto refused = std::unexpected(CoreError::api("connection refused"));
    bench.server->answers.metrics.set_default(refused);
    bench.server->answers.players.set_default(refused);
    bench.start();
    // Steps of 1 s land on the due times of both polls: counters at 0, 2, 4, 6, 8 and 10 s,
    // players at 0, 5 and 10 s. Those are the six and three lines counted below.
    bench.advance(10s, 1s);

    // Both polls fail with the same error, and still both are reported, because neither uses up
    // the other's limit. The limit covers what the operator sees, while the log gets a line for
    // each failure.
    EXPECT_EQ(PollBench::error_messages(bench.take_events()),
        (std::vector<std::string> { "metrics poll failed: " + refused.error().text(), "players poll failed: " + refused.error().text() }));
    std::size_t metrics_lines = 0;
    std::size_t players_lines = 0;
    for (auto const& event : log.events_for("hostwarden_lib::events::pump")) {
        metrics_lines += event.message == "metrics poll failed";
        players_lines += event.message == "players poll failed";
        EXPECT_EQ(event.field("instance"), bench.spec.id.text());
    }
    EXPECT_EQ(metrics_lines, 6u) << "one debug line per failed poll, t = 0 to 10 s";
    EXPECT_EQ(players_lines, 3u);
}

TEST(PollTask, a_late_tick_is_not_made_up)
{
    PollBench bench;
    bench.start();
    auto const before = bench.server->answers.metrics.calls();
    // The tick due at 2 s is taken at 11 s, and the ones missed in between are dropped. The next
    // is counted from the time it was taken, so it falls due at 13 s: nothing happens at 12 s, and
    // the poll follows at 13 s.
    bench.advance(11s);
    EXPECT_EQ(bench.server->answers.metrics.calls(), before + 1) << "one poll, not five";
    bench.advance(1s);
    EXPECT_EQ(bench.server->answers.metrics.calls(), before + 1) << "the next falls due 2 s after the late one was taken";
    bench.advance(1s);
    EXPECT_EQ(bench.server->answers.metrics.calls(), before + 2);
}

TEST(PollTask, store_ticks_write_the_last_good_counters_and_skip_without_them)
{
    PollBench bench;
    auto refused = std::unexpected(CoreError::api("connection refused"));
    // The store tick at t = 0 comes after this failed poll and has no counters to write. The poll
    // at 2 s succeeds, and the later ones fail again, so the row written at 15 s must hold the
    // answer from 2 s.
    bench.server->answers.metrics.push(refused);
    bench.server->answers.metrics.push(ServerMetrics { 59.5, 3u, 16.8, 32u, 100u, {} });
    bench.server->answers.metrics.set_default(refused);
    bench.start();
    EXPECT_TRUE(bench.stored.empty()) << "no successful counters poll yet";

    bench.advance(15s, 1s);
    ASSERT_EQ(bench.stored.size(), 1u);
    EXPECT_EQ(bench.stored[0].point.serverfps, 59.5);
    EXPECT_EQ(bench.stored[0].point.players, 3u);
    EXPECT_EQ(bench.stored[0].point.rss_mb, std::nullopt);
    EXPECT_EQ(bench.stored[0].point.cpu_pct, std::nullopt);
    // The row carries the time of the store tick, not that of the poll its counters came from. The
    // last step ended at 15 s, so the clock still shows the tick's time.
    EXPECT_EQ(bench.stored[0].point.ts_ms,
        std::chrono::duration_cast<std::chrono::milliseconds>(bench.clock.system_now().time_since_epoch()).count());

    // The server stopped answering: the rows keep the last counters, with the newest process reading.
    bench.process->store(ProcessSample { 900, 4.5f });
    bench.advance(15s, 1s);
    ASSERT_EQ(bench.stored.size(), 2u);
    EXPECT_EQ(bench.stored[1].point.serverfps, 59.5);
    EXPECT_EQ(bench.stored[1].point.rss_mb, 900.0);
    EXPECT_EQ(bench.stored[1].point.cpu_pct, 4.5);
}

TEST(PollTask, a_write_still_running_makes_the_next_store_tick_write_nothing)
{
    PollBench bench;
    // The write started at t = 0 hangs until it is released. It does not hold up the poll loop, so
    // start() still finds the task waiting for its next tick.
    auto release = bench.store_answers.push_hang(CoreErrorOr<void> {});
    bench.start();
    // The bench records a sample before it waits for the store's answer, so stored counts the
    // writes begun, not the writes finished.
    ASSERT_EQ(bench.stored.size(), 1u);
    bench.advance(15s);
    EXPECT_EQ(bench.stored.size(), 1u) << "the tick during the write is skipped";
    release.release();
    bench.settle();
    // The write ended at 15 s, but the tick skipped then is not made up. The clock now goes to 29
    // s without a write, and the next store tick at 30 s starts the second one.
    bench.advance(14s, 1s);
    EXPECT_EQ(bench.stored.size(), 1u) << "a skipped tick is not repeated";
    bench.advance(1s);
    EXPECT_EQ(bench.stored.size(), 2u);
    EXPECT_TRUE(PollBench::error_messages(bench.take_events()).empty());
}

TEST(PollTask, failed_writes_warn_every_time_and_tell_the_operator_once_per_300_seconds)
{
    // A write can fail in two ways: the store returns an error, or its coroutine throws. The log
    // tells them apart by message, while the operator gets the same text for both, without the
    // error's details.
    struct Case {
        char const* what;
        std::optional<std::string> throws;
        char const* warning;
    } const cases[] {
        { "the store refuses", std::nullopt, "metrics persist failed" },
        { "the write task fails", "disk on fire", "metrics persist task panicked" },
    };
    for (auto const& c : cases) {
        ward::rt::log::Capture log;
        PollBench bench;
        bench.store_answers.set_default(std::unexpected(CoreError::metrics(
            "metrics insert: this database failed its integrity check, refusing to write to a file the operator has been told to move aside")));
        bench.store_throws = c.throws;
        bench.start();
        bench.advance(300s, 15s); // 21 writes, t = 0 to 300.

        // The count includes failed writes, since the sample is recorded before the store throws
        // or answers. A failure therefore does not stop the next tick from trying again.
        EXPECT_EQ(bench.stored.size(), 21u) << c.what;
        EXPECT_EQ(PollBench::error_messages(bench.take_events()),
            (std::vector<std::string> { "failed to persist a metrics sample", "failed to persist a metrics sample" }))
            << c.what << ": at t = 0 and t = 300";
        std::size_t warnings = 0;
        for (auto const& event : log.events_for("hostwarden_lib::events::pump"))
            if (event.message == c.warning) {
                ++warnings;
                EXPECT_FALSE(event.field("error").empty());
            }
        EXPECT_EQ(warnings, 21u) << c.what;
    }
}

TEST(PollTask, a_join_the_worker_cannot_take_is_dropped_with_a_warning_and_still_shown)
{
    struct Case {
        char const* what;
        bool worker_gone;
        char const* warning;
    } const cases[] {
        { "32 notices already wait", false, "join notification queue is full; dropping notification rather than accumulating tasks" },
        { "the worker stopped", true, "join notification worker stopped; dropping notification" },
    };
    for (auto const& c : cases) {
        ward::rt::log::Capture log;
        PollBench bench;
        // The notices are queued before the task starts and nothing takes them out, so there is no
        // room left when Ann joins.
        for (std::size_t i = 0; i < join_queue_capacity; ++i)
            ASSERT_EQ(bench.joins.first.try_send(player_joined_notice(bench.spec.id, "Other", "p" + std::to_string(i))),
                ward::rt::SendStatus::Sent);
        // The queue is closed while still full, so both conditions hold at once, and the warning
        // about the stopped worker is the one expected.
        if (c.worker_gone)
            bench.joins.second.close();
        // An empty list makes the baseline. Without it, Ann's list would be the baseline itself
        // and give no join.
        bench.server->answers.players.push(Players {});
        bench.server->answers.players.push(Players { player("Ann", "1") });
        bench.start();
        bench.advance(5s);

        EXPECT_EQ(roster_events(bench.take_events()), (std::vector<std::string> { "+Ann" })) << c.what;
        auto warnings = log.events_for("hostwarden_lib::events::pump");
        ASSERT_EQ(warnings.size(), 1u) << c.what;
        EXPECT_EQ(warnings[0].message, c.warning);
        EXPECT_EQ(warnings[0].field("instance"), bench.spec.id.text());
    }
}

TEST(PollTask, the_task_ends_when_its_instance_is_unknown_or_the_event_queue_closed)
{
    {
        // An unknown instance ends the task during start(), before a client is built, and leaves
        // neither an event nor a log line.
        ward::rt::log::Capture log;
        PollBench bench;
        bench.registered = false;
        bench.start();
        EXPECT_TRUE(bench.ended);
        EXPECT_EQ(bench.clients_built, 0u);
        EXPECT_TRUE(bench.take_events().empty());
        EXPECT_TRUE(log.events().empty());
    }
    {
        PollBench bench;
        bench.start();
        EXPECT_FALSE(bench.ended) << "the wait never ends by itself";
        // Closing the queue does not wake the task. It notices when it next sends, which here is
        // the metrics event of the poll at 2 s.
        bench.events.second.close();
        bench.advance(2s);
        EXPECT_TRUE(bench.ended) << "the Metrics event found the queue closed";
    }
}

TEST(PollTask, an_abort_during_a_poll_ends_the_task_without_an_event)
{
    PollBench bench;
    auto held = bench.server->answers.metrics.push_hang(ServerMetrics {});
    // The held call keeps the task from reaching its clock wait, so settling here would use up its
    // whole time budget and then fail the test. run_until waits for the call to be in progress
    // instead.
    bench.start(bench.inputs(), PollBench::Settle::No);
    bench.run_until([&] { return bench.server->answers.metrics.hanging() == 1; });
    // The abort has to come while the call is in progress, as checked above; earlier or later it
    // would hit the task at another point and not show that the failure of a cancelled call goes
    // unreported.
    bench.abort();
    bench.run_until([&] { return bench.ended; });
    EXPECT_TRUE(bench.take_events().empty()) << "the cancelled call's failure is no news";
}

TEST(PollTask, every_source_gets_its_turn_when_all_are_ready)
{
    // All three ticks are due at the start; the first source looked at decides which is handled first.
    struct Case {
        // Index into the sources in the order counters, players, persist outcome, store, wrapping
        // round at the end. Index 2 has no case, because no write has finished at the start.
        // Starting at 3, the store tick runs before any counters have arrived and writes no row;
        // starting at 0, counters come first and one row follows.
        std::size_t first;
        bool first_is_counters;
        std::size_t rows;
    } const cases[] {
        { 0, true, 1 }, // counters, players, store: the store tick finds the counters
        { 1, false, 0 }, // players, store (nothing to write yet), counters
        { 3, true, 0 }, // store (nothing to write yet), counters, players
    };
    for (auto const& c : cases) {
        PollBench bench;
        auto in = bench.inputs();
        // The task is given the same starting source at each choice, and the others still get
        // handled because a source that has had its tick is no longer ready.
        in.pick_first = [first = c.first](std::size_t) { return first; };
        bench.server->answers.players.push(Players { player("Ann", "1") });
        bench.start(std::move(in));
        auto calls = bench.server->calls();
        // Counters and players must both have been asked by now, whichever source came first. The
        // store tick makes no call to the server, so in the last case the first call is still the
        // one for counters.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0].op == ward::testing::ControlOp::Metrics, c.first_is_counters) << "first source " << c.first;
        EXPECT_EQ(bench.stored.size(), c.rows) << "first source " << c.first;
    }
}

} // namespace
} // namespace hostwarden::events
