#include <hostwarden/events/poll_report_limiter.h>

namespace hostwarden::events {

bool should_report_poll_error(ReportSlot& slot, std::string_view message, ward::rt::Clock::SteadyTime now)
{
    if (!slot.last || slot.last->message != message) {
        slot.last = ReportSlot::Reported { std::string { message }, now };
        return true;
    }
    // Whole seconds: 299.9 s is not yet 300. A time before the stored one (it cannot be on a steady clock, but a
    // caller may hand any instant) is never a reason to report.
    if (now < slot.last->at || std::chrono::duration_cast<std::chrono::seconds>(now - slot.last->at) < poll_report_interval)
        return false;
    slot.last->at = now;
    return true;
}

} // namespace hostwarden::events
