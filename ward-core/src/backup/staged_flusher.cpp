/*
 * Runs a bounded queue of descriptors through worker threads that fsync and close them, with one
 * mutex and one condition variable for producers, workers and waiters alike. The first failure is
 * kept for good, so later calls to `flush` and `finish` report it too.
 */
#include "backup/staged_flusher.h"

#include <cerrno>
#include <unistd.h>

namespace ward::core::backup {

StagedFlusher::StagedFlusher()
{
    for (std::size_t i = 0; i < flusher_threads; ++i)
        m_threads.emplace_back([this] { run(); });
}

StagedFlusher::~StagedFlusher()
{
    {
        std::lock_guard lock { m_mutex };
        m_stopping = true;
    }
    m_changed.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

CoreErrorOr<void> StagedFlusher::flush(rt::UniqueFd file)
{
    std::unique_lock lock { m_mutex };
    m_changed.wait(lock, [this] { return m_queue.size() < queue_room || m_failure; });
    if (m_failure)
        return fail(*m_failure);
    m_queue.push_back(std::move(file));
    // Counts queued files and those being synced; an empty queue alone would not tell `finish`
    // that the last fsync is over.
    ++m_in_flight;
    lock.unlock();
    m_changed.notify_all();
    return {};
}

CoreErrorOr<void> StagedFlusher::finish()
{
    std::unique_lock lock { m_mutex };
    m_changed.wait(lock, [this] { return m_in_flight == 0; });
    if (m_failure)
        return fail(*m_failure);
    return {};
}

void StagedFlusher::run()
{
    std::unique_lock lock { m_mutex };
    while (true) {
        m_changed.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        // The queue is tested before stopping counts, so files still waiting at destruction are
        // flushed first.
        if (m_queue.empty())
            return;
        auto file = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        std::optional<CoreError> failed;
        if (::fsync(file.get()) != 0)
            failed = CoreError::io_errno(errno);
        file = rt::UniqueFd {}; // Closed before the count drops.
        lock.lock();
        if (failed && !m_failure)
            m_failure = std::move(failed);
        --m_in_flight;
        m_changed.notify_all();
    }
}

} // namespace ward::core::backup
