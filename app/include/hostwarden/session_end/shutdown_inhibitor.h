#pragma once
// The shutdown block reason on Linux: a logind "delay" inhibitor lock. A delay lock counts only when it is held
// before the shutdown begins, so it is taken at start-up and kept until the session-end flush is over; closing its
// descriptor releases it. logind also tells of a coming shutdown with PrepareForShutdown(true), which starts the
// session end like SIGTERM does.
//
// NB: logind waits for delay locks at most InhibitDelayMaxSec (logind.conf, 5 s by default), shorter than the
// flush's own budget: an administrator who wants the whole budget raises that setting.
//
// GDBus runs on a GMainContext and thread of its own, so the same code serves the desktop and headless modes.

#include <functional>
#include <memory>
#include <string_view>

namespace hostwarden::session_end {

/// The reason shown for the delay, "why" of the lock.
inline constexpr std::string_view block_reason_text = "Hostwarden is saving your Palworld servers.";

/// One delay inhibitor on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
class ShutdownInhibitor {
public:
    /// Connects, takes the lock and listens for PrepareForShutdown; `on_prepare_for_shutdown` runs on the
    /// inhibitor's thread. Without a system bus nothing is held and nothing is heard; a refused lock is logged.
    static std::unique_ptr<ShutdownInhibitor> start(std::function<void()> on_prepare_for_shutdown);
    virtual ~ShutdownInhibitor() = default;

    /// Whether the lock is held now.
    virtual bool held() const = 0;
    /// Releases the lock (closes its descriptor); a second call does nothing.
    virtual void release() = 0;
};

} // namespace hostwarden::session_end
