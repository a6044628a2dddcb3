#pragma once

// The one handle to `app.json`: its path and the lock that serialises every read-modify-write of it within the
// process. It keeps no copy of the settings: every read goes to the file. Copies share the lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <hostwarden/appsettings/app_settings.h>
#include <memory>
#include <mutex>
#include <ward/core/error/core_error.h>

namespace hostwarden::appsettings {

/// The path of `app.json` and the lock shared by every copy of the store.
class AppSettingsStore {
public:
    explicit AppSettingsStore(std::filesystem::path path);

    std::filesystem::path const& path() const { return m_path; }

    /// Loads under the lock.
    ward::core::CoreErrorOr<AppSettings> load() const;

    /// The read-modify-write protocol: under the lock, load, apply the change, save. A failed load (a newer
    /// format included) ends it without writing. Answers the settings as saved.
    ward::core::CoreErrorOr<AppSettings> modify(std::function<void(AppSettings&)> const& change) const;
    /// As `modify`, but saves only when `change` answers true (it changed something); answers whether it saved.
    ward::core::CoreErrorOr<bool> modify_if(std::function<bool(AppSettings&)> const& change) const;

    /// Records that this build's EULA was accepted at `now`; any earlier record goes with its extra keys.
    ward::core::CoreErrorOr<AppSettings> accept_eula(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

private:
    std::filesystem::path m_path;
    std::shared_ptr<std::mutex> m_lock;
};

/// A new store for `app.json` in the data folder, with a lock of its own.
AppSettingsStore app_json_path_for_write(std::filesystem::path data_folder);

/// Loads under the store's lock.
ward::core::CoreErrorOr<AppSettings> load_app_settings_locked(AppSettingsStore const& store);

/// Writes the fields the settings form edits and keeps every other field of the file (instances, EULA record,
/// `lan_probe_target`, unknown keys); `schema_version` becomes 1.
ward::core::CoreErrorOr<void> save_app_settings_merged(AppSettingsStore const& store, AppSettings const& edited);

} // namespace hostwarden::appsettings
