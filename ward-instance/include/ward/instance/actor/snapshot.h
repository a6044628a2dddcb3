#pragma once

// The two recovery points an update keeps before SteamCMD writes over an install: a copy of the server's settings
// file in `<install>/config-backups` (private: it holds the admin password), and a verified archive of the world in
// the backup root, rotated afterwards. Also the clean-up of a half-written archive after a cancelled update. All of
// it is file work: run it on the blocking pool. Log targets `ward_core::actor::fsops` (snapshot),
// `ward_core::actor::machine` (backup task), `ward_core::backup::engine` (partial archives).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <ward/core/backup/creation.h>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>
#include <ward/core/seams/steam_ops.h>
#include <ward/core/save/layout.h>

namespace ward::instance {

/// Copies the settings file to "<stamp>.ini" (then "<stamp>-2.ini" … "<stamp>-1000.ini") in the snapshot folder
/// (0700; the copy 0600, written atomically, never over an existing name). Nothing when there is no settings file
/// (WARN); an Io error when the folder or the copy fails.
core::CoreErrorOr<std::optional<std::filesystem::path>> snapshot_settings(std::filesystem::path const& install_dir, core::save::FileTime now);

/// The installed build id for the archive's manifest; nothing (WARN) when it cannot be read.
std::optional<std::uint64_t> buildid_for_backup_manifest(core::SteamOps& steam, std::filesystem::path const& install_dir, std::string_view instance);

/// What the backup task is handed.
struct BackupRequest {
    core::InstanceSpec spec;
    std::filesystem::path backup_root;
    std::uint32_t keep_last { 0 };
    std::optional<std::uint64_t> buildid;
    /// Set once, by the update, to ask the task to stop.
    std::shared_ptr<std::atomic<bool>> cancel { std::make_shared<std::atomic<bool>>(false) };
    /// Test seams: the engine's options (clock, hooks), and a call made once the archive is in place, before the
    /// task looks at the cancel flag again. Production leaves both as they are.
    core::backup::BackupCreationOptions creation {};
    std::function<void()> on_archive_written {};
};

/// Writes the archive, removes it again when the cancel came as it was renamed into place (Cancelled), checks it
/// (InvalidSpec when it does not verify; the archive is kept), reads every member back (`verify_new_archive`: a
/// damaged archive is removed and fails the backup), then rotates (a rotation failure is only a WARN).
core::CoreErrorOr<void> run_pre_update_backup(BackupRequest const& request);

} // namespace ward::instance
