#pragma once

// The core of deleting an instance: stop it when it runs, end its actor, take it out of the registry and move its
// profile to the trash. The install folder and its saves stay on disk. The world-operation owners are asked twice:
// before the stop, and (through `claim_for_delete`) once the actor has ended, so an operation that began in
// between makes the delete refuse instead of disowning an install that is being written to. The registry change
// and the profile move run in one blocking-pool job under the manager's change lock. Everything else the
// application keyed to the id (firewall, prefs, bans, metrics, port mapping) is the caller's clean-up. Log target
// `ward_core::manager::registry`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>

namespace ward::instance {

class InstanceManager;

/// Deletes the instance (see above). The graceful wait is `apply_shutdown_budget_floor(0)`, the actor-exit wait
/// the policy's `actor_exit_wait`, both on the manager's clock. Fails with "unknown instance {id}", a
/// "refusing to delete" sentence (InvalidSpec), the Timeout "delete of {slug} was refused" sentence (also
/// published as a Log event; the instance stays registered), or the profile move's error (the instance is then
/// already unregistered).
boost::asio::awaitable<core::CoreErrorOr<void>> delete_instance(std::shared_ptr<InstanceManager> manager, core::InstanceId id);

} // namespace ward::instance
