#pragma once

// The warnings of one stream's dropping episodes. A flood starts an episode every time the writer frees room and
// the reader fills it again, many a second; each has its gap notice in server.log, but hostwarden.log gets the
// first warning at once and then at most one a period, which sums up the episodes since the one before.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ward::proc {

class DropWarnings {
public:
    explicit DropWarnings(std::chrono::milliseconds period)
        : m_period(period)
    {
    }

    /// A stretch of dropped lines begins.
    void episode_started(std::string_view stream);
    /// Its gap notice counts `lines`.
    void episode_noted(std::uint64_t lines);
    /// The stream has ended: the episodes since the last warning are summed up.
    void finish(std::string_view stream);

private:
    std::chrono::milliseconds m_period;
    std::optional<std::chrono::steady_clock::time_point> m_last;
    bool m_current_quiet { false };
    std::uint64_t m_quiet_episodes { 0 };
    std::uint64_t m_quiet_lines { 0 };
};

} // namespace ward::proc
