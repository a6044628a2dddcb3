#pragma once

// A broken invariant ends the process through `panic`: the installed hook sees the message and where it was
// raised (the crash reporter records it there), then the process aborts. The default hook prints the message to
// standard error. Hooks run on the panicking thread and must neither throw nor wait.

#include <source_location>
#include <string_view>

namespace ward::rt {

/// What a hook learns about one panic.
struct PanicInfo {
    std::string_view message;
    std::string_view file;
    unsigned line { 0 };
    unsigned column { 0 };
};

using PanicHook = void (*)(PanicInfo const&);

/// Installs `hook` (the default one for nullptr) and gives the one it replaced.
PanicHook set_panic_hook(PanicHook hook);

/// The default hook: "panic: <message>\n  at <file>:<line>:<column>" on standard error.
void print_panic(PanicInfo const&);

/// Runs the installed hook, then aborts. Never returns.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

} // namespace ward::rt
