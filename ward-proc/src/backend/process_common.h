#pragma once

// What the supervised and the adopted server handle share.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/proc/exit_state.h>
#include <ward/proc/job.h>
#include <ward/proc/server_process.h>
#include <ward/rt/unique_fd.h>
#include <ward/rt/clock.h>

namespace ward::proc {

/// wait_exit's answer from the exit state.
boost::asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> wait_exit_of(SharedExitState, std::uint32_t pid);

/// Waits up to the budget of `clock` for a proven exit; false when it did not come.
boost::asio::awaitable<bool> wait_proven_exit(SharedExitState, std::chrono::milliseconds budget, rt::Clock& clock);

/// Whether the process behind the pidfd has exited (a zero-timeout poll); nothing when the poll failed.
std::optional<bool> pidfd_exited(rt::UniqueFd const&);

/// Kills the whole job and confirms that its count reached zero. When the kill could not even start, a server
/// that exited on its own meanwhile keeps its natural exit code. `job` must outlive the wait (it is the handle's).
boost::asio::awaitable<core::CoreErrorOr<void>> kill_job_tree(JobControl& job, SharedExitState exit_state, KillRequested kill_requested,
    KillBudget budget, rt::Clock& clock, std::uint32_t pid, std::string_view log_target, std::string_view message);

/// The stopped verdict: the root's exit is proven and its job is empty. A job whose cgroup went is counted
/// without it; only a process table that cannot be listed at all leaves no evidence, and then it is running.
/// Blocking (a scan of /proc): called on the blocking pool.
bool tree_still_running(ExitState const&, JobControl&, std::uint32_t pid, std::string_view log_target);

/// The tree's live processes: the job's count, and at least 1 while the root's exit is not proven. A job that
/// cannot be counted is KillUnverified. Blocking (a scan of /proc): called on the blocking pool.
core::CoreErrorOr<std::size_t> tree_active_count(ExitState const&, JobControl&, std::uint32_t pid);

/// A handle's job behind a mutex: its counts and kills run on the blocking pool, where an `is_running` and a kill
/// of the same handle may land on two threads at once, and a scan updates the job's list of known members.
/// It owns the job, and is shared with the handle's tree lister, which may outlive the handle.
class GuardedJob final : public JobControl {
public:
    explicit GuardedJob(Job job)
        : m_job(std::move(job))
    {
    }
    ProcResult<void> terminate() override
    {
        std::lock_guard lock { m_mutex };
        return m_job.terminate();
    }
    ProcResult<std::size_t> active_processes() override
    {
        std::lock_guard lock { m_mutex };
        return m_job.active_processes();
    }
    ProcResult<std::vector<pid_t>> members()
    {
        std::lock_guard lock { m_mutex };
        return m_job.members();
    }
    std::vector<pid_t> likely_members()
    {
        std::lock_guard lock { m_mutex };
        return m_job.likely_members();
    }

private:
    Job m_job;
    std::mutex m_mutex;
};

/// The tree's live members, root first; a job that cannot be scanned is KillUnverified, as its count is. Blocking
/// (a scan of /proc): called on the blocking pool.
core::CoreErrorOr<std::vector<std::uint32_t>> tree_member_pids(GuardedJob&, std::uint32_t pid);

/// A lister of the job's likely members (`Job::likely_members`) that keeps the job only weakly: once the handle is
/// gone it lists nothing.
TreeLister likely_members_lister(std::weak_ptr<GuardedJob>);

} // namespace ward::proc
