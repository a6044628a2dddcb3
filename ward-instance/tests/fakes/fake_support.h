#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <ward/rt/runtime.h>

namespace ward::instance::testing {

/// A runtime of one worker, as an actor's strand would see it, and a way to start coroutines on it.
struct Runtime {
    rt::Runtime runtime { 1 };

    template<typename T>
    std::future<T> start(boost::asio::awaitable<T> work)
    {
        return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future);
    }
};

} // namespace ward::instance::testing
