#pragma once
// The settings the settings form edits, once: each one's JSON name, its member in `app.json`'s record and its
// member in the form's record, in the form's JSON order. Reading, answering and saving the form all walk this
// table, so a new setting is one line here (and its members).

#include <filesystem>
#include <hostwarden/appsettings/app_settings.h>
#include <hostwarden/appsettings/app_settings_dto.h>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace hostwarden::appsettings {

template<typename Stored, typename Shown>
struct FormField {
    std::string_view name;
    Stored AppSettings::* stored;
    Shown types::AppSettingsDto::* shown;
};

using Dto = types::AppSettingsDto;

inline constexpr auto form_fields = std::tuple {
    FormField { "discord_webhook_url", &AppSettings::discord_webhook_url, &Dto::discord_webhook_url },
    FormField { "notifications_enabled", &AppSettings::notifications_enabled, &Dto::notifications_enabled },
    FormField { "backup_root", &AppSettings::backup_root, &Dto::backup_root },
    FormField { "keep_last", &AppSettings::keep_last, &Dto::keep_last },
    FormField { "metrics_retention_days", &AppSettings::metrics_retention_days, &Dto::metrics_retention_days },
    FormField { "update_check_minutes", &AppSettings::update_check_minutes, &Dto::update_check_minutes },
    FormField { "auto_firewall", &AppSettings::auto_firewall, &Dto::auto_firewall },
    FormField { "beta_channel", &AppSettings::beta_channel, &Dto::beta_channel },
    FormField { "auto_update_check", &AppSettings::auto_update_check, &Dto::auto_update_check },
    FormField { "crash_reports", &AppSettings::crash_reports, &Dto::crash_reports },
    FormField { "analytics", &AppSettings::analytics, &Dto::analytics },
    FormField { "launch_at_startup", &AppSettings::launch_at_startup, &Dto::launch_at_startup },
    FormField { "auto_start_servers", &AppSettings::auto_start_servers, &Dto::auto_start_servers },
    FormField { "console_window_mode", &AppSettings::console_window_mode, &Dto::console_window_mode },
};

inline constexpr std::size_t form_field_count = std::tuple_size_v<std::remove_cvref_t<decltype(form_fields)>>;

/// Calls `visit(field, index)` for every field, in order.
template<typename Visit>
constexpr void for_each_form_field(Visit&& visit)
{
    [&]<std::size_t... index>(std::index_sequence<index...>) {
        (visit(std::get<index>(form_fields), index), ...);
    }(std::make_index_sequence<form_field_count> {});
}

/// The field's place in the table; the count when no field has the name.
constexpr std::size_t form_field_index(std::string_view name)
{
    std::size_t found = form_field_count;
    for_each_form_field([&](auto const& field, std::size_t index) {
        if (field.name == name)
            found = index;
    });
    return found;
}

/// A value carried between the two records; the folder is text in the form, and an empty text is no folder.
template<typename T>
void carry(T const& from, T& to)
{
    to = from;
}
inline void carry(std::optional<std::filesystem::path> const& from, std::optional<std::string>& to)
{
    to = from ? std::optional<std::string> { from->string() } : std::nullopt;
}
inline void carry(std::optional<std::string> const& from, std::optional<std::filesystem::path>& to)
{
    to = from && !from->empty() ? std::optional<std::filesystem::path> { *from } : std::nullopt;
}

} // namespace hostwarden::appsettings
