#include <hostwarden/netcfg/network_layer.h>

#include "firewall_rules.h"
#include "platform/firewalld_firewall.h"
#include "platform/lan_interface.h"
#include "platform/miniupnpc_client.h"
#include "platform/nft_firewall.h"
#include "platform/toolless_firewall.h"
#include "platform/ufw_firewall.h"
#include "upnp_leases.h"
#include "upnp_mapping.h"
#include "upnp_pending.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <map>
#include <mutex>
#include <ward/rt/blocking.h>
#include <ward/rt/clock.h>
#include <ward/rt/log.h>

namespace hostwarden::netcfg {

namespace {

// Keeps the address a found router reported for this machine, for the LAN address shown in the instance list.
class RememberingClient final : public UpnpClient {
public:
    RememberingClient(std::unique_ptr<UpnpClient> inner, std::function<void(std::string const&)> remember)
        : m_inner(std::move(inner))
        , m_remember(std::move(remember))
    {
    }
    std::expected<std::unique_ptr<UpnpGateway>, std::string> find_gateway() override { return seen(m_inner->find_gateway()); }
    std::expected<std::unique_ptr<UpnpGateway>, std::string> find_router(UpnpRouter const& wanted) override { return seen(m_inner->find_router(wanted)); }

private:
    std::expected<std::unique_ptr<UpnpGateway>, std::string> seen(std::expected<std::unique_ptr<UpnpGateway>, std::string> found)
    {
        if (found)
            m_remember((*found)->lan_address());
        return found;
    }

    std::unique_ptr<UpnpClient> m_inner;
    std::function<void(std::string const&)> m_remember;
};

// Whether an interface of this machine holds the address now (it may have moved to another network since).
bool assigned_here(boost::asio::ip::address const& address)
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return false;
    bool found = false;
    for (auto* each = all; each && !found; each = each->ifa_next)
        if (each->ifa_addr && each->ifa_addr->sa_family == AF_INET && address.is_v4())
            found = ntohl(reinterpret_cast<sockaddr_in const*>(each->ifa_addr)->sin_addr.s_addr) == address.to_v4().to_uint();
    ::freeifaddrs(all);
    return found;
}

class SystemNetworkLayer final : public NetworkLayer, public std::enable_shared_from_this<SystemNetworkLayer> {
public:
    SystemNetworkLayer(std::filesystem::path data_root, NetworkOptions options)
        : m_data_root(std::move(data_root))
        , m_options(std::move(options))
    {
    }

    // The address a router last reported for this machine while an interface still holds it (a VPN that took the
    // default route itself leaves no other trace of the LAN); else the one on the interface that routes to the LAN's
    // gateway, from the routing table alone: right from the first call, without a UPnP search, and still this side
    // of a VPN that takes the route towards the internet; else the probe's.
    ward::rt::ErrorOr<boost::asio::ip::address> local_lan_address() override
    {
        if (auto seen = router_seen(); seen && assigned_here(*seen))
            return *seen;
        if (auto gateway = lan_default_gateway())
            if (auto towards = netcfg::local_lan_address(gateway->to_string()))
                return towards;
        auto const target = m_options.lan_probe_target ? m_options.lan_probe_target() : std::string { default_lan_probe_target };
        return netcfg::local_lan_address(target);
    }

    std::expected<void, RuleChangeFailure> apply_firewall_rules(ward::core::InstanceSpec spec) override
    {
        auto firewall = host_firewall();
        return firewall_apply(*firewall, spec);
    }

    std::expected<void, RuleChangeFailure> remove_firewall_rules(ward::core::InstanceSpec const& spec) override
    {
        auto firewall = host_firewall();
        return netcfg::remove_firewall_rules(*firewall, spec);
    }

    types::FirewallStatusDto firewall_status(ward::core::InstanceSpec const& spec) override
    {
        auto firewall = host_firewall();
        return firewall_presence(*firewall, spec);
    }

    std::expected<void, std::string> map_upnp_ports(ward::core::InstanceSpec spec,
                                                    std::function<std::optional<ward::core::InstanceSpec>()> look_up_again) override
    {
        auto client = upnp_client();
        auto const instance = spec.id.text();
        auto mapped = [&] {
            auto const serial = instance_lock(instance);
            std::scoped_lock hold { *serial };
            // A pending unmap of another instance (of the same name, say) waits for this map to have said which
            // ports are now this lease's.
            std::scoped_lock ports { m_router_ports };
            MapRequest const request {
                .spec = std::move(spec),
                .look_up_again = std::move(look_up_again),
                .data_root = m_data_root,
                .now_ms = [] { return ward::rt::wall_clock_unix_ms(); },
            };
            return upnp_map_ports(*client, request);
        }();
        // A router answered: the unmaps it could not be reached for are tried now.
        if (mapped)
            unmap_pending_except(instance);
        return mapped;
    }

    types::UpnpStatusDto upnp_status(std::string const& instance, std::optional<ward::core::InstanceSpec> const& spec) override
    {
        auto recorded = upnp_lease_status(m_data_root, instance, ward::rt::wall_clock_unix_ms());
        if (!spec || !recorded.mapped)
            return recorded;
        // A map or unmap under way answers for itself and the window asks again after it: the status does not
        // wait for it, so its cost stays one search.
        auto const serial = instance_lock(instance);
        std::unique_lock hold { *serial, std::try_to_lock };
        if (!hold.owns_lock())
            return recorded;
        // One search for the lease's own router by name, with the shortest waits: a silent router costs a few seconds.
        auto client = upnp_client(status_search_budget());
        return upnp_router_checked_status(*client, *spec, recorded, lease_router(m_data_root, instance));
    }

    std::expected<bool, std::string> upnp_lease_recorded(std::string const& instance) override
    {
        return netcfg::upnp_lease_recorded(m_data_root, instance);
    }

    boost::asio::awaitable<std::expected<void, UnmapFailure>> unmap_upnp_ports(ward::core::InstanceSpec spec) override
    {
        // The record goes under the same lock as the router calls: a map in between would otherwise leave
        // mappings that no record remembers. The caller's own forget then finds nothing left to do.
        auto unmap = [this, self = shared_from_this(), spec = std::move(spec)]() -> std::expected<void, UnmapFailure> {
            auto client = upnp_client();
            auto const instance = spec.id.text();
            auto const serial = instance_lock(instance);
            std::scoped_lock hold { *serial };
            // The lease's router; without one on record, that of an unmap still pending (the lease may be gone).
            auto router = lease_router(m_data_root, instance);
            if (!router.known())
                for (auto const& pending : pending_unmaps(m_data_root))
                    if (pending.instance == instance)
                        router = pending.router;
            auto unmapped = upnp_unmap_ports(*client, unmap_target(spec, router));
            if (unmapped) {
                (void)drop_pending_unmap(m_data_root, instance, true);
                return unmapped;
            }
            // Kept with the instance's slug, ports and router: removed at the next map or start that reaches that
            // router, also when the instance is deleted meanwhile; the status shows it as pending until then.
            PendingUnmap const pending { .instance = instance,
                                         .slug = spec.slug,
                                         .ports = unmapped.error().surviving_ports,
                                         .router = router,
                                         .why = unmapped.error().router_unreached ? PendingWhy::Unreached : PendingWhy::Refused };
            if (auto kept = remember_pending_unmap(m_data_root, pending); !kept)
                ward::rt::log::warn("hostwarden_lib::netcfg", "an unmap that could not reach the router could not be kept for later",
                                    { { "instance", instance }, { "error", kept.error() } });
            return unmapped;
        };
        co_return co_await ward::rt::on_blocking_pool(std::move(unmap));
    }

    std::expected<void, std::string> forget_upnp_lease(std::string const& instance) override
    {
        return netcfg::forget_upnp_lease(m_data_root, instance);
    }

    void retry_pending_unmaps() override
    {
        if (pending_unmaps(m_data_root).empty())
            return;
        unmap_pending_except(std::string {});
    }

private:
    // The firewall the host's own tools manage: firewalld where it runs (the frontend that then owns the rule
    // set, whatever else is installed), ufw where it is active, else nftables with a table of ours. It judges
    // datagrams as they arrive from the LAN: on the interface of the LAN address, to that address.
    std::unique_ptr<FirewallComponent> host_firewall()
    {
        auto const address = local_lan_address();
        auto const lan = address ? lan_arrival(*address) : LanArrival {};
        if (firewalld_running(m_options.nft_prefix))
            return firewalld_firewall(m_options.nft_prefix, lan);
        if (ufw_active(m_options.nft_prefix))
            return ufw_firewall(m_options.nft_prefix, lan);
        if (no_firewall_tool_installed())
            return toolless_firewall();
        return nft_firewall(m_options.nft_prefix, lan);
    }

    std::unique_ptr<UpnpClient> upnp_client(std::optional<std::chrono::milliseconds> budget = std::nullopt)
    {
        return std::make_unique<RememberingClient>(miniupnpc_client(budget.value_or(m_options.upnp_search_budget)), [this](std::string const& lan) {
            boost::system::error_code bad;
            auto const address = boost::asio::ip::make_address(lan, bad);
            if (bad)
                return;
            std::scoped_lock hold { m_guard };
            m_router_seen = address;
        });
    }

    std::optional<boost::asio::ip::address> router_seen()
    {
        std::scoped_lock hold { m_guard };
        return m_router_seen;
    }

    // The status's search: the shortest wait miniupnpc makes, so a silent router costs one short timeout a poll.
    std::chrono::milliseconds status_search_budget() const { return std::min(m_options.upnp_search_budget, std::chrono::milliseconds { 4000 }); }

    // The unmaps that did not finish, tried again; `skipped` was just mapped. Each goes to its own router, and
    // removes only the ports no later map has taken over (see release_pending_ports).
    void unmap_pending_except(std::string const& skipped)
    {
        std::vector<UpnpRouter> silent;
        for (auto const& listed : pending_unmaps(m_data_root)) {
            if (listed.instance == skipped)
                continue;
            // A router that did not answer for one entry is not searched for again in this round.
            if (std::ranges::any_of(silent, [&](UpnpRouter const& each) { return each == listed.router; }))
                continue;
            auto const serial = instance_lock(listed.instance);
            std::scoped_lock hold { *serial };
            std::scoped_lock ports { m_router_ports };
            // Read again under the locks: a map since may have taken some of its ports over.
            auto const now = pending_unmaps(m_data_root);
            auto const current = std::ranges::find_if(now, [&](PendingUnmap const& each) { return each.instance == listed.instance; });
            if (current == now.end())
                continue;
            auto const& pending = *current;
            auto client = upnp_client();
            auto const unmapped = upnp_unmap_ports(*client, UnmapTarget { .slug = pending.slug, .ports = pending.ports, .router = pending.router });
            if (!unmapped) {
                if (unmapped.error().router_unreached)
                    silent.push_back(pending.router);
                continue;
            }
            (void)drop_pending_unmap(m_data_root, pending.instance, true);
            ward::rt::log::info("hostwarden_lib::netcfg", "removed a UPnP mapping that an earlier unmap could not reach, now that the router answers",
                                { { "instance", pending.instance }, { "slug", pending.slug }, { "ports", fmt::format("{}", fmt::join(pending.ports, " and ")) } });
        }
    }

    // One lock per instance serialises its map and unmap; the locks live as long as the layer (a few per instance).
    std::shared_ptr<std::mutex> instance_lock(std::string const& instance)
    {
        std::scoped_lock hold { m_guard };
        auto& lock = m_instance_locks[instance];
        if (!lock)
            lock = std::make_shared<std::mutex>();
        return lock;
    }

    std::filesystem::path m_data_root;
    NetworkOptions m_options;
    std::mutex m_guard;
    std::optional<boost::asio::ip::address> m_router_seen;
    // Held by a map from its search to its record of the ports it took, and by each pending unmap: an unmap of an
    // earlier instance never removes what a later map just added. Taken after the instance lock.
    std::mutex m_router_ports;
    std::map<std::string, std::shared_ptr<std::mutex>> m_instance_locks;
};

} // namespace

std::string firewall_rule_name(ward::core::InstanceSpec const& spec, std::string_view port_kind)
{
    return fmt::format("Hostwarden {} {}", spec.slug, port_kind);
}

std::shared_ptr<NetworkLayer> system_network_layer(std::filesystem::path data_root, NetworkOptions options)
{
    return std::make_shared<SystemNetworkLayer>(std::move(data_root), std::move(options));
}

} // namespace hostwarden::netcfg
