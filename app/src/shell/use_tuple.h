#pragma once

// The completion token of the shell's coroutines: the error code comes back beside the result instead of thrown.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hostwarden::shell {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace hostwarden::shell
