/*
 * Checks the rule that thins out repeated poll failures by feeding a ReportSlot a series of texts
 * and instants. The slot carries state from call to call, so the order of the steps matters.
 */
#include <gtest/gtest.h>
#include <hostwarden/events/poll_report_limiter.h>

namespace hostwarden::events {
namespace {

using namespace std::chrono_literals;
using Time = ward::rt::Clock::SteadyTime;

TEST(ShouldReportPollError, the_same_text_is_reported_once_per_300_seconds)
{
    Time const start { std::chrono::hours(1) };
    struct Step {
        std::chrono::milliseconds at;
        char const* message;
        bool reported;
    } const steps[] {
        { 0ms, "timed out", true },
        { 2000ms, "timed out", false },
        { 299'999ms, "timed out", false }, // 299.9 s are not 300 whole seconds.
        { 300'000ms, "timed out", true },
        { 302'000ms, "timed out", false },
        { 304'000ms, "refused", true }, // A different text at once ...
        { 306'000ms, "timed out", true }, // ... and back again, since the slot holds one text.
        { 605'999ms, "timed out", false },
        { 606'000ms, "timed out", true },
        { 1000ms, "timed out", false }, // An instant before the stored one changes nothing.
        { 906'000ms, "timed out", true },
    };
    // One slot serves the whole table. A call that answers false leaves the stored time alone: the
    // out-of-order step at 1 s does not move the report made at 606 s, so 906 s is again exactly
    // 300 s later.
    ReportSlot slot;
    for (auto const& step : steps)
        EXPECT_EQ(should_report_poll_error(slot, step.message, start + step.at), step.reported)
            << step.message << " at " << step.at.count() << " ms";
}

TEST(ShouldReportPollError, a_success_in_between_makes_the_next_failure_reportable_at_once)
{
    Time const start { std::chrono::hours(1) };
    ReportSlot slot;
    ASSERT_TRUE(should_report_poll_error(slot, "timed out", start));
    ASSERT_FALSE(should_report_poll_error(slot, "timed out", start + 2s));
    // Without this, 4 s would still fall in the window opened at 0 s. The report at 4 s then opens
    // a new window, which silences 6 s.
    slot.clear();
    EXPECT_TRUE(should_report_poll_error(slot, "timed out", start + 4s));
    EXPECT_FALSE(should_report_poll_error(slot, "timed out", start + 6s));
}

} // namespace
} // namespace hostwarden::events
