#pragma once
// The three rule-table operations the firewall logic is built on, and the shell lines that do the same by hand.
// The program's own component drives nftables (platform/nft_firewall.h); tests use a double. Every operation
// blocks: it waits for another program.

#include "firewall_verdict.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace hostwarden::netcfg {

/// One inbound-allow rule: UDP to `port` on every interface, known by `name` alone.
struct FirewallRule {
    std::string name;
    std::uint16_t port { 0 };
};

/// An administrator's rule that the firewall tool takes for the very rule of ours (ufw answers an add of ours with
/// "Rule updated" and changes it): apply adds none beside it and remove never touches it.
struct AdministratorsRule {
    std::string text; // As the tool names it: "ufw rule 3 (8211/udp DENY IN Anywhere)".
    bool lets_in { false }; // It allows (or limits) the port; else it denies it, and ours cannot take its place.
};

class FirewallComponent {
public:
    virtual ~FirewallComponent() = default;

    /// Whether a rule of that name exists; a failure only when the rule table itself could not be read.
    virtual std::expected<bool, std::string> rule_exists(std::string const& name) = 0;
    /// Deletes every rule of that name; none is no failure.
    virtual std::expected<void, std::string> remove_rule(std::string const& name) = 0;
    virtual std::expected<void, std::string> add_rule(FirewallRule const& rule) = 0;
    /// The administrator's rule that stands for `rule`, if any; a failure when the rule table could not be read.
    virtual std::expected<std::optional<AdministratorsRule>, std::string> administrators_rule(FirewallRule const& rule)
    {
        (void)rule;
        return std::optional<AdministratorsRule> {};
    }
    /// Deletes the rules of that name that a hand-run command put into another table's chain; none is no failure.
    virtual std::expected<void, std::string> remove_openings(std::string const& name) = 0;

    /// What the host's whole firewall does to a new UDP datagram to `port` from the LAN, whatever our rules say.
    /// A failure when the rule set cannot be read.
    virtual std::expected<PortVerdict, std::string> inbound(std::uint16_t port) = 0;
    /// Why this host has no firewall that rules could be made in (no firewall tool installed), or empty: then
    /// nothing is read or changed, and no command is offered.
    virtual std::string unavailable() const { return {}; }
    /// Why a hand-run command may not be enough when this component could not read the rule set: a sentence, or
    /// empty.
    virtual std::string unread_caveat() const { return {}; }

    /// A line for a root shell that puts the rules in place as apply does: every rule of their names deleted, each
    /// added again.
    virtual std::string add_remedy(std::span<FirewallRule const> rules) const = 0;
    /// A line for a root shell that deletes every rule of those names, and does nothing for a name without one.
    virtual std::string remove_remedy(std::span<std::string const> names) const = 0;
    /// A line for a root shell that lets the rules' ports through `chain` (as `inbound` names it), each
    /// opening known by its rule's name.
    virtual std::string open_remedy(std::string const& chain, std::span<FirewallRule const> rules) const = 0;
};

} // namespace hostwarden::netcfg
