#pragma once

// What the kernel says of a process's running image and of the view it runs in, whatever its image path names
// here: the device and inode of the very file (through /proc/<pid>/exe), its mount namespace, and whether an
// install tree holds that file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ward::proc {

/// The device and inode of one file.
struct FileIdentity {
    dev_t device { 0 };
    ino_t inode { 0 };
    bool operator==(FileIdentity const&) const = default;
};

/// The file a process runs (stat of /proc/<pid>/exe, which follows the kernel's own link even when its path names
/// nothing here); the errno on failure (ENOENT or ESRCH: the process is gone or exiting).
std::expected<FileIdentity, int> running_image_identity(pid_t pid);

/// The file a path names here, links followed; nothing when it names none.
std::optional<FileIdentity> file_identity_at(std::filesystem::path const& path);

/// Whether the process sees the same mounts as this program; nothing when either namespace cannot be read.
std::optional<bool> shares_our_mount_namespace(pid_t pid);

/// Whether a regular file of the tree below `root` (walked from its pinned descriptor, links not followed, mounted
/// folders walked) is the file `image`; the text of why the walk could not say.
std::expected<bool, std::string> install_tree_holds(std::filesystem::path const& root, FileIdentity image);

} // namespace ward::proc
