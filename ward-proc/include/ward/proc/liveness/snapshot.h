#pragma once

// One shared picture of the process table for every server's resource samples, refreshed on demand by one
// worker thread. A server's sample that finds the picture too old asks for a refresh and waits for it (on the
// blocking pool), so that every sample counts and its figure is of its own moment; `SharedSnapshot::sample_tree`
// alone reads without waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <ward/proc/proc_error.h>
#include <ward/rt/clock.h>

namespace ward::proc {

/// One process as the table reader saw it. `start_time` is the raw start tick, as everywhere in process control.
struct ProcessSample {
    std::uint64_t start_time { 0 };
    std::uint64_t memory { 0 }; // Resident bytes.
    float cpu { 0 };            // Percent of one processor since the reader's previous refresh.
};

/// An immutable picture of the process table.
struct ProcessSnapshot {
    std::unordered_map<std::uint32_t, ProcessSample> processes;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
};

/// One row of the table reader's listing.
struct ProcessRow {
    std::uint32_t pid { 0 };
    std::optional<std::uint32_t> parent;
    ProcessSample sample;
};

/// Lists every process with its parent, start, memory and CPU use since its previous call.
class ProcessTableReader {
public:
    virtual ~ProcessTableReader() = default;
    virtual std::vector<ProcessRow> refresh() = 0;
};

/// The /proc reader.
std::unique_ptr<ProcessTableReader> make_proc_table_reader();

/// Builds a snapshot; a child is linked to its parent only when the parent is listed and did not start after it.
ProcessSnapshot build_snapshot(std::vector<ProcessRow> const&);

/// The memory and CPU use of a process tree.
struct TreeUsage {
    std::uint64_t memory { 0 };
    float cpu { 0 };
};

/// The samples of several servers taken within this long of each other share one snapshot; a later sample asks for
/// its own. A second also keeps the CPU figures, measured between refreshes, over a window worth the name.
inline constexpr std::chrono::steady_clock::duration sample_share_window = std::chrono::seconds(1);

/// What a server handle keeps to sample its tree.
struct TreeSampler {
    std::uint32_t pid { 0 };
    std::optional<std::uint64_t> expected_start;
    std::chrono::steady_clock::duration max_age { std::chrono::seconds(30) };
};

/// The process-wide snapshot state and its worker. `shared_snapshot()` is the one the program uses; tests make
/// their own with a reader of their choice.
class SharedSnapshot {
public:
    using ReaderFactory = std::function<std::unique_ptr<ProcessTableReader>()>;
    using ThreadStarter = std::function<void(std::function<void()>)>; // Throws std::system_error on failure.

    /// `clock` dates each snapshot and judges its age; it must outlive the snapshot.
    explicit SharedSnapshot(ReaderFactory, ThreadStarter = {}, rt::Clock& clock = rt::real_clock());
    ~SharedSnapshot();
    SharedSnapshot(SharedSnapshot const&) = delete;
    SharedSnapshot& operator=(SharedSnapshot const&) = delete;

    /// Asks for a refresh unless the snapshot is younger than `max_age`; never waits.
    void request_refresh(std::chrono::steady_clock::duration max_age);
    /// Sums the tree of the sampler's root from the current snapshot; Sample errors while warming up or stale.
    ProcResult<TreeUsage> sample_tree(TreeSampler const&);
    /// As `sample_tree`, after waiting up to `budget` for a snapshot of this moment: one younger than
    /// `sample_share_window` (or the sampler's `max_age`, when shorter), else the refresh this call asks for.
    /// Blocking: called on the blocking pool.
    ProcResult<TreeUsage> sample_fresh_tree(TreeSampler const&, std::chrono::milliseconds budget);
    /// Waits until a snapshot newer than `after` is published (tests).
    bool wait_for_publication(std::uint64_t after, std::chrono::milliseconds budget);
    std::uint64_t publications() const;

private:
    bool fresh(std::chrono::steady_clock::duration max_age) const; // With the lock held.
    ProcResult<TreeUsage> sum_tree(TreeSampler const&, std::unique_lock<std::mutex>); // Releases the lock.
    void start_worker();
    void run_worker();

    ReaderFactory m_make_reader;
    ThreadStarter m_start_thread;
    rt::Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_published;
    std::optional<std::string> m_start_error;
    std::optional<std::chrono::steady_clock::time_point> m_taken_at;
    std::shared_ptr<ProcessSnapshot const> m_snapshot { std::make_shared<ProcessSnapshot>() };
    bool m_refreshing { false };
    bool m_requested { false }; // The request channel of capacity one.
    bool m_started { false };
    bool m_stopping { false };
    std::uint64_t m_publications { 0 };
    std::thread m_thread;
};

/// The program's shared snapshot; made on first use, never torn down.
SharedSnapshot& shared_snapshot();

/// A sampler for a pid: the start as a fresh table lookup shows it, the interval capped at 30 s; asks the shared
/// snapshot for a refresh at once.
TreeSampler make_tree_sampler(std::uint32_t pid, std::chrono::steady_clock::duration sample_interval);
/// The interval a sampler uses: at most 30 s.
std::chrono::steady_clock::duration clamp_sample_interval(std::chrono::steady_clock::duration);

/// `shared_snapshot().request_refresh(max_age)`.
void request_snapshot_refresh(std::chrono::steady_clock::duration max_age);
/// `shared_snapshot().sample_fresh_tree(sampler, …)`: waits up to the sampler's `max_age` for a snapshot of this
/// moment. Blocking (a server handle's `sample`): called on the blocking pool.
ProcResult<TreeUsage> sample_tree(TreeSampler const&);

} // namespace ward::proc
