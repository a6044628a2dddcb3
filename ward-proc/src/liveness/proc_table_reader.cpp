#include "backend/linux/proc_fs.h"

#include <unistd.h>
#include <unordered_map>
#include <ward/proc/liveness/snapshot.h>

namespace ward::proc {

namespace {

// Reads /proc; CPU use is the share of one processor each process used since the previous refresh.
class ProcTableReader final : public ProcessTableReader {
public:
    std::vector<ProcessRow> refresh() override
    {
        auto now = std::chrono::steady_clock::now();
        double elapsed_ticks = m_last ? std::chrono::duration<double>(now - *m_last).count() * static_cast<double>(m_ticks_per_second) : 0.0;
        m_last = now;
        std::vector<ProcessRow> rows;
        std::unordered_map<std::uint64_t, std::uint64_t> times;
        auto pids = os::list_pids();
        if (!pids)
            return rows;
        rows.reserve(pids->size());
        times.reserve(pids->size());
        for (auto pid : *pids) {
            auto stat = os::read_proc_stat(pid);
            if (!stat)
                continue;
            ProcessRow row;
            row.pid = static_cast<std::uint32_t>(pid);
            if (stat->ppid > 0)
                row.parent = static_cast<std::uint32_t>(stat->ppid);
            row.sample.start_time = stat->start_tick;
            row.sample.memory = stat->rss_pages * m_page_size;
            auto used = stat->utime + stat->stime;
            // The key joins the pid with its start, so a reissued pid starts its count afresh.
            auto key = (static_cast<std::uint64_t>(pid) << 40) ^ stat->start_tick;
            times[key] = used;
            if (auto before = m_times.find(key); before != m_times.end() && elapsed_ticks > 0 && used >= before->second)
                row.sample.cpu = static_cast<float>(static_cast<double>(used - before->second) * 100.0 / elapsed_ticks);
            rows.push_back(row);
        }
        m_times = std::move(times);
        return rows;
    }

private:
    std::uint64_t m_page_size { static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) };
    long m_ticks_per_second { ::sysconf(_SC_CLK_TCK) };
    std::optional<std::chrono::steady_clock::time_point> m_last;
    std::unordered_map<std::uint64_t, std::uint64_t> m_times;
};

} // namespace

std::unique_ptr<ProcessTableReader> make_proc_table_reader() { return std::make_unique<ProcTableReader>(); }

} // namespace ward::proc
