#pragma once

// The folders that hold backup archives: the backup root and each instance's folder under it. An archive holds the
// admin password and is what a restore puts live, so these folders are the operator's (or root's), never a link,
// and writable by nobody else; a folder Hostwarden makes for them is 0700. Synchronous: run on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

/// Why `folder` cannot hold backups (a link, not a folder, another account's, writable by group or others), as a
/// sentence that says how to fix it, short enough for the window with the path; nothing when it may, or when it
/// does not exist. Io when it cannot be examined. Another account that can change the folder can rename an archive
/// away and plant a forged one that a restore would put live.
CoreErrorOr<std::optional<std::string>> backup_folder_problem(std::filesystem::path const& folder);

/// Makes `folder` (0700, with any missing parents) when it is missing, then refuses it when it cannot hold backups.
CoreErrorOr<void> prepare_backup_folder(std::filesystem::path const& folder);

/// Refuses an existing `folder` that cannot hold backups; a missing one passes.
CoreErrorOr<void> check_backup_folder(std::filesystem::path const& folder);

} // namespace ward::core::backup
