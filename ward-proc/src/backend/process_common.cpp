#include "backend/process_common.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <poll.h>
#include <ward/proc/job_kill.h>
#include <ward/proc/proc_error_to_core.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace asio = boost::asio;

asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> wait_exit_of(SharedExitState exit_state, std::uint32_t pid)
{
    auto receiver = exit_state->subscribe();
    ExitState state = receiver.current();
    while (!state.exited) {
        auto changed = co_await receiver.changed();
        if (!changed)
            break;
        state = *changed;
    }
    if (!state.exited)
        co_return core::fail(core::CoreError::proc(fmt::format("exit watcher for pid {} stopped before the process was reaped", pid)));
    if (state.unobserved && state.proven)
        co_return core::fail(core::CoreError::proc(
            fmt::format("could not reap pid {}: a later identity probe proved the process exited, but its exit code is unavailable", pid)));
    if (state.unobserved)
        co_return core::fail(core::CoreError::proc(fmt::format("could not reap pid {}: the process has not been proven to exit and may still be running", pid)));
    co_return state.reported_code;
}

asio::awaitable<bool> wait_proven_exit(SharedExitState exit_state, std::chrono::milliseconds budget)
{
    using namespace asio::experimental::awaitable_operators;
    auto receiver = exit_state->subscribe();
    auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        if (receiver.current().proven_exit())
            co_return true;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        asio::steady_timer timer { co_await asio::this_coro::executor, deadline };
        auto first = co_await (receiver.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 0 && !std::get<0>(first))
            co_return receiver.current().proven_exit(); // The writer is gone: nothing will change any more.
    }
}

std::optional<bool> pidfd_exited(rt::UniqueFd const& pidfd)
{
    pollfd entry { .fd = pidfd.get(), .events = POLLIN, .revents = 0 };
    auto n = ::poll(&entry, 1, 0);
    if (n < 0)
        return std::nullopt;
    return n > 0 && (entry.revents & POLLIN) != 0;
}

bool tree_still_running(ExitState const& state, Job& job, std::uint32_t pid, std::string_view log_target)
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

asio::awaitable<core::CoreErrorOr<void>> kill_job_tree(Job& job, SharedExitState exit_state, KillRequested kill_requested,
    KillBudget budget, std::uint32_t pid, std::string_view log_target, std::string_view message)
{
    bool const root_exited = exit_state->current().proven_exit();
    if (!root_exited)
        kill_requested->exchange(true);
    rt::log::info(log_target, message, { { "pid", pid }, { "root_exited", root_exited } });
    auto killed = co_await terminate_and_confirm(job, budget);
    if (!killed) {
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
