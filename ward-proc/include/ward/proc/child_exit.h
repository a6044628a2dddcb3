#pragma once

// Waiting for our own child's exit through its pidfd, without holding a thread.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <sys/types.h>
#include <ward/proc/proc_error.h>
#include <ward/rt/unique_fd.h>

namespace ward::proc {

/// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    int signal { 0 };

    /// The exit code, or 128 + the signal number for a killed child (the shell's convention).
    int as_code() const { return code ? *code : 128 + signal; }
    bool operator==(ExitStatus const&) const = default;
};

/// Waits until the child behind the pidfd exits, then reaps it. Our children only (waitid).
boost::asio::awaitable<ProcResult<ExitStatus>> wait_child_exit(pid_t pid, rt::UniqueFd pidfd);

/// Reaps the child, blocking until it exits.
ProcResult<ExitStatus> reap_child_blocking(pid_t pid);

} // namespace ward::proc
