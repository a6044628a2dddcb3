#include <hostwarden/appsettings/app_settings_store.h>

#include <hostwarden/appsettings/app_settings_file.h>
#include "appsettings/form_fields.h"

namespace hostwarden::appsettings {

using ward::core::CoreErrorOr;
using ward::core::fail;

AppSettingsStore::AppSettingsStore(std::filesystem::path path)
    : m_path(std::move(path))
    , m_lock(std::make_shared<std::mutex>())
{
}

CoreErrorOr<AppSettings> AppSettingsStore::load() const
{
    std::scoped_lock lock { *m_lock };
    return load_app_settings(m_path);
}

CoreErrorOr<AppSettings> AppSettingsStore::modify(std::function<void(AppSettings&)> const& change) const
{
    std::scoped_lock lock { *m_lock };
    auto settings = load_app_settings(m_path);
    if (!settings)
        return fail(std::move(settings).error());
    change(*settings);
    auto saved = save_app_settings(m_path, *settings);
    if (!saved)
        return fail(std::move(saved).error());
    return settings;
}

CoreErrorOr<bool> AppSettingsStore::modify_if(std::function<bool(AppSettings&)> const& change) const
{
    std::scoped_lock lock { *m_lock };
    auto settings = load_app_settings(m_path);
    if (!settings)
        return fail(std::move(settings).error());
    if (!change(*settings))
        return false;
    auto saved = save_app_settings(m_path, *settings);
    if (!saved)
        return fail(std::move(saved).error());
    return true;
}

CoreErrorOr<AppSettings> AppSettingsStore::accept_eula(std::chrono::system_clock::time_point now) const
{
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    auto at_utc_ms = since_epoch < 0 ? std::uint64_t { 0 } : static_cast<std::uint64_t>(since_epoch);
    return modify([&](AppSettings& settings) {
        settings.eula_accepted = EulaAcceptance { .version = std::string { EULA_VERSION }, .at_utc_ms = at_utc_ms, .extra = {} };
    });
}

AppSettingsStore app_json_path_for_write(std::filesystem::path data_folder)
{
    return AppSettingsStore { std::move(data_folder) / app_settings_file_name };
}

CoreErrorOr<AppSettings> load_app_settings_locked(AppSettingsStore const& store) { return store.load(); }

CoreErrorOr<void> save_app_settings_merged(AppSettingsStore const& store, AppSettings const& edited)
{
    // Only the fields the settings form edits are taken from it; everything else stays as the file has it
    // (instances, the EULA record, unknown keys, the LAN probe target and any field the form does not show).
    auto saved = store.modify([&](AppSettings& file) {
        file.schema_version = app_settings_schema_version;
        for_each_form_field([&](auto const& field, std::size_t) { file.*field.stored = edited.*field.stored; });
    });
    if (!saved)
        return fail(std::move(saved).error());
    return {};
}

} // namespace hostwarden::appsettings
