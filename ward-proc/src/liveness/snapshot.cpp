#include "log_targets.h"
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <pthread.h>
#include <unordered_set>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/liveness/snapshot.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace {

constexpr char thread_name[] = "ward-proc-snapshot";

void start_named_thread(std::function<void()> body, std::thread& into)
{
    into = std::thread { std::move(body) };
    // NB: Linux allows 15 characters for a thread's name, so the OS sees "ward-proc-snaps"; logs carry the whole.
    auto short_name = std::string { thread_name }.substr(0, 15);
    ::pthread_setname_np(into.native_handle(), short_name.c_str());
}

} // namespace

ProcessSnapshot build_snapshot(std::vector<ProcessRow> const& rows)
{
    ProcessSnapshot snapshot;
    snapshot.processes.reserve(rows.size());
    snapshot.children.reserve(rows.size());
    for (auto const& row : rows)
        snapshot.processes[row.pid] = row.sample;
    for (auto const& row : rows) {
        if (!row.parent)
            continue;
        auto parent = snapshot.processes.find(*row.parent);
        // A parent that started after its child holds a reissued pid: the child is linked to nobody.
        if (parent == snapshot.processes.end() || row.sample.start_time < parent->second.start_time)
            continue;
        snapshot.children[*row.parent].push_back(row.pid);
    }
    return snapshot;
}

SharedSnapshot::SharedSnapshot(ReaderFactory make_reader, ThreadStarter start_thread, rt::Clock& clock)
    : m_make_reader(std::move(make_reader))
    , m_start_thread(std::move(start_thread))
    , m_clock(clock)
{
}

SharedSnapshot::~SharedSnapshot()
{
    {
        std::lock_guard lock { m_mutex };
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void SharedSnapshot::start_worker()
{
    try {
        if (m_start_thread)
            m_start_thread([this] { run_worker(); });
        else
            start_named_thread([this] { run_worker(); }, m_thread);
    } catch (std::system_error const& error) {
        {
            std::lock_guard lock { m_mutex };
            m_start_error = fmt::format("the process snapshot worker could not start: {}", error.code().message());
            m_refreshing = false;
        }
        m_published.notify_all(); // A sample waiting for the refresh learns that none will come.
        rt::log::error(liveness_target, "the process snapshot worker could not start", { { "thread", thread_name }, { "error", error.code().message() } });
    }
}

void SharedSnapshot::run_worker()
{
    auto reader = m_make_reader();
    for (;;) {
        {
            std::unique_lock lock { m_mutex };
            m_wake.wait(lock, [&] { return m_requested || m_stopping; });
            if (m_stopping)
                return;
            m_requested = false;
        }
        auto snapshot = std::make_shared<ProcessSnapshot const>(build_snapshot(reader->refresh()));
        {
            std::lock_guard lock { m_mutex };
            m_refreshing = false;
            m_snapshot = std::move(snapshot);
            m_taken_at = m_clock.now();
            ++m_publications;
        }
        m_published.notify_all();
    }
}

void SharedSnapshot::request_refresh(std::chrono::steady_clock::duration max_age)
{
    bool start = false;
    {
        std::lock_guard lock { m_mutex };
        if (m_taken_at) {
            auto age = std::max(std::chrono::steady_clock::duration::zero(), m_clock.now() - *m_taken_at);
            if (age < max_age)
                return;
        }
        if (m_refreshing || m_start_error)
            return;
        m_refreshing = true;
        start = !m_started;
        m_started = true;
    }
    if (start)
        start_worker();
    {
        std::lock_guard lock { m_mutex };
        if (m_start_error)
            return;
        // The hand-off of one request: `refreshing` guarantees the slot is free.
        m_requested = true;
    }
    m_wake.notify_one();
}

bool SharedSnapshot::fresh(std::chrono::steady_clock::duration max_age) const
{
    return m_taken_at && m_clock.now() - *m_taken_at < max_age;
}

ProcResult<TreeUsage> SharedSnapshot::sample_tree(TreeSampler const& sampler)
{
    request_refresh(sampler.max_age);
    return sum_tree(sampler, std::unique_lock { m_mutex });
}

ProcResult<TreeUsage> SharedSnapshot::sample_fresh_tree(TreeSampler const& sampler, std::chrono::milliseconds budget)
{
    // A server's sample is of its own moment: it shares a snapshot only with the samples of about the same instant.
    // Reusing one up to a whole interval old made the sample after a crossing report the size before it, so the
    // memory watchdog acted one interval late.
    auto const window = std::min(sampler.max_age, sample_share_window);
    std::uint64_t seen = 0;
    {
        std::lock_guard lock { m_mutex };
        seen = m_publications;
    }
    request_refresh(window);
    std::unique_lock lock { m_mutex };
    // The snapshot is judged under the same lock that the wait ends with: what was fresh is what is summed. A
    // publication since the request counts even when this thread wakes to it late.
    m_published.wait_for(lock, budget, [&] { return m_start_error || fresh(window) || m_publications > seen; });
    return sum_tree(sampler, std::move(lock));
}

ProcResult<TreeUsage> SharedSnapshot::sum_tree(TreeSampler const& sampler, std::unique_lock<std::mutex> lock)
{
    auto const snapshot = m_snapshot;
    auto const taken_at = m_taken_at;
    auto const start_error = m_start_error;
    auto const age = taken_at ? std::optional { m_clock.now() - *taken_at } : std::nullopt;
    lock.unlock();
    if (start_error)
        return std::unexpected(ProcError::sample(*start_error));
    if (!taken_at)
        return std::unexpected(ProcError::sample("the shared process snapshot is still warming up"));
    if (*age >= sampler.max_age)
        return std::unexpected(ProcError::sample("the shared process snapshot is stale and its refresh is still in progress"));
    if (auto root = snapshot->processes.find(sampler.pid);
        root != snapshot->processes.end() && sampler.expected_start && root->second.start_time != *sampler.expected_start)
        return std::unexpected(ProcError::sample(fmt::format("pid {} was recycled: it now belongs to a process started at {}, not the server started at {}",
            sampler.pid, root->second.start_time, *sampler.expected_start)));
    TreeUsage usage;
    std::deque<std::uint32_t> queue { sampler.pid };
    std::unordered_set<std::uint32_t> visited;
    while (!queue.empty()) {
        auto pid = queue.front();
        queue.pop_front();
        if (!visited.insert(pid).second)
            continue;
        if (auto sample = snapshot->processes.find(pid); sample != snapshot->processes.end()) {
            auto memory = sample->second.memory;
            usage.memory = usage.memory > std::numeric_limits<std::uint64_t>::max() - memory ? std::numeric_limits<std::uint64_t>::max() : usage.memory + memory;
            usage.cpu += sample->second.cpu;
        }
        if (auto children = snapshot->children.find(pid); children != snapshot->children.end())
            queue.insert(queue.end(), children->second.begin(), children->second.end());
    }
    return usage;
}

bool SharedSnapshot::wait_for_publication(std::uint64_t after, std::chrono::milliseconds budget)
{
    std::unique_lock lock { m_mutex };
    return m_published.wait_for(lock, budget, [&] { return m_publications > after; });
}

std::uint64_t SharedSnapshot::publications() const
{
    std::lock_guard lock { m_mutex };
    return m_publications;
}

SharedSnapshot& shared_snapshot()
{
    // Never torn down: the worker may still run while static destructors do.
    static auto* snapshot = new SharedSnapshot { [] { return make_proc_table_reader(); } };
    return *snapshot;
}

std::chrono::steady_clock::duration clamp_sample_interval(std::chrono::steady_clock::duration interval)
{
    return std::min<std::chrono::steady_clock::duration>(interval, std::chrono::seconds(30));
}

TreeSampler make_tree_sampler(std::uint32_t pid, std::chrono::steady_clock::duration sample_interval)
{
    TreeSampler sampler;
    sampler.pid = pid;
    if (auto created = process_creation_time(pid); created.kind == CreationTime::Kind::Created)
        sampler.expected_start = created.value;
    sampler.max_age = clamp_sample_interval(sample_interval);
    request_snapshot_refresh(sampler.max_age);
    return sampler;
}

void request_snapshot_refresh(std::chrono::steady_clock::duration max_age) { shared_snapshot().request_refresh(max_age); }

ProcResult<TreeUsage> sample_tree(TreeSampler const& sampler)
{
    // One sample interval: a refresh that takes longer than that fails this sample with the stale text.
    auto const budget = std::chrono::duration_cast<std::chrono::milliseconds>(sampler.max_age);
    return shared_snapshot().sample_fresh_tree(sampler, budget);
}

} // namespace ward::proc
