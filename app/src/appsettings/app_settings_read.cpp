#include <hostwarden/appsettings/app_settings_file.h>

#include <cerrno>
#include <fmt/format.h>
#include <span>
#include <vector>
#include <sys/stat.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/json.h>
#include <ward/rt/json_depth.h>
#include "appsettings/form_fields.h"

namespace hostwarden::appsettings {

using ward::core::CoreError;
using ward::core::CoreErrorOr;
using ward::core::fail;
using ward::rt::ErrorOr;
using ward::rt::json::Json;
using ward::rt::json::ObjectReader;

namespace {

// The reader's own messages are ward-rt's; every one of them is the serialisation error (not the I/O error that
// `TRY` would make of a bare `rt::Error`), so the readers unwrap with `TRY(as_core(…))`.
template<typename T>
CoreErrorOr<T> as_core(ErrorOr<T> value)
{
    if (!value)
        return fail(CoreError::json(std::move(value).error().message));
    return std::move(value).value();
}

void read_bool(ObjectReader const& reader, std::string_view key, bool& target, std::optional<CoreError>& failure)
{
    if (failure || !reader.has(key))
        return;
    auto value = as_core(reader.boolean(key));
    if (!value)
        failure = std::move(value).error();
    else
        target = *value;
}

void read_u32(ObjectReader const& reader, std::string_view key, std::uint32_t& target, std::optional<CoreError>& failure)
{
    if (failure || !reader.has(key))
        return;
    auto value = as_core(reader.integer<std::uint32_t>(key));
    if (!value)
        failure = std::move(value).error();
    else
        target = *value;
}

void read_text(ObjectReader const& reader, std::string_view key, std::optional<std::string>& target, std::optional<CoreError>& failure)
{
    if (failure)
        return;
    auto value = as_core(reader.nullable_string(key));
    if (!value)
        failure = std::move(value).error();
    else
        target = std::move(*value);
}

ExtraKeys unknown_keys(Json const& object, std::span<std::string_view const> known)
{
    ExtraKeys extra;
    for (auto const& [key, value] : object.items()) {
        bool is_known = false;
        for (auto name : known)
            is_known = is_known || name == key;
        if (!is_known)
            extra.emplace(key, value);
    }
    return extra;
}

CoreErrorOr<ConsoleWindowMode> read_console_window_mode(Json const& value)
{
    std::optional<std::string> name;
    if (value.is_string())
        name = value.get<std::string>();
    else if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        name = value.begin().key();
    if (!name)
        return fail(CoreError::json(fmt::format("\"console_window_mode\" must be \"hidden\", \"minimised\" or \"normal\", not {}.",
                                                ward::rt::json::type_phrase(value))));
    auto mode = console_window_mode_from_name(*name);
    if (!mode)
        return fail(CoreError::json(fmt::format("\"console_window_mode\" names an unknown mode \"{}\"; expected \"hidden\", \"minimised\" or \"normal\".", *name)));
    return *mode;
}

void read_stored(ObjectReader const& reader, std::string_view key, bool& target, std::optional<CoreError>& failure) { read_bool(reader, key, target, failure); }
void read_stored(ObjectReader const& reader, std::string_view key, std::uint32_t& target, std::optional<CoreError>& failure) { read_u32(reader, key, target, failure); }
void read_stored(ObjectReader const& reader, std::string_view key, std::optional<std::string>& target, std::optional<CoreError>& failure)
{
    read_text(reader, key, target, failure);
}
void read_stored(ObjectReader const& reader, std::string_view key, std::optional<std::filesystem::path>& target, std::optional<CoreError>& failure)
{
    std::optional<std::string> text;
    read_text(reader, key, text, failure);
    if (text)
        target = std::filesystem::path { *text };
}
void read_stored(ObjectReader const& reader, std::string_view key, ConsoleWindowMode& target, std::optional<CoreError>& failure)
{
    if (failure)
        return;
    if (auto const* value = reader.find(key)) {
        auto mode = read_console_window_mode(*value);
        if (!mode)
            failure = std::move(mode).error();
        else
            target = *mode;
    }
}

CoreErrorOr<InstancePrefs> read_instance_prefs(Json const& value, std::string path)
{
    auto reader = TRY(as_core(ObjectReader::of(value, std::move(path))));
    InstancePrefs prefs;
    std::optional<CoreError> failure;
    read_bool(reader, "auto_restart", prefs.auto_restart, failure);
    read_text(reader, "webhook_override", prefs.webhook_override, failure);
    read_bool(reader, "notify_crash", prefs.notify_crash, failure);
    read_bool(reader, "notify_update", prefs.notify_update, failure);
    read_bool(reader, "notify_backup", prefs.notify_backup, failure);
    read_bool(reader, "notify_joins", prefs.notify_joins, failure);
    read_text(reader, "paldefender_tag", prefs.paldefender_tag, failure);
    if (failure)
        return fail(std::move(*failure));
    static constexpr std::string_view prefs_keys[] { "auto_restart", "webhook_override", "notify_crash", "notify_update",
                                                     "notify_backup", "notify_joins", "paldefender_tag" };
    prefs.extra = unknown_keys(value, prefs_keys);
    return prefs;
}

CoreErrorOr<std::optional<EulaAcceptance>> read_eula(ObjectReader const& top)
{
    if (!top.has_value("eula_accepted"))
        return std::optional<EulaAcceptance> {};
    auto reader = TRY(as_core(top.object("eula_accepted")));
    EulaAcceptance eula;
    eula.version = TRY(as_core(reader.string("version")));
    eula.at_utc_ms = TRY(as_core(reader.integer<std::uint64_t>("at_utc_ms")));
    static constexpr std::string_view eula_keys[] { "version", "at_utc_ms" };
    eula.extra = unknown_keys(reader.value(), eula_keys);
    return std::optional<EulaAcceptance> { std::move(eula) };
}

CoreErrorOr<AppSettings> read_settings(Json const& value)
{
    auto top = TRY(as_core(ObjectReader::of(value)));
    AppSettings settings;
    settings.schema_version = TRY(as_core(top.integer<std::uint32_t>("schema_version")));

    std::optional<CoreError> failure;
    for_each_form_field([&](auto const& field, std::size_t) { read_stored(top, field.name, settings.*field.stored, failure); });
    read_text(top, "lan_probe_target", settings.lan_probe_target, failure);
    if (failure)
        return fail(std::move(*failure));

    if (top.has("instances")) {
        auto instances = TRY(as_core(top.object("instances")));
        for (auto const& [id, entry] : instances.value().items())
            settings.instances.insert_or_assign(id, TRY(read_instance_prefs(entry, instances.path_of(id))));
    }
    settings.eula_accepted = TRY(read_eula(top));

    settings.extra = unknown_keys(value, [] {
        std::vector<std::string_view> known { "schema_version", "lan_probe_target", "instances", "eula_accepted" };
        for_each_form_field([&](auto const& field, std::size_t) { known.push_back(field.name); });
        return known;
    }());
    return settings;
}

// A schema_version that is a non-negative JSON integer above what this build reads; anything else is left to
// the reader, which refuses it on its type.
std::optional<std::uint64_t> newer_schema_version(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto found = value.find("schema_version");
    if (found == value.end() || !found->is_number_integer())
        return std::nullopt;
    std::uint64_t version = 0;
    if (found->is_number_unsigned())
        version = found->get<std::uint64_t>();
    else if (auto signed_version = found->get<std::int64_t>(); signed_version >= 0)
        version = static_cast<std::uint64_t>(signed_version);
    if (version <= app_settings_schema_version)
        return std::nullopt;
    return version;
}

} // namespace

CoreErrorOr<AppSettings> app_settings_from_text(std::string_view text, std::filesystem::path const& path)
{
    // Before parsing: copying the unknown keys of a deeply nested file would recurse once per level.
    if (ward::rt::json::nests_deeper_than(text, ward::rt::json::max_read_depth))
        return fail(CoreError::json(fmt::format("{} nests arrays and objects more than {} levels deep; Hostwarden reads at most {} levels.",
                                                path.string(), ward::rt::json::max_read_depth, ward::rt::json::max_read_depth)));
    auto value = TRY(as_core(ward::rt::json::parse(text, ward::rt::json::Duplicates::Allow)));
    if (auto version = newer_schema_version(value)) {
        // The conclusion and the remedy first: the window shows the first 240 characters of a failure.
        return fail(CoreError::invalid_spec(fmt::format(
            "A newer Hostwarden wrote {}, so this build cannot open it: run that version or a newer one, or delete the file to reset "
            "the settings (the EULA is then asked again). Settings format {}; this build reads up to {}.",
            path.string(), *version, app_settings_schema_version)).with_cause(ward::core::ErrorCause::NewerFormat));
    }
    return read_settings(value);
}

CoreErrorOr<AppSettings> load_app_settings(std::filesystem::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        int saved = errno;
        // Only a file that is not there means "never saved". Anything else (access refused, an I/O error, a link
        // loop) may hide the operator's settings, and the defaults would overwrite them on the next save.
        if (saved == ENOENT || saved == ENOTDIR)
            return AppSettings {};
        return fail(CoreError::io(fmt::format("could not inspect {}: {}", path.string(), ward::rt::errno_text(saved)), saved));
    }
    auto bytes = TRY(ward::rt::read_file(path));
    return app_settings_from_text(bytes, path);
}

} // namespace hostwarden::appsettings
