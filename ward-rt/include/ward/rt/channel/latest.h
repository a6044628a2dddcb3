#pragma once

// A latest-value channel: one sender publishes whole values, each with a version one higher than the last;
// receivers read the newest value at any time and can wait for a version newer than the one they saw.

#include <cstdint>
#include <ward/rt/channel/first_ready.h>

namespace ward::rt {

namespace detail {

template<typename T>
struct LatestState {
    mutable std::mutex mutex;
    T value;
    std::uint64_t version { 0 };
    bool sender_alive { true };
    WakeList watchers;
};

} // namespace detail

/// A reading end; copies keep their own "seen" version. A source for first_ready (ready on an unseen version
/// or once the sender is gone).
template<typename T>
class LatestReceiver {
public:
    LatestReceiver() = default;
    explicit LatestReceiver(std::shared_ptr<detail::LatestState<T>> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock { m_state->mutex };
        m_seen = m_state->version;
    }

    /// The newest value; does not mark it seen.
    T current() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->value;
    }
    std::uint64_t version() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->version;
    }
    /// The newest value, marked seen.
    T take()
    {
        std::lock_guard lock { m_state->mutex };
        m_seen = m_state->version;
        return m_state->value;
    }
    bool has_changed() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->version != m_seen;
    }
    bool sender_alive() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->sender_alive;
    }

    /// Waits for an unseen version and answers it (marked seen); nothing when the sender is gone or on cancel.
    asio::awaitable<std::optional<T>> changed()
    {
        for (;;) {
            {
                std::lock_guard lock { m_state->mutex };
                if (m_state->version != m_seen) {
                    m_seen = m_state->version;
                    co_return m_state->value;
                }
                if (!m_state->sender_alive)
                    co_return std::nullopt;
            }
            if (!co_await first_ready(*this))
                co_return std::nullopt;
        }
    }

    bool ready() { return has_changed() || !sender_alive(); }
    WakeList& wake_list() { return m_state->watchers; }

private:
    std::shared_ptr<detail::LatestState<T>> m_state;
    std::uint64_t m_seen { 0 };
};

/// The publishing end.
template<typename T>
class LatestSender {
public:
    LatestSender() = default;
    explicit LatestSender(T initial)
        : m_state(std::make_shared<detail::LatestState<T>>())
    {
        m_state->value = std::move(initial);
    }
    LatestSender(LatestSender&&) noexcept = default;
    LatestSender& operator=(LatestSender&& other) noexcept
    {
        release();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~LatestSender() { release(); }

    /// Publishes a value; answers its version.
    std::uint64_t set(T value)
    {
        std::uint64_t version;
        {
            std::lock_guard lock { m_state->mutex };
            m_state->value = std::move(value);
            version = ++m_state->version;
        }
        m_state->watchers.wake_all();
        return version;
    }

    /// Changes the value in place under the lock and publishes it.
    template<typename F>
    std::uint64_t modify(F&& change)
    {
        std::uint64_t version;
        {
            std::lock_guard lock { m_state->mutex };
            change(m_state->value);
            version = ++m_state->version;
        }
        m_state->watchers.wake_all();
        return version;
    }

    T current() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->value;
    }
    std::uint64_t version() const
    {
        std::lock_guard lock { m_state->mutex };
        return m_state->version;
    }

    LatestReceiver<T> subscribe() const { return LatestReceiver<T> { m_state }; }

private:
    void release()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock { m_state->mutex };
            m_state->sender_alive = false;
        }
        m_state->watchers.wake_all();
        m_state.reset();
    }

    std::shared_ptr<detail::LatestState<T>> m_state;
};

} // namespace ward::rt
