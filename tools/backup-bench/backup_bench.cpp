// Backs up a generated world (one large Level.sav, thousands of player files; compressible, or realistic with
// WARD_BENCH_WORLD=realistic), reads the new archive back from the disk as every backup does before rotation (most
// of it beside the archive's flush, inside creation's time; `verify` is what is left after the rename), and,
// in the same run, archives the same tree with `zip -r -6`, `tar | pigz -6` and `tar | zstd -T0 -3` and digests it
// with `sha256sum`. Each tool's archive ends with an fsync of it (`sync FILE`), as ours does (fdatasync); the
// "_checked" figures add each tool's own test of its archive read from the disk (pages dropped first), as ours
// reads its archive back. Reported: MiB/s, CPU-seconds per GiB (ours: this process; a tool: its processes), the
// ratios of our times to the tools', the archives' sizes, and the 1-minute load when the iteration began.

#include "bench_world.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fmt/format.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/new_archive_check.h>
#include "backup/read_back_index.h"
#include <ward/core/hash/sha256.h>
#include <sodium.h>
#include <sys/resource.h>
#include <ward/rt/log.h>

namespace fs = std::filesystem;
using namespace ward::core;
using namespace backup_bench;

namespace {

struct World {
    fs::path root;
    fs::path install;
    std::uint64_t bytes { 0 };

    World()
    {
        std::string pattern = (fs::temp_directory_path() / "ward-backup-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        if (world_kind() == WorldKind::Realistic) {
            install = cached_realistic_world();
            bytes = bytes_under(install);
        } else {
            install = root / "server";
            bytes = write_world(install);
        }
    }
    ~World() { fs::remove_all(root); }
};

World& world()
{
    static World instance;
    return instance;
}

double cpu_seconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double load_now()
{
    double load = 0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = 0;
        std::fclose(file);
    }
    return load;
}

struct ToolRun {
    double seconds { 0 };         // Archive written and fsynced.
    double checked_seconds { 0 }; // And then tested from the disk.
    double cpu { 0 };             // CPU-seconds of both.
    std::uint64_t archive_bytes { 0 };
};

// Runs `make` (which writes `out`) followed by `sync out`, then drops the archive's pages and runs `test`.
ToolRun run_tool(benchmark::State& state, std::string const& make, fs::path const& out, std::string const& test)
{
    fs::remove(out);
    ToolRun run;
    double const cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    run.seconds = seconds_of([&] {
        if (std::system(fmt::format("{} && sync '{}'", make, out.string()).c_str()) != 0)
            state.SkipWithError(fmt::format("{} failed", make).c_str());
    });
    auto const drop = fmt::format("dd if='{}' iflag=nocache count=0 status=none", out.string());
    double const test_seconds = seconds_of([&] {
        if (std::system(fmt::format("{} && {}", drop, test).c_str()) != 0)
            state.SkipWithError(fmt::format("{} failed", test).c_str());
    });
    run.checked_seconds = run.seconds + test_seconds;
    run.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    std::error_code ec;
    run.archive_bytes = fs::file_size(out, ec);
    return run;
}

void BM_backup_against_zip_and_sha256sum(benchmark::State& state)
{
    auto& w = world();
    ward::rt::log::set_min_level(ward::rt::log::Level::Error);
    backup::BackupInstance instance { "bench", w.install, InstanceId::mint() };
    state.SetLabel(world_kind_name(world_kind()));
    double const gib = static_cast<double>(w.bytes) / (1 << 30);
    for (auto _ : state) {
        double const load = load_now();
        std::atomic<bool> cancel { false };
        fs::remove_all(w.root / "backups");
        backup::BackupInfo written;
        double const cpu_before = cpu_seconds(RUSAGE_SELF);
        double ours = seconds_of([&] {
            auto info = backup::create_backup_archive(instance, 1, w.root / "backups", cancel);
            if (!info)
                state.SkipWithError(info.error().text().c_str());
            else
                written = *info;
        });
        auto const archive = written.path;
        // NB: the read-back drops the archive's pages first and reads it from the disk, as after a real backup.
        auto const verify_start = std::chrono::steady_clock::now();
        if (auto verified = backup::verify_new_archive(written); !verified)
            state.SkipWithError(verified.error().text().c_str());
        double verify = std::chrono::duration<double>(std::chrono::steady_clock::now() - verify_start).count();
        double const our_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
        auto const from = fmt::format("-C '{}' Pal", w.install.string());
        ToolRun const zip = run_tool(state, fmt::format("cd '{}' && zip -r -6 -q '{}' Pal", w.install.string(), (w.root / "zip.zip").string()),
                                     w.root / "zip.zip", fmt::format("unzip -tqq '{}'", (w.root / "zip.zip").string()));
        ToolRun const pigz = run_tool(state, fmt::format("tar cf - {} | pigz -6 > '{}'", from, (w.root / "pigz.tar.gz").string()), w.root / "pigz.tar.gz",
                                      fmt::format("pigz -t '{}'", (w.root / "pigz.tar.gz").string()));
        ToolRun const zstd = run_tool(state, fmt::format("tar cf - {} | zstd -q -T0 -3 > '{}'", from, (w.root / "zstd.tar.zst").string()), w.root / "zstd.tar.zst",
                                      fmt::format("zstd -q -t '{}'", (w.root / "zstd.tar.zst").string()));
        double sha = seconds_of([&] {
            auto command = fmt::format("find '{}' -type f -exec sha256sum {{}} + > /dev/null", (w.install / "Pal").string());
            if (std::system(command.c_str()) != 0)
                state.SkipWithError("sha256sum failed");
        });
        double const verified = ours + verify;
        state.SetIterationTime(ours);
        state.counters["load_1min"] = load;
        state.counters["world_MiB"] = static_cast<double>(w.bytes) / (1 << 20);
        state.counters["backup_MiBps"] = mib_per_second(w.bytes, ours);
        state.counters["verify_MiBps"] = mib_per_second(w.bytes, verify);
        // Stretches the read-back beside the flush read around the page cache (it kept a page it was told to drop).
        if (written.read_back && written.read_back->beside_flush)
            state.counters["read_directly"] = written.read_back->beside_flush->stretches_read_directly;
        state.counters["verified_backup_s"] = verified;
        state.counters["verified_backup_cpu_s_per_GiB"] = our_cpu / gib;
        state.counters["zip6_sync_s"] = zip.seconds;
        state.counters["zip6_cpu_s_per_GiB"] = zip.cpu / gib;
        state.counters["pigz6_sync_s"] = pigz.seconds;
        state.counters["pigz6_cpu_s_per_GiB"] = pigz.cpu / gib;
        state.counters["zstd3_sync_s"] = zstd.seconds;
        state.counters["zstd3_cpu_s_per_GiB"] = zstd.cpu / gib;
        state.counters["sha256sum_MiBps"] = mib_per_second(w.bytes, sha);
        state.counters["backup_over_zip6_sync"] = ours / zip.seconds;
        state.counters["verified_backup_over_zip6_sync"] = verified / zip.seconds;
        state.counters["verified_backup_over_pigz6_sync"] = verified / pigz.seconds;
        state.counters["verified_backup_over_zstd3_sync"] = verified / zstd.seconds;
        state.counters["verified_backup_over_zip6_checked"] = verified / zip.checked_seconds;
        state.counters["verified_backup_over_pigz6_checked"] = verified / pigz.checked_seconds;
        state.counters["verified_backup_over_zstd3_checked"] = verified / zstd.checked_seconds;
        std::error_code ec;
        auto const archive_bytes = static_cast<double>(fs::file_size(archive, ec));
        state.counters["archive_over_zip6_bytes"] = zip.archive_bytes ? archive_bytes / static_cast<double>(zip.archive_bytes) : 0.0;
        state.counters["archive_over_world_bytes"] = archive_bytes / static_cast<double>(w.bytes);
    }
}

// The read-back alone, of one archive of the world made once, its pages dropped first: against what creation kept
// (headers and directory as written, every member inflated to creation's CRC-32 and size, large ones in pieces, on
// every core; read again here rather than beside a flush), against the manifest's SHA-256s through libzip (as for
// an archive found on disk), and a plain read of the file (the disk's share of either), in turn in each iteration.
void BM_read_back_in_pieces_against_in_order(benchmark::State& state)
{
    auto& w = world();
    ward::rt::log::set_min_level(ward::rt::log::Level::Error);
    backup::BackupInstance instance { "bench", w.install, InstanceId::mint() };
    std::atomic<bool> cancel { false };
    fs::remove_all(w.root / "backups");
    auto info = backup::create_backup_archive(instance, 1, w.root / "backups", cancel);
    if (!info) {
        state.SkipWithError(info.error().text().c_str());
        return;
    }
    // Without the outcome of the read-back beside the flush, so the file is read again.
    auto kept = std::make_shared<backup::ReadBackIndex>(*info->read_back);
    kept->beside_flush.reset();
    backup::BackupInfo again = *info;
    again.read_back = kept;
    for (auto _ : state) {
        double pieces = seconds_of([&] {
            if (auto verified = backup::verify_new_archive(again); !verified)
                state.SkipWithError(verified.error().text().c_str());
        });
        double in_order = seconds_of([&] {
            if (auto verified = backup::verify_new_archive(info->path); !verified)
                state.SkipWithError(verified.error().text().c_str());
        });
        double cold_read = seconds_of([&] {
            auto command = fmt::format("dd if='{}' iflag=nocache count=0 status=none && dd if='{}' of=/dev/null bs=1M status=none",
                                       info->path.string(), info->path.string());
            if (std::system(command.c_str()) != 0)
                state.SkipWithError("dd failed");
        });
        state.SetIterationTime(pieces);
        state.counters["in_pieces_MiBps"] = mib_per_second(w.bytes, pieces);
        state.counters["in_order_MiBps"] = mib_per_second(w.bytes, in_order);
        state.counters["pieces_over_in_order"] = pieces / in_order;
        state.counters["archive_cold_read_s"] = cold_read;
        state.counters["in_pieces_s"] = pieces;
        state.counters["in_order_s"] = in_order;
    }
}

// The hasher alone over 64 MiB in the members' 64 KiB chunks, against libsodium's portable SHA-256 it replaced.
constexpr std::size_t hashed_bytes = 64 << 20;
constexpr std::size_t hashed_chunk = 65536;

void BM_sha256_evp(benchmark::State& state)
{
    std::vector<unsigned char> data(hashed_bytes, 0x5a);
    for (auto _ : state) {
        auto digest = Sha256::create();
        for (std::size_t at = 0; at < data.size(); at += hashed_chunk)
            (void)digest->update(std::span(data.data() + at, hashed_chunk));
        benchmark::DoNotOptimize(digest->finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hashed_bytes));
}

void BM_sha256_libsodium(benchmark::State& state)
{
    std::vector<unsigned char> data(hashed_bytes, 0x5a);
    for (auto _ : state) {
        crypto_hash_sha256_state digest;
        crypto_hash_sha256_init(&digest);
        for (std::size_t at = 0; at < data.size(); at += hashed_chunk)
            crypto_hash_sha256_update(&digest, data.data() + at, hashed_chunk);
        unsigned char sum[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&digest, sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hashed_bytes));
}

} // namespace

BENCHMARK(BM_sha256_evp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_libsodium)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_back_in_pieces_against_in_order)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_backup_against_zip_and_sha256sum)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
