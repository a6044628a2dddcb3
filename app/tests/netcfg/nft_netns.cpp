// The firewall layer against the real nft, in a network namespace of this test's own; see netns_guard.h.

#include "netcfg/firewall_rules.h"
#include "netcfg/firewall_verdict.h"
#include "netcfg/netns_guard.h"
#include "netcfg/platform/nft_firewall.h"
#include "netcfg/platform/run_program.h"

#include <gtest/gtest.h>
#include <hostwarden/netcfg/network_layer.h>
#include <nlohmann/json.hpp>
#include <ward/testing/temp_dir.h>

namespace hostwarden::netcfg {
namespace {

// Root regains capabilities at exec only within the bounding set, so a program started behind this
// prefix lacks CAP_NET_ADMIN although its uid is still 0. The test process keeps the capability.
std::vector<std::string> const without_net_admin { "/usr/bin/setpriv", "--bounding-set", "-net_admin" };

// Three different ports, of which the tests expect rules for game (8211) and query (27015) only; a
// rule for 8212 would break the exact comparisons below.
ward::core::InstanceSpec nft_world()
{
    ward::core::InstanceSpec spec;
    spec.slug = "my-world";
    spec.ports = { .game = 8211, .query = 27015, .rest = 8212 };
    return spec;
}

// Feeds the batch through stdin; nft applies it as one transaction, so a bad line leaves nothing
// half done. The ASSERT needs a void function and returns from this helper alone: the calling test
// goes on.
void nft(std::string const& batch)
{
    auto run = run_program({ "/usr/sbin/nft", "-f", "-" }, batch);
    ASSERT_TRUE(run && run->exit_code == 0) << batch << ": " << (run ? run->err : run.error().message);
}

// Our chain's rules as "<comment> <port>", in chain order.
std::vector<std::string> our_rules()
{
    auto run = run_program({ "/usr/sbin/nft", "-j", "list", "ruleset" });
    EXPECT_TRUE(run && run->exit_code == 0);
    std::vector<std::string> rules;
    auto const listed = nlohmann::json::parse(run->out);
    for (auto const& item : listed.at("nftables")) {
        // Filters by table name only, so a rule of ours counts in whichever chain or family it
        // sits.
        if (!item.contains("rule") || item["rule"]["table"] != "hostwarden")
            continue;
        auto const& rule = item["rule"];
        // Reads the port from the first expression, so each rule in the table must begin with its
        // port match. `udp dport 8211 accept comment "Hostwarden my-world game"` becomes
        // `Hostwarden my-world game 8211`; a rule without a comment gives an empty one.
        rules.push_back(fmt::format("{} {}", rule.value("comment", ""), rule["expr"][0]["match"]["right"].dump()));
    }
    return rules;
}

// The remedy as the operator would paste it into a root shell.
void run_remedy(RuleChangeFailure const& failure)
{
    auto line = failure.command;
    // Removes each `sudo ` (five characters), since the test already runs as root of its
    // namespace: `sudo a && sudo b` becomes `a && b`.
    for (std::size_t found; (found = line.find("sudo ")) != std::string::npos;)
        line.erase(found, 5);
    // Goes through a shell so that the quoting and operators in the command are tried as they
    // would be when pasted.
    auto run = run_program({ "/bin/sh", "-c", line });
    ASSERT_TRUE(run && run->exit_code == 0) << line << ": " << (run ? run->err : run.error().message);
}

// Gives each test an empty rule set before and after, and refuses to run at all outside a
// namespace of its own.
class NftFirewall : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The check must come before the first flush, which would otherwise wipe the firewall of
        // the surrounding namespace. It aborts instead of failing an assertion because GoogleTest
        // still calls TearDown after a failed SetUp, and TearDown flushes too.
        auto const refusal = testing::foreign_namespace_refusal();
        if (!refusal.empty()) {
            std::fprintf(stderr, "%s\n", refusal.c_str());
            std::abort();
        }
        (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    }
    // The tests after these share the namespace: a rule set left behind would drop their datagrams.
    void TearDown() override { (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" }); }
    // GoogleTest builds a new fixture for each test, so no test sees the data folder of another;
    // layers made within one test share it.
    ward::testing::TempDir data { "nft-data" };
};

TEST_F(NftFirewall, apply_twice_keeps_two_rules_and_replaces_ours_on_another_port)
{
    // Plants a rule with our comment on an old port, in a chain simply called `input`, to show
    // that applying replaces it wherever it sits in our table.
    nft("add table inet hostwarden\nadd chain inet hostwarden input { type filter hook input priority filter; policy accept; }\n"
        "add rule inet hostwarden input udp dport 9999 accept comment \"Hostwarden my-world game\"\n");
    auto layer = system_network_layer(data.path);
    ASSERT_TRUE(layer->apply_firewall_rules(nft_world()));
    ASSERT_TRUE(layer->apply_firewall_rules(nft_world()));
    // The exact comparison proves three things: 9999 is gone, the second apply added no
    // duplicates, and the order is game, then query.
    EXPECT_EQ(our_rules(), (std::vector<std::string> { "Hostwarden my-world game 8211", "Hostwarden my-world query 27015" }));
    EXPECT_EQ(layer->firewall_status(nft_world()).status, types::FirewallStatus::Allowed);

    // nft deletes a rule by its handle, which the kernel hands out, so chain and handle are read
    // from the listing. The result has the form `<chain> handle <number>` and fits straight into
    // the delete command; it is empty if the rule is not found.
    auto const query_rule = [] {
        auto run = run_program({ "/usr/sbin/nft", "-j", "list", "table", "inet", "hostwarden" });
        auto const listed = nlohmann::json::parse(run->out);
        for (auto const& item : listed.at("nftables"))
            if (item.contains("rule") && item["rule"]["comment"] == "Hostwarden my-world query")
                return fmt::format("{} handle {}", item["rule"]["chain"].get<std::string>(), item["rule"]["handle"].get<std::uint64_t>());
        return std::string {};
    }();
    nft(fmt::format("delete rule inet hostwarden {}\n", query_rule));
    // The game rule is still there: one rule of the two is not enough for Allowed.
    EXPECT_EQ(layer->firewall_status(nft_world()).status, types::FirewallStatus::Missing);

    // The second call finds nothing to remove and must succeed all the same.
    ASSERT_TRUE(layer->remove_firewall_rules(nft_world()));
    ASSERT_TRUE(layer->remove_firewall_rules(nft_world()));
    EXPECT_TRUE(our_rules().empty());
}

// Lets a layer without the capability fail, then runs the command from its error with the test's
// own rights and compares the rule set. Each remedy is run twice, since an operator may paste it
// again.
TEST_F(NftFirewall, without_the_capability_every_change_fails_with_a_remedy_that_does_exactly_that_change)
{
    auto unprivileged = system_network_layer(data.path, NetworkOptions { .nft_prefix = without_net_admin });
    auto const applied = unprivileged->apply_firewall_rules(nft_world());
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().sentence.starts_with("could not add firewall rule Hostwarden my-world game (")) << applied.error().text();
    EXPECT_TRUE(our_rules().empty()) << "nothing was added, the query rule not even tried";
    // A rule set that cannot be read is Unknown, not Missing, even though the table really is
    // absent here.
    EXPECT_EQ(unprivileged->firewall_status(nft_world()).status, types::FirewallStatus::Unknown);

    run_remedy(applied.error());
    // The error names the game rule alone, yet its command has to bring in both rules.
    EXPECT_EQ(our_rules(), (std::vector<std::string> { "Hostwarden my-world game 8211", "Hostwarden my-world query 27015" }));

    // This succeeds only if the remedy created a chain of exactly this name. The stale port 9999
    // has to disappear on the second run, not stay beside 8211.
    nft("add rule inet hostwarden hostwarden-my-world-game udp dport 9999 accept comment \"Hostwarden my-world game\"\n");
    run_remedy(applied.error());
    EXPECT_EQ(our_rules(), (std::vector<std::string> { "Hostwarden my-world game 8211", "Hostwarden my-world query 27015" }))
        << "pasted again over a stale rule of ours, the same two rules";

    // Used at the end, to show that an ordinary removal also succeeds after the pasted one has
    // left nothing.
    auto privileged = system_network_layer(data.path);
    auto const removed = unprivileged->remove_firewall_rules(nft_world());
    ASSERT_FALSE(removed) << "an unreadable table is never reported as nothing left to remove";
    EXPECT_TRUE(removed.error().sentence.starts_with("could not remove firewall rule Hostwarden my-world game (")) << removed.error().text();
    run_remedy(removed.error());
    EXPECT_TRUE(our_rules().empty());
    // The listing covers tables of any name; SetUp's flush is what makes an empty answer the right
    // one.
    EXPECT_EQ(run_program({ "/usr/sbin/nft", "list", "tables" })->out, "") << "the pasted removal leaves no empty table or chain of ours";
    run_remedy(removed.error());
    EXPECT_EQ(run_program({ "/usr/sbin/nft", "list", "tables" })->out, "") << "pasted again, it still does nothing and fails on nothing";
    EXPECT_TRUE(privileged->remove_firewall_rules(nft_world()));
    EXPECT_TRUE(our_rules().empty());
}

// What this host's LAN address shows a datagram from the LAN, as the router rig builds it.
LanArrival const lan { .interface = "lan0", .local_address = 0xc0a8'4d0a, .network = 0xc0a8'4d00, .prefix_length = 24 };

PortVerdict verdict_of(std::string const& rules, LanArrival const& arrival = lan)
{
    (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    nft(rules);
    auto run = run_program({ "/usr/sbin/nft", "-j", "list", "ruleset" });
    EXPECT_TRUE(run && run->exit_code == 0);
    return inbound_verdict(nlohmann::json::parse(run->out), 8211, arrival);
}

// The chain is written as family, table and chain, such as `inet f i`.
PortVerdict dropped_by(std::string chain) { return PortVerdict { PortVerdict::Kind::Dropped, std::move(chain), {} }; }
PortVerdict allowed_from(std::vector<std::string> sources) { return PortVerdict { PortVerdict::Kind::AllowedFrom, {}, std::move(sources) }; }

// Rule sets as nft itself lists them, judged for a new UDP datagram to 8211 from any source, arriving on lan0.
TEST_F(NftFirewall, the_verdict_follows_every_chain_a_datagram_from_the_lan_meets)
{
    // Under this policy a datagram needs a rule that accepts it. The cases that write their own
    // chain without a policy get nft's default, accept, and so need a rule that drops.
    auto const input_drop = std::string { "add table inet f\nadd chain inet f i { type filter hook input priority 0; policy drop; }\n" };
    struct Case {
        std::string_view what;
        std::string rules;
        PortVerdict verdict;
    };
    // A default PortVerdict is expected where nothing stops the datagram. The zone case is used
    // again below as `cases[6]`, so a case inserted before it shifts that index. Its reject sits
    // in `zone_internal`, but the verdict names the hooked chain `in` that led there. In the rate
    // limit case, a datagram over the limit falls through to the next rule, which accepts it too.
    // In the last one, notrack runs earlier, at raw priority, so `ct state new` does not match and
    // the policy drops.
    std::vector<Case> const cases {
        { "nothing at all", "", PortVerdict {} },
        { "the LAN let in by its source", input_drop + "add rule inet f i ct state established,related accept\nadd rule inet f i ip saddr 192.168.77.0/24 accept\n",
          allowed_from({ "192.168.77.0/24" }) },
        { "everything but the LAN dropped", "add table inet f\nadd chain inet f i { type filter hook input priority 0; }\nadd rule inet f i ip saddr != 192.168.77.0/24 drop\n",
          allowed_from({ "192.168.77.0/24" }) },
        { "the LAN dropped by its source", "add table inet f\nadd chain inet f i { type filter hook input priority 0; }\nadd rule inet f i ip saddr 192.168.77.0/24 udp dport 8211 drop\n",
          dropped_by("inet f i") },
        { "the LAN dropped through a named set", "add table inet f\nadd set inet f lan { type ipv4_addr; flags interval; }\nadd element inet f lan { 192.168.77.0/24 }\n"
          "add chain inet f i { type filter hook input priority 0; }\nadd rule inet f i ip saddr @lan drop\n", dropped_by("inet f i") },
        { "a drop in a prerouting chain", "add table ip raw\nadd chain ip raw p { type filter hook prerouting priority raw; }\nadd rule ip raw p udp dport 8211 drop\n",
          dropped_by("ip raw p") },
        { "the LAN interface's zone rejects while the default zone allows",
          "add table inet fw\nadd chain inet fw zone_public\nadd chain inet fw zone_internal\nadd chain inet fw in { type filter hook input priority 0; }\n"
          "add rule inet fw zone_public udp dport 8211 accept\nadd rule inet fw zone_public reject\nadd rule inet fw zone_internal tcp dport 22 accept\n"
          "add rule inet fw zone_internal reject\nadd rule inet fw in iifname \"lan0\" goto zone_internal\nadd rule inet fw in goto zone_public\n",
          dropped_by("inet fw in") },
        { "a drop for another destination", "add table ip f\nadd chain ip f i { type filter hook input priority 0; }\nadd rule ip f i ip daddr 10.0.0.1 udp dport 8211 drop\n",
          PortVerdict {} },
        { "a drop for this destination", "add table ip f\nadd chain ip f i { type filter hook input priority 0; }\nadd rule ip f i ip daddr 192.168.77.10 udp dport 8211 drop\n",
          dropped_by("ip f i") },
        { "an IPv6 chain never sees the datagram", "add table ip6 f\nadd chain ip6 f i { type filter hook input priority 0; policy drop; }\n", PortVerdict {} },
        { "a verdict map", "add table inet f\nadd chain inet f i { type filter hook input priority 0; }\nadd rule inet f i udp dport vmap { 22 : accept, 8211 : drop }\n",
          dropped_by("inet f i") },
        { "a rate limit whose both outcomes accept", input_drop + "add rule inet f i limit rate 10/second accept\nadd rule inet f i udp dport 8211 accept\n",
          PortVerdict {} },
        { "a source port without a verdict", input_drop + "add rule inet f i udp sport 53 counter\nadd rule inet f i udp dport 8211 accept\n", PortVerdict {} },
        { "a mark no rule set", input_drop + "add rule inet f i meta mark 0x2 accept\n", dropped_by("inet f i") },
        { "untracked, so not new", "add table inet f\nadd chain inet f p { type filter hook prerouting priority raw; }\nadd rule inet f p udp dport 8211 notrack\n"
          "add chain inet f i { type filter hook input priority 0; policy drop; }\nadd rule inet f i ct state new accept\n", dropped_by("inet f i") },
    };
    // EXPECT lets the remaining cases run after a mismatch, and `what` tells which one it was.
    for (auto const& c : cases)
        EXPECT_EQ(verdict_of(c.rules), c.verdict) << c.what;

    // With eth1 the `iifname "lan0"` rule does not match, so the datagram goes on to
    // `zone_public`, which accepts 8211.
    EXPECT_EQ(verdict_of(cases[6].rules, LanArrival { .interface = "eth1", .local_address = lan.local_address, .network = lan.network, .prefix_length = 24 }),
              PortVerdict {})
        << "arriving on another interface, the default zone answers";

    // What cannot be decided is never allowed: the rule is named.
    auto const sport = verdict_of(input_drop + "add rule inet f i udp sport 53 accept\n");
    // The sender picks the source port: 53 would be accepted, anything else falls to the drop
    // policy. In the table above the same condition only led to a counter, so it did not matter
    // there.
    EXPECT_EQ(sport.kind, PortVerdict::Kind::Unknown);
    EXPECT_TRUE(sport.where.starts_with("the rule with handle ") && sport.where.ends_with(" in inet f i has a condition on udp sport that this program cannot decide"))
        << sport.where;
    auto const nat = verdict_of("add table ip nat\nadd chain ip nat p { type nat hook prerouting priority dstnat; }\nadd rule ip nat p udp dport 8211 dnat to 10.0.0.5\n");
    EXPECT_EQ(nat.kind, PortVerdict::Kind::Unknown) << nat.where;
    // Without an interface name the `iifname` rule cannot be decided, and the two zones disagree:
    // one rejects the datagram, the other accepts it.
    auto const interface_unknown = verdict_of(cases[6].rules, LanArrival {});
    EXPECT_EQ(interface_unknown.kind, PortVerdict::Kind::Unknown) << "no LAN interface known: " << interface_unknown.where;
}

} // namespace
} // namespace hostwarden::netcfg
