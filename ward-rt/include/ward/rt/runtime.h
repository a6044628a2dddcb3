#pragma once

// The asynchronous runtime: one io_context run by a few worker threads. Coroutines are spawned on it; blocking
// work goes to blocking_pool().

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace ward::rt {

namespace asio = boost::asio;

/// The io_context and its worker threads. Stopping joins the workers.
class Runtime {
public:
    explicit Runtime(unsigned workers = 2);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    asio::io_context& context() { return m_context; }
    asio::io_context::executor_type executor() { return m_context.get_executor(); }

    /// Lets the workers finish queued work, then joins them.
    void stop();

private:
    asio::io_context m_context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
};

} // namespace ward::rt
