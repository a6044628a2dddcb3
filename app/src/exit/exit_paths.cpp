/*
 * Carries out the ways the application can end: asking the window first, draining the servers, or
 * saving and leaving them running. These paths may run at the same time, so each must win its
 * claim on the ExitCoordinator before it requests the exit. A winner moves the phase from
 * ShuttingDown to Leaving and only then requests the exit, because a close request is let through
 * only in Leaving. Without a coordinator there is nothing to arbitrate, and the paths let the exit
 * happen at once.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/exit/drain_every_instance.h>
#include <hostwarden/exit/exit_coordinator.h>
#include <hostwarden/exit/exit_paths.h>
#include <hostwarden/exit/session_end_flush.h>
#include <hostwarden/startup/app_state.h>
#include <limits>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/shutdown.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>
#include "exit/log_target.h"

namespace hostwarden::exit {

namespace {

namespace asio = boost::asio;
namespace instance = ward::instance;
using instance::StateKind;

// Stays at the maximum instead of wrapping to 0, which would read as no instances at all.
void add_saturating(std::uint32_t& count)
{
    if (count != std::numeric_limits<std::uint32_t>::max())
        ++count;
}

// Installing is left out here, although live_instance_counts() counts it together with Updating.
bool is_live_for_saves(StateKind kind)
{
    return kind == StateKind::Starting || kind == StateKind::Running || kind == StateKind::Stopping || kind == StateKind::Updating;
}

// False when the wait was cancelled: the program is ending and the watchdog must not act.
asio::awaitable<bool> sleep_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer { co_await asio::this_coro::executor, duration };
    // as_tuple hands back the timer's error as a value, so a cancelled wait becomes false and not
    // an exception.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

void exit_now(AppHandle const& app)
{
    if (app.request_exit)
        app.request_exit(0);
}

} // namespace

std::shared_ptr<AppHandle> make_app_handle(commands::StateMap const& state, asio::any_io_executor executor,
                                           std::function<void(int)> request_exit, ExitPolicy policy)
{
    auto handle = std::make_shared<AppHandle>();
    // Only the address is kept, so the state map must outlive the handle.
    handle->state = &state;
    handle->executor = executor;
    handle->request_exit = std::move(request_exit);
    handle->policy = policy;
    handle->tasks = std::make_shared<ward::rt::TaskScope>(executor, "exit");
    handle->ownership = std::make_shared<OwnershipProbes const>(system_ownership_probes());
    return handle;
}

std::shared_ptr<ExitCoordinator> find_coordinator(AppHandle const& app)
{
    return app.state ? app.state->get<ExitCoordinator>() : nullptr;
}

// Returns nullopt when there is no manager to ask, and zeros when there is one but nothing is
// active. Two running, one installing and one stopping instance give running 2, updating 1 and
// busy 1.
std::optional<AppExitRequested> live_instance_counts(AppHandle const& app)
{
    auto state = app.state ? app.state->get<startup::AppState>() : nullptr;
    if (!state || !state->manager)
        return std::nullopt;
    AppExitRequested counts;
    for (auto const& [spec, current] : state->manager->list_instances()) {
        switch (current.kind()) {
        case StateKind::Running: add_saturating(counts.running); break;
        case StateKind::Installing:
        case StateKind::Updating: add_saturating(counts.updating); break;
        case StateKind::Starting:
        case StateKind::Stopping: add_saturating(counts.busy); break;
        default: break;
        }
    }
    return counts;
}

// Returns true when the window may close now, and false when the close must be held back because a
// prompt or a shutdown is pending.
bool ask_window_to_exit(std::shared_ptr<AppHandle const> app)
{
    auto coordinator = find_coordinator(*app);
    if (!coordinator)
        return true;
    auto const decision = coordinator->request_close();
    if (decision.kind == CloseDecision::Kind::Close)
        return true;
    if (decision.kind == CloseDecision::Kind::Prevent)
        return false;
    auto counts = live_instance_counts(*app).value_or(AppExitRequested {});
    // app->state is not null here, since the coordinator was found through it.
    if (auto sent = emit_app_exit_requested(*app->state, counts); sent)
        app->tasks->spawn(exit_prompt_watchdog(app, decision.generation), "exit prompt watchdog");
    else {
        ward::rt::log::warn(log_target, "could not ask the window about exiting; shutting down", { { "error", sent.error().message } });
        // The phase is still PromptSent at this point, which begin_shutdown() accepts.
        spawn_shutdown_and_exit(app);
    }
    return false;
}

// Covers a window that does not react to the prompt, in two stages. The answer budget starts when
// the acknowledgment budget ends: with 5 s and 60 s, the second check comes 65 s after the start,
// however early the acknowledgment arrived.
asio::awaitable<void> exit_prompt_watchdog(std::shared_ptr<AppHandle const> app, std::uint64_t generation)
{
    auto coordinator = find_coordinator(*app);
    if (!coordinator)
        co_return;
    if (!co_await sleep_for(app->policy.ack_budget))
        co_return;
    if (coordinator->claim_for_watchdog(generation, WatchdogDeadline::Acknowledgment)) {
        ward::rt::log::warn(log_target, "the window never acknowledged the exit prompt; shutting down without it",
                            { { "timeout_secs", fmt::to_string(std::chrono::duration_cast<std::chrono::seconds>(app->policy.ack_budget).count()) } });
        // The claim has already set ShuttingDown, so shutdown_and_exit() would be refused by
        // begin_shutdown() and would not exit.
        co_await finish_claimed_shutdown(app);
        co_return;
    }
    if (!co_await sleep_for(app->policy.answer_budget))
        co_return;
    // Fails when the prompt was cancelled or replaced, or when another path has claimed the
    // shutdown, and the watchdog then ends quietly.
    if (!coordinator->claim_for_watchdog(generation, WatchdogDeadline::Answer))
        co_return;
    ward::rt::log::warn(log_target,
                        "the exit prompt was acknowledged and then never answered; treating the window as gone and shutting down gracefully",
                        { { "timeout_secs", fmt::to_string(std::chrono::duration_cast<std::chrono::seconds>(app->policy.answer_budget).count()) } });
    co_await finish_claimed_shutdown(app);
}

asio::awaitable<void> shutdown_and_exit(std::shared_ptr<AppHandle const> app)
{
    auto coordinator = find_coordinator(*app);
    if (!coordinator) {
        exit_now(*app);
        co_return;
    }
    // Another path has already claimed the shutdown and will request the exit itself.
    if (!coordinator->begin_shutdown())
        co_return;
    co_await finish_claimed_shutdown(app);
}

// Requires that the caller has already claimed the shutdown, so that the phase is ShuttingDown.
asio::awaitable<void> finish_claimed_shutdown(std::shared_ptr<AppHandle const> app)
{
    (void)co_await drain_every_instance(app); // It logs what it found.
    // Must precede the exit request: in ShuttingDown a close request is still answered with
    // Prevent, which would hold the window open.
    if (auto coordinator = find_coordinator(*app))
        coordinator->transition(ExitPhase::ShuttingDown, ExitPhase::Leaving);
    exit_now(*app);
}

void spawn_shutdown_and_exit(std::shared_ptr<AppHandle const> app)
{
    // Taken before app is moved into the coroutine on the next line.
    auto& tasks = *app->tasks;
    tasks.spawn(shutdown_and_exit(std::move(app)), "shutdown and exit");
}

// Returns nullopt when closing may go ahead. A refusal also sends the window a new prompt with
// current counts, and does not touch the coordinator's phase.
std::optional<std::string> keep_running_refusal(AppHandle const& app)
{
    auto counts = live_instance_counts(app);
    if (!counts || counts->updating == 0)
        return std::nullopt;
    auto refusal = fmt::format("Hostwarden cannot leave the servers running: {} of them started installing or updating while this prompt was "
                               "open, and a Steam download is part of Hostwarden and stops when it does. Wait for it to finish, or choose "
                               "Save and close.",
                               counts->updating);
    ward::rt::log::warn(log_target, "app_close_keep_running declined: an update started while the exit prompt was open, and SteamCMD does not survive this process",
                        { { "updating", fmt::to_string(counts->updating) } });
    if (auto sent = emit_app_exit_requested(*app.state, *counts); !sent)
        ward::rt::log::warn(log_target, "could not re-ask the window after declining a keep-running close", { { "error", sent.error().message } });
    return refusal;
}

// Assumes the caller has checked that the app state and its manager exist. A failed save is logged
// and not returned, so it does not hold up the close. The spec is taken by value because the
// coroutine can outlast the loop variable it came from.
asio::awaitable<void> save_for_keep_running(std::shared_ptr<AppHandle const> app, ward::core::InstanceSpec spec)
{
    auto state = app->state->get<startup::AppState>();
    auto const& factory = state->manager->services().control_plane_factory;
    if (!factory || !*factory) {
        ward::rt::log::error(log_target, "the keep-running save failed; this world may lose everything since its last autosave",
                             { { "instance", spec.id.text() }, { "error", "no REST client can be built in this state" } });
        co_return;
    }
    auto control = (*factory)(spec);
    auto saved = co_await control->save();
    if (!saved)
        ward::rt::log::error(log_target, "the keep-running save failed; this world may lose everything since its last autosave",
                             { { "instance", spec.id.text() }, { "error", saved.error().text() } });
}

// Returns a text for the user when the close is refused. A nullopt means that the exit was
// requested here or that another path already owns it.
asio::awaitable<std::optional<std::string>> close_keep_running(std::shared_ptr<AppHandle const> app)
{
    auto coordinator = find_coordinator(*app);
    if (!coordinator) {
        exit_now(*app);
        co_return std::nullopt;
    }
    std::size_t saved = 0;
    if (auto state = app->state->get<startup::AppState>(); state && state->manager) {
        // The saves run side by side and are all joined before anything is decided, so the process
        // does not leave while one is in flight.
        ward::rt::TaskScope saves { app->executor, "keep-running saves" };
        for (auto const& [spec, current] : state->manager->list_instances()) {
            if (!is_live_for_saves(current.kind()))
                continue;
            saves.spawn(save_for_keep_running(app, spec), "keep-running save");
            // Counts saves that were started, including any that later fail.
            ++saved;
        }
        co_await saves.join();
    }
    // Checked after the saves because an install or update may have begun while they ran, and
    // before the claim so that a refusal leaves the exit undecided.
    if (auto refusal = keep_running_refusal(*app))
        co_return refusal;
    if (!coordinator->begin_shutdown())
        co_return std::nullopt;
    ward::rt::log::info(log_target, "closing Hostwarden and leaving every server running; the next launch reattaches to them",
                        { { "saved", fmt::to_string(saved) } });
    // Goes straight to Leaving without a drain, which is what leaves the servers running.
    coordinator->transition(ExitPhase::ShuttingDown, ExitPhase::Leaving);
    exit_now(*app);
    co_return std::nullopt;
}

} // namespace hostwarden::exit
