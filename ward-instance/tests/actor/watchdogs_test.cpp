#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <ward/api/error.h>
#include <ward/instance/actor/watchdogs.h>
#include <ward/rt/log.h>

// The helpers live in a namespace of this file's own: the tests are built as unity sources.
namespace ward::instance::watchdogs_tests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ActorBench;
using ward::testing::ControlOp;
using ward::testing::FakeServer;
using Kind = CheckReport::Kind;

core::CoreError refused() { return api::to_core_error(api::Error::connection_refused()); }
core::CoreError bad_password() { return api::to_core_error(api::Error::bad_password()); }

/// A running instance with a live fake server.
struct WatchBench {
    ActorBench bench;
    std::shared_ptr<FakeServer> server;

    explicit WatchBench(ActorPolicy policy = testing::short_policy())
        : bench(ActorBench::Options { .initial = InstanceState::running(), .policy = std::move(policy) })
    {
        server = bench.give_live_server();
    }

    /// One health check and the states it published.
    std::pair<CheckReport, std::vector<InstanceState>> health() { return bench.run(testing::recording_states(*bench.actor, health_check(*bench.actor))); }

    std::size_t info_calls() const
    {
        std::size_t n = 0;
        for (auto const& call : bench.control->calls())
            n += call.op == ControlOp::Info;
        return n;
    }
};

std::size_t count_messages(rt::log::Capture const& capture, std::string_view message)
{
    std::size_t n = 0;
    for (auto const& event : capture.events())
        n += event.message == message;
    return n;
}

TEST(NobodyAnswered, only_silence_counts)
{
    struct Case {
        core::CoreError error;
        bool silent;
    };
    for (auto const& c : std::vector<Case> {
             { core::CoreError::timeout("the health probe did not answer"), true },
             { api::to_core_error(api::Error::timeout(std::chrono::seconds(5))), true },
             { refused(), true },
             { api::to_core_error(api::Error::listener_unproven("the REST port 1 is held by \"nc\" (pid 7, user nobody)")), true },
             { api::to_core_error(api::Error::transport("Recv failure")), true },
             { core::CoreError::api("the exchange broke off").with_cause(core::ErrorCause::Transport), true },
             { core::CoreError::api("transport error: reset"), false },
             { bad_password(), false },
             { api::to_core_error(api::Error::http_status(500, "boom")), false },
             { core::CoreError::api("connection refused by policy"), false },
             { core::CoreError::proc("transport error: not an api error").with_cause(core::ErrorCause::Transport), false },
         })
        EXPECT_EQ(nobody_answered(c.error), c.silent) << c.error.text();
}

TEST(ExitCheck, reports_the_server_gone_once_its_root_exited_even_while_its_tree_lives_on)
{
    for (auto code : { 0, 1, 137 }) {
        WatchBench w;
        w.server->set_descendants_alive(true);
        EXPECT_EQ(w.bench.run(exit_check(*w.bench.actor)).kind, Kind::None) << "the root runs";
        w.server->exit_with(code);
        rt::log::Capture capture;
        EXPECT_EQ(w.bench.run(exit_check(*w.bench.actor)).kind, Kind::ServerGone) << "a descendant is not the server; exit " << code;
        EXPECT_TRUE(capture.mentions("server process disappeared while running"));
    }
}

TEST(ExitCheck, an_unproven_exit_of_the_root_is_no_verdict)
{
    WatchBench w;
    w.server->exit_unobserved();
    EXPECT_EQ(w.bench.run(exit_check(*w.bench.actor)).kind, Kind::None) << "the root may still run";
}

TEST(HealthCheck, a_gone_server_is_reported_without_a_probe)
{
    WatchBench w;
    w.server->exit_with(1);
    EXPECT_EQ(w.health().first.kind, Kind::ServerGone);
    EXPECT_EQ(w.info_calls(), 0u);
}

TEST(HealthCheck, two_failures_then_an_answer_change_nothing_and_reset_the_counts)
{
    WatchBench w;
    w.bench.control->answers.info.push(core::fail(refused()));
    w.bench.control->answers.info.push(core::fail(refused()));
    rt::log::Capture capture;
    for (int i = 0; i < 3; ++i) {
        auto [report, states] = w.health();
        EXPECT_EQ(report.kind, Kind::None);
        EXPECT_TRUE(states.empty());
    }
    EXPECT_EQ(w.bench.actor->health_failures, 0u);
    EXPECT_EQ(w.bench.actor->unanswered_probes, 0u);
    EXPECT_EQ(count_messages(capture, "health probe failed"), 2u);
    EXPECT_FALSE(capture.mentions("health probes recovered"));
}

TEST(HealthCheck, the_third_failure_degrades_once_and_the_next_answer_recovers)
{
    WatchBench w;
    for (int i = 0; i < 5; ++i)
        w.bench.control->answers.info.push(core::fail(refused()));
    rt::log::Capture capture;
    std::vector<InstanceState> published;
    for (int i = 0; i < 6; ++i) {
        auto states = w.health().second;
        published.insert(published.end(), states.begin(), states.end());
        if (i == 2) {
            EXPECT_EQ(states, std::vector<InstanceState> { InstanceState::running(Health::Degraded) });
        }
    }
    EXPECT_EQ(published, (std::vector<InstanceState> { InstanceState::running(Health::Degraded), InstanceState::running(Health::Healthy) }));
    EXPECT_EQ(count_messages(capture, "health probes recovered"), 1u);
    EXPECT_EQ(w.bench.actor->health_failures, 0u);
    EXPECT_EQ(w.bench.actor->unanswered_probes, 0u);
}

TEST(HealthCheck, a_listener_the_proof_refused_is_named_at_once_counts_as_silence_and_is_warned_about_when_it_changes)
{
    auto policy = testing::short_policy();
    policy.hang_probes = 4;
    WatchBench w { policy };
    auto const first = std::string("the REST port 8212 is held by \"nc\" (pid 7, user nobody), not by this server; the admin password was not sent");
    auto const second = std::string("the REST port 8212 is held by \"nc\" (pid 9, user nobody), not by this server; the admin password was not sent");
    auto unproven = [](std::string text) { return core::fail(api::to_core_error(api::Error::listener_foreign(std::move(text)))); };
    w.bench.control->answers.info.push(unproven(first));
    w.bench.control->answers.info.push(unproven(first));
    w.bench.control->answers.info.push(unproven(second));
    w.bench.control->answers.info.push(unproven(second));
    rt::log::Capture capture;
    std::vector<InstanceState> published;
    std::vector<Kind> reports;
    for (int i = 0; i < 5; ++i) {
        auto [report, states] = w.health();
        reports.push_back(report.kind);
        published.insert(published.end(), states.begin(), states.end());
    }
    EXPECT_EQ(published, (std::vector<InstanceState> { InstanceState::running(Health::Degraded, first), InstanceState::running(Health::Degraded, second),
                             InstanceState::running(Health::Healthy) }))
        << "the stranger is named from its first refusal, renamed when it changes, and the answer of our own server clears it";
    EXPECT_EQ(reports, (std::vector<Kind> { Kind::None, Kind::None, Kind::None, Kind::RestHung, Kind::None })) << "refusals count as silence";
    std::size_t warnings = 0;
    for (auto const& event : capture.events())
        warnings += event.message == "health probe failed" && event.level == rt::log::Level::Warn;
    EXPECT_EQ(warnings, 2u) << "one warning per stranger, not per probe";
    EXPECT_EQ(count_messages(capture, "health probes recovered"), 1u);
}

TEST(HealthCheck, a_refused_password_degrades_but_never_counts_as_a_hang)
{
    auto policy = testing::short_policy();
    policy.hang_probes = 3;
    WatchBench w { policy };
    w.bench.control->answers.info.set_default(core::fail(bad_password()));
    std::vector<InstanceState> published;
    for (int i = 0; i < 6; ++i) {
        auto [report, states] = w.health();
        EXPECT_EQ(report.kind, Kind::None);
        published.insert(published.end(), states.begin(), states.end());
    }
    EXPECT_EQ(published, std::vector<InstanceState> { InstanceState::running(Health::Degraded) });
    EXPECT_EQ(w.bench.actor->health_failures, 6u);
    EXPECT_EQ(w.bench.actor->unanswered_probes, 0u);
}

TEST(HealthCheck, the_hang_probes_th_unanswered_probe_reports_the_rest_api_hung)
{
    auto policy = testing::short_policy();
    policy.hang_probes = 4;
    WatchBench w { policy };
    w.bench.control->answers.info.push(core::fail(refused()));
    w.bench.control->answers.info.push(core::fail(api::to_core_error(api::Error::transport("Recv failure"))));
    (void)w.bench.control->answers.info.push_hang(core::ServerInfo {}); // Never released: the bound passes.
    w.bench.control->answers.info.push(core::fail(refused()));
    for (std::uint32_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(w.health().first.kind, Kind::None);
        EXPECT_EQ(w.bench.actor->unanswered_probes, i);
    }
    auto report = w.health().first;
    EXPECT_EQ(report.kind, Kind::RestHung);
    EXPECT_EQ(report.unanswered, 4u);
}

TEST(HealthCheck, one_probe_is_bounded_by_the_interval_and_never_longer_than_ten_seconds)
{
    for (auto [interval, bound] : std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> { { 10ms, 10ms }, { 60s, 10s } }) {
        auto policy = testing::short_policy();
        policy.health_interval = interval;
        WatchBench w { policy };
        (void)w.bench.control->answers.info.push_hang(core::ServerInfo {});
        rt::log::Capture capture;
        auto started = w.bench.clock.now();
        w.health();
        EXPECT_EQ(w.bench.clock.now() - started, bound);
        EXPECT_TRUE(capture.mentions("timed out: the health probe did not answer"));
        EXPECT_EQ(w.bench.actor->unanswered_probes, 1u);
    }
}

TEST(HealthCheck, sends_nothing_to_a_stranger_on_the_rest_port)
{
    WatchBench w;
    w.bench.actor->foreign_rest_listener = ward::testing::listener_verdict(proc::ListenerVerdict::Kind::OtherOwner);
    EXPECT_EQ(w.health().first.kind, Kind::None);
    EXPECT_EQ(w.info_calls(), 0u);
}

TEST(HangDecision, with_automatic_restart_off_warns_and_starts_the_count_again)
{
    WatchBench w;
    w.bench.actor->auto_restart = false;
    w.bench.actor->unanswered_probes = 30;
    rt::log::Capture capture;
    auto outcome = w.bench.run(hang_decision(*w.bench.actor, 30));
    EXPECT_EQ(outcome.kind, CrashOutcome::Kind::Done);
    EXPECT_EQ(w.bench.actor->unanswered_probes, 0u);
    EXPECT_TRUE(capture.mentions("the REST API is unresponsive but automatic restart is disabled; staying Degraded"));
    EXPECT_TRUE(w.bench.control->calls().empty());
    EXPECT_TRUE(w.bench.processes->launches().empty());
    EXPECT_EQ(w.bench.state(), InstanceState::running());
}

TEST(HangDecision, with_automatic_restart_on_stops_and_relaunches_the_server)
{
    WatchBench w;
    w.server->exit_with(0); // It leaves when it is asked to.
    rt::log::Capture capture;
    auto [outcome, states] = w.bench.run(testing::recording_states(*w.bench.actor, hang_decision(*w.bench.actor, 30)));
    EXPECT_EQ(outcome.kind, CrashOutcome::Kind::Done);
    EXPECT_EQ(states.front(), InstanceState::stopping(StopPhase::Saving));
    EXPECT_EQ(std::vector<InstanceState>(states.end() - 3, states.end()),
        (std::vector<InstanceState> { InstanceState::stopped(), InstanceState::starting(), InstanceState::running() }));
    auto notes = w.bench.drain_notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front(), ActorNote { note::HangWatchdogRestart { .failed_probes = 30 } });
    auto const calls = w.bench.control->calls();
    EXPECT_EQ(calls.front().op, ControlOp::Save) << "no announcement of its own";
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](auto const& call) { return call.op == ControlOp::Announce; }));
    EXPECT_TRUE(capture.mentions("the REST API has not answered for 30 consecutive probes"));
    EXPECT_EQ(w.bench.processes->launches().size(), 1u);
    EXPECT_TRUE(w.bench.actor->install_permit) << "the permit is kept across the restart";
}

TEST(MemoryCheck, reports_only_a_resident_set_strictly_over_the_threshold)
{
    constexpr std::uint64_t mb = 1'048'576;
    struct Case {
        char const* name;
        std::optional<std::uint32_t> threshold;
        std::uint64_t bytes;
        Kind expected;
        std::uint64_t noted_mb; // The sample note: whole MB rounded down.
        std::uint64_t reported_mb; // The restart: whole MB rounded up, so that it reads as over the threshold.
    };
    for (auto const& c : std::vector<Case> {
             { "exactly the threshold", 4096, 4096 * mb, Kind::None, 4096, 0 },
             { "one byte over", 4096, 4096 * mb + 1, Kind::MemoryOverThreshold, 4096, 4097 },
             { "no threshold", std::nullopt, 9000 * mb, Kind::None, 9000, 0 },
             { "a part of a megabyte over", 150, 150 * mb + 400 * 1024, Kind::MemoryOverThreshold, 150, 151 },
             { "whole megabytes over", 1, 3 * mb, Kind::MemoryOverThreshold, 3, 3 },
             { "a part of a megabyte under", 151, 150 * mb + 400 * 1024, Kind::None, 150, 0 },
         }) {
        SCOPED_TRACE(c.name);
        WatchBench w;
        w.bench.actor->spec.rss_restart_mb = c.threshold;
        w.server->sample_answers.push(proc::TreeUsage { .memory = c.bytes, .cpu = 12.5f });
        auto report = w.bench.run(memory_check(*w.bench.actor));
        EXPECT_EQ(report.kind, c.expected);
        if (c.expected == Kind::MemoryOverThreshold) {
            EXPECT_EQ(report.rss_mb, c.reported_mb);
            EXPECT_GT(report.rss_mb, report.threshold_mb);
            EXPECT_EQ(report.threshold_mb, *c.threshold);
        }
        EXPECT_EQ(w.bench.drain_notes(), (std::vector<ActorNote> { note::ResourceSample { .cpu_pct = 12.5f, .rss_mb = c.noted_mb } }));
    }
}

TEST(MemoryCheck, a_failed_sample_warns_and_sends_no_note)
{
    WatchBench w;
    w.bench.actor->spec.rss_restart_mb = 1;
    w.server->sample_answers.push(core::fail(core::CoreError::proc("the snapshot is stale")));
    rt::log::Capture capture;
    EXPECT_EQ(w.bench.run(memory_check(*w.bench.actor)).kind, Kind::None);
    EXPECT_TRUE(capture.mentions("memory sample failed; not restarting"));
    EXPECT_TRUE(w.bench.drain_notes().empty());
}

TEST(MemoryRestart, announces_then_stops_and_relaunches_even_with_automatic_restart_off)
{
    WatchBench w;
    w.bench.actor->auto_restart = false;
    w.server->exit_with(0);
    CheckReport report { .kind = Kind::MemoryOverThreshold, .rss_mb = 5000, .threshold_mb = 4096 };
    rt::log::Capture capture;
    auto [outcome, states] = w.bench.run(testing::recording_states(*w.bench.actor, memory_restart(*w.bench.actor, report)));
    EXPECT_EQ(outcome.kind, CrashOutcome::Kind::Done);
    EXPECT_EQ(states.back(), InstanceState::running());
    auto calls = w.bench.control->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], (ward::testing::ControlCall { ControlOp::Announce, { "Restarting server: memory threshold reached" } }));
    EXPECT_EQ(calls[1].op, ControlOp::Save);
    EXPECT_EQ(calls[2], (ward::testing::ControlCall { ControlOp::Shutdown, { "Server stopping in 0s", "0" } }));
    EXPECT_EQ(w.bench.drain_notes().front(), ActorNote { note::MemoryWatchdogRestart { .rss_mb = 5000 } });
    EXPECT_TRUE(capture.mentions("resident set 5000 MB is over the 4096 MB threshold"));
    EXPECT_EQ(w.bench.processes->launches().size(), 1u);
}

TEST(MemoryRestart, a_part_of_a_megabyte_over_reads_as_over_the_threshold)
{
    WatchBench w;
    w.server->exit_with(0);
    w.bench.actor->spec.rss_restart_mb = 150;
    w.server->sample_answers.push(proc::TreeUsage { .memory = 150 * 1'048'576 + 400 * 1024, .cpu = 1.0f });
    rt::log::Capture capture;
    auto report = w.bench.run(memory_check(*w.bench.actor));
    ASSERT_EQ(report.kind, Kind::MemoryOverThreshold);
    w.bench.drain_notes();
    EXPECT_EQ(w.bench.run(memory_restart(*w.bench.actor, report)).kind, CrashOutcome::Kind::Done);
    EXPECT_TRUE(capture.mentions("resident set 151 MB is over the 150 MB threshold"));
    EXPECT_EQ(w.bench.drain_notes().front(), ActorNote { note::MemoryWatchdogRestart { .rss_mb = 151 } });
}

TEST(WatchdogRestart, a_failed_announce_does_not_hold_the_restart_back)
{
    WatchBench w;
    w.server->exit_with(0);
    w.bench.control->answers.announce.push(core::fail(refused()));
    rt::log::Capture capture;
    auto report = CheckReport { .kind = Kind::MemoryOverThreshold, .rss_mb = 5000, .threshold_mb = 4096 };
    EXPECT_EQ(w.bench.run(memory_restart(*w.bench.actor, report)).kind, CrashOutcome::Kind::Done);
    EXPECT_TRUE(capture.mentions("the restart announce failed; continuing"));
    EXPECT_EQ(w.bench.state(), InstanceState::running());
}

TEST(WatchdogRestart, a_tree_that_cannot_be_killed_is_not_relaunched)
{
    WatchBench w; // It ignores the shutdown and its kill is never verified.
    w.server->kill_answers.set_default(core::fail(ward::testing::kill_unverified("a member is left")));
    rt::log::Capture capture;
    auto outcome = w.bench.run(hang_decision(*w.bench.actor, 30));
    EXPECT_EQ(outcome.kind, CrashOutcome::Kind::Done);
    EXPECT_TRUE(capture.mentions("the restart stopped at the stop: the old process tree could not be killed, so nothing was relaunched"));
    EXPECT_TRUE(w.bench.processes->launches().empty());
}

TEST(WatchdogRestart, a_relaunch_that_dies_during_start_up_is_the_next_crash)
{
    WatchBench w;
    w.server->exit_with(0);
    auto dying = w.bench.processes->new_server();
    dying->exit_with(1);
    w.bench.processes->spawn_answers.push(dying);
    auto [outcome, states] = w.bench.run(testing::recording_states(*w.bench.actor, hang_decision(*w.bench.actor, 30)));
    EXPECT_EQ(outcome.kind, CrashOutcome::Kind::Done);
    EXPECT_EQ(std::vector<InstanceState>(states.end() - 5, states.end()),
        (std::vector<InstanceState> { InstanceState::stopped(), InstanceState::starting(), InstanceState::crashed(1), InstanceState::starting(),
            InstanceState::running() }));
    EXPECT_EQ(w.bench.processes->launches().size(), 2u);
}

} // namespace
} // namespace ward::instance::watchdogs_tests
