#pragma once

// What the supervised and the adopted server handle share.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <ward/core/error/core_error.h>
#include <ward/proc/exit_state.h>
#include <ward/proc/job.h>
#include <ward/rt/unique_fd.h>

namespace ward::proc {

/// wait_exit's answer from the exit state.
boost::asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> wait_exit_of(SharedExitState, std::uint32_t pid);

/// Waits up to the budget for a proven exit; false when it did not come.
boost::asio::awaitable<bool> wait_proven_exit(SharedExitState, std::chrono::milliseconds budget);

/// Whether the process behind the pidfd has exited (a zero-timeout poll); nothing when the poll failed.
std::optional<bool> pidfd_exited(rt::UniqueFd const&);

/// Kills the whole job and confirms that its count reached zero. When the kill could not even start, a server
/// that exited on its own meanwhile keeps its natural exit code. `job` must outlive the wait (it is the handle's).
boost::asio::awaitable<core::CoreErrorOr<void>> kill_job_tree(Job& job, SharedExitState exit_state, KillRequested kill_requested,
    KillBudget budget, std::uint32_t pid, std::string_view log_target, std::string_view message);

/// The stopped verdict: the root's exit is proven and its job is empty. A job that cannot be counted is running.
bool tree_still_running(ExitState const&, Job&, std::uint32_t pid, std::string_view log_target);

} // namespace ward::proc
