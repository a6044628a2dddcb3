// The memory and CPU of the program's output pumps while ten servers print flat out, through the real launch path
// (`ProcessBackend::spawn`), with the application's log settings (10 MiB files, ten kept). The child is
// `ward-proc-helper flood`: 100-byte numbered lines, 64 KiB a write. RSS is this process's (the pumps' threads and
// what they hold; the children are separate processes), sampled every 100 ms while the servers print.
// Run each case in a process of its own (--benchmark_filter), so that one case's heap does not count in the other's:
//   ward_proc_flood_bench --benchmark_filter='flood/10/0'   the shared budget, as the application makes it
//   ward_proc_flood_bench --benchmark_filter='flood/10/1'   64 MiB for each pump, as before the shared budget
// WARD_BENCH_FLOOD_MS sets how long the servers print in each iteration (default 4000), so that slow growth shows
// in a long flood; rss_first_mib and rss_last_mib are the medians of the first and the last tenth of the samples,
// rss_beyond_in_flight_median_mib the median of what each sample held besides the lines in flight.
// WARD_BENCH_FLOOD_ITERATIONS sets the floods a case runs (default 3).
// WARD_BENCH_BUDGET_MIB and WARD_BENCH_FLOOR_MIB set the shared budget of the first case (bench_budget.h).
// WARD_BENCH_RSS_TRACE names a file that gets one line a sample: seconds, RSS MiB, MiB in flight in the pumps.
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <ward/proc/process_backend.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include "bench_budget.h"
#include "pump_drain.h"

namespace asio = boost::asio;
using namespace ward::proc;

namespace {

constexpr std::size_t MiB = std::size_t { 1 } << 20;

int flood_ms()
{
    char const* text = std::getenv("WARD_BENCH_FLOOD_MS");
    int const ms = text ? std::atoi(text) : 0;
    return ms > 0 ? ms : 4000;
}

double rss_mib()
{
    std::ifstream status { "/proc/self/status" };
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// WARD_BENCH_FLOOD_ITERATIONS: how many floods a case runs (default 3); one is enough for a long flood.
int flood_iterations()
{
    char const* text = std::getenv("WARD_BENCH_FLOOD_ITERATIONS");
    int const n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 3;
}

struct Sample {
    double seconds;
    double rss_mib;
    double in_flight_mib;
};

void flood(benchmark::State& state)
{
    auto const servers = static_cast<int>(state.range(0));
    bool const per_pump = state.range(1) != 0;
    auto root = std::filesystem::temp_directory_path() / ("ward-proc-flood-" + std::to_string(::getpid()));
    ProcessBackendSettings settings;
    settings.log = { .size_cap = 10'485'760, .keep = 10 };
    settings.cgroup = CgroupUse::Off;
    settings.pump_budget = bench::budget_from_environment();
    // Before the shared budget each pump could hold 64 MiB: with every pump's floor at 64 MiB nothing is shared.
    if (per_pump)
        settings.pump_budget = { .total = static_cast<std::size_t>(servers) * 64 * MiB, .floor = 64 * MiB };
    ward::rt::Runtime runtime { 4 };
    std::string const text(92, 'x');
    auto const length_ms = flood_ms();
    std::vector<double> samples;
    std::vector<double> beyond_in_flight;
    std::vector<double> first_samples;
    std::vector<double> last_samples;
    std::vector<double> cpu_percent;
    char const* trace_path = std::getenv("WARD_BENCH_RSS_TRACE");
    std::ofstream trace;
    if (trace_path)
        trace.open(trace_path);
    std::size_t peak_in_flight = 0;
    double const rss_before = rss_mib();
    // The pumps' warnings tell whether the flood outran the writers (a first warning per stream, then a summary).
    ward::rt::log::Capture capture;
    for (auto _ : state) {
        std::filesystem::remove_all(root);
        ProcessBackend backend { runtime.executor(), settings };
        std::atomic<bool> sampling { true };
        // Reserved up front, so that the benchmark's own record does not grow the heap it measures.
        std::vector<Sample> run_samples;
        run_samples.reserve(static_cast<std::size_t>(length_ms) / 100 + 600);
        auto const wall_start = std::chrono::steady_clock::now();
        std::thread sampler { [&] {
            while (sampling.load()) {
                auto const at = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
                run_samples.push_back({ at, rss_mib(), static_cast<double>(backend.pump_budget().in_use()) / static_cast<double>(MiB) });
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } };
        auto const cpu_start = cpu_seconds();
        std::vector<std::unique_ptr<ServerProcess>> processes;
        for (int i = 0; i < servers; ++i) {
            LaunchSpec spec { .program = WARD_PROC_HELPER,
                .args = { "flood", std::to_string(length_ms), text },
                .working_dir = "/",
                .log_dir = root / std::to_string(i) };
            auto launched = asio::co_spawn(runtime.executor(), backend.spawn(std::move(spec)), asio::use_future).get();
            if (!launched) {
                state.SkipWithError("could not start a child");
                sampling = false;
                sampler.join();
                return;
            }
            processes.push_back(std::move(*launched));
        }
        for (auto& process : processes)
            bench::wait_for_last_line(runtime, std::move(process));
        auto const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        cpu_percent.push_back(100.0 * (cpu_seconds() - cpu_start) / wall);
        sampling = false;
        sampler.join();
        auto const tenth = std::max<std::size_t>(1, run_samples.size() / 10);
        for (std::size_t i = 0; i < run_samples.size(); ++i) {
            samples.push_back(run_samples[i].rss_mib);
            beyond_in_flight.push_back(run_samples[i].rss_mib - run_samples[i].in_flight_mib);
            if (i < tenth)
                first_samples.push_back(run_samples[i].rss_mib);
            if (i + tenth >= run_samples.size())
                last_samples.push_back(run_samples[i].rss_mib);
            if (trace)
                trace << run_samples[i].seconds << ' ' << run_samples[i].rss_mib << ' ' << run_samples[i].in_flight_mib << '\n';
        }
        peak_in_flight = std::max(peak_in_flight, backend.pump_budget().peak());
    }
    std::filesystem::remove_all(root);
    state.counters["rss_before_mib"] = rss_before;
    state.counters["rss_median_mib"] = median(samples);
    state.counters["rss_min_mib"] = samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end());
    state.counters["rss_max_mib"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    state.counters["rss_first_mib"] = median(first_samples);
    state.counters["rss_last_mib"] = median(last_samples);
    state.counters["rss_beyond_in_flight_median_mib"] = median(beyond_in_flight);
    state.counters["cpu_percent_median"] = median(cpu_percent);
    state.counters["cpu_percent_min"] = *std::min_element(cpu_percent.begin(), cpu_percent.end());
    state.counters["cpu_percent_max"] = *std::max_element(cpu_percent.begin(), cpu_percent.end());
    std::size_t episodes = 0;
    for (auto const& event : capture.events_for("ward_proc::log_pump")) {
        if (event.message.starts_with("server log sink is not keeping up"))
            ++episodes;
        else if (event.message.starts_with("server log sink kept dropping lines"))
            episodes += std::stoull(event.field("episodes"));
    }
    state.counters["dropping_episodes"] = static_cast<double>(episodes);
    state.counters["in_flight_peak_mib"] = static_cast<double>(peak_in_flight) / static_cast<double>(MiB);
}

} // namespace

// {servers, 0: the shared budget | 1: 64 MiB for each pump}
BENCHMARK(flood)->Args({ 10, 0 })->Args({ 10, 1 })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(flood_iterations());

BENCHMARK_MAIN();
