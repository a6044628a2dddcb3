#pragma once
// The firewall component over nftables: our own table `inet hostwarden` with one base chain per rule on the input
// hook, named after the rule ("hostwarden-my-world-game"), holding `udp dport <port> accept` with the rule name as
// its comment. The rules cover every interface; a chain per rule keeps the hand-run command short and idempotent
// (`add chain`, `flush chain`, `add rule`).
// NB: an accept here ends the packet's walk through this table only; a drop in another table (ufw, firewalld)
// still drops it. Changing and even listing the rule set needs CAP_NET_ADMIN.

#include "../firewall_component.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hostwarden::netcfg {

/// `prefix` goes in front of every nft command line (tests run nft with a capability dropped this way); `lan` is
/// what a datagram from the LAN shows the rule set.
std::unique_ptr<FirewallComponent> nft_firewall(std::vector<std::string> prefix = {}, LanArrival lan = {});

/// What the host's whole rule set does to a datagram to `port`. Rules of iptables-legacy make it unknown
/// (`ufw_legacy`: except ufw's own). Listing needs CAP_NET_ADMIN.
std::expected<PortVerdict, std::string> ruleset_verdict(std::vector<std::string> prefix, LanArrival lan, std::uint16_t port, bool ufw_legacy = false);

/// Why iptables-legacy's rules make the verdict unknown (a rule, or a policy that is not ACCEPT, in
/// `iptables-legacy-save`), or nothing when it holds none or is not installed. `ufw_legacy` leaves ufw's chains out.
std::expected<std::optional<std::string>, std::string> legacy_rules(std::vector<std::string> prefix, bool ufw_legacy = false);

/// The words of a POSIX shell line: `text` in single quotes, each single quote inside written as '\''.
std::string shell_quote(std::string_view text);

/// `text` with what a basic sed expression would read as more than itself escaped.
std::string sed_literal(std::string_view text);

} // namespace hostwarden::netcfg
