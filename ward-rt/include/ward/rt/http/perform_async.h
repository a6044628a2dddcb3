#pragma once

// An exchange on the blocking pool, cancellable through the awaiting operation's cancellation slot.

#include <boost/asio/awaitable.hpp>
#include <ward/rt/http/exchange.h>

namespace ward::rt::http {

/// Runs `perform` on the blocking pool and resumes on the caller's executor. Cancelling the awaiting operation
/// (the loser of `||`, for example) sets the flag the transfer's progress callback reads, so it ends within
/// milliseconds with a cancelled Other failure.
boost::asio::awaitable<Outcome> perform_async(Request request);

} // namespace ward::rt::http
