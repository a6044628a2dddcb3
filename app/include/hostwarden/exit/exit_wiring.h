#pragma once
// Where the ways out meet the shell: the set-up registers the coordinator, the application handle and the
// shutdown inhibitor; the shell's window and run-event hooks reach the exit paths through the state map.

#include <boost/asio/any_io_executor.hpp>
#include <hostwarden/exit/exit_policy.h>
#include <hostwarden/shell/main_loop.h>
#include <hostwarden/shell/run_event.h>
#include <hostwarden/shell/window.h>
#include <hostwarden/shell/window_events.h>
#include <memory>

namespace hostwarden::commands {
class StateMap;
}

namespace hostwarden::exit {

struct AppHandle;

/// Registers a new `ExitCoordinator` (generation 0, `Open`), the application handle whose exit request goes to
/// the shell's loop, and the logind inhibitor; answers the handle.
std::shared_ptr<AppHandle const> register_exit_paths(commands::StateMap& state, boost::asio::any_io_executor executor, ExitPolicy policy = {});

/// The window-event handler over the state map the set-up fills: a close request asks the window about exiting.
shell::WindowEventHandler window_event_handler(std::shared_ptr<commands::StateMap*> state);
/// The run-event handler over the same state map.
std::function<void(shell::RunEvent&)> run_event_handler(std::shared_ptr<commands::StateMap*> state);

} // namespace hostwarden::exit
