#pragma once

// The manager's world-mutating steps of the migration wizard and the settings tab: migrating a co-op world into an
// instance and setting a live WorldOption.sav aside. Each claims the install with the world-operation guard (only a
// Stopped instance, or a Broken one with no live process), runs its file work as one task on the blocking pool with
// the guard inside it, and on success logs and publishes a line for the instance's event stream. Log target
// `ward_core::manager::registry`.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <ward/core/error/core_error.h>
#include <ward/core/migration/run.h>
#include <ward/core/model/uuid.h>

namespace ward::instance {

class InstanceManager;

/// Plans afresh under the guard and executes; `seams` are the engine's test seams.
boost::asio::awaitable<core::CoreErrorOr<core::migration::MigrationReport>> migrate(std::shared_ptr<InstanceManager> manager, core::InstanceId id,
                                                                                    std::filesystem::path source_dir, std::filesystem::path backup_root,
                                                                                    core::migration::MigrationSeams seams = {});

/// Renames the live world's WorldOption.sav to its free backup name; answers that path.
boost::asio::awaitable<core::CoreErrorOr<std::filesystem::path>> worldoption_repair(std::shared_ptr<InstanceManager> manager, core::InstanceId id);

/// The blocking file work of the repair: the install's one live world, then its WorldOption.sav set aside.
core::CoreErrorOr<std::filesystem::path> repair_worldoption(std::filesystem::path const& install_dir);

/// The live world's WorldOption.sav, or none when there is no single live world or it holds none. Blocking.
core::CoreErrorOr<std::optional<std::filesystem::path>> live_worldoption_path(InstanceManager& manager, std::filesystem::path const& install_dir,
                                                                              core::InstanceId id);

/// The install's one live world directory, or none (no world, several, or an unreadable folder). Blocking.
std::optional<std::filesystem::path> discover_world_dir(std::filesystem::path const& install_dir);

} // namespace ward::instance
