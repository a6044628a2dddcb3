#pragma once

// The setup step's stage durations, for the one "setup stages:" line that lets a slow start be diagnosed from
// the log: whole milliseconds on the monotonic clock, stages in a fixed order, a stage not run reading 0ms.

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace hostwarden::startup {

class StageTimes {
public:
    static constexpr std::array<std::string_view, 6> stages { "manager_load", "notify", "autostart", "metrics", "bans", "pump" };

    /// Times one stage until `stop()` or the end of its scope, whichever comes first.
    class Stage {
    public:
        Stage(StageTimes& times, std::size_t index);
        /// Times nothing.
        Stage() = default;
        Stage(Stage const&) = delete;
        Stage& operator=(Stage const&) = delete;
        ~Stage() { stop(); }
        void stop();

    private:
        StageTimes* m_times { nullptr };
        std::size_t m_index { 0 };
        std::chrono::steady_clock::time_point m_started {};
    };

    StageTimes();
    /// Times the stage of that name; a name that is not one of `stages` times nothing.
    Stage start(std::string_view name);
    /// "setup stages: manager_load=12ms notify=0ms … total=40ms", the total up to now.
    std::string line() const;

private:
    std::chrono::steady_clock::time_point m_begun;
    std::array<std::chrono::milliseconds, stages.size()> m_spent {};
};

} // namespace hostwarden::startup
