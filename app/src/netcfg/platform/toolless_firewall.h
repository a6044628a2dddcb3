#pragma once
// The firewall component of a host without any firewall tool (no nft, iptables, ufw or firewall-cmd): nothing can
// be read or changed there, so the status is unknown, apply offers no command that cannot run, and removing
// finds nothing that could have been made.

#include "../firewall_component.h"

#include <memory>

namespace hostwarden::netcfg {

/// Whether none of the firewall tools this program drives or reads is installed.
bool no_firewall_tool_installed();

std::unique_ptr<FirewallComponent> toolless_firewall();

} // namespace hostwarden::netcfg
