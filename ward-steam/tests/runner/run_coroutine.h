#pragma once

// Runs one coroutine to its end on a fresh io_context (tests only).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace ward::steam::testing {

template<typename T>
T run_coroutine(boost::asio::awaitable<T> work)
{
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            result.emplace(std::move(value));
        guard.reset();
    });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

} // namespace ward::steam::testing
