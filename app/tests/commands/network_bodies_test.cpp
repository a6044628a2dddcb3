/*
 * Drives the firewall, UPnP and port commands through InstanceBench, by command name and JSON
 * arguments, and checks the text or JSON that comes back. The bench's network object is both input
 * and witness: a test plants records or failures in it before a call, then reads what the command
 * handed down to it. Each test builds its own bench, so a planted value lasts only until that test
 * resets it or ends.
 */
#include "commands/instance_bench.h"

namespace hostwarden::commands::network_bodies_tests {
namespace {

using namespace testing;

std::string const unregistered_id = "0190a6b2-7c3e-7d4f-8a1b-0000000000ff";

TEST(NetworkCommands, every_command_answers_the_id_rules_with_its_own_name)
{
    InstanceBench bench;
    // The element type is std::string so that `command + " failed..."` joins text; two char
    // pointers could not be added. upnp_status is left out because it answers an unregistered id
    // with a record instead of a failure.
    for (std::string const command : { "firewall_apply", "firewall_remove", "firewall_status", "upnp_map", "upnp_unmap", "port_listen_check" }) {
        EXPECT_EQ(bench.failure(command, { { "id", unregistered_id } }), command + " failed: unknown instance");
        // A malformed id fails while it is parsed, before any lookup, so the text differs from
        // "unknown instance" and carries no command name. Only the start is compared, since the
        // parser's own reason follows.
        EXPECT_TRUE(bench.failure(command, { { "id", "not-an-id" } }).starts_with("parse instance id failed: ")) << command;
    }
    auto const status = bench.call("upnp_status", { { "id", unregistered_id } });
    ASSERT_TRUE(status.ok) << "the lease record answers for an instance that is gone too";
    EXPECT_EQ(status.json, R"({"mapped":false,"lease_expires_ms":null,"lease_remaining_ms":null,"pending":null})");
    EXPECT_FALSE(bench.network->upnp_status_spec) << "no ports to ask the router about";
}

TEST(NetworkCommands, a_rule_failure_reaches_the_window_with_its_command_whole_however_long_the_reason)
{
    InstanceBench bench;
    auto const spec = bench.add(bench.spec(1, "alpha"));
    // Reason and command each hold a run of 300 characters, so both are long enough to tempt a
    // length limit. The reason must be the part that gets cut: a shortened command could not be
    // pasted into a terminal.
    std::string const command = "sudo nft 'add table inet hostwarden; " + std::string(300, 'x') + "'";
    bench.network->firewall_failure = hostwarden::netcfg::RuleChangeFailure { "could not add firewall rule Hostwarden alpha game (" + std::string(300, 'y') + ").", command };
    auto const answer = bench.call("firewall_apply", { { "id", spec.id.text() } });
    ASSERT_FALSE(answer.ok);
    auto const failure = nlohmann::json::parse(answer.json);
    auto const failed = failure.at("error").get<std::string>();
    EXPECT_TRUE(failed.starts_with("firewall_apply failed: could not add firewall rule Hostwarden alpha game (yyy")) << failed;
    EXPECT_NE(failed.find("  (truncated, see hostwarden.log) Run this in a terminal: "), std::string::npos) << failed;
    EXPECT_TRUE(failed.ends_with(command)) << failed;
    EXPECT_EQ(failure.at("remedy"), command) << "the command travels whole as a field of its own";
    // Exactly `error` and `remedy`: a new field in the failure object breaks this on purpose.
    EXPECT_EQ(failure.size(), 2u);

    // With a short reason there is no truncation mark, and the text is simply the reason, the
    // terminal hint and the command.
    bench.network->firewall_remove_failure = hostwarden::netcfg::RuleChangeFailure { "could not remove firewall rule Hostwarden alpha game (denied).", "sudo nft delete" };
    auto const removal = nlohmann::json::parse(bench.call("firewall_remove", { { "id", spec.id.text() } }).json);
    EXPECT_EQ(removal, nlohmann::json({ { "error", "firewall_remove failed: could not remove firewall rule Hostwarden alpha game (denied). Run this in a terminal: sudo nft delete" },
                                         { "remedy", "sudo nft delete" } }));
}

TEST(NetworkCommands, the_status_commands_answer_the_layers_records)
{
    InstanceBench bench;
    auto const spec = bench.add(bench.spec(1, "alpha"));
    nlohmann::json const id { { "id", spec.id.text() } };
    // An absent detail must appear as an explicit null, not as a missing key.
    bench.network->firewall = { types::FirewallStatus::Unknown, std::nullopt };
    EXPECT_EQ(bench.call("firewall_status", id).json, R"({"status":"unknown","detail":null})");
    bench.network->firewall = { types::FirewallStatus::Restricted, "allowed from 192.168.77.0/24 only" };
    EXPECT_EQ(bench.call("firewall_status", id).json, R"({"status":"restricted","detail":"allowed from 192.168.77.0/24 only"})");
    // Both times are doubles in milliseconds, which is why the JSON shows a trailing ".0". Expiry
    // 1700014400000 with 3600000 left stands for a reading taken at 1700010800000, one hour
    // earlier.
    bench.network->upnp = { true, 1'700'014'400'000.0, 3'600'000.0, std::nullopt };
    EXPECT_EQ(bench.call("upnp_status", id).json, R"({"mapped":true,"lease_expires_ms":1700014400000.0,"lease_remaining_ms":3600000.0,"pending":null})");
    ASSERT_TRUE(bench.network->upnp_status_spec) << "a registered instance's ports are checked against the router";
    EXPECT_EQ(bench.network->upnp_status_spec->ports.query, spec.ports.query);
}

TEST(NetworkCommands, an_unmap_drops_the_lease_record_only_once_the_router_let_go)
{
    InstanceBench bench;
    auto const spec = bench.add(bench.spec(1, "alpha"));
    nlohmann::json const id { { "id", spec.id.text() } };
    // The router step fails first. Its text is passed on unchanged behind the command name, and
    // the record must stay, because the mapping is still on the router.
    bench.network->unmap_failure = netcfg::UnmapFailure { { spec.ports.query }, "router refused to remove the UDP port 27025 mapping: ActionFailed", false };
    EXPECT_EQ(bench.failure("upnp_unmap", id), "upnp_unmap failed: router refused to remove the UDP port 27025 mapping: ActionFailed");
    EXPECT_EQ(bench.network->forgets.load(), 0);

    bench.network->unmap_failure.reset();
    // Now the router step succeeds and the record step fails. The answer has to tell both halves,
    // or a reader would take the mappings to be still open.
    bench.network->forget_failure = "could not record the UPnP lease in upnp.json: disk full";
    EXPECT_EQ(bench.failure("upnp_unmap", id),
              "upnp_unmap failed: the router mappings were removed, but the lease record still says they are there: could not record the UPnP lease in "
              "upnp.json: disk full");
    bench.network->forget_failure.reset();
    EXPECT_TRUE(bench.call("upnp_unmap", id).ok);
}

} // namespace
} // namespace hostwarden::commands::network_bodies_tests
