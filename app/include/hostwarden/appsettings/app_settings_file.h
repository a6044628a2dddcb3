#pragma once

// Reading and writing `app.json`. Neither function takes the store's lock: callers of a read-modify-write hold
// it around both (see AppSettingsStore).

#include <filesystem>
#include <hostwarden/appsettings/app_settings.h>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>

namespace hostwarden::appsettings {

/// The settings in the file; the defaults when the file does not exist. A file of a newer format is refused
/// (invalid spec) and never touched; an existing file that cannot be read is an I/O error, never the defaults.
ward::core::CoreErrorOr<AppSettings> load_app_settings(std::filesystem::path const& path);

/// Replaces the file atomically with the settings in the writer's layout.
ward::core::CoreErrorOr<void> save_app_settings(std::filesystem::path const& path, AppSettings const& settings);

/// Reads settings from the text of a file by the loader's rules (the newer-format refusal included); `path`
/// is named in that refusal.
ward::core::CoreErrorOr<AppSettings> app_settings_from_text(std::string_view text, std::filesystem::path const& path);

/// The bytes the writer produces: two-blank indentation, fixed key order, no final line break.
ward::core::CoreErrorOr<std::string> render_app_settings(AppSettings const& settings);

} // namespace hostwarden::appsettings
