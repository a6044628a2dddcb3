#pragma once

// The archives of an instance's backup folder as the Backups view shows them: each readable archive's summary,
// oldest first. Only the ZIP directory and the manifest of each archive are read; members are not checked
// against the manifest (that is rotation's inspection). Synchronous file work: run it on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>
#include <ward/core/backup/archive_format.h>
#include <ward/core/backup/backup_folder.h>
#include <ward/core/model/uuid.h>

namespace ward::core::backup {

/// A walk over a list of archive paths; `list_backups_next` advances it.
class BackupListCursor {
public:
    explicit BackupListCursor(std::vector<std::filesystem::path> paths, HeldBackupFolder const* folder = nullptr) : m_paths(std::move(paths)), m_folder(folder) { }

    std::optional<std::filesystem::path> take_next();
    /// The held folder the paths lie in, when they are opened through it; else none.
    HeldBackupFolder const* folder() const { return m_folder; }

private:
    std::vector<std::filesystem::path> m_paths;
    HeldBackupFolder const* m_folder { nullptr };
    std::size_t m_next { 0 };
};

/// The next archive whose directory and manifest can be read; an unreadable one is logged ("skipping unreadable
/// backup", fields `archive` and `error`) and passed over. None at the end of the list. Never fails.
std::optional<BackupInfo> list_backups_next(BackupListCursor& cursor);

/// The archives of `folder` (its regular files ending ".zip") that can be read, oldest first by `rotation_order`,
/// without those whose manifest names an instance other than `instance`; archives without an instance id stay.
/// A missing or unreadable folder gives an empty list.
std::vector<BackupInfo> list_instance_backups(std::filesystem::path const& folder, InstanceId const& instance);

/// As above, for a folder judged and held open: every archive is listed and read through its descriptor.
std::vector<BackupInfo> list_instance_backups(HeldBackupFolder const& folder, InstanceId const& instance);

} // namespace ward::core::backup
