#pragma once

// Shutting every instance down before the application exits or hands over to an installer: wait a short while for
// world-mutating operations in flight, re-check the instances an earlier shutdown of this run could not confirm
// down, stop every registered instance in parallel, double-check clean stops that ended Broken, empty the registry
// and report. There is no undo: afterwards the registry is empty. Log target `ward_core::manager::registry` (and
// `ward_core::manager::registry::world_ops` for the wait on world-mutating operations).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>
#include <ward/core/model/uuid.h>
#include <ward/instance/manager/stop_instance.h>

namespace ward::instance {

class InstanceManager;

/// What a shutdown of every instance did.
struct ShutdownReport {
    /// One row per instance stopped now, plus one per instance an earlier shutdown left unaccounted that is still
    /// not confirmed down; sorted by id.
    std::vector<ShutdownRow> rows {};
    /// Instances whose world-mutating operation was still running when the wait for it ended.
    std::vector<core::InstanceId> interrupted_world_ops {};
    /// The requested budget.
    std::chrono::milliseconds timeout { 0 };
};

/// The Forced and Failed rows, in the report's order.
std::vector<ShutdownRow> unclean_shutdowns(ShutdownReport const& report);

/// The fixed intervals: world-mutating operations are looked at every 200 ms for up to a quarter of the request.
inline constexpr std::chrono::milliseconds world_op_poll_interval { 200 };

/// Stops every instance (see above) with a stop budget of `apply_shutdown_budget_floor(requested)`; never fails.
/// Takes about as long as the slowest stop. Times everything on the manager's clock.
boost::asio::awaitable<ShutdownReport> shutdown_all(std::shared_ptr<InstanceManager> manager, std::chrono::milliseconds requested);

} // namespace ward::instance
