#include "xt_matches.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostwarden::netcfg {

// Named: the library compiles in unity batches.
namespace xt_detail {

using nlohmann::json;

struct Option {
    std::string name; // Without its dashes: "ctstate".
    bool negated { false };
    std::vector<std::string> values;
};

struct Module {
    std::string name;
    std::vector<Option> options;
};

struct SavedRule {
    std::string protocol; // What `-p` names, empty without it or negated.
    std::vector<Module> modules;
};

// iptables-save's words: blanks apart, a double-quoted word whole, with \" and \\ inside.
std::vector<std::string> words_of(std::string_view line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
                word += line[i];
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ')
                word += line[i++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

// The options of iptables itself that take a value (`-s 10.0.0.0/8`); `-f` takes none.
bool takes_value(std::string_view option) { return option == "-s" || option == "-d" || option == "-i" || option == "-o"; }

// The words after `-A <chain>`, up to the target: the protocol and each module with its options.
SavedRule read_rule(std::vector<std::string> const& words)
{
    SavedRule rule;
    Module* module = nullptr;
    bool negate = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto const& word = words[i];
        if (word == "!") {
            negate = true;
            continue;
        }
        if (word == "-j" || word == "-g")
            break;
        if (word == "-m" && i + 1 < words.size()) {
            rule.modules.push_back(Module { words[++i], {} });
            module = &rule.modules.back();
        } else if (word == "-p" && i + 1 < words.size()) {
            rule.protocol = negate ? std::string {} : words[i + 1];
            ++i;
            module = nullptr;
        } else if (word.starts_with("--") && module) {
            module->options.push_back(Option { word.substr(2), negate, {} });
        } else if (word.size() == 2 && word[0] == '-') {
            if (takes_value(word))
                ++i;
            module = nullptr;
        } else if (module && !module->options.empty()) {
            module->options.back().values.push_back(word);
        }
        negate = false;
    }
    return rule;
}

std::string lowered(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> split(std::string_view text, char by)
{
    std::vector<std::string> parts;
    while (true) {
        auto const at = text.find(by);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<std::uint64_t> port_number(std::string_view text)
{
    std::uint64_t value = 0;
    auto const [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failed != std::errc {} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return value;
}

// "21000" or "21000:21001" as nft's JSON writes it.
std::optional<json> port_element(std::string_view text)
{
    auto const colon = text.find(':');
    if (colon == std::string_view::npos) {
        auto const one = port_number(text);
        return one ? std::optional<json> { *one } : std::nullopt;
    }
    auto const low = port_number(text.substr(0, colon)), high = port_number(text.substr(colon + 1));
    if (!low || !high)
        return std::nullopt;
    return json { { "range", json::array({ *low, *high }) } };
}

json match(bool negated, std::string_view positive, json left, json right)
{
    return json { { "match", { { "op", negated ? "!=" : std::string { positive } }, { "left", std::move(left) }, { "right", std::move(right) } } } };
}

json one_or_all(std::vector<std::string> const& words)
{
    if (words.size() == 1)
        return words.front();
    return json(words);
}

// One option with exactly one value, or nothing.
Option const* sole_option(Module const& module)
{
    if (module.options.size() != 1 || module.options.front().values.size() != 1)
        return nullptr;
    return &module.options.front();
}

using Translation = std::optional<std::vector<json>>;

Translation states(Module const& module)
{
    auto const* option = sole_option(module);
    if (!option || option->name != (module.name == "state" ? "state" : "ctstate"))
        return std::nullopt;
    std::vector<std::string> names;
    for (auto const& state : split(option->values.front(), ',')) {
        auto name = lowered(state);
        // SNAT and DNAT are conntrack's status bits in this match, not states.
        if (name != "new" && name != "established" && name != "related" && name != "invalid" && name != "untracked")
            return std::nullopt;
        names.push_back(std::move(name));
    }
    return std::vector { match(option->negated, "in", json { { "ct", { { "key", "state" } } } }, one_or_all(names)) };
}

Translation address_types(Module const& module)
{
    Option const* types = nullptr;
    for (auto const& option : module.options) {
        if (option.name == "dst-type" && option.values.size() == 1 && !types)
            types = &option;
        else if (option.name != "limit-iface-in")
            return std::nullopt;
    }
    if (!types)
        return std::nullopt;
    std::vector<std::string> names;
    for (auto const& type : split(types->values.front(), ','))
        names.push_back(lowered(type));
    return std::vector { match(types->negated, "==", json { { "fib", { { "result", "type" }, { "flags", json::array({ "daddr" }) } } } }, one_or_all(names)) };
}

json port_left(std::string const& protocol, std::string_view field)
{
    static std::vector<std::string> const with_ports { "udp", "tcp", "sctp", "dccp", "udplite" };
    auto const known = std::ranges::find(with_ports, protocol) != with_ports.end();
    return json { { "payload", { { "protocol", known ? protocol : std::string { "th" } }, { "field", field } } } };
}

// The header field a port option tests: multiport's are plural ("dports"), udp's and tcp's singular ("dport").
std::optional<std::string_view> port_field(std::string_view option, bool plural)
{
    if (plural ? option == "dports" || option == "destination-ports" : option == "dport" || option == "destination-port")
        return "dport";
    if (plural ? option == "sports" || option == "source-ports" : option == "sport" || option == "source-port")
        return "sport";
    return std::nullopt;
}

Translation multiple_ports(Module const& module, std::string const& protocol)
{
    auto const* option = sole_option(module);
    if (!option)
        return std::nullopt;
    auto const field = port_field(option->name, true);
    if (!field)
        return std::nullopt;
    auto set = json::array();
    for (auto const& part : split(option->values.front(), ',')) {
        auto element = port_element(part);
        if (!element)
            return std::nullopt;
        set.push_back(std::move(*element));
    }
    return std::vector { match(option->negated, "==", port_left(protocol, *field), json { { "set", std::move(set) } }) };
}

// `-m udp` and `-m tcp`: each port option a condition on that header; a TCP match of any kind fails on UDP.
Translation header_ports(Module const& module)
{
    std::vector<json> conditions;
    for (auto const& option : module.options) {
        auto const field = port_field(option.name, false);
        if (!field || option.values.size() != 1) {
            if (module.name == "tcp")
                return std::vector { match(false, "==", port_left("tcp", "dport"), 0) };
            return std::nullopt;
        }
        auto element = port_element(option.values.front());
        if (!element)
            return std::nullopt;
        conditions.push_back(match(option.negated, "==", port_left(module.name, *field), std::move(*element)));
    }
    if (conditions.empty() && module.name == "tcp")
        return std::vector { match(false, "==", port_left("tcp", "dport"), 0) };
    return conditions;
}

Translation address_range(Module const& module)
{
    std::vector<json> conditions;
    for (auto const& option : module.options) {
        if ((option.name != "src-range" && option.name != "dst-range") || option.values.size() != 1)
            return std::nullopt;
        auto const bounds = split(option.values.front(), '-');
        if (bounds.size() != 2)
            return std::nullopt;
        auto const field = option.name == "src-range" ? "saddr" : "daddr";
        conditions.push_back(match(option.negated, "==", json { { "payload", { { "protocol", "ip" }, { "field", field } } } },
                                   json { { "range", json::array({ bounds[0], bounds[1] }) } }));
    }
    return conditions;
}

Translation translated(Module const& module, std::string const& protocol)
{
    if (module.name == "conntrack" || module.name == "state")
        return states(module);
    if (module.name == "addrtype")
        return address_types(module);
    if (module.name == "multiport")
        return multiple_ports(module, protocol);
    if (module.name == "udp" || module.name == "tcp")
        return header_ports(module);
    if (module.name == "iprange")
        return address_range(module);
    // Any ICMP match needs an ICMP header, which a UDP datagram does not have.
    if (module.name == "icmp")
        return std::vector { match(false, "==", json { { "payload", { { "protocol", "icmp" }, { "field", "type" } } } }, 0) };
    if (module.name == "comment")
        return std::vector<json> {};
    return std::nullopt;
}

// iptables-nft lists `-m state` as the conntrack match it is built on.
bool names_module(std::string const& xt_name, std::string const& module)
{
    return xt_name == module || (xt_name == "conntrack" && module == "state");
}

bool is_xt_match(json const& expr)
{
    if (!expr.is_object())
        return false;
    auto const xt = expr.find("xt");
    return xt != expr.end() && xt->is_object() && xt->value("type", "") == "match";
}

// The rules iptables-nft-save lists, by table and chain, in order.
using SavedChains = std::map<std::pair<std::string, std::string>, std::vector<SavedRule>>;

SavedChains saved_chains(std::string_view text)
{
    SavedChains chains;
    std::string table;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with('*')) {
            table = std::string { line.substr(1) };
            continue;
        }
        if (line.starts_with('[')) // A rule's counters, with `-c`.
            line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
        if (!line.starts_with("-A ") || table.empty())
            continue;
        auto words = words_of(line.substr(3));
        if (words.empty())
            continue;
        auto chain = words.front();
        words.erase(words.begin());
        chains[{ table, std::move(chain) }].push_back(read_rule(words));
    }
    return chains;
}

json rewritten(json const& exprs, SavedRule const& saved)
{
    auto out = json::array();
    std::size_t next_module = 0;
    for (auto const& expr : exprs) {
        if (!is_xt_match(expr)) {
            out.push_back(expr);
            continue;
        }
        auto const name = expr["xt"].value("name", "");
        auto found = next_module;
        while (found < saved.modules.size() && !names_module(name, saved.modules[found].name))
            ++found;
        auto const conditions = found < saved.modules.size() ? translated(saved.modules[found], saved.protocol) : std::nullopt;
        if (found < saved.modules.size())
            next_module = found + 1;
        if (!conditions) {
            out.push_back(expr);
            continue;
        }
        for (auto const& condition : *conditions)
            out.push_back(condition);
    }
    return out;
}

} // namespace xt_detail

using namespace xt_detail;

bool has_ip_xt_matches(nlohmann::json const& listing)
{
    auto const all = listing.find("nftables");
    if (all == listing.end() || !all->is_array())
        return false;
    return std::ranges::any_of(*all, [](json const& item) {
        auto const rule = item.find("rule");
        if (rule == item.end() || !rule->is_object() || rule->value("family", "") != "ip")
            return false;
        auto const& exprs = rule->value("expr", json::array());
        return exprs.is_array() && std::ranges::any_of(exprs, is_xt_match);
    });
}

void decide_xt_matches(nlohmann::json& listing, std::string_view iptables_save)
{
    auto const all = listing.find("nftables");
    if (all == listing.end() || !all->is_array())
        return;
    auto const saved = saved_chains(iptables_save);
    std::map<std::pair<std::string, std::string>, std::vector<json*>> listed;
    for (auto& item : *all)
        if (auto rule = item.find("rule"); rule != item.end() && rule->is_object() && rule->value("family", "") == "ip")
            listed[{ rule->value("table", ""), rule->value("chain", "") }].push_back(&*rule);
    for (auto const& [key, rules] : listed) {
        auto const found = saved.find(key);
        if (found == saved.end() || found->second.size() != rules.size())
            continue;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            auto& rule = *rules[i];
            auto const& exprs = rule.value("expr", json::array());
            if (exprs.is_array() && std::ranges::any_of(exprs, is_xt_match))
                rule["expr"] = rewritten(exprs, found->second[i]);
        }
    }
}

} // namespace hostwarden::netcfg
