#pragma once

// Test support: runs one coroutine to its end on a fresh io_context and answers its result. A work guard keeps
// the context running while the coroutine waits on the blocking pool; an exception from the coroutine is rethrown.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace ward::testing {

template<typename T>
T run(boost::asio::awaitable<T> work)
{
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
            failure = e;
            guard.reset();
        });
        io.run();
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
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
}

} // namespace ward::testing
