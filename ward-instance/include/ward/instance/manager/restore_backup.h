#pragma once

// Restoring a backup archive over a registered instance's world: the archive must lie inside the backup folder,
// the archive must belong to the instance (checked before anything is claimed), then the install is claimed with
// the world-operation guard (verb "restore": only a Stopped instance, or a Broken one with no live process) and the
// restore engine runs on the blocking pool. The guard travels into that work and ends when the work returns, so a
// caller that stops waiting never frees the install under a half-done swap; the work itself cannot be cancelled.
// Log target `ward_core::manager::registry`.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <ward/core/backup/restore.h>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>

namespace ward::instance {

class InstanceManager;

/// "<archive> is not inside Hostwarden's backup folder (<root>); only archives from there can be restored over a
/// live world".
std::string outside_backup_folder_text(std::filesystem::path const& archive, std::filesystem::path const& backup_root);

/// Restores `archive` over the instance's world; `seams` are the engine's test seams.
boost::asio::awaitable<core::CoreErrorOr<core::backup::RestoreReport>> restore_backup(
    std::shared_ptr<InstanceManager> manager, core::InstanceId id, std::filesystem::path archive, std::filesystem::path backup_root,
    core::backup::RestoreSeams seams = {});

} // namespace ward::instance
