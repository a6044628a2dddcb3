#pragma once

// The clock seam: every deadline, timer, kill poll, back-off, watchdog and schedule reads time through a Clock, so
// tests move time with a ManualClock instead of sleeping.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ward/rt/channel/wakeup.h>

namespace ward::rt {

namespace asio = boost::asio;

/// Steady time for budgets and timers, system time for stamps and calendars.
class Clock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SystemTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    virtual SteadyTime now() const = 0;
    virtual SystemTime system_now() const = 0;
    /// Completes once now() has reached `at`, or early when the wait is cancelled (the caller checks its
    /// cancellation state). Never throws for a cancellation.
    virtual asio::awaitable<void> wait_until(SteadyTime at) = 0;

    asio::awaitable<void> wait_for(std::chrono::steady_clock::duration duration) { return wait_until(now() + duration); }
};

/// The machine's clocks, shared by the whole process.
Clock& real_clock();

/// The clock's wall-clock time in whole milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::uint64_t wall_clock_unix_ms(Clock const& clock = real_clock());

/// A clock that moves only when a test advances it. Waiters wake when an advance reaches their time.
class ManualClock final : public Clock {
public:
    /// Starts at an arbitrary steady point and at `system_start` on the calendar.
    explicit ManualClock(SystemTime system_start = SystemTime { std::chrono::seconds { 1'750'000'000 } });

    SteadyTime now() const override;
    SystemTime system_now() const override;
    asio::awaitable<void> wait_until(SteadyTime at) override;

    /// Moves steady and system time forward together and wakes every waiter.
    void advance(std::chrono::steady_clock::duration);
    /// Sets the calendar alone (a wall-clock jump); steady time does not move.
    void set_system_time(SystemTime);
    /// How many coroutines wait on this clock now, so a test advances only once the code under test waits.
    std::size_t waiters() const;

private:
    struct State {
        mutable std::mutex mutex;
        SteadyTime steady {};
        SystemTime system {};
        std::size_t waiters { 0 };
        WakeList wake_list;
    };
    std::shared_ptr<State> m_state;
};

} // namespace ward::rt
