#pragma once

// The backup folder as the settings say now: `backup_root` when set, else `<data folder>/backups`. Shared by the
// commands that take an archive from the operator.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <hostwarden/appsettings/app_settings_store.h>

namespace hostwarden::folders {

/// Loads `app.json` under the store's lock on the blocking pool; a failure is "appsettings_get failed: <error>".
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> resolve_backup_root(appsettings::AppSettingsStore store,
                                                                                             std::filesystem::path data_root);

} // namespace hostwarden::folders
