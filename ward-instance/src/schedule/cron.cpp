/*
 * Parses cron expressions and finds the next second they match. CronSchedule::parse brings 5, 6 or
 * 7 fields or an alias to seven fields and expands each into a bitset of allowed values, refusing
 * bad text with a message that names the trouble. next_at_or_after then walks the calendar from
 * year down to second, testing those bitsets. validate_cron joins the two, so an expression passes
 * only if it parses and still has a time to come. Times are taken from system_clock without a zone
 * conversion, so the fields mean UTC.
 */
#include <ward/instance/schedule/cron.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <fmt/format.h>
#include <vector>

namespace ward::instance {

namespace chr = std::chrono;

namespace {

struct FieldRule {
    std::string_view name;
    int min;
    int max;
    /// Three-letter names for the values from `min` on; empty when the field has none.
    std::span<std::string_view const> names {};
    /// Weekdays: 7 is read as 0.
    bool seven_is_zero { false };
    /// The day fields also take `?` for `*`.
    bool question_mark { false };
};

// A name's value is its position plus the rule's min: "mar" sits at 2 and months start at 1,
// giving 3; "mon" sits at 1 and weekdays start at 0, giving 1.
constexpr std::array<std::string_view, 12> month_names { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec" };
constexpr std::array<std::string_view, 7> weekday_names { "sun", "mon", "tue", "wed", "thu", "fri", "sat" };

FieldRule const second_rule { "seconds", 0, 59 };
FieldRule const minute_rule { "minutes", 0, 59 };
FieldRule const hour_rule { "hours", 0, 23 };
FieldRule const day_rule { "day of month", 1, 31, {}, false, true };
FieldRule const month_rule { "month", 1, 12, month_names };
// The bounds admit 7 as a second spelling of Sunday; read_field folds it onto bit 0.
FieldRule const weekday_rule { "day of week", 0, 7, weekday_names, true, true };
FieldRule const year_rule { "year", CronSchedule::first_year, CronSchedule::last_year };

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text)
{
    std::string out { text };
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Keeps empty parts, so "1,,2" yields three and read_value can refuse the empty one.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::vector<std::string_view> split_whitespace(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        auto start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            ++i;
        if (i > start)
            parts.push_back(text.substr(start, i - start));
    }
    return parts;
}

std::expected<int, std::string> read_value(std::string_view text, FieldRule const& rule)
{
    if (text.empty())
        return std::unexpected(fmt::format("the {} field has an empty value", rule.name));
    auto name = lowered(text);
    for (std::size_t i = 0; i < rule.names.size(); ++i) {
        if (name == rule.names[i])
            return rule.min + static_cast<int>(i);
    }
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "5x" would read as 5 without this
    // check.
    bool const whole = end == text.data() + text.size();
    // Digits past an int's reach are still a number, only one outside every field's range.
    if ((error != std::errc {} && error != std::errc::result_out_of_range) || !whole)
        return std::unexpected(fmt::format("the {} field has \"{}\", which is not a number{}", rule.name, text, rule.names.empty() ? "" : " or a name"));
    if (error == std::errc::result_out_of_range || value < rule.min || value > rule.max)
        return std::unexpected(fmt::format("the {} field has {}, outside {}-{}", rule.name, text, rule.min, rule.max));
    return value;
}

/// A step: from 1 to the field's span, the largest step that still reaches a second value (as crontab has it).
/// The bound also keeps the walk over the field's values from overflowing.
std::expected<int, std::string> read_step(std::string_view text, FieldRule const& rule)
{
    int step = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), step);
    bool const whole = !text.empty() && end == text.data() + text.size();
    // An overflow means digits were read, so text is not empty when front is called. The sign
    // separates a huge step from a hugely negative one, which belongs with the values that are not
    // positive.
    bool const too_large = error == std::errc::result_out_of_range && text.front() != '-';
    if (!whole || (error != std::errc {} && !too_large) || (!too_large && step < 1))
        return std::unexpected(fmt::format("the {} field has the step \"{}\", which is not a positive number", rule.name, text));
    // Minutes give 59 - 0 = 59, months 12 - 1 = 11.
    int const span = rule.max - rule.min;
    if (too_large || step > span)
        return std::unexpected(fmt::format("the {} field has the step {}, outside 1-{}", rule.name, text, span));
    return step;
}

/// The refusal of a range whose end comes before its start, with the forward list or ranges that mean the same
/// days or times, spelled as the operator spelled the start (names or numbers).
std::string backwards_range(std::string_view range, int first, int last, FieldRule const& rule)
{
    // Years never wrap around.
    if (rule.name == year_rule.name)
        return fmt::format("the year field has the range {}, which runs backwards; write the earlier year first, such as {}-{}", range, last, first);
    bool const named = !rule.names.empty() && !range.empty() && !(range.front() >= '0' && range.front() <= '9');
    // Weekdays wrap from Saturday (6) to Sunday (0); 7 is never needed once 0 stands for Sunday.
    int const wrap_end = rule.seven_is_zero ? 6 : rule.max;
    auto spelled = [&](int value) {
        if (named && value - rule.min < static_cast<int>(rule.names.size()))
            return std::string { rule.names[static_cast<std::size_t>(value - rule.min)] };
        return std::to_string(value);
    };
    auto piece = [&](int from, int to) { return from == to ? spelled(from) : fmt::format("{}-{}", spelled(from), spelled(to)); };
    // Counts the values on both sides of the wrap. For "fri-mon" that is (6 - 5 + 1) + (1 - 0 + 1)
    // = 4, so they are listed as fri,sat,sun,mon; months 10-2 give 3 + 2 = 5 and become 10-12,1-2.
    int const count = (wrap_end - first + 1) + (last - rule.min + 1);
    std::string forward;
    if (count <= 4) {
        // Appends rather than `"," + text`: GCC 12's -O3 reads that operator+ as an overlapping copy (-Wrestrict).
        for (int v = first; v <= wrap_end; ++v) {
            if (!forward.empty())
                forward += ',';
            forward += spelled(v);
        }
        for (int v = rule.min; v <= last; ++v) {
            forward += ',';
            forward += spelled(v);
        }
    } else {
        forward = fmt::format("{},{}", piece(first, wrap_end), piece(rule.min, last));
    }
    return fmt::format("the {} field has the range {}, which runs backwards; to wrap around, write {} instead", rule.name, range, forward);
}

/// Fills `set` (indexed by value) from one field; `any` tells whether the field was a bare `*` or `?`.
template<std::size_t N>
std::expected<void, std::string> read_field(std::string_view text, FieldRule const& rule, std::bitset<N>& set, bool* any = nullptr, int offset = 0)
{
    if (any)
        *any = text == "*" || (rule.question_mark && text == "?");
    for (auto item : split(text, ',')) {
        // Without a slash, slash is npos and substr returns the whole item. Only the first slash
        // splits, so "1/2/3" hands "2/3" to read_step, which refuses it.
        auto slash = item.find('/');
        auto range = item.substr(0, slash);
        int step = 1;
        if (slash != std::string_view::npos) {
            auto read = read_step(item.substr(slash + 1), rule);
            if (!read)
                return std::unexpected(read.error());
            step = *read;
        }
        int low = rule.min;
        int high = rule.max;
        if (range == "*" || (rule.question_mark && range == "?")) {
            if (rule.seven_is_zero)
                high = 6;
        } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
            auto first = read_value(range.substr(0, dash), rule);
            if (!first)
                return std::unexpected(first.error());
            auto last = read_value(range.substr(dash + 1), rule);
            if (!last)
                return std::unexpected(last.error());
            // A range that ends on the name of Sunday ends the week: Sunday is then its last day, 7.
            if (rule.seven_is_zero && *last == 0 && *first > 0 && lowered(range.substr(dash + 1)) == rule.names.front())
                *last = 7;
            // Runs after a Sunday named at the end became 7: "sat-sun" is 6-7 and passes, while
            // "sat-0" is still 6-0 and is refused with sat,sun as the suggestion.
            if (*first > *last && !(rule.seven_is_zero && *first == 7))
                return std::unexpected(backwards_range(range, *first, *last, rule));
            if (*first > *last)
                *first = 0; // 7-n: Sunday read as 0 starts the week.
            low = *first;
            high = *last;
        } else {
            auto value = read_value(range, rule);
            if (!value)
                return std::unexpected(value.error());
            // In the minutes field "5" sets only 5, while "5/15" keeps high at 59 and sets 5, 20,
            // 35 and 50.
            low = *value;
            // A bare value stands alone; with a step it runs to the field's end (7 for weekdays, read as Sunday).
            if (slash == std::string_view::npos)
                high = *value;
        }
        // With "5/2" for weekdays v takes 5 and 7, and 7 lands on bit 0. The year field passes its
        // first year as offset, so that year is bit 0; the other fields leave offset at 0.
        for (int v = low; v <= high; v += step)
            set.set(static_cast<std::size_t>((rule.seven_is_zero && v == 7 ? 0 : v) - offset));
    }
    return {};
}

// Each alias is spelled with seven fields, seconds first and year last, so parse has nothing to
// add. @weekly falls on weekday 0, Sunday at midnight.
std::optional<std::string_view> alias(std::string_view text)
{
    auto name = lowered(text);
    if (name == "@yearly" || name == "@annually")
        return "0 0 0 1 1 * *";
    if (name == "@monthly")
        return "0 0 0 1 * * *";
    if (name == "@weekly")
        return "0 0 0 * * 0 *";
    if (name == "@daily")
        return "0 0 0 * * * *";
    if (name == "@hourly")
        return "0 0 * * * * *";
    return std::nullopt;
}

/// The first set index at or after `from`, or none.
template<std::size_t N>
std::optional<unsigned> first_from(std::bitset<N> const& set, unsigned from, unsigned last)
{
    // Stops at last or at the end of the set, whichever comes first, so a start past last (hour 23
    // + 1) simply yields none.
    for (unsigned i = from; i <= last && i < N; ++i) {
        if (set.test(i))
            return i;
    }
    return std::nullopt;
}

} // namespace

std::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view text)
{
    // Blanks around the expression mean nothing (an alias pasted with a space before it).
    auto const first = text.find_first_not_of(" \t");
    // Text of blanks alone becomes empty here and is then refused for having 0 fields.
    text = first == std::string_view::npos ? std::string_view {} : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::string_view expanded = text;
    if (auto named = alias(text))
        expanded = *named;
    else if (!text.empty() && text.front() == '@')
        return std::unexpected(fmt::format("\"{}\" is not a known alias", text));
    auto fields = split_whitespace(expanded);
    if (fields.size() < 5 || fields.size() > 7)
        return std::unexpected(fmt::format("expected 5, 6 or 7 fields, found {}", fields.size()));
    // Five fields get a 0 for seconds in front, then a six-field list gets * for the year. "30 4 *
    // * 1" becomes "0 30 4 * * 1 *", Mondays at 04:30:00. A six-field expression is therefore read
    // with seconds first, never with a year.
    std::vector<std::string_view> seven;
    if (fields.size() == 5)
        seven.push_back("0");
    seven.insert(seven.end(), fields.begin(), fields.end());
    if (seven.size() == 6)
        seven.push_back("*");

    CronSchedule schedule;
    std::expected<void, std::string> read;
    if (!(read = read_field(seven[0], second_rule, schedule.m_seconds))
        || !(read = read_field(seven[1], minute_rule, schedule.m_minutes))
        || !(read = read_field(seven[2], hour_rule, schedule.m_hours))
        || !(read = read_field(seven[3], day_rule, schedule.m_days_of_month, &schedule.m_day_of_month_any))
        || !(read = read_field(seven[4], month_rule, schedule.m_months))
        || !(read = read_field(seven[5], weekday_rule, schedule.m_days_of_week, &schedule.m_day_of_week_any))
        || !(read = read_field(seven[6], year_rule, schedule.m_years, nullptr, first_year)))
        return std::unexpected(read.error());
    return schedule;
}

// When both day fields are restricted, either one is enough: "0 0 13 * 5" matches every 13th and
// every Friday, not only a Friday the 13th. A wildcard field steps aside and leaves the choice to
// the other.
bool CronSchedule::day_matches(chr::year_month_day const& day) const
{
    bool const by_date = m_days_of_month.test(static_cast<unsigned>(day.day()));
    // c_encoding gives 0 for Sunday to 6 for Saturday, the same numbering as the bits.
    bool const by_weekday = m_days_of_week.test(chr::weekday { chr::sys_days { day } }.c_encoding());
    if (m_day_of_month_any && m_day_of_week_any)
        return true;
    if (m_day_of_month_any)
        return by_weekday;
    if (m_day_of_week_any)
        return by_date;
    return by_date || by_weekday;
}

bool CronSchedule::matches(Seconds when) const
{
    auto day = chr::floor<chr::days>(when);
    chr::year_month_day date { day };
    chr::hh_mm_ss time { when - day };
    int const year = static_cast<int>(date.year());
    // The range test comes first because bitset::test throws for an index outside the set.
    return year >= first_year && year <= last_year && m_years.test(static_cast<std::size_t>(year - first_year))
        && m_months.test(static_cast<unsigned>(date.month())) && day_matches(date) && m_hours.test(static_cast<std::size_t>(time.hours().count()))
        && m_minutes.test(static_cast<std::size_t>(time.minutes().count())) && m_seconds.test(static_cast<std::size_t>(time.seconds().count()));
}

// Returns the earliest match, as each level is walked in rising order. A part second in from is
// dropped, so 12:00:00.5 can return 12:00:00; next_fire_after takes care of that by starting one
// second later.
std::expected<CronSchedule::Seconds, std::string> CronSchedule::next_at_or_after(chr::system_clock::time_point from) const
{
    auto const start = chr::floor<chr::seconds>(from);
    auto const start_day = chr::floor<chr::days>(start);
    chr::year_month_day const start_date { start_day };
    chr::hh_mm_ss const start_time { start - start_day };
    int const start_year = static_cast<int>(start_date.year());
    auto const start_month = static_cast<unsigned>(start_date.month());
    auto const start_dom = static_cast<unsigned>(start_date.day());
    auto const start_hour = static_cast<unsigned>(start_time.hours().count());
    auto const start_minute = static_cast<unsigned>(start_time.minutes().count());
    auto const start_second = static_cast<unsigned>(start_time.seconds().count());

    // Each level starts at the start time's value while every level above it still equals the start's, else at
    // its lowest value.
    for (int year = std::max(start_year, first_year); year <= std::min(start_year + search_years, last_year); ++year) {
        if (!m_years.test(static_cast<std::size_t>(year - first_year)))
            continue;
        bool const first_year_pass = year == start_year;
        for (unsigned month = first_year_pass ? start_month : 1; month <= 12; ++month) {
            if (!m_months.test(month))
                continue;
            bool const first_month_pass = first_year_pass && month == start_month;
            chr::year_month const ym { chr::year { year }, chr::month { month } };
            // The real length of the month, leap years included, keeps dates such as 30 February
            // from being tried.
            auto const last_dom = static_cast<unsigned>(chr::year_month_day_last { ym.year(), chr::month_day_last { ym.month() } }.day());
            for (unsigned dom = first_month_pass ? start_dom : 1; dom <= last_dom; ++dom) {
                chr::year_month_day const date { ym.year(), ym.month(), chr::day { dom } };
                if (!day_matches(date))
                    continue;
                bool const first_day_pass = first_month_pass && dom == start_dom;
                // Say only 06:00 matches and the start is 06:30. Hour 6 is the start hour, so
                // minutes begin at 30 and none fit; the next day is no first pass, so it searches
                // from hour 0 and finds 06:00.
                for (auto hour = first_from(m_hours, first_day_pass ? start_hour : 0, 23); hour; hour = first_from(m_hours, *hour + 1, 23)) {
                    bool const first_hour_pass = first_day_pass && *hour == start_hour;
                    for (auto minute = first_from(m_minutes, first_hour_pass ? start_minute : 0, 59); minute;
                        minute = first_from(m_minutes, *minute + 1, 59)) {
                        bool const first_minute_pass = first_hour_pass && *minute == start_minute;
                        if (auto second = first_from(m_seconds, first_minute_pass ? start_second : 0, 59))
                            return chr::sys_days { date } + chr::hours { *hour } + chr::minutes { *minute } + chr::seconds { *second };
                    }
                }
            }
        }
    }
    // Also the end for dates that do not exist: "0 0 30 2 *" parses, as 30 and 2 are each in
    // range, yet no day matches.
    return std::unexpected(fmt::format("no time matches within {} years", search_years));
}

std::optional<CronSchedule> parse_cron(std::string_view text)
{
    auto parsed = CronSchedule::parse(text);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// Strictly after now: at 12:00:00.4 the search starts at 12:00:01, so a task that has just fired
// at 12:00:00 does not get that second again.
std::expected<CronSchedule::Seconds, std::string> next_fire_after(CronSchedule const& schedule, chr::system_clock::time_point now)
{
    return schedule.next_at_or_after(chr::floor<chr::seconds>(now) + chr::seconds { 1 });
}

// An expression can parse and still be refused, for instance when its year field names only past
// years. The answer therefore depends on now: text accepted once may fail later.
core::CoreErrorOr<void> validate_cron(std::string_view cron, chr::system_clock::time_point now)
{
    auto parsed = CronSchedule::parse(cron);
    if (!parsed)
        return core::fail(core::CoreError::invalid_spec(fmt::format("invalid cron expression {}: {}", cron, parsed.error())));
    auto next = next_fire_after(*parsed, now);
    if (!next)
        return core::fail(core::CoreError::invalid_spec(fmt::format("invalid cron expression {}: {}", cron, next.error())));
    return {};
}

} // namespace ward::instance
