#pragma once
// Whether the system is ending this session: set once, before the main loop quits, by SIGTERM, SIGHUP or SIGINT
// (both modes) or by logind's PrepareForShutdown(true). The run-event hook reads it when the loop ends.

#include <atomic>
#include <string_view>

namespace hostwarden::session_end {

/// A flag set once; safe from any thread (never from a signal handler itself: the loops deliver signals as events).
class SessionMonitor {
public:
    /// Marks the session as ending; true the first time. Later calls log that they are ignored and answer false.
    bool begin_session_end(std::string_view cause);
    bool session_ending() const { return m_ending.load(); }

private:
    std::atomic<bool> m_ending { false };
};

/// This process's monitor.
SessionMonitor& session_monitor();

} // namespace hostwarden::session_end
