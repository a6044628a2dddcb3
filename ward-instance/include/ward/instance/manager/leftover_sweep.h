#pragma once

// The start-up sweep of what this program's interrupted runs left: in the data folder and every registered
// instance's install once the start-up recovery has put parked worlds back, and in the backup folder once it is known.
// Each sweep claims one instance's install at a time; the caller takes a `StartupSweepHold` on the instances before
// they take requests, so a backup, restore or command that arrives meanwhile waits for that instance's sweep
// instead of being refused for an operation that is not running.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>
#include <ward/core/model/uuid.h>
#include <ward/instance/manager/world_ops.h>

namespace ward::instance {

class InstanceManager;

/// The ids of the instances registered now, for a hold.
std::vector<core::InstanceId> registered_ids(InstanceManager& manager);

/// Sweeps the data folder and every registered instance's install, releasing each instance from `hold` once its
/// install is swept (and the sweep's claim given back). An install an operation owns is left alone.
boost::asio::awaitable<void> sweep_interrupted_work(std::shared_ptr<InstanceManager> manager, StartupSweepHold hold = {});

/// Sweeps every registered instance's partial archives from the backup folder, when one is set, releasing each
/// instance from `hold` as its sweep ends. An instance's are swept only while its world operation can be claimed:
/// nothing of this run is then writing one.
boost::asio::awaitable<void> sweep_interrupted_backups(std::shared_ptr<InstanceManager> manager, StartupSweepHold hold = {});

} // namespace ward::instance
