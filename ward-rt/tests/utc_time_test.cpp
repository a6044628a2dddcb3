/*
 * Formats fixed time points both ways, as RFC 3339 text with a chosen number of sub-second digits
 * and as the compact form, and compares the exact strings.
 */
#include <gtest/gtest.h>
#include <ward/rt/utc_time.h>

using namespace ward::rt;
using namespace std::chrono;

TEST(UtcTime, every_form_prints_as_the_log_records_and_file_names_expect)
{
    // 2025-03-09T14:05:31.042117999Z.
    auto const when = system_clock::time_point { duration_cast<system_clock::duration>(seconds { 1741529131 } + nanoseconds { 42117999 }) };
    // 951782400 is 11016 whole days of 86400 seconds, so this is exactly midnight, and one
    // millisecond less must fall back to 28 February.
    auto const leap_day = system_clock::time_point { seconds { 951782400 } };
    struct Case {
        system_clock::time_point when;
        SubSecondDigits digits;
        std::string_view rfc3339;
        std::string_view compact;
    };
    Case const cases[] = {
        { when, SubSecondDigits::None, "2025-03-09T14:05:31Z", "20250309T140531Z" },
        { when, SubSecondDigits::Milli, "2025-03-09T14:05:31.042Z", "20250309T140531Z" },
        { when, SubSecondDigits::Micro, "2025-03-09T14:05:31.042117Z", "20250309T140531Z" }, // Cut, not rounded.
        { system_clock::time_point {}, SubSecondDigits::Micro, "1970-01-01T00:00:00.000000Z", "19700101T000000Z" },
        { leap_day, SubSecondDigits::None, "2000-02-29T00:00:00Z", "20000229T000000Z" },
        { leap_day - milliseconds { 1 }, SubSecondDigits::Milli, "2000-02-28T23:59:59.999Z", "20000228T235959Z" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(c.when, c.digits), c.rfc3339);
        // The compact form takes no digits argument and drops the fraction: 23:59:59.999 gives
        // "235959" and does not round into the next day.
        EXPECT_EQ(format_compact_utc(c.when), c.compact);
    }
}
