#pragma once
// The application's entry: builds the application context on its own thread, the command dispatcher, the bridge
// server and the window (or headless mode), enforces one running instance, and runs the main loop.

#include <filesystem>
#include <functional>
#include <hostwarden/shell/main_loop.h>
#include <hostwarden/shell/run_event.h>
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
    /// The application's data folder, resolved and made private by the shell before anything else.
    std::filesystem::path data_folder;
};

/// What the shutdown step gets to work with. It runs once, on the main thread, after the main loop has ended.
/// By then the bridge takes no new calls and no hand-over of a second start; the runtime (workers and blocking
/// pool) still runs, and so do the command tasks and the page's connections, so the step may stop what the
/// application started (await actors, flush stores) and still emit events. The main loop no longer runs: nothing
/// posted to it (`MainLoop::post`, `run_and_wait`) will run, so the step must not wait on it.
struct ShutdownContext {
    commands::StateMap& state;   // The same shared objects the setup step managed.
    std::shared_ptr<WindowEvents> events;
    ward::rt::Runtime& runtime;
    bool headless;
};

/// The application's parts of the shell: the setup step, the window-event handler and the shutdown step.
///
/// Shutdown order, after the main loop ends: (1) no new calls: the bridge stops accepting and answers 503, the
/// single-instance listener stops; (2) the shutdown step; (3) the task scopes are cancelled and joined within a
/// budget: command tasks (each still answers its call), then the bridge's connections (two phases: total, then
/// terminal cancellation), then the listener's hand-overs; (4) the runtime stops: queued work finishes, then the
/// blocking pool drains and its threads are joined; (5) the window goes.
struct ShellHooks {
    /// A failure ends the program (its text on standard error) before any event is handled.
    std::function<ward::rt::ErrorOr<void>(SetupContext&)> setup;
    /// The rest of the setup, when `setup` succeeded: it may wait for work `setup` began. Headless it is the loop's
    /// first task, after the address is printed, so the page is served meanwhile and every call waits behind it;
    /// with a window it runs right after `setup`. A failure ends the program as a failure of `setup` does.
    std::function<ward::rt::ErrorOr<void>(SetupContext&)> finish_setup;
    /// Decides about the main window's close request; without one the close closes.
    WindowEventHandler on_window_event;
    /// Sees every exit request and the end of the loop; without one every exit request goes through.
    std::function<void(RunEvent&)> on_run_event;
    /// Runs when setup succeeded (or there was none), step (2) above. It should bound its own waits: the shell
    /// waits for it without a budget.
    std::function<void(ShutdownContext&)> shutdown;
};

/// How the program was started.
struct LaunchOptions {
    bool headless { false };            // --headless, or no display.
    std::vector<std::string> arguments; // The whole command line, for a second launch's hand-over.
    std::string unknown_option;         // The first option this program does not know; it then only prints the usage.
};

LaunchOptions parse_launch_options(int argc, char** argv);

/// Runs the program; returns the process's exit status.
int run(LaunchOptions const&, ShellHooks hooks = {});

} // namespace hostwarden::shell
