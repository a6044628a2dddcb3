#pragma once
// The application's entry: builds the application context on its own thread, the command dispatcher, the bridge
// server and the window (or headless mode), enforces one running instance, and runs the main loop.

#include <string>
#include <vector>

namespace hostwarden::shell {

/// How the program was started.
struct LaunchOptions {
    bool headless { false };            // --headless, or no display.
    std::vector<std::string> arguments; // The whole command line, for a second launch's hand-over.
};

LaunchOptions parse_launch_options(int argc, char** argv);

/// Runs the program; returns the process's exit status.
int run(LaunchOptions const&);

} // namespace hostwarden::shell
