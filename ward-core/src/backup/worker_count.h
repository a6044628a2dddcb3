#pragma once

// How many threads the backup's deflate and verification use: the cores this process may run on, so a process
// pinned with `taskset -c 0` uses one.

namespace ward::core::backup {

unsigned backup_worker_count();

} // namespace ward::core::backup
