// The stand-in for the game server: one child process per core, each spinning and counting its iterations in
// shared memory. Its rate is read while nothing else runs, and while the archive work of one backup (creation and
// the read-back, exactly as the backup task runs it) goes on at the normal priority, at `Background` (cold backups,
// restores) and at `IdleOnly` (hot backups), in rounds that alternate the three. Prints, per kind, the stand-in's
// throughput during the work as a share of its rate alone just before and after (median, min-max), the work's wall
// time, the CPU time the work took as a share of all cores' time while it ran, and the load.
//
//     priority_bench [world MiB] [rounds]     (default 64 MiB, 3 rounds)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/new_archive_check.h>
#include <ward/rt/thread_priority.h>
#include "../backup-bench/bench_world.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct alignas(64) Counter {
    std::atomic<std::uint64_t> value;
};

/// The spinning children and the counters they share with this process.
class StandIn {
public:
    explicit StandIn(unsigned children)
        : m_count(children)
    {
        void* shared = ::mmap(nullptr, sizeof(Counter) * children, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            std::abort();
        m_counters = static_cast<Counter*>(shared);
        for (unsigned i = 0; i < children; ++i) {
            pid_t const child = ::fork();
            if (child == 0) {
                std::uint64_t local = 0;
                for (;;) {
                    for (int k = 0; k < 4096; ++k)
                        local = local * 6364136223846793005ULL + 1442695040888963407ULL;
                    m_counters[i].value.fetch_add(1, std::memory_order_relaxed);
                    if (local == 42)
                        std::puts(""); // Keeps the loop from being folded away.
                }
            }
            m_children.push_back(child);
        }
    }
    ~StandIn()
    {
        for (auto child : m_children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ::munmap(m_counters, sizeof(Counter) * m_count);
    }
    std::uint64_t total() const
    {
        std::uint64_t sum = 0;
        for (unsigned i = 0; i < m_count; ++i)
            sum += m_counters[i].value.load(std::memory_order_relaxed);
        return sum;
    }

private:
    unsigned m_count;
    Counter* m_counters { nullptr };
    std::vector<pid_t> m_children;
};

void write_world(fs::path const& install, std::uint64_t mib)
{
    auto const world = install / "Pal/Saved/SaveGames/0/0123456789abcdef0123456789abcdef";
    std::mt19937_64 rng(42);
    std::uint64_t const total = mib << 20;
    backup_bench::write_file(world / "Level.sav", total * 6 / 10, rng);
    for (int i = 0; i < 200; ++i)
        backup_bench::write_file(world / fmt::format("Players/{:032X}.sav", i), total * 4 / 10 / 200, rng);
    backup_bench::write_file(install / "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini", 2048, rng);
}

/// One backup's archive work as the backup task runs it: written, read back, then removed for the next round.
void archive_once(fs::path const& install, fs::path const& root)
{
    ward::core::backup::BackupInstance const instance { .slug = "bench", .install_dir = install,
        .id = *ward::core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b") };
    std::atomic<bool> const never { false };
    auto written = ward::core::backup::create_backup_archive(instance, std::nullopt, root, never);
    if (!written) {
        fmt::print(stderr, "backup failed: {}\n", written.error().text());
        std::exit(1);
    }
    if (auto verified = ward::core::backup::verify_new_archive(*written); !verified) {
        fmt::print(stderr, "read-back failed: {}\n", verified.error().text());
        std::exit(1);
    }
    fs::remove_all(root);
}

/// The CPU time this process (the archive work; the stand-in's children are not counted) has used, in seconds.
double own_cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double load_average()
{
    double load[1] {};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

struct Figures {
    std::vector<double> share;   // The stand-in's rate during the work over its rate alone, in percent.
    std::vector<double> seconds; // The work's wall time.
    std::vector<double> machine; // The work's CPU time over all cores' time while it ran, in percent.
};

std::string summary(std::vector<double> values, char const* format)
{
    std::sort(values.begin(), values.end());
    auto const median = values[values.size() / 2];
    return fmt::format(fmt::runtime(format), median, values.front(), values.back());
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t const mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    unsigned const cores = std::max(1u, std::thread::hardware_concurrency());
    auto const top = fs::temp_directory_path() / fmt::format("priority-bench-{}", ::getpid());
    auto const install = top / "install";
    auto const root = top / "backups";
    write_world(install, mib);
    fmt::print("world {} MiB, stand-in on {} cores, {} rounds, load before {:.2f}\n", mib, cores, rounds, load_average());

    StandIn stand_in { cores };
    auto rate_over = [&](auto&& during) {
        auto const start_count = stand_in.total();
        auto const start = Clock::now();
        during();
        auto const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return std::pair { static_cast<double>(stand_in.total() - start_count) / seconds, seconds };
    };
    std::this_thread::sleep_for(std::chrono::seconds { 1 }); // The children are all spinning before the first reading.

    struct Kind {
        char const* name;
        std::optional<ward::rt::WorkPriority> priority;
        Figures figures {};
    };
    Kind kinds[] { { "normal priority (before)", std::nullopt }, { "Background: SCHED_BATCH, nice 19", ward::rt::WorkPriority::Background },
        { "IdleOnly: SCHED_IDLE", ward::rt::WorkPriority::IdleOnly } };
    std::vector<double> alone_rates;
    for (int round = 0; round < rounds; ++round) {
        for (auto& kind : kinds) {
            // The rate alone is read just before and just after the work: the machine is shared, its load drifts.
            auto alone_now = [&] { return rate_over([] { std::this_thread::sleep_for(std::chrono::seconds { 2 }); }).first; };
            auto const before = alone_now();
            auto const cpu = own_cpu_seconds();
            auto [during, seconds] = rate_over([&] {
                if (kind.priority)
                    ward::rt::run_lowered(*kind.priority, [&] { archive_once(install, root); return 0; });
                else
                    archive_once(install, root);
            });
            auto const used = own_cpu_seconds() - cpu;
            auto const after = alone_now();
            auto const alone = (before + after) / 2;
            alone_rates.push_back(alone);
            kind.figures.share.push_back(100.0 * during / alone);
            kind.figures.seconds.push_back(seconds);
            kind.figures.machine.push_back(100.0 * used / (seconds * cores));
        }
    }
    fmt::print("stand-in alone: {} iterations/s (x4096)\n", summary(alone_rates, "{:.0f} ({:.0f}-{:.0f})"));
    for (auto const& kind : kinds) {
        fmt::print("{:<36} stand-in keeps {}, archive work {}, its CPU {} of the machine\n", kind.name,
            summary(kind.figures.share, "{:.1f} % ({:.1f}-{:.1f} %)"), summary(kind.figures.seconds, "{:.1f} s ({:.1f}-{:.1f})"),
            summary(kind.figures.machine, "{:.2f} % ({:.2f}-{:.2f} %)"));
    }
    fmt::print("load after {:.2f}\n", load_average());
    fs::remove_all(top);
    return 0;
}
