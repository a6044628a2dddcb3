#pragma once
// How often a repeated background failure reaches the operator: the first one after a success at once, the same
// text again only after 300 seconds, a different text at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <ward/rt/clock.h>

namespace hostwarden::events {

inline constexpr std::chrono::seconds poll_report_interval { 300 };

/// The last reported failure of one kind and when it was reported; empty since the last success.
struct ReportSlot {
    struct Reported {
        std::string message;
        ward::rt::Clock::SteadyTime at;
    };
    std::optional<Reported> last;

    void clear() { last.reset(); }
};

/// Whether to report `message` now; records it in the slot when the answer is yes.
bool should_report_poll_error(ReportSlot& slot, std::string_view message, ward::rt::Clock::SteadyTime now);

} // namespace hostwarden::events
