#pragma once

// Writes a file's bytes around the page cache (O_DIRECT) on a thread of its own, one buffer at a time, while the
// caller fills the next: a direct write returns only once the disk has the bytes, and the caller's thread is the
// one every member waits on. The file's length is reserved ahead of the writes (fallocate), so a direct write
// lands inside it: ext4 holds the file's lock exclusively through the whole of a direct write that extends the
// file, and the read-back's direct reads would wait out every one. A file system that turns a direct write down
// gets that buffer and every later one through the cache instead.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <ward/rt/unique_fd.h>
#include "backup/page_aligned_allocator.h"

namespace ward::core::backup {

using AlignedBytes = std::vector<unsigned char, PageAlignedAllocator<unsigned char>>;

/// Writes `count` bytes at `offset`: how many reached the file, and the errno that stopped the rest (0 when all did).
std::pair<std::size_t, int> write_fully(int fd, unsigned char const* bytes, std::size_t count, std::uint64_t offset);

class DirectFlusher {
public:
    /// Writes through `direct` (whole `unit`s at offsets of them) or, once refused, through `cached`, which stays the
    /// caller's. The file's bytes before `at` are written; buffers of `buffer_bytes` are handed over.
    DirectFlusher(rt::UniqueFd direct, int cached, std::size_t unit, std::uint64_t at, std::size_t buffer_bytes);
    ~DirectFlusher();
    DirectFlusher(DirectFlusher const&) = delete;
    DirectFlusher& operator=(DirectFlusher const&) = delete;

    /// The size, and alignment of offsets, of what `write` hands over.
    std::size_t unit() const { return m_unit; }
    /// Once the buffer handed before is written, hands the first `count` bytes of `bytes` (whole units) over to be
    /// written at `offset` (where the last handed ones ended) and leaves in `bytes` a buffer holding the rest. 0, or
    /// the errno of a write that failed (then nothing is handed over).
    int write(AlignedBytes& bytes, std::size_t count, std::uint64_t offset);
    /// Waits until every handed buffer is written: 0, or the errno of the first write that failed.
    int drain();
    /// The file's bytes before this are on the disk (or in its cache, once refused).
    std::uint64_t written_through() const;
    /// Once every handed buffer is written, cuts what was reserved past `end`, the file's length: 0, or the errno.
    int trim(std::uint64_t end);

private:
    void run();

    rt::UniqueFd m_direct;
    int m_cached;
    std::size_t m_unit;
    mutable std::mutex m_mutex;
    std::condition_variable m_moved;
    AlignedBytes m_pending;
    AlignedBytes m_spare;
    std::uint64_t m_pending_at { 0 };
    bool m_has_pending { false };
    bool m_stopping { false };
    bool m_refused { false };
    int m_error { 0 };
    std::uint64_t m_written_through;
    std::uint64_t m_reserved; // The file's length as reserved ahead.
    bool m_reserving { true };
    std::thread m_thread;
};

} // namespace ward::core::backup
