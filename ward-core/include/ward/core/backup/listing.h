#pragma once

// The archives of an instance's backup folder as the Backups view shows them: each readable archive's summary,
// oldest first. Only the ZIP directory and the manifest of each archive are read; members are not checked
// against the manifest (that is rotation's inspection). Synchronous file work: run it on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>
#include <ward/core/backup/archive_format.h>
#include <ward/core/model/uuid.h>

namespace ward::core::backup {

/// A walk over a list of archive paths; `list_backups_next` advances it.
class BackupListCursor {
public:
    explicit BackupListCursor(std::vector<std::filesystem::path> paths) : m_paths(std::move(paths)) { }

    std::optional<std::filesystem::path> take_next();

private:
    std::vector<std::filesystem::path> m_paths;
    std::size_t m_next { 0 };
};

/// The next archive whose directory and manifest can be read; an unreadable one is logged ("skipping unreadable
/// backup", fields `archive` and `error`) and passed over. None at the end of the list. Never fails.
std::optional<BackupInfo> list_backups_next(BackupListCursor& cursor);

/// The archives of `folder` (its regular files ending ".zip") that can be read, oldest first by `rotation_order`,
/// without those whose manifest names an instance other than `instance`; archives without an instance id stay.
/// A missing or unreadable folder gives an empty list.
std::vector<BackupInfo> list_instance_backups(std::filesystem::path const& folder, InstanceId const& instance);

} // namespace ward::core::backup
