// The instance list through the program's commands and its own network layer, in the namespaces of router_rig.h:
// the address it shows is the LAN's from the first listing, whatever holds the route towards the internet.

#include "commands/instance_bench.h"
#include "netcfg/rig_environment.h"

#include <gtest/gtest.h>
#include <hostwarden/netcfg/network_layer.h>

namespace hostwarden::netcfg {
namespace {

using testing::Place;
using testing::RouterRig;

// A VPN takes the traffic towards the internet and the router is frozen, so neither the probe towards a public
// address nor a UPnP search could give the LAN address.
TEST(RouterListing, with_a_vpn_holding_the_route_towards_the_internet_the_first_instances_list_shows_the_lan_address)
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
    commands::testing::InstanceBench bench;
    bench.app->network = system_network_layer(bench.data.path);
    auto const spec = bench.add(bench.spec(1, "alpha"));
    auto const answer = bench.call("instances_list");
    ASSERT_TRUE(answer.ok) << answer.json;
    auto const shown = fmt::format("\"host_address\":\"{}:{}\"", RouterRig::host_address, spec.ports.game);
    EXPECT_NE(answer.json.find(shown), std::string::npos) << answer.json;
}

} // namespace
} // namespace hostwarden::netcfg
