#include <fmt/format.h>
#include <hostwarden/notify/notify_prefs_dto.h>
#include <ward/rt/json.h>

namespace hostwarden::notify {

namespace {

using Json = nlohmann::json;

std::unexpected<std::string> refuse(std::string sentence) { return std::unexpected(std::move(sentence)); }

std::expected<bool, std::string> toggle(Json const& value, std::string_view key)
{
    if (!value.is_boolean())
        return refuse(fmt::format("`{}` must be a boolean, not {}.", key, ward::rt::json::type_phrase(value)));
    return value.get<bool>();
}

std::expected<std::optional<std::string>, std::string> override_of(Json const& value)
{
    if (value.is_null())
        return std::optional<std::string> {};
    if (!value.is_string())
        return refuse(fmt::format("`webhook_override` must be a string or null, not {}.", ward::rt::json::type_phrase(value)));
    return std::optional<std::string> { value.get<std::string>() };
}

} // namespace

std::expected<NotifyPrefsDto, std::string> read_notify_prefs_dto(Json const& value)
{
    NotifyPrefsDto dto;
    bool NotifyPrefsDto::* const toggles[] = { &NotifyPrefsDto::crash, &NotifyPrefsDto::update, &NotifyPrefsDto::backup, &NotifyPrefsDto::joins };
    constexpr std::string_view names[] = { "crash", "update", "backup", "joins" };
    if (value.is_array()) {
        if (value.size() != 5)
            return refuse(fmt::format("notification preferences as a list must hold 5 values, not {}.", value.size()));
        auto over = override_of(value[0]);
        if (!over)
            return refuse(over.error());
        dto.webhook_override = std::move(*over);
        for (std::size_t i = 0; i < 4; ++i) {
            auto flag = toggle(value[i + 1], names[i]);
            if (!flag)
                return refuse(flag.error());
            dto.*toggles[i] = *flag;
        }
        return dto;
    }
    if (!value.is_object())
        return refuse(fmt::format("notification preferences must be an object, not {}.", ward::rt::json::type_phrase(value)));
    if (auto it = value.find("webhook_override"); it != value.end()) {
        auto over = override_of(*it);
        if (!over)
            return refuse(over.error());
        dto.webhook_override = std::move(*over);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (auto it = value.find(names[i]); it != value.end()) {
            auto flag = toggle(*it, names[i]);
            if (!flag)
                return refuse(flag.error());
            dto.*toggles[i] = *flag;
        }
    }
    return dto;
}

std::expected<NotifyPrefsDto, std::string> read_notify_prefs_dto_text(std::string_view text)
{
    auto value = ward::rt::json::parse(text, ward::rt::json::Duplicates::Refuse);
    if (!value)
        return refuse(value.error().message);
    return read_notify_prefs_dto(*value);
}

nlohmann::ordered_json notify_prefs_dto_json(NotifyPrefsDto const& dto)
{
    nlohmann::ordered_json out;
    out["webhook_override"] = dto.webhook_override ? nlohmann::ordered_json(*dto.webhook_override) : nlohmann::ordered_json(nullptr);
    out["crash"] = dto.crash;
    out["update"] = dto.update;
    out["backup"] = dto.backup;
    out["joins"] = dto.joins;
    return out;
}

NotifyPrefsDto notify_prefs_dto_of(appsettings::InstancePrefs const& prefs)
{
    return { prefs.webhook_override, prefs.notify_crash, prefs.notify_update, prefs.notify_backup, prefs.notify_joins };
}

} // namespace hostwarden::notify
