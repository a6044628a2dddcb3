#pragma once

// After an instance is added or removed the notifier's routing is rebuilt at once, so the new instance's
// notifications (or the removed one's overrides) take effect without a restart.

#include <boost/asio/awaitable.hpp>
#include <hostwarden/notify/swappable_notify.h>
#include <vector>

namespace ward::instance {
class InstanceManager;
}
namespace hostwarden::startup {
struct AppState;
}

namespace hostwarden::commands {

/// The registered instances as the notifier routes them, in registry order.
std::vector<notify::NotifierInstance> notifier_instance_list(ward::instance::InstanceManager& manager);

/// Re-reads `app.json` under its lock and rebuilds the notifier from it and the registry; a settings file that
/// cannot be read keeps the previous routing (a warning). Never fails.
boost::asio::awaitable<void> refresh_notifier_after_change(std::shared_ptr<startup::AppState> state);

} // namespace hostwarden::commands
