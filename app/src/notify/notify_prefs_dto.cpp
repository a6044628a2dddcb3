/*
 * Converts notification preferences between JSON and NotifyPrefsDto, and copies them out of the
 * saved InstancePrefs. Text input passes a duplicate-key scan and the JSON parser before the value
 * reader sees it, and a failure at each stage comes back as an error string. The order
 * webhook_override, crash, update, backup, joins is repeated in the reader, the writer and the
 * positional copy, so a new member has to be added to each of them.
 */
#include <fmt/format.h>
#include <hostwarden/notify/notify_prefs_dto.h>
#include <array>
#include <hostwarden/wire/duplicate_keys.h>
#include <hostwarden/wire/value_reader.h>
#include <ward/rt/json.h>

namespace hostwarden::notify {

std::expected<NotifyPrefsDto, std::string> read_notify_prefs_dto(nlohmann::json const& value)
{
    // Every member has a default, so an empty object or a short array reads.
    static constexpr std::array<std::string_view, 5> fields { "webhook_override", "crash", "update", "backup", "joins" };
    auto reader = wire::RecordReader::of(value, "NotifyPrefsDto", fields, 0);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    NotifyPrefsDto dto;
    // A missing member and an explicit null both leave the optional unset.
    if (auto const* over = reader->at(0); over && !over->is_null()) {
        auto text = wire::read_string(*over);
        if (!text)
            return std::unexpected(std::move(text).error());
        dto.webhook_override = std::move(*text);
    }
    bool NotifyPrefsDto::* const toggles[] = { &NotifyPrefsDto::crash, &NotifyPrefsDto::update, &NotifyPrefsDto::backup, &NotifyPrefsDto::joins };
    for (std::size_t i = 1; i < fields.size(); ++i) {
        auto const* member = reader->at(i);
        if (!member)
            continue;
        auto flag = wire::read_bool(*member);
        if (!flag)
            return std::unexpected(std::move(flag).error());
        // fields[0] is the string member, so the toggles lag by one: i = 2 is "update" and sets
        // toggles[1].
        dto.*toggles[i - 1] = *flag;
    }
    return dto;
}

std::expected<NotifyPrefsDto, std::string> read_notify_prefs_dto_text(std::string_view text)
{
    // Scanned before parsing so that the error can name the repeated key.
    if (auto repeated = wire::first_duplicate_key(text))
        return std::unexpected(wire::duplicate_field_text(repeated->key));
    auto value = ward::rt::json::parse(text, ward::rt::json::Duplicates::Refuse);
    if (!value)
        return std::unexpected(value.error().message);
    return read_notify_prefs_dto(*value);
}

nlohmann::ordered_json notify_prefs_dto_json(NotifyPrefsDto const& dto)
{
    nlohmann::ordered_json out;
    // Unset is written as null, which read_notify_prefs_dto takes back as unset.
    out["webhook_override"] = dto.webhook_override ? nlohmann::ordered_json(*dto.webhook_override) : nlohmann::ordered_json(nullptr);
    out["crash"] = dto.crash;
    out["update"] = dto.update;
    out["backup"] = dto.backup;
    out["joins"] = dto.joins;
    return out;
}

NotifyPrefsDto notify_prefs_dto_of(appsettings::InstancePrefs const& prefs)
{
    // Filled by position: with four bools in a row, a swapped pair would still compile.
    return { prefs.webhook_override, prefs.notify_crash, prefs.notify_update, prefs.notify_backup, prefs.notify_joins };
}

} // namespace hostwarden::notify
