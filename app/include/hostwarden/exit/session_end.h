#pragma once
// The system's session end and the shell's run events. When the main loop ends because the session ends, every
// live server is saved and asked to shut down within a budget, behind the shutdown block reason; an exit request
// that nobody in the application asked for becomes save and close. Log target `hostwarden_lib::exit`.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <hostwarden/exit/app_handle.h>
#include <memory>

namespace hostwarden::shell {
struct RunEvent;
}
namespace hostwarden::session_end {
class SessionMonitor;
}

namespace hostwarden::exit {

class ExitCoordinator;
struct OwnershipProbes;

/// The whole session-end path; blocks the calling thread (the main loop's, which is ending) until it is over.
void run_session_end(std::shared_ptr<AppHandle const>);

/// The budgeted drain: flushes every live instance when `claimed`, else waits until the other shutdown leaves
/// `ShuttingDown`. Answers how many flush tasks it started.
boost::asio::awaitable<std::size_t> session_end_drain(bool claimed, std::shared_ptr<AppHandle const>, std::shared_ptr<ExitCoordinator>);

/// The run-event hook: ExitRequested is prevented and turned into save and close unless a shutdown is committed
/// (or no coordinator is registered); LoopExiting runs the session end when the monitor says the session ends.
void handle_run_event(std::shared_ptr<AppHandle const>, shell::RunEvent&, session_end::SessionMonitor const&);

} // namespace hostwarden::exit
