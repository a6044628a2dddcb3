/*
 * Forwards a coroutine to the shared test runner and returns its result.
 */
#pragma once

#include <ward/testing/run.h>

namespace ward::steam::testing {

template<typename T>
T run_coroutine(boost::asio::awaitable<T> work)
{
    return ward::testing::run(std::move(work));
}

} // namespace ward::steam::testing
