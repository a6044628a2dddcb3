#pragma once

// Prepares the folder a new server is installed into. Whoever can write into it can replace the server program,
// read the admin password from its settings and change the world saves, so the folder chain is walked from "/"
// without following links, every level is checked for who could swap it, the folder is created relative to its
// held parent with mode 0750, and its identity (device and inode) is pinned before the mode is set. A folder that
// already holds files is left as the operator set it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>
#include <ward/rt/unique_fd.h>
#include <ward/rt/error.h>

namespace hostwarden::install_root_acl {

/// Mode of a new or empty install folder: the operator reads, writes and enters it; the group reads and enters.
inline constexpr mode_t install_folder_mode = 0750;

/// A prepared install folder. While it lives, every folder of the chain and the install folder stay open.
struct PreparedRoot {
    std::filesystem::path path;
    /// From "/" down to the parent, then the install folder itself.
    std::vector<ward::rt::UniqueFd> handles;
    bool created { false };
    /// Set when the folder lies on a file system that cannot store permissions: the hardening's failure text.
    std::optional<std::string> unprotected_note;
};

/// What the preparation asks of the file system; the defaults are the real calls (tests stand in for a file
/// system without permissions).
struct Platform {
    /// True when the file system of the open folder stores owners and modes; nothing when that cannot be told.
    std::function<std::optional<bool>(int fd)> supports_permissions;
    /// Sets the mode of the open folder (an O_PATH descriptor).
    std::function<ward::rt::ErrorOr<void>(int fd, mode_t mode)> set_mode;
};

Platform real_platform();

/// True unless statfs names a file system without owners and modes (vfat, exfat, FUSE, classic ntfs).
std::optional<bool> volume_supports_permissions(int fd);

/// Prepares the install folder, or answers why it will not be used. Blocking.
std::expected<PreparedRoot, std::string> prepare_install_root(std::filesystem::path const& path, Platform const& platform = real_platform());

/// Checks an existing install that is about to be adopted, changing nothing: the folder and every folder above it
/// must be owned by the operator or root and writable by nobody else, by the rule that guards a new install
/// folder, and so must everything in it that the server runs or loads (`check_install_tree`). A missing folder
/// passes (the import words that refusal itself). Answers the operator's sentence on refusal. Blocking.
std::expected<void, std::string> check_adopted_install(std::filesystem::path const& path, Platform const& platform = real_platform());

} // namespace hostwarden::install_root_acl
