/*
 * Ends the process after passing the message and source location to a replaceable, process-wide
 * hook, which prints to stderr by default.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ward/rt/panic.h>

namespace ward::rt {

namespace {

std::atomic<PanicHook> installed_hook { &print_panic };

} // namespace

PanicHook set_panic_hook(PanicHook hook)
{
    // Null puts print_panic back, so panic can call the hook without a check.
    return installed_hook.exchange(hook ? hook : &print_panic);
}

void print_panic(PanicInfo const& info)
{
    // NB: stdio, not the logger: the logger may be what broke.
    std::fprintf(stderr, "panic: %.*s\n  at %.*s:%u:%u\n", static_cast<int>(info.message.size()), info.message.data(),
                 static_cast<int>(info.file.size()), info.file.data(), info.line, info.column);
    std::fflush(stderr);
}

void panic(std::string_view message, std::source_location where)
{
    PanicInfo const info { message, where.file_name(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()) };
    installed_hook.load()(info);
    // Reached when the hook returns, so returning from it does not resume the caller.
    std::abort();
}

} // namespace ward::rt
