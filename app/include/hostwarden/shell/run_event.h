#pragma once
// What the shell tells the application's run-event hook; its own header, so that the exit paths can answer it
// without including the shell.

namespace hostwarden::shell {

/// What the shell tells the run-event hook, on the main thread.
struct RunEvent {
    enum class Kind {
        ExitRequested, // Someone asked the loop to end; the hook may set `prevent` to keep it running.
        LoopExiting,   // The loop has ended; the bridge and the runtime still run until the hook returns.
    };
    Kind kind { Kind::ExitRequested };
    int code { 0 };         // ExitRequested: the requested exit code.
    bool prevent { false }; // ExitRequested: set by the hook to keep the loop running.
};

} // namespace hostwarden::shell
