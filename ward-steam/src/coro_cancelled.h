#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace ward::steam {

/// Whether the coroutine that awaits this has been asked to stop.
inline boost::asio::awaitable<bool> cancelled()
{
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

} // namespace ward::steam
