#pragma once

// What the supervision benchmarks share: this process's CPU time and resident memory, and an install holding the
// fake game server with its REST API on a port of the kernel's choice.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <memory>
#include <ward/proc/platform.h>
#include <ward/proc/process_backend.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::bench {

using namespace std::chrono_literals;

inline constexpr char const* password = "bench-s3cret";

inline double cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline std::uint64_t resident_kib()
{
    std::ifstream status { "/proc/self/status" };
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

/// One install holding the fake server, its settings with the REST API on a port of the kernel's choice.
struct BenchInstall {
    testing::TempDir dir { "idle-actor" };
    std::filesystem::path exe = dir.path / proc::server_executables.shipping;

    BenchInstall()
    {
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::copy_file(WARD_FAKE_PALSERVER, exe);
        auto config = dir.path / "Pal" / "Saved" / "Config" / "LinuxServer";
        std::filesystem::create_directories(config);
        testing::write_text(config / "PalWorldSettings.ini",
            std::string { "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Idle\",AdminPassword=\"" } + password
                + "\",RESTAPIEnabled=True,RESTAPIPort=0)\n");
    }

    std::filesystem::path ports_file() const { return dir.path / "server.ports"; }

    std::uint16_t wait_for_rest_port() const
    {
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
            std::ifstream in { ports_file() };
            std::string line;
            if (std::getline(in, line))
                if (auto at = line.find("rest="); at != std::string::npos)
                    return static_cast<std::uint16_t>(std::stoul(line.substr(at + 5)));
        }
        std::abort();
    }
};


/// Launches the install's fake server the way a start does and waits until its REST port is known.
inline std::unique_ptr<proc::ServerProcess> spawn_fake_server(
    boost::asio::any_io_executor executor, proc::ProcessBackend& backend, BenchInstall const& install, std::chrono::nanoseconds sample_interval)
{
    proc::LaunchSpec launch { .program = install.exe,
        .args = { "-port=0", "-queryport=0", "-portsfile=" + install.ports_file().string() },
        .working_dir = install.dir.path,
        .log_dir = install.dir.path / "logs",
        .sample_interval = sample_interval,
        .console_window_mode = core::ConsoleWindowMode::Hidden };
    auto spawned = boost::asio::co_spawn(executor, backend.spawn(std::move(launch)), boost::asio::use_future).get();
    if (!spawned)
        std::abort();
    return std::move(*spawned);
}

/// The measured stretch: WARD_BENCH_SECONDS, else the default.
inline int bench_seconds(int fallback)
{
    auto const* text = std::getenv("WARD_BENCH_SECONDS");
    return text ? std::stoi(text) : fallback;
}

} // namespace ward::bench
