/*
 * Runs handle_crash against scripted servers and checks which states it publishes and when, which
 * notes it sends and whether it launches again. run_crash starts timed_crash on the bench, which
 * spawns record_timed beside handle_crash; the recorder stamps states with the actor's clock and
 * can send one command after the first Crashed, so a test can act in the middle of a back-off.
 * CrashBench supplies the usual starting point. The bench's clock moves under the tests' control,
 * so delays are compared exactly.
 */
#include "actor/actor_support.h"

#include <gtest/gtest.h>
#include <limits>
#include <ward/instance/actor/crash.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>

// The helpers live in a namespace of this file's own: the tests are built as unity sources.
namespace ward::instance::crash_tests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ActorBench;
using ward::testing::FakeServer;

/// A published state and when, counted from the start of the crash handling.
struct Timed {
    InstanceState state;
    std::chrono::milliseconds at;
    bool operator==(Timed const&) const = default;
};

/// A command the test sends `delay` after the first Crashed was published.
struct Late {
    std::chrono::milliseconds delay;
    ActorCommand command;
};

// What handle_crash returned, next to the states the recorder took while it ran, oldest first.
struct CrashRun {
    CrashOutcome outcome;
    std::vector<Timed> states;
};

// Runs detached beside handle_crash until `stop` becomes ready or the state's sender is gone. Its
// arguments are passed by value, so they live in the coroutine's frame, and `seen` is shared with
// timed_crash because either side may finish last. `clock` is a plain pointer and has to outlive
// the recorder.
asio::awaitable<void> record_timed(rt::LatestReceiver<InstanceState> states, rt::LatestReceiver<bool> stop, rt::Clock* clock,
    rt::Clock::SteadyTime start, std::shared_ptr<std::vector<Timed>> seen, std::optional<Late> late, std::optional<rt::MailboxSender<ActorCommand>> mailbox)
{
    for (;;) {
        auto first = co_await rt::first_ready(states, stop);
        // first_ready answers with the position of the argument that became ready, so 1 means
        // `stop` and 0 a new state.
        if (!first || *first == 1 || !states.sender_alive())
            co_return;
        auto state = states.take();
        seen->push_back(Timed { state, std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start) });
        if (late && state.is<state::Crashed>()) {
            // No state is taken during this wait, so the delay has to be shorter than the
            // back-off; otherwise the next state would be stamped when the wait ends and not when
            // it was published. The tests use 2 ms and 3 ms inside the 5 ms back-off of a first
            // crash.
            co_await clock->wait_for(late->delay);
            (void)mailbox->try_send(std::move(late->command));
            // The command has been moved from, and a second Crashed must not send it again.
            late.reset();
        }
    }
}

// The subscriptions and the start time are taken before handle_crash begins, so time zero is the
// start of the crash handling and the recorder is subscribed before the first state is published.
asio::awaitable<CrashRun> timed_crash(Actor& actor, std::optional<rt::MailboxSender<ActorCommand>> mailbox, std::optional<Late> late)
{
    auto seen = std::make_shared<std::vector<Timed>>();
    auto done = std::make_shared<rt::LatestSender<bool>>(false);
    auto recorder = record_timed(actor.state.subscribe(), done->subscribe(), actor.clock, actor.clock->now(), seen, std::move(late), std::move(mailbox));
    asio::co_spawn(co_await asio::this_coro::executor, std::move(recorder), asio::detached);
    auto outcome = co_await handle_crash(actor);
    done->set(true);
    // Only the vector's contents are moved out. The recorder may still hold the shared pointer,
    // which keeps the emptied vector alive until its coroutine ends.
    co_return CrashRun { std::move(outcome), std::move(*seen) };
}

/// Runs handle_crash to its end; with `late`, the recorder holds a copy of the mailbox's sender to send it.
CrashRun run_crash(ActorBench& bench, std::optional<Late> late = std::nullopt)
{
    std::optional<rt::MailboxSender<ActorCommand>> sender;
    // The sender is copied only when there is a command to send. An extra sender would keep the
    // mailbox open, and the test of a closed mailbox needs the bench's handle to hold the last
    // one.
    if (late)
        sender = bench.handle->mailbox;
    return bench.run(timed_crash(*bench.actor, std::move(sender), std::move(late)));
}

// Drops the times but keeps the whole states, so a comparison still covers what a state carries,
// such as the count in Crashed.
std::vector<InstanceState> kinds(CrashRun const& run)
{
    std::vector<InstanceState> out;
    for (auto const& timed : run.states)
        out.push_back(timed.state);
    return out;
}

// Gives one entry per Exited note, in the order of the notes. A note without a code becomes an
// empty optional, so an exit with an unknown code differs from no Exited note at all, which gives
// an empty vector.
std::vector<std::optional<std::uint32_t>> exit_codes(std::vector<ActorNote> const& notes)
{
    std::vector<std::optional<std::uint32_t>> out;
    for (auto const& n : notes)
        if (auto const* exited = n.get_if<note::Exited>())
            out.push_back(exited->exit_code);
    return out;
}

/// A server for the next launch that dies during its start-up.
void next_launch_dies(ActorBench& bench)
{
    auto server = bench.processes->new_server();
    // The exit is set before the server is queued, so the process is already dead when the launch
    // hands it out.
    server->exit_with(1);
    bench.processes->spawn_answers.push(server);
}

/// A running instance whose server has just died with `code`.
struct CrashBench {
    // `bench` has to be declared before `server`: members are initialised in that order, and
    // give_live_server is called on it.
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    std::shared_ptr<FakeServer> server = bench.give_live_server();
    // Pass nullopt to leave the server alive, so that the test can choose another kind of exit or
    // none.
    explicit CrashBench(std::optional<std::int32_t> code = 1)
    {
        if (code)
            server->exit_with(*code);
    }
};

// The delay is base * 2^(count - 1), limited by the cap: with 5 ms, count 4 gives 5 * 8 = 40 ms,
// and count 5 would give 80 ms and becomes 50 ms. Count 0 is treated like count 1. Counts 63, 64
// and the largest uint32 check that a huge exponent ends at the cap and does not wrap round to a
// small delay.
TEST(CrashBackoff, doubles_from_the_base_up_to_the_cap_and_caps_an_overflow)
{
    auto policy = testing::short_policy(); // 5 ms base, 50 ms cap.
    struct Case {
        std::uint32_t count;
        std::chrono::milliseconds base;
        std::chrono::milliseconds expected;
    };
    // Half the largest value survives one doubling but not two, so count 3, which multiplies by 4,
    // overflows although its exponent is small.
    constexpr auto huge = std::chrono::milliseconds { std::numeric_limits<std::chrono::milliseconds::rep>::max() / 2 };
    for (auto const& c : std::vector<Case> { { 0, 5ms, 5ms }, { 1, 5ms, 5ms }, { 2, 5ms, 10ms }, { 4, 5ms, 40ms }, { 5, 5ms, 50ms }, { 63, 5ms, 50ms },
             { 64, 5ms, 50ms }, { std::numeric_limits<std::uint32_t>::max(), 5ms, 50ms }, { 3, huge, 50ms } }) {
        policy.backoff_base = c.base;
        EXPECT_EQ(crash_backoff(policy, c.count), c.expected) << "count " << c.count;
    }
    // The default policy gives 20 s for the third crash, which is 5 s * 4. The seventh would be 5
    // s * 64 = 320 s and is held at 300 s.
    EXPECT_EQ(crash_backoff(ActorPolicy {}, 3), 20s) << "the application's values";
    EXPECT_EQ(crash_backoff(ActorPolicy {}, 7), 300s);
}

// The bench's own server is the first crash, and the two queued ones die in turn as the second and
// third. The third crash publishes CrashLoop in place of another Crashed and launches nothing, so
// three crashes go with two launches.
TEST(HandleCrash, three_crashes_in_the_window_restart_after_the_growing_backoff_then_latch_the_crash_loop)
{
    CrashBench b;
    next_launch_dies(b.bench);
    next_launch_dies(b.bench);
    rt::log::Capture capture;
    auto run = run_crash(b.bench);
    EXPECT_EQ(run.outcome.kind, CrashOutcome::Kind::Done);
    ASSERT_EQ(kinds(run), (std::vector<InstanceState> { InstanceState::crashed(1), InstanceState::starting(), InstanceState::crashed(2),
                              InstanceState::starting(), InstanceState::crash_loop() }));
    // Entries 1 and 3 are the two Starting states, so these differences are the back-offs for
    // counts 1 and 2: 5 ms, then 5 * 2 = 10 ms.
    EXPECT_EQ(run.states[1].at - run.states[0].at, 5ms);
    EXPECT_EQ(run.states[3].at - run.states[2].at, 10ms);
    EXPECT_EQ(b.bench.processes->launches().size(), 2u) << "no restart after the loop latched";
    // The third exit is noted as well, although it latches the loop.
    EXPECT_EQ(exit_codes(b.bench.drain_notes()), (std::vector<std::optional<std::uint32_t>> { 1u, 1u, 1u }));
    EXPECT_EQ(b.bench.actor->crash_history.size(), 3u);
    EXPECT_TRUE(capture.mentions("crash loop latched; automatic restart disabled until an explicit Start"));
    auto warnings = capture.events_for("ward_core::actor::machine::crash");
    std::vector<std::string> backoffs;
    for (auto const& event : warnings)
        if (event.message == "server crashed; restarting after backoff")
            backoffs.push_back(event.field("attempt"));
    EXPECT_EQ(backoffs, (std::vector<std::string> { "1", "2" }));
}

// No launch is scripted to die, so the relaunched server stays up and each run ends in Running.
// handle_crash runs twice on the same actor, which carries crash_history from one run to the next.
TEST(HandleCrash, crashes_further_apart_than_the_window_each_count_as_the_first)
{
    CrashBench b;
    auto first = run_crash(b.bench);
    EXPECT_EQ(kinds(first), (std::vector<InstanceState> { InstanceState::crashed(1), InstanceState::starting(), InstanceState::running() }));
    ASSERT_EQ(b.bench.processes->servers().size(), 1u);
    // The first crash came before its 5 ms back-off, so adding the whole window puts it outside.
    // If it still counted, the second run would begin with Crashed(2).
    b.bench.clock.advance(b.bench.actor->policy.crash_loop_window);
    // The server that dies now is the one launched by the first run, not b.server, which was
    // already dead.
    b.bench.processes->servers()[0]->exit_with(1);
    auto second = run_crash(b.bench);
    EXPECT_EQ(kinds(second), (std::vector<InstanceState> { InstanceState::crashed(1), InstanceState::starting(), InstanceState::running() }));
    EXPECT_EQ(b.bench.actor->crash_history.size(), 1u) << "the old crash left the window";
}

// Stopped needs no unanswered probes and either exit code 0 or an unreadable code after
// shutdown_requested was set. Code 0 with two unanswered probes is a crash, and so is a readable
// failing code, even after a request.
TEST(HandleCrash, tells_a_requested_shutdown_from_a_crash)
{
    enum class Exit { Zero, One, WithoutCode, Unobserved };
    struct Case {
        char const* name;
        Exit exit;
        bool shutdown_requested;
        std::uint32_t unanswered;
        InstanceState first;
        // Empty when no code could be read; the Exited note is still expected then.
        std::optional<std::uint32_t> noted_code;
    };
    for (auto const& c : std::vector<Case> {
             { "exit code 0", Exit::Zero, false, 0, InstanceState::stopped(), 0u },
             { "exit code 0 after unanswered probes", Exit::Zero, false, 2, InstanceState::crashed(1), 0u },
             { "a failing exit code after our shutdown request", Exit::One, true, 0, InstanceState::crashed(1), 1u },
             { "an unreadable code nobody here asked for", Exit::WithoutCode, false, 0, InstanceState::crashed(1), std::nullopt },
             { "an unreadable code after our shutdown request", Exit::WithoutCode, true, 0, InstanceState::stopped(), std::nullopt },
             { "an unreadable code after our request and unanswered probes", Exit::WithoutCode, true, 1, InstanceState::crashed(1), std::nullopt },
             { "an unobserved exit", Exit::Unobserved, false, 0, InstanceState::crashed(1), std::nullopt },
         }) {
        SCOPED_TRACE(c.name);
        CrashBench b { std::nullopt };
        switch (c.exit) {
        case Exit::Zero: b.server->exit_with(0); break;
        case Exit::One: b.server->exit_with(1); break;
        case Exit::WithoutCode: b.server->exit_without_code(); break;
        case Exit::Unobserved: b.server->exit_unobserved(); break;
        }
        // Both fields feed the decision between Stopped and Crashed, so they are set before the
        // run.
        b.bench.actor->shutdown_requested = c.shutdown_requested;
        b.bench.actor->unanswered_probes = c.unanswered;
        rt::log::Capture capture;
        auto run = run_crash(b.bench);
        EXPECT_EQ(run.outcome.kind, CrashOutcome::Kind::Done);
        ASSERT_FALSE(run.states.empty());
        EXPECT_EQ(run.states[0].state, c.first);
        EXPECT_EQ(exit_codes(b.bench.drain_notes()), std::vector<std::optional<std::uint32_t>> { c.noted_code });
        bool const stopped = c.first == InstanceState::stopped();
        // The three states are Crashed, Starting and Running, as the replacement server stays up.
        EXPECT_EQ(run.states.size(), stopped ? 1u : 3u) << "a crash is restarted, a requested shutdown is not";
        EXPECT_EQ(b.bench.processes->launches().size(), stopped ? 0u : 1u);
        EXPECT_EQ(capture.mentions("the server shut down at someone else's request"), stopped);
        if (stopped) {
            EXPECT_FALSE(b.bench.actor->install_permit) << "the permit is given back";
        }
        EXPECT_EQ(capture.mentions("could not read the exit code"), !c.noted_code);
    }
}

// The root has exited but its descendants are alive, so the rest of the tree is killed first. If
// that fails, the state is Broken, the tree is kept in stuck_tree and crash_history stays empty.
// The Exited note carries the root's code in both cases.
TEST(HandleCrash, what_the_root_left_of_its_tree_is_killed_before_the_crash_counts_and_a_tree_that_outlives_it_is_parked)
{
    struct Case {
        std::string_view name;
        std::optional<core::CoreError> kill_fails; // Both attempts, when set.
        InstanceState after;
    };
    auto const unverified = core::CoreError::proc("kill unverified: job object terminated but 1 process(es) were still in it after 10s");
    for (auto const& c : std::vector<Case> {
             { "the leftovers die", std::nullopt, InstanceState::crashed(1) },
             { "the leftovers outlive the kill", unverified, InstanceState::broken("") },
         }) {
        CrashBench b { std::nullopt };
        // Without a restart the last state is the result of the crash itself and not a later
        // Running.
        b.bench.actor->auto_restart = false;
        b.server->set_descendants_alive(true);
        b.server->exit_with(137);
        if (c.kill_fails) {
            // One failing answer for each of the two attempts; with a single one the second
            // attempt would not be scripted to fail.
            b.server->kill_answers.push(core::fail(*c.kill_fails));
            b.server->kill_answers.push(core::fail(*c.kill_fails));
        }
        auto run = run_crash(b.bench);
        ASSERT_FALSE(run.states.empty()) << c.name;
        // Broken carries a reason, which same_kind leaves out of the comparison, so the empty text
        // in the table is enough.
        EXPECT_TRUE(run.states.back().state.same_kind(c.after)) << c.name << ": " << run.states.back().state.text();
        EXPECT_GE(b.server->kills(), 1u) << c.name;
        EXPECT_EQ(exit_codes(b.bench.drain_notes()), (std::vector<std::optional<std::uint32_t>> { 137u })) << c.name << ": the code the root died with";
        EXPECT_EQ(b.bench.actor->crash_history.size(), c.kill_fails ? 0u : 1u) << c.name;
        EXPECT_EQ(static_cast<bool>(b.bench.actor->stuck_tree), c.kill_fails.has_value()) << c.name;
    }
}

TEST(HandleCrash, deletes_the_reattach_record_and_drops_the_process)
{
    CrashBench b;
    auto record = b.bench.data.path / "instances" / (b.bench.actor->instance + ".runtime");
    ward::testing::write_text(record, "{}");
    // A restart would put a new process in live_process, and the last check could not tell that
    // the old one was dropped.
    b.bench.actor->auto_restart = false;
    run_crash(b.bench);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_TRUE(b.server->released());
    EXPECT_FALSE(b.bench.actor->live_process);
}

TEST(HandleCrash, a_handle_that_never_reports_the_exit_code_is_given_five_seconds_then_left_behind)
{
    CrashBench b { std::nullopt }; // The handle never reports an exit.
    b.bench.actor->auto_restart = false;
    rt::log::Capture capture;
    auto run = run_crash(b.bench);
    ASSERT_EQ(kinds(run), std::vector<InstanceState> { InstanceState::crashed(1) });
    // Crashed is published only once the wait for the exit code has run out, so its time is the
    // full five seconds.
    EXPECT_EQ(run.states[0].at, 5s);
    EXPECT_TRUE(capture.mentions("the process handle never reported an exit code for a process that is already gone"));
    EXPECT_EQ(exit_codes(b.bench.drain_notes()), std::vector<std::optional<std::uint32_t>> { std::nullopt });
    EXPECT_TRUE(b.server->released()) << "the abandoned wait gave up and dropped the handle it owned";
}

TEST(HandleCrash, without_a_process_there_is_no_exit_code_and_it_is_a_crash)
{
    // A bare bench is used because CrashBench would give the actor a live server.
    ActorBench bench { ActorBench::Options { .initial = InstanceState::running() } };
    bench.actor->auto_restart = false;
    auto run = run_crash(bench);
    EXPECT_EQ(kinds(run), std::vector<InstanceState> { InstanceState::crashed(1) });
    EXPECT_EQ(exit_codes(bench.drain_notes()), std::vector<std::optional<std::uint32_t>> { std::nullopt });
}

// SetAutoRestart stands behind Start in the queue, yet it is applied before the restart is
// decided, so the instance stays Crashed. The two settings leave the queue, while Start and
// StopForce stay parked and are not carried out here, so nothing is launched.
TEST(HandleCrash, parked_settings_take_effect_first_and_other_parked_commands_keep_their_order)
{
    CrashBench b;
    auto& actor = *b.bench.actor;
    actor.parked = { command::Start {}, command::SetAutoRestart { .enabled = false }, command::StopForce {}, command::SetRssThreshold { .mb = 2048 } };
    rt::log::Capture capture;
    auto run = run_crash(b.bench);
    EXPECT_EQ(run.outcome.kind, CrashOutcome::Kind::Done);
    EXPECT_EQ(kinds(run), std::vector<InstanceState> { InstanceState::crashed(1) });
    EXPECT_TRUE(capture.mentions("automatic restart is disabled; staying Crashed until an explicit Start"));
    EXPECT_EQ(actor.spec.rss_restart_mb, 2048u);
    EXPECT_EQ(actor.parked, (std::deque<ActorCommand> { command::Start {}, command::StopForce {} }));
    EXPECT_TRUE(b.bench.processes->launches().empty());
}

TEST(HandleCrash, automatic_restart_turned_off_during_the_backoff_leaves_it_crashed)
{
    CrashBench b;
    rt::log::Capture capture;
    // At 2 ms the 5 ms back-off is still running, so the setting arrives after the crash was
    // counted but before the launch.
    auto run = run_crash(b.bench, Late { 2ms, command::SetAutoRestart { .enabled = false } });
    EXPECT_EQ(run.outcome.kind, CrashOutcome::Kind::Done);
    EXPECT_EQ(kinds(run), std::vector<InstanceState> { InstanceState::crashed(1) });
    EXPECT_TRUE(b.bench.processes->launches().empty());
    EXPECT_FALSE(b.bench.actor->auto_restart);
    EXPECT_EQ(b.bench.actor->cells->received_commands.load(), 1u);
    EXPECT_TRUE(capture.mentions("automatic restart was disabled during the crash backoff; staying Crashed until an explicit Start"));
}

TEST(HandleCrash, a_threshold_set_during_the_backoff_is_applied_and_the_restart_keeps_its_time)
{
    CrashBench b;
    // Sent 3 ms into the 5 ms back-off: if the command started the wait afresh, Starting would
    // follow 8 ms after Crashed.
    auto run = run_crash(b.bench, Late { 3ms, command::SetRssThreshold { .mb = 4096 } });
    EXPECT_EQ(run.outcome.kind, CrashOutcome::Kind::Done);
    ASSERT_EQ(kinds(run), (std::vector<InstanceState> { InstanceState::crashed(1), InstanceState::starting(), InstanceState::running() }));
    EXPECT_EQ(run.states[1].at - run.states[0].at, 5ms) << "the same back-off, not a new one from the command";
    EXPECT_EQ(b.bench.actor->spec.rss_restart_mb, 4096u);
    EXPECT_EQ(b.bench.actor->cells->received_commands.load(), 1u);
}

TEST(HandleCrash, a_stop_during_the_backoff_interrupts_it_with_no_restart)
{
    CrashBench b;
    auto run = run_crash(b.bench, Late { 2ms, command::StopGraceful {} });
    EXPECT_EQ(run.outcome.kind, CrashOutcome::Kind::Interrupted);
    // handle_crash does not carry out the stop itself. It hands the command back in the outcome
    // for its caller, and the state is still Crashed at that point.
    EXPECT_EQ(run.outcome.command, ActorCommand { command::StopGraceful {} });
    EXPECT_EQ(kinds(run), std::vector<InstanceState> { InstanceState::crashed(1) });
    EXPECT_EQ(b.bench.state(), InstanceState::crashed(1));
    EXPECT_TRUE(b.bench.processes->launches().empty());
    EXPECT_EQ(b.bench.actor->cells->received_commands.load(), 1u);
}

TEST(HandleCrash, a_mailbox_closed_during_the_backoff_ends_it)
{
    CrashBench b;
    b.bench.handle.reset(); // The last sender goes.
    // No Late is passed, so the recorder holds no sender that would keep the mailbox open.
    auto run = run_crash(b.bench);
    EXPECT_EQ(run.outcome.kind, CrashOutcome::Kind::MailboxClosed);
    EXPECT_TRUE(b.bench.processes->launches().empty());
}

} // namespace
} // namespace ward::instance::crash_tests
