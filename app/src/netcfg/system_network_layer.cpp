#include <hostwarden/netcfg/network_layer.h>

#include "firewall_rules.h"
#include "platform/firewalld_firewall.h"
#include "platform/lan_interface.h"
#include "platform/miniupnpc_client.h"
#include "platform/nft_firewall.h"
#include "platform/ufw_firewall.h"
#include "upnp_leases.h"
#include "upnp_mapping.h"
#include "upnp_pending.h"

#include <fmt/format.h>
#include <atomic>
#include <map>
#include <mutex>
#include <ward/rt/blocking.h>
#include <ward/rt/clock.h>
#include <ward/rt/log.h>

namespace hostwarden::netcfg {

namespace {

// The address a found gateway reported for this machine, kept for the LAN address shown in the instance list.
class RememberingClient final : public UpnpClient {
public:
    RememberingClient(std::unique_ptr<UpnpClient> inner, std::function<void(std::string const&)> remember)
        : m_inner(std::move(inner))
        , m_remember(std::move(remember))
    {
    }
    std::expected<std::unique_ptr<UpnpGateway>, std::string> find_gateway() override
    {
        auto found = m_inner->find_gateway();
        if (found)
            m_remember((*found)->lan_address());
        return found;
    }

private:
    std::unique_ptr<UpnpClient> m_inner;
    std::function<void(std::string const&)> m_remember;
};

class SystemNetworkLayer final : public NetworkLayer, public std::enable_shared_from_this<SystemNetworkLayer> {
public:
    SystemNetworkLayer(std::filesystem::path data_root, NetworkOptions options)
        : m_data_root(std::move(data_root))
        , m_options(std::move(options))
    {
    }

    // The address the router last saw this machine come from; before any router was found, the probe's.
    ward::rt::ErrorOr<boost::asio::ip::address> local_lan_address() override
    {
        if (auto seen = router_seen())
            return *seen;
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
        auto const reached_before = m_reached.load();
        auto mapped = [&] {
            auto const serial = instance_lock(instance);
            std::scoped_lock hold { *serial };
            auto const kept = spec;
            MapRequest const request {
                .spec = std::move(spec),
                .look_up_again = std::move(look_up_again),
                .data_root = m_data_root,
                .now_ms = [] { return ward::rt::wall_clock_unix_ms(); },
                // What stayed mapped is removed by the next map that reaches the router, or by Unmap.
                .on_partial = [this, &kept] { (void)remember_pending_unmap(m_data_root, kept); },
            };
            auto outcome = upnp_map_ports(*client, request);
            // A map made again supersedes an unmap that could not reach the router.
            if (outcome)
                (void)drop_pending_unmap(m_data_root, instance, false);
            return outcome;
        }();
        if (m_reached.load() != reached_before)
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
        auto client = upnp_client();
        return upnp_router_checked_status(*client, *spec, recorded);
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
            auto const serial = instance_lock(spec.id.text());
            std::scoped_lock hold { *serial };
            auto unmapped = upnp_unmap_ports(*client, spec);
            if (unmapped) {
                (void)drop_pending_unmap(m_data_root, spec.id.text(), true);
                return unmapped;
            }
            // Kept with the instance's slug and ports: removed at the next map that reaches the router, also when
            // the instance is deleted meanwhile.
            if (auto kept = remember_pending_unmap(m_data_root, spec); !kept)
                ward::rt::log::warn("hostwarden_lib::netcfg", "an unmap that could not reach the router could not be kept for later",
                                    { { "instance", spec.id.text() }, { "error", kept.error() } });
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
        // One search first: without a router each pending unmap would wait out a search of its own.
        if (!upnp_client()->find_gateway())
            return;
        unmap_pending_except(std::string {});
    }

private:
    // The firewall the host's own tools manage: firewalld where it runs (the frontend that then owns the rule
    // set, whatever else is installed), ufw where it is active, else nftables with a table of ours.
    // The firewall judges datagrams as they arrive from the LAN: on the interface of the LAN address, to it.
    std::unique_ptr<FirewallComponent> host_firewall()
    {
        auto const address = local_lan_address();
        auto const lan = address ? lan_arrival(*address) : LanArrival {};
        if (firewalld_running(m_options.nft_prefix))
            return firewalld_firewall(m_options.nft_prefix, lan);
        if (ufw_active(m_options.nft_prefix))
            return ufw_firewall(m_options.nft_prefix, lan);
        return nft_firewall(m_options.nft_prefix, lan);
    }

    std::unique_ptr<UpnpClient> upnp_client()
    {
        return std::make_unique<RememberingClient>(miniupnpc_client(m_options.upnp_search_budget), [this](std::string const& lan) {
            boost::system::error_code bad;
            auto const address = boost::asio::ip::make_address(lan, bad);
            std::scoped_lock hold { m_guard };
            ++m_reached;
            if (!bad)
                m_router_seen = address;
        });
    }

    // The unmaps an unreachable router left for later, tried now that a router answered; `skipped` was just mapped.
    void unmap_pending_except(std::string const& skipped)
    {
        for (auto const& pending : pending_unmaps(m_data_root)) {
            if (pending.instance == skipped)
                continue;
            ward::core::InstanceSpec spec;
            auto id = ward::core::InstanceId::parse(pending.instance);
            if (!id)
                continue;
            spec.id = *id;
            spec.slug = pending.slug;
            spec.ports.game = pending.game;
            spec.ports.query = pending.query;
            auto const serial = instance_lock(pending.instance);
            std::scoped_lock hold { *serial };
            auto client = upnp_client();
            if (!upnp_unmap_ports(*client, spec))
                continue;
            (void)drop_pending_unmap(m_data_root, pending.instance, true);
            ward::rt::log::info("hostwarden_lib::netcfg", "removed a UPnP mapping that an earlier unmap could not reach, now that the router answers",
                                { { "instance", pending.instance }, { "slug", pending.slug },
                                  { "ports", fmt::format("{} and {}", pending.game, pending.query) } });
        }
    }

    std::optional<boost::asio::ip::address> router_seen()
    {
        std::scoped_lock hold { m_guard };
        return m_router_seen;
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
    std::atomic<std::uint64_t> m_reached { 0 }; // Gateways found so far: a change says a router answered.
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
