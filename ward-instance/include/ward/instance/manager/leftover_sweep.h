#pragma once

// The start-up sweep of what this program's interrupted runs left in the data folder, in every registered
// instance's install and in its backup folder. It runs after the start-up recovery has put parked worlds back.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace ward::instance {

class InstanceManager;

/// Sweeps the data folder and every registered instance. An instance's partial archives are swept only while its
/// world operation can be claimed (nothing of this run is then writing one) and once the backup folder is known.
boost::asio::awaitable<void> sweep_interrupted_work(std::shared_ptr<InstanceManager> manager);

} // namespace ward::instance
