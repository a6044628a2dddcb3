/*
 * Builds the library's error values and renders them as one line of text. The factories put the
 * bare reason in the detail, and proc_error_text sets the kind's prefix before it, so a failed
 * spawn reads "spawn error: failed to spawn x: why".
 */
#include <fmt/format.h>
#include <ward/proc/proc_error.h>
#include <ward/rt/error.h>

namespace ward::proc {

ProcError ProcError::io(int saved_errno)
{
    return { ProcErrorKind::Io, rt::errno_text(saved_errno), saved_errno, false };
}

ProcError ProcError::spawn_of(std::string_view program, std::string_view why)
{
    return { ProcErrorKind::Spawn, fmt::format("failed to spawn {}: {}", program, why), 0, true };
}

std::string proc_error_text(ProcError const& error)
{
    std::string_view prefix;
    switch (error.kind) {
    case ProcErrorKind::Io: prefix = "io error: "; break;
    case ProcErrorKind::Spawn: prefix = "spawn error: "; break;
    case ProcErrorKind::Kill: prefix = "kill error: "; break;
    case ProcErrorKind::KillUnverified: prefix = "kill unverified: "; break;
    case ProcErrorKind::Sample: prefix = "sample error: "; break;
    }
    // A kind that the switch doesn't name leaves the prefix empty, and the text is then the detail
    // alone.
    std::string text { prefix };
    text += error.detail;
    return text;
}

} // namespace ward::proc
