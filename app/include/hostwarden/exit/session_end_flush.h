#pragma once
// The session-end flush of one live instance: disarm its auto-restart, prove that the recorded server process
// alone owns the instance's REST listener, save, prove it again, and ask the server to shut down. It never kills
// and never waits for the exit; the system ends what is left as the session tears down. Log target
// `hostwarden_lib::exit`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <ward/core/model/instance_spec.h>
#include <ward/proc/socket_table.h>

namespace ward::core {
struct RuntimeRecord;
}
namespace ward::instance {
class InstanceManager;
}

namespace hostwarden::exit {

/// The broadcast the players see with the shutdown request.
inline constexpr std::string_view session_end_broadcast = "Host machine is shutting down. Saving and stopping now.";

/// How the ownership rule looks at the machine; the system's own by default, doubles in tests.
struct OwnershipProbes {
    /// The recorded process's image when it still is the recorded server of the recorded install.
    std::function<std::optional<std::filesystem::path>(ward::core::RuntimeRecord const&)> identity;
    /// Who listens on the TCP port, judged against the one given process.
    std::function<ward::proc::ListenerVerdict(std::uint16_t port, std::uint32_t pid)> listener;
};

/// `probe_pid_identity` and the kernel's socket tables.
OwnershipProbes system_ownership_probes();

/// True only when the instance's reattach record reads, names this instance, its install folder and its current
/// REST port, its process is provably the recorded server, and that process alone listens on the REST port (on
/// every address). A listener whose owner cannot be read counts as a stranger's. Blocking.
bool rest_listener_owned(std::filesystem::path const& data_root, ward::core::InstanceSpec const& spec, OwnershipProbes const& probes);

/// The whole flush of one instance; every failure is logged, none returned. The ownership checks run on the
/// blocking pool.
boost::asio::awaitable<void> flush_instance_for_session_end(ward::core::InstanceSpec spec, std::filesystem::path data_root,
                                                            std::shared_ptr<ward::instance::InstanceManager> manager,
                                                            std::shared_ptr<OwnershipProbes const> probes);

} // namespace hostwarden::exit
