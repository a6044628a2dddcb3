#pragma once

// The application settings as the front end's settings pane sends and receives them.

#include <cstdint>
#include <expected>
#include <hostwarden/appsettings/app_settings.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace hostwarden::types {

using ConsoleWindowModeDto = appsettings::ConsoleWindowMode;

/// Members in their JSON order.
struct AppSettingsDto {
    std::optional<std::string> discord_webhook_url;
    bool notifications_enabled { true };
    /// The configured folder as text, null when none is configured (not the effective folder).
    std::optional<std::string> backup_root;
    std::uint32_t keep_last { 10 };
    std::uint32_t metrics_retention_days { 30 };
    std::uint32_t update_check_minutes { 30 };
    bool auto_firewall { true };
    bool beta_channel { false };
    bool auto_update_check { true };
    bool crash_reports { false };
    bool analytics { false };
    bool launch_at_startup { false };
    bool auto_start_servers { false };
    ConsoleWindowModeDto console_window_mode { ConsoleWindowModeDto::Hidden };
    /// Computed for every answer; a request's value is never used.
    bool eula_acceptance_required { true };

    bool operator==(AppSettingsDto const&) const = default;
};

/// `app_settings_to_dto`.
AppSettingsDto app_settings_to_dto(appsettings::AppSettings const&);

/// The JSON object of a response, in member order.
nlohmann::ordered_json app_settings_dto_json(AppSettingsDto const&);

/// A request's `settings`: `notifications_enabled`, `keep_last` and `metrics_retention_days` are required, the
/// others take their defaults, unknown keys are ignored; also an array of the members in declaration order (at
/// least the first five). The failure is the record reader's text ("missing field `keep_last`", "invalid type: …").
std::expected<AppSettingsDto, std::string> read_app_settings_dto(nlohmann::json const& value);

} // namespace hostwarden::types
