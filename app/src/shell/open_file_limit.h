#pragma once
// The open-file limit: a manager of servers holds many sockets, pipes and files at once, and the soft limit a
// session starts with (often 1024) is far below the hard limit the system grants.

#include <sys/resource.h>
#include <ward/rt/error.h>

namespace hostwarden::shell {

/// The soft limit to ask for: the hard limit, or the kernel's ceiling when the hard limit is unlimited; never
/// lower than the soft limit already is.
rlim_t open_file_limit_target(rlim_t soft, rlim_t hard, rlim_t kernel_ceiling);

/// Raises the soft RLIMIT_NOFILE to `open_file_limit_target` (the ceiling read from /proc/sys/fs/nr_open) and
/// answers the soft limit now in force.
ward::rt::ErrorOr<rlim_t> raise_open_file_limit();

} // namespace hostwarden::shell
