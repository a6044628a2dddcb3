#pragma once

// The shared state the commands receive as "state": the settings store, the data folder, the instance manager,
// the notifier, the SteamCMD operations, the metrics store, the network layer and the application's own locks and
// sets. Built once by the
// setup step and put into the shell's managed state as its last act, so a command finds it whole or not at all.

#include <filesystem>
#include <hostwarden/appsettings/app_settings_store.h>
#include <memory>

namespace ward::core {
class SteamOps;
class InstanceBans;
}
namespace ward::core::bans {
class BanStore;
}
namespace ward::core::metrics {
class MetricsStore;
}
namespace ward::instance {
class InstanceManager;
}
namespace ward::rt {
class AsyncMutex;
}
namespace hostwarden::notify {
class SwappableNotify;
}
namespace hostwarden::autostart {
class LaunchAtLogin;
}
namespace hostwarden::folders {
class FileManager;
}
namespace hostwarden::plugin_ops {
class PluginOpSet;
}
namespace hostwarden::netcfg {
class NetworkLayer;
}
namespace hostwarden::commands {
class RestClientCache;
}

namespace hostwarden::startup {

struct AppState {
    appsettings::AppSettingsStore settings_store;
    std::filesystem::path data_root;
    std::shared_ptr<ward::instance::InstanceManager> manager;
    std::shared_ptr<notify::SwappableNotify> notifier;
    std::shared_ptr<ward::core::SteamOps> steam;
    /// Serialises instance creation for the whole of each create.
    std::shared_ptr<ward::rt::AsyncMutex> create_lock;
    std::shared_ptr<autostart::LaunchAtLogin> launch_at_login;
    std::shared_ptr<folders::FileManager> file_manager;
    /// `metrics.db`; null until the setup step has opened it, and commands over it then refuse cleanly.
    std::shared_ptr<ward::core::metrics::MetricsStore> metrics {};
    /// The instances a PalDefender install or uninstall runs against; the start, restart, install, update and
    /// verify commands refuse while theirs is marked. None: nothing is ever marked.
    std::shared_ptr<plugin_ops::PluginOpSet> paldefender_busy {};
    /// The LAN probe, firewall and UPnP seams; never null once the setup step published the state.
    std::shared_ptr<netcfg::NetworkLayer> network {};
    /// The ban store's per-instance delete; none: there are no bans to clear. The setup step points it at
    /// `ban_store`.
    std::shared_ptr<ward::core::InstanceBans> bans {};
    /// `bans.db`; null only in states built without it, where the ban commands refuse cleanly.
    std::shared_ptr<ward::core::bans::BanStore> ban_store {};
    /// The roster clients of `player_ban`, kept per instance; none: a fresh client per lookup.
    std::shared_ptr<commands::RestClientCache> rest_client_cache {};
};

} // namespace hostwarden::startup
