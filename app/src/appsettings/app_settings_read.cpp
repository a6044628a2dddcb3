#include <hostwarden/appsettings/app_settings_file.h>

#include <cerrno>
#include <fmt/format.h>
#include <initializer_list>
#include <sys/stat.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/json.h>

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

ExtraKeys unknown_keys(Json const& object, std::initializer_list<std::string_view> known)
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
    prefs.extra = unknown_keys(value, { "auto_restart", "webhook_override", "notify_crash", "notify_update", "notify_backup",
                                        "notify_joins", "paldefender_tag" });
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
    eula.extra = unknown_keys(reader.value(), { "version", "at_utc_ms" });
    return std::optional<EulaAcceptance> { std::move(eula) };
}

CoreErrorOr<AppSettings> read_settings(Json const& value)
{
    auto top = TRY(as_core(ObjectReader::of(value)));
    AppSettings settings;
    settings.schema_version = TRY(as_core(top.integer<std::uint32_t>("schema_version")));

    std::optional<CoreError> failure;
    read_text(top, "discord_webhook_url", settings.discord_webhook_url, failure);
    read_bool(top, "notifications_enabled", settings.notifications_enabled, failure);
    std::optional<std::string> backup_root;
    read_text(top, "backup_root", backup_root, failure);
    read_u32(top, "keep_last", settings.keep_last, failure);
    read_u32(top, "metrics_retention_days", settings.metrics_retention_days, failure);
    read_u32(top, "update_check_minutes", settings.update_check_minutes, failure);
    read_bool(top, "auto_firewall", settings.auto_firewall, failure);
    read_text(top, "lan_probe_target", settings.lan_probe_target, failure);
    read_bool(top, "beta_channel", settings.beta_channel, failure);
    read_bool(top, "auto_update_check", settings.auto_update_check, failure);
    read_bool(top, "crash_reports", settings.crash_reports, failure);
    read_bool(top, "analytics", settings.analytics, failure);
    read_bool(top, "launch_at_startup", settings.launch_at_startup, failure);
    read_bool(top, "auto_start_servers", settings.auto_start_servers, failure);
    if (failure)
        return fail(std::move(*failure));
    if (backup_root)
        settings.backup_root = std::filesystem::path { *backup_root };

    if (auto const* mode = top.find("console_window_mode"))
        settings.console_window_mode = TRY(read_console_window_mode(*mode));

    if (top.has("instances")) {
        auto instances = TRY(as_core(top.object("instances")));
        for (auto const& [id, entry] : instances.value().items())
            settings.instances.insert_or_assign(id, TRY(read_instance_prefs(entry, instances.path_of(id))));
    }
    settings.eula_accepted = TRY(read_eula(top));

    settings.extra = unknown_keys(value, { "schema_version", "discord_webhook_url", "notifications_enabled", "backup_root",
                                           "keep_last", "metrics_retention_days", "update_check_minutes", "auto_firewall",
                                           "lan_probe_target", "beta_channel", "auto_update_check", "crash_reports", "analytics",
                                           "launch_at_startup", "auto_start_servers", "console_window_mode", "instances",
                                           "eula_accepted" });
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
    auto value = TRY(as_core(ward::rt::json::parse(text, ward::rt::json::Duplicates::Allow)));
    if (auto version = newer_schema_version(value)) {
        auto shown = path.string();
        return fail(CoreError::invalid_spec(fmt::format(
            "{} was created by a newer Hostwarden (settings format {}, this build reads up to {}). Reinstall the version of "
            "Hostwarden that wrote it, or a newer one, and it will open. If you would rather start over, delete {} to reset "
            "settings — this discards EULA acceptance and you will be asked to accept again.",
            shown, *version, app_settings_schema_version, shown)).with_cause(ward::core::ErrorCause::NewerFormat));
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
