#pragma once

// Flushing staged files to disk while the next ones are extracted: each written file's descriptor goes to a few
// flusher threads that fsync and close it, so the file system can commit many files' data together instead of
// the extraction waiting on every fsync in turn. `finish` waits for every flush and answers the first failure;
// staging is verified only once it has succeeded, so no file counts as restored before it is on disk.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/rt/unique_fd.h>

namespace ward::core::backup {

class StagedFlusher {
public:
    static constexpr std::size_t flusher_threads = 4;
    static constexpr std::size_t queue_room = 64; // Descriptors waiting at most; `flush` blocks beyond that.

    StagedFlusher();
    ~StagedFlusher(); // Waits for the threads; failures not taken by `finish` are dropped with the staging.
    StagedFlusher(StagedFlusher const&) = delete;
    StagedFlusher& operator=(StagedFlusher const&) = delete;

    /// Queues the file for fsync and close; answers the first failure seen so far instead, if any.
    CoreErrorOr<void> flush(rt::UniqueFd file);
    /// Waits until every queued file is flushed; the first failure, if any.
    CoreErrorOr<void> finish();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<rt::UniqueFd> m_queue;
    std::size_t m_in_flight { 0 };
    bool m_stopping { false };
    std::optional<CoreError> m_failure;
    std::vector<std::thread> m_threads;
};

} // namespace ward::core::backup
