#pragma once

// A long sleep that ends when either the monotonic or the wall clock has run its duration. It is slept in slices of
// at most a minute, so a wall-clock jump (a machine that was suspended) is noticed within one slice: scheduled
// work fires at its wall-clock time, not a suspension later.

#include <algorithm>
#include <chrono>
#include <optional>
#include <ward/rt/clock.h>

namespace ward::instance {

class WallClockSleep {
public:
    static constexpr std::chrono::seconds longest_slice { 60 };

    WallClockSleep(rt::Clock& clock, std::chrono::nanoseconds duration)
        : m_clock(&clock)
        , m_steady_end(clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration))
        , m_wall_end(clock.system_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration))
    {
    }

    /// How long to wait before looking again; none once either clock has run the duration.
    std::optional<std::chrono::steady_clock::duration> next_slice() const
    {
        using Steady = std::chrono::steady_clock::duration;
        auto const steady_left = m_steady_end - m_clock->now();
        auto const wall_left = std::chrono::duration_cast<Steady>(m_wall_end - m_clock->system_now());
        if (steady_left <= Steady::zero() || wall_left <= Steady::zero())
            return std::nullopt;
        return std::min({ steady_left, wall_left, Steady { longest_slice } });
    }

private:
    rt::Clock* m_clock;
    std::chrono::steady_clock::time_point m_steady_end;
    std::chrono::system_clock::time_point m_wall_end;
};

} // namespace ward::instance
