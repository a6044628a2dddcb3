#pragma once
// The background update check: 30 seconds after start-up and then every 24 hours by the wall clock, the
// operator's channel is asked for a newer build; a newer one is announced through "app-update-available" and
// nothing else happens. Waits are cut into sleeps of at most a minute, so time the machine spent suspended counts.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <hostwarden/exit/app_handle.h>
#include <hostwarden/updater/updater_context.h>
#include <memory>

namespace hostwarden::updater {

/// The wall clock and the runtime's timer, replaceable by tests.
struct WallClock {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};
WallClock system_wall_clock();

inline constexpr std::chrono::milliseconds longest_sleep { 60'000 };

/// Ends when the wall clock reaches now plus `duration`, now read when the wait starts.
boost::asio::awaitable<void> sleep_wall_clock(WallClock clock, std::chrono::milliseconds duration);

enum class PassOutcome { Skipped, Failed, UpToDate, Announced };

/// One pass: settings, channel, check, announcement. Every failure is logged.
boost::asio::awaitable<PassOutcome> run_check_pass(commands::StateMap const& state, UpdaterContext const& updater);

struct CheckLoopTiming {
    std::chrono::milliseconds first_delay { 30'000 };
    std::chrono::milliseconds interval { 86'400'000 };
};

/// Starts the loop in the application's task scope and returns at once.
void start_check_loop(std::shared_ptr<exit::AppHandle const> app, std::shared_ptr<UpdaterContext const> updater, WallClock clock = system_wall_clock(),
    CheckLoopTiming timing = {});

} // namespace hostwarden::updater
