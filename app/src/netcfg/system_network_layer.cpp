#include <hostwarden/netcfg/network_layer.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/unique_fd.h>
#include <map>

namespace hostwarden::netcfg {

namespace {

// NB: any routable public address does; connecting a UDP socket only picks the route, no packet leaves.
constexpr char const* lan_probe_peer = "8.8.8.8";
constexpr std::uint16_t lan_probe_port = 80;
constexpr std::uint64_t upnp_schema_version = 1;

// The lock that serialises every read-modify-write of `upnp.json` in this process.
std::mutex& upnp_lease_file_lock()
{
    static std::mutex lock;
    return lock;
}

// The `sudo nft …` lines that create one rule; the rule name travels in the rule's comment.
std::string nft_add_command(std::string const& rule, std::uint16_t port)
{
    return fmt::format("sudo nft add table inet hostwarden && sudo nft 'add chain inet hostwarden input {{ type filter hook input priority 0; }}' && "
                       "sudo nft add rule inet hostwarden input udp dport {} accept comment '\"{}\"'",
                       port, rule);
}

class SystemNetworkLayer final : public NetworkLayer {
public:
    explicit SystemNetworkLayer(std::filesystem::path data_root)
        : m_leases(std::move(data_root) / "upnp.json")
    {
    }

    ward::rt::ErrorOr<boost::asio::ip::address> local_lan_address() override
    {
        ward::rt::UniqueFd socket { ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) };
        if (!socket)
            return std::unexpected(ward::rt::Error::from_syscall("socket", errno));
        sockaddr_in peer {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(lan_probe_port);
        ::inet_pton(AF_INET, lan_probe_peer, &peer.sin_addr);
        if (::connect(socket.get(), reinterpret_cast<sockaddr const*>(&peer), sizeof peer) != 0)
            return std::unexpected(ward::rt::Error::from_syscall("connect", errno));
        sockaddr_in local {};
        socklen_t length = sizeof local;
        if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return std::unexpected(ward::rt::Error::from_syscall("getsockname", errno));
        return boost::asio::ip::address { boost::asio::ip::address_v4 { ntohl(local.sin_addr.s_addr) } };
    }

    std::expected<void, std::string> apply_firewall_rules(ward::core::InstanceSpec spec) override
    {
        auto const rule = firewall_rule_name(spec, "game");
        return std::unexpected(fmt::format("could not add firewall rule {} (this build cannot change nftables rules itself). Run this in a root shell: {}; {}",
                                           rule, nft_add_command(rule, spec.ports.game),
                                           nft_add_command(firewall_rule_name(spec, "query"), spec.ports.query)));
    }

    std::expected<void, std::string> remove_firewall_rules(ward::core::InstanceSpec const& spec) override
    {
        return std::unexpected(fmt::format("could not remove firewall rules {} and {} (this build cannot change nftables rules itself). Run this in a "
                                           "root shell: sudo nft list ruleset -a, then sudo nft delete rule inet hostwarden input handle <n> for each",
                                           firewall_rule_name(spec, "game"), firewall_rule_name(spec, "query")));
    }

    std::expected<bool, std::string> upnp_lease_recorded(std::string const& instance) override
    {
        std::lock_guard lock { upnp_lease_file_lock() };
        auto leases = load();
        if (!leases)
            return std::unexpected(std::move(leases).error());
        return leases->contains(instance);
    }

    boost::asio::awaitable<std::expected<void, UnmapFailure>> unmap_upnp_ports(ward::core::InstanceSpec spec) override
    {
        co_return std::unexpected(UnmapFailure { { spec.ports.game, spec.ports.query }, "this build has no UPnP client to reach the router with" });
    }

    std::expected<void, std::string> forget_upnp_lease(std::string const& instance) override
    {
        std::lock_guard lock { upnp_lease_file_lock() };
        auto leases = load();
        if (!leases)
            return std::unexpected(std::move(leases).error());
        if (leases->erase(instance) == 0)
            return {};
        nlohmann::ordered_json file { { "schema_version", upnp_schema_version }, { "mapped_at_ms", nlohmann::ordered_json::object() } };
        for (auto const& [id, at] : *leases)
            file["mapped_at_ms"][id] = at;
        auto written = ward::rt::write_file_atomically(m_leases, file.dump(2));
        if (!written)
            return std::unexpected(fmt::format("could not rewrite {}: {}", m_leases.string(), written.error().message));
        return {};
    }

private:
    // The leases, instance text to the time the mapping was taken; a missing file has none.
    std::expected<std::map<std::string, std::int64_t>, std::string> load() const
    {
        std::error_code missing;
        if (!std::filesystem::exists(m_leases, missing))
            return std::map<std::string, std::int64_t> {};
        auto text = ward::rt::read_file(m_leases);
        if (!text)
            return std::unexpected(fmt::format("could not read {}: {}", m_leases.string(), text.error().message));
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return std::unexpected(fmt::format("{} is not a UPnP lease record", m_leases.string()));
        auto const found_version = parsed.find("schema_version");
        auto const version = found_version != parsed.end() && found_version->is_number_unsigned() ? found_version->get<std::uint64_t>() : 0;
        if (version > upnp_schema_version)
            return std::unexpected(fmt::format("{} was written by a newer Hostwarden (schema {})", m_leases.string(), version));
        std::map<std::string, std::int64_t> leases;
        if (auto found = parsed.find("mapped_at_ms"); found != parsed.end() && found->is_object())
            for (auto const& [id, at] : found->items())
                leases[id] = at.is_number_integer() ? at.get<std::int64_t>() : 0;
        return leases;
    }

    std::filesystem::path m_leases;
};

} // namespace

std::string firewall_rule_name(ward::core::InstanceSpec const& spec, std::string_view port_kind)
{
    return fmt::format("Hostwarden {} {}", spec.slug, port_kind);
}

std::shared_ptr<NetworkLayer> system_network_layer(std::filesystem::path data_root)
{
    return std::make_shared<SystemNetworkLayer>(std::move(data_root));
}

} // namespace hostwarden::netcfg
