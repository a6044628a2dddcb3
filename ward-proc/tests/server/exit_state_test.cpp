/*
 * Drives an exit state cell directly, with no process behind it. Its writers run in chosen orders,
 * and then either the current value is read back or wait_exit_of turns it into an answer for a
 * waiter. The recorded value alone decides that answer: a code, success without a code, or an
 * error that names the pid.
 */
#include "backend/process_common.h"
#include "support/process_support.h"

#include <gtest/gtest.h>
#include <ward/proc/exit_state.h>

namespace ward::proc {
namespace {

TEST(ExitState, writers_change_the_value_only_under_their_conditions)
{
    ExitStateCell cell;
    cell.record_exit_code(3, true);
    EXPECT_EQ(cell.current().reported_code, std::nullopt) << "an exit after a kill request has no reported code";
    EXPECT_EQ(cell.current().raw_code, 3);
    // The argument is the kill flag. While it is true the call changes nothing; once it is false
    // the raw code 3 becomes the reported one.
    cell.restore_natural_code(true);
    EXPECT_EQ(cell.current().reported_code, std::nullopt) << "the flag is still set";
    cell.restore_natural_code(false);
    EXPECT_EQ(cell.current().reported_code, 3);

    ExitStateCell lost;
    lost.mark_proven();
    EXPECT_FALSE(lost.current().exited) << "mark proven needs an unobserved exit";
    lost.mark_unobserved();
    EXPECT_TRUE(lost.current().unproven_exit());
    // No code was ever recorded in this cell, so there is nothing to restore even with the flag
    // cleared.
    lost.restore_natural_code(false);
    EXPECT_EQ(lost.current().reported_code, std::nullopt);
    lost.mark_proven();
    EXPECT_TRUE(lost.current().proven_exit());
}

TEST(ExitState, wait_exit_answers_by_the_recorded_value)
{
    auto answer = [](auto setup) {
        auto cell = std::make_shared<ExitStateCell>();
        setup(*cell);
        auto result = testing::run_sync(wait_exit_of(cell, 42));
        // Folds the outcomes into one string: digits for a code, "no code" for an empty optional,
        // otherwise the error's text.
        return result ? (result->has_value() ? std::to_string(**result) : std::string { "no code" }) : result.error().text();
    };
    EXPECT_EQ(answer([](ExitStateCell& c) { c.record_exit_code(3, false); }), "3");
    EXPECT_EQ(answer([](ExitStateCell& c) { c.record_exit_code(137, true); }), "no code");
    EXPECT_EQ(answer([](ExitStateCell& c) { c.mark_unobserved(); }),
        "process error: could not reap pid 42: the process has not been proven to exit and may still be running");
    EXPECT_EQ(answer([](ExitStateCell& c) {
        c.mark_unobserved();
        c.mark_proven();
    }),
        "process error: could not reap pid 42: a later identity probe proved the process exited, but its exit code is unavailable");
}

} // namespace
} // namespace ward::proc
