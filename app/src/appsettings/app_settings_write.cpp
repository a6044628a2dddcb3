#include <hostwarden/appsettings/app_settings_file.h>

#include <ward/rt/atomic_file.h>
#include <ward/rt/json.h>
#include "appsettings/form_fields.h"

namespace hostwarden::appsettings {

using ward::core::CoreError;
using ward::core::CoreErrorOr;
using ward::core::fail;
using ward::rt::json::OrderedJson;

namespace {

OrderedJson text_or_null(std::optional<std::string> const& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); }

OrderedJson stored_json(bool value) { return value; }
OrderedJson stored_json(std::uint32_t value) { return value; }
OrderedJson stored_json(std::optional<std::string> const& text) { return text_or_null(text); }
OrderedJson stored_json(std::optional<std::filesystem::path> const& folder) { return folder ? OrderedJson(folder->string()) : OrderedJson(nullptr); }
OrderedJson stored_json(ConsoleWindowMode mode) { return console_window_mode_name(mode); }

// Extra keys come from a std::map, so they are already in ascending byte order.
void append_extra(OrderedJson& object, ExtraKeys const& extra)
{
    for (auto const& [key, value] : extra)
        object[key] = OrderedJson(value);
}

OrderedJson instance_prefs_json(InstancePrefs const& prefs)
{
    OrderedJson entry = OrderedJson::object();
    entry["auto_restart"] = prefs.auto_restart;
    entry["webhook_override"] = text_or_null(prefs.webhook_override);
    entry["notify_crash"] = prefs.notify_crash;
    entry["notify_update"] = prefs.notify_update;
    entry["notify_backup"] = prefs.notify_backup;
    entry["notify_joins"] = prefs.notify_joins;
    entry["paldefender_tag"] = text_or_null(prefs.paldefender_tag);
    append_extra(entry, prefs.extra);
    return entry;
}

bool is_valid_utf8(std::string const& text)
{
    try {
        (void)OrderedJson(text).dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
        return true;
    } catch (OrderedJson::exception const&) {
        return false;
    }
}

} // namespace

CoreErrorOr<std::string> render_app_settings(AppSettings const& settings)
{
    if (settings.backup_root && !is_valid_utf8(settings.backup_root->string()))
        return fail(CoreError::json("path contains invalid UTF-8 characters"));

    OrderedJson out = OrderedJson::object();
    out["schema_version"] = settings.schema_version;
    for_each_form_field([&](auto const& field, std::size_t) {
        out[std::string { field.name }] = stored_json(settings.*field.stored);
        // Where the file has always had it, so a file written again keeps its order.
        if (field.name == "auto_firewall" && settings.lan_probe_target)
            out["lan_probe_target"] = *settings.lan_probe_target;
    });
    OrderedJson instances = OrderedJson::object();
    for (auto const& [id, prefs] : settings.instances)
        instances[id] = instance_prefs_json(prefs);
    out["instances"] = std::move(instances);
    if (settings.eula_accepted) {
        OrderedJson eula = OrderedJson::object();
        eula["version"] = settings.eula_accepted->version;
        eula["at_utc_ms"] = settings.eula_accepted->at_utc_ms;
        append_extra(eula, settings.eula_accepted->extra);
        out["eula_accepted"] = std::move(eula);
    } else {
        out["eula_accepted"] = nullptr;
    }
    append_extra(out, settings.extra);

    try {
        return out.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (OrderedJson::exception const& error) {
        return fail(CoreError::json(fmt::format("the settings cannot be written as JSON: {}", error.what())));
    }
}

CoreErrorOr<void> save_app_settings(std::filesystem::path const& path, AppSettings const& settings)
{
    auto bytes = TRY(render_app_settings(settings));
    std::error_code ignored;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ignored);
    // Owner-only: the file holds the notification webhook addresses, which are secrets.
    TRY_VOID(ward::rt::write_file_atomically(path, bytes, { .mode = 0600 }));
    return {};
}

} // namespace hostwarden::appsettings
