#pragma once

// One REST request of the actor run beside it under a deadline of the actor's clock. The request runs as a task
// of its own that owns what it calls (the control plane through `owner`, and its own arguments), so a request
// abandoned at the deadline is asked to give up through its cancellation slot and left to end on its own, with
// nothing it refers to gone. The caller waits with first_ready on its answer and the deadline.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <ward/core/error/core_error.h>
#include <ward/core/seams/control_plane.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/clock.h>
#include <ward/rt/log.h>

namespace ward::instance::detail {

template<typename T>
struct RestRequest {
    rt::LatestSender<std::optional<core::CoreErrorOr<T>>> answer { std::nullopt };
    boost::asio::cancellation_signal cancel;
};

template<typename T>
boost::asio::awaitable<void> run_rest_request(std::shared_ptr<RestRequest<T>> request, core::ControlPlaneHandle owner,
    boost::asio::awaitable<core::CoreErrorOr<T>> work)
{
    (void)owner;
    auto answer = co_await std::move(work);
    request->answer.set(std::optional { std::move(answer) });
}

/// The request's answer, or nothing when `deadline` came first (or this wait was cancelled).
template<typename T>
boost::asio::awaitable<std::optional<core::CoreErrorOr<T>>> answer_before(
    rt::Deadline deadline, core::ControlPlaneHandle owner, boost::asio::awaitable<core::CoreErrorOr<T>> work)
{
    auto request = std::make_shared<RestRequest<T>>();
    auto answer = request->answer.subscribe();
    auto task = run_rest_request<T>(request, std::move(owner), std::move(work));
    auto on_end = [request](std::exception_ptr failure) {
        if (failure)
            rt::log::error("ward_core::actor::machine", "a REST request of the actor ended with an exception");
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(task),
        boost::asio::bind_cancellation_slot(request->cancel.slot(), std::move(on_end)));
    auto first = co_await rt::first_ready(answer, deadline);
    if (first && *first == 0)
        if (auto answered = answer.current())
            co_return std::move(*answered);
    request->cancel.emit(boost::asio::cancellation_type::terminal);
    co_return std::nullopt;
}

/// A request of an actor without a control plane (none was built for it) fails as a refused request would.
template<typename T>
boost::asio::awaitable<core::CoreErrorOr<T>> without_control_plane()
{
    co_return core::fail(core::CoreError::api("this actor has no control plane to reach the server's REST API"));
}

} // namespace ward::instance::detail
