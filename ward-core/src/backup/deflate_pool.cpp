#include "backup/deflate_pool.h"

#include "backup/block_deflater.h"
#include "backup/creation_digest.h"

#include <system_error>
#include <zlib.h>

namespace ward::core::backup {

DeflatePool::DeflatePool(unsigned threads, std::size_t slots, std::size_t block_bytes)
    : m_slots(slots)
{
    for (auto& slot : m_slots) {
        slot.input.resize(block_bytes);
        slot.dictionary.resize(deflate_window_bytes);
    }
    m_threads.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { run(); });
    } catch (std::system_error const&) {
        // Fewer threads than asked (the system is out of them); with none, wait() deflates on the caller's thread.
    }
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
    if (m_threads.empty()) {
        while (!m_slots[index].done && !m_queue.empty()) {
            std::size_t next = m_queue.front();
            m_queue.pop_front();
            deflate(m_slots[next], inline_deflater());
        }
        return m_slots[index];
    }
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_slots[index].done; });
    return m_slots[index];
}

BlockDeflater& DeflatePool::inline_deflater()
{
    if (!m_inline)
        m_inline = std::make_unique<BlockDeflater>();
    return *m_inline;
}

void DeflatePool::deflate(DeflateSlot& slot, BlockDeflater& deflater)
{
    std::span<unsigned char const> input(slot.input.data(), slot.input_length);
    auto deflated = deflater.deflate_block(input, std::span<unsigned char const>(slot.dictionary.data(), slot.dictionary_length), slot.last, slot.output, slot.continues);
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, input.data(), static_cast<uInt>(input.size())));
    CoreErrorOr<std::string> sha256 = std::string {};
    if (slot.whole) {
        CreationDigest digest;
        digest.update(input.data(), input.size());
        sha256 = digest.finish_hex();
    }
    std::lock_guard lock(m_mutex);
    slot.sha256 = sha256 ? std::move(*sha256) : std::string {};
    slot.output_length = deflated ? *deflated : 0;
    slot.crc = crc;
    if (!deflated)
        slot.failure = std::move(deflated).error();
    else if (!sha256)
        slot.failure = std::move(sha256).error();
    slot.done = true;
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
        deflate(m_slots[index], deflater);
        m_done.notify_all();
    }
}

} // namespace ward::core::backup
