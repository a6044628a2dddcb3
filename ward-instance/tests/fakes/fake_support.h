#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <thread>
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

/// Waits on the test's thread for a condition that the code under test makes true on the runtime.
inline bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds budget = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + budget;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace ward::instance::testing
