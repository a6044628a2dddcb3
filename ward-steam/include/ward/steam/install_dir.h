#pragma once

// The rules an install folder meets before SteamCMD is pointed at it.

#include <filesystem>
#include <string>
#include <ward/steam/steam_error.h>

namespace ward::steam {

/// The folder's text for SteamCMD's command line, or a Steam-kind refusal: a name that is not valid text, a
/// relative path, a path starting with two slashes or backslashes, or one with a ".." component.
SteamOr<std::string> validate_install_dir(std::filesystem::path const&);

/// The path made canonical; when it does not exist, its nearest existing ancestor made canonical with the missing
/// components appended again.
SteamOr<std::filesystem::path> resolve_install_layout(std::filesystem::path const&);

/// The comparison key of a resolved path: its text without trailing separators. Linux paths compare
/// case-sensitively, so the key keeps the case.
std::string layout_key(std::filesystem::path const& resolved);

/// Refuses an install folder and a SteamCMD folder that are equal or inside one another.
SteamOr<void> check_not_nested(std::filesystem::path const& install_dir, std::filesystem::path const& steamcmd_dir);

} // namespace ward::steam
