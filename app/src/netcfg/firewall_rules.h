#pragma once
// An instance's two inbound rules, game port then query port, over a firewall component: applying them (each
// deleted by name and added again), removing them, and whether both exist. Plain logic; the component blocks.

#include "firewall_component.h"

#include <expected>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/wire/app_records.h>
#include <string>
#include <ward/core/model/instance_spec.h>

namespace hostwarden::netcfg {

/// Creates both rules again. Stops at the first rule that cannot be added (the query rule is then untouched)
/// with "could not add firewall rule <name> (<why>)." and the command that adds the rest (and opens a chain that
/// drops the ports anyway). Both added while a chain drops the ports from the LAN: a failure with the command
/// that opens it.
std::expected<void, RuleChangeFailure> firewall_apply(FirewallComponent& firewall, ward::core::InstanceSpec const& spec);

/// Deletes both rules where present. A rule table that cannot be read is a failure too, never "done" for rules
/// that may still be open: "could not remove firewall rule <name> (<why>)." and the command that deletes them.
std::expected<void, RuleChangeFailure> remove_firewall_rules(FirewallComponent& firewall, ward::core::InstanceSpec const& spec);

/// Missing when one rule is absent by name, Unknown when the table could not be read (logged at debug level; the
/// query rule is then not asked). Both present: what the host's whole firewall does to datagrams from the LAN to
/// the two ports (Allowed, Restricted to some sources, Blocked by a chain, or Unknown with the rule that decides).
types::FirewallStatusDto firewall_presence(FirewallComponent& firewall, ward::core::InstanceSpec const& spec);

} // namespace hostwarden::netcfg
