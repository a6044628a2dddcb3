#include "nft_firewall.h"

#include "../firewall_verdict.h"
#include "run_program.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <span>

namespace hostwarden::netcfg {

namespace {

constexpr char const* nft_program = "/usr/sbin/nft";
constexpr std::string_view table = "inet hostwarden";
constexpr std::string_view chain = "inet hostwarden input";

std::vector<std::string> rule_batch(std::span<FirewallRule const> rules)
{
    std::vector<std::string> lines {
        fmt::format("add table {}", table),
        fmt::format("add chain {} {{ type filter hook input priority filter; policy accept; }}", chain),
    };
    for (auto const& rule : rules)
        lines.push_back(fmt::format("add rule {} udp dport {} accept comment \"{}\"", chain, rule.port, rule.name));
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


class NftFirewall final : public FirewallComponent {
public:
    explicit NftFirewall(std::vector<std::string> prefix)
        : m_prefix(std::move(prefix))
    {
    }

    std::expected<bool, std::string> rule_exists(std::string const& name) override
    {
        auto handles = rule_handles(name);
        if (!handles)
            return std::unexpected(std::move(handles).error());
        return !handles->empty();
    }

    std::expected<void, std::string> remove_rule(std::string const& name) override
    {
        auto handles = rule_handles(name);
        if (!handles)
            return std::unexpected(std::move(handles).error());
        if (handles->empty())
            return {};
        std::string batch;
        for (auto handle : *handles)
            batch += fmt::format("delete rule {} handle {}\n", chain, handle);
        if (auto deleted = run_batch(batch); !deleted)
            return deleted;
        // Removing leaves nothing of ours: a table without rules goes too.
        auto left = listing({ "-j", "list", "table", "inet", "hostwarden" });
        if (!left)
            return std::unexpected(std::move(left).error());
        auto const items = left->value("nftables", nlohmann::json::array());
        if (std::ranges::none_of(items, [](auto const& item) { return item.contains("rule"); }))
            return run_batch(fmt::format("delete table {}\n", table));
        return {};
    }

    std::expected<void, std::string> remove_openings(std::string const& name) override
    {
        auto ruleset = listing({ "-j", "list", "ruleset" });
        if (!ruleset)
            return std::unexpected(std::move(ruleset).error());
        std::string batch;
        for (auto const& item : ruleset->value("nftables", nlohmann::json::array())) {
            auto rule = item.find("rule");
            if (rule == item.end() || rule->value("comment", "") != name || (rule->value("family", "") == "inet" && rule->value("table", "") == "hostwarden"))
                continue;
            if (auto handle = rule->find("handle"); handle != rule->end() && handle->is_number_unsigned())
                batch += fmt::format("delete rule {} {} {} handle {}\n", rule->value("family", ""), rule->value("table", ""), rule->value("chain", ""),
                                     handle->get<std::uint64_t>());
        }
        return batch.empty() ? std::expected<void, std::string> {} : run_batch(batch);
    }

    std::expected<std::optional<std::string>, std::string> blocked_by(std::uint16_t port) override { return blocked_by_except(port, {}); }

    std::expected<std::optional<std::string>, std::string> blocked_by_except(std::uint16_t port, std::vector<std::string> const& skipped) const
    {
        auto ruleset = listing({ "-j", "list", "ruleset" });
        if (!ruleset)
            return std::unexpected(std::move(ruleset).error());
        try {
            return input_chain_dropping(*ruleset, port, skipped);
        } catch (nlohmann::json::exception const&) {
            return std::unexpected(std::string { "nft printed a rule set in a shape this program cannot read" });
        }
    }

    // Each accept goes first in that chain, so no drop of the chain comes before it.
    std::string open_remedy(std::string const& chain_name, std::span<FirewallRule const> rules) const override
    {
        std::vector<std::string> lines;
        for (auto const& rule : rules)
            lines.push_back(fmt::format("insert rule {} udp dport {} accept comment \"{}\"", chain_name, rule.port, rule.name));
        return fmt::format("sudo nft {}", shell_quote(fmt::format("{}", fmt::join(lines, "; "))));
    }

    std::expected<void, std::string> add_rule(FirewallRule const& rule) override
    {
        std::string batch;
        for (auto const& line : rule_batch(std::span { &rule, 1 }))
            batch += line + "\n";
        return run_batch(batch);
    }

    std::string add_remedy(std::span<FirewallRule const> rules) const override
    {
        std::vector<std::string> names;
        for (auto const& rule : rules)
            names.push_back(rule.name);
        auto const lines = rule_batch(rules);
        return fmt::format("{}; sudo nft {}", remove_remedy(names), shell_quote(fmt::format("{}", fmt::join(lines, "; "))));
    }

    // NB: `nft -a` prints each rule's handle after its comment; a missing chain lists nothing, so nothing is deleted.
    std::string remove_remedy(std::span<std::string const> names) const override
    {
        std::string picks;
        for (auto const& name : names)
            picks += fmt::format(" -e {}", shell_quote(fmt::format("s/.* comment \"{}\" # handle \\([0-9][0-9]*\\)$/\\1/p", sed_literal(name))));
        return fmt::format("sudo nft -a list chain {} 2>/dev/null | sed -n{} | while read -r h; do sudo nft delete rule {} handle \"$h\"; done", chain, picks,
                           chain);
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

    // The handles of our chain's rules that carry `name` as their comment. No table or no chain: none. The
    // answer comes from nft's JSON only; its error texts are never parsed.
    std::expected<std::vector<std::uint64_t>, std::string> rule_handles(std::string const& name) const
    {
        auto tables = listing({ "-j", "list", "tables", "inet" });
        if (!tables)
            return std::unexpected(std::move(tables).error());
        bool ours = false;
        for (auto const& item : tables->value("nftables", nlohmann::json::array()))
            if (auto found = item.find("table"); found != item.end() && found->value("name", "") == "hostwarden")
                ours = true;
        if (!ours)
            return std::vector<std::uint64_t> {};
        auto listed = listing({ "-j", "list", "table", "inet", "hostwarden" });
        if (!listed)
            return std::unexpected(std::move(listed).error());
        std::vector<std::uint64_t> handles;
        for (auto const& item : listed->value("nftables", nlohmann::json::array())) {
            auto rule = item.find("rule");
            if (rule == item.end() || rule->value("chain", "") != "input" || rule->value("comment", "") != name)
                continue;
            if (auto handle = rule->find("handle"); handle != rule->end() && handle->is_number_unsigned())
                handles.push_back(handle->get<std::uint64_t>());
        }
        return handles;
    }

    std::expected<nlohmann::json, std::string> listing(std::vector<std::string> const& args) const
    {
        auto run = nft(args);
        if (!run)
            return std::unexpected(run.error().message);
        if (run->exit_code != 0)
            return std::unexpected(failure_reason(*run));
        auto parsed = nlohmann::json::parse(run->out, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return std::unexpected(std::string { "nft printed a listing that is not JSON" });
        return parsed;
    }

    std::vector<std::string> m_prefix;
};

} // namespace

std::expected<std::optional<std::string>, std::string> ruleset_dropping(std::vector<std::string> prefix, std::uint16_t port, std::vector<std::string> const& skipped)
{
    return NftFirewall { std::move(prefix) }.blocked_by_except(port, skipped);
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

std::unique_ptr<FirewallComponent> nft_firewall(std::vector<std::string> prefix)
{
    return std::make_unique<NftFirewall>(std::move(prefix));
}

} // namespace hostwarden::netcfg
