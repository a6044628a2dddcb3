#pragma once
// A home network made of network namespaces, for tests against real router software: this test process becomes
// the "host" (192.168.77.10 on lan0), a second LAN machine "lan2" (192.168.77.20), a "router" bridging the LAN
// (192.168.77.1) that runs Debian's miniupnpd (nftables backend, secure mode off) with its own config file, and
// an "upstream" peer (80.0.0.2 behind the router's wan0 at 80.0.0.1; 10.8.0.1 as the far end of a VPN). On
// demand a second router, "router2" (192.168.77.2 on the same LAN, wan0 at 81.0.0.1 towards upstream's
// 81.0.0.2), runs a miniupnpd of its own. Both routers forward what their miniupnpd maps, so a datagram sent from
// upstream to a router's WAN address shows what that router forwards. The addresses are fixed: nothing outside
// these namespaces sees them.

#include "netcfg/router_relay.h"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>
#include <ward/testing/temp_dir.h>

namespace hostwarden::netcfg::testing {

enum class Place { Host, Lan2, Router, Upstream, Router2 };

class RouterRig {
public:
    /// Why the rig cannot be built here (not root, no `ip netns`, no miniupnpd), or empty.
    static std::string refusal();

    /// Builds the namespaces, moves the calling thread into "host" and starts miniupnpd. Call before the program
    /// starts threads that use the network: they keep the namespace they were started in.
    RouterRig();
    ~RouterRig();
    RouterRig(RouterRig const&) = delete;
    RouterRig& operator=(RouterRig const&) = delete;

    /// The namespace's name for `ip netns exec`.
    std::string name(Place place) const;
    /// Runs a program in a namespace and answers its exit status; its output goes to `output` when given.
    int run_in(Place place, std::vector<std::string> argv, std::string* output = nullptr) const;
    /// Runs `work` on a thread of its own that sits in `place` (sockets it makes belong there).
    void act_in(Place place, std::function<void()> const& work) const;

    /// How a "VPN" takes the host's traffic: with the two halves 0.0.0.0/1 and 128.0.0.0/1 over the default route
    /// the LAN keeps, as VPN clients do, or by replacing the default route itself.
    enum class Vpn { Halves, ReplacesDefault };
    /// A "VPN": vpn0 (10.8.0.2) towards upstream takes the host's traffic towards the internet; off gives it back.
    void vpn_default_route(bool on, Vpn how = Vpn::Halves);
    /// Starts or stops router2's miniupnpd: a second Internet Gateway Device on the LAN.
    void second_router(bool on);
    /// Freezes a router's miniupnpd (SIGSTOP): it answers nothing, while what it mapped stays forwarded.
    void freeze(Place router);
    void thaw(Place router);
    /// Whether `router` forwards a datagram sent from upstream to its WAN address and `port` to this host: the
    /// probe is followed by a datagram to a port the rig itself forwards on that router, and whether the probe came
    /// first is the answer (the two take one path, in order).
    bool forwards(Place router, std::uint16_t port) const;
    /// The unique device name of a router's miniupnpd.
    static std::string udn(Place router);
    /// Stops miniupnpd, forgetting every mapping as a router power cycle does, and starts it again.
    void restart_router();
    /// Stops miniupnpd, keeping its mappings on its lease file for `router_back`, which starts it again.
    void router_gone() { stop_router(); }
    void router_back() { start_router(); }
    /// Stops miniupnpd and starts it again keeping its mappings, under another UUID (`renewed`; else its own
    /// again): a router that makes a new one at each boot, or a new router at the same address.
    void router_back_with_new_uuid(bool renewed = true);

    /// The host's connections to the router's miniupnpd go through a relay of the rig's own (router_relay.h) until
    /// `end_interception`, which waits for the relayed connections to end (thaw a frozen router first).
    RouterRelay& intercept();
    void end_interception();

    static constexpr char const* host_address = "192.168.77.10";
    static constexpr char const* lan2_address = "192.168.77.20";

private:
    void start_router(Place router = Place::Router);
    void stop_router(Place router = Place::Router);
    /// Makes a router's miniupnpd look at the signal it was sent.
    void wake(Place router) const;

    std::string m_prefix;
    std::unique_ptr<RouterRelay> m_relay;
    ward::testing::TempDir m_dir { "router-rig" };
    pid_t m_router { -1 };
    pid_t m_router2 { -1 };
    bool m_vpn { false };
    Vpn m_vpn_how { Vpn::Halves };
};

} // namespace hostwarden::netcfg::testing
