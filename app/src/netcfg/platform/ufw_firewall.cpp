#include "ufw_firewall.h"

#include "../firewall_verdict.h"
#include "nft_firewall.h"
#include "run_program.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <regex>
#include <span>

namespace hostwarden::netcfg {

// Named: the library compiles in unity batches, beside nft_firewall.cpp's own helpers.
namespace ufw_detail {

constexpr char const* ufw_program = "/usr/sbin/ufw";
constexpr char const* nft_program = "/usr/sbin/nft";
constexpr char const* ufw_config = "/etc/ufw/ufw.conf";

// The tables iptables-nft keeps for ufw.
std::vector<std::string> const ufw_tables { "ip filter", "ip6 filter" };

// One line of `ufw status numbered`, e.g. "[ 2] 8211/udp (v6)   ALLOW IN    Anywhere (v6)   # Hostwarden w game".
struct UfwRule {
    unsigned number { 0 };
    std::string to;
    bool v6 { false };
    std::string action; // ALLOW, DENY, REJECT or LIMIT.
    bool inbound { true };
    std::string from;
    std::string comment;
};

std::vector<UfwRule> parse_numbered(std::string const& text)
{
    static std::regex const line { R"(^\[\s*(\d+)\]\s+(\S+)( \(v6\))?\s+(ALLOW|DENY|REJECT|LIMIT)( IN| OUT| FWD)?\s+(.*?)\s*(?:#\s?(.*))?$)" };
    std::vector<UfwRule> rules;
    std::istringstream lines { text };
    for (std::string each; std::getline(lines, each);) {
        std::smatch found;
        if (!std::regex_match(each, found, line))
            continue;
        rules.push_back(UfwRule { static_cast<unsigned>(std::stoul(found[1].str())), found[2].str(), found[3].matched, found[4].str(),
                                  !found[5].matched || found[5].str() != " OUT", found[6].str(), found[7].matched ? found[7].str() : std::string {} });
    }
    return rules;
}

// Whether a rule's "To" covers UDP to `port`: "8211", "8211/udp", "8000:9000/udp" or "80,8211/udp".
bool covers(std::string const& to, std::uint16_t port)
{
    std::string_view ports = to;
    if (auto const slash = ports.find('/'); slash != std::string_view::npos) {
        if (ports.substr(slash + 1) != "udp")
            return false;
        ports = ports.substr(0, slash);
    }
    for (auto part : ports | std::views::split(',')) {
        std::string_view const item { part.begin(), part.end() };
        auto const colon = item.find(':');
        unsigned low = 0, high = 0;
        auto const first = item.substr(0, colon);
        if (std::from_chars(first.data(), first.data() + first.size(), low).ec != std::errc {})
            return false;
        high = low;
        if (colon != std::string_view::npos) {
            auto const second = item.substr(colon + 1);
            if (std::from_chars(second.data(), second.data() + second.size(), high).ec != std::errc {})
                return false;
        }
        if (low <= port && port <= high)
            return true;
    }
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

    // ufw's first matching rule decides: where a deny of the port comes first, ours goes in before it.
    std::expected<void, std::string> add_rule(FirewallRule const& rule) override
    {
        auto rules = numbered();
        if (!rules)
            return std::unexpected(std::move(rules).error());
        std::vector<std::string> args { "allow", fmt::format("{}/udp", rule.port), "comment", rule.name };
        if (auto const first = first_covering(*rules, rule.port); first != rules->end() && first->action != "ALLOW" && first->action != "LIMIT")
            args.insert(args.begin(), { "insert", std::to_string(first->number) });
        auto added = ufw(args);
        if (!added)
            return std::unexpected(std::move(added).error());
        return {};
    }

    // Hand-run openings in another table carry the rule's name, as on plain nftables.
    std::expected<void, std::string> remove_openings(std::string const& name) override { return nft_firewall(m_prefix)->remove_openings(name); }

    std::expected<PortVerdict, std::string> inbound(std::uint16_t port) override
    {
        auto rules = numbered();
        if (!rules)
            return std::unexpected(std::move(rules).error());
        // ufw's first inbound IPv4 rule for the port decides there; none leaves it to the default policy (deny).
        auto const first = first_covering(*rules, port);
        if (first == rules->end())
            return PortVerdict { PortVerdict::Kind::Dropped, "ufw's default incoming policy", {} };
        if (first->action != "ALLOW" && first->action != "LIMIT")
            return PortVerdict { PortVerdict::Kind::Dropped, fmt::format("ufw rule {} ({} {})", first->number, first->action, first->to), {} };
        if (first->from != "Anywhere" || first->action == "LIMIT")
            return PortVerdict { PortVerdict::Kind::Unknown,
                                 fmt::format("ufw rule {} ({} IN {}) lets the port in on a condition this program does not follow", first->number,
                                             first->action, first->from),
                                 {} };
        return ruleset_verdict(m_prefix, m_lan, port, ufw_tables, true);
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
    static std::vector<UfwRule>::const_iterator first_covering(std::vector<UfwRule> const& rules, std::uint16_t port)
    {
        return std::ranges::find_if(rules, [&](UfwRule const& rule) { return rule.inbound && !rule.v6 && covers(rule.to, port); });
    }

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
        return parse_numbered(*listed);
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
