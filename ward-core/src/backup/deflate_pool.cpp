#include "backup/deflate_pool.h"

#include "backup/block_deflater.h"
#include "backup/crc32.h"
#include "backup/creation_digest.h"
#include "backup/deflate_trial.h"
#include "backup/whole_deflater.h"

#include <algorithm>
#include <system_error>

namespace ward::core::backup {

namespace {

// Blocks queued beyond the threads at work before another thread is woken.
constexpr std::size_t wake_backlog = 3;

} // namespace

// What one thread deflates with, kept for all its blocks.
struct SlotDeflaters {
    BlockDeflater block;
    WholeDeflater whole;
    DeflateTrial trial;
};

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
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        m_slots[index].done = false;
        m_slots[index].failure.reset();
        if (m_slots[index].digest)
            m_slots[index].digest_turn = m_next_submit_turn++;
        m_queue.push_back(index);
        // A thread that sleeps and wakes again costs more than the block it takes when the threads at work keep up
        // (blocks stored rather than deflated): another one is woken only once the queue outgrows them by a few
        // blocks, which it then takes one after another; a caller that must wait for a block wakes one itself.
        wake = m_queue.size() >= m_running + wake_backlog;
    }
    if (wake)
        m_work.notify_one();
}

// Called with the lock held, once the slot is deflated. The thread that finds the next turn's block deflated
// digests it, and then each later one already deflated, while the others take further blocks: a thread never
// waits for a turn. NB: a run of digests ends where the next turn's block is still being deflated; its thread
// then finds no run going and starts one.
bool DeflatePool::digest_in_turn(DeflateSlot& slot, std::unique_lock<std::mutex>& lock)
{
    if (!slot.digest) {
        slot.done = true;
        return true;
    }
    slot.awaits_digest = true;
    if (m_digesting)
        return false;
    m_digesting = true;
    bool any_done = false;
    // Stopping drops the queued blocks: a turn may never come, and no digest is wanted any more.
    while (!m_stopping) {
        auto next = std::find_if(m_slots.begin(), m_slots.end(), [&](DeflateSlot const& s) { return s.awaits_digest && s.digest_turn == m_digest_turn; });
        if (next == m_slots.end())
            break;
        next->awaits_digest = false;
        lock.unlock();
        // The block digested last time round is done: its writer need not wait for the rest of the run.
        if (any_done)
            m_done.notify_all();
        next->digest->update(next->input.data(), next->input_length);
        lock.lock();
        next->done = true;
        any_done = true;
        ++m_digest_turn;
    }
    m_digesting = false;
    return any_done;
}

DeflateSlot& DeflatePool::wait(std::size_t index)
{
    if (m_threads.empty()) {
        while (!m_slots[index].done && !m_queue.empty()) {
            std::size_t next = m_queue.front();
            m_queue.pop_front();
            deflate(m_slots[next], inline_deflaters());
        }
        return m_slots[index];
    }
    std::unique_lock lock(m_mutex);
    // Blocks short of a backlog wait in the queue while no thread is at work: this one is wanted now.
    if (!m_slots[index].done && m_running == 0 && !m_queue.empty())
        m_work.notify_one();
    m_done.wait(lock, [&] { return m_slots[index].done; });
    return m_slots[index];
}

SlotDeflaters& DeflatePool::inline_deflaters()
{
    if (!m_inline)
        m_inline = std::make_unique<SlotDeflaters>();
    return *m_inline;
}

bool DeflatePool::deflate(DeflateSlot& slot, SlotDeflaters& deflaters)
{
    std::span<unsigned char const> input(slot.input.data(), slot.input_length);
    std::span<unsigned char const> const dictionary(slot.dictionary.data(), slot.dictionary_length);
    // The CRC-32 reads the whole block first, in order, which brings it from the reading thread's core at the
    // pace of the prefetcher; the trial after it then finds the 64 bytes it counts of every 1 KiB in this core's
    // cache, where on its own it waited for each of them in turn.
    std::uint32_t const crc = crc32_of(input);
    // A block deflate cannot shrink (a game save is a zlib stream already) is stored, inside the same stream: the
    // writer frames it straight from the input, after whatever ends the stream before it. A member of one block
    // is one final stream: libdeflate makes it whole. The blocks of a larger member need zlib's dictionary and
    // sync flush to join into one stream.
    bool const stored = !deflaters.trial.worth_deflating(input);
    CoreErrorOr<std::size_t> deflated = 0;
    if (stored && !slot.whole)
        deflated = deflaters.block.end_before_stored(slot.output, slot.continues);
    else if (stored)
        deflated = 0;
    else if (slot.whole)
        deflated = deflaters.whole.deflate(input, slot.output);
    else
        deflated = deflaters.block.deflate_block(input, dictionary, slot.last, slot.output, slot.continues);
    CoreErrorOr<std::string> sha256 = std::string {};
    if (slot.whole) {
        CreationDigest digest;
        digest.update(input.data(), input.size());
        sha256 = digest.finish_hex();
    }
    std::unique_lock lock(m_mutex);
    slot.sha256 = sha256 ? std::move(*sha256) : std::string {};
    slot.output_length = deflated ? *deflated : 0;
    slot.stored_after = stored;
    slot.crc = crc;
    if (!deflated)
        slot.failure = std::move(deflated).error();
    else if (!sha256)
        slot.failure = std::move(sha256).error();
    return digest_in_turn(slot, lock);
}

void DeflatePool::run()
{
    auto deflaters = std::make_unique<SlotDeflaters>();
    std::unique_lock lock(m_mutex);
    while (true) {
        m_work.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        if (m_stopping)
            return;
        std::size_t const index = m_queue.front();
        m_queue.pop_front();
        ++m_running;
        lock.unlock();
        // The slot is this thread's alone until it is marked done, or left for its digest.
        if (deflate(m_slots[index], *deflaters))
            m_done.notify_all();
        lock.lock();
        --m_running;
    }
}

} // namespace ward::core::backup
