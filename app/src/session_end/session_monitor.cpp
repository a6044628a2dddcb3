/*
 * Lets the first report of a session end through and turns later ones away, using one monitor
 * shared by the whole process.
 */
#include <hostwarden/session_end/session_monitor.h>
#include <ward/rt/log.h>

namespace hostwarden::session_end {

bool SessionMonitor::begin_session_end(std::string_view cause)
{
    // exchange sets the flag and returns its former value in one step.
    if (!m_ending.exchange(true)) {
        ward::rt::log::info("hostwarden_lib::session_end", "the system is ending the session", { { "cause", std::string { cause } } });
        return true;
    }
    ward::rt::log::info("hostwarden_lib::session_end", "the session end is already being handled; ignoring this one", { { "cause", std::string { cause } } });
    return false;
}

SessionMonitor& session_monitor()
{
    static SessionMonitor monitor;
    return monitor;
}

} // namespace hostwarden::session_end
