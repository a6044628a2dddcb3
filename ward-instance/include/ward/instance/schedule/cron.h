#pragma once

// The cron expression reader of scheduled tasks, evaluated in UTC only.
//
// Forms: five fields (minute hour day-of-month month day-of-week, seconds 0), six (seconds first) or seven (a year
// last); the aliases @yearly, @annually, @monthly, @weekly, @daily and @hourly in any letter case. A field is a
// comma list of `*`, a value, a range `a-b`, each optionally stepped (`*/n`, `a/n` = from a to the field's end,
// `a-b/n`), a step from 1 to the field's span (59 for minutes); `?` stands for `*` in the two day fields. A range
// never wraps around: `fri-mon` is refused with the forward list that means it (`fri,sat,sun,mon`). Blanks around
// the whole expression are ignored. Months and weekdays also by their three-letter English names in any case;
// weekdays 0-7 with 0 and 7 both Sunday, and `sun` ending a range is 7 (`mon-sun` is the whole week). When both
// day fields are restricted a day matches either (the classic crontab rule); when one is `*` the other decides
// alone.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>

namespace ward::instance {

/// A parsed cron expression: the set of UTC seconds it matches.
class CronSchedule {
public:
    using Seconds = std::chrono::sys_seconds;

    /// The first year a seven-field expression may name, and the last.
    static constexpr int first_year = 1970;
    static constexpr int last_year = 2199;
    /// How far `next_at_or_after` searches: far enough for a leap day across a century that skips one.
    static constexpr int search_years = 9;

    /// Parses the text; the error says which field is wrong and why.
    static std::expected<CronSchedule, std::string> parse(std::string_view text);

    /// The first matching second at or after `from` (taken as a whole second, rounded down). Fails when none
    /// falls within `search_years` years.
    std::expected<Seconds, std::string> next_at_or_after(std::chrono::system_clock::time_point from) const;

    bool matches(Seconds when) const;

private:
    bool day_matches(std::chrono::year_month_day const& day) const;

    std::bitset<60> m_seconds;
    std::bitset<60> m_minutes;
    std::bitset<24> m_hours;
    std::bitset<32> m_days_of_month; // 1-31.
    std::bitset<13> m_months;        // 1-12.
    std::bitset<7> m_days_of_week;   // 0 = Sunday.
    std::bitset<last_year - first_year + 1> m_years;
    bool m_day_of_month_any { true };
    bool m_day_of_week_any { true };
};

/// The expression, or none when the text does not parse.
std::optional<CronSchedule> parse_cron(std::string_view text);

/// InvalidSpec "invalid cron expression {cron}: {detail}" unless the text parses and matches some time after `now`
/// (searched from the next whole second, as a runner would).
core::CoreErrorOr<void> validate_cron(std::string_view cron, std::chrono::system_clock::time_point now);

/// The first fire time strictly after the whole second of `now`: the current second itself is never a candidate.
std::expected<CronSchedule::Seconds, std::string> next_fire_after(CronSchedule const& schedule, std::chrono::system_clock::time_point now);

} // namespace ward::instance
