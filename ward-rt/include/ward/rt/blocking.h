#pragma once

// Runs blocking work (files, SQLite, curl, /proc) on the blocking pool and resumes the calling coroutine on
// its own executor with the result. A runtime worker never blocks. The cancellable form hands the work a flag that
// is set when the awaiting operation is cancelled; the work checks it and returns early.
// Work should report failures as values. One that throws anyway never escapes on a pool thread (that would end
// the process) and never leaves its caller waiting: `on_blocking_pool_or_error` answers it as an error value, and
// the other forms resume the caller with the exception, for its task's owner to log.

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <memory>
#include <type_traits>
#include <exception>
#include <optional>
#include <utility>
#include <ward/rt/error.h>

namespace ward::rt {

namespace asio = boost::asio;

/// The process-wide blocking pool, made on first use.
asio::thread_pool& blocking_pool();

/// How many `on_blocking_pool` calls are on the pool and have not yet handed their result back to their executor
/// (the cancellable form is not counted: its work may wait for its cancellation). Test support reads it, so that
/// manual time does not move on while a result is still on its way.
std::atomic<std::size_t>& blocking_calls_in_flight();

namespace detail {

/// The outcome of one call of blocking work: its result, or what it threw.
template<typename Result>
struct Caught {
    std::optional<Result> result;
    std::exception_ptr failure;
};

template<typename Result, typename Call>
Caught<Result> call_caught(Call& call)
{
    try {
        return Caught<Result> { call(), nullptr };
    } catch (...) {
        return Caught<Result> { std::nullopt, std::current_exception() };
    }
}

/// The error value of a job that threw: a sentence with what it threw.
Error blocking_job_failure(std::exception_ptr failure);

template<typename Work>
asio::awaitable<Caught<std::invoke_result_t<Work&>>> caught_on_pool(Work work)
{
    using Result = std::invoke_result_t<Work&>;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Caught<Result>)>(
        [](auto handler, Work work) {
            auto& pool = blocking_pool();
            blocking_calls_in_flight().fetch_add(1);
            asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
                {
                    // NB: the work and the caller's executor end in this scope, before the count drops: a caller
                    // that sees no call in flight may destroy its io_context, and the executor must not outlive it.
                    auto job = std::move(work);
                    auto caught = call_caught<Result>(job);
                    auto executor = asio::get_associated_executor(handler);
                    asio::post(executor, [handler = std::move(handler), caught = std::move(caught)]() mutable {
                        std::move(handler)(std::move(caught));
                    });
                }
                blocking_calls_in_flight().fetch_sub(1); // After the hand-back is queued, never before.
            });
        },
        asio::use_awaitable, std::move(work));
}

template<typename Work>
auto with_result(Work work)
{
    return [work = std::move(work)]() mutable {
        work();
        return true;
    };
}

} // namespace detail

/// Calls `work()` on the blocking pool and answers its result. Work that throws resumes the caller with that
/// exception.
template<typename Work>
    requires(!std::is_void_v<std::invoke_result_t<Work&>>)
asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(Work work)
{
    auto caught = co_await detail::caught_on_pool(std::move(work));
    if (caught.failure)
        std::rethrow_exception(caught.failure);
    co_return std::move(*caught.result);
}

/// As on_blocking_pool, for work without a result.
template<typename Work>
    requires std::is_void_v<std::invoke_result_t<Work&>>
asio::awaitable<void> on_blocking_pool(Work work)
{
    // NB: named, not a temporary: g++ 12 destroys a lambda or aggregate prvalue argument of a coroutine twice.
    auto with_result = detail::with_result(std::move(work));
    (void)co_await on_blocking_pool(std::move(with_result));
}

/// Calls `work()` on the blocking pool and answers its result, or an error value when the work threw (the job
/// could not finish): for callers that report such a job in their own words.
template<typename Work>
    requires(!std::is_void_v<std::invoke_result_t<Work&>>)
asio::awaitable<ErrorOr<std::invoke_result_t<Work&>>> on_blocking_pool_or_error(Work work)
{
    auto caught = co_await detail::caught_on_pool(std::move(work));
    if (caught.failure)
        co_return std::unexpected(detail::blocking_job_failure(caught.failure));
    co_return std::move(*caught.result);
}

/// As on_blocking_pool_or_error, for work without a result.
template<typename Work>
    requires std::is_void_v<std::invoke_result_t<Work&>>
asio::awaitable<ErrorOr<void>> on_blocking_pool_or_error(Work work)
{
    auto with_result = detail::with_result(std::move(work));
    auto caught = co_await detail::caught_on_pool(std::move(with_result));
    if (caught.failure)
        co_return std::unexpected(detail::blocking_job_failure(caught.failure));
    co_return ErrorOr<void> {};
}

/// Calls `work(cancel)` on the blocking pool and answers its result. Cancelling the awaiting operation (its
/// cancellation slot, e.g. the loser of `||`) sets `cancel`; the caller still waits for the work's result, so
/// `work` must check the flag often and end soon once it is set. Work that throws resumes the caller with that
/// exception.
template<typename Result, typename Work>
asio::awaitable<Result> on_blocking_pool_cancellable(std::shared_ptr<std::atomic<bool>> cancel, Work work)
{
    auto caught = co_await asio::async_initiate<decltype(asio::use_awaitable), void(detail::Caught<Result>)>(
        [](auto handler, std::shared_ptr<std::atomic<bool>> cancel, Work work) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
            asio::post(blocking_pool(), [handler = std::move(handler), cancel, work = std::move(work)]() mutable {
                auto call = [&] { return work(*cancel); };
                auto caught = detail::call_caught<Result>(call);
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), caught = std::move(caught)]() mutable {
                    std::move(handler)(std::move(caught));
                });
            });
        },
        asio::use_awaitable, std::move(cancel), std::move(work));
    if (caught.failure)
        std::rethrow_exception(caught.failure);
    co_return std::move(*caught.result);
}

} // namespace ward::rt
