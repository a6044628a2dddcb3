#pragma once

// Whether a folder may take a new or imported server: a full path, on a root that can be seen, not already
// holding a server, not already an instance's install. All of it reads the disk: blocking pool.
//
// Linux: there is no drive prefix, so the root of every absolute path is `/` and the drive-root depth rule of
// drive-letter paths never applies.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/instance/manager/registry.h>

namespace ward::instance {

/// Which platform's dedicated server a program name belongs to.
enum class ServerPlatform : std::uint8_t { Linux, Windows };

/// A server program, relative to the install folder, with `/` as the separator.
struct ServerProgramName {
    std::string_view path;
    ServerPlatform platform;
};

/// The server programs of both platforms, the one this program runs on first.
std::span<ServerProgramName const> server_program_names();

/// Refuses (InvalidSpec) a path that is not absolute or whose root cannot be seen.
core::CoreErrorOr<void> validate_install_folder(std::filesystem::path const& path);

/// True when the path's metadata can be read, false when it does not exist; InvalidSpec when neither can be told.
core::CoreErrorOr<bool> path_exists_checked(std::filesystem::path const& path);

/// Refuses (InvalidSpec) a folder that already holds a server: a saved world, a Steam app manifest, a server
/// program of either platform, or `Pal/Binaries`, in that order.
core::CoreErrorOr<void> inspect_install_folder(std::filesystem::path const& folder);

/// The first entry (registry order) whose install folder is the same folder as `install_dir`.
InstanceEntry const* find_instance_by_install_dir(std::map<core::InstanceId, InstanceEntry> const& entries, std::filesystem::path const& install_dir);

} // namespace ward::instance
