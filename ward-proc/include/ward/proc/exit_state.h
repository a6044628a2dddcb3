#pragma once

// The latest-value record of one server process's exit, shared by the process handle and the task that waits
// for the exit. Each writer checks its condition and changes the value in one step under the channel's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ward/core/error/core_error.h>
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

/// What `wait_exit` answers for an exit: the reported code, or why there is none. `state.exited` is true.
core::CoreErrorOr<std::optional<std::int32_t>> exit_result(ExitState const& state, std::uint32_t pid);

/// A server's exit as a source for `rt::first_ready`, beside a mailbox and deadlines: ready once the exit is
/// recorded (or once nothing can record it any more), and then `state()` is the exit it saw. `wait_exit()` turns
/// that into the code or the error text without waiting.
class ExitWatch {
public:
    explicit ExitWatch(rt::LatestReceiver<ExitState> receiver)
        : m_receiver(std::move(receiver))
    {
    }

    bool ready() { return m_receiver.current().exited || !m_receiver.sender_alive(); }
    rt::WakeList& wake_list() { return m_receiver.wake_list(); }
    ExitState state() const { return m_receiver.current(); }

private:
    rt::LatestReceiver<ExitState> m_receiver;
};
using KillRequested = std::shared_ptr<std::atomic<bool>>;

} // namespace ward::proc
