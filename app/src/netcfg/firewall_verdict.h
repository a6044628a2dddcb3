#pragma once
// What the host's whole nftables rule set does to a new UDP datagram that reaches this machine's LAN address on
// one of its ports, from any source address (a LAN peer, or an internet peer that the router forwards). Every base
// chain that sees such a datagram walks it: ingress (netdev and inet, on the LAN interface), prerouting and input
// of the ip and inet families, filter and nat chains, each hook in priority order; an accept ends one chain's walk
// only, a drop anywhere ends the datagram. The source address is followed as a set, so that `ip saddr` conditions
// split it; every other condition is decided for the datagram or, where it cannot be (marks, rates, source ports,
// xt matches), both of its outcomes are followed: a rule whose outcome differs makes the answer unknown, naming
// it. Plain logic over `nft -j list ruleset`. IPv6-only chains (family ip6) never see the datagram.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace hostwarden::netcfg {

/// What a datagram from the LAN shows on arrival besides its port. An empty or absent field is unknown, and a
/// condition on it cannot be decided.
struct LanArrival {
    std::string interface; // The interface that carries the LAN address, e.g. "lan0".
    std::optional<std::uint32_t> local_address; // This machine's LAN address (host byte order), the destination.
    std::optional<std::uint32_t> network; // The LAN's network address and prefix length.
    unsigned prefix_length { 0 };
};

/// Where a drop happened: the chain ("<family> <table> <chain>") and the rule's handle, none for a base chain's
/// policy.
struct DropSite {
    std::string chain;
    std::optional<std::uint64_t> handle;

    bool operator==(DropSite const&) const = default;
};

struct PortVerdict {
    enum class Kind { Allowed, AllowedFrom, Dropped, Unknown };
    Kind kind { Kind::Allowed };
    /// Dropped: the base chain that drops it, "<family> <table> <chain>"; Unknown: why, as a clause naming the
    /// rule ("the rule with handle 7 in inet filter input has a condition on meta mark that this program cannot
    /// decide").
    std::string where;
    /// AllowedFrom: the source addresses let in, as address blocks ("192.168.77.0/24"); they hold the whole LAN.
    std::vector<std::string> sources;
    /// Dropped where no command of this program can open the ports (firewalld's panic mode, an administrator's own
    /// rule that rejects them): why, as a clause for the operator; empty otherwise.
    std::string unopenable {};
    /// Dropped: every rule (or policy) that drops some of the sources. A detail for the firewall tool that made
    /// them, left out of the comparison.
    std::vector<DropSite> dropped_at {};
    /// Dropped where the firewall tool says better than the chain why, and a command of this program can still open
    /// the ports ("192.168.77.20 is bound to the zone block, whose services do not let these datagrams in"); empty
    /// otherwise.
    std::string because {};

    bool operator==(PortVerdict const& other) const
    {
        return kind == other.kind && where == other.where && sources == other.sources && unopenable == other.unopenable && because == other.because;
    }
};

/// The verdict of the rule set on a datagram to `port`. A listing far from nft's schema may throw nlohmann::json's
/// errors.
PortVerdict inbound_verdict(nlohmann::json const& ruleset, std::uint16_t port, LanArrival const& lan);

/// "192.168.77.0/24, 10.0.0.1/32".
std::string sources_text(std::vector<std::string> const& sources);

} // namespace hostwarden::netcfg
