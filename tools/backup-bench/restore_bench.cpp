// Restores an archive of a generated world (one large Level.sav, thousands of player files) and, in the same run,
// extracts the same archive with `unzip -q` followed by `sync`, reporting MiB/s for each and the ratio of the
// restore's time to unzip's. The restore verifies every member and flushes each file as it lands; `sync` is
// what makes unzip's copy as durable.

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <unistd.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/restore.h>
#include <ward/rt/log.h>

namespace fs = std::filesystem;
using namespace ward::core;

namespace {

std::uint64_t world_mib()
{
    char const* text = std::getenv("WARD_BENCH_WORLD_MIB");
    return text ? std::strtoull(text, nullptr, 10) : 1024;
}

// The world of backup_bench: three quarters random bytes, one quarter structured records.
void write_file(fs::path const& path, std::uint64_t bytes, std::mt19937_64& rng)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(8192);
    while (bytes > 0) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = (i % 4 == 0) ? (0x0000'0001'0000'0000ULL | (i & 0xff)) : rng();
        auto n = std::min<std::uint64_t>(bytes, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(n));
        bytes -= n;
    }
}

struct Archive {
    fs::path root;
    fs::path archive;
    InstanceSpec spec;
    std::uint64_t bytes { 0 };

    Archive()
    {
        std::string pattern = (fs::temp_directory_path() / "ward-restore-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        auto source = root / "source";
        auto world = source / "Pal/Saved/SaveGames/0/0123456789abcdef0123456789abcdef";
        std::mt19937_64 rng(42);
        std::uint64_t total = world_mib() << 20;
        std::uint64_t level = total * 6 / 10;
        write_file(world / "Level.sav", level, rng);
        write_file(world / "LevelMeta.sav", 4096, rng);
        std::uint64_t players = 3000;
        for (std::uint64_t i = 0; i < players; ++i)
            write_file(world / fmt::format("Players/{:032X}.sav", i), (total - level) / players, rng);
        write_file(source / "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini", 2048, rng);
        for (auto const& entry : fs::recursive_directory_iterator(source))
            if (entry.is_regular_file())
                bytes += entry.file_size();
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
        fs::remove_all(source); // Only the archive is needed from here on.
    }
    ~Archive() { fs::remove_all(root); }
};

Archive& archive()
{
    static Archive instance;
    return instance;
}

double seconds_of(auto&& work)
{
    ::sync();
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double mib_per_second(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

void BM_restore_against_unzip_and_sync(benchmark::State& state)
{
    auto& a = archive();
    ward::rt::log::set_min_level(ward::rt::log::Level::Error);
    for (auto _ : state) {
        fs::remove_all(a.spec.install_dir);
        double ours = seconds_of([&] {
            auto report = backup::run_restore_task(a.archive, a.spec);
            if (!report)
                state.SkipWithError(report.error().text().c_str());
        });
        fs::remove_all(a.spec.install_dir);
        fs::remove_all(a.root / "unzipped");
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
