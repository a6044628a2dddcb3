// The coordinator's whole transition table through its public operations.

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <hostwarden/exit/exit_coordinator.h>
#include <thread>

namespace exit_coordinator_tests {
namespace {

using hostwarden::exit::CloseDecision;
using hostwarden::exit::ExitCoordinator;
using hostwarden::exit::ExitPhase;
using hostwarden::exit::WatchdogDeadline;

// Exercises the exit coordinator as a bare state machine, with no window or timer: tests drive it
// by public calls, then compare the answer and the phase left behind. `enter` brings a fresh
// coordinator to a starting phase, and the table test applies one operation per row to each of
// them. The order of this array is the index shared by `Row::answers` and `Row::after`, so a
// reordering or a new phase means editing every row. The later tests cover what phases alone
// cannot show: prompt generations, watchdog deadlines and competing claims.
constexpr std::array all_phases { ExitPhase::Open, ExitPhase::PromptSent, ExitPhase::PromptAcknowledged, ExitPhase::ShuttingDown,
                                  ExitPhase::UpdateDrainIncomplete, ExitPhase::UpdateDrained, ExitPhase::Leaving };

// Drives a fresh coordinator into the phase through the operations the ways out use.
void enter(ExitCoordinator& coordinator, ExitPhase phase)
{
    // There is no default branch and the results of the calls are dropped, so a phase that is not
    // reached shows up only in the caller's check of `phase()`.
    switch (phase) {
    case ExitPhase::Open: return;
    case ExitPhase::PromptSent: coordinator.request_close(); return;
    // The acknowledgment is accepted only while a prompt is up, so the close request has to come
    // first.
    case ExitPhase::PromptAcknowledged: coordinator.request_close(); coordinator.acknowledge(); return;
    case ExitPhase::ShuttingDown: coordinator.begin_shutdown(); return;
    // `transition` moves only when the current phase equals its first argument. From Open it would
    // be refused, which is why `begin_shutdown` precedes it here and in the two cases below.
    case ExitPhase::UpdateDrainIncomplete: coordinator.begin_shutdown(); coordinator.transition(ExitPhase::ShuttingDown, phase); return;
    case ExitPhase::UpdateDrained: coordinator.begin_shutdown(); coordinator.transition(ExitPhase::ShuttingDown, phase); return;
    case ExitPhase::Leaving: coordinator.begin_shutdown(); coordinator.transition(ExitPhase::ShuttingDown, phase); return;
    }
}

struct Row {
    char const* operation;
    // Reduces each operation to one yes or no. A close decision has more than two outcomes, so it
    // takes two rows, one asking for Prompt and one for Close.
    std::function<bool(ExitCoordinator&)> apply;
    // Per phase of `all_phases`: the answer and the phase after.
    std::array<bool, 7> answers;
    std::array<ExitPhase, 7> after;
};

TEST(ExitCoordinator, every_operation_moves_every_phase_as_the_table_says)
{
    using P = ExitPhase;
    // Read a row by column: index 4 is UpdateDrainIncomplete, so a close request there prompts
    // (true) and ends in PromptSent. Where both close request rows say false, as for PromptSent,
    // PromptAcknowledged and ShuttingDown, the request neither prompts nor closes and the phase
    // stays put. A false answer usually goes with an unchanged phase, but the "closes" row still
    // moves Open to PromptSent, because its false only means the decision was of another kind.
    Row const rows[] = {
        { "close request (prompts)", [](ExitCoordinator& c) { return c.request_close().kind == CloseDecision::Kind::Prompt; },
          { true, false, false, false, true, true, false },
          { P::PromptSent, P::PromptSent, P::PromptAcknowledged, P::ShuttingDown, P::PromptSent, P::PromptSent, P::Leaving } },
        { "close request (closes)", [](ExitCoordinator& c) { return c.request_close().kind == CloseDecision::Kind::Close; },
          { false, false, false, false, false, false, true },
          { P::PromptSent, P::PromptSent, P::PromptAcknowledged, P::ShuttingDown, P::PromptSent, P::PromptSent, P::Leaving } },
        { "app_exit_ack", [](ExitCoordinator& c) { return c.acknowledge(); },
          { false, true, true, false, false, false, false },
          { P::Open, P::PromptAcknowledged, P::PromptAcknowledged, P::ShuttingDown, P::UpdateDrainIncomplete, P::UpdateDrained, P::Leaving } },
        { "app_exit_cancel", [](ExitCoordinator& c) { return c.cancel(); },
          { false, true, true, false, false, false, false },
          { P::Open, P::Open, P::Open, P::ShuttingDown, P::UpdateDrainIncomplete, P::UpdateDrained, P::Leaving } },
        { "begin_shutdown", [](ExitCoordinator& c) { return c.begin_shutdown(); },
          { true, true, true, false, true, true, false },
          { P::ShuttingDown, P::ShuttingDown, P::ShuttingDown, P::ShuttingDown, P::ShuttingDown, P::ShuttingDown, P::Leaving } },
        { "is_committed", [](ExitCoordinator& c) { return c.is_committed(); },
          { false, false, false, true, false, false, true },
          { P::Open, P::PromptSent, P::PromptAcknowledged, P::ShuttingDown, P::UpdateDrainIncomplete, P::UpdateDrained, P::Leaving } },
        { "installer go-ahead", [](ExitCoordinator& c) { return c.transition(P::UpdateDrained, P::Leaving); },
          { false, false, false, false, false, true, false },
          { P::Open, P::PromptSent, P::PromptAcknowledged, P::ShuttingDown, P::UpdateDrainIncomplete, P::Leaving, P::Leaving } },
        { "installer did not start", [](ExitCoordinator& c) { return c.transition({ P::UpdateDrained, P::Leaving }, P::Open); },
          { false, false, false, false, false, true, true },
          { P::Open, P::PromptSent, P::PromptAcknowledged, P::ShuttingDown, P::UpdateDrainIncomplete, P::Open, P::Open } },
        { "session end after its flush", [](ExitCoordinator& c) { return c.transition(P::ShuttingDown, P::Open); },
          { false, false, false, true, false, false, false },
          { P::Open, P::PromptSent, P::PromptAcknowledged, P::Open, P::UpdateDrainIncomplete, P::UpdateDrained, P::Leaving } },
    };
    for (auto const& row : rows) {
        for (std::size_t i = 0; i < all_phases.size(); ++i) {
            // Operations change the phase, so each cell of the table needs its own coordinator.
            ExitCoordinator coordinator;
            enter(coordinator, all_phases[i]);
            // Stops the test if the setup missed its phase, since the row's expectations would
            // then be compared with the wrong column.
            ASSERT_EQ(coordinator.phase(), all_phases[i]);
            EXPECT_EQ(row.apply(coordinator), row.answers[i]) << row.operation << " from " << exit_phase_name(all_phases[i]);
            // Has to follow the check above, because it is `apply` inside that check that moves
            // the phase.
            EXPECT_EQ(coordinator.phase(), row.after[i]) << row.operation << " from " << exit_phase_name(all_phases[i]);
        }
    }
}

TEST(ExitCoordinator, a_close_request_that_prompts_starts_a_new_generation_and_one_that_prevents_does_not)
{
    ExitCoordinator coordinator;
    EXPECT_EQ(coordinator.request_close().generation, 1u);
    // The phase is now PromptSent, so this second request is held back and the generation read
    // below is still 1.
    EXPECT_EQ(coordinator.request_close().kind, CloseDecision::Kind::Prevent);
    EXPECT_EQ(coordinator.generation(), 1u);
    // Returns to Open; without it the next request would be prevented again and no second
    // generation would start.
    coordinator.cancel();
    EXPECT_EQ(coordinator.request_close().generation, 2u);
}

TEST(ExitCoordinator, a_watchdog_claims_only_for_its_own_generation_and_deadline)
{
    struct Case {
        char const* name;
        bool acknowledge;
        // When set, the first prompt is cancelled and another one sent before the claim is made.
        bool newer_prompt;
        WatchdogDeadline deadline;
        bool claims;
    };
    // Acknowledging defeats only the first deadline. The superseded case leaves its newer prompt
    // unacknowledged at the second deadline, a situation that does claim in the row before it, so
    // its refusal comes from the generation alone.
    Case const cases[] = {
        { "unacknowledged, first deadline", false, false, WatchdogDeadline::Acknowledgment, true },
        { "acknowledged, first deadline", true, false, WatchdogDeadline::Acknowledgment, false },
        { "acknowledged, second deadline", true, false, WatchdogDeadline::Answer, true },
        { "unacknowledged, second deadline", false, false, WatchdogDeadline::Answer, true },
        { "superseded, second deadline", true, true, WatchdogDeadline::Answer, false },
    };
    for (auto const& c : cases) {
        ExitCoordinator coordinator;
        // Kept from the first prompt, as its watchdog would do: after a newer prompt this is still
        // 1 while the coordinator has reached 2.
        auto const own = coordinator.request_close().generation;
        if (c.acknowledge)
            coordinator.acknowledge();
        if (c.newer_prompt) {
            coordinator.cancel();
            coordinator.request_close();
        }
        EXPECT_EQ(coordinator.claim_for_watchdog(own, c.deadline), c.claims) << c.name;
        // A successful claim is itself the move to ShuttingDown; a refused one must leave the
        // prompt's phase alone.
        EXPECT_EQ(coordinator.phase() == ExitPhase::ShuttingDown, c.claims) << c.name;
    }
}

TEST(ExitCoordinator, of_racing_claims_exactly_one_wins)
{
    for (int round = 0; round < 50; ++round) {
        ExitCoordinator coordinator;
        // Opens generation 1, which the watchdog claims below name, so both kinds of racer start
        // out eligible.
        coordinator.request_close();
        std::atomic<int> winners { 0 };
        std::vector<std::jthread> racers;
        for (int i = 0; i < 8; ++i)
            racers.emplace_back([&, i] {
                // Odd racers begin a shutdown and even ones claim as the watchdog, four of each.
                // `i` is captured by value because the loop goes on changing it while the threads
                // run.
                bool const won = i % 2 ? coordinator.begin_shutdown() : coordinator.claim_for_watchdog(1, WatchdogDeadline::Answer);
                winners += won;
            });
        // Destroying a jthread joins it, so all eight results are in before the count is read.
        racers.clear();
        EXPECT_EQ(winners.load(), 1);
    }
}

} // namespace
} // namespace exit_coordinator_tests
