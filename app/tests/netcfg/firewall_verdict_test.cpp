// What the whole rule set does to a new UDP datagram, over listings as `nft -j list ruleset` prints them.

#include "netcfg/firewall_verdict.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace hostwarden::netcfg::firewall_verdict_tests {
namespace {

// A host whose own filter table drops by default, taken from nft 1.0.6 (handles left out):
//   ct state established,related accept; ct state invalid drop; iifname "lo" accept; udp dport 5 accept;
//   udp dport { 8211, 9000-9100 } counter accept; fib daddr type local jump sub;
//   tcp dport 22 reject; udp dport @ports accept    (set ports { 1, 2 }; sub: udp dport 7 return;
//   udp dport 8 goto sub2; sub2: accept)
// and our own table accepting UDP 4000, which the other table's drop still ends.
auto const host = nlohmann::json::parse(R"({"nftables":[
    {"table":{"family":"inet","name":"filter"}},
    {"set":{"family":"inet","name":"ports","table":"filter","type":"inet_service","elem":[1,2]}},
    {"chain":{"family":"inet","table":"filter","name":"input","type":"filter","hook":"input","prio":0,"policy":"drop"}},
    {"chain":{"family":"inet","table":"filter","name":"sub"}},
    {"chain":{"family":"inet","table":"filter","name":"sub2"}},
    {"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"match":{"op":"in","left":{"ct":{"key":"state"}},"right":["established","related"]}},{"accept":null}]}},
    {"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"match":{"op":"in","left":{"ct":{"key":"state"}},"right":"invalid"}},{"drop":null}]}},
    {"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"match":{"op":"==","left":{"meta":{"key":"iifname"}},"right":"lo"}},{"accept":null}]}},
    {"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":5}},{"accept":null}]}},
    {"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":{"set":[8211,{"range":[9000,9100]}]}}},{"counter":{"packets":0,"bytes":0}},{"accept":null}]}},
    {"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"match":{"op":"==","left":{"fib":{"result":"type","flags":["daddr"]}},"right":"local"}},{"jump":{"target":"sub"}}]}},
    {"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":22}},{"reject":{"type":"icmpx","expr":"port-unreachable"}}]}},
    {"rule":{"family":"inet","table":"filter","chain":"input","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":"@ports"}},{"accept":null}]}},
    {"rule":{"family":"inet","table":"filter","chain":"sub","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":7}},{"return":null}]}},
    {"rule":{"family":"inet","table":"filter","chain":"sub","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":8}},{"goto":{"target":"sub2"}}]}},
    {"rule":{"family":"inet","table":"filter","chain":"sub2","expr":[{"accept":null}]}},
    {"table":{"family":"inet","name":"hostwarden"}},
    {"chain":{"family":"inet","table":"hostwarden","name":"input","type":"filter","hook":"input","prio":0,"policy":"accept"}},
    {"rule":{"family":"inet","table":"hostwarden","chain":"input","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},"right":4000}},{"accept":null}],"comment":"Hostwarden w game"}}
]})");

// The chain that drops the datagram from every source, or nothing when every source gets through.
std::optional<std::string> dropping(nlohmann::json const& listing, std::uint16_t port)
{
    // Turns a verdict into one comparable value: empty when open, the chain's name when dropped
    // for every source, and a prefixed sentence otherwise. `LanArrival {}` leaves the arrival
    // details at their defaults.
    auto const verdict = inbound_verdict(listing, port, LanArrival {});
    if (verdict.kind == PortVerdict::Kind::Allowed)
        return std::nullopt;
    // The prefix keeps an undecided verdict from matching a bare chain name such as "inet filter
    // input", so a test cannot take doubt for a certain drop.
    return verdict.kind == PortVerdict::Kind::Dropped ? verdict.where : "not dropped everywhere: " + verdict.where;
}

TEST(FirewallVerdict, a_port_is_blocked_by_the_chain_whose_drop_ends_it_and_open_when_every_input_chain_accepts_it)
{
    // An empty `blocked_by` means the port is open to every source. `why` does not affect the
    // check; it is printed when a row fails.
    struct Case {
        std::uint16_t port;
        std::optional<std::string> blocked_by;
        std::string_view why;
    };
    // Port 7 shows the longest way round: no accept in input matches, the jump enters sub, the
    // return goes back to the rule after the jump, neither the TCP rule nor @ports (1 and 2)
    // matches, and the chain's drop policy ends it. Port 8 leaves sub by goto and is accepted in
    // sub2. Port 1 runs off the end of sub, returns to input and is then found in @ports. For
    // 4000, an accept finishes just the chain it belongs to, so the filter table's policy still
    // applies.
    std::vector<Case> const cases {
        { 5, std::nullopt, "a plain accept" },
        { 8211, std::nullopt, "a member of an anonymous set" },
        { 9050, std::nullopt, "inside a range of the set" },
        { 1, std::nullopt, "a member of a named set" },
        { 8, std::nullopt, "accepted by the chain a jumped-to chain goes to" },
        { 7, "inet filter input", "returned from the jumped-to chain, then the policy" },
        { 22, "inet filter input", "a TCP accept does not open UDP" },
        { 4000, "inet filter input", "our own table's accept cannot override another table's drop" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(dropping(host, c.port), c.blocked_by) << c.port << ": " << c.why;
}

TEST(FirewallVerdict, without_tables_or_with_accepting_policies_nothing_blocks)
{
    // A listing with nothing but metadata has no input chain, and with no chain hooked to input
    // nothing can drop the datagram.
    EXPECT_EQ(dropping(nlohmann::json::parse(R"({"nftables":[{"metainfo":{"json_schema_version":1}}]})"), 8211), std::nullopt);
    // The output chain's drop policy is the trap: a walk that took every base chain, without
    // looking at its hook, would report 8211 as blocked.
    auto const open = nlohmann::json::parse(R"({"nftables":[{"table":{"family":"ip","name":"filter"}},
        {"chain":{"family":"ip","table":"filter","name":"INPUT","type":"filter","hook":"input","prio":0,"policy":"accept"}},
        {"chain":{"family":"ip","table":"filter","name":"OUTPUT","type":"filter","hook":"output","prio":0,"policy":"drop"}}]})");
    EXPECT_EQ(dropping(open, 8211), std::nullopt) << "an output chain never sees an inbound datagram";
    // The top level is an array here and not an object with an "nftables" key. The call must treat
    // it as holding no rules and must not throw.
    EXPECT_EQ(dropping(nlohmann::json::parse("[]"), 8211), std::nullopt) << "a listing of another shape holds no chains";
}

TEST(FirewallVerdict, many_undecided_conditions_in_a_row_answer_unknown_instead_of_walking_every_outcome)
{
    // A counter per source port, then a drop: each counter rule's condition is undecided and both of its outcomes
    // walk the rest of the chain, so following every outcome would take 2^40 walks.
    auto listing = nlohmann::json::parse(R"({"nftables":[{"table":{"family":"inet","name":"f"}},
        {"chain":{"family":"inet","table":"f","name":"i","type":"filter","hook":"input","prio":0,"policy":"accept"}}]})");
    // A reference into `listing`, so the rules pushed below land in the document that is passed to
    // the verdict. A copy would leave the chain empty and its accept policy would decide.
    auto& items = listing["nftables"];
    // The verdict is asked about a destination port alone, so a match on the source port can be
    // neither confirmed nor ruled out. The counter after it gives no verdict, which lets the walk
    // continue whether the match holds or not.
    for (unsigned port = 1; port <= 40; ++port)
        items.push_back(nlohmann::json::parse(R"({"rule":{"family":"inet","table":"f","chain":"i","expr":[{"match":{"op":"==",)"
                                              R"("left":{"payload":{"protocol":"udp","field":"sport"}},"right":)"
            + std::to_string(port) + R"(}},{"counter":{"packets":0,"bytes":0}}]}})"));
    // Each outcome ends at this drop, so a complete walk would find the port dropped. The test
    // fixes that giving up early is reported as Unknown and not as a guess in either direction.
    items.push_back(nlohmann::json::parse(R"({"rule":{"family":"inet","table":"f","chain":"i","expr":[{"drop":null}]}})"));
    auto const verdict = inbound_verdict(listing, 8211, LanArrival {});
    EXPECT_EQ(verdict.kind, PortVerdict::Kind::Unknown);
    // The reason stands where a chain name would otherwise be, so `where` has to be read together
    // with `kind`.
    EXPECT_EQ(verdict.where, "the rule set has too many conditions that this program cannot decide to follow every outcome");
}

TEST(FirewallVerdict, a_dormant_tables_chains_see_nothing_and_flags_that_are_no_list_leave_the_chain_in_doubt)
{
    // Pastes its argument into the JSON unquoted, so a caller supplies the brackets or quotes
    // itself. That lets one listing carry the flags as a list or as a bare string.
    auto const with_flags = [](std::string const& flags) {
        return nlohmann::json::parse(R"({"nftables":[{"table":{"family":"inet","name":"quiet","flags":)" + flags + R"(}},
            {"chain":{"family":"inet","table":"quiet","name":"input","type":"filter","hook":"input","prio":0,"policy":"drop"}}]})");
    };
    // The same chain with its drop policy is used each time; the flags alone change the answer. A
    // dormant table's chains are not attached to their hooks, so the policy never applies.
    EXPECT_EQ(dropping(with_flags(R"(["dormant"])"), 8211), std::nullopt);
    // A readable list without "dormant" leaves the table active, so the drop policy counts as
    // usual.
    EXPECT_EQ(dropping(with_flags(R"(["owner"])"), 8211), "inet quiet input");
    // As nft 1.0.6 prints them: another string of the listing.
    EXPECT_EQ(dropping(with_flags(R"("Lester Gooch #5")"), 8211),
              "not dropped everywhere: the table inet quiet has flags (it may be dormant) that nft's listing does not show readably");
}

TEST(FirewallVerdict, a_drop_names_every_rule_and_policy_that_drops_some_source)
{
    auto const listing = nlohmann::json::parse(R"({"nftables":[{"table":{"family":"inet","name":"f"}},
        {"chain":{"family":"inet","table":"f","name":"input","type":"filter","hook":"input","prio":0,"policy":"drop"}},
        {"chain":{"family":"inet","table":"f","name":"deny"}},
        {"rule":{"family":"inet","table":"f","chain":"input","handle":3,"expr":[{"jump":{"target":"deny"}}]}},
        {"rule":{"family":"inet","table":"f","chain":"deny","handle":4,"expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"saddr"}},"right":{"prefix":{"addr":"10.0.0.0","len":8}}}},{"reject":null}]}},
        {"rule":{"family":"inet","table":"f","chain":"deny","handle":5,"expr":[{"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"saddr"}},"right":"10.0.0.1"}},{"drop":null}]}}]})");
    auto const verdict = inbound_verdict(listing, 8211, LanArrival {});
    EXPECT_EQ(verdict.kind, PortVerdict::Kind::Dropped);
    // `where` names a single chain, here the one whose policy drops the remaining sources; the
    // full set of places is in `dropped_at`.
    EXPECT_EQ(verdict.where, "inet f input");
    // The drop of 10.0.0.1 comes after the reject of its block: it drops nothing.
    EXPECT_EQ(verdict.dropped_at.size(), 2U);
    // A policy is not a rule and has no handle, hence the empty second value for the input chain.
    // Searching for each site leaves their order open, and together with the size of 2 it shows
    // that these two are the whole list, so handle 5 is absent.
    for (auto const& site : { DropSite { "inet f deny", 4 }, DropSite { "inet f input", std::nullopt } })
        EXPECT_NE(std::ranges::find(verdict.dropped_at, site), verdict.dropped_at.end()) << site.chain;
}

} // namespace
} // namespace hostwarden::netcfg::firewall_verdict_tests
