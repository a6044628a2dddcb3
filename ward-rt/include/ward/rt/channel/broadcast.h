#pragma once

// A broadcast channel: every receiver sees every value sent after it subscribed, from a shared ring of fixed
// size. A receiver that falls more than the ring behind loses the oldest values and is told how many it missed.

#include <cstdint>
#include <deque>
#include <variant>
#include <ward/rt/channel/first_ready.h>

namespace ward::rt {

/// A receiver fell behind and these many values were dropped before it could read them.
struct Lagged {
    std::uint64_t missed { 0 };
};

/// The sender is gone and every value has been read.
struct BroadcastClosed { };

namespace detail {

template<typename T>
struct BroadcastState {
    std::mutex mutex;
    std::deque<T> ring;
    std::uint64_t first_seq { 0 }; // Sequence number of ring.front().
    std::uint64_t next_seq { 0 };  // Sequence number of the next value sent.
    std::size_t capacity { 1 };
    bool sender_alive { true };
    std::size_t receivers { 0 };
    WakeList watchers;
};

} // namespace detail

template<typename T>
using BroadcastItem = std::variant<T, Lagged, BroadcastClosed>;

/// One receiver; a source for first_ready.
template<typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock { m_state->mutex };
        m_next = m_state->next_seq;
        ++m_state->receivers;
    }
    BroadcastReceiver(BroadcastReceiver const& other)
        : BroadcastReceiver(other.m_state)
    {
        m_next = other.m_next;
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : m_state(std::move(other.m_state))
        , m_next(other.m_next)
    {
    }
    BroadcastReceiver& operator=(BroadcastReceiver other) noexcept
    {
        std::swap(m_state, other.m_state);
        std::swap(m_next, other.m_next);
        return *this;
    }
    ~BroadcastReceiver()
    {
        if (!m_state)
            return;
        std::lock_guard lock { m_state->mutex };
        --m_state->receivers;
    }

    /// The next value, a lag report, closed, or nothing yet.
    std::optional<BroadcastItem<T>> try_recv()
    {
        std::lock_guard lock { m_state->mutex };
        if (m_next < m_state->first_seq) {
            auto missed = m_state->first_seq - m_next;
            m_next = m_state->first_seq;
            return BroadcastItem<T> { Lagged { missed } };
        }
        if (m_next < m_state->next_seq)
            return BroadcastItem<T> { m_state->ring[m_next++ - m_state->first_seq] };
        if (!m_state->sender_alive)
            return BroadcastItem<T> { BroadcastClosed {} };
        return std::nullopt;
    }

    /// Waits for the next item; a cancelled wait answers closed.
    asio::awaitable<BroadcastItem<T>> recv()
    {
        for (;;) {
            if (auto item = try_recv())
                co_return std::move(*item);
            if (!co_await first_ready(*this))
                co_return BroadcastItem<T> { BroadcastClosed {} };
        }
    }

    bool ready()
    {
        std::lock_guard lock { m_state->mutex };
        return m_next != m_state->next_seq || !m_state->sender_alive;
    }
    WakeList& wake_list() { return m_state->watchers; }

private:
    std::shared_ptr<detail::BroadcastState<T>> m_state;
    std::uint64_t m_next { 0 };
};

/// The sending end.
template<typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity)
        : m_state(std::make_shared<detail::BroadcastState<T>>())
    {
        m_state->capacity = capacity;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&&) noexcept = default;
    ~BroadcastSender()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock { m_state->mutex };
            m_state->sender_alive = false;
        }
        m_state->watchers.wake_all();
    }

    /// Sends to every current receiver; answers how many there were.
    std::size_t send(T value)
    {
        std::size_t receivers;
        {
            std::lock_guard lock { m_state->mutex };
            m_state->ring.push_back(std::move(value));
            ++m_state->next_seq;
            while (m_state->ring.size() > m_state->capacity) {
                m_state->ring.pop_front();
                ++m_state->first_seq;
            }
            receivers = m_state->receivers;
        }
        m_state->watchers.wake_all();
        return receivers;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T> { m_state }; }

    std::size_t receiver_count() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> m_state;
};

} // namespace ward::rt
