#include <ward/rt/blocking.h>
#include <ward/rt/runtime.h>

#include <algorithm>
#include <pthread.h>

namespace ward::rt {

asio::thread_pool& blocking_pool()
{
    // Blocking work waits on disks and the network, not the CPU, so the pool is wider than the machine.
    static asio::thread_pool pool { std::max(8u, std::thread::hardware_concurrency() * 2) };
    return pool;
}

Runtime::Runtime(unsigned workers)
    : m_work(m_context.get_executor())
{
    for (unsigned i = 0; i < std::max(1u, workers); ++i) {
        m_threads.emplace_back([this] { m_context.run(); });
        ::pthread_setname_np(m_threads.back().native_handle(), "ward-runtime");
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop()
{
    m_work.reset();
    m_context.stop();
    for (auto& thread : m_threads)
        if (thread.joinable())
            thread.join();
    m_threads.clear();
}

} // namespace ward::rt
