// The memory and CPU of the program's output pumps while ten servers print flat out, through the real launch path
// (`ProcessBackend::spawn`), with the application's log settings (10 MiB files, ten kept). The child is
// `ward-proc-helper flood`: 100-byte numbered lines, 64 KiB a write. RSS is this process's (the pumps' threads and
// what they hold; the children are separate processes), sampled every 100 ms while the servers print.
// Run each case in a process of its own (--benchmark_filter), so that one case's heap does not count in the other's:
//   ward_proc_flood_bench --benchmark_filter='flood/10/0'   the shared budget, as the application makes it
//   ward_proc_flood_bench --benchmark_filter='flood/10/1'   64 MiB for each pump, as before the shared budget
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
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
#include "pump_drain.h"

namespace asio = boost::asio;
using namespace ward::proc;

namespace {

constexpr std::size_t MiB = std::size_t { 1 } << 20;
constexpr int flood_ms = 4000;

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

void flood(benchmark::State& state)
{
    auto const servers = static_cast<int>(state.range(0));
    bool const per_pump = state.range(1) != 0;
    auto root = std::filesystem::temp_directory_path() / ("ward-proc-flood-" + std::to_string(::getpid()));
    ProcessBackendSettings settings;
    settings.log = { .size_cap = 10'485'760, .keep = 10 };
    settings.cgroup = CgroupUse::Off;
    // Before the shared budget each pump could hold 64 MiB: with every pump's floor at 64 MiB nothing is shared.
    if (per_pump)
        settings.pump_budget = { .total = static_cast<std::size_t>(servers) * 64 * MiB, .floor = 64 * MiB };
    ward::rt::Runtime runtime { 4 };
    std::string const text(92, 'x');
    std::vector<double> samples;
    std::vector<double> cpu_percent;
    std::size_t peak_in_flight = 0;
    double const rss_before = rss_mib();
    // The pumps' warnings tell whether the flood outran the writers (a first warning per stream, then a summary).
    ward::rt::log::Capture capture;
    for (auto _ : state) {
        std::filesystem::remove_all(root);
        ProcessBackend backend { runtime.executor(), settings };
        std::atomic<bool> sampling { true };
        std::vector<double> run_samples;
        std::thread sampler { [&] {
            while (sampling.load()) {
                run_samples.push_back(rss_mib());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } };
        auto const cpu_start = cpu_seconds();
        auto const wall_start = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<ServerProcess>> processes;
        for (int i = 0; i < servers; ++i) {
            LaunchSpec spec { .program = WARD_PROC_HELPER,
                .args = { "flood", std::to_string(flood_ms), text },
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
        samples.insert(samples.end(), run_samples.begin(), run_samples.end());
        peak_in_flight = std::max(peak_in_flight, backend.pump_budget().peak());
    }
    std::filesystem::remove_all(root);
    state.counters["rss_before_mib"] = rss_before;
    state.counters["rss_median_mib"] = median(samples);
    state.counters["rss_min_mib"] = samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end());
    state.counters["rss_max_mib"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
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
BENCHMARK(flood)->Args({ 10, 0 })->Args({ 10, 1 })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
