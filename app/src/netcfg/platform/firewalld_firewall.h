#pragma once
// The firewall component over firewalld, for a host where firewalld manages the firewall: each rule is a service
// of firewalld's own, `hostwarden-<slug>-<kind>` (the rule's name as its short description, its one UDP port),
// enabled in the zone that answers for the LAN: a source binding's holding the LAN, else the LAN interface's, else
// the default zone. The service carries our name, so removing deletes ours and never a port entry an
// administrator made. Each change is made in the permanent configuration and in the runtime one by calls of their
// own, never by a reload: firewalld's reload flushes every iptables table of the host (the administrator's rules,
// fail2ban's, docker's). The runtime learns a new service only at a reload, so there the service's port goes into
// the zone as a port entry, known as ours by the permanent service in that zone.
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
