#include <ward/rt/blocking.h>
#include <ward/rt/runtime.h>

#include <algorithm>
#include <atomic>
#include <pthread.h>

namespace ward::rt {

namespace {

// Blocking work waits on disks and the network, not the CPU, so the pool is wider than the machine.
unsigned blocking_threads() { return std::max(8u, std::thread::hardware_concurrency() * 2); }

std::atomic<asio::thread_pool*> g_runtime_pool { nullptr };

} // namespace

std::atomic<std::size_t>& blocking_calls_in_flight()
{
    static std::atomic<std::size_t> count { 0 };
    return count;
}

Error detail::blocking_job_failure(std::exception_ptr failure)
{
    return Error::with_message("the blocking job ended with an exception before it finished: " + exception_text(failure));
}

asio::thread_pool& blocking_pool()
{
    if (auto* owned = g_runtime_pool.load(std::memory_order_acquire))
        return *owned;
    // Code run without a runtime (tools, tests on a bare io_context) shares one pool that lives as long as the process.
    static asio::thread_pool fallback { blocking_threads() };
    return fallback;
}

Runtime::Runtime(unsigned workers)
    : m_blocking(blocking_threads())
    , m_work(m_context.get_executor())
{
    asio::thread_pool* none = nullptr;
    g_runtime_pool.compare_exchange_strong(none, &m_blocking, std::memory_order_acq_rel);
    m_running = std::max(1u, workers);
    for (unsigned i = 0; i < m_running; ++i) {
        m_threads.emplace_back([this] {
            m_context.run();
            std::lock_guard lock { m_mutex };
            --m_running;
            m_worker_ended.notify_all();
        });
        ::pthread_setname_np(m_threads.back().native_handle(), "ward-runtime");
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop(std::chrono::milliseconds budget)
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_work.reset();
    {
        std::unique_lock lock { m_mutex };
        if (!m_worker_ended.wait_for(lock, budget, [this] { return m_running == 0; }))
            m_context.stop();
    }
    for (auto& thread : m_threads)
        if (thread.joinable())
            thread.join();
    m_threads.clear();
    // Work already on the pool finishes; what it posts back to the stopped context is destroyed with it.
    m_blocking.join();
    asio::thread_pool* mine = &m_blocking;
    g_runtime_pool.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
}

} // namespace ward::rt
