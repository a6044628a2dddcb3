#pragma once

// The world-operation guard and the routing checks as the registry offers them for one registered instance: the
// caller names the instance, the registry supplies its actor's state and permit, the probe's client, the process
// table and the ForeignServer event.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/manager/routing.h>
#include <ward/instance/manager/world_ops.h>

namespace ward::instance {

class InstanceManager;
struct ManagerServices;

/// `begin_world_op` for a registered instance; `spec` is the caller's definition of it (its slug and REST port
/// are used). Unknown ids are refused with "unknown instance {id}".
boost::asio::awaitable<core::CoreErrorOr<WorldOpGuard>> begin_instance_world_op(
    std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec, std::string verb);

/// The checks of command routing over a world-operation state: its ownership and the port check before a start.
std::shared_ptr<RoutingGuards const> standard_routing_guards(std::shared_ptr<WorldOpState> world_ops);
/// Those checks over `services.world_ops`, and the occupancy probes (the probe's client, else the usual one, and
/// the process table) before SteamCMD work or a cold backup of an instance that runs no server of its own.
std::shared_ptr<RoutingGuards const> standard_routing_guards(ManagerServices const& services);

} // namespace ward::instance
