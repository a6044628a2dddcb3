/*
 * Shuts down the servers of all instances on exit and logs how that went. The shutdown is awaited
 * to its end before the report is logged and returned, so a caller can leave the process
 * afterwards.
 */
#include <hostwarden/exit/drain_every_instance.h>

#include <hostwarden/commands/state_map.h>
#include <hostwarden/startup/app_state.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include "exit/log_target.h"

namespace hostwarden::exit {

namespace instance = ward::instance;

// Problems are logged one by one as warnings, then a summary line follows in every case. Its clean
// flag covers server shutdowns only; interrupted world operations are counted separately.
void log_drain_report(instance::ShutdownReport const& report)
{
    auto const unclean = instance::unclean_shutdowns(report);
    for (auto const& row : unclean)
        ward::rt::log::warn(log_target, "server did not shut down cleanly on exit",
                            { { "instance", row.instance }, { "slug", row.slug }, { "outcome", row.outcome } });
    for (auto const& id : report.interrupted_world_ops)
        ward::rt::log::warn(log_target, "a restore, migration or WorldOption repair was still running when the app exited", { { "instance", id } });
    ward::rt::log::info(log_target, "shutdown complete",
                        { { "instances", report.rows.size() }, { "clean", unclean.empty() }, { "interrupted_world_ops", report.interrupted_world_ops.size() } });
}

boost::asio::awaitable<std::optional<instance::ShutdownReport>> drain_every_instance(std::shared_ptr<AppHandle const> app)
{
    auto state = app->state ? app->state->get<startup::AppState>() : nullptr;
    // No manager means there was nothing to drain, which nullopt keeps distinct from a report
    // without rows.
    if (!state || !state->manager)
        co_return std::nullopt;
    auto report = co_await instance::shutdown_all(state->manager, drain_request);
    log_drain_report(report);
    co_return report;
}

} // namespace hostwarden::exit
