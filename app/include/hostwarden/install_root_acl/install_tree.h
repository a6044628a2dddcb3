#pragma once

// The files of an install that the server runs or loads. The server runs as the operator, so a library, a program
// or a folder of them that another account owns or may write to would let that account run its code as the
// operator. Everything below the install folder is walked from the already opened folder without following any
// link. In the game's own data (`Pal/Saved`) only folders are judged: its files keep the modes the game gives them,
// and a link there is not followed. Left out are the settings snapshots this program keeps
// (`config-backups`), and the temporary files of this program's atomic writes (`<name>.tmp.<pid>.<n>`,
// `<name>.bak.pending.<pid>.<n>`, `<name>.paldefender-stash.<pid>.<n>` and `.hostwarden-paldefender.json.tmp`).

#include <expected>
#include <filesystem>
#include <hostwarden/install_root_acl/prepare_install_root.h>
#include <string>
#include <string_view>

namespace hostwarden::install_root_acl {

/// Which command's words a refusal uses.
enum class TreePurpose { Create, Import };

/// Whether a regular file of this name is one of this program's own transient files.
bool is_transient_file_name(std::string_view name);

/// Whether the walk leaves out the entry at `relative` (components joined with "/", relative to the install folder).
bool is_left_out(std::string_view relative);

/// Refuses the first entry below the folder (an open descriptor of it; any kind) that is a symbolic link, that another
/// account than the operator or root owns, or that group or others may write to, naming it relative to `folder`
/// with its owner or mode. Owners and modes are not judged on a file system that keeps none (`platform`); links
/// are refused everywhere. The folder itself is the caller's to judge. Names are visited in byte order, so the
/// first refusal is the same on every run. Blocking.
std::expected<void, std::string> check_install_tree(int folder_fd, std::filesystem::path const& folder, TreePurpose purpose,
                                                    Platform const& platform = real_platform());

/// For a create into `parent/name`: nothing to check when that folder is not there yet; otherwise the folder itself
/// (not a link, not foreign-owned, writable by nobody else) and everything in it as `check_install_tree` judges it.
/// `parent_fd` is the held install root (an O_PATH descriptor is enough). Blocking.
std::expected<void, std::string> check_existing_install_folder(int parent_fd, std::string const& name, std::filesystem::path const& folder,
                                                               Platform const& platform = real_platform());

} // namespace hostwarden::install_root_acl
