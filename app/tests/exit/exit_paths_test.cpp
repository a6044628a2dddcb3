// The close request, its watchdog, save and close, keep running and the run-event hook over a shortened policy.

#include "exit_bench.h"

#include <hostwarden/exit/session_end.h>
#include <hostwarden/session_end/session_monitor.h>
#include <hostwarden/shell/run_event.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace exit_paths_tests {
namespace {

using namespace std::chrono_literals;

using namespace hostwarden::exit;
using hostwarden::exit::testing::ExitBench;
using hostwarden::exit::testing::WithState;
using ward::instance::InstanceState;
using ward::instance::StopPhase;
using ward::instance::UpdatePhase;

// Runs the ways out of the app against an `ExitBench`, which brings the app handle, a window that
// records what it is sent, the coordinator and the exit codes. A test triggers one path, waits for
// an exit code or for the background tasks to go idle, and then reads phase, prompts, saves and
// log messages. The waiting matters because shutdowns and watchdogs run as tasks beside the test.
// `count_messages` compares whole messages, so a reworded log line has to be changed here too,
// including where the expected count is zero.
std::size_t count_messages(ward::rt::log::Capture const& capture, std::string_view message)
{
    std::size_t count = 0;
    for (auto const& event : capture.events())
        count += event.message == message;
    return count;
}

TEST(ExitCounts, each_state_lands_in_its_bucket_and_settled_ones_nowhere)
{
    ExitBench bench;
    bench.add("running", InstanceState::running());
    bench.add("installing", InstanceState::installing());
    bench.add("updating", InstanceState::updating(UpdatePhase::SteamCmd));
    bench.add("starting", InstanceState::starting());
    bench.add("stopping", InstanceState::stopping(StopPhase::Saving));
    bench.add("crashed", InstanceState::crashed(2));
    bench.add("stopped", InstanceState::stopped());
    bench.add("broken", InstanceState::broken("gone"));
    // Installing and updating share one bucket, as do starting and stopping, while crashed,
    // stopped and broken are left out: five of the eight instances are counted.
    EXPECT_EQ(live_instance_counts(*bench.app), (AppExitRequested { .running = 1, .updating = 2, .busy = 2 }));

    // Without instance state the result is empty rather than three zeros; the prompt test below
    // shows that the window is then sent zeros.
    ExitBench empty { WithState::No };
    EXPECT_FALSE(live_instance_counts(*empty.app).has_value());
}

TEST(CloseRequest, two_clicks_send_one_prompt_with_zero_counts_and_start_one_watchdog)
{
    ExitBench bench { WithState::No };
    // False means that the window must stay open. The second click finds a prompt already up and
    // answers the same without sending another.
    EXPECT_FALSE(ask_window_to_exit(bench.app));
    EXPECT_FALSE(ask_window_to_exit(bench.app));
    ASSERT_EQ(bench.prompts(), 1u);
    EXPECT_EQ(bench.window->sent().front().second, (nlohmann::json { { "running", 0 }, { "updating", 0 }, { "busy", 0 } }));
    // The one active task is the first prompt's watchdog, still waiting for its deadline.
    EXPECT_EQ(bench.app->tasks->active(), 1u);
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::PromptSent);
}

TEST(CloseRequest, the_window_closes_when_leaving_or_without_a_coordinator_and_stays_while_shutting_down)
{
    ExitBench leaving { WithState::No };
    leaving.coordinator->begin_shutdown();
    EXPECT_FALSE(ask_window_to_exit(leaving.app));
    // ShuttingDown keeps the window open while work may still be going on; Leaving is the phase in
    // which a close request is let through.
    leaving.coordinator->transition(ExitPhase::ShuttingDown, ExitPhase::Leaving);
    EXPECT_TRUE(ask_window_to_exit(leaving.app));
    EXPECT_EQ(leaving.prompts(), 0u);

    // An empty state map holds no coordinator, so there is nothing to ask and the window may close
    // at once.
    hostwarden::commands::StateMap bare;
    auto app = make_app_handle(bare, leaving.runtime.executor(), [](int) {});
    EXPECT_TRUE(ask_window_to_exit(app));
}

TEST(Watchdog, an_unacknowledged_prompt_shuts_down_once_after_the_acknowledgment_budget)
{
    ward::rt::log::Capture capture;
    // The first value is the acknowledgment budget, the second the answer budget. Nothing
    // acknowledges here, so the short 50ms decides and the 10s never comes into play.
    ExitBench bench { WithState::No, ExitBench::with_deadlines(50ms, 10s) };
    ask_window_to_exit(bench.app);
    ASSERT_TRUE(bench.exits->wait_for(1));
    EXPECT_EQ(bench.exits->codes(), std::vector<int> { 0 });
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Leaving);
    EXPECT_EQ(count_messages(capture, "the window never acknowledged the exit prompt; shutting down without it"), 1u);
}

TEST(Watchdog, an_acknowledged_prompt_left_unanswered_shuts_down_after_the_answer_budget)
{
    ward::rt::log::Capture capture;
    // The long first budget leaves time to acknowledge before that deadline is checked; the short
    // second one keeps the test quick.
    ExitBench bench { WithState::No, ExitBench::with_deadlines(1s, 100ms) };
    // Taken before the click, so the measured span cannot come out shorter than the watchdog's own
    // wait.
    auto const clicked = std::chrono::steady_clock::now();
    ask_window_to_exit(bench.app);
    EXPECT_TRUE(bench.coordinator->acknowledge());
    EXPECT_TRUE(bench.coordinator->acknowledge()); // Twice during a prompt: true both times.
    ASSERT_TRUE(bench.exits->wait_for(1));
    // The budgets run one after the other, and an early acknowledgment does not shorten the first:
    // the exit comes no sooner than 1s + 100ms = 1.1s after the click.
    EXPECT_GE(std::chrono::steady_clock::now() - clicked, bench.app->policy.ack_budget + bench.app->policy.answer_budget);
    EXPECT_EQ(count_messages(capture, "the window never acknowledged the exit prompt; shutting down without it"), 0u);
    EXPECT_EQ(count_messages(capture, "the exit prompt was acknowledged and then never answered; treating the window as gone and shutting down gracefully"), 1u);
}

TEST(Watchdog, a_cancelled_prompts_watchdog_stays_inert_and_the_new_prompt_has_its_own)
{
    ward::rt::log::Capture capture;
    ExitBench bench { WithState::No, ExitBench::with_deadlines(1s, 200ms) };
    ask_window_to_exit(bench.app);
    bench.coordinator->acknowledge();
    // Comes while the first watchdog is still waiting. That one belongs to generation 1, and the
    // prompt sent next is generation 2, so its later claim is refused.
    EXPECT_TRUE(bench.coordinator->cancel());
    ask_window_to_exit(bench.app);
    bench.coordinator->acknowledge();
    ASSERT_TRUE(bench.exits->wait_for(1));
    // Waits for both watchdogs to finish; checking right after the first exit could miss a second
    // one still on its way.
    ASSERT_TRUE(bench.app->tasks->wait_idle(ward::testing::eventually_budget));
    EXPECT_EQ(bench.exits->codes().size(), 1u);
    EXPECT_EQ(bench.prompts(), 2u);
    EXPECT_EQ(count_messages(capture, "the exit prompt was acknowledged and then never answered; treating the window as gone and shutting down gracefully"), 1u);
}

TEST(CloseRequest, a_refused_prompt_is_a_warning_and_a_graceful_shutdown)
{
    ward::rt::log::Capture capture;
    ExitBench bench { WithState::No };
    // Must be set before the request, so that sending the prompt itself fails.
    bench.window->refusing = true;
    // Even with the prompt refused the window is not allowed to close by itself; the shutdown that
    // follows ends the app.
    EXPECT_FALSE(ask_window_to_exit(bench.app));
    ASSERT_TRUE(bench.exits->wait_for(1));
    EXPECT_EQ(count_messages(capture, "could not ask the window about exiting; shutting down"), 1u);
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Leaving);
}

TEST(SaveAndClose, of_two_detached_shutdowns_one_runs_and_without_a_coordinator_the_exit_comes_at_once)
{
    ExitBench bench;
    spawn_shutdown_and_exit(bench.app);
    spawn_shutdown_and_exit(bench.app);
    // Lets the losing shutdown finish as well, so a second exit code would be seen in the check
    // below.
    ASSERT_TRUE(bench.app->tasks->wait_idle(ward::testing::eventually_budget));
    EXPECT_EQ(bench.exits->codes(), std::vector<int> { 0 });
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Leaving);

    hostwarden::commands::StateMap bare;
    // Declared before the handle whose exit callback refers to it, so it outlives that callback.
    std::vector<int> codes;
    auto app = make_app_handle(bare, bench.runtime.executor(), [&codes](int code) { codes.push_back(code); });
    bench.run(shutdown_and_exit(app));
    EXPECT_EQ(codes, std::vector<int> { 0 });
}

TEST(KeepRunning, saves_each_live_world_once_then_leaves_with_the_servers_running)
{
    ward::rt::log::Capture capture;
    ExitBench bench;
    auto running = bench.add("running", InstanceState::running());
    // A server that is already stopping still counts as live and gets its save; only the stopped
    // one is passed over.
    auto stopping = bench.add("stopping", InstanceState::stopping(StopPhase::Announcing));
    auto stopped = bench.add("stopped", InstanceState::stopped());
    // An empty result means there was no refusal; otherwise it holds the text explaining why the
    // app cannot leave.
    EXPECT_FALSE(bench.run(close_keep_running(bench.app)).has_value());
    EXPECT_EQ(bench.controls[running.id]->saves, 1);
    EXPECT_EQ(bench.controls[stopping.id]->saves, 1);
    EXPECT_EQ(bench.controls[stopped.id]->saves, 0);
    EXPECT_EQ(bench.exits->codes(), std::vector<int> { 0 });
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Leaving);
    auto events = capture.events_for("hostwarden_lib::exit");
    auto leaving = std::find_if(events.begin(), events.end(), [](auto const& e) { return e.message.starts_with("closing Hostwarden and leaving"); });
    ASSERT_NE(leaving, events.end());
    // One save each for the running and the stopping server; captured fields are compared as text.
    EXPECT_EQ(leaving->field("saved"), "2");
}

TEST(KeepRunning, an_update_that_starts_during_the_saves_refuses_and_leaves_the_coordinator_alone)
{
    ExitBench bench;
    auto running = bench.add("running", InstanceState::running());
    // Called on the coordinator directly, which sets the phase but sends nothing to the window.
    // The prompt counted at the end therefore comes from the refusal.
    bench.coordinator->request_close();
    bench.coordinator->acknowledge();
    auto& puppet = bench.puppets.back();
    // Flips the state from inside the save, so nothing is updating when the call begins and only a
    // look at the states after the saves can find it.
    bench.controls[running.id]->on_save = [&puppet] { puppet.states.set(InstanceState::updating(UpdatePhase::SteamCmd)); };
    auto refusal = bench.run(close_keep_running(bench.app));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "Hostwarden cannot leave the servers running: 1 of them started installing or updating while this prompt was open, and a "
                        "Steam download is part of Hostwarden and stops when it does. Wait for it to finish, or choose Save and close.");
    EXPECT_EQ(bench.controls[running.id]->saves, 1);
    // The refusal claims nothing, so the user's prompt is still open and can be answered in
    // another way.
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::PromptAcknowledged);
    EXPECT_TRUE(bench.exits->codes().empty());
    ASSERT_EQ(bench.prompts(), 1u);
    // The window is sent fresh counts with the refusal, now showing the one update.
    EXPECT_EQ(bench.window->sent().back().second["updating"], 1);
}

TEST(RunEvents, an_exit_request_is_prevented_and_saved_and_closed_unless_committed)
{
    struct Case {
        char const* name;
        ExitPhase phase;
        bool prevented;
    };
    Case const cases[] = {
        { "open", ExitPhase::Open, true },
        { "prompt sent", ExitPhase::PromptSent, true },
        { "prompt acknowledged", ExitPhase::PromptAcknowledged, true },
        { "drain incomplete", ExitPhase::UpdateDrainIncomplete, true },
        { "drained", ExitPhase::UpdateDrained, true },
        { "shutting down", ExitPhase::ShuttingDown, false },
        { "leaving", ExitPhase::Leaving, false },
    };
    // No session end is ever reported to this monitor, so the handler treats each event as an
    // ordinary exit request.
    hostwarden::session_end::SessionMonitor quiet;
    for (auto const& c : cases) {
        ward::rt::log::Capture capture;
        ExitBench bench { WithState::No };
        // Driving the coordinator directly starts no watchdog, so a task seen later can only come
        // from the handled event.
        if (c.phase == ExitPhase::PromptSent || c.phase == ExitPhase::PromptAcknowledged)
            bench.coordinator->request_close();
        if (c.phase == ExitPhase::PromptAcknowledged)
            bench.coordinator->acknowledge();
        if (c.phase != ExitPhase::Open && c.phase != ExitPhase::PromptSent && c.phase != ExitPhase::PromptAcknowledged) {
            bench.coordinator->begin_shutdown();
            // For the ShuttingDown case source and target are the same, which leaves the phase
            // where `begin_shutdown` put it.
            bench.coordinator->transition(ExitPhase::ShuttingDown, c.phase);
        }
        hostwarden::shell::RunEvent event { hostwarden::shell::RunEvent::Kind::ExitRequested, 0, false };
        // The handler answers through the event itself, by setting `prevent`.
        handle_run_event(bench.app, event, quiet);
        EXPECT_EQ(event.prevent, c.prevented) << c.name;
        ASSERT_TRUE(bench.app->tasks->wait_idle(ward::testing::eventually_budget)) << c.name;
        // A prevented request starts one shutdown, which exits once. In a committed phase the
        // handler starts none, so no code appears, because the exit already under way is left to
        // finish.
        EXPECT_EQ(bench.exits->codes().size(), c.prevented ? 1u : 0u) << c.name;
        EXPECT_EQ(count_messages(capture, "exit requested with no answer from the window; shutting servers down first"), c.prevented ? 1u : 0u) << c.name;
    }

    hostwarden::shell::RunEvent event { hostwarden::shell::RunEvent::Kind::ExitRequested, 0, false };
    // With no app handle there is nothing to save, and the exit is let through.
    handle_run_event(nullptr, event, quiet);
    EXPECT_FALSE(event.prevent);
}

TEST(RunEvents, the_loops_end_without_a_session_end_does_nothing)
{
    ExitBench bench;
    bench.add("running", InstanceState::running());
    hostwarden::session_end::SessionMonitor quiet;
    hostwarden::shell::RunEvent event { hostwarden::shell::RunEvent::Kind::LoopExiting, 0, false };
    handle_run_event(bench.app, event, quiet);
    EXPECT_EQ(bench.coordinator->phase(), ExitPhase::Open);
    // The running server would have been saved had the loop's end been taken for a session end.
    EXPECT_EQ(bench.controls.begin()->second->saves, 0);
}

} // namespace
} // namespace exit_paths_tests
