#pragma once
// The REST clients `player_ban` asks for the roster, kept per instance for the life of the application state and
// built again when the instance's REST port or admin password changed; a deleted instance's client (and the admin
// password it holds) is forgotten. The lock is held only around the map.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <ward/core/model/instance_spec.h>
#include <ward/core/seams/control_plane.h>
#include <ward/proc/rest_listener_proof.h>

namespace hostwarden::commands {

class RestClientCache {
public:
    using Build = std::function<ward::core::ControlPlaneHandle(ward::core::InstanceSpec const&)>;

    /// Builds control-profile REST clients (`box_rest_client`) that ask the instance's proof from `proofs` (none:
    /// they trust any listener) before sending the password.
    explicit RestClientCache(std::shared_ptr<ward::proc::RestListenerProofs> proofs = nullptr);
    /// Builds with `build` (tests).
    explicit RestClientCache(Build build);

    /// The instance's client: the kept one while its port and password equal the instance definition's, otherwise a new one
    /// that replaces it.
    ward::core::ControlPlaneHandle client_for(ward::core::InstanceSpec const& spec);
    /// Drops the instance's client, if one is kept (the instance was deleted).
    void forget(ward::core::InstanceId id);

private:
    struct Entry {
        std::uint16_t rest_port { 0 };
        std::string admin_password; // A secret: compared, never logged.
        ward::core::ControlPlaneHandle client;
    };

    Build m_build;
    std::mutex m_mutex;
    std::map<ward::core::InstanceId, Entry> m_entries;
};

} // namespace hostwarden::commands
