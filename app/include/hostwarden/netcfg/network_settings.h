#pragma once
// The network layer's options as the application settings give them.

#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/netcfg/network_layer.h>

namespace hostwarden::netcfg {

/// The LAN probe target read from `app.json` at every probe: `lan_probe_target`, or the built-in address when the
/// key is absent or the file cannot be read.
NetworkOptions network_options_from(appsettings::AppSettingsStore store);

} // namespace hostwarden::netcfg
