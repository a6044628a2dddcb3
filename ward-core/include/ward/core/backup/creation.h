#pragma once

// Writing one backup archive of an instance: every file of the live world and of the server's config folder with
// its size and SHA-256, then the manifest. The archive is written under a working name and renamed to its final
// name only when it is complete, flushed and not cancelled; on every failure the working file is removed.
// Synchronous file work: run it on the blocking pool.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <ward/core/backup/archive_format.h>
#include <ward/core/error/core_error.h>
#include <ward/core/save/layout.h>

namespace ward::core::paths {
class PinnedTree;
}

namespace ward::core::backup {

/// What backup creation and rotation need of an instance.
struct BackupInstance {
    std::string slug;
    std::filesystem::path install_dir;
    InstanceId id;
};

/// One file to archive and its member name ("world/…" or "config/…"), with the pinned walk that listed it: the
/// file is opened again from that walk's root, never by its path.
struct ArchiveMember {
    std::filesystem::path source;
    std::string name;
    std::shared_ptr<paths::PinnedTree const> tree {};
    std::size_t entry { 0 };
};

/// Members of 4 GiB or more get large-file (ZIP64) records.
inline constexpr std::uint64_t large_file_threshold = 4294967296ULL;
inline constexpr std::size_t copy_chunk_bytes = 65536;

/// Test seams and platform choice; the defaults are what production uses.
struct BackupCreationOptions {
    std::optional<FileTime> now {};                                      // The clock reading; default: now.
    save::ServerPlatform platform { save::host_server_platform };        // Which config folder to archive.
    std::function<void(std::size_t index, std::string const& name)> on_member {}; // Before each member is written.
    std::function<void()> on_finished {};                                // After the archive was written, before its flush and read-back (which then waits for it).
    unsigned threads { 0 };                                              // Deflate threads; 0: the cores available.
};

CoreErrorOr<BackupInfo> create_backup_archive(BackupInstance const& instance, std::optional<std::uint64_t> buildid,
                                          std::filesystem::path const& backup_root, std::atomic<bool> const& cancel,
                                          BackupCreationOptions const& options = {});

/// Appends every file below `root` as "<prefix>/<relative path>"; names in `exclusions` are skipped at the top
/// level only. Any symbolic link, mount point, pipe, socket or device in the tree, a folder swapped while it is
/// walked, or a name that is not UTF-8, fails the call naming the path.
CoreErrorOr<void> collect_archive_members(std::filesystem::path const& root, std::string_view prefix,
                                      std::vector<std::string> const& exclusions, std::vector<ArchiveMember>& members);

/// InvalidSpec when the path itself is a symbolic link or a mount point; Io when it cannot be examined.
CoreErrorOr<void> refuse_archive_reparse_point(std::filesystem::path const& path);

/// Cancelled "the backup was cancelled while it was being written; nothing was renamed into place" when set.
CoreErrorOr<void> check_backup_cancelled(std::atomic<bool> const& cancel);

/// Refuses member names a restore would refuse and names equal but for letter case, naming the file.
CoreErrorOr<void> check_restorable_member_names(std::vector<ArchiveMember> const& members);

} // namespace ward::core::backup
