#include <hostwarden/appsettings/auto_restart_prefs.h>

namespace hostwarden::appsettings {

std::vector<std::pair<ward::core::InstanceId, bool>> parse_instance_keys(std::span<RegisteredInstance const> instances,
                                                                        AppSettings const& settings)
{
    std::vector<std::pair<ward::core::InstanceId, bool>> prefs;
    prefs.reserve(instances.size());
    for (auto const& [id_text, name] : instances) {
        auto id = ward::core::InstanceId::parse(id_text);
        if (!id)
            continue;
        // Looked up by the text as the registry wrote it, the key form `app.json` uses.
        auto entry = settings.instances.find(id_text);
        bool auto_restart = entry != settings.instances.end() ? entry->second.auto_restart : InstancePrefs {}.auto_restart;
        prefs.emplace_back(*id, auto_restart);
    }
    return prefs;
}

} // namespace hostwarden::appsettings
