#pragma once
// The application's entry: builds the application context on its own thread, the command dispatcher, the bridge
// server and the window (or headless mode), enforces one running instance, and runs the main loop.

#include <functional>
#include <hostwarden/shell/main_loop.h>
#include <hostwarden/shell/window.h>
#include <hostwarden/shell/window_events.h>
#include <memory>
#include <string>
#include <vector>
#include <ward/rt/error.h>

namespace ward::rt {
class Runtime;
}
namespace hostwarden::commands {
class StateMap;
}

namespace hostwarden::shell {

/// What the setup step gets to work with. It runs once, on the main thread, with the main window already open
/// (desktop mode) and before the loop handles any event.
struct SetupContext {
    commands::StateMap& state;   // Shared objects for the commands ("managed state").
    MainLoop& loop;
    std::shared_ptr<WindowEvents> events;
    ward::rt::Runtime& runtime;
    bool headless;
};

/// The application's parts of the shell: the setup step and the window-event handler.
struct ShellHooks {
    /// A failure ends the program (its text on standard error) before any event is handled.
    std::function<ward::rt::ErrorOr<void>(SetupContext&)> setup;
    /// Decides about the main window's close request; without one the close closes.
    WindowEventHandler on_window_event;
};

/// How the program was started.
struct LaunchOptions {
    bool headless { false };            // --headless, or no display.
    std::vector<std::string> arguments; // The whole command line, for a second launch's hand-over.
};

LaunchOptions parse_launch_options(int argc, char** argv);

/// Runs the program; returns the process's exit status.
int run(LaunchOptions const&, ShellHooks hooks = {});

} // namespace hostwarden::shell
