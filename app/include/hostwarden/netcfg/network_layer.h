#pragma once
// The network layer as the instance commands reach it: this machine's LAN address, the inbound firewall rules of an
// instance's game and query ports, and its UPnP port mappings with their lease records in `upnp.json`. An
// interface so that the commands run against a double in tests; `system_network_layer` is the program's own.
// Every operation but `unmap_upnp_ports` blocks: callers run them on the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <ward/core/model/instance_spec.h>
#include <ward/rt/error.h>

namespace hostwarden::netcfg {

/// A UPnP unmap that did not remove every mapping: the UDP ports that may still be forwarded, and why.
struct UnmapFailure {
    std::vector<std::uint16_t> surviving_ports;
    std::string message;
};

class NetworkLayer {
public:
    virtual ~NetworkLayer() = default;

    /// This machine's address on its LAN: the local end of a UDP socket connected (no packet sent) towards a
    /// public IPv4 address. Fails when the machine has no route.
    virtual ward::rt::ErrorOr<boost::asio::ip::address> local_lan_address() = 0;

    /// Creates again the instance's two inbound UDP rules (game and query port), replacing rules of the same name.
    /// The failure text names the rule and carries the command for a root shell; it is shown unchanged.
    virtual std::expected<void, std::string> apply_firewall_rules(ward::core::InstanceSpec spec) = 0;
    /// Removes the instance's two rules where present; the failure text carries the command for a root shell.
    virtual std::expected<void, std::string> remove_firewall_rules(ward::core::InstanceSpec const& spec) = 0;

    /// Under the lease-file lock, whether `upnp.json` records a mapping for the instance (its id's canonical text).
    /// An unreadable, unparsable or newer file is an error, and is then never overwritten.
    virtual std::expected<bool, std::string> upnp_lease_recorded(std::string const& instance) = 0;
    /// Deletes the instance's UDP mappings (game, query) on the internet gateway. Asynchronous.
    virtual boost::asio::awaitable<std::expected<void, UnmapFailure>> unmap_upnp_ports(ward::core::InstanceSpec spec) = 0;
    /// Under the lease-file lock, removes the instance's entry from `upnp.json`, rewriting the file only when an
    /// entry was removed.
    virtual std::expected<void, std::string> forget_upnp_lease(std::string const& instance) = 0;
};

/// The program's network layer over the data folder (`upnp.json` lives there): the real LAN probe and lease file.
/// NB: the nftables writer and the UPnP client are not built yet. Until they are, the firewall operations answer
/// the failure text with the ready-to-paste `sudo nft …` command, and an unmap answers that no UPnP client exists
/// (no mapping can have been taken without one).
std::shared_ptr<NetworkLayer> system_network_layer(std::filesystem::path data_root);

/// The two rule names of an instance: "Hostwarden <slug> game" and "Hostwarden <slug> query".
std::string firewall_rule_name(ward::core::InstanceSpec const& spec, std::string_view port_kind);

} // namespace hostwarden::netcfg
