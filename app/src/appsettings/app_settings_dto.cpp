#include <hostwarden/appsettings/app_settings_dto.h>

#include <fmt/format.h>
#include <filesystem>
#include <array>
#include <hostwarden/wire/value_reader.h>
#include "appsettings/form_fields.h"
#include <ward/rt/json.h>
#include <ward/rt/utf8.h>

namespace hostwarden::types {

AppSettingsDto app_settings_to_dto(appsettings::AppSettings const& settings)
{
    AppSettingsDto dto;
    appsettings::for_each_form_field([&](auto const& field, std::size_t) { appsettings::carry(settings.*field.stored, dto.*field.shown); });
    dto.eula_acceptance_required = settings.needs_eula_acceptance();
    return dto;
}

namespace {

nlohmann::ordered_json shown_json(bool value) { return value; }
nlohmann::ordered_json shown_json(std::uint32_t value) { return value; }
nlohmann::ordered_json shown_json(std::optional<std::string> const& text) { return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr); }
nlohmann::ordered_json shown_json(appsettings::ConsoleWindowMode mode) { return appsettings::console_window_mode_name(mode); }

} // namespace

nlohmann::ordered_json app_settings_dto_json(AppSettingsDto const& dto)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    appsettings::for_each_form_field([&](auto const& field, std::size_t) { out[std::string { field.name }] = shown_json(dto.*field.shown); });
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

// Reads one member into its place; the failure text, empty when the value was taken.
template<typename T>
std::string take(ReadResult<T> result, T& target)
{
    if (!result)
        return std::move(result).error();
    target = std::move(*result);
    return {};
}
std::string read_into(nlohmann::json const& value, bool& target) { return take(wire::read_bool(value), target); }
std::string read_into(nlohmann::json const& value, std::uint32_t& target) { return take(wire::read_uint<std::uint32_t>(value, "u32"), target); }
std::string read_into(nlohmann::json const& value, std::optional<std::string>& target) { return take(read_nullable_string(value), target); }
std::string read_into(nlohmann::json const& value, appsettings::ConsoleWindowMode& target) { return take(read_console_window_mode(value), target); }

} // namespace

std::expected<AppSettingsDto, std::string> read_app_settings_dto(nlohmann::json const& value)
{
    // The form's order: the array form gives the members in this order, the first five required; last the EULA flag.
    static constexpr auto fields = [] {
        std::array<std::string_view, appsettings::form_field_count + 1> names {};
        appsettings::for_each_form_field([&](auto const& field, std::size_t index) { names[index] = field.name; });
        names[appsettings::form_field_count] = "eula_acceptance_required";
        return names;
    }();
    static constexpr std::size_t required_members = 5;
    auto reader = wire::RecordReader::of(value, "AppSettingsDto", fields, required_members);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    AppSettingsDto dto;
    std::string failure;
    appsettings::for_each_form_field([&](auto const& field, std::size_t index) {
        if (auto const* member = reader->at(index); member && failure.empty())
            failure = read_into(*member, dto.*field.shown);
    });
    if (auto const* member = reader->at(appsettings::form_field_count); member && failure.empty())
        failure = read_into(*member, dto.eula_acceptance_required);
    if (!failure.empty())
        return std::unexpected(std::move(failure));
    constexpr std::size_t required_fields[] = { appsettings::form_field_index("notifications_enabled"), appsettings::form_field_index("keep_last"),
                                                appsettings::form_field_index("metrics_retention_days") };
    for (auto const required : required_fields)
        if (!reader->at(required))
            return std::unexpected(reader->required(required).error());
    // A cleared folder means "none", whatever blanks it still holds. A blank webhook is kept as sent: every reader
    // of it trims it and takes blank for no webhook.
    if (dto.backup_root && ward::rt::utf8::trim_white_space(*dto.backup_root).empty())
        dto.backup_root.reset();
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
