#include "firewall_rules.h"

#include <array>
#include <span>
#include <vector>
#include <fmt/format.h>
#include <hostwarden/netcfg/network_layer.h>
#include <ward/rt/log.h>

namespace hostwarden::netcfg {

namespace {

struct RuleKind {
    std::string_view word;
    std::uint16_t ward::core::PortAssignment::*port;
};

// Always in this order: the game rule is tried, and reported, first.
constexpr std::array rule_kinds { RuleKind { "game", &ward::core::PortAssignment::game }, RuleKind { "query", &ward::core::PortAssignment::query } };

std::vector<FirewallRule> instance_rules(ward::core::InstanceSpec const& spec)
{
    std::vector<FirewallRule> rules;
    for (auto const& kind : rule_kinds)
        rules.push_back(FirewallRule { firewall_rule_name(spec, kind.word), spec.ports.*kind.port });
    return rules;
}

} // namespace

// A failure's command covers the failed rule and the ones after it, which were not tried: pasted, it reaches the
// state the whole call aimed at.
std::expected<void, RuleChangeFailure> firewall_apply(FirewallComponent& firewall, ward::core::InstanceSpec const& spec)
{
    auto const rules = instance_rules(spec);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto const& rule = rules[i];
        // A failure here is dropped: the add below tells whether the change is possible at all.
        if (auto exists = firewall.rule_exists(rule.name); exists && *exists)
            (void)firewall.remove_rule(rule.name);
        if (auto added = firewall.add_rule(rule); !added)
            return std::unexpected(RuleChangeFailure { fmt::format("could not add firewall rule {} ({}).", rule.name, added.error()),
                                                       firewall.add_remedy(std::span { rules }.subspan(i)) });
    }
    return {};
}

std::expected<void, RuleChangeFailure> remove_firewall_rules(FirewallComponent& firewall, ward::core::InstanceSpec const& spec)
{
    std::vector<std::string> names;
    for (auto const& rule : instance_rules(spec))
        names.push_back(rule.name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto const& name = names[i];
        auto removal_failure = [&](std::string const& why) {
            return std::unexpected(RuleChangeFailure { fmt::format("could not remove firewall rule {} ({}).", name, why),
                                                       firewall.remove_remedy(std::span { names }.subspan(i)) });
        };
        auto exists = firewall.rule_exists(name);
        if (!exists)
            return removal_failure(exists.error());
        if (!*exists)
            continue;
        if (auto removed = firewall.remove_rule(name); !removed)
            return removal_failure(removed.error());
    }
    return {};
}

types::FirewallStatus firewall_presence(FirewallComponent& firewall, ward::core::InstanceSpec const& spec)
{
    bool both = true;
    for (auto const& kind : rule_kinds) {
        auto exists = firewall.rule_exists(firewall_rule_name(spec, kind.word));
        if (!exists) {
            ward::rt::log::debug("hostwarden_lib::netcfg", "could not query the firewall rule table", { { "error", exists.error() } });
            return types::FirewallStatus::Unknown;
        }
        both = both && *exists;
    }
    return both ? types::FirewallStatus::Allowed : types::FirewallStatus::Missing;
}

} // namespace hostwarden::netcfg
