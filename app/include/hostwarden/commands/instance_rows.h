#pragma once
// The rows of `instances_list`: every registered instance with its state, the address players use, the build id
// its install is on, the code of its last unexpected exit, its auto-restart preference and its armed timed stop.
// A burst of listings (one follows every burst of events) reads each install's Steam manifest at most once per
// 2 seconds while the instance's state stays exactly the same: `ManifestObservations` keeps the last reading.

#include <chrono>
#include <filesystem>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/wire/instance_records.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <ward/instance/actor/state.h>
#include <ward/rt/clock.h>

namespace ward::core {
class SteamOps;
}
namespace ward::instance {
class InstanceManager;
}

namespace hostwarden::netcfg {
class NetworkLayer;
}

namespace hostwarden::commands {

/// How long a manifest reading stays fresh while the state does not change.
inline constexpr std::chrono::seconds manifest_observation_lifetime { 2 };

/// One cached build-id reading of an install folder.
struct ManifestObservation {
    std::optional<std::uint64_t> buildid;
    /// The instance's whole state when it was read; any change of it (health, phase, attempt, reason) is a miss.
    ward::instance::InstanceState state;
    ward::rt::Clock::SteadyTime observed_at {};
};

/// The build-id readings by install folder. One lock; it is held across a miss's manifest read, so concurrent
/// listings take turns, row by row.
class ManifestObservations {
public:
    /// The fresh reading of the folder for `state`, else reads it with `read` and stores the answer (an unknown
    /// build id included).
    template<typename Read>
    std::optional<std::uint64_t> buildid(std::filesystem::path const& install_dir, ward::instance::InstanceState const& state,
                                         ward::rt::Clock const& clock, Read read)
    {
        std::lock_guard lock { m_mutex };
        auto const now = clock.now();
        if (auto found = m_entries.find(install_dir); found != m_entries.end())
            if (found->second.state == state && now - found->second.observed_at < manifest_observation_lifetime)
                return found->second.buildid;
        auto buildid = read();
        m_entries.insert_or_assign(install_dir, ManifestObservation { buildid, state, now });
        return buildid;
    }
    /// Forgets the readings of folders no registered instance uses any more.
    void prune(std::vector<std::filesystem::path> const& live);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::filesystem::path, ManifestObservation> m_entries;
};

/// The process-wide cache of the listing.
ManifestObservations& manifest_observations();

/// What one listing reads from.
struct RowSources {
    appsettings::AppSettingsStore settings_store;
    std::shared_ptr<ward::instance::InstanceManager> manager;
    std::shared_ptr<ward::core::SteamOps> steam;
    std::shared_ptr<netcfg::NetworkLayer> network;
};

/// The listing's blocking job: one row per registered instance in id order; no failure of its own. The LAN probe
/// runs once per call. Blocking pool.
std::vector<types::InstanceRow> build_instance_rows(RowSources const& sources, ManifestObservations& observations, ward::rt::Clock const& clock);

} // namespace hostwarden::commands
