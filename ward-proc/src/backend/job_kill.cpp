#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <ward/proc/job_kill.h>

namespace ward::proc {

namespace asio = boost::asio;

asio::awaitable<ProcResult<void>> terminate_and_confirm(JobControl& job, KillBudget budget)
{
    if (auto terminated = job.terminate(); !terminated)
        co_return std::unexpected(terminated.error());
    auto const deadline = std::chrono::steady_clock::now() + budget.empty_wait;
    asio::steady_timer timer { co_await asio::this_coro::executor };
    for (;;) {
        auto count = job.active_processes();
        if (!count)
            co_return std::unexpected(ProcError::kill_unverified(
                fmt::format("job object terminated but its process count could not be read: {}", proc_error_text(count.error()))));
        if (*count == 0)
            co_return ProcResult<void> {};
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            co_return std::unexpected(ProcError::kill_unverified(fmt::format(
                "job object terminated but {} process(es) were still in it after {}", *count, budget_text(budget.empty_wait))));
        (void)job.terminate();
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(budget.poll, deadline - now));
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

} // namespace ward::proc
