// Restores an archive of a generated world (one large Level.sav, thousands of player files; WARD_BENCH_WORLD picks
// its kind, see bench_world.h) and, in the same run,
// extracts the same archive with `unzip -q` followed by `sync`, reporting MiB/s for each and the ratio of the
// restore's time to unzip's. The restore verifies every member and puts them all on the disk before its commit;
// `sync` is what makes unzip's copy as durable. Each reads the archive from the disk (its pages dropped first), as
// a restore of an archive made some time ago does, whatever the creation or the other tool left in the page cache.

#include "bench_world.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fmt/format.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/restore.h>
#include <ward/rt/log.h>

namespace fs = std::filesystem;
using namespace ward::core;
using namespace backup_bench;

namespace {

struct Archive {
    fs::path root;
    fs::path archive;
    InstanceSpec spec;
    std::uint64_t bytes { 0 };

    Archive()
    {
        std::string pattern = (fs::temp_directory_path() / "ward-restore-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        bool const realistic = world_kind() == WorldKind::Realistic;
        auto const source = realistic ? cached_realistic_world() : root / "source";
        bytes = realistic ? bytes_under(source) : write_world(source);
        spec.id = InstanceId::mint();
        spec.slug = "bench";
        spec.install_dir = root / "server";
        std::atomic<bool> cancel { false };
        auto info = backup::create_backup_archive({ spec.slug, source, spec.id }, 1, root / "backups", cancel);
        if (!info) {
            fmt::print(stderr, "could not create the archive: {}\n", info.error().text());
            std::exit(1);
        }
        archive = info->path;
        if (!realistic)
            fs::remove_all(source); // Only the archive is needed from here on.
    }
    ~Archive() { fs::remove_all(root); }
};

Archive& archive()
{
    static Archive instance;
    return instance;
}

void drop_pages(benchmark::State& state, fs::path const& file)
{
    if (std::system(fmt::format("dd if='{}' iflag=nocache count=0 status=none", file.string()).c_str()) != 0)
        state.SkipWithError("dd failed");
}

void BM_restore_against_unzip_and_sync(benchmark::State& state)
{
    auto& a = archive();
    ward::rt::log::set_min_level(ward::rt::log::Level::Error);
    for (auto _ : state) {
        fs::remove_all(a.spec.install_dir);
        drop_pages(state, a.archive);
        double ours = seconds_of([&] {
            auto report = backup::run_restore_task(a.archive, a.spec);
            if (!report)
                state.SkipWithError(report.error().text().c_str());
        });
        fs::remove_all(a.spec.install_dir);
        fs::remove_all(a.root / "unzipped");
        drop_pages(state, a.archive);
        double unzip = seconds_of([&] {
            auto command = fmt::format("unzip -q '{}' -d '{}' && sync", a.archive.string(), (a.root / "unzipped").string());
            if (std::system(command.c_str()) != 0)
                state.SkipWithError("unzip failed");
        });
        fs::remove_all(a.root / "unzipped");
        state.SetIterationTime(ours);
        state.counters["world_MiB"] = static_cast<double>(a.bytes) / (1 << 20);
        state.counters["restore_MiBps"] = mib_per_second(a.bytes, ours);
        state.counters["unzip_sync_MiBps"] = mib_per_second(a.bytes, unzip);
        state.counters["restore_over_unzip_sync"] = ours / unzip;
    }
}

} // namespace

BENCHMARK(BM_restore_against_unzip_and_sync)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
