#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>
#include <sys/types.h>
#include <ward/rt/unique_fd.h>

namespace ward::proc::os {

/// pidfd_open(2); an invalid fd (errno set) on failure.
rt::UniqueFd open_pidfd(pid_t pid);

/// True for the errno pidfd_open gives when the id names a thread rather than a process (EINVAL, or ENOENT on
/// newer kernels): the process that once held the id is gone.
bool names_a_thread(int pidfd_open_errno);

/// Sends a signal through a pidfd, so that a reissued pid is never hit; the errno on failure, 0 on success.
int send_signal(rt::UniqueFd const& pidfd, int signal);

/// Kills the process only when the pid still names the process that started at `start_tick`.
void kill_if_same(pid_t pid, std::uint64_t start_tick, int signal);

/// As kill_if_same, answering the pidfd the signal went through (invalid when none was sent), to wait on its exit.
rt::UniqueFd kill_held_if_same(pid_t pid, std::uint64_t start_tick, int signal);

/// Waits until every process behind `pidfds` has exited (the kernel makes a pidfd readable then) or `budget` has
/// passed; true when all have. Blocking: run on the blocking pool.
bool wait_exited(std::vector<rt::UniqueFd> const& pidfds, std::chrono::milliseconds budget);

} // namespace ward::proc::os
