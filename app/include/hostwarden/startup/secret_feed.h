#pragma once

// Hands the instances' admin passwords to the crash reporter's list of known secrets, at start-up and again
// whenever the manager reports anything, so a password set by a create, an import or a settings save is hidden
// from a report from then on.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <ward/instance/manager/registry.h>

namespace hostwarden::startup {

/// Replaces the reporter's admin passwords with those of every registered instance now.
void refresh_instance_secrets(ward::instance::InstanceManager& manager);

/// Refreshes once, then after every burst of the manager's events until they close, the manager goes or the task
/// is cancelled. `events` is a receiver taken before the first refresh, so no change between the two is missed.
/// The manager is held weakly: the task runs in the manager's own scope.
boost::asio::awaitable<void> follow_instance_secrets(std::weak_ptr<ward::instance::InstanceManager> manager,
                                                     ward::instance::EventReceiver events);

} // namespace hostwarden::startup
