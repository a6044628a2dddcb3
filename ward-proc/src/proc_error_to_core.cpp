/*
 * Turns a process error into the core's error type, through a function that consumes its argument
 * and a conversion operator that hands it a copy.
 */
#include <ward/proc/proc_error_to_core.h>

namespace ward::proc {

core::CoreError proc_error_to_core(ProcError error)
{
    // An I/O error keeps its errno and its bare detail; the other kinds become prefixed text
    // without their os_code.
    if (error.kind == ProcErrorKind::Io)
        return core::CoreError::io(std::move(error.detail), error.os_code);
    auto converted = core::CoreError::proc(proc_error_text(error));
    if (error.kind == ProcErrorKind::KillUnverified)
        return std::move(converted).with_cause(core::ErrorCause::KillUnverified);
    return converted;
}

ProcError::operator core::CoreError() const
{
    return proc_error_to_core(*this);
}

} // namespace ward::proc
