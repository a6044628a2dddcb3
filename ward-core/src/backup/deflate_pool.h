#pragma once

// A bounded pool of threads that deflate blocks for backup creation. The caller owns a fixed ring of slots: it
// fills a slot with a block, submits it, and later waits for that slot's result in the order it submitted, so at
// most the ring's blocks are in memory at once. Each thread keeps one deflate state for all its blocks, and one
// libdeflate compressor for the members that are a single block. The blocks of a larger member are digested by
// the pool too, one after another in the order they were submitted, so the caller's thread only reads and writes:
// a thread whose block is next digests it and every later one already deflated, and a thread whose block must
// wait for its turn leaves it to that one and takes the next block, so no thread sleeps until a turn comes.
// A block is handed to a sleeping thread only when the queue outgrows the threads at work by a few blocks, or when
// the caller waits for it: where blocks are stored rather than deflated, two threads keep up with the caller, and
// waking the others costs CPU for no time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <ward/core/error/core_error.h>
#include "backup/creation_digest.h"

namespace ward::core::backup {

struct SlotDeflaters;

struct DeflateSlot {
    // Filled by the caller: the first `input_length` bytes of `input`, and of `dictionary`. The buffers keep their
    // size from block to block so that nothing is zeroed again.
    std::vector<unsigned char> input;
    std::size_t input_length { 0 };
    std::vector<unsigned char> dictionary;
    std::size_t dictionary_length { 0 };
    bool last { false };
    bool whole { false };     // The block is the whole member: the pool deflates it in one call and digests it too.
    bool continues { false }; // Carries on the previous block's stream (a pool of one thread only).
    std::size_t member { 0 };
    // Filled by the pool.
    std::vector<unsigned char> output;
    std::size_t output_length { 0 };
    bool stored_after { false }; // The input follows the output as stored blocks (stored_blocks.h), framed by the writer.
    std::uint32_t crc { 0 };
    std::string sha256; // Of a whole member only.
    // The digest of a larger member, fed by the pool with this block in the order the blocks were submitted.
    CreationDigest* digest { nullptr };
    std::uint64_t digest_turn { 0 };
    bool awaits_digest { false }; // Deflated, and waiting for its turn to be digested.
    std::optional<CoreError> failure;
    bool done { false };
};

class DeflatePool {
public:
    /// Each slot's input holds `block_bytes`.
    DeflatePool(unsigned threads, std::size_t slots, std::size_t block_bytes);
    DeflatePool(DeflatePool const&) = delete;
    DeflatePool& operator=(DeflatePool const&) = delete;
    /// Stops the threads after the blocks they hold; queued blocks are dropped.
    ~DeflatePool();

    std::size_t slot_count() const { return m_slots.size(); }
    /// True when one thread deflates every block in the order submitted, so a member's blocks may share a stream.
    bool in_order() const { return m_threads.size() <= 1; }
    DeflateSlot& slot(std::size_t index) { return m_slots[index]; }
    DeflateSlot const& slot(std::size_t index) const { return m_slots[index]; }
    void submit(std::size_t index);
    /// Waits until the submitted slot is deflated.
    DeflateSlot& wait(std::size_t index);

private:
    void run();
    /// Deflates the slot and answers whether any slot is done since (one waiting for its digest may not be).
    bool deflate(DeflateSlot& slot, SlotDeflaters& deflaters);
    bool digest_in_turn(DeflateSlot& slot, std::unique_lock<std::mutex>& lock);
    SlotDeflaters& inline_deflaters();

    std::vector<DeflateSlot> m_slots;
    std::deque<std::size_t> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::uint64_t m_next_submit_turn { 0 }; // Of the blocks digested in turn: the next one submitted,
    std::uint64_t m_digest_turn { 0 };      // the next one to be digested,
    bool m_digesting { false };             // and whether a thread is digesting them.
    std::size_t m_running { 0 }; // Threads holding a block, which take the next one queued without sleeping.
    bool m_stopping { false };
    std::vector<std::thread> m_threads;
    std::unique_ptr<SlotDeflaters> m_inline; // Only when no thread could be started.
};

} // namespace ward::core::backup
