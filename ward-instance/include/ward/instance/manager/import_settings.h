#pragma once

// What an import changes in the existing server's settings, and the name an import falls back to. Pure work on the
// settings document; the file itself is read and written by the import.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <ward/core/error/core_error.h>
#include <ward/core/ini/doc.h>
#include <ward/core/ini/value.h>

namespace ward::instance {

/// The folder's last component when it is valid, non-empty text; otherwise "Imported Server".
std::string import_display_name(std::filesystem::path const& folder);

/// Sets the key and, when its raw text changed (appearing or disappearing included), appends it to `changed`.
core::CoreErrorOr<void> set_ini_value_tracked(core::ini::IniDoc& doc, std::string_view key, core::ini::IniValue const& value, std::vector<std::string>& changed);

/// Enables the REST API on `rest_port`, sets the game port and, when one is given, the new admin password; the
/// query port is never written. Answers the keys whose text changed, in that order.
core::CoreErrorOr<std::vector<std::string>> force_import_settings(
    core::ini::IniDoc& doc, std::uint16_t game_port, std::uint16_t rest_port, std::optional<std::string> const& new_admin_password);

} // namespace ward::instance
