#pragma once

// An asynchronous mutex for coroutines: waiters queue in order, a waiting lock can be cancelled, and the guard may
// be moved to another task (a detached supervisor keeps the lock until its work has really ended).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ward::rt {

class AsyncMutex {
    struct State;

public:
    /// Holds the mutex until destroyed.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept
        {
            release();
            m_state = std::move(other.m_state);
            return *this;
        }
        ~Guard() { release(); }
        explicit operator bool() const { return m_state != nullptr; }
        void release();
        /// Gives up the guard without unlocking: the caller hands the held mutex to a later `adopt`.
        void dismiss() { m_state.reset(); }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }
        std::shared_ptr<State> m_state;
    };

    AsyncMutex();

    /// Waits for the mutex: true once it is held by the caller (who then takes its guard with `adopt`), false when
    /// the wait was cancelled.
    /// Keeping the guard out of the coroutine's result lets a holder hand the mutex on (dismiss, then adopt in
    /// another task) without moving guards through coroutine frames.
    boost::asio::awaitable<bool> lock();
    /// The guard of a mutex the caller holds (after `lock` answered true, or a dismissed guard).
    Guard adopt() { return Guard { m_state }; }
    /// The mutex when it is free right now.
    std::optional<Guard> try_lock();
    bool is_locked() const;

private:
    struct State {
        mutable std::mutex mutex;
        bool locked { false };
        std::uint64_t next_id { 0 };
        struct Waiter {
            std::uint64_t id;
            std::move_only_function<void(bool)> complete;
        };
        std::deque<Waiter> waiters;

        void unlock();
        void cancel(std::uint64_t id);
    };
    std::shared_ptr<State> m_state;
};

} // namespace ward::rt
