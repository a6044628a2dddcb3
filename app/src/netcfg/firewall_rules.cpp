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

// What the host's firewall does to the rules' ports together: a drop of either port first, then an undecidable
// rule, then a source restriction.
std::expected<PortVerdict, std::string> ports_verdict(FirewallComponent& firewall, std::span<FirewallRule const> rules)
{
    std::optional<PortVerdict> worst;
    auto rank = [](PortVerdict::Kind kind) {
        switch (kind) {
        case PortVerdict::Kind::Dropped: return 3;
        case PortVerdict::Kind::Unknown: return 2;
        case PortVerdict::Kind::AllowedFrom: return 1;
        case PortVerdict::Kind::Allowed: return 0;
        }
        return 2;
    };
    for (auto const& rule : rules) {
        auto verdict = firewall.inbound(rule.port);
        if (!verdict)
            return std::unexpected(std::move(verdict).error());
        if (!worst || rank(verdict->kind) > rank(worst->kind))
            worst = std::move(*verdict);
    }
    return worst.value_or(PortVerdict {});
}

std::string blocked_sentence(std::span<FirewallRule const> rules, std::string const& chain)
{
    bool const one = rules.size() == 1;
    return fmt::format("UDP {} {} blocked: the chain {} drops {}, and the firewall rules of this instance cannot override another table's drop.",
                       ports_text(rules), one ? "stays" : "stay", chain, one ? "it" : "them");
}

// The rules whose port a chain drops, and the first such chain.
struct Dropping {
    std::vector<FirewallRule> rules;
    std::string chain;
    std::string unopenable;
    std::string because;
};
std::optional<Dropping> dropping(FirewallComponent& firewall, std::span<FirewallRule const> rules)
{
    Dropping found;
    for (auto const& rule : rules)
        if (auto seen = ports_verdict(firewall, std::span { &rule, 1 }); seen && seen->kind == PortVerdict::Kind::Dropped) {
            if (found.rules.empty()) {
                found.chain = seen->where;
                found.unopenable = seen->unopenable;
                found.because = seen->because;
            }
            found.rules.push_back(rule);
        }
    if (found.rules.empty())
        return std::nullopt;
    return found;
}

} // namespace

// A failure's command covers the failed rule and the ones after it, which were not tried: pasted, it reaches the
// state the whole call aimed at.
std::expected<void, RuleChangeFailure> firewall_apply(FirewallComponent& firewall, ward::core::InstanceSpec const& spec)
{
    auto const rules = instance_rules(spec);
    if (auto const why = firewall.unavailable(); !why.empty())
        return std::unexpected(RuleChangeFailure { fmt::format("could not add firewall rule {} ({}).", rules.front().name, why), std::string {} });
    // The administrator's rules that stand for ours: left as they are, and a deny among them named.
    std::vector<FirewallRule> ours;
    std::vector<FirewallRule> let_in; // Ours and the administrator's allows: those whose ports should now pass.
    std::vector<std::string> denials;
    for (auto const& rule : rules) {
        auto held = firewall.administrators_rule(rule);
        if (held && *held) {
            if ((*held)->lets_in)
                let_in.push_back(rule);
            else
                denials.push_back(fmt::format(
                    "UDP {} stays blocked by the administrator's own {}: the firewall counts this instance's rule as that same rule and keeps it as "
                    "it is, so the administrator's rule must go before the port can open.",
                    rule.port, (*held)->text));
            continue;
        }
        ours.push_back(rule);
        let_in.push_back(rule);
    }
    for (std::size_t i = 0; i < ours.size(); ++i) {
        auto const& rule = ours[i];
        // A failure here is dropped: the add below tells whether the change is possible at all.
        if (auto exists = firewall.rule_exists(rule.name); exists && *exists)
            (void)firewall.remove_rule(rule.name);
        if (auto added = firewall.add_rule(rule); !added) {
            auto sentence = fmt::format("could not add firewall rule {} ({}).", rule.name, added.error());
            auto command = firewall.add_remedy(std::span { ours }.subspan(i));
            // The command alone must reach the open ports: a chain that drops them anyway is opened too, and where
            // nothing could be read, the sentence says the command may not be enough.
            auto const seen = ports_verdict(firewall, ours);
            if (!seen) {
                if (auto const caveat = firewall.unread_caveat(); !caveat.empty())
                    sentence += " " + caveat;
            } else if (seen->kind == PortVerdict::Kind::Dropped) {
                auto const opening = firewall.open_remedy(seen->where, ours);
                if (!opening.empty() && opening != firewall.add_remedy(ours))
                    command += " && " + opening;
            }
            return std::unexpected(RuleChangeFailure { std::move(sentence), std::move(command) });
        }
    }
    // Our rules in place is not the ports open: another table's drop still ends the datagram. A rule that cannot
    // be decided leaves our rules in place and the status says so. Only the ports dropped are named.
    std::string sentence = fmt::format("{}", fmt::join(denials, " "));
    std::string command;
    if (auto const dropped = dropping(firewall, let_in); dropped && !dropped->unopenable.empty()) {
        // Nothing to paste: only the administrator can end what drops them.
        sentence += fmt::format("{}UDP {} {} blocked: {}.", sentence.empty() ? "" : " ", ports_text(dropped->rules), dropped->rules.size() == 1 ? "stays" : "stay",
                                dropped->unopenable);
    } else if (dropped) {
        sentence += (sentence.empty() ? "" : " ")
            + (dropped->because.empty() ? blocked_sentence(dropped->rules, dropped->chain)
                                        : fmt::format("UDP {} {} blocked: {}.", ports_text(dropped->rules), dropped->rules.size() == 1 ? "stays" : "stay",
                                                      dropped->because));
        command = firewall.open_remedy(dropped->chain, dropped->rules);
    }
    if (!sentence.empty())
        return std::unexpected(RuleChangeFailure { std::move(sentence), std::move(command) });
    return {};
}

std::expected<void, RuleChangeFailure> remove_firewall_rules(FirewallComponent& firewall, ward::core::InstanceSpec const& spec)
{
    // Without a firewall tool no rule of ours can have been made.
    if (!firewall.unavailable().empty())
        return {};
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

types::FirewallStatusDto firewall_presence(FirewallComponent& firewall, ward::core::InstanceSpec const& spec)
{
    using types::FirewallStatus;
    if (auto const why = firewall.unavailable(); !why.empty())
        return { FirewallStatus::Unknown, why };
    bool both = true;
    for (auto const& kind : rule_kinds) {
        auto exists = firewall.rule_exists(firewall_rule_name(spec, kind.word));
        // An administrator's rule that stands for ours is there in its place: the verdict says what it does.
        if (exists && !*exists)
            if (auto held = firewall.administrators_rule(FirewallRule { firewall_rule_name(spec, kind.word), spec.ports.*kind.port }); held && *held)
                *exists = true;
        if (!exists) {
            ward::rt::log::debug("hostwarden_lib::netcfg", "could not query the firewall rule table", { { "error", exists.error() } });
            return { FirewallStatus::Unknown, fmt::format("the firewall rule table could not be read ({})", exists.error()) };
        }
        both = both && *exists;
    }
    if (!both)
        return { FirewallStatus::Missing, std::nullopt };
    auto const rules = instance_rules(spec);
    auto const seen = ports_verdict(firewall, rules);
    // Only the ports a chain drops are named.
    auto const dropped = seen && seen->kind == PortVerdict::Kind::Dropped ? dropping(firewall, rules) : std::nullopt;
    auto const dropped_ports = dropped ? ports_text(dropped->rules) : ports_text(rules);
    if (!seen) {
        ward::rt::log::debug("hostwarden_lib::netcfg", "could not read the rule set", { { "error", seen.error() } });
        return { FirewallStatus::Unknown, fmt::format("the rule set could not be read ({})", seen.error()) };
    }
    switch (seen->kind) {
    case PortVerdict::Kind::Allowed: return { FirewallStatus::Allowed, std::nullopt };
    case PortVerdict::Kind::AllowedFrom: return { FirewallStatus::Restricted, fmt::format("allowed from {} only", sources_text(seen->sources)) };
    case PortVerdict::Kind::Dropped:
        ward::rt::log::debug("hostwarden_lib::netcfg", "a chain drops the instance's ports", { { "chain", seen->where } });
        if (!seen->unopenable.empty())
            return { FirewallStatus::Blocked, fmt::format("UDP {}: {}", dropped_ports, seen->unopenable) };
        if (!seen->because.empty())
            return { FirewallStatus::Blocked, fmt::format("UDP {}: {}", dropped_ports, seen->because) };
        return { FirewallStatus::Blocked, fmt::format("the chain {} drops UDP {}", seen->where, dropped_ports) };
    case PortVerdict::Kind::Unknown: return { FirewallStatus::Unknown, seen->where };
    }
    return { FirewallStatus::Unknown, std::nullopt };
}

} // namespace hostwarden::netcfg
