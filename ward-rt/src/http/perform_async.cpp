// Moving an exchange to the blocking pool while keeping it cancellable: the awaiting operation's cancellation slot
// sets the flag that the transfer reads between its waits.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <ward/rt/blocking.h>
#include <ward/rt/http/perform_async.h>

namespace ward::rt::http {

asio::awaitable<Outcome> perform_async(Request request)
{
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [](auto handler, Request request, std::shared_ptr<std::atomic<bool>> cancel) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            // The slot only ever touches the shared flag, so it may outlive the exchange harmlessly.
            if (slot.is_connected())
                slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
            asio::post(blocking_pool(), [handler = std::move(handler), request = std::move(request), cancel = std::move(cancel)]() mutable {
                Outcome outcome = perform(request, cancel.get());
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                });
            });
        },
        asio::use_awaitable, std::move(request), cancel);
}

} // namespace ward::rt::http
