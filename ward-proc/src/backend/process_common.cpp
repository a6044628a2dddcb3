/*
 * Decides whether a server's root process and its whole tree are down, and kills that tree. The
 * shared exit state speaks for the root and the job's count for its descendants; the tree counts
 * as stopped only when the exit is proven and the count is zero. A count that cannot be read is
 * reported as still running or as an error, never as stopped.
 */
#include "backend/process_common.h"

#include <fmt/format.h>
#include <poll.h>
#include <ward/proc/job_kill.h>
#include <ward/proc/proc_error_to_core.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace asio = boost::asio;

asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> wait_exit_of(SharedExitState exit_state, std::uint32_t pid)
{
    auto receiver = exit_state->subscribe();
    ExitState state = receiver.current();
    // The present state is checked before the first wait, so a process that has already exited is
    // answered at once.
    while (!state.exited) {
        auto changed = co_await receiver.changed();
        // No further change will come. The last state seen decides, and without an exit in it the
        // caller gets an error, not an exit code.
        if (!changed)
            break;
        state = *changed;
    }
    if (!state.exited)
        co_return core::fail(core::CoreError::proc(fmt::format("exit watcher for pid {} stopped before the process was reaped", pid)));
    co_return exit_result(state, pid);
}

asio::awaitable<bool> wait_proven_exit(SharedExitState exit_state, std::chrono::milliseconds budget, rt::Clock& clock)
{
    auto receiver = exit_state->subscribe();
    // One deadline covers the whole loop, so state changes that prove no exit do not lengthen the
    // budget.
    auto deadline = rt::Deadline::in(clock, budget);
    for (;;) {
        if (receiver.current().proven_exit())
            co_return true;
        auto first = co_await rt::first_ready(receiver, deadline);
        // Index 1 is the deadline. The state is read once more, so an exit that arrives together
        // with the deadline still counts.
        if (!first || *first == 1)
            co_return receiver.current().proven_exit();
        if (!receiver.sender_alive())
            co_return receiver.current().proven_exit(); // The writer is gone: nothing will change any more.
        (void)receiver.take();
    }
}

std::optional<bool> pidfd_exited(rt::UniqueFd const& pidfd)
{
    pollfd entry { .fd = pidfd.get(), .events = POLLIN, .revents = 0 };
    auto n = ::poll(&entry, 1, 0);
    if (n < 0)
        return std::nullopt;
    // Only POLLIN means exited. poll skips a negative descriptor and reports 0 ready, so such a
    // pidfd answers false and not nothing.
    return n > 0 && (entry.revents & POLLIN) != 0;
}

bool tree_still_running(ExitState const& state, JobControl& job, std::uint32_t pid, std::string_view log_target)
{
    if (!state.proven_exit())
        return true;
    // The root alone proves nothing about the tree: a descendant may still be writing the world.
    auto count = job.active_processes();
    if (!count) {
        rt::log::warn(log_target, "the root process exited but its job's process count could not be read; reporting it as running",
            { { "pid", pid }, { "error", proc_error_text(count.error()) } });
        return true;
    }
    return *count > 0;
}

core::CoreErrorOr<std::size_t> tree_active_count(ExitState const& state, JobControl& job, std::uint32_t pid)
{
    auto count = job.active_processes();
    if (!count)
        return core::fail(proc_error_to_core(
            ProcError::kill_unverified(fmt::format("the process count of pid {}'s job could not be read: {}", pid, proc_error_text(count.error())))));
    // A root whose exit is not proven may still be there (or be a zombie not yet reaped): the tree is not down.
    if (!state.proven_exit() && *count == 0)
        return std::size_t { 1 };
    return *count;
}

core::CoreErrorOr<std::vector<std::uint32_t>> tree_member_pids(GuardedJob& job, std::uint32_t pid)
{
    auto members = job.members();
    if (!members)
        return core::fail(proc_error_to_core(
            ProcError::kill_unverified(fmt::format("the processes of pid {}'s job could not be listed: {}", pid, proc_error_text(members.error())))));
    return std::vector<std::uint32_t>(members->begin(), members->end());
}

TreeLister likely_members_lister(std::weak_ptr<GuardedJob> job)
{
    return [job = std::move(job)]() -> core::CoreErrorOr<std::vector<std::uint32_t>> {
        // The lock keeps the job alive for the length of the listing. A job already gone gives an
        // empty list as a success, which a caller cannot tell from a tree without members.
        auto held = job.lock();
        if (!held)
            return std::vector<std::uint32_t> {};
        auto members = held->likely_members();
        return std::vector<std::uint32_t>(members.begin(), members.end());
    };
}

asio::awaitable<core::CoreErrorOr<void>> kill_job_tree(JobControl& job, SharedExitState exit_state, KillRequested kill_requested,
    KillBudget budget, rt::Clock& clock, std::uint32_t pid, std::string_view log_target, std::string_view message)
{
    bool const root_exited = exit_state->current().proven_exit();
    // Set before the terminate call, because the reaper shares this flag and may see the exit as
    // soon as the signal lands. A root that had already exited did not die of this kill, so the
    // flag is left alone then.
    if (!root_exited)
        kill_requested->exchange(true);
    rt::log::info(log_target, message, { { "pid", pid }, { "root_exited", root_exited } });
    auto killed = co_await terminate_and_confirm(job, budget, clock);
    if (!killed) {
        // Only an error of kind Kill takes the request back, and only when this call made it.
        // After any other error the request stands, since the processes may have been hit.
        if (killed.error().kind == ProcErrorKind::Kill && !root_exited) {
            // The terminate call itself failed: an exit the server made on its own meanwhile keeps its code.
            kill_requested->exchange(false);
            exit_state->restore_natural_code(false);
        }
        co_return core::fail(proc_error_to_core(std::move(killed).error()));
    }
    co_return core::CoreErrorOr<void> {};
}

} // namespace ward::proc
