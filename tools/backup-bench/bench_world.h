#pragma once

// The generated world both backup benchmarks work on: one large Level.sav, thousands of player files and the
// settings file, its size from WARD_BENCH_WORLD_MIB (default 1024). Save data is mostly already compressed, so
// three quarters of every file are random bytes and one quarter structured records.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <unistd.h>
#include <vector>

namespace backup_bench {

namespace fs = std::filesystem;

inline std::uint64_t world_mib()
{
    char const* text = std::getenv("WARD_BENCH_WORLD_MIB");
    return text ? std::strtoull(text, nullptr, 10) : 1024;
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
    std::uint64_t bytes = 0;
    for (auto const& entry : fs::recursive_directory_iterator(install))
        if (entry.is_regular_file())
            bytes += entry.file_size();
    return bytes;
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
