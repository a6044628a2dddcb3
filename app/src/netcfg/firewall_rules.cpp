#include "firewall_rules.h"

#include <array>
#include <span>
#include <vector>
#include <fmt/format.h>
#include <fmt/ranges.h>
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

// "8211 and 27015".
std::string ports_text(std::span<FirewallRule const> rules)
{
    std::vector<std::string> ports;
    for (auto const& rule : rules)
        ports.push_back(std::to_string(rule.port));
    return fmt::format("{}", fmt::join(ports, " and "));
}

// The first chain that drops one of the rules' ports; nothing when all get through.
std::expected<std::optional<std::string>, std::string> blocking_chain(FirewallComponent& firewall, std::span<FirewallRule const> rules)
{
    for (auto const& rule : rules) {
        auto blocked = firewall.blocked_by(rule.port);
        if (!blocked || *blocked)
            return blocked;
    }
    return std::nullopt;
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
    // Our rules in place is not the ports open: another table's drop still ends the datagram.
    if (auto blocked = blocking_chain(firewall, rules); blocked && *blocked)
        return std::unexpected(RuleChangeFailure {
            fmt::format("UDP {} stay blocked: the input chain {} drops them, and the firewall rules of this instance cannot override another table's drop.",
                        ports_text(rules), **blocked),
            firewall.open_remedy(**blocked, rules) });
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
    // The accepts a hand-run command put into another table's chain are ours too.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (auto removed = firewall.remove_openings(names[i]); !removed)
            return std::unexpected(RuleChangeFailure { fmt::format("could not remove firewall rule {} ({}).", names[i], removed.error()),
                                                       firewall.remove_remedy(std::span { names }.subspan(i)) });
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
    if (!both)
        return types::FirewallStatus::Missing;
    auto const blocked = blocking_chain(firewall, instance_rules(spec));
    if (!blocked) {
        ward::rt::log::debug("hostwarden_lib::netcfg", "could not read the rule set", { { "error", blocked.error() } });
        return types::FirewallStatus::Unknown;
    }
    if (*blocked) {
        ward::rt::log::debug("hostwarden_lib::netcfg", "another table's input chain drops the instance's ports", { { "chain", **blocked } });
        return types::FirewallStatus::Blocked;
    }
    return types::FirewallStatus::Allowed;
}

} // namespace hostwarden::netcfg
