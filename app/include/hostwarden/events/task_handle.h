#pragma once

// An abortable handle of one task of the event pump: the task runs on a strand of its own, an abort cancels it
// there without waiting for it to end, and the handle tells whether it has ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

namespace hostwarden::events {

/// One spawned task; copies share it. An empty handle names no task.
class TaskHandle {
public:
    TaskHandle() = default;

    /// Runs `task` on a new strand over `executor`; `what` names it in the log line of an escaped exception.
    static TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string_view what);

    /// Cancels the task (terminal cancellation, delivered on its strand). Thread-safe; never waits.
    void abort() const;
    /// True once the task has returned (or ended by an exception or its cancellation).
    bool finished() const;
    /// Blocks until the task has ended or `budget` has passed; true when it ended. For the shutdown step, never a
    /// runtime worker.
    bool wait_finished(std::chrono::milliseconds budget) const;
    explicit operator bool() const { return m_state != nullptr; }

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace hostwarden::events
