/*
 * Gives live instances a bounded time to save and stop when the system ends the session.
 * handle_run_event holds back an uncommitted exit request and starts the normal shutdown instead;
 * other events lead to run_session_end while the monitor reports a session end. That function
 * claims the coordinator, runs session_end_drain on the app's executor and blocks until it
 * returns. The drain races the work against the policy's budget, and the inhibitor is released
 * last.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/exit/exit_coordinator.h>
#include <hostwarden/exit/exit_paths.h>
#include <hostwarden/exit/session_end.h>
#include <hostwarden/exit/session_end_flush.h>
#include <hostwarden/session_end/session_monitor.h>
#include <hostwarden/session_end/shutdown_inhibitor.h>
#include <hostwarden/shell/run_event.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include <ward/rt/task_scope.h>
#include "exit/log_target.h"

namespace hostwarden::exit {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ward::instance::StateKind;

// Transitional kinds count as live too, so an instance caught in the middle of a start, stop or
// update still gets a flush. Kinds not listed are skipped.
bool is_live_for_flush(StateKind kind)
{
    return kind == StateKind::Starting || kind == StateKind::Running || kind == StateKind::Stopping || kind == StateKind::Updating;
}

// For log fields: whole seconds, rounded towards zero, so a budget of 4500 ms is logged as "4".
std::string budget_secs(AppHandle const& app)
{
    return fmt::to_string(std::chrono::duration_cast<std::chrono::seconds>(app.policy.session_end_budget).count());
}

// The work the deadline races: the flushes when claimed, else the wait for the other shutdown.
asio::awaitable<std::size_t> drain_work(bool claimed, std::shared_ptr<AppHandle const> app, std::shared_ptr<ExitCoordinator> coordinator,
                                        std::shared_ptr<ward::rt::TaskScope> flushes)
{
    if (!claimed) {
        // Another route owns the shutdown, so no flush is started here. Polling ends once the
        // phase moves on, and the result is 0 because this call flushed nothing.
        while (coordinator->phase() == ExitPhase::ShuttingDown) {
            asio::steady_timer poll { co_await asio::this_coro::executor, app->policy.drain_poll };
            if (auto [ec] = co_await poll.async_wait(asio::as_tuple(asio::use_awaitable)); ec)
                co_return 0; // The deadline came first.
        }
        co_return 0;
    }
    auto state = app->state->get<startup::AppState>();
    if (!state || !state->manager)
        co_return 0;
    std::size_t flushed = 0;
    for (auto const& [spec, current] : state->manager->list_instances()) {
        if (!is_live_for_flush(current.kind()))
            continue;
        // The flush takes its arguments by value, so its coroutine keeps its own copies after this
        // loop's references are gone.
        flushes->spawn(flush_instance_for_session_end(spec, state->data_root, state->manager, app->ownership), "session-end flush");
        ++flushed;
    }
    // Joining after the loop lets the flushes overlap, instead of giving one slow server the
    // budget of those behind it.
    co_await flushes->join();
    co_return flushed;
}

} // namespace

asio::awaitable<std::size_t> session_end_drain(bool claimed, std::shared_ptr<AppHandle const> app, std::shared_ptr<ExitCoordinator> coordinator)
{
    auto const executor = co_await asio::this_coro::executor;
    // The scope is created outside the race and shared with drain_work, so it can still be
    // cancelled below when the deadline wins.
    auto flushes = std::make_shared<ward::rt::TaskScope>(executor, "session-end flushes");
    asio::steady_timer deadline { executor, app->policy.session_end_budget };
    // The variant's index tells which side finished first: 0 is the work with its count, 1 is the
    // deadline. The losing side is cancelled.
    auto first = co_await (drain_work(claimed, app, coordinator, flushes) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
        auto const flushed = std::get<0>(first);
        // The count is of flushes started, not of worlds saved: one that was refused or whose save
        // failed is included.
        ward::rt::log::info(log_target, "session-end drain finished inside the budget",
                            { { "claimed", claimed ? "true" : "false" }, { "flushed", fmt::to_string(flushed) } });
        co_return flushed;
    }
    ward::rt::log::error(log_target,
                         "the session-end flush ran out of budget; letting the system have the process — any instance that had not flushed by now loses everything since its last save",
                         { { "budget_secs", budget_secs(*app) } });
    // No further REST call starts for the instances left: their tasks end at their next suspension point.
    flushes->cancel();
    co_return 0;
}

void run_session_end(std::shared_ptr<AppHandle const> app)
{
    auto coordinator = find_coordinator(*app);
    if (!coordinator)
        return;
    bool const claimed = coordinator->begin_shutdown();
    // Without the claim there is something to wait for only while another shutdown is in progress.
    // In any other phase this returns at once.
    if (!claimed && coordinator->phase() != ExitPhase::ShuttingDown)
        return;
    ward::rt::log::warn(log_target, "the system is ending the session; flushing every live world before it kills us",
                        { { "claimed", claimed ? "true" : "false" }, { "budget_secs", budget_secs(*app) } });
    // The delay lock was taken at start-up: a lock taken only now would not count.
    auto inhibitor = app->state->get<session_end::ShutdownInhibitor>();
    auto drained = asio::co_spawn(app->executor, session_end_drain(claimed, app, coordinator), asio::use_future);
    // This blocks the calling thread, so the executor must be run by another thread or the drain
    // could not progress. Using wait rather than get means an exception from the drain is not
    // rethrown here, and the steps below still run.
    drained.wait();
    // Only the claimant reopens the phase; a shutdown owned by another route keeps its own state.
    if (claimed)
        coordinator->transition(ExitPhase::ShuttingDown, ExitPhase::Open);
    // Releasing the lock any earlier would let the system go on with the shutdown while saves are
    // still under way.
    if (inhibitor)
        inhibitor->release();
}

void handle_run_event(std::shared_ptr<AppHandle const> app, shell::RunEvent& event, session_end::SessionMonitor const& monitor)
{
    if (!app)
        return;
    auto coordinator = find_coordinator(*app);
    if (!coordinator)
        return;
    if (event.kind == shell::RunEvent::Kind::ExitRequested) {
        // Once the coordinator is committed, the exit must pass; holding it back again would keep
        // the app from ever leaving.
        if (coordinator->is_committed())
            return;
        ward::rt::log::info(log_target, "exit requested with no answer from the window; shutting servers down first");
        spawn_shutdown_and_exit(app);
        event.prevent = true;
        return;
    }
    if (monitor.session_ending())
        run_session_end(app);
}

} // namespace hostwarden::exit
