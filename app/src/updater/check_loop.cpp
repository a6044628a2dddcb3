/*
 * Looks for an app update in the background and announces a find as an event. A task in the app's
 * scope waits an initial delay, then repeats a check pass and a pause without end. Each pass reads
 * the settings anew, so a switched-off check or a changed channel takes effect at the next pass
 * without a restart. A check that returns an error is logged and leaves the loop running.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/updater/app_update_available.h>
#include <hostwarden/updater/check_loop.h>
#include <hostwarden/updater/update_check.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>

namespace hostwarden::updater {

namespace {

namespace asio = boost::asio;
namespace log = ward::rt::log;

// What one pass needs to know. The initial values are the ones used when no settings can be read.
struct PassSettings {
    bool auto_check { true };
    bool beta { false };
    std::optional<std::filesystem::path> data_root;
};

// A missing store or an unreadable app.json reads as the defaults: checks on, stable.
PassSettings read_pass_settings(commands::StateMap const& state)
{
    PassSettings settings;
    auto app_state = state.get<startup::AppState>();
    if (!app_state)
        return settings;
    // Set before the settings are loaded, so the data root is kept even when they can't be read.
    settings.data_root = app_state->data_root;
    if (auto loaded = appsettings::load_app_settings_locked(app_state->settings_store)) {
        settings.auto_check = loaded->auto_update_check;
        settings.beta = loaded->beta_channel;
    }
    return settings;
}

// The pointers and the clock are taken by value so that the coroutine frame keeps them alive while
// it is suspended; references could dangle once start_check_loop returns.
asio::awaitable<void> check_loop(std::shared_ptr<exit::AppHandle const> app, std::shared_ptr<UpdaterContext const> updater, WallClock clock,
    CheckLoopTiming timing)
{
    co_await sleep_wall_clock(clock, timing.first_delay);
    while (true) {
        co_await run_check_pass(*app->state, *updater);
        co_await sleep_wall_clock(clock, timing.interval);
    }
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration)
{
    asio::steady_timer timer { co_await asio::this_coro::executor, duration };
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace

WallClock system_wall_clock()
{
    return WallClock {
        .now = [] { return std::chrono::system_clock::now(); },
        .sleep = timer_sleep,
    };
}

// Sleeps in slices of at most longest_sleep and reads the clock again after each. A steady timer
// may stand still while the machine is suspended, but the wall clock moves on, so the wait then
// ends about one slice after waking at the latest, not a whole duration later.
asio::awaitable<void> sleep_wall_clock(WallClock clock, std::chrono::milliseconds duration)
{
    auto const deadline = clock.now() + duration;
    while (true) {
        auto now = clock.now();
        if (now >= deadline)
            co_return;
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast cuts towards zero: 0.4 ms left becomes 0, and the lower bound makes it 1 so
        // that the loop can't spin without sleeping.
        co_await clock.sleep(std::clamp(remaining, std::chrono::milliseconds { 1 }, longest_sleep));
    }
}

asio::awaitable<PassOutcome> run_check_pass(commands::StateMap const& state, UpdaterContext const& updater)
{
    auto settings = co_await ward::rt::on_blocking_pool([&state] { return read_pass_settings(state); });
    if (!settings.auto_check) {
        log::debug(log_target, "automatic update check skipped: auto_update_check is off");
        co_return PassOutcome::Skipped;
    }
    auto channel = release_trust::channel_for(settings.beta);
    auto checked = co_await check_app_update(updater.check_context(settings.data_root), channel);
    if (!checked) {
        log::warn(log_target, "app update check failed", { { "error", checked.error().text } });
        co_return PassOutcome::Failed;
    }
    if (!checked->available) {
        log::debug(log_target, "app is up to date");
        co_return PassOutcome::UpToDate;
    }
    log::info(log_target, "an app update is available", { { "version", *checked->available } });
    // Nothing remembers earlier announcements, so a release that is still available is announced
    // again at a later pass, also when this emit failed.
    if (auto sent = emit_app_update_available(state, AppUpdateAvailable { *checked->available, checked->notes }); !sent)
        log::warn(log_target, "could not announce the available app update", { { "error", sent.error().message } });
    co_return PassOutcome::Announced;
}

void start_check_loop(std::shared_ptr<exit::AppHandle const> app, std::shared_ptr<UpdaterContext const> updater, WallClock clock, CheckLoopTiming timing)
{
    // The task scope is copied out first, because the next statement moves app into the coroutine.
    auto tasks = app->tasks;
    tasks->spawn(check_loop(std::move(app), std::move(updater), std::move(clock), timing), "app update check loop");
}

} // namespace hostwarden::updater
