#pragma once

// The bounded hand-over between one server's pipe reader and its log writer (two threads). The reader never
// waits on it: a chunk that finds no room stays with the reader, which drops and counts the lines it cannot hold.
// What is in flight (queued or being written) is bounded by the memory its chunks hold, whatever the disk does:
// it is taken from the budget all pumps share. A lone busy server may hold seconds of output, not a fraction of
// one: on a loaded machine the writer, once woken, can wait a second for a CPU, and the reader then hands over
// in a burst what the child printed meanwhile.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>
#include <ward/proc/log_pump/pump_budget.h>
#include "log_pump/line_chunk.h"

namespace ward::proc {

class LineHandOver {
public:
    static constexpr std::size_t chunk_limit = 256 * 1024;     // A reader hands its chunk over at this size.
    /// Recycled chunks kept for reuse: enough for a reader and a writer that take turns. They lie outside the
    /// budget, so a pump keeps no more after a burst (eight each held 20 MiB among ten pumps after a flood).
    static constexpr std::size_t spare_chunks = 2;
    /// A new chunk's room for line offsets, in one block with the chunk: lines of 64 bytes on average.
    static constexpr std::size_t reserved_lines = chunk_limit / 64;

    /// The chunks' memory (text and line offsets) queued plus being written is taken from `budget`.
    explicit LineHandOver(std::shared_ptr<PumpBudget> budget)
        : m_share(std::move(budget))
    {
    }

    /// Queues the chunk when there is room, and leaves an empty (recycled) chunk in its place. False when full.
    bool try_put(LineChunk& chunk);
    /// Queues the chunk only when the writer has taken everything queued before (or the chunk is half full), so
    /// that a writer that falls behind finds full chunks rather than one small chunk per read. False when it
    /// was not queued: the reader keeps adding to it.
    bool offer(LineChunk& chunk);
    /// Waits for room, then queues the chunk; for the reader's last chunk, when its pipes have ended.
    void put_waiting(LineChunk& chunk);
    /// No more chunks will come.
    void close();

    enum class Taken { Chunks, Deadline, Ended };
    /// Waits until chunks are queued (then moves all of them into `out`), the deadline passes, or the hand-over
    /// is closed and empty.
    Taken take_all(std::vector<LineChunk>& out, std::optional<std::chrono::steady_clock::time_point> deadline);
    /// Returns a written chunk: its room is free again at once and its buffers are kept for the reader.
    void recycle(LineChunk& chunk);
    /// The pump has ended: its floor of the shared budget is given up.
    void retire() { m_share.retire(); }

private:
    bool take_room(LineChunk const&);
    void queue(LineChunk& chunk);

    PumpBudget::Share m_share;
    std::mutex m_mutex;
    std::condition_variable m_ready;  // The writer waits for chunks.
    std::condition_variable m_room;   // The reader's last put waits for room.
    std::vector<LineChunk> m_queue;
    std::vector<LineChunk> m_spare;
    std::size_t m_chunks { 0 };
    bool m_closed { false };
};

} // namespace ward::proc
