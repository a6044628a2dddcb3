#pragma once

#include <ward/core/error/core_error.h>
#include <ward/proc/proc_error.h>

namespace ward::proc {

/// The only conversion into the core error: Io stays an I/O error with the same text and errno (and its cause, e.g.
/// NotFound); every other kind becomes the process variant carrying the whole text, prefix included
/// ("kill unverified: ..."), and KillUnverified the cause of that name.
core::CoreError proc_error_to_core(ProcError);

} // namespace ward::proc
