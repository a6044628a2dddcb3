#pragma once

// Runs a coroutine to completion on a private io_context, for tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

namespace ward::api::testing {

template<typename T>
T run(boost::asio::awaitable<T> work)
{
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
    context.run();
    return future.get();
}

} // namespace ward::api::testing
