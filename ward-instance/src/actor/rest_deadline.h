#pragma once

// One REST request of the actor, offloaded to a task of its own, under a deadline of the actor's clock. The request's
// task owns what it calls (the control plane through `owner`, and its own arguments), so a request abandoned at the
// deadline is asked to give up through its cancellation slot and left to end on its own, with nothing it refers to
// gone. The caller waits with first_ready on its answer and the deadline.

#include "actor/offloaded_work.h"

#include <boost/asio/this_coro.hpp>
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
boost::asio::awaitable<core::CoreErrorOr<T>> run_rest_request(core::ControlPlaneHandle owner, boost::asio::awaitable<core::CoreErrorOr<T>> work)
{
    (void)owner; // Held so the control plane lives as long as the request.
    co_return co_await std::move(work);
}

/// The request's answer, or nothing when `deadline` came first (or this wait was cancelled).
template<typename T>
boost::asio::awaitable<std::optional<core::CoreErrorOr<T>>> answer_before(
    rt::Deadline deadline, core::ControlPlaneHandle owner, boost::asio::awaitable<core::CoreErrorOr<T>> work)
{
    auto task = run_rest_request<T>(std::move(owner), std::move(work));
    auto request = start_offloaded(co_await boost::asio::this_coro::executor, std::move(task));
    auto first = co_await rt::first_ready(request.done, deadline);
    if (first && *first == 0)
        if (auto answered = request.answer()) {
            if (*answered)
                co_return std::move(**answered);
            rt::log::error("ward_core::actor::machine", "a REST request of the actor ended with an exception", { { "error", answered->error() } });
            co_return core::fail(core::CoreError::api("the REST request ended unexpectedly: " + answered->error()));
        }
    request.cancel();
    co_return std::nullopt;
}

/// A request of an actor without a control plane (none was built for it) fails as a refused request would.
template<typename T>
boost::asio::awaitable<core::CoreErrorOr<T>> without_control_plane()
{
    co_return core::fail(core::CoreError::api("this actor has no control plane to reach the server's REST API"));
}

} // namespace ward::instance::detail
