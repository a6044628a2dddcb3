#pragma once
// The firewall component over ufw, for a host where ufw manages the firewall: each rule is `ufw allow
// <port>/udp comment '<name>'` (inserted first in the list), found again by its comment in `ufw status numbered`.
// An administrator's rule of the same tuple stands for ours: ufw would change it instead of adding ours. Whether a
// port gets through is ufw's first matching rules (ufw_rules.h), then the whole rule set, ufw's own chains among
// it: their xt matches are read from iptables-nft-save (xt_matches.h).

#include "../firewall_component.h"

#include <memory>
#include <string>
#include <vector>

namespace hostwarden::netcfg {

/// Whether ufw is installed and active: its status when it can be asked (as root), else its configuration file.
bool ufw_active(std::vector<std::string> const& prefix = {});

/// `prefix` goes in front of every ufw and nft command line; `lan` is what a datagram from the LAN shows.
std::unique_ptr<FirewallComponent> ufw_firewall(std::vector<std::string> prefix = {}, LanArrival lan = {});

} // namespace hostwarden::netcfg
