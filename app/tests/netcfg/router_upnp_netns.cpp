// The port mappings against Debian's miniupnpd as the router, in the namespaces of router_rig.h: whose mappings
// an unmap takes away, the address a mapping forwards to, and the router's refusals.

#include "netcfg/platform/miniupnpc_client.h"
#include "netcfg/rig_environment.h"
#include "netcfg/upnp_leases.h"

#include <chrono>
#include <gtest/gtest.h>
#include <hostwarden/netcfg/network_layer.h>
#include <ward/rt/log.h>
#include <ward/testing/run.h>
#include <ward/testing/temp_dir.h>

namespace hostwarden::netcfg {
namespace {

using namespace std::chrono_literals;
using testing::Place;
using testing::RouterRig;

[[maybe_unused]] auto* const rig_environment = ::testing::AddGlobalTestEnvironment(new testing::RigEnvironment);

// The shortest search miniupnpc makes (see platform/miniupnpc_client.cpp).
constexpr auto search_budget = 4s;

ward::core::InstanceSpec instance(std::uint16_t game, std::uint16_t query)
{
    ward::core::InstanceSpec spec;
    spec.id = *ward::core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-000000000001");
    spec.name = "My World";
    spec.slug = "my-world";
    spec.ports = { .game = game, .query = query, .rest = 8212 };
    return spec;
}

// What the router holds for a port, asked from wherever the calling thread sits.
std::optional<UpnpEntry> router_entry(std::uint16_t port)
{
    auto gateway = miniupnpc_client(search_budget)->find_gateway();
    EXPECT_TRUE(gateway) << (gateway ? "" : gateway.error());
    if (!gateway)
        return std::nullopt;
    auto entry = (*gateway)->port_mapping(port);
    EXPECT_TRUE(entry) << (entry ? "" : entry.error());
    return entry ? *entry : std::nullopt;
}

class RouterUpnp : public ::testing::Test {
protected:
    ward::testing::TempDir data { "router-upnp" };
    std::shared_ptr<NetworkLayer> layer = system_network_layer(data.path, NetworkOptions { .upnp_search_budget = search_budget });

    std::expected<void, std::string> map(ward::core::InstanceSpec const& spec)
    {
        return layer->map_upnp_ports(spec, [spec] { return std::optional { spec }; });
    }
    std::expected<void, UnmapFailure> unmap(ward::core::InstanceSpec const& spec) { return ward::testing::run(layer->unmap_upnp_ports(spec)); }

    // The second LAN machine maps a port to itself, as a game console would.
    static void lan2_maps(RouterRig const& rig, std::uint16_t port, std::string const& description)
    {
        rig.act_in(Place::Lan2, [&] {
            auto gateway = miniupnpc_client(search_budget)->find_gateway();
            ASSERT_TRUE(gateway) << gateway.error();
            ASSERT_TRUE((*gateway)->add_port_mapping(UpnpMapping { port, RouterRig::lan2_address, description }));
        });
    }
};

TEST_F(RouterUpnp, an_unmap_leaves_another_devices_mapping_of_the_same_ports_and_says_whose_it_is)
{
    HOSTWARDEN_NEED_RIG(rig);
    lan2_maps(*rig, 26000, "Console game");
    lan2_maps(*rig, 23000, "Console voice");
    ward::rt::log::Capture log;

    auto const never_mapped = instance(26000, 23000);
    ASSERT_TRUE(unmap(never_mapped)) << "nothing of ours is on the router: nothing to remove";
    for (auto [port, description] : { std::pair { 26000, "Console game" }, std::pair { 23000, "Console voice" } }) {
        auto const held = router_entry(static_cast<std::uint16_t>(port));
        ASSERT_TRUE(held) << port << " was taken from the other device";
        EXPECT_EQ(held->client, RouterRig::lan2_address);
        EXPECT_EQ(held->description, description);
    }
    EXPECT_TRUE(log.mentions("192.168.77.20 (“Console game”)")) << "the operator is told whose mapping was left";

    auto const ours = instance(26001, 23001);
    ASSERT_TRUE(map(ours)) << map(ours).error();
    ASSERT_TRUE(unmap(ours));
    EXPECT_FALSE(router_entry(26001)) << "our own mapping does go";
    EXPECT_FALSE(router_entry(23001));
    rig->restart_router();
}

TEST_F(RouterUpnp, a_port_another_device_holds_is_refused_naming_that_device_and_our_first_port_is_rolled_back)
{
    HOSTWARDEN_NEED_RIG(rig);
    lan2_maps(*rig, 23002, "Console voice");
    auto const spec = instance(26002, 23002);
    auto const mapped = map(spec);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), "router refused to map UDP port 23002: the router already forwards that port to another device (UPnP error 718) — it "
                              "forwards UDP 23002 to 192.168.77.20 (“Console voice”)");
    EXPECT_FALSE(router_entry(26002)) << "the game port mapped before the refusal is taken back";
    EXPECT_EQ(router_entry(23002)->client, RouterRig::lan2_address);
    EXPECT_FALSE(*upnp_lease_recorded(data.path, spec.id.text()));
    rig->restart_router();
}

TEST_F(RouterUpnp, a_port_outside_the_routers_permissions_is_refused_in_a_sentence_and_rolled_back)
{
    HOSTWARDEN_NEED_RIG(rig);
    auto const spec = instance(8211, 27015);
    auto const mapped = map(spec);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), "router refused to map UDP port 27015: the router does not allow this machine to forward that port, which lies outside "
                              "the ports its settings permit (UPnP error 606)");
    EXPECT_FALSE(router_entry(8211));
    EXPECT_FALSE(*upnp_lease_recorded(data.path, spec.id.text()));
}

TEST_F(RouterUpnp, with_a_vpn_holding_the_default_route_the_mapping_forwards_to_the_lan_address_the_router_sees)
{
    HOSTWARDEN_NEED_RIG(rig);
    rig->vpn_default_route(true);
    struct VpnOff {
        RouterRig* rig;
        ~VpnOff() { rig->vpn_default_route(false); }
    } vpn_off { rig };
    auto const probed = layer->local_lan_address();
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->to_string(), "10.8.0.2") << "the rig's VPN does hold the route towards the internet";

    auto const spec = instance(26003, 23003);
    ASSERT_TRUE(map(spec)) << map(spec).error();
    for (std::uint16_t port : { 26003, 23003 }) {
        auto const held = router_entry(port);
        ASSERT_TRUE(held) << port;
        EXPECT_EQ(held->client, RouterRig::host_address);
    }
    auto const shown = layer->local_lan_address();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->to_string(), RouterRig::host_address) << "the address shown is the one the router forwards to";
    ASSERT_TRUE(unmap(spec));
    EXPECT_FALSE(router_entry(26003));
}

TEST_F(RouterUpnp, an_unmap_the_router_was_gone_for_is_done_at_the_next_map_that_reaches_it_even_after_the_instance_went)
{
    HOSTWARDEN_NEED_RIG(rig);
    auto const deleted = instance(26010, 23010);
    ASSERT_TRUE(map(deleted)) << map(deleted).error();
    rig->router_gone();
    auto const unreached = unmap(deleted);
    rig->router_back();
    ASSERT_FALSE(unreached);
    EXPECT_EQ(unreached.error().surviving_ports, (std::vector<std::uint16_t> { 26010, 23010 }));
    EXPECT_TRUE(*upnp_lease_recorded(data.path, deleted.id.text())) << "the record stays while the mappings may";
    ASSERT_TRUE(router_entry(26010)) << "the router kept the mapping through its absence";

    ward::rt::log::Capture log;
    auto other = instance(26011, 23011);
    other.id = *ward::core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-000000000002");
    other.slug = "other-world";
    ASSERT_TRUE(map(other)) << map(other).error();
    EXPECT_FALSE(router_entry(26010)) << "removed once the router answered again";
    EXPECT_FALSE(router_entry(23010));
    EXPECT_FALSE(*upnp_lease_recorded(data.path, deleted.id.text()));
    EXPECT_TRUE(log.mentions("removed a UPnP mapping that an earlier unmap could not reach, now that the router answers"));
    EXPECT_TRUE(router_entry(26011)) << "the map itself stands";
    ASSERT_TRUE(unmap(other));
}

// The next run of the program (a layer of its own over the same data folder) retries at its start, not only at a map.
TEST_F(RouterUpnp, an_unmap_the_router_was_gone_for_is_done_at_the_next_start_once_the_router_answers)
{
    HOSTWARDEN_NEED_RIG(rig);
    auto const deleted = instance(26012, 23012);
    ASSERT_TRUE(map(deleted)) << map(deleted).error();
    rig->router_gone();
    ASSERT_FALSE(unmap(deleted));
    system_network_layer(data.path, NetworkOptions { .upnp_search_budget = search_budget })->retry_pending_unmaps();
    EXPECT_TRUE(*upnp_lease_recorded(data.path, deleted.id.text())) << "a start without a router keeps the record";
    rig->router_back();
    ASSERT_TRUE(router_entry(26012)) << "the router kept the mapping through its absence";

    ward::rt::log::Capture log;
    system_network_layer(data.path, NetworkOptions { .upnp_search_budget = search_budget })->retry_pending_unmaps();
    EXPECT_FALSE(router_entry(26012));
    EXPECT_FALSE(router_entry(23012));
    EXPECT_FALSE(*upnp_lease_recorded(data.path, deleted.id.text()));
    EXPECT_TRUE(log.mentions("removed a UPnP mapping that an earlier unmap could not reach, now that the router answers"));
}

TEST_F(RouterUpnp, after_the_router_restarted_and_lost_the_mappings_the_status_says_not_mapped_and_a_map_again_holds)
{
    HOSTWARDEN_NEED_RIG(rig);
    auto const spec = instance(26020, 23020);
    auto const id = spec.id.text();
    ASSERT_TRUE(map(spec)) << map(spec).error();
    EXPECT_TRUE(layer->upnp_status(id, spec).mapped) << "the router confirms both mappings";

    rig->restart_router();
    ASSERT_FALSE(router_entry(26020)) << "the restarted router forgot the mapping";
    {
        ward::rt::log::Capture log;
        auto const status = layer->upnp_status(id, spec);
        EXPECT_FALSE(status.mapped);
        EXPECT_TRUE(status.lease_expires_ms) << "the lease stays on record for Unmap";
        EXPECT_TRUE(log.mentions("the router no longer holds this instance's UPnP mapping"));
    }
    EXPECT_TRUE(layer->upnp_status(id, std::nullopt).mapped) << "without the instance's ports only the record answers";

    ASSERT_TRUE(map(spec)) << map(spec).error();
    EXPECT_TRUE(layer->upnp_status(id, spec).mapped) << "mapped again";
    EXPECT_EQ(router_entry(23020)->client, RouterRig::host_address);

    rig->router_gone();
    {
        ward::rt::log::Capture log;
        auto const unconfirmed = layer->upnp_status(id, spec);
        rig->router_back();
        EXPECT_TRUE(unconfirmed.mapped) << "a router that cannot be asked leaves the record's answer";
        EXPECT_TRUE(log.mentions("the status answers from the lease record"));
    }
    ASSERT_TRUE(unmap(spec));
    EXPECT_FALSE(router_entry(26020));
}

} // namespace
} // namespace hostwarden::netcfg
