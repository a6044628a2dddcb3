#pragma once

// The process-control service shared by every instance actor: the process-table check for an install, the
// launch of a server and the adoption of one that outlived the previous run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ward/core/error/core_error.h>
#include <ward/proc/job.h>
#include <ward/proc/log_pump/log_files.h>
#include <ward/proc/log_pump/log_pump.h>
#include <ward/proc/process_control.h>
#include <ward/proc/server_process.h>
#include <ward/rt/clock.h>
#include <ward/rt/task_scope.h>

namespace ward::proc {

/// The fixed settings of the service, made once at start-up. Tests shorten the budgets or move the clock.
struct ProcessBackendSettings {
    ServerLogSettings log {};
    KillBudget kill {};
    /// How long a kill waits for the root's exit to be recorded once its job is empty.
    std::chrono::milliseconds root_reap_wait { 10'000 };
    CgroupUse cgroup { CgroupUse::Auto };
    /// The folder of this program's job cgroups: `cgroup_scope_for` of the data folder. Empty: the user's default.
    std::string cgroup_scope {};
    /// The keeper program (normally beside the hostwarden program); none launches servers as our own children.
    std::optional<std::filesystem::path> keeper {};
    /// How long an adopted server's exit waits for its keeper to write the status.
    std::chrono::milliseconds keeper_wait { 10'000 };
    /// Times the kill polls, the sweep of an adopted tree and the reap wait. Must outlive every handle.
    std::reference_wrapper<rt::Clock> clock { rt::real_clock() };
    /// The memory the output pumps of all its servers hold in flight together.
    PumpBudgetSettings pump_budget {};
    /// The pumps' timing: the flush tick and how often a dropping stream warns.
    PumpTiming pump_timing {};
    /// What the servers' logs are written through; a test holds it back as a stalled disk would.
    std::shared_ptr<LogFileSystem> log_files { posix_log_files() };
};

/// The real ProcessControl. Owns the reapers and exit watchers of the servers it launched or adopted: they end
/// with it, so it lives as long as the handles it gave out.
class ProcessBackend final : public ProcessControl {
public:
    /// `executor` runs the reapers and exit watchers of every server; the output pumps run on their own threads.
    ProcessBackend(boost::asio::any_io_executor executor, ProcessBackendSettings = {});

    boost::asio::awaitable<core::CoreErrorOr<std::optional<std::uint32_t>>> find_running_server(std::filesystem::path install_dir) override;
    boost::asio::awaitable<core::CoreErrorOr<std::unique_ptr<ServerProcess>>> spawn(LaunchSpec) override;
    boost::asio::awaitable<AdoptOutcome> adopt(core::RuntimeRecord record, std::filesystem::path install_dir,
        std::chrono::nanoseconds sample_interval) override;
    boost::asio::awaitable<ListenerVerdict> tcp_listener_owner(std::uint16_t port, std::vector<std::uint32_t> pids) override;

    ProcessBackendSettings const& settings() const { return m_settings; }
    /// The one budget every server's output pump takes its lines in flight from.
    PumpBudget const& pump_budget() const { return m_pumps->budget(); }
    boost::asio::any_io_executor executor() const { return m_executor; }
    /// The reapers and exit watchers; the owner may cancel and join them before it tears the runtime down.
    rt::TaskScope& tasks() { return m_tasks; }
    /// Ends the reapers and exit watchers and completes once the last has ended; the servers themselves run on.
    /// For the application's shutdown, after the instance manager (whose actors use them) and before the runtime.
    boost::asio::awaitable<void> stop();

private:
    boost::asio::any_io_executor m_executor;
    ProcessBackendSettings m_settings;
    std::shared_ptr<LogPumps> m_pumps; // Its destructor stops and joins every pump.
    rt::TaskScope m_tasks;
};

} // namespace ward::proc
