#include "ufw_firewall.h"

#include "../firewall_verdict.h"
#include "nft_firewall.h"
#include "run_program.h"
#include "ufw_rules.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>

namespace hostwarden::netcfg {

// Named: the library compiles in unity batches, beside nft_firewall.cpp's own helpers.
namespace ufw_detail {

constexpr char const* ufw_program = "/usr/sbin/ufw";
constexpr char const* nft_program = "/usr/sbin/nft";
constexpr char const* ufw_config = "/etc/ufw/ufw.conf";
constexpr char const* ufw_defaults = "/etc/default/ufw";

// ufw's default incoming policy, as it sets it up from its defaults file (readable by every user).
bool default_input_accepts()
{
    std::ifstream defaults { ufw_defaults };
    for (std::string line; std::getline(defaults, line);)
        if (line.starts_with("DEFAULT_INPUT_POLICY="))
            return line.find("ACCEPT") != std::string::npos;
    return false;
}

// What ufw printed as its reason, e.g. "ERROR: You need to be root to run this script".
std::string failure_reason(ProgramRun const& run)
{
    for (auto const* text : { &run.err, &run.out }) {
        std::istringstream lines { *text };
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                return line;
    }
    return fmt::format("ufw exited with status {}", run.exit_code);
}

class UfwFirewall final : public FirewallComponent {
public:
    UfwFirewall(std::vector<std::string> prefix, LanArrival lan)
        : m_prefix(std::move(prefix))
        , m_lan(std::move(lan))
    {
    }

    std::expected<bool, std::string> rule_exists(std::string const& name) override
    {
        auto rules = numbered();
        if (!rules)
            return std::unexpected(std::move(rules).error());
        return std::ranges::any_of(*rules, [&](UfwRule const& rule) { return rule.comment == name; });
    }

    // Highest number first: each delete renumbers the rules after it.
    std::expected<void, std::string> remove_rule(std::string const& name) override
    {
        auto rules = numbered();
        if (!rules)
            return std::unexpected(std::move(rules).error());
        std::vector<unsigned> numbers;
        for (auto const& rule : *rules)
            if (rule.comment == name)
                numbers.push_back(rule.number);
        std::ranges::sort(numbers, std::greater {});
        for (auto number : numbers)
            if (auto deleted = ufw({ "--force", "delete", std::to_string(number) }); !deleted)
                return std::unexpected(std::move(deleted).error());
        return {};
    }

    // First in ufw's list, as the hand-run command puts it: no rule of an administrator that drops the port (by its
    // source, interface or address as well) comes before it; an empty list has no position 1.
    std::expected<void, std::string> add_rule(FirewallRule const& rule) override
    {
        auto rules = numbered();
        if (!rules)
            return std::unexpected(std::move(rules).error());
        std::vector<std::string> args { "allow", fmt::format("{}/udp", rule.port), "comment", rule.name };
        if (!rules->empty())
            args.insert(args.begin(), { "insert", "1" });
        auto added = ufw(args);
        if (!added)
            return std::unexpected(std::move(added).error());
        return {};
    }

    std::expected<std::optional<AdministratorsRule>, std::string> administrators_rule(FirewallRule const& rule) override
    {
        auto rules = numbered();
        if (!rules)
            return std::unexpected(std::move(rules).error());
        // The IPv4 rule first: it decides the datagrams this program judges.
        std::optional<AdministratorsRule> found;
        for (auto const& each : *rules)
            if (each.comment != rule.name && same_ufw_tuple(each, rule.port) && (!found || !each.v6)) {
                found = AdministratorsRule { ufw_rule_text(each), each.action == "ALLOW" || each.action == "LIMIT" };
                if (!each.v6)
                    break;
            }
        return found;
    }

    // Hand-run openings in another table carry the rule's name, as on plain nftables.
    std::expected<void, std::string> remove_openings(std::string const& name) override { return nft_firewall(m_prefix)->remove_openings(name); }

    std::expected<PortVerdict, std::string> inbound(std::uint16_t port) override
    {
        auto rules = numbered();
        if (!rules)
            return std::unexpected(std::move(rules).error());
        // ufw's inbound IPv4 rules, first match first, decide there and say it in ufw's words. What they let in, the
        // whole rule set then judges, ufw's tables too: a drop before ufw's chains (fail2ban's, an administrator's
        // `iptables -I INPUT`) or inside them (a line of before.rules) ends the datagram whatever ufw's list says.
        auto verdict = ufw_verdict(*rules, port, m_lan, default_input_accepts());
        if (verdict.kind == PortVerdict::Kind::Dropped || verdict.kind == PortVerdict::Kind::Unknown)
            return verdict;
        auto rest = ruleset_verdict(m_prefix, m_lan, port, true);
        if (!rest || rest->kind != PortVerdict::Kind::Allowed)
            return rest;
        return verdict;
    }

    std::string unread_caveat() const override
    {
        return "If another table drops these ports (this user cannot see), the command alone will not open them.";
    }

    std::string add_remedy(std::span<FirewallRule const> rules) const override
    {
        std::vector<std::string> names;
        std::vector<std::string> lines;
        // First in ufw's list, so no deny of an administrator comes before it; an empty list has no position 1.
        for (auto const& rule : rules) {
            names.push_back(rule.name);
            auto const allow = fmt::format("allow {}/udp comment {}", rule.port, shell_quote(rule.name));
            lines.push_back(fmt::format("{{ sudo ufw insert 1 {} 2>/dev/null || sudo ufw {}; }}", allow, allow));
        }
        return fmt::format("{}; {}", remove_remedy(names), fmt::join(lines, " && "));
    }

    // The numbers of the rules with those comments, highest first, each deleted in turn.
    std::string remove_remedy(std::span<std::string const> names) const override
    {
        std::string picks;
        for (auto const& name : names)
            picks += fmt::format(" -e {}", shell_quote(fmt::format("s/^\\[ *\\([0-9][0-9]*\\)\\].*# {}$/\\1/p", sed_literal(name))));
        return fmt::format("sudo ufw status numbered | sed -n{} | sort -rn | while read -r n; do sudo ufw --force delete \"$n\"; done", picks);
    }

    // A drop in ufw itself is answered by ufw's rules; another table's by an accept in that chain.
    std::string open_remedy(std::string const& chain, std::span<FirewallRule const> rules) const override
    {
        if (chain.starts_with("ufw"))
            return add_remedy(rules);
        return nft_firewall(m_prefix)->open_remedy(chain, rules);
    }

private:
    std::vector<std::string> command(char const* program, std::vector<std::string> const& args) const
    {
        auto argv = m_prefix;
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    std::expected<std::string, std::string> ufw(std::vector<std::string> const& args) const
    {
        auto run = run_program(command(ufw_program, args));
        if (!run)
            return std::unexpected(run.error().message);
        if (run->exit_code != 0)
            return std::unexpected(failure_reason(*run));
        return run->out;
    }

    std::expected<std::vector<UfwRule>, std::string> numbered() const
    {
        auto listed = ufw({ "status", "numbered" });
        if (!listed)
            return std::unexpected(std::move(listed).error());
        return parse_ufw_numbered(*listed);
    }

    std::vector<std::string> m_prefix;
    LanArrival m_lan;
};

} // namespace ufw_detail

using namespace ufw_detail;

bool ufw_active(std::vector<std::string> const& prefix)
{
    if (!std::filesystem::exists(ufw_program))
        return false;
    auto argv = prefix;
    argv.push_back(ufw_program);
    argv.push_back("status");
    if (auto run = run_program(argv); run && run->exit_code == 0)
        return run->out.starts_with("Status: active");
    // Without the right to ask ufw, its configuration says whether it is switched on.
    std::ifstream config { ufw_config };
    for (std::string line; std::getline(config, line);)
        if (line == "ENABLED=yes")
            return true;
    return false;
}

std::unique_ptr<FirewallComponent> ufw_firewall(std::vector<std::string> prefix, LanArrival lan)
{
    return std::make_unique<UfwFirewall>(std::move(prefix), std::move(lan));
}

} // namespace hostwarden::netcfg
