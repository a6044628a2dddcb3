#pragma once

// Test support: runs one coroutine to its end on a fresh io_context while a ManualClock stands in for time.
// Whenever nothing else is left to run and someone waits on the clock, the clock moves on by `step`, so budgets
// and polls of any length pass at once and in order. Link ward_rt.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <ward/rt/blocking.h>
#include <ward/rt/clock.h>

namespace ward::testing {

template<typename T>
T run_with_manual_time(rt::ManualClock& clock, std::chrono::steady_clock::duration step, boost::asio::awaitable<T> work)
{
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::exception_ptr failure;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
            failure = e;
            result.emplace(true);
            done = true;
        });
    } else {
        boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e)
                result.emplace(std::move(value));
            done = true;
        });
    }
    while (!done) {
        // Read before the poll: a blocking call that counts itself done has already queued its hand-back, so this
        // poll runs it. Time moves only when nothing is left to run here and no result is on its way.
        auto const results_on_the_way = rt::blocking_calls_in_flight().load();
        if (io.poll() > 0)
            continue;
        if (results_on_the_way == 0 && clock.waiters() > 0)
            clock.advance(step);
        else
            io.run_one_for(std::chrono::milliseconds(1)); // Work on the blocking pool has yet to post back.
    }
    // Blocking work that tasks left behind started must hand its result to this io_context before it goes; the
    // result is then dropped with the rest of the queue, untouched.
    while (rt::blocking_calls_in_flight().load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace ward::testing
