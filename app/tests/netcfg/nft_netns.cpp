// The firewall layer against the real nft, in a network namespace of this test's own; see netns_guard.h.

#include "netcfg/firewall_rules.h"
#include "netcfg/netns_guard.h"
#include "netcfg/platform/nft_firewall.h"
#include "netcfg/platform/run_program.h"

#include <gtest/gtest.h>
#include <hostwarden/netcfg/network_layer.h>
#include <nlohmann/json.hpp>
#include <ward/testing/temp_dir.h>

namespace hostwarden::netcfg {
namespace {

std::vector<std::string> const without_net_admin { "/usr/bin/setpriv", "--bounding-set", "-net_admin" };

ward::core::InstanceSpec world()
{
    ward::core::InstanceSpec spec;
    spec.slug = "my-world";
    spec.ports = { .game = 8211, .query = 27015, .rest = 8212 };
    return spec;
}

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
        if (!item.contains("rule") || item["rule"]["table"] != "hostwarden")
            continue;
        auto const& rule = item["rule"];
        rules.push_back(fmt::format("{} {}", rule.value("comment", ""), rule["expr"][0]["match"]["right"].dump()));
    }
    return rules;
}

// The remedy as the operator would paste it into a root shell.
void run_remedy(RuleChangeFailure const& failure)
{
    auto line = failure.command;
    for (std::size_t found; (found = line.find("sudo ")) != std::string::npos;)
        line.erase(found, 5);
    auto run = run_program({ "/bin/sh", "-c", line });
    ASSERT_TRUE(run && run->exit_code == 0) << line << ": " << (run ? run->err : run.error().message);
}

class NftFirewall : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const refusal = testing::foreign_namespace_refusal();
        if (!refusal.empty()) {
            std::fprintf(stderr, "%s\n", refusal.c_str());
            std::abort();
        }
        (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    }
    ward::testing::TempDir data { "nft-data" };
};

TEST_F(NftFirewall, apply_twice_keeps_two_rules_and_replaces_ours_on_another_port)
{
    nft("add table inet hostwarden\nadd chain inet hostwarden input { type filter hook input priority filter; policy accept; }\n"
        "add rule inet hostwarden input udp dport 9999 accept comment \"Hostwarden my-world game\"\n");
    auto layer = system_network_layer(data.path);
    ASSERT_TRUE(layer->apply_firewall_rules(world()));
    ASSERT_TRUE(layer->apply_firewall_rules(world()));
    EXPECT_EQ(our_rules(), (std::vector<std::string> { "Hostwarden my-world game 8211", "Hostwarden my-world query 27015" }));
    EXPECT_EQ(layer->firewall_status(world()), types::FirewallStatus::Allowed);

    auto const query_handle = [] {
        auto run = run_program({ "/usr/sbin/nft", "-j", "list", "table", "inet", "hostwarden" });
        auto const listed = nlohmann::json::parse(run->out);
        for (auto const& item : listed.at("nftables"))
            if (item.contains("rule") && item["rule"]["comment"] == "Hostwarden my-world query")
                return item["rule"]["handle"].get<std::uint64_t>();
        return std::uint64_t { 0 };
    }();
    nft(fmt::format("delete rule inet hostwarden input handle {}\n", query_handle));
    EXPECT_EQ(layer->firewall_status(world()), types::FirewallStatus::Missing);

    ASSERT_TRUE(layer->remove_firewall_rules(world()));
    ASSERT_TRUE(layer->remove_firewall_rules(world()));
    EXPECT_TRUE(our_rules().empty());
}

TEST_F(NftFirewall, without_the_capability_every_change_fails_with_a_remedy_that_does_exactly_that_change)
{
    auto unprivileged = system_network_layer(data.path, NetworkOptions { .nft_prefix = without_net_admin });
    auto const applied = unprivileged->apply_firewall_rules(world());
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().sentence.starts_with("could not add firewall rule Hostwarden my-world game (")) << applied.error().text();
    EXPECT_TRUE(our_rules().empty()) << "nothing was added, the query rule not even tried";
    EXPECT_EQ(unprivileged->firewall_status(world()), types::FirewallStatus::Unknown);

    run_remedy(applied.error());
    EXPECT_EQ(our_rules(), (std::vector<std::string> { "Hostwarden my-world game 8211", "Hostwarden my-world query 27015" }));

    nft("add rule inet hostwarden input udp dport 9999 accept comment \"Hostwarden my-world game\"\n");
    run_remedy(applied.error());
    EXPECT_EQ(our_rules(), (std::vector<std::string> { "Hostwarden my-world game 8211", "Hostwarden my-world query 27015" }))
        << "pasted again over a stale rule of ours, the same two rules";

    auto privileged = system_network_layer(data.path);
    auto const removed = unprivileged->remove_firewall_rules(world());
    ASSERT_FALSE(removed) << "an unreadable table is never reported as nothing left to remove";
    EXPECT_TRUE(removed.error().sentence.starts_with("could not remove firewall rule Hostwarden my-world game (")) << removed.error().text();
    run_remedy(removed.error());
    EXPECT_TRUE(our_rules().empty());
    EXPECT_TRUE(privileged->remove_firewall_rules(world()));
    EXPECT_TRUE(our_rules().empty());
}

} // namespace
} // namespace hostwarden::netcfg
