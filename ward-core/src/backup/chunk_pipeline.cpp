/*
 * Passes filled buffers from one producer to one helper thread in the order they were submitted.
 * The producer repeats acquire, fill and submit, then calls finish. Two counters that only grow,
 * guarded by one mutex, tell which slots are full, and one condition variable wakes both sides. A
 * recorded failure is kept, so each later acquire or finish answers it.
 */
#include "backup/chunk_pipeline.h"

#include <fmt/format.h>
#include <system_error>

namespace ward::core::backup {

ChunkPipeline::ChunkPipeline(Consume consume)
    : m_consume(std::move(consume))
{
    for (auto& buffer : m_buffers)
        buffer = std::make_unique<unsigned char[]>(slot_bytes);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (std::system_error const& error) {
        // No helper thread exists here, so the failure is stored without the lock; the first
        // acquire or finish answers it.
        m_failure = CoreError::io(fmt::format("could not start the thread that digests a large member ({})", error.what()), error.code().value());
    }
}

ChunkPipeline::~ChunkPipeline()
{
    {
        std::lock_guard lock { m_mutex };
        m_abandoned = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

CoreErrorOr<std::span<unsigned char>> ChunkPipeline::acquire()
{
    std::unique_lock lock { m_mutex };
    m_changed.wait(lock, [this] { return m_submitted - m_consumed < slots || m_failure; });
    if (m_failure)
        return fail(*m_failure);
    // With 10 submitted and 3 consumed, 7 slots are full and the next one to fill is 10 % 8 = 2.
    return std::span<unsigned char>(m_buffers[m_submitted % slots].get(), slot_bytes);
}

void ChunkPipeline::submit(std::size_t size)
{
    {
        std::lock_guard lock { m_mutex };
        m_sizes[m_submitted % slots] = size;
        ++m_submitted;
    }
    m_changed.notify_all();
}

CoreErrorOr<void> ChunkPipeline::finish()
{
    std::unique_lock lock { m_mutex };
    m_changed.wait(lock, [this] { return m_consumed == m_submitted || m_failure; });
    if (m_failure)
        return fail(*m_failure);
    return {};
}

void ChunkPipeline::run()
{
    std::unique_lock lock { m_mutex };
    while (true) {
        m_changed.wait(lock, [this] { return m_consumed < m_submitted || m_abandoned; });
        if (m_abandoned)
            return;
        std::size_t const slot = m_consumed % slots;
        auto chunk = std::span<unsigned char const>(m_buffers[slot].get(), m_sizes[slot]);
        lock.unlock();
        // The slot stays the consumer's until the count moves on, so the producer never refills it meanwhile.
        auto consumed = m_consume(chunk);
        lock.lock();
        if (!consumed) {
            // m_consumed is not advanced for the failed chunk, so it is the recorded failure that
            // ends a wait in finish.
            m_failure = std::move(consumed).error();
            m_changed.notify_all();
            return;
        }
        ++m_consumed;
        m_changed.notify_all();
    }
}

} // namespace ward::core::backup
