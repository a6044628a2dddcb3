#pragma once

// The start-up sweep of what this program's interrupted runs left: in the data folder and every registered
// instance's install once the start-up recovery has put parked worlds back, and in the backup folder once it is known.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace ward::instance {

class InstanceManager;

/// Sweeps the data folder and every registered instance's install.
boost::asio::awaitable<void> sweep_interrupted_work(std::shared_ptr<InstanceManager> manager);

/// Sweeps every registered instance's partial archives from the backup folder, when one is set. An instance's are
/// swept only while its world operation can be claimed: nothing of this run is then writing one.
boost::asio::awaitable<void> sweep_interrupted_backups(std::shared_ptr<InstanceManager> manager);

} // namespace ward::instance
