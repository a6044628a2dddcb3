#include "miniupnpc_client.h"

#include <array>
#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

namespace hostwarden::netcfg {

namespace {

// NB: UPnP's error for a delete of a mapping the gateway does not hold.
constexpr int no_such_entry_in_array = 714;
// NB: `upnpDiscover` searches for up to four device and service types in turn, each waiting its delay (at least a
// second: the MX of the search is whole seconds) when nobody answers; measured with miniupnpc 2.2.4, a delay of
// 2.5 s ends a silent search after 10 s, and any delay up to 1 s after 4 s.
constexpr int searched_types = 4;
constexpr int shortest_delay_ms = 1000;

std::string upnp_error_text(int code)
{
    if (char const* text = strupnperror(code))
        return fmt::format("{} (UPnP error {})", text, code);
    return fmt::format("UPnP error {}", code);
}

class MiniupnpcGateway final : public UpnpGateway {
public:
    MiniupnpcGateway(UPNPUrls urls, IGDdatas data)
        : m_urls(urls)
        , m_data(data)
    {
    }
    ~MiniupnpcGateway() override { FreeUPNPUrls(&m_urls); }
    MiniupnpcGateway(MiniupnpcGateway const&) = delete;
    MiniupnpcGateway& operator=(MiniupnpcGateway const&) = delete;

    std::expected<void, std::string> add_port_mapping(UpnpMapping const& mapping) override
    {
        auto const port = std::to_string(mapping.port);
        auto const lease = std::to_string(mapping.lease_seconds);
        int const answer = UPNP_AddPortMapping(m_urls.controlURL, m_data.first.servicetype, port.c_str(), port.c_str(), mapping.client.c_str(),
                                               mapping.description.c_str(), "UDP", nullptr, lease.c_str());
        if (answer != UPNPCOMMAND_SUCCESS)
            return std::unexpected(upnp_error_text(answer));
        return {};
    }

    std::expected<UpnpDeleted, std::string> delete_port_mapping(std::uint16_t port) override
    {
        auto const text = std::to_string(port);
        int const answer = UPNP_DeletePortMapping(m_urls.controlURL, m_data.first.servicetype, text.c_str(), "UDP", nullptr);
        if (answer == UPNPCOMMAND_SUCCESS)
            return UpnpDeleted::Removed;
        if (answer == no_such_entry_in_array)
            return UpnpDeleted::NoSuchMapping;
        return std::unexpected(upnp_error_text(answer));
    }

private:
    UPNPUrls m_urls;
    IGDdatas m_data;
};

class MiniupnpcClient final : public UpnpClient {
public:
    explicit MiniupnpcClient(std::chrono::milliseconds search_budget)
        : m_search_budget(search_budget)
    {
    }

    std::expected<std::unique_ptr<UpnpGateway>, std::string> find_gateway() override
    {
        int const delay = std::max(shortest_delay_ms, static_cast<int>(m_search_budget.count()) / searched_types);
        int error = 0;
        UPNPDev* devices = upnpDiscover(delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        if (!devices)
            return std::unexpected(error == UPNPDISCOVER_SUCCESS ? std::string { "no UPnP gateway answered the search" } : upnp_error_text(error));
        UPNPUrls urls {};
        IGDdatas data {};
        std::array<char, 64> lan {};
        int const found = UPNP_GetValidIGD(devices, &urls, &data, lan.data(), static_cast<int>(lan.size()));
        freeUPNPDevlist(devices);
        if (found != 1) {
            if (found != 0)
                FreeUPNPUrls(&urls);
            return std::unexpected(found == 0 ? std::string { "no Internet Gateway Device among the UPnP devices that answered" }
                                              : std::string { "the UPnP gateway that answered is not connected to the internet" });
        }
        return std::make_unique<MiniupnpcGateway>(urls, data);
    }

private:
    std::chrono::milliseconds m_search_budget;
};

} // namespace

std::unique_ptr<UpnpClient> miniupnpc_client(std::chrono::milliseconds search_budget)
{
    return std::make_unique<MiniupnpcClient>(search_budget);
}

} // namespace hostwarden::netcfg
