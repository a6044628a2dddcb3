#pragma once

// The start-up work that goes through the instances' actors, run once per application run after the setup step
// has loaded the instances and read `app.json`: restore every actor's auto-restart preference, hand the manager
// the schedule context of scheduled backups, and, when asked, start every Stopped instance. The setup step builds
// the input and spawns the task on the runtime without waiting for it; its only outputs are the effects on the
// actors and the manager, and log lines.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <hostwarden/appsettings/app_settings.h>
#include <memory>
#include <utility>
#include <vector>
#include <ward/core/model/uuid.h>
#include <ward/instance/manager/world_ops.h>

namespace ward::instance {
class InstanceManager;
}

namespace hostwarden::netcfg {
class NetworkLayer;
}

namespace hostwarden::startup {

/// Whether the start-up task starts the Stopped instances (the `auto_start_servers` setting).
enum class AutoStart : std::uint8_t { Off, On };

/// What the start-up task works from; moved into it when it is spawned. Every value is the one the setup step
/// read: an edit of `app.json` while the task runs has no effect on it.
struct StartupTaskInput {
    /// One (id, auto-restart) pair per instance registered when the input was built, in ascending id order.
    std::vector<std::pair<ward::core::InstanceId, bool>> auto_restart {};
    /// The effective backup folder of scheduled backups.
    std::filesystem::path backup_root {};
    std::uint32_t keep_last { 0 };
    AutoStart auto_start { AutoStart::Off };
    std::shared_ptr<ward::instance::InstanceManager> manager {};
    /// Where the unmaps an unreachable router left for later are retried; none, none are.
    std::shared_ptr<netcfg::NetworkLayer> network {};
    /// The listed instances, held from the input's build until the task has swept each one's partial archives: a
    /// backup or restore asked for meanwhile waits for that sweep instead of being refused.
    ward::instance::StartupSweepHold backup_sweep {};
};

/// The input from the registry as it is now and the loaded settings: each instance's saved auto-restart
/// preference (on when it has none), the backup folder `effective_backup_root` gives for `data_folder`, and the
/// keep-last and auto-start settings, and the hold on the listed instances. Holds the manager's entries lock only
/// while listing. Built before the first request is handled.
StartupTaskInput startup_task_input(
    std::shared_ptr<ward::instance::InstanceManager> manager, appsettings::AppSettings const& settings, std::filesystem::path const& data_folder);

/// Sets the schedule context, sweeps the partial archives of interrupted backups (releasing the input's hold
/// instance by instance), restores the auto-restart preferences one instance at a time, then (with
/// `AutoStart::On`) issues Start to every instance that is Stopped now, back to back without waiting for any
/// server; last, on the blocking pool, the unmaps an unreachable router left for later are retried. A failure for one instance is logged (target "hostwarden_lib") and the next one is served; a full
/// mailbox is waited on. Never fails as a whole and never blocks its thread.
boost::asio::awaitable<void> run_startup_task(StartupTaskInput input);

} // namespace hostwarden::startup
