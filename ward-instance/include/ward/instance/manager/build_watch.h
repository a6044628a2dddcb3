#pragma once

// The remote build watch: one background task of the manager that asks Steam, at a fixed interval, for the public
// build of the dedicated server and compares it with each instance's installed build. An instance behind is
// offered the build once (an `UpdateAvailable` event, an info line, a notification) and, when its update policy is
// automatic, handed to the automatic update dispatch; a remote build older than the installed one is reported once
// as a depot regression and never offered. It also notices an automatic update the actor refused or that never
// started, and hands the build out again.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ward/core/model/uuid.h>
#include <ward/instance/manager/auto_update.h>
#include <ward/instance/manager/update_records.h>

namespace ward::instance {

class InstanceManager;

/// How long an accepted automatic update may take to show as `Updating` before the watch hands it out again.
inline constexpr std::chrono::seconds update_start_allowance { 300 };

/// What the watch keeps from one pass to the next.
struct BuildWatch {
    /// The remote build last offered to, or reported as a regression for, each instance.
    std::map<core::InstanceId, std::uint64_t> last_reported {};
    std::shared_ptr<DispatchRecords> dispatch_records { std::make_shared<DispatchRecords>() };
    std::shared_ptr<AnnounceRecords> announce_records { std::make_shared<AnnounceRecords>() };
    /// Starts one dispatch task; `spawn_auto_update_dispatch` unless a test stands in.
    std::function<void(AutoUpdateDispatch)> dispatch { spawn_auto_update_dispatch };
};

/// One pass: the remote build, then every registered instance in registry order.
boost::asio::awaitable<void> run_watch_pass(std::shared_ptr<InstanceManager> manager, std::shared_ptr<BuildWatch> watch);

/// The watch's task body: a pass one `period` after the start and every `period` after that (a late tick is taken
/// at once and the next comes one period after it, never a burst). Ends when its task is cancelled or the manager
/// is gone.
boost::asio::awaitable<void> run_update_watch(std::weak_ptr<InstanceManager> manager, std::shared_ptr<BuildWatch> watch, std::chrono::seconds period);

/// Starts the watch as a task of the manager (the watch holds the manager weakly); an interval of zero starts
/// nothing. The application calls this once at start-up with `update_check_minutes` × 60 seconds.
void start_update_watch(std::shared_ptr<InstanceManager> const& manager, std::chrono::seconds interval);

} // namespace ward::instance
