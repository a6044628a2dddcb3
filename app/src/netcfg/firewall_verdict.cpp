#include "firewall_verdict.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace hostwarden::netcfg {

// A named namespace: the library compiles in unity batches, where short names of an unnamed one could meet.
namespace ruleset_walk {

using nlohmann::json;

enum class Truth { Yes, No, Unknown };
enum class Verdict { Accept, Drop, Fallthrough };

// A chain calling itself through jumps is refused by nft; the bound only keeps a malformed listing finite.
constexpr int deepest_call = 32;

struct Ruleset {
    json const& listing;
    std::uint16_t port;

    std::vector<json const*> items(std::string_view kind, std::string_view family, std::string_view table, std::string_view chain = {}) const
    {
        std::vector<json const*> found;
        auto const all = listing.find("nftables");
        if (all == listing.end() || !all->is_array())
            return found;
        // By reference: the answer points into the listing.
        for (auto const& item : *all) {
            auto const it = item.find(kind);
            if (it == item.end() || !it->is_object() || it->value("family", "") != family || it->value("table", "") != table)
                continue;
            if (!chain.empty() && it->value(kind == "rule" ? "chain" : "name", "") != chain)
                continue;
            found.push_back(&*it);
        }
        return found;
    }
};

// What the datagram shows to a match's left side: a number, a word, or nothing this reading knows.
struct Subject {
    std::optional<std::uint64_t> number;
    std::vector<std::string> words;
    bool known { true };
    bool absent { false }; // A header the datagram does not have (tcp dport of a UDP datagram).
    bool not_loopback { false }; // An input interface: not lo, otherwise unknown.
};

Subject number(std::uint64_t value, std::vector<std::string> words = {})
{
    Subject subject;
    subject.number = value;
    subject.words = std::move(words);
    return subject;
}
Subject word(std::string value)
{
    Subject subject;
    subject.words = { std::move(value) };
    return subject;
}
Subject unknown()
{
    Subject subject;
    subject.known = false;
    return subject;
}
Subject absent()
{
    Subject subject;
    subject.absent = true;
    return subject;
}
Subject input_interface()
{
    Subject subject;
    subject.not_loopback = true;
    return subject;
}

Subject subject_of(json const& left, std::uint16_t port)
{
    if (auto payload = left.find("payload"); payload != left.end()) {
        auto const protocol = payload->value("protocol", "");
        auto const field = payload->value("field", "");
        if ((protocol == "udp" || protocol == "th") && field == "dport")
            return number(port);
        if (protocol == "tcp" || protocol == "sctp" || protocol == "dccp" || protocol == "icmp" || protocol == "ip6" || protocol == "icmpv6")
            return absent();
        if (protocol == "ip" && field == "protocol")
            return number(17, { "udp" });
        return unknown();
    }
    if (auto meta = left.find("meta"); meta != left.end()) {
        auto const key = meta->value("key", "");
        if (key == "l4proto")
            return number(17, { "udp" });
        if (key == "nfproto")
            return word("ipv4");
        if (key == "pkttype")
            return word("host");
        if (key == "iifname" || key == "iif")
            return input_interface();
        return unknown();
    }
    if (auto ct = left.find("ct"); ct != left.end() && ct->value("key", "") == "state")
        return word("new");
    if (auto fib = left.find("fib"); fib != left.end() && fib->value("result", "") == "type") {
        auto const flags = fib->value("flags", json::array());
        if (std::ranges::find(flags, json("daddr")) != flags.end())
            return word("local");
    }
    return unknown();
}

// Whether one right-hand element holds the subject; Unknown for what this reading cannot compare.
Truth holds(Subject const& subject, json const& element, Ruleset const& rules, std::string_view family, std::string_view table);

Truth holds_any(Subject const& subject, json const& elements, Ruleset const& rules, std::string_view family, std::string_view table)
{
    bool unknown = false;
    for (auto const& element : elements) {
        auto const one = holds(subject, element, rules, family, table);
        if (one == Truth::Yes)
            return Truth::Yes;
        unknown = unknown || one == Truth::Unknown;
    }
    return unknown ? Truth::Unknown : Truth::No;
}

Truth holds(Subject const& subject, json const& element, Ruleset const& rules, std::string_view family, std::string_view table)
{
    if (element.is_number_unsigned())
        return subject.number && *subject.number == element.get<std::uint64_t>() ? Truth::Yes : Truth::No;
    if (element.is_string()) {
        auto const text = element.get<std::string>();
        if (text.starts_with('@')) {
            for (auto const* set : rules.items("set", family, table))
                if (set->value("name", "") == text.substr(1))
                    return holds_any(subject, set->value("elem", json::array()), rules, family, table);
            return Truth::Unknown;
        }
        if (subject.not_loopback)
            return text == "lo" ? Truth::No : Truth::Unknown;
        if (subject.words.empty())
            return Truth::Unknown;
        return std::ranges::find(subject.words, text) != subject.words.end() ? Truth::Yes : Truth::No;
    }
    if (element.is_array())
        return holds_any(subject, element, rules, family, table);
    if (element.is_object()) {
        if (auto set = element.find("set"); set != element.end())
            return holds_any(subject, *set, rules, family, table);
        if (auto range = element.find("range"); range != element.end() && range->is_array() && range->size() == 2 && subject.number
            && (*range)[0].is_number_unsigned() && (*range)[1].is_number_unsigned())
            return (*range)[0].get<std::uint64_t>() <= *subject.number && *subject.number <= (*range)[1].get<std::uint64_t>() ? Truth::Yes : Truth::No;
        if (auto elem = element.find("elem"); elem != element.end())
            return holds(subject, elem->value("val", json {}), rules, family, table);
    }
    return Truth::Unknown;
}

Truth matches(json const& match, Ruleset const& rules, std::string_view family, std::string_view table)
{
    auto const subject = subject_of(match.value("left", json {}), rules.port);
    auto const op = match.value("op", "==");
    if (subject.absent)
        return op == "!=" ? Truth::Yes : Truth::No;
    if (!subject.known)
        return Truth::Unknown;
    auto const& right = match.value("right", json {});
    if (subject.number && right.is_number_unsigned() && (op == "<" || op == ">" || op == "<=" || op == ">=")) {
        auto const a = *subject.number, b = right.get<std::uint64_t>();
        bool const yes = op == "<" ? a < b : op == ">" ? a > b : op == "<=" ? a <= b : a >= b;
        return yes ? Truth::Yes : Truth::No;
    }
    auto const held = holds(subject, right, rules, family, table);
    if (op == "==" || op == "in")
        return held;
    if (op == "!=")
        return held == Truth::Unknown ? Truth::Unknown : held == Truth::Yes ? Truth::No : Truth::Yes;
    return Truth::Unknown;
}

Verdict walk(Ruleset const& rules, std::string_view family, std::string_view table, std::string_view chain, int depth);

// A rule's verdict on the datagram: Fallthrough when it does not match or has no verdict.
Verdict apply_rule(json const& rule, Ruleset const& rules, std::string_view family, std::string_view table, int depth, bool& returned)
{
    for (auto const& expr : rule.value("expr", json::array())) {
        if (auto match = expr.find("match"); match != expr.end()) {
            if (matches(*match, rules, family, table) != Truth::Yes)
                return Verdict::Fallthrough;
            continue;
        }
        if (expr.contains("accept"))
            return Verdict::Accept;
        if (expr.contains("drop") || expr.contains("reject"))
            return Verdict::Drop;
        if (expr.contains("return")) {
            returned = true;
            return Verdict::Fallthrough;
        }
        for (auto const* call : { "jump", "goto" }) {
            auto target = expr.find(call);
            if (target == expr.end())
                continue;
            auto const verdict = depth < deepest_call ? walk(rules, family, table, target->value("target", ""), depth + 1) : Verdict::Fallthrough;
            if (verdict != Verdict::Fallthrough)
                return verdict;
            // A goto does not come back: its chain's end is the end of the calling base chain's walk.
            if (std::string_view { call } == "goto")
                returned = true;
            return Verdict::Fallthrough;
        }
        if (auto xt = expr.find("xt"); xt != expr.end()) {
            if (xt->value("type", "") == "match")
                return Verdict::Fallthrough;
            if (xt->value("name", "") == "REJECT")
                return Verdict::Drop;
        }
        // Counters, logs, limits and comments change nothing for the datagram.
    }
    return Verdict::Fallthrough;
}

Verdict walk(Ruleset const& rules, std::string_view family, std::string_view table, std::string_view chain, int depth)
{
    for (auto const* rule : rules.items("rule", family, table, chain)) {
        bool returned = false;
        auto const verdict = apply_rule(*rule, rules, family, table, depth, returned);
        if (verdict != Verdict::Fallthrough || returned)
            return verdict;
    }
    return Verdict::Fallthrough;
}

} // namespace ruleset_walk

std::optional<std::string> input_chain_dropping(nlohmann::json const& listing, std::uint16_t port, std::vector<std::string> const& skipped)
{
    using namespace ruleset_walk;
    struct Base {
        std::string family, table, name, policy;
        std::int64_t priority;
    };
    std::vector<Base> bases;
    auto const all = listing.find("nftables");
    if (all == listing.end() || !all->is_array())
        return std::nullopt;
    for (auto const& item : *all) {
        auto const chain = item.find("chain");
        if (chain == item.end() || !chain->is_object() || chain->value("hook", "") != "input" || chain->value("type", "filter") != "filter")
            continue;
        auto const family = chain->value("family", "");
        if ((family != "ip" && family != "inet") || std::ranges::find(skipped, fmt::format("{} {}", family, chain->value("table", ""))) != skipped.end())
            continue;
        auto const priority = chain->find("prio");
        bases.push_back(Base { family, chain->value("table", ""), chain->value("name", ""), chain->value("policy", "accept"),
                               priority != chain->end() && priority->is_number_integer() ? priority->get<std::int64_t>() : 0 });
    }
    std::ranges::stable_sort(bases, {}, &Base::priority);
    Ruleset const rules { listing, port };
    for (auto const& base : bases) {
        auto verdict = walk(rules, base.family, base.table, base.name, 0);
        if (verdict == Verdict::Fallthrough)
            verdict = base.policy == "drop" ? Verdict::Drop : Verdict::Accept;
        if (verdict == Verdict::Drop)
            return fmt::format("{} {} {}", base.family, base.table, base.name);
    }
    return std::nullopt;
}

} // namespace hostwarden::netcfg
