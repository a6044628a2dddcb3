#pragma once
// The firewall component over nftables: our own table `inet hostwarden` with one base chain on the input hook,
// each rule `udp dport <port> accept` with the rule name as its comment. The rules cover every interface.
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

/// `prefix` goes in front of every nft command line (tests run nft with a capability dropped this way).
std::unique_ptr<FirewallComponent> nft_firewall(std::vector<std::string> prefix = {});

/// The input chain of the host's whole rule set that drops a datagram to `port` ("<family> <table> <chain>"), or
/// nothing; `skipped` names tables another reading answers for. Listing the rule set needs CAP_NET_ADMIN.
std::expected<std::optional<std::string>, std::string> ruleset_dropping(std::vector<std::string> prefix, std::uint16_t port,
                                                                        std::vector<std::string> const& skipped = {});

/// The words of a POSIX shell line: `text` in single quotes, each single quote inside written as '\''.
std::string shell_quote(std::string_view text);

/// `text` with what a basic sed expression would read as more than itself escaped.
std::string sed_literal(std::string_view text);

} // namespace hostwarden::netcfg
