// Backs up a generated world (one large Level.sav, thousands of player files), reads the new archive back as every
// backup does before rotation, and, in the same run, archives the same tree with `zip -r -6` and with
// `tar | pigz -6` and digests it with `sha256sum`, reporting MiB/s for each and the ratios of the archive's time,
// alone and with its verification, to zip's and pigz's.

#include "bench_world.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fmt/format.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/new_archive_check.h>
#include <ward/core/hash/sha256.h>
#include <sodium.h>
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
        install = root / "server";
        bytes = write_world(install);
    }
    ~World() { fs::remove_all(root); }
};

World& world()
{
    static World instance;
    return instance;
}

void BM_backup_against_zip_and_sha256sum(benchmark::State& state)
{
    auto& w = world();
    ward::rt::log::set_min_level(ward::rt::log::Level::Error);
    backup::BackupInstance instance { "bench", w.install, InstanceId::mint() };
    for (auto _ : state) {
        std::atomic<bool> cancel { false };
        fs::remove_all(w.root / "backups");
        backup::BackupInfo written;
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
        fs::remove(w.root / "zip.zip");
        double zip = seconds_of([&] {
            auto command = fmt::format("cd '{}' && zip -r -6 -q '{}' Pal", w.install.string(), (w.root / "zip.zip").string());
            if (std::system(command.c_str()) != 0)
                state.SkipWithError("zip failed");
        });
        fs::remove(w.root / "pigz.tar.gz");
        double pigz = seconds_of([&] {
            auto command = fmt::format("tar cf - -C '{}' Pal | pigz -6 > '{}'", w.install.string(), (w.root / "pigz.tar.gz").string());
            if (std::system(command.c_str()) != 0)
                state.SkipWithError("tar | pigz failed (is pigz installed?)");
        });
        double sha = seconds_of([&] {
            auto command = fmt::format("find '{}' -type f -exec sha256sum {{}} + > /dev/null", (w.install / "Pal").string());
            if (std::system(command.c_str()) != 0)
                state.SkipWithError("sha256sum failed");
        });
        state.SetIterationTime(ours);
        state.counters["world_MiB"] = static_cast<double>(w.bytes) / (1 << 20);
        state.counters["backup_MiBps"] = mib_per_second(w.bytes, ours);
        state.counters["zip6_MiBps"] = mib_per_second(w.bytes, zip);
        state.counters["sha256sum_MiBps"] = mib_per_second(w.bytes, sha);
        state.counters["pigz6_MiBps"] = mib_per_second(w.bytes, pigz);
        state.counters["backup_over_zip6"] = ours / zip;
        state.counters["verify_MiBps"] = mib_per_second(w.bytes, verify);
        state.counters["verified_backup_over_zip6"] = (ours + verify) / zip;
        state.counters["verified_backup_over_pigz6"] = (ours + verify) / pigz;
        std::error_code ec;
        auto archive_bytes = fs::file_size(archive, ec);
        auto zip_bytes = fs::file_size(w.root / "zip.zip", ec);
        state.counters["archive_over_zip6_bytes"] = ec ? 0.0 : static_cast<double>(archive_bytes) / static_cast<double>(zip_bytes);
    }
}

// The read-back alone, of one archive of the world made once: in pieces on every core from what creation kept (as
// after every backup), in order through libzip (as for an archive found on disk), and a plain read of the file
// with its pages dropped first (the disk's share of either), in turn in each iteration.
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
    for (auto _ : state) {
        double pieces = seconds_of([&] {
            if (auto verified = backup::verify_new_archive(*info); !verified)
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
