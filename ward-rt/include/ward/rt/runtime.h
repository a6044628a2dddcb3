#pragma once

// The asynchronous runtime: one io_context run by a few worker threads, and the blocking pool it owns for files,
// SQLite, curl and /proc. Coroutines are spawned on the io_context; blocking work goes to the pool.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ward::rt {

namespace asio = boost::asio;

/// The io_context, its worker threads and the blocking pool. The first runtime made is the process's: its pool
/// is the one `blocking_pool()` answers while it lives.
class Runtime {
public:
    explicit Runtime(unsigned workers = 2);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    asio::io_context& context() { return m_context; }
    asio::io_context::executor_type executor() { return m_context.get_executor(); }
    asio::thread_pool& blocking() { return m_blocking; }

    /// Takes no new work and lets queued work finish: the workers run until nothing is left or the budget is
    /// spent (then they are stopped), then the blocking pool finishes its queue and its threads are joined.
    /// Owners cancel their long-lived tasks first; a task still running after the budget is abandoned.
    void stop(std::chrono::milliseconds budget = std::chrono::seconds { 10 });

private:
    // NB: declared before the pool, so the pool (whose completions post into the context) is destroyed first.
    asio::io_context m_context;
    asio::thread_pool m_blocking;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_worker_ended;
    unsigned m_running { 0 };
    bool m_stopped { false };
};

} // namespace ward::rt
