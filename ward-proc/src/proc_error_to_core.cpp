#include <ward/proc/proc_error_to_core.h>

namespace ward::proc {

core::CoreError proc_error_to_core(ProcError error)
{
    if (error.kind == ProcErrorKind::Io)
        return core::CoreError::io(std::move(error.detail), error.os_code);
    return core::CoreError::proc(proc_error_text(error));
}

} // namespace ward::proc
