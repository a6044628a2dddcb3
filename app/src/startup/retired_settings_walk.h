#pragma once

// Removes one file by a walk of open folder descriptors from "/" down, never following a symbolic link: a path
// that crosses one is left untouched and reported.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hostwarden::startup {

inline constexpr std::string_view settings_no_root = "settings path has no root";
inline constexpr std::string_view settings_non_normal = "settings path contains a non-normal component";
inline constexpr std::string_view settings_link_or_wrong_kind
    = "the retired settings path crosses a reparse point or wrong-kind component";
inline constexpr std::string_view settings_name_too_long = "settings name is too long";
/// The text of the one outcome that means the file is already gone.
inline constexpr std::string_view settings_not_found = "entry not found";

/// Why the removal failed: the file is already gone (the text `settings_not_found`), or anything else.
enum class RetiredSettingsFault { NotFound, Refused };

struct RetiredSettingsError {
    RetiredSettingsFault fault;
    std::string text;
};

/// Removes <folder>/settings.json, where the folder is an absolute path of plain names. Fails with one of the
/// texts above, "could not open retired settings component (errno <n>: <text>)" or "could not remove the retired
/// settings file (errno <n>: <text>)".
std::expected<void, RetiredSettingsError> remove_settings_file_no_follow(std::filesystem::path const& folder);

} // namespace hostwarden::startup
