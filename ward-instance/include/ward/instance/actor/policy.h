#pragma once

// The actor's fixed timings and limits: one record built once at application start-up,
// held by the instance manager and copied into every actor. The defaults are the application's values; tests
// shorten the durations to milliseconds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ward/core/model/instance_spec.h>

namespace ward::instance {

/// The application setting `console_window_mode`, shared with every actor behind its lock: the
/// application keeps it up to date, the actor copies it once per launch.
class SharedConsoleWindow {
public:
    explicit SharedConsoleWindow(core::ConsoleWindowMode initial = core::ConsoleWindowMode::Hidden)
        : m_mode(initial)
    {
    }
    core::ConsoleWindowMode get() const
    {
        std::lock_guard lock { m_mutex };
        return m_mode;
    }
    void set(core::ConsoleWindowMode mode)
    {
        std::lock_guard lock { m_mutex };
        m_mode = mode;
    }

private:
    mutable std::mutex m_mutex;
    core::ConsoleWindowMode m_mode;
};

/// The actor's fixed timings and limits.
struct ActorPolicy {
    using Duration = std::chrono::milliseconds;

    /// Budget of the boot probe and of the reattach confirmation.
    Duration boot_timeout { std::chrono::seconds(180) };
    /// How long a graceful stop waits for the process to exit after the shutdown request.
    Duration exit_timeout { std::chrono::seconds(120) };
    /// First delay before an automatic restart after a crash.
    Duration backoff_base { std::chrono::seconds(5) };
    /// Longest such delay.
    Duration backoff_max { std::chrono::seconds(300) };
    /// Period of the health probe, and the upper bound of one probe's time-out.
    Duration health_interval { std::chrono::seconds(10) };
    /// Period of the memory sample; passed to process control in every launch description.
    Duration sample_interval { std::chrono::seconds(30) };
    /// Crashes inside the window that latch CrashLoop.
    std::uint32_t crash_loop_count { 3 };
    /// How long a crash counts.
    Duration crash_loop_window { std::chrono::seconds(600) };
    /// The application's console-window setting, read at every launch.
    std::shared_ptr<SharedConsoleWindow> console_window { std::make_shared<SharedConsoleWindow>() };
    /// Free bytes the install volume needs before an update: 12 GiB.
    std::uint64_t update_free_space { 12'884'901'888ULL };
    /// Free bytes needed before a verify: 2 GiB.
    std::uint64_t verify_free_space { 2'147'483'648ULL };
    /// The shutdown wait of a graceful stop in seconds, given to the server and announced to the players.
    std::uint32_t shutdown_wait_secs { 30 };
    /// Consecutive unanswered health probes that trigger the hang watchdog.
    std::uint32_t hang_probes { 30 };
    /// How long an operator's update waits for Steam: making sure SteamCMD is there and asking for the remote build,
    /// together.
    Duration remote_answer_limit { std::chrono::seconds(20) };
    /// How long a delete waits for the actor's task to end after Shutdown.
    Duration actor_exit_wait { std::chrono::seconds(30) };
};

/// What a caller outside the actor must allow for a graceful stop: `exit_timeout` + `shutdown_wait_secs` + 210 s
/// (three REST steps of 60 s and the kill attempts); 360 s with the application's values. The manager raises a
/// shorter shutdown budget to it.
inline std::chrono::milliseconds stop_budget_floor(ActorPolicy const& policy)
{
    return policy.exit_timeout + std::chrono::seconds(policy.shutdown_wait_secs) + std::chrono::seconds(210);
}

} // namespace ward::instance
