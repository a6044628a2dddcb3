#pragma once

// Blocking work on the blocking pool that a cancelled caller can stop: the work receives a flag that is set when
// the awaiting operation is cancelled, and is expected to check it and return early.

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <ward/rt/blocking.h>

namespace ward::steam {

template<typename Result, typename Work>
boost::asio::awaitable<Result> on_blocking_pool_cancellable(std::shared_ptr<std::atomic<bool>> cancel, Work work)
{
    namespace asio = boost::asio;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [](auto handler, std::shared_ptr<std::atomic<bool>> cancel, Work work) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
            asio::post(rt::blocking_pool(), [handler = std::move(handler), cancel, work = std::move(work)]() mutable {
                Result result = work(*cancel);
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(cancel), std::move(work));
}

} // namespace ward::steam
