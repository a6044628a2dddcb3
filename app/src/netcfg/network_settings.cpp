#include <hostwarden/netcfg/network_settings.h>

namespace hostwarden::netcfg {

NetworkOptions network_options_from(appsettings::AppSettingsStore store)
{
    return NetworkOptions {
        .lan_probe_target = [store = std::move(store)] {
            auto settings = store.load();
            if (settings && settings->lan_probe_target)
                return *settings->lan_probe_target;
            return std::string { default_lan_probe_target };
        },
    };
}

} // namespace hostwarden::netcfg
