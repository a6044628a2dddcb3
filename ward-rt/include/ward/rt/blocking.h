#pragma once

// Runs blocking work (files, SQLite, curl, /proc) on the blocking pool and resumes the calling coroutine on
// its own executor with the result. A runtime worker never blocks. The cancellable form hands the work a flag that
// is set when the awaiting operation is cancelled; the work checks it and returns early.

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
#include <utility>

namespace ward::rt {

namespace asio = boost::asio;

/// The process-wide blocking pool, made on first use.
asio::thread_pool& blocking_pool();

/// How many `on_blocking_pool` calls are on the pool and have not yet handed their result back to their executor
/// (the cancellable form is not counted: its work may wait for its cancellation). Test support reads it, so that
/// manual time does not move on while a result is still on its way.
std::atomic<std::size_t>& blocking_calls_in_flight();

/// Calls `work()` on the blocking pool and answers its result. `work` must not throw.
template<typename Work>
    requires(!std::is_void_v<std::invoke_result_t<Work&>>)
asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(Work work)
{
    using Result = std::invoke_result_t<Work&>;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [](auto handler, Work work) {
            auto& pool = blocking_pool();
            blocking_calls_in_flight().fetch_add(1);
            asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
                Result result = work();
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
                blocking_calls_in_flight().fetch_sub(1); // After the hand-back is queued, never before.
            });
        },
        asio::use_awaitable, std::move(work));
}

/// As on_blocking_pool, for work without a result.
template<typename Work>
    requires std::is_void_v<std::invoke_result_t<Work&>>
asio::awaitable<void> on_blocking_pool(Work work)
{
    // NB: named, not a temporary: g++ 12 destroys a lambda or aggregate prvalue argument of a coroutine twice.
    auto with_result = [work = std::move(work)]() mutable {
        work();
        return true;
    };
    (void)co_await on_blocking_pool(std::move(with_result));
}

/// Calls `work(cancel)` on the blocking pool and answers its result. Cancelling the awaiting operation (its
/// cancellation slot, e.g. the loser of `||`) sets `cancel`; the caller still waits for the work's result, so
/// `work` must check the flag often and end soon once it is set. `work` must not throw.
template<typename Result, typename Work>
asio::awaitable<Result> on_blocking_pool_cancellable(std::shared_ptr<std::atomic<bool>> cancel, Work work)
{
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [](auto handler, std::shared_ptr<std::atomic<bool>> cancel, Work work) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
            asio::post(blocking_pool(), [handler = std::move(handler), cancel, work = std::move(work)]() mutable {
                Result result = work(*cancel);
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(cancel), std::move(work));
}

} // namespace ward::rt
