#include <ward/rt/utc_time.h>

#include <date/date.h>

namespace ward::rt {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when, SubSecondDigits digits)
{
    // NB: date::format prints as many sub-second digits as the time point's precision has, so the precision
    // chooses the digits.
    switch (digits) {
    case SubSecondDigits::None:
        return date::format("%FT%TZ", date::floor<std::chrono::seconds>(when));
    case SubSecondDigits::Milli:
        return date::format("%FT%TZ", date::floor<std::chrono::milliseconds>(when));
    case SubSecondDigits::Micro:
        return date::format("%FT%TZ", date::floor<std::chrono::microseconds>(when));
    }
    return date::format("%FT%TZ", date::floor<std::chrono::seconds>(when));
}

std::string format_compact_utc(std::chrono::system_clock::time_point when)
{
    return date::format("%Y%m%dT%H%M%SZ", date::floor<std::chrono::seconds>(when));
}

} // namespace ward::rt
