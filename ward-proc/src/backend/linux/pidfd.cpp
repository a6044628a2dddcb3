/*
 * Signals processes and waits for them through pidfds, which keep naming the same process even
 * after its numeric id is reissued. A kill opens the pidfd first, compares the start tick read
 * from /proc with the expected one, and only then sends the signal through that pidfd. The pidfd
 * it answers can go into wait_exited, which polls a whole set against one deadline.
 */
#include "backend/linux/pidfd.h"
#include "backend/linux/proc_fs.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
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

void kill_if_same(pid_t pid, std::uint64_t start_tick, int signal) { (void)kill_held_if_same(pid, start_tick, signal); }

rt::UniqueFd kill_held_if_same(pid_t pid, std::uint64_t start_tick, int signal)
{
    auto fd = open_pidfd(pid);
    if (!fd)
        return {};
    // The pidfd pins the process: once it is open, a matching start tick proves the signal reaches the right one.
    if (start_tick_of(pid) != start_tick || send_signal(fd, signal) != 0)
        return {};
    return fd;
}

bool wait_exited(std::vector<rt::UniqueFd> const& pidfds, std::chrono::milliseconds budget)
{
    std::vector<pollfd> waiting;
    // Invalid fds are left out, so an empty or wholly invalid list answers true at once.
    for (auto const& fd : pidfds)
        if (fd)
            waiting.push_back(pollfd { .fd = fd.get(), .events = POLLIN, .revents = 0 });
    auto const deadline = std::chrono::steady_clock::now() + budget;
    while (!waiting.empty()) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // The cap keeps the cast within int: with nothing exiting, a budget of 150 s is waited in
        // polls of 60, 60 and 30 s.
        int const ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR)
            return false;
        // The entries kept have revents 0, so an interrupted poll drops none and the loop polls
        // again with the time left.
        std::erase_if(waiting, [](pollfd const& each) { return each.revents != 0; });
    }
    return true;
}

} // namespace ward::proc::os
