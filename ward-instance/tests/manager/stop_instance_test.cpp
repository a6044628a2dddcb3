/*
 * Runs stop_instance against scripted actors on a manual clock and checks the returned row, the
 * commands the actor took, their times and the log. A StopRun holds one stop: stop() starts an
 * actor from a script and passes its handle to stop_handle(), which marks the start and drives the
 * coroutine to its end. The tests follow the escalation from StopGraceful, through StopForce once
 * the budget is spent, to Shutdown, then cover actors that outlive Shutdown or are gone
 * beforehand. Texts are compared word for word, so rewording a message means changing it here too.
 */
#include "manager/scripted_actor.h"

#include <gtest/gtest.h>
#include <ward/instance/manager/stop_instance.h>
#include <ward/rt/log.h>

namespace ward::instance::stop_instance_tests {
namespace {

using namespace std::chrono_literals;
using testing::ActorScript;
using testing::Reaction;
using Kind = StopOutcome::Kind;

core::InstanceId const alpha_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");

// Log counts match the whole message, so a changed word here would turn the checks for zero events
// into checks that cannot fail.
constexpr std::string_view out_of_budget = "graceful stop ran out of budget; forcing the process tree down";
constexpr std::string_view no_exit = "actor task did not exit in time";
// Used both as a complete failure text and as the first half of the longer one for an actor that
// also outlives Shutdown.
constexpr std::string_view never_acted = "the server never acted on the forced kill, so nothing was ever forced; it may still be running";

/// A graceful stop the way the actor runs one when nothing goes wrong.
Reaction clean_drain()
{
    return { { InstanceState::stopping(StopPhase::Announcing), InstanceState::stopping(StopPhase::Saving),
        InstanceState::stopping(StopPhase::AwaitingExit), InstanceState::stopping(StopPhase::VerifyingSave), InstanceState::stopped() } };
}

/// One stop of one scripted actor, timed on a manual clock, with the log it wrote.
struct StopRun {
    rt::ManualClock clock; // Outlives the context, whose pending tasks may still wait on it.
    boost::asio::io_context io;
    rt::log::Capture capture;
    std::optional<testing::ScriptedActor> actor;
    // Declared after the clock because its initializer reads it; stop_handle() sets it again when
    // the stop really begins.
    rt::Clock::SteadyTime started { clock.now() };

    ShutdownRow stop(InstanceState initial, ActorScript script, std::chrono::milliseconds budget = 20s)
    {
        actor.emplace(testing::start_scripted_actor(io.get_executor(), clock, std::move(initial), std::move(script)));
        return stop_handle(actor->handle, budget);
    }
    // Takes any handle, so a test can pass one whose actor has already ended. It leaves the actor
    // member empty, so taken() and seconds_until() are only usable after stop().
    ShutdownRow stop_handle(ActorHandle handle, std::chrono::milliseconds budget = 20s)
    {
        started = clock.now();
        return testing::drive(io, clock, 100ms, stop_instance("alpha", budget, std::move(handle), alpha_id, clock));
    }
    std::vector<CommandKind> taken() const { return actor->taken->kinds(); }
    std::size_t logged(std::string_view message) const
    {
        auto const events = capture.events();
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](auto const& event) { return event.message == message; }));
    }
    /// Seconds from the start of the stop to when the actor took its first command of the kind.
    double seconds_until(CommandKind kind) const
    {
        // A command that was never taken fails the test here and yields -1, which no expected time
        // comes near, instead of reading an empty optional.
        auto when = actor->taken->first(kind);
        EXPECT_TRUE(when) << "never took " << command_kind_name(kind);
        return when ? std::chrono::duration<double>(*when - started).count() : -1;
    }
};

// None of these states has a server to bring down, so the row says already stopped and Shutdown is
// the only command sent. The closed mailbox shows that the stop did not return before the actor
// had ended.
TEST(StopInstance, a_settled_instance_is_already_stopped_and_its_actor_is_still_told_to_end)
{
    InstanceState const settled[] { InstanceState::stopped(), InstanceState::installing(), InstanceState::not_installed(),
        InstanceState::crashed(1), InstanceState::crash_loop(), InstanceState::broken("the server files are missing") };
    for (auto const& state : settled) {
        StopRun run;
        auto row = run.stop(state, {});
        EXPECT_EQ(row, (ShutdownRow { "alpha", StopOutcome::already_stopped(), alpha_id })) << state.text();
        EXPECT_EQ(run.taken(), std::vector { CommandKind::Shutdown }) << "no StopGraceful for " << state.text();
        EXPECT_TRUE(run.actor->handle.mailbox.is_closed()) << "the stop waited for the actor's end";
    }
}

// The outcome depends on the states seen on the way, not just the last one. Passing through the
// Force phase makes it Forced even though the stop itself sent no StopForce, while a crash, or an
// actor that ends while still Saving, counts as Stopped.
TEST(StopInstance, a_drain_that_settles_within_the_budget_is_stopped_or_forced_by_what_the_actor_went_through)
{
    struct Case {
        char const* what;
        Reaction drain;
        Kind expected;
    };
    Case const cases[] {
        { "the usual phases", clean_drain(), Kind::Stopped },
        { "the actor's own forced phase",
            { { InstanceState::stopping(StopPhase::Saving), InstanceState::stopping(StopPhase::Force), InstanceState::stopped() } }, Kind::Forced },
        { "a crash during the drain", { { InstanceState::stopping(StopPhase::Saving), InstanceState::crashed(1) } }, Kind::Stopped },
        { "an actor that ends mid-drain", { { InstanceState::stopping(StopPhase::Saving) }, true }, Kind::Stopped },
    };
    for (auto const& c : cases) {
        StopRun run;
        auto row = run.stop(InstanceState::running(), { .on = { { CommandKind::StopGraceful, { c.drain } } } });
        EXPECT_EQ(row.outcome.kind, c.expected) << c.what << ": " << row.outcome.display();
        EXPECT_EQ(run.logged(out_of_budget), 0u) << c.what;
        EXPECT_EQ(run.logged(no_exit), 0u) << c.what;
        EXPECT_FALSE(run.actor->taken->first(CommandKind::StopForce)) << c.what;
    }
}

TEST(StopInstance, a_server_that_ignores_the_graceful_stop_is_forced_once_the_budget_runs_out_with_one_warning)
{
    StopRun run;
    // StopGraceful has no scripted reaction, so the actor takes it and stays Running until the
    // budget is gone; only StopForce moves it.
    ActorScript script { .on = { { CommandKind::StopForce, { { { InstanceState::stopping(StopPhase::Force), InstanceState::stopped() } } } } } };
    auto row = run.stop(InstanceState::running(), std::move(script), 20s);
    EXPECT_EQ(row.outcome, StopOutcome::forced());
    EXPECT_EQ(run.taken(), (std::vector { CommandKind::StopGraceful, CommandKind::StopForce, CommandKind::Shutdown }));
    EXPECT_NEAR(run.seconds_until(CommandKind::StopForce), 20.0, 0.5) << "forced right after the budget";
    // Fatal on purpose: with exactly one such event, the search below cannot return the end
    // iterator that the next checks would dereference.
    ASSERT_EQ(run.logged(out_of_budget), 1u);
    auto const events = run.capture.events();
    auto warning = std::find_if(events.begin(), events.end(), [](auto const& event) { return event.message == out_of_budget; });
    EXPECT_EQ(warning->level, rt::log::Level::Warn);
    EXPECT_EQ(warning->target, "ward_core::manager::registry");
    EXPECT_EQ(warning->field("budget_secs"), "20");
    EXPECT_EQ(warning->field("slug"), "alpha");
    EXPECT_EQ(warning->field("instance"), alpha_id.text());
}

// Each wait after the budget has its own limit, so Shutdown comes at a known time. An actor that
// ignores StopForce gets it at 20 + 30 + 30 = 80 s, one that enters the Force phase but stays
// there at 20 + 1 + 30 = 51 s.
TEST(StopInstance, a_forced_kill_that_does_not_bring_the_server_down_fails_after_the_fixed_limits)
{
    struct Case {
        char const* what;
        // Empty means that StopForce is taken but changes no state, which is what separates the
        // two failure texts.
        std::deque<Reaction> on_force;
        std::string_view text;
        double shutdown_after_secs; // From the start of the stop; the budget is 20 s.
    };
    Case const cases[] {
        { "never acts", {}, never_acted, 20 + 30 + 30 },
        { "acts and stays up", { { { InstanceState::stopping(StopPhase::Force) } } }, "the server did not go down even after a forced kill", 20 + 1 + 30 },
    };
    for (auto const& c : cases) {
        StopRun run;
        auto row = run.stop(InstanceState::running(), { .on = { { CommandKind::StopForce, c.on_force } } }, 20s);
        EXPECT_EQ(row.outcome, StopOutcome::failed(std::string { c.text })) << c.what;
        EXPECT_NEAR(run.seconds_until(CommandKind::Shutdown), c.shutdown_after_secs, 0.5) << c.what;
        EXPECT_EQ(run.logged(no_exit), 0u) << c.what << ": the actor still ends on Shutdown";
    }
}

// The rows that would have read already stopped, stopped and forced all become failures, because
// an actor that is still running leaves the end unconfirmed. The last case has failed already, so
// its text is kept and the missing exit is appended to it.
TEST(StopInstance, an_actor_that_outlives_shutdown_turns_every_outcome_into_a_failure)
{
    struct Case {
        InstanceState initial;
        ActorScript script;
        std::string text;
    };
    Case const cases[] {
        { InstanceState::stopped(), {}, "the instance stopped but its actor task did not exit" },
        { InstanceState::running(), { .on = { { CommandKind::StopGraceful, { clean_drain() } } } }, "the instance stopped but its actor task did not exit" },
        { InstanceState::running(), { .on = { { CommandKind::StopForce, { { { InstanceState::stopped() } } } } } },
            "its process tree was killed but its actor task did not exit, so this instance was never confirmed down" },
        { InstanceState::running(), {}, std::string { never_acted } + "; and its actor task did not exit either" },
    };
    // Copied, since the table is const and the script is changed below.
    for (auto c : cases) {
        c.script.exits_on_shutdown = false;
        StopRun run;
        auto row = run.stop(c.initial, c.script);
        EXPECT_EQ(row.outcome, StopOutcome::failed(c.text)) << c.initial.text();
        EXPECT_EQ(run.logged(no_exit), 1u) << c.text;
        // Shutdown stays the last command: nothing further is sent to an actor that ignores it.
        EXPECT_EQ(run.actor->taken->kinds().back(), CommandKind::Shutdown);
    }
}

// The last state the handle shows is Running, so a server may have been left behind and the stop
// cannot report success. No time passes on the clock, as there is no actor left to wait for.
TEST(StopInstance, an_actor_gone_before_the_stop_fails_at_once_with_the_process_error)
{
    StopRun run;
    auto row = run.stop_handle(testing::ended_actor_handle(InstanceState::running()));
    EXPECT_EQ(row.outcome, StopOutcome::failed("process error: instance " + alpha_id.text() + ": its actor task is no longer running"));
    EXPECT_EQ(run.clock.now(), run.started) << "nothing was waited for";
    EXPECT_EQ(run.logged(no_exit), 0u);
}

// The same ended actor, but its last state is Stopped, which is enough for a good outcome without
// any command being delivered.
TEST(StopInstance, an_actor_gone_while_settled_is_already_stopped)
{
    StopRun run;
    auto row = run.stop_handle(testing::ended_actor_handle(InstanceState::stopped()));
    EXPECT_EQ(row.outcome, StopOutcome::already_stopped());
    EXPECT_EQ(run.clock.now(), run.started) << "a closed mailbox is the actor's end";
}

} // namespace
} // namespace ward::instance::stop_instance_tests
