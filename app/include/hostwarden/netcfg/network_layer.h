#pragma once
// The network layer as the instance commands reach it: this machine's LAN address, the inbound firewall rules of an
// instance's game and query ports, and its UPnP port mappings with their lease records in `upnp.json`. An
// interface so that the commands run against a double in tests; `system_network_layer` is the program's own.
// Every operation but `unmap_upnp_ports` blocks: callers run them on the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <hostwarden/wire/app_records.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <ward/core/model/instance_spec.h>
#include <ward/rt/error.h>

namespace hostwarden::netcfg {

/// What joins a firewall failure's sentence to its ready-to-paste command in the whole text.
inline constexpr std::string_view remedy_marker = "Run this in a terminal: ";

/// A firewall change that failed: the sentence that names the rule and why, and apart from it the command for a
/// root shell that reaches the state the call aimed at (kept whole: a shortened command would do something else),
/// or empty where no command can (the administrator's own rule or lockdown must change first).
struct RuleChangeFailure {
    std::string sentence;
    std::string command;

    /// "<sentence> Run this in a terminal: <command>", for the log and the console.
    std::string text() const { return command.empty() ? sentence : sentence + " " + std::string { remedy_marker } + command; }
};

/// A UPnP unmap that did not remove every mapping: the UDP ports that may still be forwarded, and why.
struct UnmapFailure {
    std::vector<std::uint16_t> surviving_ports;
    std::string message;
    bool router_unreached { false }; // The lease's router did not answer; else it refused or could not be read.
};

class NetworkLayer {
public:
    virtual ~NetworkLayer() = default;

    /// This machine's address on its LAN: the local end of a UDP socket connected (no packet sent) towards the
    /// gateway of the main table's default route (a tunnel's aside), so a VPN holding the route towards the
    /// internet does not change it; without such a gateway, towards a public IPv4 address. Fails when the machine
    /// has no route. Never searches for a router.
    virtual ward::rt::ErrorOr<boost::asio::ip::address> local_lan_address() = 0;

    /// Creates again the instance's two inbound UDP rules (game and query port), replacing rules of the same name.
    /// The failure names the rule and carries the command for a root shell.
    virtual std::expected<void, RuleChangeFailure> apply_firewall_rules(ward::core::InstanceSpec spec) = 0;
    /// Removes the instance's two rules where present; the failure text carries the command for a root shell.
    virtual std::expected<void, RuleChangeFailure> remove_firewall_rules(ward::core::InstanceSpec const& spec) = 0;
    /// Whether both rules exist by name, and what the host's whole firewall does to datagrams from the LAN to the
    /// ports; Unknown when the rule table cannot be read (it needs privileges) or a rule cannot be decided.
    virtual types::FirewallStatusDto firewall_status(ward::core::InstanceSpec const& spec) = 0;

    /// Maps the instance's game and query ports on the first UPnP gateway found (a running lease: on the router it
    /// was made on), recording the lease and its router first.
    /// `look_up_again` finds the instance once more after the search; a deleted, replaced or re-ported instance
    /// is not mapped. The failure is the operator's sentence.
    virtual std::expected<void, std::string> map_upnp_ports(ward::core::InstanceSpec spec,
                                                            std::function<std::optional<ward::core::InstanceSpec>()> look_up_again) = 0;
    /// The lease record's answer for the instance now, a pending unmap or failed rollback answered as such. When it
    /// says mapped and `spec` (the registered instance) is given, the router the lease was made on is asked, within
    /// one short search, whether it still holds both mappings as ours; a router that does not is answered as not
    /// mapped, one that cannot be reached (or another router in its place) leaves the record's answer.
    virtual types::UpnpStatusDto upnp_status(std::string const& instance, std::optional<ward::core::InstanceSpec> const& spec) = 0;

    /// Under the lease-file lock, whether `upnp.json` records a mapping for the instance (its id's canonical text).
    /// An unreadable, unparsable or newer file is an error, and is then never overwritten.
    virtual std::expected<bool, std::string> upnp_lease_recorded(std::string const& instance) = 0;
    /// Deletes the instance's UDP mappings (game, query) on the router its lease was made on. A failure is kept as
    /// a pending unmap. Asynchronous.
    virtual boost::asio::awaitable<std::expected<void, UnmapFailure>> unmap_upnp_ports(ward::core::InstanceSpec spec) = 0;
    /// Under the lease-file lock, removes the instance's entry from `upnp.json`, rewriting the file only when an
    /// entry was removed.
    virtual std::expected<void, std::string> forget_upnp_lease(std::string const& instance) = 0;
    /// Removes the mappings that earlier unmaps could not reach the router for (instances deleted meanwhile
    /// included), when a router answers now; each one removed is a log line. Searches for a router only when one
    /// is pending.
    virtual void retry_pending_unmaps() = 0;
};

/// How the program's network layer reaches the system.
struct NetworkOptions {
    /// Put in front of every firewall command line, nft, ufw and firewall-cmd (tests drop a right this way).
    std::vector<std::string> nft_prefix {};
    /// The bound of one SSDP search for a gateway.
    std::chrono::milliseconds upnp_search_budget { std::chrono::seconds { 10 } };
    /// The IP literal the LAN probe connects towards (no packet is sent); read at every probe.
    std::function<std::string()> lan_probe_target {};
};

/// The address the LAN probe connects towards when no setting names one.
inline constexpr std::string_view default_lan_probe_target = "8.8.8.8";

/// The program's network layer over the data folder (`upnp.json` lives there): nftables, miniupnpc, the LAN
/// probe and the lease file.
std::shared_ptr<NetworkLayer> system_network_layer(std::filesystem::path data_root, NetworkOptions options = {});

/// This machine's address towards `target` (an IP literal, never resolved): the local end of a UDP socket
/// connected to it on port 80. No packet leaves; without a route the connect's error is answered.
ward::rt::ErrorOr<boost::asio::ip::address> local_lan_address(std::string_view target);

/// The gateway of the main routing table's IPv4 default route, read from /proc for the calling thread's network
/// namespace: of several, the one with the lowest metric on an interface that is not point-to-point (a tunnel).
/// Nothing when there is none. Routes that cover the internet in halves (0.0.0.0/1 and 128.0.0.0/1, as VPNs add)
/// are no default route.
std::optional<boost::asio::ip::address_v4> lan_default_gateway();

/// The two rule names of an instance: "Hostwarden <slug> game" and "Hostwarden <slug> query".
std::string firewall_rule_name(ward::core::InstanceSpec const& spec, std::string_view port_kind);

} // namespace hostwarden::netcfg
