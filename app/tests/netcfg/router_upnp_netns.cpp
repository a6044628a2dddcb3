// The port mappings against Debian's miniupnpd as the router, in the namespaces of router_rig.h: whose mappings
// an unmap takes away, the address a mapping forwards to, the router's refusals, which of two routers a lease
// lives on, and unmaps the router did not answer. What a router forwards is read from real datagrams sent to it
// from the WAN side.

#include "netcfg/platform/miniupnpc_client.h"
#include "netcfg/rig_environment.h"
#include "netcfg/upnp_leases.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <ward/testing/eventually.h>
#include <gtest/gtest.h>
#include <hostwarden/netcfg/host_address.h>
#include <hostwarden/netcfg/network_layer.h>
#include <ward/rt/log.h>
#include <ward/testing/run.h>
#include <ward/testing/temp_dir.h>

extern char** environ;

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
    // An unmap that must succeed, failing with the layer's own sentence.
    ::testing::AssertionResult unmap_done(ward::core::InstanceSpec const& spec)
    {
        auto const unmapped = unmap(spec);
        if (unmapped)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << unmapped.error().message;
    }

    // After an unmap: `router` forwards neither port, and the status says neither mapped nor pending.
    static void expect_gone(RouterRig const& rig, Place router, NetworkLayer& layer, ward::core::InstanceSpec const& spec)
    {
        EXPECT_FALSE(rig.forwards(router, spec.ports.game));
        EXPECT_FALSE(rig.forwards(router, spec.ports.query));
        auto const gone = layer.upnp_status(spec.id.text(), spec);
        EXPECT_FALSE(gone.mapped);
        EXPECT_FALSE(gone.pending);
        EXPECT_FALSE(gone.lease_expires_ms);
    }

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
    ASSERT_TRUE(unmap_done(never_mapped)) << "nothing of ours is on the router: nothing to remove";
    for (auto [port, description] : { std::pair { 26000, "Console game" }, std::pair { 23000, "Console voice" } }) {
        auto const held = router_entry(static_cast<std::uint16_t>(port));
        ASSERT_TRUE(held) << port << " was taken from the other device";
        EXPECT_EQ(held->client, RouterRig::lan2_address);
        EXPECT_EQ(held->description, description);
    }
    EXPECT_TRUE(log.mentions("192.168.77.20 (“Console game”)")) << "the operator is told whose mapping was left";

    auto const ours = instance(26001, 23001);
    ASSERT_TRUE(map(ours)) << map(ours).error();
    ASSERT_TRUE(unmap_done(ours));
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
    // The VPN takes the default route itself: no route of the host names the LAN's gateway any more.
    rig->vpn_default_route(true, RouterRig::Vpn::ReplacesDefault);
    struct VpnOff {
        RouterRig* rig;
        ~VpnOff() { rig->vpn_default_route(false); }
    } vpn_off { rig };
    auto const towards_internet = local_lan_address(default_lan_probe_target);
    ASSERT_TRUE(towards_internet);
    EXPECT_EQ(towards_internet->to_string(), "10.8.0.2") << "the rig's VPN does hold the route towards the internet";

    auto const spec = instance(26003, 23003);
    ASSERT_TRUE(map(spec)) << map(spec).error();
    for (std::uint16_t port : { 26003, 23003 }) {
        auto const held = router_entry(port);
        ASSERT_TRUE(held) << port;
        EXPECT_EQ(held->client, RouterRig::host_address);
    }
    auto const shown = layer->local_lan_address();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->to_string(), RouterRig::host_address) << "once a router answered, the address shown is the one it forwards to";
    ASSERT_TRUE(unmap_done(spec));
    EXPECT_FALSE(router_entry(26003));
}

// The instance list's address, in a program that has not searched for a router yet (the router frozen, so a
// search could not help either).
TEST_F(RouterUpnp, with_a_vpn_holding_the_route_towards_the_internet_the_first_listing_shows_the_lan_address_without_a_search)
{
    HOSTWARDEN_NEED_RIG(rig);
    rig->vpn_default_route(true);
    rig->freeze(Place::Router);
    struct Undo {
        RouterRig* rig;
        ~Undo()
        {
            rig->thaw(Place::Router);
            rig->vpn_default_route(false);
        }
    } undo { rig };
    auto const fresh = system_network_layer(data.path, NetworkOptions { .upnp_search_budget = search_budget });
    EXPECT_EQ(host_address(lan_address_or_none(*fresh), 8211), "192.168.77.10:8211");
}

// A router that does not answer (frozen) while its mappings stay forwarded: the deleted instance's unmap is
// pending, and once the router answers again it must not take away what a new instance of the same name and
// ports has mapped in the meantime.
TEST_F(RouterUpnp, a_pending_unmap_of_a_deleted_instance_never_removes_what_a_new_instance_of_the_same_name_mapped)
{
    HOSTWARDEN_NEED_RIG(rig);
    auto const deleted = instance(26030, 23030);
    ASSERT_TRUE(map(deleted)) << map(deleted).error();
    rig->freeze(Place::Router);
    auto const unreached = unmap(deleted);
    rig->thaw(Place::Router);
    ASSERT_FALSE(unreached);
    EXPECT_EQ(layer->upnp_status(deleted.id.text(), std::nullopt).pending, types::UpnpPending::UnmapUnreached);
    EXPECT_TRUE(rig->forwards(Place::Router, 26030)) << "the router kept forwarding through its silence";

    auto again = instance(26030, 23030);
    again.id = *ward::core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-000000000003");
    ASSERT_TRUE(map(again)) << map(again).error();
    EXPECT_TRUE(rig->forwards(Place::Router, 26030)) << "the deleted instance's unmap took the new mapping away";
    EXPECT_TRUE(rig->forwards(Place::Router, 23030));
    auto const status = layer->upnp_status(again.id.text(), again);
    EXPECT_TRUE(status.mapped);
    EXPECT_FALSE(status.pending);
    EXPECT_FALSE(layer->upnp_status(deleted.id.text(), std::nullopt).pending) << "nothing of the deleted instance is left to remove";
    EXPECT_FALSE(*upnp_lease_recorded(data.path, deleted.id.text()));

    ASSERT_TRUE(unmap_done(again));
    EXPECT_FALSE(rig->forwards(Place::Router, 26030));
    EXPECT_FALSE(rig->forwards(Place::Router, 23030));
}

// Two Internet Gateway Devices on one LAN: the lease lives on the one that answered the map first, and its
// renewal, status and unmap go there, however quick the other one is.
TEST_F(RouterUpnp, with_two_routers_on_the_lan_renewal_status_and_unmap_go_to_the_router_the_lease_was_made_on)
{
    HOSTWARDEN_NEED_RIG(rig);
    rig->second_router(true);
    struct Off {
        RouterRig* rig;
        ~Off() { rig->second_router(false); }
    } off { rig };
    auto const spec = instance(26040, 23040);
    auto const id = spec.id.text();
    ASSERT_TRUE(map(spec)) << map(spec).error();
    bool const on_first = rig->forwards(Place::Router, 26040), on_second = rig->forwards(Place::Router2, 26040);
    ASSERT_NE(on_first, on_second) << "one router forwards the port";
    auto const made_on = on_first ? Place::Router : Place::Router2, other = on_first ? Place::Router2 : Place::Router;
    EXPECT_EQ(lease_router(data.path, id).udn, RouterRig::udn(made_on)) << "the record names the router";

    for (int renewal = 0; renewal < 3; ++renewal)
        ASSERT_TRUE(map(spec)) << map(spec).error();
    EXPECT_TRUE(rig->forwards(made_on, 23040));
    EXPECT_FALSE(rig->forwards(other, 23040)) << "a renewal went to the other router";

    rig->freeze(made_on);
    auto const silent = layer->upnp_status(id, spec);
    auto const unreached = unmap(spec);
    auto const pending = layer->upnp_status(id, spec);
    rig->thaw(made_on);
    EXPECT_TRUE(silent.mapped) << "the other router's empty table said not mapped";
    EXPECT_TRUE(rig->forwards(made_on, 26040)) << "and the ports are forwarded";
    ASSERT_FALSE(unreached) << "the other router holding nothing is not nothing to delete";
    EXPECT_TRUE(unreached.error().router_unreached);
    EXPECT_TRUE(*upnp_lease_recorded(data.path, id));
    EXPECT_FALSE(pending.mapped);
    EXPECT_EQ(pending.pending, types::UpnpPending::UnmapUnreached);

    ASSERT_TRUE(unmap_done(spec));
    expect_gone(*rig, made_on, *layer, spec);
}

TEST_F(RouterUpnp, an_unmap_the_router_did_not_answer_is_shown_as_pending_while_the_ports_stay_forwarded)
{
    HOSTWARDEN_NEED_RIG(rig);
    auto const spec = instance(26050, 23050);
    auto const id = spec.id.text();
    ASSERT_TRUE(map(spec)) << map(spec).error();
    rig->freeze(Place::Router);
    auto const unreached = unmap(spec);
    auto const status = layer->upnp_status(id, spec);
    bool const game = rig->forwards(Place::Router, 26050), query = rig->forwards(Place::Router, 23050);
    rig->thaw(Place::Router);
    ASSERT_FALSE(unreached);
    EXPECT_FALSE(status.mapped);
    EXPECT_EQ(status.pending, types::UpnpPending::UnmapUnreached) << "said as not mapped";
    EXPECT_TRUE(status.lease_expires_ms);
    EXPECT_TRUE(game) << "the status says the ports may still be forwarded, and they are";
    EXPECT_TRUE(query);

    layer->retry_pending_unmaps();
    EXPECT_FALSE(rig->forwards(Place::Router, 26050));
    EXPECT_FALSE(rig->forwards(Place::Router, 23050));
    auto const done = layer->upnp_status(id, spec);
    EXPECT_FALSE(done.mapped);
    EXPECT_FALSE(done.pending);
    EXPECT_FALSE(*upnp_lease_recorded(data.path, id));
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
    ASSERT_TRUE(unmap_done(other));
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
    ASSERT_TRUE(unmap_done(spec));
    EXPECT_FALSE(router_entry(26020));
}

// The SOAP request that maps `port`, as miniupnpc sends it: the relay's markers for it.
std::vector<std::string> add_request_of(std::uint16_t port) { return { "#AddPortMapping", fmt::format("<NewExternalPort>{}</NewExternalPort>", port) }; }

// Never "not mapped" (mapped false without a pending state) while the router forwards a port from the WAN side.
void expect_never_said_not_mapped(types::UpnpStatusDto const& status, bool forwarded, std::string_view when)
{
    if (forwarded) {
        EXPECT_TRUE(status.mapped || status.pending) << when << ": the tab says not mapped while a WAN datagram arrives";
    }
}

// The host's requests to the router through the rig's relay for a test's length; the router runs again at its end.
struct Interception {
    explicit Interception(RouterRig& rig)
        : rig(rig)
        , relay(rig.intercept())
    {
    }
    ~Interception()
    {
        rig.thaw(Place::Router);
        rig.end_interception();
    }
    Interception(Interception const&) = delete;
    Interception& operator=(Interception const&) = delete;
    RouterRig& rig;
    testing::RouterRelay& relay;
};

// The router frozen (SIGSTOP) the moment it is sent the query port's add: the add gets no answer in time, and the
// router, once it runs again, forwards the port for the whole lease.
TEST_F(RouterUpnp, a_map_cut_short_by_a_router_that_answers_late_is_never_said_as_not_mapped_while_the_port_is_forwarded)
{
    HOSTWARDEN_NEED_RIG(rig);
    auto const spec = instance(26060, 23060);
    auto const id = spec.id.text();
    Interception const interception { *rig };
    auto& relay = interception.relay;
    relay.arm(add_request_of(23060), [&] {
        rig->freeze(Place::Router);
        return true;
    });
    auto const mapped = map(spec);
    ASSERT_TRUE(relay.wait_fired());
    // Thawed at once: miniupnpd closes a connection it has not read for a while, request and all.
    rig->thaw(Place::Router);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), "the router did not answer the request to map UDP port 23060 (the router did not answer (UPnP error -3)), so whether it "
                              "forwards that port is not known; the mapping is kept on record — the status asks the router, and Unmap removes what it holds");
    EXPECT_TRUE(*upnp_lease_recorded(data.path, id)) << "the lease stays on record";
    expect_never_said_not_mapped(layer->upnp_status(id, spec), rig->forwards(Place::Router, 26060), "after the unanswered add");
    ASSERT_TRUE(ward::testing::eventually([&] { return rig->forwards(Place::Router, 23060); })) << "the router carried the late add out";
    auto const woken = layer->upnp_status(id, spec);
    EXPECT_TRUE(woken.mapped) << "the router confirms both ports";
    EXPECT_FALSE(woken.pending);
    rig->end_interception();

    ASSERT_TRUE(unmap_done(spec));
    expect_gone(*rig, Place::Router, *layer, spec);
}

// The program as a process of its own, for the test below that kills it mid-map: it maps the instance and ends.
TEST(RouterUpnpChild, DISABLED_maps_the_instance_of_its_parent)
{
    auto const* data = std::getenv(testing::RigEnvironment::child_data_variable);
    if (!data)
        GTEST_SKIP() << "run by the test that kills it";
    auto const spec = instance(26070, 23070);
    (void)system_network_layer(data, NetworkOptions { .upnp_search_budget = search_budget })->map_upnp_ports(spec, [spec] { return std::optional { spec }; });
}

// The program killed the moment it sends the query port's add (which never reaches the router): the next run finds
// the lease on record and the router holding the game port alone.
TEST_F(RouterUpnp, a_map_cut_short_by_a_kill_of_the_program_is_shown_as_partly_mapped_and_unmap_removes_it)
{
    HOSTWARDEN_NEED_RIG(rig);
    auto const spec = instance(26070, 23070);
    auto const id = spec.id.text();
    Interception const interception { *rig };
    auto& relay = interception.relay;
    std::atomic<pid_t> child { 0 };
    relay.arm(add_request_of(23070), [&] {
        EXPECT_TRUE(ward::testing::eventually([&] { return child.load() > 0; }));
        ::kill(child.load(), SIGKILL);
        return false;
    });
    std::vector<std::string> argv { "/proc/self/exe", "--gtest_filter=RouterUpnpChild.DISABLED_maps_the_instance_of_its_parent", "--gtest_also_run_disabled_tests" };
    std::vector<std::string> env { fmt::format("{}={}", testing::RigEnvironment::child_data_variable, data.path.string()) };
    for (char** each = environ; *each; ++each)
        env.emplace_back(*each);
    std::vector<char*> args, envp;
    for (auto& each : argv)
        args.push_back(each.data());
    args.push_back(nullptr);
    for (auto& each : env)
        envp.push_back(each.data());
    envp.push_back(nullptr);
    pid_t spawned = 0;
    ASSERT_EQ(::posix_spawn(&spawned, args[0], nullptr, nullptr, args.data(), envp.data()), 0);
    child = spawned;
    ASSERT_TRUE(relay.wait_fired()) << "the program never sent the query port's add";
    int status = 0;
    ASSERT_EQ(::waitpid(spawned, &status, 0), spawned);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the program ended before the kill";

    auto const restarted = system_network_layer(data.path, NetworkOptions { .upnp_search_budget = search_budget });
    auto const partly = restarted->upnp_status(id, spec);
    bool const game = rig->forwards(Place::Router, 26070), query = rig->forwards(Place::Router, 23070);
    EXPECT_TRUE(game) << "the router holds the game port";
    EXPECT_FALSE(query);
    EXPECT_FALSE(partly.mapped);
    EXPECT_EQ(partly.pending, types::UpnpPending::PartlyMapped);
    expect_never_said_not_mapped(partly, game || query, "after the kill");

    ASSERT_TRUE(ward::testing::run(restarted->unmap_upnp_ports(spec)));
    expect_gone(*rig, Place::Router, *restarted, spec);
}

// A router that comes back under another UUID (a new one at each boot, or a new router at the same address)
// holding the lease's mappings is the lease's router still: renewal, status and unmap reach it.
TEST_F(RouterUpnp, a_router_back_under_a_new_uuid_at_the_recorded_location_is_asked_for_renewal_status_and_unmap)
{
    HOSTWARDEN_NEED_RIG(rig);
    auto const spec = instance(26061, 23061);
    auto const id = spec.id.text();
    ASSERT_TRUE(map(spec)) << map(spec).error();
    auto const location = lease_router(data.path, id).location;
    rig->router_back_with_new_uuid();
    struct Undo {
        RouterRig* rig;
        ~Undo() { rig->router_back_with_new_uuid(false); }
    } undo { rig };
    ASSERT_TRUE(rig->forwards(Place::Router, 26061)) << "the router kept the mappings";
    {
        ward::rt::log::Capture log;
        auto const status = layer->upnp_status(id, spec);
        EXPECT_TRUE(status.mapped);
        EXPECT_FALSE(log.mentions("the status answers from the lease record")) << "the router was asked";
    }
    ASSERT_TRUE(map(spec)) << "renewed there: " << map(spec).error();
    EXPECT_EQ(lease_router(data.path, id).location, location);
    EXPECT_NE(lease_router(data.path, id).udn, RouterRig::udn(Place::Router)) << "the record names the router's new UUID";
    ASSERT_TRUE(unmap_done(spec));
    expect_gone(*rig, Place::Router, *layer, spec);
}

} // namespace
} // namespace hostwarden::netcfg
