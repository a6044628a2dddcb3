#include <hostwarden/netcfg/network_layer.h>

#include "firewall_rules.h"
#include "platform/miniupnpc_client.h"
#include "platform/nft_firewall.h"
#include "upnp_leases.h"
#include "upnp_mapping.h"

#include <fmt/format.h>
#include <mutex>
#include <ward/rt/blocking.h>
#include <ward/rt/clock.h>

namespace hostwarden::netcfg {

namespace {

class SystemNetworkLayer final : public NetworkLayer {
public:
    SystemNetworkLayer(std::filesystem::path data_root, NetworkOptions options)
        : m_data_root(std::move(data_root))
        , m_options(std::move(options))
    {
    }

    ward::rt::ErrorOr<boost::asio::ip::address> local_lan_address() override
    {
        auto const target = m_options.lan_probe_target ? m_options.lan_probe_target() : std::string { default_lan_probe_target };
        return netcfg::local_lan_address(target);
    }

    std::expected<void, RuleChangeFailure> apply_firewall_rules(ward::core::InstanceSpec spec) override
    {
        auto firewall = nft_firewall(m_options.nft_prefix);
        return firewall_apply(*firewall, spec);
    }

    std::expected<void, RuleChangeFailure> remove_firewall_rules(ward::core::InstanceSpec const& spec) override
    {
        auto firewall = nft_firewall(m_options.nft_prefix);
        return netcfg::remove_firewall_rules(*firewall, spec);
    }

    types::FirewallStatus firewall_status(ward::core::InstanceSpec const& spec) override
    {
        auto firewall = nft_firewall(m_options.nft_prefix);
        return firewall_presence(*firewall, spec);
    }

    std::expected<void, std::string> map_upnp_ports(ward::core::InstanceSpec spec,
                                                    std::function<std::optional<ward::core::InstanceSpec>()> look_up_again) override
    {
        auto client = miniupnpc_client(m_options.upnp_search_budget);
        MapRequest const request {
            .spec = std::move(spec),
            .look_up_again = std::move(look_up_again),
            .lan_address = [this] { return local_lan_address(); },
            .data_root = m_data_root,
            .now_ms = [] { return ward::rt::wall_clock_unix_ms(); },
        };
        return upnp_map_ports(*client, request);
    }

    types::UpnpStatusDto upnp_status(std::string const& instance) override
    {
        return upnp_lease_status(m_data_root, instance, ward::rt::wall_clock_unix_ms());
    }

    std::expected<bool, std::string> upnp_lease_recorded(std::string const& instance) override
    {
        return netcfg::upnp_lease_recorded(m_data_root, instance);
    }

    boost::asio::awaitable<std::expected<void, UnmapFailure>> unmap_upnp_ports(ward::core::InstanceSpec spec) override
    {
        auto unmap = [budget = m_options.upnp_search_budget, spec = std::move(spec)] {
            auto client = miniupnpc_client(budget);
            return upnp_unmap_ports(*client, spec);
        };
        co_return co_await ward::rt::on_blocking_pool(std::move(unmap));
    }

    std::expected<void, std::string> forget_upnp_lease(std::string const& instance) override
    {
        return netcfg::forget_upnp_lease(m_data_root, instance);
    }

private:
    std::filesystem::path m_data_root;
    NetworkOptions m_options;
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
