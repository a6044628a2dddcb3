/*
 * Prunes old metrics samples every 24 hours while its coroutine runs, and once more when the
 * retention has changed. Each tick measures the time since the last one on two clocks and prunes
 * when they roughly agree, because samples judged against a wall clock that jumped could be
 * deleted too early. The daily path then reads the settings again, and both paths delete on the
 * blocking pool and log the outcome. A settings read or prune that fails is logged and ends that
 * prune, not the daily loop.
 */
#include <hostwarden/startup/metrics_maintenance.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "startup/log_target.h"

namespace hostwarden::startup {

namespace {

constexpr std::uint64_t wall_ahead_limit_secs = 604'800;
constexpr std::uint64_t monotonic_ahead_limit_secs = 3'600;

template<typename Duration>
std::uint64_t whole_seconds_at_least_zero(Duration elapsed)
{
    // The cast drops fractions of a second. An interval that ran backwards, as when the wall clock
    // was set back, counts as 0 instead of wrapping to a huge unsigned number.
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

PruneClockReading read_clocks(ward::rt::Clock const& clock) { return { clock.now(), clock.system_now() }; }

/// How one caller words the outcomes of a prune.
struct PruneTexts {
    std::string_view target;
    std::string_view failed;
    std::string_view job_failed; // The job itself did not finish (it threw).
    std::string_view done;
};

// Prunes on the blocking pool and logs the outcome in the caller's words; a prune of nothing says nothing.
boost::asio::awaitable<void> prune_and_log(std::shared_ptr<ward::core::metrics::MetricsStore> store, std::uint32_t retention_days, PruneTexts texts)
{
    auto const [target, failed, job_failed, done] = texts;
    auto prune = [store, retention_days] { return ward::core::metrics::prune_metrics(*store, retention_days); };
    auto joined = co_await ward::rt::on_blocking_pool_or_error(std::move(prune));
    if (!joined) {
        ward::rt::log::warn(target, job_failed, { { "error", joined.error().message } });
        co_return;
    }
    // Two results are nested: the outer one tells whether the job ran to its end, this one whether
    // the prune itself worked and how much it removed.
    auto const& pruned = *joined;
    if (!pruned)
        ward::rt::log::warn(target, failed, { { "error", pruned.error().text() } });
    else if (*pruned > 0)
        ward::rt::log::info(target, done, { { "pruned", *pruned } });
}

boost::asio::awaitable<void> prune_once(appsettings::AppSettingsStore const& settings, std::shared_ptr<ward::core::metrics::MetricsStore> const& store)
{
    // Read at each prune, so a retention changed while the program runs is picked up. If the read
    // fails, no retention is known and nothing is deleted.
    auto read_settings = [settings] { return appsettings::load_app_settings_locked(settings); };
    auto loaded = co_await ward::rt::on_blocking_pool(std::move(read_settings));
    if (!loaded) {
        ward::rt::log::warn(log_target, "could not read app.json for the daily metrics prune; skipping this run");
        co_return;
    }
    auto const retention = effective_metrics_retention(loaded->metrics_retention_days);
    co_await prune_and_log(store, retention,
        { log_target, "metrics prune failed on the daily timer", "metrics prune task panicked on the daily timer", "pruned old metrics samples on the daily timer" });
}

} // namespace

PruneTickDecision decide_prune_tick(PruneClockReading previous, PruneClockReading now)
{
    PruneTickDecision decision;
    decision.monotonic_secs = whole_seconds_at_least_zero(now.monotonic - previous.monotonic);
    decision.wall_clock_secs = whole_seconds_at_least_zero(now.wall - previous.wall);
    // Compared before subtracting because the values are unsigned. Example: after 86,400 monotonic
    // seconds, a wall clock set back two days yields 0, so monotonic_ahead is 86,400, above 3,600,
    // and the prune is skipped. A wall interval of 691,200 puts wall_ahead at exactly 604,800,
    // which still prunes.
    auto const wall_ahead = decision.wall_clock_secs > decision.monotonic_secs ? decision.wall_clock_secs - decision.monotonic_secs : 0;
    auto const monotonic_ahead = decision.monotonic_secs > decision.wall_clock_secs ? decision.monotonic_secs - decision.wall_clock_secs : 0;
    decision.skew_secs = std::max(wall_ahead, monotonic_ahead);
    decision.prune = wall_ahead <= wall_ahead_limit_secs && monotonic_ahead <= monotonic_ahead_limit_secs;
    return decision;
}

boost::asio::awaitable<void> run_daily_metrics_prune(appsettings::AppSettingsStore settings,
    std::shared_ptr<ward::core::metrics::MetricsStore> store, ward::rt::Clock& clock)
{
    // The first tick comes at once and only takes the baseline; later ticks stay on its 24-hour grid, and a tick
    // that comes late (the machine slept) fires once instead of being made up.
    auto const grid_start = clock.now();
    auto previous = read_clocks(clock);
    for (std::int64_t tick = 1;; ++tick) {
        auto due = grid_start + tick * daily_prune_period;
        if (auto const now = clock.now(); now > due) {
            // Skips whole missed periods. At 75 hours, with tick 1 due at 24, (75 - 24) / 24 adds
            // 2: tick 3, due at 72, fires late and the next is due at 96. At 30 hours nothing is
            // added and tick 1 itself fires late.
            tick += (now - due) / daily_prune_period;
            due = grid_start + tick * daily_prune_period;
        }
        co_await clock.wait_until(due);
        if (clock.now() < due)
            co_return; // cancelled
        auto const now = read_clocks(clock);
        auto const decision = decide_prune_tick(previous, now);
        // Moved on even when this tick is skipped, so the next one measures from after a clock
        // jump and a single jump costs one prune.
        previous = now;
        if (!decision.prune) {
            ward::rt::log::warn(log_target,
                                "the wall clock and the monotonic clock disagree across this metrics prune tick; skipping this prune rather than "
                                "deleting history against a clock that moved",
                                { { "monotonic_secs", decision.monotonic_secs },
                                  { "wall_clock_secs", decision.wall_clock_secs },
                                  { "skew_secs", decision.skew_secs } });
            continue;
        }
        co_await prune_once(settings, store);
    }
}

boost::asio::awaitable<void> prune_metrics_after_retention_change(std::shared_ptr<ward::core::metrics::MetricsStore> store,
    std::uint32_t retention_days)
{
    co_await prune_and_log(std::move(store), retention_days,
        { "hostwarden_lib::commands", "metrics prune failed after retention change", "metrics prune task panicked after retention change",
            "pruned old metrics samples after retention change" });
}

} // namespace hostwarden::startup
