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
/// with "could not add firewall rule <name> (<why>)." and the command that adds the rest.
std::expected<void, RuleChangeFailure> firewall_apply(FirewallComponent& firewall, ward::core::InstanceSpec const& spec);

/// Deletes both rules where present. A rule table that cannot be read is a failure too, never "done" for rules
/// that may still be open: "could not remove firewall rule <name> (<why>)." and the command that deletes them.
std::expected<void, RuleChangeFailure> remove_firewall_rules(FirewallComponent& firewall, ward::core::InstanceSpec const& spec);

/// Allowed when both rules exist by name, Missing when one is absent, Unknown when the table could not be read
/// (logged at debug level; the query rule is then not asked).
types::FirewallStatus firewall_presence(FirewallComponent& firewall, ward::core::InstanceSpec const& spec);

} // namespace hostwarden::netcfg
