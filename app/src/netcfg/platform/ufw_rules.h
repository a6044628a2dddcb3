#pragma once
// ufw's rule list as `ufw status numbered` prints it, read into each rule's parts (to and from addresses, ports,
// protocol, interface, action, direction, IPv6), and what ufw's first matching rules do to a new UDP datagram from
// the LAN. A rule this reader cannot take apart is kept, so that a datagram reaching it is "unknown" naming it.

#include "../firewall_verdict.h"
#include "../source_set.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostwarden::netcfg {

/// One side of a ufw rule: an address block (none: anywhere), ports ("8211", "8000:9000,27016"; empty: any) and
/// an interface ("lan0"; empty: any).
struct UfwEndpoint {
    std::optional<Sources> address;
    std::string ports;
    std::string interface;
};

struct UfwRule {
    unsigned number { 0 };
    /// The rule as ufw printed it, its columns joined by one space: "8211/udp on lan0 DENY IN Anywhere".
    std::string text;
    /// False for a line this reader could not take apart, or that names an application profile.
    bool readable { true };
    bool v6 { false };
    std::string action; // ALLOW, DENY, REJECT or LIMIT.
    std::string direction; // IN, OUT or FWD.
    std::string protocol { "any" };
    UfwEndpoint to;
    UfwEndpoint from;
    std::string comment;
};

std::vector<UfwRule> parse_ufw_numbered(std::string const& text);

/// Whether `rule` is the one `ufw allow <port>/udp` makes, whatever its action and comment: ufw takes such a rule
/// for the same one, and an add of ours would change it ("Rule updated") instead of adding one.
bool same_ufw_tuple(UfwRule const& rule, std::uint16_t port);

/// What ufw's inbound IPv4 rules, first match first, do to a new UDP datagram to `port` from any source arriving
/// as `lan` says; sources no rule matches meet the default incoming policy (`default_accepts`). Allowed means
/// every source reached ufw's end accepted; the tables ufw does not manage answer for the rest.
PortVerdict ufw_verdict(std::vector<UfwRule> const& rules, std::uint16_t port, LanArrival const& lan, bool default_accepts);

/// "ufw rule 3 (8211/udp DENY IN 192.168.77.0/24)".
std::string ufw_rule_text(UfwRule const& rule);

} // namespace hostwarden::netcfg
