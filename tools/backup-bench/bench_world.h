#pragma once

// The generated world both backup benchmarks work on: one large Level.sav, thousands of player files and the
// settings file, its size from WARD_BENCH_WORLD_MIB (default 1024), of one of two kinds (WARD_BENCH_WORLD):
// - "compressible" (the default): three quarters of every file random bytes and one quarter structured records,
//   so deflate takes about a fifth;
// - "realistic": every .sav as the game writes it, a 12-byte "PlZ" header and one zlib stream of save-like
//   records (`ward/testing/packed_save.h`), so deflate takes nothing. Making it costs about a minute of zlib, so it
//   is made once under WARD_BENCH_CACHE (default ~/.cache/hostwarden-bench) and reused.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <ward/testing/packed_save.h>

namespace backup_bench {

namespace fs = std::filesystem;

inline std::uint64_t world_mib()
{
    char const* text = std::getenv("WARD_BENCH_WORLD_MIB");
    return text ? std::strtoull(text, nullptr, 10) : 1024;
}

inline std::uint64_t bytes_under(fs::path const& root)
{
    std::uint64_t bytes = 0;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            bytes += entry.file_size();
    return bytes;
}

inline void write_file(fs::path const& path, std::uint64_t bytes, std::mt19937_64& rng)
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

/// Writes the world under `install` (the same bytes every run) and answers how many bytes it holds.
inline std::uint64_t write_world(fs::path const& install)
{
    auto const world = install / "Pal/Saved/SaveGames/0/0123456789abcdef0123456789abcdef";
    std::mt19937_64 rng(42);
    std::uint64_t const total = world_mib() << 20;
    std::uint64_t const level = total * 6 / 10;
    write_file(world / "Level.sav", level, rng);
    write_file(world / "LevelMeta.sav", 4096, rng);
    std::uint64_t const players = 3000;
    for (std::uint64_t i = 0; i < players; ++i)
        write_file(world / fmt::format("Players/{:032X}.sav", i), (total - level) / players, rng);
    write_file(install / "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini", 2048, rng);
    return bytes_under(install);
}

enum class WorldKind { Compressible, Realistic };

inline WorldKind world_kind()
{
    char const* text = std::getenv("WARD_BENCH_WORLD");
    return text && std::string_view(text) == "realistic" ? WorldKind::Realistic : WorldKind::Compressible;
}

inline char const* world_kind_name(WorldKind kind) { return kind == WorldKind::Realistic ? "realistic" : "compressible"; }

// A packed save of about `bytes`: the records are sized by zlib's ratio over them (0.615).
inline void write_packed_save(fs::path const& path, std::uint64_t bytes, std::uint64_t seed)
{
    fs::create_directories(path.parent_path());
    std::string const file = ward::testing::packed_save(ward::testing::save_records(static_cast<std::size_t>(bytes * 1000 / 615), seed));
    std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
}

/// Writes the realistic world under `install`, its files made on every core (Level.sav, the longest, first).
inline void write_realistic_world(fs::path const& install)
{
    auto const world = install / "Pal/Saved/SaveGames/0/0123456789abcdef0123456789abcdef";
    std::uint64_t const total = world_mib() << 20;
    std::uint64_t const level = total * 6 / 10;
    std::uint64_t const players = 3000;
    std::vector<std::pair<fs::path, std::uint64_t>> jobs { { world / "Level.sav", level }, { world / "LevelMeta.sav", 4096 } };
    for (std::uint64_t i = 0; i < players; ++i)
        jobs.emplace_back(world / fmt::format("Players/{:032X}.sav", i), (total - level) / players);
    std::atomic<std::size_t> next { 0 };
    std::vector<std::jthread> makers;
    for (unsigned t = 0; t < std::max(1U, std::thread::hardware_concurrency()); ++t)
        makers.emplace_back([&] {
            for (std::size_t job = next++; job < jobs.size(); job = next++)
                write_packed_save(jobs[job].first, jobs[job].second, job + 1);
        });
    makers.clear();
    fs::create_directories(install / "Pal/Saved/Config/LinuxServer");
    std::ofstream(install / "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini") << "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(Difficulty=None)\n";
}

/// The realistic world's install folder in the cache, made there first when it is missing.
inline fs::path cached_realistic_world()
{
    char const* set = std::getenv("WARD_BENCH_CACHE");
    char const* home = std::getenv("HOME");
    fs::path const cache = set ? fs::path(set) : fs::path(home ? home : "/tmp") / ".cache/hostwarden-bench";
    fs::path const folder = cache / fmt::format("realistic-world-{}MiB", world_mib());
    if (!fs::exists(folder / "complete")) {
        fs::remove_all(folder);
        write_realistic_world(folder / "server");
        std::ofstream(folder / "complete") << "made by backup_bench\n";
    }
    return folder / "server";
}

/// Wall time of `work` after a `sync`, so earlier writes do not count against it.
inline double seconds_of(auto&& work)
{
    ::sync();
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double mib_per_second(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

} // namespace backup_bench
