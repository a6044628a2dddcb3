#pragma once
// The firewall component over firewalld, for a host where firewalld manages the firewall: each rule is a service
// of firewalld's own, `hostwarden-<slug>-<kind>` (the rule's name as its short description, its one UDP port),
// enabled in the default zone. The service carries our name, so removing deletes ours and never a port entry an
// administrator made. Changes go to the permanent configuration first and a reload makes them the runtime one:
// firewalld knows a new service only in its permanent configuration until it reloads, and a reload makes runtime
// and permanent agree (where the runtime holds changes of others that a reload would drop, it is not done).
// Whether a port gets through is the whole nftables rule set, firewalld's own table among them.

#include "../firewall_component.h"

#include <memory>
#include <string>
#include <vector>

namespace hostwarden::netcfg {

/// Whether firewalld runs and answers on the system bus (also when it refuses to tell this user more).
bool firewalld_running(std::vector<std::string> const& prefix = {});

/// `prefix` goes in front of every firewall-cmd and nft command line.
std::unique_ptr<FirewallComponent> firewalld_firewall(std::vector<std::string> prefix = {});

} // namespace hostwarden::netcfg
