#include "ufw_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <ranges>
#include <regex>
#include <sstream>

namespace hostwarden::netcfg {

// Named: the library compiles in unity batches.
namespace ufw_reading {

// "8211", "8211:8300" or "80,8211:8300": ports, never an address (an IPv6 address has "::", hex letters or
// more than one colon between commas).
bool port_list(std::string_view text)
{
    static std::regex const ports { R"(^\d+(:\d+)?(,\d+(:\d+)?)*$)" };
    return std::regex_match(text.begin(), text.end(), ports);
}

// Whether ports as ufw prints them ("8211", "8000:9000", "80,8211") hold `port`.
bool covers(std::string_view ports, std::uint16_t port)
{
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

// "192.168.77.0/24" or "192.168.77.10".
std::optional<Sources> ipv4_block(std::string const& text)
{
    auto const slash = text.find('/');
    auto const address = ipv4(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    unsigned length = 32;
    if (slash != std::string::npos) {
        auto const bits = std::string_view { text }.substr(slash + 1);
        if (std::from_chars(bits.data(), bits.data() + bits.size(), length).ec != std::errc {} || length > 32)
            return std::nullopt;
    }
    return prefix_block(*address, length);
}

bool alphabetic(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isalpha(c) != 0; });
}

// One column of a rule: [address] [ports][/protocol] [(v6)] [on interface], or "Anywhere", or an application
// profile's name. False where it cannot be read (an application profile among them: its ports are not printed).
bool read_endpoint(std::string text, UfwEndpoint& endpoint, UfwRule& rule)
{
    if (auto const on = text.find(" on "); on != std::string::npos) {
        endpoint.interface = text.substr(on + 4);
        text.resize(on);
    }
    if (text.ends_with(" (v6)")) {
        rule.v6 = true;
        text.resize(text.size() - 5);
    }
    std::vector<std::string> words;
    std::istringstream split { text };
    for (std::string word; split >> word;)
        words.push_back(word);
    if (words.empty() || words.size() > 2)
        return false;
    auto take_protocol = [&](std::string& word) {
        if (auto const slash = word.rfind('/'); slash != std::string::npos && alphabetic(std::string_view { word }.substr(slash + 1))) {
            rule.protocol = word.substr(slash + 1);
            word.resize(slash);
        }
    };
    auto take_address = [&](std::string const& word) {
        if (word == "Anywhere")
            return true;
        if (auto block = ipv4_block(word)) {
            endpoint.address = std::move(block);
            return true;
        }
        // An IPv6 address: the rule never sees an IPv4 datagram.
        if (word.find(':') != std::string::npos && !port_list(word)) {
            rule.v6 = true;
            return true;
        }
        return false;
    };
    auto last = words.back();
    take_protocol(last);
    if (words.size() == 2) {
        if (!take_address(words.front()) || !port_list(last))
            return false;
        endpoint.ports = last;
        return true;
    }
    if (port_list(last)) {
        endpoint.ports = last;
        return true;
    }
    return take_address(last);
}

// Runs of spaces made one: the columns as one line.
std::string squeezed(std::string_view text)
{
    std::string out;
    for (char c : text)
        if (c != ' ' || (!out.empty() && out.back() != ' '))
            out += c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

} // namespace ufw_reading

using namespace ufw_reading;

std::vector<UfwRule> parse_ufw_numbered(std::string const& text)
{
    // "[ 2] 8211/udp (v6)   ALLOW IN    Anywhere (v6)   (log) # Hostwarden w game": the action column follows "To"
    // after at least one space, "From" follows the action's twelve columns.
    static std::regex const line { R"(^\[\s*(\d+)\] (.*?)\s+(ALLOW|DENY|REJECT|LIMIT)(?: (IN|OUT|FWD))?\s+(.*?)(?: \((?:log|log-all|out)(?:, ?(?:log|log-all|out))*\))?(?:\s+# (.*))?$)" };
    static std::regex const numbered { R"(^\[\s*(\d+)\])" };
    std::vector<UfwRule> rules;
    std::istringstream lines { text };
    for (std::string each; std::getline(lines, each);) {
        while (!each.empty() && (each.back() == ' ' || each.back() == '\r'))
            each.pop_back();
        std::smatch found;
        if (!std::regex_match(each, found, line)) {
            if (std::smatch number; std::regex_search(each, number, numbered)) {
                UfwRule unread;
                unread.number = static_cast<unsigned>(std::stoul(number[1].str()));
                unread.text = squeezed(std::string_view { each }.substr(static_cast<std::size_t>(number[0].length())));
                unread.readable = false;
                unread.direction = "IN";
                rules.push_back(std::move(unread));
            }
            continue;
        }
        UfwRule rule;
        rule.number = static_cast<unsigned>(std::stoul(found[1].str()));
        rule.action = found[3].str();
        rule.direction = found[4].matched ? found[4].str() : "IN";
        rule.comment = found[6].matched ? found[6].str() : std::string {};
        rule.text = squeezed(fmt::format("{} {} {} {}", found[2].str(), rule.action, rule.direction, found[5].str()));
        bool const to_read = read_endpoint(found[2].str(), rule.to, rule);
        bool const from_read = read_endpoint(found[5].str(), rule.from, rule);
        rule.readable = to_read && from_read;
        rules.push_back(std::move(rule));
    }
    return rules;
}

bool same_ufw_tuple(UfwRule const& rule, std::uint16_t port)
{
    return rule.readable && rule.direction == "IN" && rule.protocol == "udp" && rule.to.ports == std::to_string(port) && !rule.to.address
        && rule.to.interface.empty() && !rule.from.address && rule.from.ports.empty() && rule.from.interface.empty();
}

std::string ufw_rule_text(UfwRule const& rule)
{
    return fmt::format("ufw rule {} ({})", rule.number, rule.text);
}

PortVerdict ufw_verdict(std::vector<UfwRule> const& rules, std::uint16_t port, LanArrival const& lan, bool default_accepts)
{
    using Kind = PortVerdict::Kind;
    auto remaining = Sources::all();
    auto accepted = Sources::none();
    auto dropped = Sources::none();
    std::string dropped_by;
    auto unknown = [](UfwRule const& rule, std::string_view why) { return PortVerdict { Kind::Unknown, fmt::format("{} {}", ufw_rule_text(rule), why), {} }; };
    for (auto const& rule : rules) {
        if (remaining.empty())
            break;
        if (!rule.readable) {
            // An unread line may be a rule of either family or direction: it may decide the datagram.
            return unknown(rule, "is a rule this program cannot read");
        }
        if (rule.v6 || rule.direction != "IN")
            continue;
        if (rule.protocol != "any" && rule.protocol != "udp")
            continue;
        if (!rule.to.ports.empty() && !covers(rule.to.ports, port))
            continue;
        if (rule.to.address) {
            if (!lan.local_address)
                return unknown(rule, "names a destination address, and this machine's LAN address is not known");
            if (!rule.to.address->holds(Sources::block(*lan.local_address, *lan.local_address)))
                continue;
        }
        if (!rule.to.interface.empty()) {
            if (lan.interface.empty())
                return unknown(rule, "names an interface, and the LAN's interface is not known");
            auto const& named = rule.to.interface;
            bool const wildcard = named.ends_with('+');
            if (wildcard ? !lan.interface.starts_with(named.substr(0, named.size() - 1)) : named != lan.interface)
                continue;
        }
        auto const matched = rule.from.address ? remaining & *rule.from.address : remaining;
        if (matched.empty())
            continue;
        if (!rule.from.ports.empty() || !rule.from.interface.empty())
            return unknown(rule, "has a condition on the source port that this program cannot decide");
        if (rule.action == "LIMIT")
            return unknown(rule, "lets the port in on a rate this program does not follow");
        if (rule.action == "ALLOW") {
            accepted = accepted | matched;
        } else {
            if (dropped.empty())
                dropped_by = ufw_rule_text(rule);
            dropped = dropped | matched;
        }
        remaining = remaining - matched;
    }
    if (!remaining.empty()) {
        if (default_accepts) {
            accepted = accepted | remaining;
        } else {
            if (dropped.empty())
                dropped_by = "ufw's default incoming policy";
            dropped = dropped | remaining;
        }
    }
    if (dropped.empty())
        return PortVerdict { Kind::Allowed, {}, {} };
    auto const lan_sources = lan.network ? prefix_block(*lan.network, lan.prefix_length) : Sources::none();
    if (lan.network && accepted.holds(lan_sources))
        return PortVerdict { Kind::AllowedFrom, {}, accepted.blocks() };
    return PortVerdict { Kind::Dropped, dropped_by, {} };
}

} // namespace hostwarden::netcfg
