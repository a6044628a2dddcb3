#pragma once

// The bodies of `appsettings_get`, `appsettings_save` and `eula_accept`. They take what they need of the
// application state explicitly, so that the command surface can register them with its own argument reading.
// Every failure is the text of to_cmd_err under the command's own name.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <hostwarden/error/command_result.h>
#include <hostwarden/appsettings/app_settings_dto.h>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/autostart/launch_at_login.h>
#include <hostwarden/notify/swappable_notify.h>
#include <memory>
#include <string>
#include <vector>

namespace hostwarden::appsettings {

/// What the settings save applies to the running application. An empty member is a part that is not running
/// (yet) and is skipped.
struct AppSettingsCommandContext {
    AppSettingsStore store;
    std::filesystem::path data_root;
    std::shared_ptr<notify::SwappableNotify> notifier;
    /// The registered instances in registry order (`notifier_instance_list`).
    std::function<std::vector<notify::NotifierInstance>()> instance_list;
    /// Starts the pruning of metric samples for a new retention; not waited for.
    std::function<void(std::uint32_t retention_days)> start_metrics_prune;
    /// Rebuilds the crash reporter's list of texts to redact from the file.
    std::function<void()> refresh_redaction_values;
    std::function<void(bool)> set_crash_reporting_enabled;
    /// The console-window mode the manager hands to server starts from now on.
    std::function<void(ConsoleWindowMode)> set_console_window_mode;
    /// The scheduler's backup folder and keep_last, given only when they change.
    std::function<void(std::filesystem::path backup_root, std::uint32_t keep_last)> set_schedule_context;
    std::shared_ptr<autostart::LaunchAtLogin> launch_at_login;
};

/// Reads `app.json` on the blocking pool under the store's lock; a failure is to_cmd_err under `command`.
boost::asio::awaitable<CommandResult<AppSettings>> load_off_thread(AppSettingsStore store, std::string command);

/// The settings the pane edits, built from a request: metrics retention within 1 to 365, an empty backup
/// folder as none, no instances, EULA record or unknown keys.
AppSettings edited_settings_from_dto(types::AppSettingsDto const&);

boost::asio::awaitable<CommandResult<types::AppSettingsDto>> appsettings_get(AppSettingsStore store);

/// Saves the edited settings (keeping the file's instances, EULA record and unknown keys) and applies them.
boost::asio::awaitable<CommandResult<types::AppSettingsDto>> appsettings_save(AppSettingsCommandContext context, types::AppSettingsDto settings);

/// Records this build's EULA as accepted now. Blocking: file work in the calling task.
CommandResult<types::AppSettingsDto> eula_accept(AppSettingsStore const& store);

} // namespace hostwarden::appsettings
