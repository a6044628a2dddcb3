#pragma once

// Test support: the answer of a faked core operation from its Script, or a Cancelled error when the call hung
// and its waiter was cancelled. Link ward_core.

#include <boost/asio/awaitable.hpp>
#include <ward/core/error/core_error.h>
#include <ward/testing/scripted.h>

namespace ward::testing {

/// What a faked call answers when its hang was cancelled.
inline core::CoreError cancelled_call() { return core::CoreError::cancelled("the call was cancelled before it was answered"); }

/// The next answer of a script of `CoreErrorOr<...>` answers.
template<typename T>
boost::asio::awaitable<T> answer_or_cancelled(Script<T>& script)
{
    auto result = co_await script.next();
    if (!result)
        co_return core::fail(cancelled_call());
    co_return std::move(*result);
}

} // namespace ward::testing
