#include <hostwarden/appsettings/app_settings_dto.h>

#include <fmt/format.h>
#include <filesystem>
#include <hostwarden/wire/value_reader.h>
#include <ward/rt/json.h>
#include <ward/rt/utf8.h>

namespace hostwarden::types {

using ward::rt::json::ObjectReader;

AppSettingsDto app_settings_to_dto(appsettings::AppSettings const& settings)
{
    return AppSettingsDto {
        .discord_webhook_url = settings.discord_webhook_url,
        .notifications_enabled = settings.notifications_enabled,
        .backup_root = settings.backup_root ? std::optional<std::string> { settings.backup_root->string() } : std::nullopt,
        .keep_last = settings.keep_last,
        .metrics_retention_days = settings.metrics_retention_days,
        .update_check_minutes = settings.update_check_minutes,
        .auto_firewall = settings.auto_firewall,
        .beta_channel = settings.beta_channel,
        .auto_update_check = settings.auto_update_check,
        .crash_reports = settings.crash_reports,
        .analytics = settings.analytics,
        .launch_at_startup = settings.launch_at_startup,
        .auto_start_servers = settings.auto_start_servers,
        .console_window_mode = settings.console_window_mode,
        .eula_acceptance_required = settings.needs_eula_acceptance(),
    };
}

nlohmann::ordered_json app_settings_dto_json(AppSettingsDto const& dto)
{
    auto text_or_null = [](std::optional<std::string> const& text) { return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr); };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["discord_webhook_url"] = text_or_null(dto.discord_webhook_url);
    out["notifications_enabled"] = dto.notifications_enabled;
    out["backup_root"] = text_or_null(dto.backup_root);
    out["keep_last"] = dto.keep_last;
    out["metrics_retention_days"] = dto.metrics_retention_days;
    out["update_check_minutes"] = dto.update_check_minutes;
    out["auto_firewall"] = dto.auto_firewall;
    out["beta_channel"] = dto.beta_channel;
    out["auto_update_check"] = dto.auto_update_check;
    out["crash_reports"] = dto.crash_reports;
    out["analytics"] = dto.analytics;
    out["launch_at_startup"] = dto.launch_at_startup;
    out["auto_start_servers"] = dto.auto_start_servers;
    out["console_window_mode"] = appsettings::console_window_mode_name(dto.console_window_mode);
    out["eula_acceptance_required"] = dto.eula_acceptance_required;
    return out;
}

std::expected<AppSettingsDto, std::string> read_app_settings_dto(nlohmann::json const& value)
{
    auto reader = ObjectReader::of(value);
    if (!reader)
        return std::unexpected(reader.error().message);
    std::string failure;
    auto take = [&](auto result, auto& target) {
        if (!failure.empty())
            return;
        if (!result)
            failure = result.error().message;
        else
            target = std::move(*result);
    };
    AppSettingsDto dto;
    take(reader->nullable_string("discord_webhook_url"), dto.discord_webhook_url);
    take(reader->boolean("notifications_enabled"), dto.notifications_enabled);
    take(reader->nullable_string("backup_root"), dto.backup_root);
    take(reader->integer<std::uint32_t>("keep_last"), dto.keep_last);
    take(reader->integer<std::uint32_t>("metrics_retention_days"), dto.metrics_retention_days);
    take(reader->integer_or<std::uint32_t>("update_check_minutes", 30), dto.update_check_minutes);
    take(reader->boolean_or("auto_firewall", true), dto.auto_firewall);
    take(reader->boolean_or("beta_channel", false), dto.beta_channel);
    take(reader->boolean_or("auto_update_check", true), dto.auto_update_check);
    take(reader->boolean_or("crash_reports", false), dto.crash_reports);
    take(reader->boolean_or("analytics", false), dto.analytics);
    take(reader->boolean_or("launch_at_startup", false), dto.launch_at_startup);
    take(reader->boolean_or("auto_start_servers", false), dto.auto_start_servers);
    if (!failure.empty())
        return std::unexpected(failure);
    // A field the operator cleared means "none", whatever blanks it still holds.
    for (auto* text : { &dto.discord_webhook_url, &dto.backup_root })
        if (*text && ward::rt::utf8::trim_white_space(**text).empty())
            text->reset();
    if (dto.backup_root)
        if (auto problem = wire::path_text_problem(*dto.backup_root))
            return std::unexpected(fmt::format("\"backup_root\": {}.", *problem));
    // A relative folder would resolve against whatever the working directory happens to be.
    if (dto.backup_root && !std::filesystem::path { *dto.backup_root }.is_absolute())
        return std::unexpected(std::string { "\"backup_root\" must be an absolute path." });
    if (auto const* mode = reader->find("console_window_mode")) {
        std::optional<std::string> name;
        if (mode->is_string())
            name = mode->get<std::string>();
        else if (mode->is_object() && mode->size() == 1 && mode->begin().value().is_null())
            name = mode->begin().key();
        auto parsed = name ? appsettings::console_window_mode_from_name(*name) : std::nullopt;
        if (!parsed)
            return std::unexpected(std::string { "\"console_window_mode\" must be \"hidden\", \"minimised\" or \"normal\"." });
        dto.console_window_mode = *parsed;
    }
    if (auto const* required = reader->find("eula_acceptance_required"); required && !required->is_boolean())
        return std::unexpected(std::string { "\"eula_acceptance_required\" must be a boolean." });
    // Never taken from a request: the back end computes it for every answer.
    dto.eula_acceptance_required = true;
    return dto;
}

} // namespace hostwarden::types
