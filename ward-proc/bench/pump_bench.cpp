// Lines per second from a supervised child into a rotating server.log, through the real launch path
// (`ProcessBackend::spawn`), 100-byte lines. Run it on a busy machine: bench/busy_compiles.sh keeps eight compile
// jobs running beside it. WARD_BENCH_BUDGET_MIB and WARD_BENCH_FLOOR_MIB set the shared budget (bench_budget.h).
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <ward/proc/process_backend.h>
#include <ward/rt/runtime.h>
#include "bench_budget.h"
#include "pump_drain.h"

namespace asio = boost::asio;
using namespace ward::proc;

namespace {

struct Tally {
    std::uint64_t carried { 0 };
    std::uint64_t dropped { 0 };
};

Tally tally_of(std::filesystem::path const& dir)
{
    Tally tally;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in { entry.path() };
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("[ward-proc] dropped "))
                tally.dropped += line_weight(line);
            else if (!line.starts_with("[ward-proc] "))
                ++tally.carried;
        }
    }
    return tally;
}

void pump_through_spawn(benchmark::State& state)
{
    auto const lines = state.range(0);
    auto const rate = state.range(1); // 0: as fast as the child can print.
    auto const subscribed = state.range(2) != 0;
    auto const idle_servers = state.range(3); // Running beside it, each keeping its floor of the shared budget.
    auto dir = std::filesystem::temp_directory_path() / ("ward-proc-bench-" + std::to_string(::getpid()));
    // A rotating log that keeps every generation, so that the tally sees every line and every gap notice.
    ProcessBackendSettings settings;
    settings.log = { .size_cap = 10'485'760, .keep = 1000 };
    settings.cgroup = CgroupUse::Off;
    settings.pump_budget = bench::budget_from_environment();
    ward::rt::Runtime runtime { 4 };
    ProcessBackend backend { runtime.executor(), settings };
    // 92 characters, a blank and the line number make about 100 bytes with the line feed.
    std::string const text(92, 'x');
    std::vector<std::unique_ptr<ServerProcess>> idle;
    for (std::int64_t i = 0; i < idle_servers; ++i) {
        LaunchSpec spec { .program = WARD_PROC_HELPER, .args = { "hang" }, .working_dir = "/", .log_dir = dir.string() + "-idle-" + std::to_string(i) };
        auto launched = asio::co_spawn(runtime.executor(), backend.spawn(std::move(spec)), asio::use_future).get();
        if (!launched) {
            state.SkipWithError("could not start an idle child");
            return;
        }
        idle.push_back(std::move(*launched));
    }
    Tally total;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        LaunchSpec spec {
            .program = WARD_PROC_HELPER,
            .args = rate > 0 ? std::vector<std::string> { "paced", std::to_string(lines), std::to_string(rate), text }
                             : std::vector<std::string> { "print-blocks", std::to_string(lines), text },
            .working_dir = "/",
            .log_dir = dir,
        };
        state.ResumeTiming();
        std::optional<ward::rt::BroadcastReceiver<LogLine>> console;
        auto launched = asio::co_spawn(runtime.executor(), backend.spawn(std::move(spec)), asio::use_future).get();
        if (!launched) {
            state.SkipWithError("could not start the child");
            return;
        }
        auto process = std::move(*launched);
        if (subscribed)
            console.emplace(process->subscribe_output());
        // A subscriber that reads on its own thread, as the console's bridge would.
        std::thread reader;
        if (console)
            reader = std::thread { [&] {
                for (;;) {
                    auto item = console->try_recv();
                    if (!item) {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                        continue;
                    }
                    if (std::holds_alternative<ward::rt::BroadcastClosed>(*item))
                        return;
                }
            } };
        bench::wait_for_last_line(runtime, std::move(process));
        if (reader.joinable())
            reader.join();
        state.PauseTiming();
        auto tally = tally_of(dir);
        total.carried += tally.carried;
        total.dropped += tally.dropped;
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
    for (auto& process : idle)
        (void)asio::co_spawn(runtime.executor(), process->kill_tree(), asio::use_future).get();
    for (std::int64_t i = 0; i < idle_servers; ++i)
        std::filesystem::remove_all(dir.string() + "-idle-" + std::to_string(i));
    auto const runs = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["carried_per_s"] = benchmark::Counter(static_cast<double>(total.carried), benchmark::Counter::kIsRate);
    state.counters["dropped_per_run"] = benchmark::Counter(static_cast<double>(total.dropped) / runs);
    state.counters["unaccounted_per_run"]
        = benchmark::Counter((runs * static_cast<double>(lines) - static_cast<double>(total.carried + total.dropped)) / runs);
}

} // namespace

// {lines, rate, subscribed, idle servers}: a child printing flat out, and one printing at the 200,000 lines/s the
// pump must keep up with; each without and with a console subscriber; and the paced one with nine idle servers
// running beside it, whose floors of the shared budget it cannot use.
BENCHMARK(pump_through_spawn)
    ->Args({ 5'000'000, 0, 0, 0 })
    ->Args({ 5'000'000, 0, 1, 0 })
    ->Args({ 2'000'000, 200'000, 0, 0 })
    ->Args({ 2'000'000, 200'000, 1, 0 })
    ->Args({ 2'000'000, 200'000, 0, 9 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

BENCHMARK_MAIN();
