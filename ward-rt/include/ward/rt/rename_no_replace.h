#pragma once

#include <filesystem>
#include <system_error>

namespace ward::rt {

/// Renames without ever replacing an existing target: renameat2(RENAME_NOREPLACE), since plain rename(2) silently
/// replaces an empty folder or any file. On a file system without that flag (some network and FUSE mounts) it
/// checks, then renames, which leaves a short window in which a name made by someone else could be replaced.
/// Answers `std::errc::file_exists` when the target is there.
std::error_code rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to);

} // namespace ward::rt
