#include <hostwarden/appsettings/app_settings.h>

namespace hostwarden::appsettings {

bool AppSettings::needs_eula_acceptance() const { return !eula_accepted || eula_accepted->version != EULA_VERSION; }

InstancePrefs& instance_prefs_or_default(std::map<std::string, InstancePrefs>& instances, std::string_view instance_id)
{
    auto [entry, inserted] = instances.try_emplace(std::string { instance_id });
    return entry->second;
}

std::string_view console_window_mode_name(ConsoleWindowMode mode)
{
    switch (mode) {
    case ConsoleWindowMode::Hidden: return "hidden";
    case ConsoleWindowMode::Minimised: return "minimised";
    case ConsoleWindowMode::Normal: return "normal";
    }
    return "hidden";
}

std::optional<ConsoleWindowMode> console_window_mode_from_name(std::string_view name)
{
    for (auto mode : { ConsoleWindowMode::Hidden, ConsoleWindowMode::Minimised, ConsoleWindowMode::Normal })
        if (console_window_mode_name(mode) == name)
            return mode;
    return std::nullopt;
}

} // namespace hostwarden::appsettings
