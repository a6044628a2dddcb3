#pragma once

// Routing commands to instances: look the instance up, refuse what must not run now, and queue the command in the
// actor's mailbox (room for 16; a full mailbox is waited on). Nothing waits for the actor to carry it out: callers
// follow the outcome on the state channel or the events. Also the manager's refusal texts for SteamCMD work.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/actor/command.h>
#include <ward/instance/actor/handle.h>
#include <ward/instance/actor/policy.h>

namespace ward::instance {

class InstanceManager;

/// The checks before a command is queued; an empty check lets every command through.
struct RoutingGuards {
    /// Whether a world-mutating operation owns the instance's install now (read under its own lock).
    std::function<bool(core::InstanceId)> world_op_holds {};
    /// Waits until no start-up sweep holds the instance, before `world_op_holds` is asked; false when cancelled.
    std::function<boost::asio::awaitable<bool>(core::InstanceId)> startup_sweep_finished {};
    /// Refuses a start while a game, query or REST port cannot be bound.
    std::function<core::CoreErrorOr<void>(core::PortAssignment const&)> ports_free {};
    /// Refuses work that rewrites the install (`verb` completes "refusing to <verb> <slug>") while something the
    /// actor does not control may be serving it: asked for SteamCMD work and a cold backup while the instance runs
    /// no server of its own (`prove_install_idle`).
    std::function<boost::asio::awaitable<core::CoreErrorOr<void>>(core::InstanceSpec, std::string)> install_unserved {};
};

/// Install, Start and Update are refused while a world operation owns the install; Install and Update also while
/// the instance runs no server of its own and its install cannot be shown unserved; Start while a port is taken.
/// Then the command is queued, waiting for room. Proc "instance {id}: its actor task is no longer running" when
/// the actor has ended.
boost::asio::awaitable<core::CoreErrorOr<void>> dispatch_actor_command(
    core::InstanceSpec spec, ActorHandle handle, std::shared_ptr<RoutingGuards const> guards, ActorCommand command);

/// Looks the instance up (the entries lock held only while copying) and dispatches the command with the manager's
/// guards, holding a command pass until it is queued: refused ("refusing to <Command> <slug>: it is being
/// deleted ...") once a delete of the instance has begun.
boost::asio::awaitable<core::CoreErrorOr<void>> command_instance(std::shared_ptr<InstanceManager> manager, core::InstanceId id, ActorCommand command);

/// Whether SteamCMD work (`verb`: "Update" or "Verify") may run now: a refusal while the instance is not installed
/// or in a transition; true when Stopped or Running, false when Crashed, CrashLoop or Broken.
core::CoreErrorOr<bool> check_steam_work_allowed(InstanceManager& manager, core::InstanceId id, std::string_view verb, std::string_view slug);

/// An update or a verify.
enum class SteamWork : std::uint8_t { Update, Verify };

/// The refusal of an update when no backup root is configured while the instance holds a world (or that cannot be
/// told), else the free-space preflight's refusal; none when it may run. Reads the disk: blocking pool.
std::optional<std::string> update_backup_refusal(
    core::InstanceSpec const& spec, std::optional<std::filesystem::path> const& backup_root, SteamWork work, ActorPolicy const& policy);

/// The refusal of an update to a remote build older than the installed one.
std::string depot_regression_refusal(std::uint64_t remote, std::uint64_t installed);

} // namespace ward::instance
