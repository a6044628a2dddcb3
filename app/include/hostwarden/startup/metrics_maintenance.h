#pragma once

// Keeping `metrics.db` sound and bounded: the one-shot check after the setup step (quick check, the schema a file
// from an earlier run waits for, one prune) and the daily prune, which refuses to prune across a tick in which the
// wall clock and the monotonic clock disagree, so a clock set wrong never deletes history.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/error/startup_failure.h>
#include <memory>
#include <ward/core/error/core_error.h>
#include <ward/rt/clock.h>

namespace ward::core::metrics {
class MetricsStore;
}
namespace hostwarden::error {
class MessageDialogs;
}

namespace hostwarden::startup {

/// The retention in days the prunes use: 1 for 0, at most 365.
std::uint32_t effective_metrics_retention(std::uint32_t configured_days);

/// The advice for a SQLite store that failed at start-up: a newer build's file holds history only, a corrupt file
/// or one that is not a database is repaired, anything else may be sound and is reopened.
error::StartupFailureKind classify_store_failure(ward::core::CoreError const&);

struct MetricsStartupCheck {
    error::MessageDialogs* dialogs { nullptr };
    /// Starts the program's exit once the operator has closed the failure message.
    std::function<void()> shutdown_and_exit;
    std::filesystem::path database;
    std::shared_ptr<ward::core::metrics::MetricsStore> store;
    std::uint32_t retention_days { 1 };
};

/// Blocking: runs on the blocking pool beside the start-up task. Reports and acts on its own failures.
void check_metrics_store_at_startup(MetricsStartupCheck input);

/// The two clocks at one tick of the daily prune.
struct PruneClockReading {
    ward::rt::Clock::SteadyTime monotonic;
    ward::rt::Clock::SystemTime wall;
};

struct PruneTickDecision {
    bool prune { true };
    std::uint64_t monotonic_secs { 0 };
    std::uint64_t wall_clock_secs { 0 };
    /// Whole seconds by which the larger elapsed time exceeds the smaller.
    std::uint64_t skew_secs { 0 };
};

/// Whether a tick may prune: not when the wall clock ran more than seven days ahead of the monotonic clock, or the
/// monotonic clock more than an hour ahead of the wall clock, since the previous tick. A wall clock that went back
/// counts as no elapsed time.
PruneTickDecision decide_prune_tick(PruneClockReading previous, PruneClockReading now);

inline constexpr std::chrono::seconds daily_prune_period { 86'400 };

/// Endless: a baseline at once, then one prune decision every 24 hours on the first tick's grid (missed ticks are
/// skipped), with the retention read from `app.json` again each time.
boost::asio::awaitable<void> run_daily_metrics_prune(appsettings::AppSettingsStore settings,
    std::shared_ptr<ward::core::metrics::MetricsStore> store, ward::rt::Clock& clock);

/// The prune a saved change of the retention starts; its starter never awaits it, and it only logs.
boost::asio::awaitable<void> prune_metrics_after_retention_change(std::shared_ptr<ward::core::metrics::MetricsStore> store,
    std::uint32_t retention_days);

} // namespace hostwarden::startup
