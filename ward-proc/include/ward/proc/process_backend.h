#pragma once

// The process-control service shared by every instance actor: the process-table check for an install and the
// launch of a server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/proc/job.h>
#include <ward/proc/log_pump/log_pump.h>
#include <ward/proc/server_process.h>

namespace ward::proc {

/// How the server's console window is shown. Linux servers have none: every mode is accepted, logged, and has
/// no effect.
enum class ConsoleWindowMode : std::uint8_t { Hidden = 0, Minimised = 1, Normal = 2 };

/// The launch description the Start path hands to `spawn`.
struct LaunchSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    std::filesystem::path log_dir;
    std::chrono::nanoseconds sample_interval { std::chrono::seconds(30) };
    ConsoleWindowMode console_window_mode { ConsoleWindowMode::Hidden };
};

/// The fixed settings of the service, made once at start-up. Tests shorten the budgets.
struct ProcessBackendSettings {
    ServerLogSettings log {};
    KillBudget kill {};
    /// How long a kill waits for the root's exit to be recorded once its job is empty.
    std::chrono::milliseconds root_reap_wait { 10'000 };
    CgroupUse cgroup { CgroupUse::Auto };
};

class ProcessBackend {
public:
    /// `executor` runs the reapers and exit watchers of every server; the output pumps run on their own threads.
    ProcessBackend(boost::asio::any_io_executor executor, ProcessBackendSettings = {});

    /// The pid of a running server process of the install folder, none, or Proc when the table cannot tell.
    /// Blocking: callers on the runtime run it on the blocking pool.
    core::CoreErrorOr<std::optional<std::uint32_t>> find_running_server(std::filesystem::path const& install_dir) const;

    /// Starts the server behind its start gate, in its job, with its output pumped into server.log, then lets it
    /// run. A failed launch leaves no process of it running.
    boost::asio::awaitable<core::CoreErrorOr<std::unique_ptr<ServerProcess>>> spawn(LaunchSpec);

    ProcessBackendSettings const& settings() const { return m_settings; }
    boost::asio::any_io_executor executor() const { return m_executor; }

private:
    boost::asio::any_io_executor m_executor;
    ProcessBackendSettings m_settings;
    std::shared_ptr<LogPumps> m_pumps; // Destroyed last: its destructor stops and joins every pump.
};

} // namespace ward::proc
