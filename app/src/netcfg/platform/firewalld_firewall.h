#pragma once
// The firewall component over firewalld, for a host where firewalld manages the firewall: each rule is a service
// of firewalld's own, `hostwarden-<slug>-<kind>` (the rule's name as its short description, its one UDP port),
// enabled in the zone that answers for the LAN: a source binding's holding the LAN, else the LAN interface's, else
// the default zone. The service carries our name, so removing deletes ours and never a port entry an
// administrator made. Changes go to the permanent configuration first and a reload makes them the runtime one:
// firewalld knows a new service only in its permanent configuration until it reloads, and a reload makes runtime
// and permanent agree: what others changed at runtime only (ports, services, protocols, source ports, ICMP blocks)
// is put back after it, and where the runtime holds changes that cannot be put back, no reload is done.
// Whether a port gets through is the whole nftables rule set, firewalld's own table among them.

#include "../firewall_component.h"

#include <memory>
#include <string>
#include <vector>

namespace hostwarden::netcfg {

/// Whether firewalld runs and answers on the system bus (also when it refuses to tell this user more).
bool firewalld_running(std::vector<std::string> const& prefix = {});

/// `prefix` goes in front of every firewall-cmd and nft command line; `lan` is what a datagram from the LAN shows,
/// and its interface (or a source binding holding the LAN) picks the zone.
std::unique_ptr<FirewallComponent> firewalld_firewall(std::vector<std::string> prefix = {}, LanArrival lan = {});

} // namespace hostwarden::netcfg
