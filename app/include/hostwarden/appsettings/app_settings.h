#pragma once

// The operator's application-wide choices as `app.json` holds them. Every key the program does not know is kept
// in `extra` and written back, so a newer or older build's additions survive a save.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <ward/core/model/instance_spec.h>

namespace hostwarden::appsettings {

using ward::core::ConsoleWindowMode;

/// Keys the record does not know, with their values as read; kept in ascending byte order of the names.
using ExtraKeys = std::map<std::string, nlohmann::json>;

/// The version of the EULA this build asks the operator to accept.
inline constexpr std::string_view EULA_VERSION = "1.2";
/// Format version this build writes, and the highest it reads.
inline constexpr std::uint32_t app_settings_schema_version = 1;
inline constexpr std::string_view app_settings_file_name = "app.json";

/// Preferences of one instance, keyed in `AppSettings::instances` by the instance's id text.
struct InstancePrefs {
    bool auto_restart { true };
    std::optional<std::string> webhook_override;
    bool notify_crash { true };
    bool notify_update { true };
    bool notify_backup { true };
    bool notify_joins { false };
    /// Release tag of the PalDefender plug-in this application installed into the instance.
    std::optional<std::string> paldefender_tag;
    ExtraKeys extra;

    bool operator==(InstancePrefs const&) const = default;
};

/// The recorded acceptance of the EULA.
struct EulaAcceptance {
    std::string version;
    /// Milliseconds since 1970-01-01 00:00 UTC.
    std::uint64_t at_utc_ms { 0 };
    ExtraKeys extra;

    bool operator==(EulaAcceptance const&) const = default;
};

/// The whole of `app.json`; the defaults are the values of a missing key.
struct AppSettings {
    std::uint32_t schema_version { app_settings_schema_version };
    std::optional<std::string> discord_webhook_url;
    bool notifications_enabled { true };
    /// Null: the `backups` folder of the data folder (see folders::effective_backup_root).
    std::optional<std::filesystem::path> backup_root;
    std::uint32_t keep_last { 10 };
    std::uint32_t metrics_retention_days { 30 };
    /// 0 switches the remote build watch off.
    std::uint32_t update_check_minutes { 30 };
    bool auto_firewall { true };
    /// The IP literal the LAN probe connects towards (no packet is sent); none: the built-in public address.
    /// Written only when set.
    std::optional<std::string> lan_probe_target;
    bool beta_channel { false };
    bool auto_update_check { true };
    bool crash_reports { false };
    bool analytics { false };
    bool launch_at_startup { false };
    bool auto_start_servers { false };
    ConsoleWindowMode console_window_mode { ConsoleWindowMode::Hidden };
    std::map<std::string, InstancePrefs> instances;
    std::optional<EulaAcceptance> eula_accepted;
    ExtraKeys extra;

    /// True when no acceptance is recorded or it names another EULA version than this build's.
    bool needs_eula_acceptance() const;

    bool operator==(AppSettings const&) const = default;
};

/// The entry of one instance for change, inserting the default entry first when there is none.
InstancePrefs& instance_prefs_or_default(std::map<std::string, InstancePrefs>& instances, std::string_view instance_id);

/// "hidden", "minimised" or "normal".
std::string_view console_window_mode_name(ConsoleWindowMode);
/// The mode of an exact lower-case name.
std::optional<ConsoleWindowMode> console_window_mode_from_name(std::string_view);

} // namespace hostwarden::appsettings
