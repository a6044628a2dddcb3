#include "schedule/schedule_support.h"

#include <gtest/gtest.h>
#include <ward/instance/schedule/cron.h>
#include <ward/rt/utc_time.h>

namespace ward::instance::cron_tests {
namespace {

namespace chr = std::chrono;
using testing::utc;

chr::sys_seconds second_of(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0)
{
    return chr::sys_days { chr::year { y } / chr::month { mo } / chr::day { d } } + chr::hours { h } + chr::minutes { mi } + chr::seconds { s };
}

std::string text(chr::sys_seconds when) { return rt::format_rfc3339_utc(when, rt::SubSecondDigits::None); }

TEST(Cron, next_fire_times_match_hand_computed_ones)
{
    struct Case {
        char const* cron;
        chr::sys_seconds from;
        chr::sys_seconds next;
    };
    Case const cases[] = {
        // Five fields: seconds are 0; the search starts at the next whole second.
        { "0 4 * * *", second_of(2025, 3, 9, 3, 59, 59), second_of(2025, 3, 9, 4, 0, 0) },
        { "0 4 * * *", second_of(2025, 3, 9, 4, 0, 0), second_of(2025, 3, 10, 4, 0, 0) },
        { "*/5 * * * *", second_of(2025, 3, 9, 4, 7, 0), second_of(2025, 3, 9, 4, 10, 0) },
        { "59 23 31 12 *", second_of(2025, 12, 31, 23, 59, 0), second_of(2026, 12, 31, 23, 59, 0) },
        // Month ends: the 31st skips the short months.
        { "0 0 31 * *", second_of(2025, 4, 1), second_of(2025, 5, 31) },
        { "0 12 30 * *", second_of(2025, 1, 30, 12, 0, 0), second_of(2025, 3, 30, 12, 0, 0) },
        // Leap days: 2100 is not a leap year, so after 2096 the next is 2104.
        { "0 0 29 2 *", second_of(2025, 1, 1), second_of(2028, 2, 29) },
        { "0 0 29 2 *", second_of(2096, 3, 1), second_of(2104, 2, 29) },
        // Day of month and day of week both restricted: either matches. 2025-06-01 is a Sunday.
        { "0 0 13 * 5", second_of(2025, 6, 1), second_of(2025, 6, 6) },
        { "0 0 10 * fri", second_of(2025, 6, 7), second_of(2025, 6, 10) },
        // Only one restricted: that one decides.
        { "0 0 * * 1", second_of(2025, 6, 1), second_of(2025, 6, 2) },
        { "0 0 ? * mon", second_of(2025, 6, 1), second_of(2025, 6, 2) },
        { "0 0 13 * ?", second_of(2025, 6, 1), second_of(2025, 6, 13) },
        { "0 0 * * 7", second_of(2025, 6, 2), second_of(2025, 6, 8) },
        { "0 0 * * 5-7", second_of(2025, 6, 2), second_of(2025, 6, 6) },
        // A weekday step from a value runs to 7, Sunday, as a stepped range to 7 does; 2025-06-07 is a Saturday.
        { "0 0 * * 1/2", second_of(2025, 6, 7), second_of(2025, 6, 8) },
        { "0 0 * * 1-7/2", second_of(2025, 6, 7), second_of(2025, 6, 8) },
        { "0 0 * * 7/2", second_of(2025, 6, 2), second_of(2025, 6, 8) },
        { "0 0 * * 0/3", second_of(2025, 6, 4), second_of(2025, 6, 7) },
        // 7-1 is Sunday to Monday: 7 is read as Sunday, the start of the week.
        { "0 0 * * 7-1", second_of(2025, 6, 3), second_of(2025, 6, 8) },
        // A range that ends on sun ends on Sunday, the week's last day (7), as 1-7 and mon-7 do.
        { "0 0 * * mon-sun", second_of(2025, 6, 7, 1, 0, 0), second_of(2025, 6, 8) },
        { "0 0 * * SAT-Sun", second_of(2025, 6, 2), second_of(2025, 6, 7) },
        { "0 0 * * sat-sun", second_of(2025, 6, 7, 1, 0, 0), second_of(2025, 6, 8) },
        { "0 0 * * mon-sun/3", second_of(2025, 6, 5, 1, 0, 0), second_of(2025, 6, 8) },
        { "0 0 * * sun-sun", second_of(2025, 6, 2), second_of(2025, 6, 8) },
        // Six fields, seconds first; lists, ranges and steps.
        { "30 * * * * *", second_of(2025, 3, 9, 4, 0, 30), second_of(2025, 3, 9, 4, 1, 30) },
        { "0,15,45 * * * * *", second_of(2025, 3, 9, 4, 0, 16), second_of(2025, 3, 9, 4, 0, 45) },
        { "0 0 9-17/4 * * *", second_of(2025, 3, 9, 13, 0, 0), second_of(2025, 3, 9, 17, 0, 0) },
        { "0 0 20/2 * * *", second_of(2025, 3, 9, 22, 30, 0), second_of(2025, 3, 10, 20, 0, 0) },
        { "0 0 0 1 JAN-mar *", second_of(2025, 3, 2), second_of(2026, 1, 1) },
        // Seven fields, a year last.
        { "0 0 0 1 1 * 2030", second_of(2025, 6, 1), second_of(2030, 1, 1) },
        // Aliases in any case.
        { "@yearly", second_of(2025, 6, 1), second_of(2026, 1, 1) },
        { "@ANNUALLY", second_of(2025, 6, 1), second_of(2026, 1, 1) },
        { "@Monthly", second_of(2025, 6, 1, 0, 0, 0), second_of(2025, 7, 1) },
        { "@weekly", second_of(2025, 6, 2), second_of(2025, 6, 8) },
        { "@daily", second_of(2025, 6, 2, 0, 0, 0), second_of(2025, 6, 3) },
        { "@hourly", second_of(2025, 6, 2, 5, 59, 59), second_of(2025, 6, 2, 6, 0, 0) },
        // Blanks around the whole expression are ignored.
        { " @daily", second_of(2025, 6, 2, 0, 0, 0), second_of(2025, 6, 3) },
        { "@weekly\t ", second_of(2025, 6, 2), second_of(2025, 6, 8) },
        { "  0 4 * * *  ", second_of(2025, 3, 9, 3, 59, 59), second_of(2025, 3, 9, 4, 0, 0) },
    };
    for (auto const& c : cases) {
        auto schedule = CronSchedule::parse(c.cron);
        ASSERT_TRUE(schedule) << c.cron << ": " << schedule.error();
        auto next = next_fire_after(*schedule, c.from);
        ASSERT_TRUE(next) << c.cron << ": " << next.error();
        EXPECT_EQ(text(*next), text(c.next)) << c.cron << " after " << text(c.from);
        EXPECT_TRUE(schedule->matches(*next)) << c.cron;
    }
}

TEST(Cron, a_fraction_of_a_second_is_cut_before_the_search)
{
    auto schedule = CronSchedule::parse("0 4 * * *");
    ASSERT_TRUE(schedule);
    auto just_before = chr::system_clock::time_point { second_of(2025, 3, 9, 3, 59, 59) } + chr::milliseconds { 500 };
    EXPECT_EQ(text(*next_fire_after(*schedule, just_before)), "2025-03-09T04:00:00Z");
    auto within_the_fire_second = chr::system_clock::time_point { second_of(2025, 3, 9, 4, 0, 0) } + chr::milliseconds { 999 };
    EXPECT_EQ(text(*next_fire_after(*schedule, within_the_fire_second)), "2025-03-10T04:00:00Z");
    EXPECT_EQ(text(*schedule->next_at_or_after(utc(2025, 3, 9, 4, 0, 0))), "2025-03-09T04:00:00Z");
}

TEST(Cron, expressions_that_never_match_fail_the_search)
{
    for (char const* cron : { "0 0 30 2 *", "0 0 0 31 4 * *", "0 0 0 1 1 * 2020" }) {
        auto schedule = CronSchedule::parse(cron);
        ASSERT_TRUE(schedule) << cron;
        EXPECT_FALSE(next_fire_after(*schedule, second_of(2025, 1, 1))) << cron;
        auto refused = validate_cron(cron, second_of(2025, 1, 1));
        ASSERT_FALSE(refused) << cron;
        EXPECT_EQ(refused.error().text(), fmt::format("invalid spec: invalid cron expression {}: no time matches within 9 years", cron));
    }
}

TEST(Cron, malformed_expressions_are_refused_with_the_reason)
{
    struct Case {
        char const* cron;
        char const* reason;
    };
    Case const cases[] = {
        { "", "expected 5, 6 or 7 fields, found 0" },
        { "* * * *", "expected 5, 6 or 7 fields, found 4" },
        { "* * * * * * * *", "expected 5, 6 or 7 fields, found 8" },
        { "60 * * * *", "the minutes field has 60, outside 0-59" },
        { "* 24 * * *", "the hours field has 24, outside 0-23" },
        { "* * 0 * *", "the day of month field has 0, outside 1-31" },
        { "* * * 13 *", "the month field has 13, outside 1-12" },
        { "* * * * 8", "the day of week field has 8, outside 0-7" },
        { "* * * foo *", "the month field has \"foo\", which is not a number or a name" },
        { "*/0 * * * *", "the minutes field has the step \"0\", which is not a positive number" },
        // Numbers too large for any field are out of its range, not "not a number"; a step past the field's span
        // reaches no second value, and a huge one must not overflow on the way.
        { "99999999999 * * * *", "the minutes field has 99999999999, outside 0-59" },
        { "0 0 0 1 1 * 99999999999", "the year field has 99999999999, outside 1970-2199" },
        { "1/2147483647 * * * *", "the minutes field has the step 2147483647, outside 1-59" },
        { "0 0 0 1 1 * 2199/2147483647", "the year field has the step 2147483647, outside 1-229" },
        { "*/99999999999 * * * *", "the minutes field has the step 99999999999, outside 1-59" },
        { "0-59/60 * * * *", "the minutes field has the step 60, outside 1-59" },
        { "0 0 * * 0/8", "the day of week field has the step 8, outside 1-7" },
        // A range never wraps; the refusal names the forward form that does.
        { "5-1 * * * *", "the minutes field has the range 5-1, which runs backwards; to wrap around, write 5-59,0-1 instead" },
        { "0 22-2 * * *", "the hours field has the range 22-2, which runs backwards; to wrap around, write 22-23,0-2 instead" },
        { "0 0 * * FRI-Mon", "the day of week field has the range FRI-Mon, which runs backwards; to wrap around, write fri,sat,sun,mon instead" },
        { "0 0 * * sat-mon", "the day of week field has the range sat-mon, which runs backwards; to wrap around, write sat,sun,mon instead" },
        { "0 0 * * 6-0", "the day of week field has the range 6-0, which runs backwards; to wrap around, write 6,0 instead" },
        { "0 0 * * 5-1/2", "the day of week field has the range 5-1, which runs backwards; to wrap around, write 5,6,0,1 instead" },
        { "0 0 1 nov-feb *", "the month field has the range nov-feb, which runs backwards; to wrap around, write nov,dec,jan,feb instead" },
        { "0 0 0 1 1 * 2030-2025", "the year field has the range 2030-2025, which runs backwards; write the earlier year first, such as 2025-2030" },
        { "1,,2 * * * *", "the minutes field has an empty value" },
        { "? * * * *", "the minutes field has \"?\", which is not a number" },
        { "@reboot", "\"@reboot\" is not a known alias" },
        { " @reboot ", "\"@reboot\" is not a known alias" },
        { "   ", "expected 5, 6 or 7 fields, found 0" },
        { "0 0 0 1 1 * 1969", "the year field has 1969, outside 1970-2199" },
    };
    for (auto const& c : cases) {
        auto schedule = CronSchedule::parse(c.cron);
        ASSERT_FALSE(schedule) << c.cron;
        EXPECT_EQ(schedule.error(), c.reason) << c.cron;
        EXPECT_FALSE(parse_cron(c.cron)) << c.cron;
        auto refused = validate_cron(c.cron, second_of(2025, 1, 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), fmt::format("invalid spec: invalid cron expression {}: {}", c.cron, c.reason));
    }
}

} // namespace
} // namespace ward::instance::cron_tests
