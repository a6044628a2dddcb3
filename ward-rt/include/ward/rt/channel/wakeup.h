#pragma once

// The one waiting mechanism under every channel: a sticky wake-up flag with a single waiter, and the list of
// wake-ups a source pokes when it changes. A waiter subscribes, checks the source, then waits; a change that
// lands between the check and the wait leaves the flag set, so no wake-up is lost.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace ward::rt {

namespace asio = boost::asio;

/// A sticky flag that one coroutine can wait for; thread-safe.
class Wakeup {
public:
    explicit Wakeup(asio::any_io_executor executor)
        : m_channel(std::move(executor), 1)
    {
    }

    void wake() { (void)m_channel.try_send(boost::system::error_code {}); }

    /// Completes once the flag is set (and clears it) or when the wait is cancelled.
    asio::awaitable<void> wait() { (void)co_await m_channel.async_receive(asio::as_tuple(asio::use_awaitable)); }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> m_channel;
};

/// The wake-ups of everyone waiting on one source.
class WakeList {
public:
    void add(std::shared_ptr<Wakeup> wakeup)
    {
        std::lock_guard lock { m_mutex };
        m_waiters.push_back(std::move(wakeup));
    }

    void remove(Wakeup const* wakeup)
    {
        std::lock_guard lock { m_mutex };
        std::erase_if(m_waiters, [&](auto const& w) { return w.get() == wakeup; });
    }

    void wake_all()
    {
        std::lock_guard lock { m_mutex };
        for (auto const& waiter : m_waiters)
            waiter->wake();
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Wakeup>> m_waiters;
};

} // namespace ward::rt
