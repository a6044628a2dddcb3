#include "backup/deflate_pool.h"

#include <zlib.h>
#include "backup/block_deflater.h"

namespace ward::core::backup {

DeflatePool::DeflatePool(unsigned threads, std::size_t slots, std::size_t block_bytes)
    : m_slots(slots)
{
    for (auto& slot : m_slots) {
        slot.input.resize(block_bytes);
        slot.dictionary.resize(deflate_window_bytes);
    }
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { run(); });
}

DeflatePool::~DeflatePool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_work.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

void DeflatePool::submit(std::size_t index)
{
    {
        std::lock_guard lock(m_mutex);
        m_slots[index].done = false;
        m_slots[index].failure.reset();
        m_queue.push_back(index);
    }
    m_work.notify_one();
}

DeflateSlot& DeflatePool::wait(std::size_t index)
{
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_slots[index].done; });
    return m_slots[index];
}

void DeflatePool::run()
{
    BlockDeflater deflater;
    while (true) {
        std::size_t index = 0;
        {
            std::unique_lock lock(m_mutex);
            m_work.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            index = m_queue.front();
            m_queue.pop_front();
        }
        // The slot is this thread's alone until it is marked done.
        DeflateSlot& slot = m_slots[index];
        std::span<unsigned char const> input(slot.input.data(), slot.input_length);
        auto deflated = deflater.deflate_block(input, std::span<unsigned char const>(slot.dictionary.data(), slot.dictionary_length), slot.last, slot.output);
        slot.output_length = deflated ? *deflated : 0;
        slot.crc = static_cast<std::uint32_t>(crc32(0L, input.data(), static_cast<uInt>(input.size())));
        {
            std::lock_guard lock(m_mutex);
            if (!deflated)
                slot.failure = std::move(deflated).error();
            slot.done = true;
        }
        m_done.notify_all();
    }
}

} // namespace ward::core::backup
