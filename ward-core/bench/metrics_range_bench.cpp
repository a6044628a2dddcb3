// The range query over a year of samples of four instances (15 s apart, interleaved as the poll tasks write them:
// 8.4 M rows), beside a one-pass scan of the same rows, and an insert while a year is being read. The file is made
// once into a cache folder outside the repository (WARD_BENCH_CACHE, default ~/.cache/hostwarden-bench) and reused.
// Run through scripts/bench.sh metrics (Release).

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <ward/core/metrics/metrics_store.h>
#include <ward/core/metrics/range_query.h>

namespace {

using namespace ward::core;
using namespace ward::core::metrics;
namespace fs = std::filesystem;

constexpr std::int64_t day_ms = 86'400'000;
constexpr std::int64_t step_ms = 15'000;
constexpr std::int64_t days = 365;
constexpr std::int64_t end_ms = 1'750'000'000'000;
constexpr std::int64_t start_ms = end_ms - days * day_ms;

std::array<InstanceId, 4> const instances {
    *InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-000000000001"),
    *InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-000000000002"),
    *InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-000000000003"),
    *InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-000000000004"),
};
InstanceId const writer_instance = *InstanceId::parse("0190a6e2-7c3d-7b1e-8f00-0000000000ff");

fs::path cache_folder()
{
    if (char const* set = std::getenv("WARD_BENCH_CACHE"))
        return fs::path { set } / "metrics-year";
    char const* home = std::getenv("HOME");
    return fs::path { home ? home : "/tmp" } / ".cache" / "hostwarden-bench" / "metrics-year";
}

void die(std::string_view what, CoreError const& error)
{
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.text().c_str());
    std::exit(1);
}

// Writes the year into a fresh folder, then renames it into place, so a cut-short run leaves no half file.
void generate(fs::path const& folder)
{
    auto const partial = fs::path { folder.string() + ".partial" };
    fs::remove_all(partial);
    fs::create_directories(partial);
    auto store = open_metrics_store(partial);
    if (!store)
        die("open", store.error());
    auto started = std::chrono::steady_clock::now();
    {
        auto writer = (*store)->writer().lock();
        std::array<std::string, 4> texts;
        for (std::size_t i = 0; i < instances.size(); ++i)
            texts[i] = instances[i].text();
        std::uint64_t written = 0;
        if (auto begun = writer->execute_batch("BEGIN;"); !begun)
            die("begin", begun.error());
        for (std::int64_t ts = start_ms; ts < end_ms; ts += step_ms) {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                auto const n = static_cast<double>((ts / step_ms + static_cast<std::int64_t>(i) * 7) % 1000);
                auto inserted = writer->execute(
                    "INSERT INTO metrics (instance, ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    { std::string_view { texts[i] }, ts, 4096.0 + n, n / 10.0, static_cast<std::int64_t>(n) % 32, 60.0 - n / 100.0,
                      16.0 + n / 1000.0 });
                if (!inserted)
                    die("insert", inserted.error());
                if (++written % 200'000 == 0) {
                    if (auto committed = writer->execute_batch("COMMIT; BEGIN;"); !committed)
                        die("commit", committed.error());
                }
            }
        }
        if (auto committed = writer->execute_batch("COMMIT;"); !committed)
            die("commit", committed.error());
        std::fprintf(stderr, "generated %llu rows in %.0f s\n", static_cast<unsigned long long>(written),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    store->reset();
    fs::remove_all(folder);
    fs::rename(partial, folder);
}

std::shared_ptr<MetricsStore> shared_store()
{
    static std::shared_ptr<MetricsStore> store = [] {
        auto folder = cache_folder();
        if (!fs::exists(folder / "metrics.db"))
            generate(folder);
        auto opened = open_metrics_store(folder);
        if (!opened)
            die("open", opened.error());
        if (auto checked = finish_pending_schema(**opened); !checked)
            die("schema", checked.error());
        return *opened;
    }();
    return store;
}

void BM_RangeQuery(benchmark::State& state)
{
    auto store = shared_store();
    auto const span = state.range(0) * day_ms;
    auto const limit = static_cast<std::uint32_t>(state.range(1));
    std::size_t points = 0;
    for (auto _ : state) {
        auto result = query_metrics_range(*store, instances[1], static_cast<std::uint64_t>(end_ms - span), static_cast<std::uint64_t>(end_ms), limit);
        if (!result)
            die("query", result.error());
        points = result->size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}

// The floor: one pass over the same rows through the same index, summing every column.
void BM_FloorScan(benchmark::State& state)
{
    auto store = shared_store();
    auto const span = state.range(0) * day_ms;
    auto const text = instances[1].text();
    for (auto _ : state) {
        auto reader = store->reader().lock();
        auto scan = reader->prepare("SELECT COUNT(*), SUM(rss_mb), SUM(cpu_pct), SUM(players), SUM(serverfps), SUM(frametime_ms) FROM metrics"
                                    " WHERE instance = ?1 AND ts_ms >= ?2 AND ts_ms <= ?3");
        if (!scan || !scan->bind_all({ std::string_view { text }, end_ms - span, end_ms }))
            std::exit(1);
        if (auto row = scan->step(); !row)
            die("scan", row.error());
        benchmark::DoNotOptimize(scan->column_int64(0));
    }
}

// One sample written while another thread reads a year again and again: the writer never waits for the reader.
void BM_InsertDuringYearQuery(benchmark::State& state)
{
    auto store = shared_store();
    std::atomic<bool> stop { false };
    std::atomic<int> year_queries { 0 };
    std::thread reader { [&] {
        while (!stop.load()) {
            auto result = query_metrics_range(*store, instances[2], static_cast<std::uint64_t>(start_ms), static_cast<std::uint64_t>(end_ms), 1000);
            if (!result)
                die("query", result.error());
            ++year_queries;
        }
    } };
    std::this_thread::sleep_for(std::chrono::milliseconds { 200 }); // Let the first year query get going.
    double worst_ms = 0;
    std::int64_t ts = end_ms;
    for (auto _ : state) {
        MetricPoint point;
        point.ts_ms = ts++;
        point.players = 3;
        auto began = std::chrono::steady_clock::now();
        auto inserted = insert_metric_sample(*store, writer_instance, point);
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (!inserted)
            die("insert", inserted.error());
        state.SetIterationTime(took);
        worst_ms = std::max(worst_ms, took * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds { 20 });
    }
    stop.store(true);
    reader.join();
    (void)delete_instance_metrics(*store, writer_instance);
    state.counters["worst_ms"] = worst_ms;
    state.counters["year_queries_meanwhile"] = year_queries.load();
}

} // namespace

BENCHMARK(BM_RangeQuery)->ArgNames({ "days", "points" })->Args({ 1, 1000 })->Args({ 30, 1000 })->Args({ 365, 1000 })->Args({ 7, 300 })->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FloorScan)->ArgName("days")->Arg(1)->Arg(30)->Arg(365)->Arg(7)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InsertDuringYearQuery)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
