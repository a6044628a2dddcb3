#include "backend/linux/pidfd.h"
#include "backend/linux/proc_fs.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace ward::proc::os {

rt::UniqueFd open_pidfd(pid_t pid)
{
    return rt::UniqueFd { static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) };
}

bool names_a_thread(int pidfd_open_errno) { return pidfd_open_errno == EINVAL || pidfd_open_errno == ENOENT; }

int send_signal(rt::UniqueFd const& pidfd, int signal)
{
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0)
        return 0;
    return errno;
}

void kill_if_same(pid_t pid, std::uint64_t start_tick, int signal)
{
    auto fd = open_pidfd(pid);
    if (!fd)
        return;
    // The pidfd pins the process: once it is open, a matching start tick proves the signal reaches the right one.
    if (start_tick_of(pid) != start_tick)
        return;
    (void)send_signal(fd, signal);
}

} // namespace ward::proc::os
