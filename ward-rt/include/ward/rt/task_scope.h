#pragma once

// Background work with an owner. Every task is spawned into a scope: its completion handler logs an exception that
// escaped it (never a bare `detached`), the scope can cancel what still runs, and its owner can wait until the last
// task has ended before tearing down what the tasks use.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ward::rt {

namespace asio = boost::asio;

/// A set of running coroutines that end together.
class TaskScope {
public:
    /// One task of the scope, for an owner that ends it alone (a replaced subscription, a server that stopped
    /// running); the scope still owns it, so `cancel`, `join` and `wait_idle` cover it too. Copies share it; an
    /// empty one names no task.
    class Task {
    public:
        Task() = default;
        /// Asks this task to stop, delivered on its own executor; nothing once it has ended. Thread-safe; never waits.
        void cancel(asio::cancellation_type = asio::cancellation_type::terminal) const;
        /// True once the task has ended (returned, thrown or cancelled).
        bool finished() const;
        explicit operator bool() const { return m_record != nullptr; }

    private:
        friend class TaskScope;
        struct Record;
        std::shared_ptr<Record> m_record;
    };

    /// `name` names the scope in the log line of a task that ended with an exception.
    TaskScope(asio::any_io_executor executor, std::string name);
    /// Cancels what still runs (terminal cancellation); never waits. Tasks still running keep the shared state alive.
    ~TaskScope();
    TaskScope(TaskScope const&) = delete;
    TaskScope& operator=(TaskScope const&) = delete;

    /// Runs `task` on a strand of its own over the scope's executor; `what` names it in the log.
    Task spawn(asio::awaitable<void> task, std::string_view what);
    /// Runs `task` on exactly this executor (an actor's strand, a single-threaded context).
    Task spawn_on(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view what);

    /// Asks every running task to stop. Delivered on each task's own executor.
    void cancel(asio::cancellation_type = asio::cancellation_type::terminal);
    /// Completes once no task of the scope runs.
    asio::awaitable<void> join();
    /// Blocks the calling thread (never a runtime worker) until no task runs or the budget is spent; true when idle.
    bool wait_idle(std::chrono::milliseconds budget);
    std::size_t active() const;

    asio::any_io_executor executor() const { return m_executor; }

private:
    struct State;
    asio::any_io_executor m_executor;
    std::shared_ptr<State> m_state;
};

} // namespace ward::rt
