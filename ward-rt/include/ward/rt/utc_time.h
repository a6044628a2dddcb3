#pragma once

// UTC time stamps as text, the one place the program formats them: RFC 3339 stamps with a chosen number of
// sub-second digits (log lines, records) and the compact form used in file names (backups). Built on Howard
// Hinnant's date library; times are cut (floored) to the digits shown, never rounded. Years 0000–9999.

#include <chrono>
#include <string>

namespace ward::rt {

/// How many sub-second digits an RFC 3339 stamp carries.
enum class SubSecondDigits {
    None = 0,   // "2025-03-09T14:05:31Z"
    Milli = 3,  // "2025-03-09T14:05:31.042Z"
    Micro = 6,  // "2025-03-09T14:05:31.042117Z"
};

/// "YYYY-MM-DDTHH:MM:SS[.fraction]Z".
std::string format_rfc3339_utc(std::chrono::system_clock::time_point when, SubSecondDigits digits);

/// "YYYYMMDDTHHMMSSZ", the form file names carry (no separators that a file system could refuse).
std::string format_compact_utc(std::chrono::system_clock::time_point when);

} // namespace ward::rt
