// Lines per second from a child's pipe into a rotating server.log, 100-byte lines.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <ward/proc/child_exit.h>
#include <ward/proc/gated_spawn.h>
#include <ward/proc/log_pump/log_pump.h>

namespace asio = boost::asio;
using namespace ward::proc;

namespace {

std::uint64_t dropped_in(std::filesystem::path const& dir)
{
    std::uint64_t dropped = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in { entry.path() };
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("[ward-proc] dropped "))
                dropped += line_weight(line);
    }
    return dropped;
}

void pump_into_rotating_log(benchmark::State& state)
{
    auto const lines = state.range(0);
    auto const rate = state.range(1); // 0: as fast as the child can print.
    auto dir = std::filesystem::temp_directory_path() / ("ward-proc-bench-" + std::to_string(::getpid()));
    std::uint64_t dropped = 0;
    // 92 characters, a blank and the line number make about 100 bytes with the line feed.
    std::string const text(92, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        auto sink = ServerLogSink::open(dir, { .size_cap = 10'485'760, .keep = 10 });
        std::vector<std::string> args = rate > 0 ? std::vector<std::string> { "paced", std::to_string(lines), std::to_string(rate), text }
                                                 : std::vector<std::string> { "print", std::to_string(lines), text };
        SpawnRequest request { .program = WARD_PROC_HELPER, .args = std::move(args), .working_dir = "/",
            .environment = {}, .lifetime = JobLifetime::KillOnClose, .cgroup = CgroupUse::Off };
        auto child = spawn_gated(std::move(request));
        if (!sink || !child) {
            state.SkipWithError("could not start the child");
            return;
        }
        asio::io_context context { 1 };
        auto [sender, receiver] = ward::rt::make_mailbox<LogLine>(log_channel_capacity);
        auto ended = std::make_shared<ward::rt::LatestSender<bool>>(false);
        asio::co_spawn(context, pump_pipe(child->take_stdout(), sender, std::string { "stdout" }), asio::detached);
        asio::co_spawn(context, pump_pipe(child->take_stderr(), std::move(sender), std::string { "stderr" }), asio::detached);
        asio::co_spawn(context, run_log_pump(std::move(receiver), nullptr, std::move(*sink), ended), asio::detached);
        state.ResumeTiming();
        (void)child->resume();
        context.run();
        state.PauseTiming();
        (void)reap_child_blocking(child->pid());
        dropped += dropped_in(dir);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["dropped_per_run"] = benchmark::Counter(static_cast<double>(dropped) / static_cast<double>(state.iterations()));
}

} // namespace

// {lines, rate}: a child printing flat out, and one printing at the 200,000 lines/s the pump must keep up with.
BENCHMARK(pump_into_rotating_log)->Args({ 200'000, 0 })->Args({ 400'000, 200'000 })->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
