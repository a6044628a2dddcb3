#include <hostwarden/appsettings/app_settings_dto.h>

#include <fmt/format.h>
#include <filesystem>
#include <array>
#include <hostwarden/wire/value_reader.h>
#include <ward/rt/json.h>
#include <ward/rt/utf8.h>

namespace hostwarden::types {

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

namespace {

using wire::ReadResult;

ReadResult<std::optional<std::string>> read_nullable_string(nlohmann::json const& value)
{
    if (value.is_null())
        return std::optional<std::string> {};
    auto text = wire::read_string(value);
    if (!text)
        return std::unexpected(std::move(text).error());
    return std::optional<std::string> { std::move(*text) };
}

/// A `ConsoleWindowModeDto`: one of the three names, or an object whose only key is one of them with null.
ReadResult<appsettings::ConsoleWindowMode> read_console_window_mode(nlohmann::json const& value)
{
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object()) {
        if (value.size() != 1)
            return std::unexpected(std::string { "invalid value: map, expected map with a single key" });
        name = value.begin().key();
        if (!value.begin().value().is_null())
            return std::unexpected(wire::invalid_type(value.begin().value(), "unit variant"));
    } else {
        return std::unexpected(wire::invalid_type(value, "string or map"));
    }
    auto mode = appsettings::console_window_mode_from_name(name);
    if (!mode)
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `hidden`, `minimised`, `normal`", name));
    return *mode;
}

} // namespace

std::expected<AppSettingsDto, std::string> read_app_settings_dto(nlohmann::json const& value)
{
    // Declaration order: the array form gives the members in this order, the first five required.
    static constexpr std::array<std::string_view, 15> fields { "discord_webhook_url", "notifications_enabled", "backup_root", "keep_last",
        "metrics_retention_days", "update_check_minutes", "auto_firewall", "beta_channel", "auto_update_check", "crash_reports", "analytics",
        "launch_at_startup", "auto_start_servers", "console_window_mode", "eula_acceptance_required" };
    static constexpr std::size_t required_members = 5;
    auto reader = wire::RecordReader::of(value, "AppSettingsDto", fields, required_members);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    AppSettingsDto dto;
    bool* const toggles[] = { &dto.auto_firewall, &dto.beta_channel, &dto.auto_update_check, &dto.crash_reports, &dto.analytics,
        &dto.launch_at_startup, &dto.auto_start_servers };
    std::uint32_t* const counts[] = { &dto.keep_last, &dto.metrics_retention_days, &dto.update_check_minutes };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto const* member = reader->at(i);
        if (!member)
            continue;
        std::string failure;
        auto take = [&](auto result, auto& target) {
            if (result)
                target = std::move(*result);
            else
                failure = std::move(result).error();
        };
        if (i == 0)
            take(read_nullable_string(*member), dto.discord_webhook_url);
        else if (i == 1)
            take(wire::read_bool(*member), dto.notifications_enabled);
        else if (i == 2)
            take(read_nullable_string(*member), dto.backup_root);
        else if (i <= 5)
            take(wire::read_uint<std::uint32_t>(*member, "u32"), *counts[i - 3]);
        else if (i <= 12)
            take(wire::read_bool(*member), *toggles[i - 6]);
        else if (i == 13)
            take(read_console_window_mode(*member), dto.console_window_mode);
        else
            take(wire::read_bool(*member), dto.eula_acceptance_required);
        if (!failure.empty())
            return std::unexpected(std::move(failure));
    }
    constexpr std::size_t required_fields[] = { 1, 3, 4 };
    for (auto const required : required_fields)
        if (!reader->at(required))
            return std::unexpected(reader->required(required).error());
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
    // Never taken from a request: the back end computes it for every answer.
    dto.eula_acceptance_required = true;
    return dto;
}

} // namespace hostwarden::types
