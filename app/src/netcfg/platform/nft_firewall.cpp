#include "nft_firewall.h"

#include "../firewall_verdict.h"
#include "../xt_matches.h"
#include "nft_text_listing.h"
#include "rule_object_name.h"
#include "run_program.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <span>

namespace hostwarden::netcfg {

namespace {

constexpr char const* nft_program = "/usr/sbin/nft";
constexpr char const* legacy_save_program = "/usr/sbin/iptables-legacy-save";
constexpr char const* nft_save_program = "/usr/sbin/iptables-nft-save";
constexpr std::string_view table = "inet hostwarden";
constexpr std::string_view base_chain_spec = "{ type filter hook input priority filter; policy accept; }";
// The chain the rules of earlier versions shared: still found and removed by rule name.
constexpr std::string_view shared_chain = "input";

// "Hostwarden my-world game" -> "hostwarden-my-world-game", the base chain that holds the rule alone: pasted again,
// its `flush` keeps it at one rule. nft's chain names begin with a letter and hold no blank, so anything beyond
// [A-Za-z0-9-_] is refused rather than passed on.
std::expected<std::string, std::string> chain_of(std::string const& rule_name)
{
    auto chain = rule_object_name(rule_name, "_");
    if (!chain || chain->empty() || chain->front() < 'a' || chain->front() > 'z')
        return std::unexpected(fmt::format("the rule name {} cannot name an nftables chain", rule_name));
    return *chain;
}

// The lines that create the rules' chains anew, each with its one rule; a name that cannot name a chain is
// left out (its add fails with the reason).
std::vector<std::string> rule_batch(std::span<FirewallRule const> rules)
{
    std::vector<std::string> lines { fmt::format("add table {}", table) };
    for (auto const& rule : rules) {
        auto const chain = chain_of(rule.name);
        if (!chain)
            continue;
        lines.push_back(fmt::format("add chain {} {} {}", table, *chain, base_chain_spec));
        lines.push_back(fmt::format("flush chain {} {}", table, *chain));
        lines.push_back(fmt::format("add rule {} {} udp dport {} accept comment \"{}\"", table, *chain, rule.port, rule.name));
    }
    return lines;
}

// The first line nft wrote to standard error: its own reason, e.g. "Error: Could not process rule: Operation not
// permitted".
std::string failure_reason(ProgramRun const& run)
{
    std::string_view rest = run.err;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (!line.empty())
            return std::string { line };
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return fmt::format("nft exited with status {}", run.exit_code);
}

struct OurRule {
    std::string chain;
    std::uint64_t handle;
};

class NftFirewall final : public FirewallComponent {
public:
    NftFirewall(std::vector<std::string> prefix, LanArrival lan)
        : m_prefix(std::move(prefix))
        , m_lan(std::move(lan))
    {
    }

    std::expected<bool, std::string> rule_exists(std::string const& name) override
    {
        auto found = our_rules(name);
        if (!found)
            return std::unexpected(std::move(found).error());
        return !found->empty();
    }

    std::expected<void, std::string> remove_rule(std::string const& name) override
    {
        auto found = our_rules(name);
        if (!found)
            return std::unexpected(std::move(found).error());
        if (found->empty())
            return {};
        std::string batch;
        for (auto const& rule : *found)
            batch += fmt::format("delete rule {} {} handle {}\n", table, rule.chain, rule.handle);
        if (auto deleted = run_batch(batch); !deleted)
            return deleted;
        return drop_empty();
    }

    std::expected<void, std::string> remove_openings(std::string const& name) override
    {
        auto listed = text_listing({ "-a", "list", "ruleset" });
        if (!listed)
            return std::unexpected(std::move(listed).error());
        std::string batch;
        for (auto const& rule : listed->rules)
            if (rule.comment == name && !(rule.family == "inet" && rule.table == "hostwarden"))
                batch += fmt::format("delete rule {} {} {} handle {}\n", rule.family, rule.table, rule.chain, rule.handle);
        return batch.empty() ? std::expected<void, std::string> {} : run_batch(batch);
    }

    std::expected<PortVerdict, std::string> inbound(std::uint16_t port) override { return whole_ruleset_verdict(port); }

    std::expected<PortVerdict, std::string> whole_ruleset_verdict(std::uint16_t port, bool ufw_legacy = false) const
    {
        auto ruleset = readable_ruleset();
        if (!ruleset)
            return std::unexpected(std::move(ruleset).error());
        if (!ruleset->unreadable.empty())
            return PortVerdict { PortVerdict::Kind::Unknown, ruleset->unreadable, {} };
        auto legacy = legacy_rules(m_prefix, ufw_legacy);
        if (!legacy)
            return std::unexpected(std::move(legacy).error());
        if (*legacy)
            return PortVerdict { PortVerdict::Kind::Unknown, **legacy, {} };
        // iptables-nft's rules (ufw's, docker's, fail2ban's) test what their xt matches test; without that listing
        // each of those conditions stays undecided.
        if (has_ip_xt_matches(ruleset->listing))
            if (auto saved = iptables_nft_save())
                decide_xt_matches(ruleset->listing, *saved);
        try {
            return inbound_verdict(ruleset->listing, port, m_lan);
        } catch (nlohmann::json::exception const&) {
            return std::unexpected(std::string { "nft printed a rule set in a shape this program cannot read" });
        }
    }

    std::string unread_caveat() const override
    {
        // Short: the sentence is cut for the window at a few hundred characters, the command is not.
        return "If another table drops these ports (this user cannot see), the command alone will not open them.";
    }

    // Each accept goes first in that chain, so no drop of the chain comes before it.
    std::string open_remedy(std::string const& chain_name, std::span<FirewallRule const> rules) const override
    {
        std::vector<std::string> lines;
        for (auto const& rule : rules)
            lines.push_back(fmt::format("insert rule {} udp dport {} accept comment \"{}\"", chain_name, rule.port, rule.name));
        return fmt::format("sudo nft {}", shell_quote(fmt::format("{}", fmt::join(lines, "\n"))));
    }

    std::expected<void, std::string> add_rule(FirewallRule const& rule) override
    {
        if (auto const chain = chain_of(rule.name); !chain)
            return std::unexpected(chain.error());
        std::string batch;
        for (auto const& line : rule_batch(std::span { &rule, 1 }))
            batch += line + "\n";
        return run_batch(batch);
    }

    // One nft statement a line, inside the one quoted argument: read as it is run.
    std::string add_remedy(std::span<FirewallRule const> rules) const override
    {
        return fmt::format("sudo nft {}", shell_quote(fmt::format("{}", fmt::join(rule_batch(rules), "\n"))));
    }

    // Each chain made (if missing) and deleted, so a rule already gone is no failure; then the table, once no
    // chain is left in it.
    std::string remove_remedy(std::span<std::string const> names) const override
    {
        std::vector<std::string> lines { fmt::format("add table {}", table) };
        for (auto const& name : names) {
            auto const chain = chain_of(name);
            if (!chain)
                continue;
            lines.push_back(fmt::format("add chain {} {}", table, *chain));
            lines.push_back(fmt::format("delete chain {} {}", table, *chain));
        }
        return fmt::format("sudo nft {} && {{ sudo nft list table {} | grep -q chain || sudo nft delete table {}; }}",
                           shell_quote(fmt::format("{}", fmt::join(lines, "\n"))), table, table);
    }

private:
    ward::rt::ErrorOr<ProgramRun> nft(std::vector<std::string> const& args, std::string const& input = {}) const
    {
        auto argv = m_prefix;
        argv.push_back(nft_program);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, input);
    }

    std::expected<void, std::string> run_batch(std::string const& batch) const
    {
        auto run = nft({ "-f", "-" }, batch);
        if (!run)
            return std::unexpected(run.error().message);
        if (run->exit_code != 0)
            return std::unexpected(failure_reason(*run));
        return {};
    }

    // Our table as nft's plain listing shows it, or nothing when it does not exist. NB: not its JSON, which another
    // table's flags may cut short (nft_text_listing.h).
    std::expected<std::optional<NftTextListing>, std::string> our_table() const
    {
        auto listed = text_listing({ "-a", "list", "ruleset" });
        if (!listed)
            return std::unexpected(std::move(listed).error());
        NftTextListing ours;
        for (auto& each : listed->tables)
            if (each.family == "inet" && each.name == "hostwarden")
                ours.tables.push_back(std::move(each));
        if (ours.tables.empty())
            return std::optional<NftTextListing> {};
        for (auto& rule : listed->rules)
            if (rule.family == "inet" && rule.table == "hostwarden")
                ours.rules.push_back(std::move(rule));
        return std::optional<NftTextListing> { std::move(ours) };
    }

    // Every rule of our table, in any of its chains, that carries `name` as its comment.
    std::expected<std::vector<OurRule>, std::string> our_rules(std::string const& name) const
    {
        auto listed = our_table();
        if (!listed)
            return std::unexpected(std::move(listed).error());
        std::vector<OurRule> found;
        if (!*listed)
            return found;
        for (auto const& rule : (*listed)->rules)
            if (rule.comment == name)
                found.push_back(OurRule { rule.chain, rule.handle });
        return found;
    }

    // Removing leaves nothing of ours: a chain without rules goes, and the table once no chain is left.
    std::expected<void, std::string> drop_empty() const
    {
        auto listed = our_table();
        if (!listed)
            return std::unexpected(std::move(listed).error());
        if (!*listed)
            return {};
        std::string batch;
        std::size_t left = 0;
        for (auto const& chain : (*listed)->tables.front().chains) {
            if (std::ranges::any_of((*listed)->rules, [&](NftTextRule const& rule) { return rule.chain == chain; }))
                ++left;
            else
                batch += fmt::format("delete chain {} {}\n", table, chain);
        }
        if (left == 0)
            batch = fmt::format("delete table {}\n", table);
        return batch.empty() ? std::expected<void, std::string> {} : run_batch(batch);
    }

    // What a listing of nft printed, or nft's own reason for failing.
    std::expected<std::string, std::string> printed(std::vector<std::string> const& args) const
    {
        auto run = nft(args);
        if (!run)
            return std::unexpected(run.error().message);
        if (run->exit_code != 0)
            return std::unexpected(failure_reason(*run));
        return std::move(run->out);
    }

    std::optional<std::string> iptables_nft_save() const
    {
        if (!std::filesystem::exists(nft_save_program))
            return std::nullopt;
        auto argv = m_prefix;
        argv.push_back(nft_save_program);
        auto run = run_program(argv);
        if (!run || run->exit_code != 0)
            return std::nullopt;
        return std::move(run->out);
    }

    std::expected<NftTextListing, std::string> text_listing(std::vector<std::string> const& args) const
    {
        auto out = printed(args);
        if (!out)
            return std::unexpected(std::move(out).error());
        return parse_nft_text(*out);
    }

    struct ReadableRuleset {
        nlohmann::json listing;
        std::string unreadable; // Why what the rule set does cannot be read, naming the table; empty otherwise.
    };

    // The whole rule set as JSON, each table's flags as nft's plain listing says them. NB: a table with flags is
    // listed on its own (nft_text_listing.h): a dormant one's chains are off and left out; one whose JSON nft cuts
    // short makes the answer unknown, naming it.
    std::expected<ReadableRuleset, std::string> readable_ruleset() const
    {
        auto text = text_listing({ "list", "ruleset" });
        if (!text)
            return std::unexpected(std::move(text).error());
        if (std::ranges::none_of(text->tables, [](NftTextTable const& each) { return !each.flags.empty(); })) {
            auto whole = listing({ "-j", "list", "ruleset" });
            if (!whole)
                return std::unexpected(std::move(whole).error());
            return ReadableRuleset { std::move(*whole), {} };
        }
        auto items = nlohmann::json::array();
        for (auto const& each : text->tables) {
            if (each.dormant()) {
                items.push_back({ { "table", { { "family", each.family }, { "name", each.name }, { "flags", each.flags } } } });
                continue;
            }
            auto out = printed({ "-j", "list", "table", each.family, each.name });
            if (!out)
                return std::unexpected(std::move(out).error());
            auto listed = parse_listing(*out);
            if (!listed && !each.flags.empty())
                return ReadableRuleset { {}, fmt::format("nft's listing of the table {} {} (flags {}) is cut short, so what its chains do cannot be read",
                                                         each.family, each.name, fmt::join(each.flags, ",")) };
            if (!listed)
                return std::unexpected(std::string { not_json });
            for (auto& item : (*listed)["nftables"]) {
                if (auto found = item.find("table"); found != item.end() && found->is_object()) {
                    if (each.flags.empty())
                        found->erase("flags");
                    else
                        (*found)["flags"] = each.flags;
                }
                items.push_back(std::move(item));
            }
        }
        return ReadableRuleset { nlohmann::json { { "nftables", std::move(items) } }, {} };
    }

    std::expected<nlohmann::json, std::string> listing(std::vector<std::string> const& args) const
    {
        auto out = printed(args);
        if (!out)
            return std::unexpected(std::move(out).error());
        auto parsed = parse_listing(*out);
        if (!parsed)
            return std::unexpected(std::string { not_json });
        return std::move(*parsed);
    }

    static constexpr std::string_view not_json = "nft printed a listing that is not JSON";

    static std::optional<nlohmann::json> parse_listing(std::string const& out)
    {
        auto parsed = nlohmann::json::parse(out, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return std::nullopt;
        return parsed;
    }

    std::vector<std::string> m_prefix;
    LanArrival m_lan;
};

} // namespace

std::expected<PortVerdict, std::string> ruleset_verdict(std::vector<std::string> prefix, LanArrival lan, std::uint16_t port, bool ufw_legacy)
{
    return NftFirewall { std::move(prefix), std::move(lan) }.whole_ruleset_verdict(port, ufw_legacy);
}

std::expected<std::optional<std::string>, std::string> legacy_rules(std::vector<std::string> prefix, bool ufw_legacy)
{
    if (!std::filesystem::exists(legacy_save_program))
        return std::optional<std::string> {};
    prefix.push_back(legacy_save_program);
    auto run = run_program(prefix);
    if (!run)
        return std::unexpected(run.error().message);
    if (run->exit_code != 0)
        return std::unexpected(fmt::format("iptables-legacy-save exited with status {}", run->exit_code));
    std::istringstream lines { run->out };
    for (std::string line; std::getline(lines, line);) {
        // ufw on the legacy backend: its own rules are answered by ufw's list.
        if (ufw_legacy && (line.starts_with(":ufw") || line.starts_with("-A ufw") || line.find(" -j ufw") != std::string::npos))
            continue;
        bool const rule = line.starts_with("-A ");
        bool const closed_policy = line.starts_with(':') && line.find(" ACCEPT ") == std::string::npos && line.find(" - ") == std::string::npos;
        if (rule || closed_policy)
            return std::optional<std::string> { "iptables-legacy holds rules (iptables-legacy-save lists them), which this program does not read" };
    }
    return std::optional<std::string> {};
}

std::string sed_literal(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (std::string_view { "\\/.*[]^$" }.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

std::string shell_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::unique_ptr<FirewallComponent> nft_firewall(std::vector<std::string> prefix, LanArrival lan)
{
    return std::make_unique<NftFirewall>(std::move(prefix), std::move(lan));
}

} // namespace hostwarden::netcfg
