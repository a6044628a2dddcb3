#pragma once

// The latest-value record of one server process's exit, shared by the process handle and the task that waits
// for the exit. Each writer checks its condition and changes the value in one step under the channel's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ward/rt/channel/latest.h>

namespace ward::proc {

/// Not exited, or exited with what is known about the exit.
struct ExitState {
    bool exited { false };
    std::optional<std::int32_t> reported_code; // What wait_exit answers; absent after a requested kill.
    std::optional<std::int32_t> raw_code;      // What the system gave, kept also when the reported one is withheld.
    bool unobserved { false };                 // Recorded without being observed (the wait failed).
    bool proven { false };                     // The process is known to be gone.

    bool proven_exit() const { return exited && proven; }
    bool unproven_exit() const { return exited && unobserved && !proven; }
};

/// The shared cell and its four writers.
class ExitStateCell {
public:
    ExitStateCell()
        : m_sender(ExitState {})
    {
    }

    void record_exit_code(std::int32_t code, bool kill_requested);
    void mark_unobserved();
    void mark_proven();
    /// An exit proven without its code (a process that is not our child): unobserved and proven in one step, so
    /// that no reader sees it half-way as an exit that may still be running.
    void mark_exited_without_code();
    void restore_natural_code(bool kill_requested);

    ExitState current() const { return m_sender.current(); }
    rt::LatestReceiver<ExitState> subscribe() const { return m_sender.subscribe(); }

private:
    rt::LatestSender<ExitState> m_sender;
};

using SharedExitState = std::shared_ptr<ExitStateCell>;
using KillRequested = std::shared_ptr<std::atomic<bool>>;

} // namespace ward::proc
