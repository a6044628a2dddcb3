/*
 * Ends a job's processes and reports success only after reading a count of zero. The calls into
 * the job run on the blocking pool and borrow it by reference, so job and clock must outlive the
 * coroutine.
 */
#include <fmt/format.h>
#include <ward/proc/job_kill.h>
#include <ward/rt/blocking.h>

namespace ward::proc {

namespace asio = boost::asio;

namespace {

asio::awaitable<ProcResult<void>> terminate_on_pool(JobControl& job)
{
    auto terminate = [&job] { return job.terminate(); };
    co_return co_await rt::on_blocking_pool(std::move(terminate));
}

asio::awaitable<ProcResult<std::size_t>> count_on_pool(JobControl& job)
{
    auto count = [&job] { return job.active_processes(); };
    co_return co_await rt::on_blocking_pool(std::move(count));
}

} // namespace

asio::awaitable<ProcResult<void>> terminate_and_confirm(JobControl& job, KillBudget budget, rt::Clock& clock)
{
    if (auto terminated = co_await terminate_on_pool(job); !terminated)
        co_return std::unexpected(terminated.error());
    auto const deadline = clock.now() + budget.empty_wait;
    // Termination is repeated on each round to catch processes that appeared since the last one;
    // its result is ignored there because the count decides.
    for (;;) {
        auto count = co_await count_on_pool(job);
        if (!count)
            co_return std::unexpected(ProcError::kill_unverified(
                fmt::format("job object terminated but its process count could not be read: {}", proc_error_text(count.error()))));
        if (*count == 0)
            co_return ProcResult<void> {};
        // Checked after the count, so even a zero budget gets one count.
        auto now = clock.now();
        if (now >= deadline)
            co_return std::unexpected(ProcError::kill_unverified(fmt::format(
                "job object terminated but {} process(es) were still in it after {}", *count, budget_text(budget.empty_wait))));
        (void)co_await terminate_on_pool(job);
        // With a poll of 50 ms and 20 ms left, this sleeps 20 ms, leaving one last count at the
        // deadline.
        co_await clock.wait_until(std::min<rt::Clock::SteadyTime>(now + budget.poll, deadline));
    }
}

} // namespace ward::proc
