#pragma once
// Headless mode: no window; the main thread runs a plain event loop until SIGINT or SIGTERM.

#include <hostwarden/shell/main_loop.h>
#include <memory>

namespace hostwarden::shell {

/// A main loop without a window.
class HeadlessLoop : public MainLoop {
public:
    static std::unique_ptr<HeadlessLoop> create();
    /// Runs until quit() or SIGINT, SIGTERM or SIGHUP.
    virtual void run() = 0;
};

} // namespace hostwarden::shell
