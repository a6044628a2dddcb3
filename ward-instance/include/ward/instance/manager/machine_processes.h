#pragma once

// What the manager asks of this machine's process table about a recorded server: its start time, whether it runs
// elevated, and whether a pid is still that server. These read /proc: call them on the blocking pool.

#include <ward/instance/manager/reattach_records.h>
#include <ward/instance/manager/registry.h>

namespace ward::instance {

/// The reattach group over /proc, with this process's own elevation.
ProcessFunctions machine_process_functions();

/// The verdict on a recorded pid over /proc.
ServerVerdictFn machine_server_verdict();

} // namespace ward::instance
