#pragma once

// The one waiting mechanism under every channel: a sticky wake-up flag with a single waiter, and the list of
// wake-ups a source pokes when it changes. A waiter subscribes, checks the source, then waits; a change that
// lands between the check and the wait leaves the flag set, so no wake-up is lost.
//
// NB: not built on Asio's experimental channels: in Boost 1.81 a cancelled receive leaves a buffered channel in
// its "block" state, so a later try_send fails although the buffer is empty, and the wake-up would be lost.

#include <algorithm>
#include <functional>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ward::rt {

namespace asio = boost::asio;

/// A sticky flag that one coroutine can wait for; thread-safe.
class Wakeup {
    // A waiter is stored as the call that posts its completion to its own executor, never inline.
    using Completion = std::move_only_function<void()>;

    struct State {
        std::mutex mutex;
        asio::any_io_executor executor;
        bool flag { false };
        std::optional<Completion> waiter;

        std::optional<Completion> take_waiter()
        {
            std::lock_guard lock { mutex };
            return std::exchange(waiter, std::nullopt);
        }
    };

    template<typename Handler>
    static Completion completion_for(Handler handler, asio::any_io_executor const& fallback)
    {
        return [handler = std::move(handler), fallback]() mutable {
            auto executor = asio::get_associated_executor(handler, fallback);
            asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        };
    }

public:
    explicit Wakeup(asio::any_io_executor executor)
        : m_state(std::make_shared<State>())
    {
        m_state->executor = std::move(executor);
    }

    void wake()
    {
        std::optional<Completion> handler;
        {
            std::lock_guard lock { m_state->mutex };
            if (!m_state->waiter) {
                m_state->flag = true;
                return;
            }
            handler = std::exchange(m_state->waiter, std::nullopt);
        }
        (*handler)();
    }

    /// Completes once the flag is set (and clears it) or when the wait is cancelled.
    asio::awaitable<void> wait()
    {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [](auto handler, std::shared_ptr<State> state) {
                std::unique_lock lock { state->mutex };
                if (state->flag) {
                    state->flag = false;
                    lock.unlock();
                    completion_for(std::move(handler), state->executor)();
                    return;
                }
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<State> { state }](asio::cancellation_type) {
                        auto s = weak.lock();
                        if (!s)
                            return;
                        if (auto taken = s->take_waiter())
                            (*taken)();
                    });
                }
                state->waiter.emplace(completion_for(std::move(handler), state->executor));
            },
            asio::use_awaitable, m_state);
    }

private:
    std::shared_ptr<State> m_state;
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
