#pragma once

// Pointing the server at a world: the key `DedicatedServerName` of `GameUserSettings.ini`, rewritten line by line
// so that everything else in the file keeps its bytes, its order and its line endings.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <ward/core/error/core_error.h>

namespace ward::core::migration {

inline constexpr std::string_view local_settings_section = "[/Script/Pal.PalGameLocalSettings]";

/// `install/Pal/Saved/Config/LinuxServer/GameUserSettings.ini`.
std::filesystem::path game_user_settings_path(std::filesystem::path const& install_dir);

/// The new content of the file, prepared before anything on disk changes and written at the very end.
struct PreparedGameUserSettings {
    std::filesystem::path path;
    std::string content;
    bool created { false }; // The file did not exist.
};

/// `content` with every `DedicatedServerName=` line of the local-settings section set to the GUID, or the key
/// (and, when missing, the section) added. Refuses UTF-16 and text that is not UTF-8, naming `path`.
CoreErrorOr<std::string> set_dedicated_server_name(std::string_view content, std::string_view guid, std::filesystem::path const& path);

/// Reads the file (a missing one is empty) and prepares its new content.
CoreErrorOr<PreparedGameUserSettings> prepare_game_user_settings(std::filesystem::path const& path, std::string_view guid);

/// The rename that puts the temporary file in place (it replaces the target); default `std::rename`.
using ReplaceFile = std::function<std::error_code(std::filesystem::path const& from, std::filesystem::path const& to)>;

/// Writes `<path>.tmp.<pid>.<n>`, flushes it, renames it over the file and flushes the folder. Answers whether the
/// file had not existed. A temporary file left by a failure is removed.
CoreErrorOr<bool> write_game_user_settings(PreparedGameUserSettings const& prepared, ReplaceFile const& replace = {});

} // namespace ward::core::migration
