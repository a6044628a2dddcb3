#pragma once

// The folders that hold backup archives: the backup root and each instance's folder under it. An archive holds the
// admin password and is what a restore puts live, so these folders are the operator's (or root's), never a link,
// and writable by nobody else; a folder Hostwarden makes for them is 0700. Every folder above the backup root is
// judged as an install folder's parents are: the operator's or root's and writable by nobody else, or sticky, so
// nobody else can rename the backup folder away. The instance folder is then held open and every archive is
// created, renamed, read and removed through that descriptor, never again by path. Synchronous: run on the
// blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/rt/unique_fd.h>

namespace ward::core::backup {

/// A backup folder that was judged, held open by its descriptor.
class HeldBackupFolder {
public:
    HeldBackupFolder(std::filesystem::path path, rt::UniqueFd fd) : m_path(std::move(path)), m_fd(std::move(fd)) { }

    /// The folder as the caller named it; archive paths shown to the operator are built from it.
    std::filesystem::path const& path() const { return m_path; }
    int fd() const { return m_fd.get(); }

    /// Opens the archive `name` in this folder for reading, never through a link.
    CoreErrorOr<rt::UniqueFd> open_archive(std::string const& name) const;
    /// Opens the archive at `archive`, which must lie directly in this folder.
    CoreErrorOr<rt::UniqueFd> open_archive(std::filesystem::path const& archive) const;
    /// Removes `name` from this folder; a name already gone is no failure.
    CoreErrorOr<void> remove(std::string const& name) const;
    /// The names of the regular files in this folder that end in ".zip", sorted.
    std::vector<std::string> zip_names() const;

private:
    std::filesystem::path m_path;
    rt::UniqueFd m_fd;
};

enum class MissingFolder { Create, Pass };

/// Judges `/` down to `backup_root` and, when `slug` is given, `<backup_root>/<slug>`, and holds the last one open.
/// A missing folder is made (0700) for `Create`, or answers nothing for `Pass`. A refusal is InvalidSpec, a
/// sentence that names the folder and says how to fix it; Io when a folder cannot be examined.
CoreErrorOr<std::optional<HeldBackupFolder>> hold_backup_folder(std::filesystem::path const& backup_root, std::optional<std::string> const& slug,
                                                                MissingFolder missing);

/// The folder of `archive` (`<backup root>/<slug>/<name>`), judged and held; it must exist.
CoreErrorOr<HeldBackupFolder> hold_archive_folder(std::filesystem::path const& archive);

/// Makes `folder` (0700, with any missing parents) when it is missing, then refuses it when it cannot hold backups.
CoreErrorOr<void> prepare_backup_folder(std::filesystem::path const& folder);

/// Refuses an existing `folder` (with the folders above it) that cannot hold backups; a missing one passes.
CoreErrorOr<void> check_backup_folder(std::filesystem::path const& folder);

} // namespace ward::core::backup
