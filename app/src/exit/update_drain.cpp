/*
 * Stops the servers before an app update and decides whether the installer may start.
 * drain_for_update claims the shutdown, closes the world-operation gate, drains and judges the
 * report; success leaves the phase at UpdateDrained with the gate still closed.
 * grant_installer_go_ahead then moves that phase to Leaving, and reopen_exits_after_failed_install
 * undoes it if the installer does not start. The coordinator's phase is the state they share, and
 * each change names the phase it expects, so a competing shutdown is noticed rather than
 * overwritten.
 */
#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/exit/drain_every_instance.h>
#include <hostwarden/exit/exit_coordinator.h>
#include <hostwarden/exit/exit_paths.h>
#include <hostwarden/exit/update_drain.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/load.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/shutdown.h>
#include <ward/instance/manager/world_ops.h>
#include <ward/rt/log.h>
#include "exit/log_target.h"

namespace hostwarden::exit {

namespace {

namespace asio = boost::asio;
namespace instance = ward::instance;

// Returns the state only if it also has a manager, so callers can use state->manager after a
// single null check.
std::shared_ptr<startup::AppState> app_state(AppHandle const& app)
{
    auto state = app.state ? app.state->get<startup::AppState>() : nullptr;
    return state && state->manager ? state : nullptr;
}

} // namespace

// Returns the reason to refuse the update, or nothing if the report allows it. Unclean stops are
// judged first: a report with both an unclean server and an interrupted operation names only the
// unclean one, and the operation shows up in a later attempt if it is still running.
std::optional<std::string> judge_drain_report(instance::ShutdownReport const& report)
{
    if (auto unclean = instance::unclean_shutdowns(report); !unclean.empty()) {
        std::vector<std::string> names;
        for (auto const& row : unclean)
            names.push_back(row.slug);
        return fmt::format("The update was not installed because these servers did not stop cleanly: {}. They may still be running, so nothing "
                           "was replaced. Check them, then try again.",
                           fmt::join(names, ", "));
    }
    if (report.interrupted_world_ops.empty())
        return std::nullopt;
    std::vector<std::string> names;
    for (auto const& id : report.interrupted_world_ops) {
        auto row = std::find_if(report.rows.begin(), report.rows.end(), [&](auto const& r) { return r.instance == id; });
        // An operation may belong to an instance that has no row in the report; its id is then
        // shown in place of the slug.
        names.push_back(row == report.rows.end() ? id.text() : row->slug);
    }
    return fmt::format("The update was not installed because a restore, migration or repair was still running on these servers: {}. Let it "
                       "finish, then try again.",
                       fmt::join(names, ", "));
}

void close_update_gate(AppHandle const& app)
{
    if (auto state = app_state(app))
        state->manager->world_op_state()->close_world_op_gate();
}

void lift_update_gate(AppHandle const& app)
{
    if (auto state = app_state(app))
        state->manager->world_op_state()->reopen_world_op_gate();
}

asio::awaitable<std::optional<std::string>> drain_for_update(std::shared_ptr<AppHandle const> app)
{
    auto coordinator = find_coordinator(*app);
    if (!coordinator)
        co_return "Hostwarden has not finished starting up, so the update was not installed.";
    // The claim keeps two drains from running at once. Once it succeeds, each path below must move
    // the phase out of ShuttingDown, or later exits would be turned away.
    if (!coordinator->begin_shutdown())
        co_return "Hostwarden is already shutting down, so the update was not installed.";
    // The gate closes before the drain so that no new world operation starts on a server that is
    // being stopped.
    close_update_gate(*app);
    ward::rt::log::info(log_target, "draining every server before the app update installs");
    std::optional<std::string> refusal;
    if (auto report = co_await drain_every_instance(app))
        refusal = judge_drain_report(*report);
    if (!refusal) {
        coordinator->transition(ExitPhase::ShuttingDown, ExitPhase::UpdateDrained);
        co_return std::nullopt;
    }
    // This phase is neither Open nor UpdateDrained, so grant_installer_go_ahead refuses it and
    // reopen_exits_after_failed_install leaves it alone.
    coordinator->transition(ExitPhase::ShuttingDown, ExitPhase::UpdateDrainIncomplete);
    ward::rt::log::error(log_target, "the update drain did not account for every server; the install was refused and the app stays closable only through another drain",
                         { { "reason", *refusal } });
    lift_update_gate(*app);
    // The drain empties the registry, so without this reload the app would go on with no servers
    // listed.
    co_await restore_registry_after_abandoned_update(app);
    co_return refusal;
}

bool grant_installer_go_ahead(AppHandle const& app)
{
    auto coordinator = find_coordinator(app);
    if (!coordinator) {
        ward::rt::log::warn(log_target, "no exit coordinator, so the installer was not given the go-ahead");
        return false;
    }
    // The move succeeds only from UpdateDrained. If it fails, the phase belongs to another route
    // and is left as it is; just the gate is lifted.
    if (coordinator->transition(ExitPhase::UpdateDrained, ExitPhase::Leaving))
        return true;
    ward::rt::log::error(log_target, "another shutdown reclaimed this app while the update was being installed, so the installer was not started");
    lift_update_gate(app);
    return false;
}

// The gate is lifted before the coordinator is looked up, so world operations resume even without
// one. Both phases are accepted because the install can fail before or after the go-ahead. The
// registry is not reloaded here; restore_registry_after_abandoned_update does that.
void reopen_exits_after_failed_install(AppHandle const& app)
{
    lift_update_gate(app);
    auto coordinator = find_coordinator(app);
    if (!coordinator)
        return;
    if (coordinator->transition({ ExitPhase::UpdateDrained, ExitPhase::Leaving }, ExitPhase::Open))
        ward::rt::log::warn(log_target, "the update installer did not start; every route out of this app drains again");
}

asio::awaitable<void> restore_registry_after_abandoned_update(std::shared_ptr<AppHandle const> app)
{
    auto state = app_state(*app);
    if (!state)
        co_return;
    // A successful load yields the entries it had to skip, which is why its size is logged beside
    // the number of instances now listed.
    auto loaded = co_await instance::load_instances(state->manager);
    if (!loaded) {
        ward::rt::log::error(log_target,
                             "the abandoned update emptied the registry and it could not be reloaded; the server list will be empty until Hostwarden is restarted",
                             { { "error", loaded.error().text() } });
        co_return;
    }
    ward::rt::log::info(log_target, "the abandoned update's registry clear was rolled back; the server list and its schedules are live again",
                        { { "instances", fmt::to_string(state->manager->list_instances().size()) }, { "skipped", fmt::to_string(loaded->size()) } });
}

} // namespace hostwarden::exit
