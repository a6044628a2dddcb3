#include "firewall_verdict.h"
#include "source_set.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace hostwarden::netcfg {

// A named namespace: the library compiles in unity batches, where short names of an unnamed one could meet.
namespace ruleset_walk {

using nlohmann::json;

enum class Truth { Yes, No, Unknown };

// A chain calling itself through jumps is refused by nft; the bounds only keep a malformed listing finite.
constexpr std::size_t deepest_call = 32;
constexpr int most_forks = 256;
// Both sides of a fork walk the rest of the rule set, so k undecided rules in a row cost 2^k walks: the walk as a
// whole follows this many forks (far more than real rule sets need), then answers unknown.
constexpr int fork_budget = 4096;

// Whether the statements a set update or a meter holds only count: none, a counter, or a list of counters.
bool counts_only(json const& statements)
{
    if (statements.is_null())
        return true;
    auto const counter = [](json const& one) { return one.is_object() && one.size() == 1 && one.contains("counter"); };
    if (statements.is_object())
        return counter(statements);
    return statements.is_array() && std::all_of(statements.begin(), statements.end(), counter);
}

// A chain by its family, table and name.
struct ChainKey {
    std::string family, table, name;
    auto operator<=>(ChainKey const&) const = default;
    std::string text() const { return fmt::format("{} {} {}", family, table, name); }
};

struct Base {
    ChainKey key;
    int hook_rank;
    std::int64_t priority;
    bool drops_at_end;
    // Why the chain may not see the datagram at all, which the listing does not tell (empty: it does): both are
    // followed.
    std::string doubt {};
};

// Where a datagram's walk stands: the base chain it is in, the chains called from it, and what earlier rules
// changed that later conditions read.
struct Frame {
    ChainKey chain;
    std::size_t next { 0 };
};
struct Path {
    std::size_t base { 0 };
    std::vector<Frame> stack;
    bool untracked { false }; // A notrack: conntrack never sees the datagram.
    bool mark_known { true }; // A datagram arrives with mark 0; a rule setting one makes it unknown here.
};

// What became of every source address the walk began with: each in exactly one of the three sets.
struct Outcome {
    Sources accepted = Sources::none();
    Sources dropped = Sources::none();
    Sources unknown = Sources::none();
    std::string dropped_by;
    std::string unknown_why;
    std::vector<DropSite> dropped_at; // May name more sites than drop the sources left after `within`, never fewer.

    void add_sites(std::vector<DropSite> const& sites)
    {
        for (auto const& site : sites)
            if (std::ranges::find(dropped_at, site) == dropped_at.end())
                dropped_at.push_back(site);
    }

    Outcome& add(Outcome const& other)
    {
        accepted = accepted | other.accepted;
        if (!other.dropped.empty())
            add_sites(other.dropped_at);
        if (dropped.empty() && !other.dropped.empty())
            dropped_by = other.dropped_by;
        dropped = dropped | other.dropped;
        if (unknown.empty() && !other.unknown.empty())
            unknown_why = other.unknown_why;
        unknown = unknown | other.unknown;
        return *this;
    }
    Outcome within(Sources const& part) const
    {
        auto const kept = dropped & part;
        return Outcome { accepted & part, kept, unknown & part, dropped_by, unknown_why, kept.empty() ? std::vector<DropSite> {} : dropped_at };
    }
};

Outcome accepted(Sources sources)
{
    Outcome outcome;
    outcome.accepted = std::move(sources);
    return outcome;
}
Outcome dropped(Sources sources, std::string by, DropSite site)
{
    Outcome outcome;
    outcome.dropped = std::move(sources);
    outcome.dropped_by = std::move(by);
    outcome.dropped_at.push_back(std::move(site));
    return outcome;
}
Outcome unknown(Sources sources, std::string why)
{
    Outcome outcome;
    outcome.unknown = std::move(sources);
    outcome.unknown_why = std::move(why);
    return outcome;
}

// What the datagram shows to a match's left side.
struct Subject {
    enum class Kind { Number, Words, Source, Interface, Absent, Unknown } kind { Kind::Unknown };
    std::uint64_t number { 0 };
    std::vector<std::string> words;
    std::string label; // What an Unknown subject is, for the operator: "meta mark".
};

Subject number(std::uint64_t value, std::vector<std::string> words = {}) { return Subject { Subject::Kind::Number, value, std::move(words), {} }; }
Subject words(std::vector<std::string> values) { return Subject { Subject::Kind::Words, 0, std::move(values), {} }; }
Subject not_known(std::string label) { return Subject { Subject::Kind::Unknown, 0, {}, std::move(label) }; }
Subject absent() { return Subject { Subject::Kind::Absent, 0, {}, {} }; }

// The protocols whose headers a UDP datagram over IPv4 does not have: nft adds their dependency to a match, so any
// match on them fails.
bool missing_header(std::string const& protocol)
{
    static std::vector<std::string> const missing { "tcp", "sctp", "dccp", "icmp", "icmpv6", "ip6", "ah", "esp", "comp", "udplite", "igmp", "gre", "arp", "vlan" };
    return std::ranges::find(missing, protocol) != missing.end();
}

// What a match's left side reads, for the operator: "meta mark", "udp sport".
std::string left_label(json const& left)
{
    if (left.is_object() && !left.empty()) {
        auto const kind = left.begin().key();
        auto const& body = left.begin().value();
        if (body.is_object()) {
            for (auto const* field : { "key", "field" })
                if (auto const it = body.find(field); it != body.end() && it->is_string()) {
                    auto const protocol = body.value("protocol", "");
                    return protocol.empty() ? fmt::format("{} {}", kind, it->get<std::string>()) : fmt::format("{} {}", protocol, it->get<std::string>());
                }
        }
        return kind;
    }
    return "an expression";
}

class Walk {
public:
    Walk(json const& listing, std::uint16_t port, LanArrival const& lan)
        : m_port(port)
        , m_lan(lan)
    {
        auto const all = listing.find("nftables");
        if (all == listing.end() || !all->is_array())
            return;
        for (auto const& item : *all) {
            // NB: nft 1.0.6 prints a table's flags (dormant among them) as a garbled string: a table with flags
            // that are no list of names is one whose chains may be off. A dormant table's chains are.
            if (auto table = item.find("table"); table != item.end() && table->is_object() && table->contains("flags")) {
                auto const name = fmt::format("{} {}", table->value("family", ""), table->value("name", ""));
                auto const& flags = (*table)["flags"];
                if (!flags.is_array())
                    m_flagged_tables.push_back(name);
                else if (std::ranges::find(flags, json("dormant")) != flags.end())
                    m_dormant_tables.push_back(name);
            }
            if (auto rule = item.find("rule"); rule != item.end() && rule->is_object())
                m_rules[key_of(*rule, "chain")].push_back(&*rule);
            else if (auto set = item.find("set"); set != item.end() && set->is_object())
                m_sets[key_of(*set, "name")] = &*set;
            else if (auto map = item.find("map"); map != item.end() && map->is_object())
                m_sets[key_of(*map, "name")] = &*map;
            else if (auto chain = item.find("chain"); chain != item.end() && chain->is_object())
                add_base(*chain);
        }
        std::ranges::stable_sort(m_bases, [](Base const& a, Base const& b) { return std::pair { a.hook_rank, a.priority } < std::pair { b.hook_rank, b.priority }; });
    }

    Outcome run() { return run(Path {}, Sources::all()); }
    // Whether the walk used up its forks; its outcome then answers for nothing.
    bool spent() const { return m_spent; }

    static constexpr std::string_view too_many_forks = "the rule set has too many conditions that this program cannot decide to follow every outcome";

private:
    static ChainKey key_of(json const& item, char const* name_field)
    {
        return ChainKey { item.value("family", ""), item.value("table", ""), item.value(name_field, "") };
    }

    void add_base(json const& chain)
    {
        auto const hook = chain.value("hook", "");
        if (hook.empty())
            return;
        auto const family = chain.value("family", "");
        int rank = 0;
        if (hook == "ingress" && (family == "netdev" || family == "inet"))
            rank = 0;
        else if (hook == "prerouting" && (family == "ip" || family == "inet"))
            rank = 1;
        else if (hook == "input" && (family == "ip" || family == "inet"))
            rank = 2;
        else
            return;
        auto const key = key_of(chain, "name");
        if (std::ranges::find(m_dormant_tables, fmt::format("{} {}", key.family, key.table)) != m_dormant_tables.end())
            return;
        std::string doubt;
        if (std::ranges::find(m_flagged_tables, fmt::format("{} {}", key.family, key.table)) != m_flagged_tables.end())
            doubt = fmt::format("the table {} {} has flags (it may be dormant) that nft's listing does not show readably", key.family, key.table);
        // An ingress chain is bound to devices: one on another device never sees the datagram. NB: nft 1.0.6's
        // listing names no device for a netdev chain.
        if (rank == 0 && !chain.contains("dev") && !chain.contains("devices") && doubt.empty())
            doubt = fmt::format("the ingress chain {} is bound to a device that nft's listing does not name", key.text());
        if (rank == 0 && !m_lan.interface.empty()) {
            std::vector<std::string> devices;
            for (auto const* field : { "dev", "devices" })
                if (auto it = chain.find(field); it != chain.end()) {
                    if (it->is_string())
                        devices.push_back(it->get<std::string>());
                    else if (it->is_array())
                        for (auto const& each : *it)
                            if (each.is_string())
                                devices.push_back(each.get<std::string>());
                }
            if (!devices.empty() && std::ranges::find(devices, m_lan.interface) == devices.end())
                return;
        }
        auto const priority = chain.find("prio");
        m_bases.push_back(Base { key, rank, priority != chain.end() && priority->is_number_integer() ? priority->get<std::int64_t>() : 0,
                                 chain.value("policy", "accept") == "drop", std::move(doubt) });
    }

    std::vector<json const*> const& rules_of(ChainKey const& chain) const
    {
        static std::vector<json const*> const none;
        auto const found = m_rules.find(chain);
        return found == m_rules.end() ? none : found->second;
    }

    static DropSite site_of(Path const& path, json const& rule)
    {
        auto const handle = rule.find("handle");
        return DropSite { path.stack.back().chain.text(),
                          handle != rule.end() && handle->is_number_unsigned() ? std::optional { handle->get<std::uint64_t>() } : std::nullopt };
    }

    static std::string rule_text(json const& rule)
    {
        auto const handle = rule.find("handle");
        auto const chain = key_of(rule, "chain").text();
        if (handle != rule.end() && handle->is_number_unsigned())
            return fmt::format("the rule with handle {} in {}", handle->get<std::uint64_t>(), chain);
        return fmt::format("a rule in {}", chain);
    }

    Subject subject_of(json const& left, Path const& path) const
    {
        if (!left.is_object())
            return not_known("an expression");
        if (auto payload = left.find("payload"); payload != left.end() && payload->is_object()) {
            auto const protocol = payload->value("protocol", "");
            auto const field = payload->value("field", "");
            if (missing_header(protocol))
                return absent();
            if ((protocol == "udp" || protocol == "th") && field == "dport")
                return number(m_port);
            if (protocol == "ip" && field == "protocol")
                return number(17, { "udp" });
            if (protocol == "ip" && field == "version")
                return number(4);
            if (protocol == "ip" && field == "saddr")
                return Subject { Subject::Kind::Source, 0, {}, "ip saddr" };
            if (protocol == "ip" && field == "daddr" && m_lan.local_address)
                return number(*m_lan.local_address);
            return not_known(left_label(left));
        }
        if (auto meta = left.find("meta"); meta != left.end() && meta->is_object()) {
            auto const key = meta->value("key", "");
            if (key == "l4proto")
                return number(17, { "udp" });
            if (key == "nfproto" || key == "protocol")
                return words({ key == "nfproto" ? "ipv4" : "ip" });
            if (key == "pkttype")
                return words({ "host" });
            // Not knowing the LAN interface still tells one thing: a datagram from another machine is not on lo.
            if (key == "iifname" || key == "iif")
                return Subject { Subject::Kind::Interface, 0, m_lan.interface.empty() ? std::vector<std::string> {} : std::vector { m_lan.interface },
                                 left_label(left) };
            if (key == "oif" || key == "oifname")
                return absent();
            if (key == "mark" && path.mark_known)
                return number(0);
            return not_known(left_label(left));
        }
        if (auto ct = left.find("ct"); ct != left.end() && ct->is_object()) {
            auto const key = ct->value("key", "");
            if (key == "state")
                return words({ path.untracked ? "untracked" : "new" });
            if (path.untracked)
                return not_known(left_label(left));
            if (key == "status")
                return words({});
            if (key == "direction")
                return words({ "original" });
            if (key == "l3proto")
                return words({ "ipv4" });
            if (key == "protocol")
                return number(17, { "udp" });
            if (key == "mark" && path.mark_known)
                return number(0);
            return not_known(left_label(left));
        }
        if (auto fib = left.find("fib"); fib != left.end() && fib->is_object() && fib->value("result", "") == "type") {
            auto const flags = fib->value("flags", json::array());
            if (std::ranges::find(flags, json("daddr")) != flags.end() && std::ranges::find(flags, json("saddr")) == flags.end())
                return words({ "local" });
        }
        return not_known(left_label(left));
    }

    // The set (anonymous or named) that a right side names; null when it is not one.
    json const* named_set(std::string const& text, ChainKey const& chain) const
    {
        if (!text.starts_with('@'))
            return nullptr;
        auto const found = m_sets.find(ChainKey { chain.family, chain.table, text.substr(1) });
        return found == m_sets.end() ? nullptr : found->second;
    }

    // The addresses an element of a right side names; nothing when it names something else.
    std::optional<Sources> addresses(json const& element, ChainKey const& chain) const
    {
        if (element.is_string()) {
            auto const text = element.get<std::string>();
            if (auto const* set = named_set(text, chain))
                return addresses(set->value("elem", json::array()), chain);
            if (auto const one = ipv4(text))
                return Sources::block(*one, *one);
            return std::nullopt;
        }
        if (element.is_array()) {
            auto all = Sources::none();
            for (auto const& each : element) {
                auto one = addresses(each, chain);
                if (!one)
                    return std::nullopt;
                all = all | *one;
            }
            return all;
        }
        if (!element.is_object())
            return std::nullopt;
        if (auto set = element.find("set"); set != element.end())
            return addresses(*set, chain);
        if (auto elem = element.find("elem"); elem != element.end() && elem->is_object())
            return addresses(elem->value("val", json {}), chain);
        if (auto prefix = element.find("prefix"); prefix != element.end() && prefix->is_object()) {
            auto const start = ipv4(prefix->value("addr", ""));
            auto const length = prefix->value("len", -1);
            if (!start || length < 0 || length > 32)
                return std::nullopt;
            return prefix_block(*start, static_cast<unsigned>(length));
        }
        if (auto range = element.find("range"); range != element.end() && range->is_array() && range->size() == 2 && (*range)[0].is_string()
            && (*range)[1].is_string()) {
            auto const low = ipv4((*range)[0].get<std::string>()), high = ipv4((*range)[1].get<std::string>());
            if (!low || !high)
                return std::nullopt;
            return Sources::block(*low, *high);
        }
        return std::nullopt;
    }

    // Whether one right-hand element holds a number or word subject.
    Truth holds(Subject const& subject, json const& element, ChainKey const& chain) const
    {
        if (element.is_number_unsigned())
            return subject.kind == Subject::Kind::Number && subject.number == element.get<std::uint64_t>() ? Truth::Yes : Truth::No;
        if (element.is_string()) {
            auto const text = element.get<std::string>();
            if (auto const* set = named_set(text, chain))
                return holds(subject, set->value("elem", json::array()), chain);
            if (text.starts_with('@'))
                return Truth::Unknown;
            if (subject.kind == Subject::Kind::Interface) {
                if (subject.words.empty())
                    return text == "lo" ? Truth::No : Truth::Unknown;
                auto const& name = subject.words.front();
                // "eth*" names every interface whose name begins so.
                if (text.ends_with('*'))
                    return name.starts_with(std::string_view { text }.substr(0, text.size() - 1)) ? Truth::Yes : Truth::No;
                return name == text ? Truth::Yes : Truth::No;
            }
            if (subject.kind == Subject::Kind::Number) {
                if (auto const address = ipv4(text))
                    return *address == subject.number ? Truth::Yes : Truth::No;
                if (subject.words.empty())
                    return Truth::Unknown;
            }
            return std::ranges::find(subject.words, text) != subject.words.end() ? Truth::Yes : Truth::No;
        }
        if (element.is_array()) {
            bool unsure = false;
            for (auto const& each : element) {
                auto const one = holds(subject, each, chain);
                if (one == Truth::Yes)
                    return Truth::Yes;
                unsure = unsure || one == Truth::Unknown;
            }
            return unsure ? Truth::Unknown : Truth::No;
        }
        if (element.is_object()) {
            if (auto set = element.find("set"); set != element.end())
                return holds(subject, *set, chain);
            if (auto elem = element.find("elem"); elem != element.end() && elem->is_object())
                return holds(subject, elem->value("val", json {}), chain);
            if (subject.kind == Subject::Kind::Number) {
                if (auto range = element.find("range"); range != element.end() && range->is_array() && range->size() == 2) {
                    auto bound = [](json const& side) -> std::optional<std::uint64_t> {
                        if (side.is_number_unsigned())
                            return side.get<std::uint64_t>();
                        if (side.is_string())
                            return ipv4(side.get<std::string>());
                        return std::nullopt;
                    };
                    auto const low = bound((*range)[0]), high = bound((*range)[1]);
                    if (low && high)
                        return *low <= subject.number && subject.number <= *high ? Truth::Yes : Truth::No;
                }
                if (auto prefix = element.find("prefix"); prefix != element.end()) {
                    if (auto block = addresses(element, chain))
                        return block->holds(Sources::block(subject.number, subject.number)) ? Truth::Yes : Truth::No;
                }
            }
        }
        return Truth::Unknown;
    }

    // A condition's answer: for a source subject the addresses that meet it, otherwise a truth for all.
    struct Condition {
        Truth truth { Truth::Yes };
        std::optional<Sources> sources;
        std::string label;
    };

    Condition condition(json const& match, Path const& path, ChainKey const& chain) const
    {
        auto const& left = match.value("left", json {});
        auto const subject = subject_of(left, path);
        auto const op = match.value("op", "==");
        auto const& right = match.value("right", json {});
        if (subject.kind == Subject::Kind::Absent)
            return Condition { Truth::No, {}, {} };
        if (subject.kind == Subject::Kind::Unknown)
            return Condition { Truth::Unknown, {}, subject.label };
        if (subject.kind == Subject::Kind::Source) {
            auto const named = addresses(right, chain);
            if (!named || (op != "==" && op != "in" && op != "!="))
                return Condition { Truth::Unknown, {}, "ip saddr" };
            return Condition { Truth::Yes, op == "!=" ? named->complement() : *named, {} };
        }
        if (subject.kind == Subject::Kind::Number && right.is_number_unsigned() && (op == "<" || op == ">" || op == "<=" || op == ">=")) {
            auto const a = subject.number, b = right.get<std::uint64_t>();
            bool const yes = op == "<" ? a < b : op == ">" ? a > b : op == "<=" ? a <= b : a >= b;
            return Condition { yes ? Truth::Yes : Truth::No, {}, {} };
        }
        auto const held = holds(subject, right, chain);
        auto const label = left_label(left);
        if (op == "==" || op == "in")
            return Condition { held, {}, label };
        if (op == "!=")
            return Condition { held == Truth::Unknown ? Truth::Unknown : held == Truth::Yes ? Truth::No : Truth::Yes, {}, label };
        return Condition { Truth::Unknown, {}, label };
    }

    // Continues after the current chain's end: back to the caller, or the base chain's policy.
    Outcome chain_end(Path path, Sources const& sources, int forks)
    {
        if (path.stack.size() <= 1) {
            auto const& base = m_bases[path.base];
            if (base.drops_at_end)
                return dropped(sources, base.key.text(), DropSite { base.key.text(), std::nullopt });
            return next_base(std::move(path), sources, forks);
        }
        path.stack.pop_back();
        return run(std::move(path), sources, forks);
    }

    Outcome next_base(Path path, Sources const& sources, int forks)
    {
        ++path.base;
        path.stack.clear();
        return run(std::move(path), sources, forks);
    }

    Outcome call(Path path, Sources const& sources, std::string const& target, bool replace, json const& rule, int forks)
    {
        if (path.stack.size() >= deepest_call)
            return unknown(sources, fmt::format("{} calls chains deeper than this program follows", rule_text(rule)));
        ChainKey key { path.stack.back().chain.family, path.stack.back().chain.table, target };
        // A goto does not come back: the chain's end returns to the caller's caller.
        if (replace)
            path.stack.back() = Frame { std::move(key), 0 };
        else
            path.stack.push_back(Frame { std::move(key), 0 });
        return run(std::move(path), sources, forks);
    }

    // A verdict object of nft's JSON ({"accept": null}, {"jump": {"target": "x"}}) on the matched sources.
    std::optional<Outcome> verdict(json const& expr, Path const& path, Sources const& sources, json const& rule, int forks)
    {
        if (expr.contains("accept"))
            return next_base(path, sources, forks);
        if (expr.contains("drop") || expr.contains("reject"))
            return dropped(sources, m_bases[path.base].key.text(), site_of(path, rule));
        if (expr.contains("return"))
            return chain_end(path, sources, forks);
        if (expr.contains("continue"))
            return run(path, sources, forks);
        for (auto const* kind : { "jump", "goto" })
            if (auto target = expr.find(kind); target != expr.end() && target->is_object())
                return call(path, sources, target->value("target", ""), std::string_view { kind } == "goto", rule, forks);
        return std::nullopt;
    }

    // A verdict map: each entry's key decides for the sources it holds; the rest go on with the next rule.
    Outcome verdict_map(json const& vmap, Path const& path, Sources sources, json const& rule, int forks)
    {
        auto const& chain = path.stack.back().chain;
        auto const subject = subject_of(vmap.value("key", json {}), path);
        json entries = vmap.value("data", json {});
        if (entries.is_string())
            if (auto const* map = named_set(entries.get<std::string>(), chain))
                entries = map->value("elem", json::array());
        if (entries.is_object() && entries.contains("set"))
            entries = entries["set"];
        if (!entries.is_array() || subject.kind == Subject::Kind::Unknown)
            return unknown(sources, fmt::format("{} has a verdict map on {} that this program cannot decide", rule_text(rule), subject.label));
        Outcome outcome;
        if (subject.kind == Subject::Kind::Absent)
            return run(path, sources, forks);
        for (auto const& entry : entries) {
            if (sources.empty())
                break;
            if (!entry.is_array() || entry.size() != 2)
                return outcome.add(unknown(sources, fmt::format("{} has a verdict map this program cannot read", rule_text(rule))));
            auto matched = Sources::none();
            if (subject.kind == Subject::Kind::Source) {
                auto named = addresses(entry[0], chain);
                if (!named)
                    return outcome.add(unknown(sources, fmt::format("{} has a verdict map this program cannot read", rule_text(rule))));
                matched = sources & *named;
            } else {
                auto const held = holds(subject, entry[0], chain);
                if (held == Truth::Unknown)
                    return outcome.add(unknown(sources, fmt::format("{} has a verdict map on {} that this program cannot decide", rule_text(rule), subject.label)));
                matched = held == Truth::Yes ? sources : Sources::none();
            }
            if (matched.empty())
                continue;
            auto decided = verdict(entry[1], path, matched, rule, forks);
            if (!decided)
                return outcome.add(unknown(sources, fmt::format("{} has a verdict this program cannot follow", rule_text(rule))));
            outcome.add(*decided);
            sources = sources - matched;
        }
        return outcome.add(run(path, sources, forks));
    }

    // What follows from the rule for the sources that meet its conditions (`path` already past the rule).
    Outcome act(json const& rule, std::size_t from, Path path, Sources const& sources, int forks)
    {
        auto const& exprs = rule.value("expr", json::array());
        for (std::size_t i = from; i < exprs.size(); ++i) {
            auto const& expr = exprs[i];
            if (!expr.is_object() || expr.empty())
                continue;
            if (auto decided = verdict(expr, path, sources, rule, forks))
                return *decided;
            if (auto vmap = expr.find("vmap"); vmap != expr.end())
                return verdict_map(*vmap, path, sources, rule, forks);
            auto const kind = expr.begin().key();
            // Statements that change nothing this walk reads. A meter or a set update that holds a rate (or any
            // statement but a counter) and a `ct count` are conditions: past their limit, the rule stops there.
            if (kind == "counter" || kind == "log" || kind == "dup" || kind == "ct helper" || kind == "ct timeout" || kind == "ct expectation")
                continue;
            if ((kind == "set" || kind == "meter") && counts_only(expr[kind].value("stmt", json {})))
                continue;
            if (kind == "notrack") {
                path.untracked = true;
                continue;
            }
            if (kind == "mangle") {
                auto const& key = expr["mangle"].value("key", json {});
                if (key.contains("meta") || key.contains("ct")) {
                    path.mark_known = false;
                    continue;
                }
            }
            if (kind == "xt" && expr["xt"].value("type", "") == "target") {
                auto const name = expr["xt"].value("name", "");
                if (name == "REJECT" || name == "DROP")
                    return dropped(sources, m_bases[path.base].key.text(), site_of(path, rule));
                if (name == "ACCEPT")
                    return next_base(path, sources, forks);
                // iptables' logging targets pass the datagram on.
                if (name == "LOG" || name == "NFLOG")
                    continue;
            }
            // A match after a statement, a rate, a quota, NAT, a queue, or anything else: not followed.
            return unknown(sources, fmt::format("{} does something to the datagram ({}) that this program cannot follow", rule_text(rule), kind));
        }
        return run(std::move(path), sources, forks);
    }

    Outcome run(Path path, Sources sources, int forks = 0)
    {
        if (sources.empty())
            return Outcome {};
        while (true) {
            if (path.stack.empty()) {
                if (path.base >= m_bases.size())
                    return accepted(sources);
                if (!m_bases[path.base].doubt.empty())
                    return doubtful_base(std::move(path), sources, forks);
                path.stack.push_back(Frame { m_bases[path.base].key, 0 });
            }
            auto& top = path.stack.back();
            auto const& rules = rules_of(top.chain);
            if (top.next >= rules.size())
                return chain_end(std::move(path), sources, forks);
            auto const& rule = *rules[top.next++];
            auto const chain = top.chain;

            // The rule's conditions, up to its first statement.
            auto const& exprs = rule.value("expr", json::array());
            auto matched = sources;
            bool never = false;
            std::vector<std::string> undecided;
            std::size_t first_statement = exprs.size();
            for (std::size_t i = 0; i < exprs.size(); ++i) {
                auto const& expr = exprs[i];
                if (expr.is_object() && (expr.contains("limit") || expr.contains("quota"))) {
                    undecided.push_back(expr.contains("limit") ? "a rate limit" : "a quota");
                    continue;
                }
                // A meter or set update holding a rate, and a connection count: conditions, not statements.
                if (expr.is_object() && expr.contains("ct count")) {
                    undecided.push_back("a connection count");
                    continue;
                }
                if (expr.is_object() && (expr.contains("meter") || expr.contains("set"))) {
                    auto const& held = expr.contains("meter") ? expr["meter"] : expr["set"];
                    if (held.is_object() && !counts_only(held.value("stmt", json {}))) {
                        undecided.push_back(expr.contains("meter") ? "a meter" : "a set update's limit");
                        continue;
                    }
                }
                if (expr.is_object() && expr.contains("xt") && expr["xt"].value("type", "") == "match") {
                    undecided.push_back(fmt::format("the xt match {}", expr["xt"].value("name", "")));
                    continue;
                }
                auto const match = expr.is_object() ? expr.find("match") : expr.end();
                if (!expr.is_object() || match == expr.end()) {
                    first_statement = i;
                    break;
                }
                auto const one = condition(*match, path, chain);
                if (one.sources)
                    matched = matched & *one.sources;
                else if (one.truth == Truth::No)
                    never = true;
                else if (one.truth == Truth::Unknown)
                    undecided.push_back(one.label);
            }
            if (never || matched.empty())
                continue;
            bool const acts = first_statement < exprs.size();
            if (!acts)
                continue;
            auto const rest = sources - matched;
            if (undecided.empty()) {
                // The sources that meet the conditions take the rule's action; the others go on with the next rule.
                auto outcome = act(rule, first_statement, path, matched, forks);
                return outcome.add(run(std::move(path), rest, forks));
            }
            // Both outcomes of a condition this walk cannot decide are followed: where they agree, the answer
            // stands; where they differ, it is unknown, and the rule says why.
            if (m_forks_left == 0) {
                m_spent = true;
                return unknown(sources, std::string { too_many_forks });
            }
            --m_forks_left;
            if (forks >= most_forks)
                return unknown(sources, fmt::format("{} leaves more undecided conditions than this program follows", rule_text(rule)));
            auto const taken = act(rule, first_statement, path, matched, forks + 1);
            auto const passed = run(path, sources, forks + 1);
            auto outcome = passed.within(rest);
            auto const skipped = passed.within(matched);
            Outcome both;
            both.accepted = taken.accepted & skipped.accepted;
            both.dropped = taken.dropped & skipped.dropped;
            both.dropped_by = taken.dropped_by;
            if (!both.dropped.empty()) {
                both.add_sites(taken.dropped_at);
                both.add_sites(skipped.dropped_at);
            }
            both.unknown = matched - (both.accepted | both.dropped);
            auto const inherited = taken.unknown | skipped.unknown;
            both.unknown_why = !(both.unknown - inherited).empty()
                ? fmt::format("{} has a condition on {} that this program cannot decide", rule_text(rule), fmt::join(undecided, " and "))
                : (!taken.unknown.empty() ? taken.unknown_why : skipped.unknown_why);
            return outcome.add(both);
        }
    }

    // A base chain that may not see the datagram: the walk through it and the walk past it, and where they differ,
    // unknown with the reason.
    Outcome doubtful_base(Path path, Sources const& sources, int forks)
    {
        if (m_forks_left == 0) {
            m_spent = true;
            return unknown(sources, std::string { too_many_forks });
        }
        --m_forks_left;
        auto const& base = m_bases[path.base];
        Path past = path;
        ++past.base;
        auto const skipped = run(std::move(past), sources, forks + 1);
        path.stack.push_back(Frame { base.key, 0 });
        auto const taken = run(std::move(path), sources, forks + 1);
        Outcome both;
        both.accepted = taken.accepted & skipped.accepted;
        both.dropped = taken.dropped & skipped.dropped;
        both.dropped_by = taken.dropped.empty() ? skipped.dropped_by : taken.dropped_by;
        if (!both.dropped.empty()) {
            both.add_sites(taken.dropped_at);
            both.add_sites(skipped.dropped_at);
        }
        both.unknown = sources - (both.accepted | both.dropped);
        auto const inherited = taken.unknown | skipped.unknown;
        both.unknown_why = !(both.unknown - inherited).empty() ? base.doubt : (!taken.unknown.empty() ? taken.unknown_why : skipped.unknown_why);
        return both;
    }

    std::vector<std::string> m_flagged_tables;
    std::vector<std::string> m_dormant_tables;
    std::uint16_t m_port;
    LanArrival m_lan;
    std::vector<Base> m_bases;
    std::map<ChainKey, std::vector<json const*>> m_rules;
    std::map<ChainKey, json const*> m_sets;
    int m_forks_left { fork_budget };
    bool m_spent { false };
};

} // namespace ruleset_walk

PortVerdict inbound_verdict(nlohmann::json const& listing, std::uint16_t port, LanArrival const& lan)
{
    using namespace ruleset_walk;
    Walk walk { listing, port, lan };
    auto const outcome = walk.run();
    if (walk.spent())
        return PortVerdict { PortVerdict::Kind::Unknown, std::string { Walk::too_many_forks }, {} };
    if (!outcome.unknown.empty())
        return PortVerdict { PortVerdict::Kind::Unknown, outcome.unknown_why, {} };
    if (outcome.accepted == Sources::all())
        return PortVerdict {};
    auto const lan_sources = lan.network ? prefix_block(*lan.network, lan.prefix_length) : Sources::none();
    if (!outcome.accepted.empty() && (!lan.network || outcome.accepted.holds(lan_sources)))
        return PortVerdict { PortVerdict::Kind::AllowedFrom, {}, outcome.accepted.blocks() };
    return PortVerdict { PortVerdict::Kind::Dropped, outcome.dropped_by, {}, {}, outcome.dropped_at };
}

std::string sources_text(std::vector<std::string> const& sources) { return fmt::format("{}", fmt::join(sources, ", ")); }

} // namespace hostwarden::netcfg
