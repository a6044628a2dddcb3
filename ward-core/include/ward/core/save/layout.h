#pragma once

// The folders of a server install that backup, restore, migration and the WorldOption.sav repair share, the one
// rule that names the live world, and the small path, time and disk helpers around them. Every call reads the
// file system as it is at that moment and keeps no state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>
#include <ward/core/error/core_error.h>

namespace ward::core::save {

/// Which build of the dedicated server an install holds; it decides the name of the server's config folder.
enum class ServerPlatform { Linux, Windows };

/// The platform of the servers this program installs.
inline constexpr ServerPlatform host_server_platform = ServerPlatform::Linux;

/// "LinuxServer" or "WindowsServer": the folder under Pal/Saved/Config that holds PalWorldSettings.ini.
std::string_view server_config_folder_name(ServerPlatform platform);

/// `install_dir/Pal/Saved`.
std::filesystem::path saved_dir(std::filesystem::path const& install_dir);
/// `install_dir/Pal/Saved/SaveGames/0`: one directory per world, plus parked and staged worlds.
std::filesystem::path backup_save_games_root(std::filesystem::path const& install_dir);
/// `install_dir/Pal/Saved/Config/<LinuxServer|WindowsServer>`.
std::filesystem::path server_config_dir(std::filesystem::path const& install_dir, ServerPlatform platform = host_server_platform);

/// The substrings that mark a parked, undo or half-built world.
inline constexpr std::string_view world_name_markers[] = { ".pre-restore-", ".restore-undo-", ".pre-migration-", ".migration-undo-", ".migrating" };

/// False for a name that begins with "." or holds a world name marker; true otherwise (the empty name included).
bool is_live_world_dir_name(std::string_view name);

/// The directories (not links, not mount points) under `directory` whose names may be live worlds, sorted.
std::expected<std::vector<std::filesystem::path>, std::error_code> scan_world_dirs(std::filesystem::path const& directory);

/// The live world's name: none when SaveGames/0 is missing or empty; InvalidSpec when it holds several.
CoreErrorOr<std::optional<std::string>> backup_world_name(std::filesystem::path const& install_dir);
/// The live world's directory, by the same decision as backup_world_name.
CoreErrorOr<std::optional<std::filesystem::path>> live_world_dir(std::filesystem::path const& install_dir);

/// Succeeds for 32 hex digits; otherwise the restore refusal naming `context` and the reason.
CoreErrorOr<void> validate_world_guid(std::string_view name, std::filesystem::path const& context);

/// The last component as text (bytes that are not UTF-8 become U+FFFD), or InvalidSpec when there is none.
CoreErrorOr<std::string> final_component_string(std::filesystem::path const& path);

/// Windows file time: 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
using FileTime = std::uint64_t;
inline constexpr FileTime unix_epoch_as_file_time = 116444736000000000ULL;
/// The current time as a file time.
FileTime now_file_time();

/// "20250307T040506Z"; times before 1970 count as 1970-01-01 00:00:00.
std::string format_utc_stamp(FileTime time);

/// One mounted volume: where it is mounted and the bytes available to this process.
struct MountedVolume {
    std::filesystem::path mount_point;
    std::uint64_t available_bytes { 0 };
};

/// The mounted volumes of this process (/proc/self/mountinfo, statvfs); volumes that cannot be measured are left out.
std::vector<MountedVolume> mounted_volumes();

/// The volume whose mount point is the longest whole-component prefix of the (canonicalised) path; on a tie the
/// later one. None when no volume matches.
std::optional<std::pair<std::filesystem::path, std::uint64_t>> volume_for_path(std::vector<MountedVolume> const& volumes,
                                                                               std::filesystem::path const& path);

/// Sum of file sizes and count of files in a tree.
struct TreeSize {
    std::uint64_t bytes { 0 };
    std::uint64_t files { 0 };
};

/// Walks the tree below `root`; any symbolic link or mount point in it (the root included) fails the call.
CoreErrorOr<TreeSize> world_tree_size(std::filesystem::path const& root);

/// InvalidSpec when the path itself is a symbolic link or a mount point ("…; refusing to migrate outside the
/// selected world"), Io when it cannot be examined.
CoreErrorOr<void> refuse_reparse_point(std::filesystem::path const& path);

/// True when the path itself (links not followed) is a symbolic link or the root of another mounted file system.
std::expected<bool, std::error_code> is_link_or_mount_point(std::filesystem::path const& path);

/// `base / text`, the text's storage released.
std::filesystem::path path_join_owned(std::filesystem::path const& base, std::string&& text);

/// An I/O failure of kind Other carrying the message.
CoreError io_error_from_string(std::string message);

} // namespace ward::core::save
