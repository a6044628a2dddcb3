#include "miniupnpc_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

namespace hostwarden::netcfg {

namespace {

// NB: UPnP's error for a delete of a mapping the gateway does not hold.
constexpr int no_such_entry_in_array = 714;
constexpr int action_not_authorized = 606;
constexpr int conflict_in_mapping_entry = 718;
// NB: `upnpDiscover` searches for up to four device and service types in turn, each waiting its delay (at least a
// second: the MX of the search is whole seconds) when nobody answers; measured with miniupnpc 2.2.4, a delay of
// 2.5 s ends a silent search after 10 s, and any delay up to 1 s after 4 s.
constexpr int searched_types = 4;
constexpr int shortest_delay_ms = 1000;

std::string upnp_error_text(int code)
{
    // NB: miniupnpc's own words for these name the protocol step, not what happened to the operator's request.
    if (code == UPNPCOMMAND_HTTP_ERROR)
        return fmt::format("the router did not answer (UPnP error {})", code);
    if (code == action_not_authorized)
        return fmt::format("the router does not allow this machine to forward that port, which lies outside the ports its settings permit (UPnP error {})", code);
    if (code == conflict_in_mapping_entry)
        return fmt::format("the router already forwards that port to another device (UPnP error {})", code);
    if (char const* text = strupnperror(code))
        return fmt::format("{} (UPnP error {})", text, code);
    return fmt::format("UPnP error {}", code);
}

class MiniupnpcGateway final : public UpnpGateway {
public:
    MiniupnpcGateway(UPNPUrls urls, IGDdatas data, std::string lan, UpnpRouter router)
        : m_urls(urls)
        , m_data(data)
        , m_lan(std::move(lan))
        , m_router(std::move(router))
    {
    }
    ~MiniupnpcGateway() override { FreeUPNPUrls(&m_urls); }
    MiniupnpcGateway(MiniupnpcGateway const&) = delete;
    MiniupnpcGateway& operator=(MiniupnpcGateway const&) = delete;

    std::string lan_address() const override { return m_lan; }
    UpnpRouter router() const override { return m_router; }

    std::expected<std::optional<UpnpEntry>, std::string> port_mapping(std::uint16_t port) override
    {
        auto const text = std::to_string(port);
        // The sizes miniupnpc documents for each out-parameter.
        std::array<char, 16> client {};
        std::array<char, 6> internal_port {};
        std::array<char, 80> description {};
        std::array<char, 4> enabled {};
        std::array<char, 16> lease {};
        int const answer = UPNP_GetSpecificPortMappingEntry(m_urls.controlURL, m_data.first.servicetype, text.c_str(), "UDP", nullptr, client.data(),
                                                            internal_port.data(), description.data(), enabled.data(), lease.data());
        if (answer == no_such_entry_in_array)
            return std::nullopt;
        if (answer != UPNPCOMMAND_SUCCESS)
            return std::unexpected(upnp_error_text(answer));
        // leaseDuration: the seconds left on the router's clock; 0 is a mapping without an end.
        std::optional<std::uint32_t> left;
        std::uint32_t seconds = 0;
        std::string_view const lease_text { lease.data() };
        if (auto const read = std::from_chars(lease_text.data(), lease_text.data() + lease_text.size(), seconds);
            read.ec == std::errc {} && read.ptr == lease_text.data() + lease_text.size() && seconds > 0)
            left = seconds;
        return UpnpEntry { client.data(), description.data(), left };
    }

    std::expected<void, UpnpAddFailure> add_port_mapping(UpnpMapping const& mapping) override
    {
        auto const port = std::to_string(mapping.port);
        auto const lease = std::to_string(mapping.lease_seconds);
        int const answer = UPNP_AddPortMapping(m_urls.controlURL, m_data.first.servicetype, port.c_str(), port.c_str(), mapping.client.c_str(),
                                               mapping.description.c_str(), "UDP", nullptr, lease.c_str());
        // No reply (in time): the router may still carry the add out.
        if (answer != UPNPCOMMAND_SUCCESS)
            return std::unexpected(UpnpAddFailure { upnp_error_text(answer), answer == UPNPCOMMAND_HTTP_ERROR });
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
    std::string m_lan;
    UpnpRouter m_router;
};

// A device's unique name from its SSDP USN: "uuid:<id>" before any "::<type>".
std::string udn_of(char const* usn)
{
    std::string_view text { usn ? usn : "" };
    return std::string { text.substr(0, text.find("::")) };
}

// One search: through the route the system picks for multicast (`interface` empty), or out of one interface.
struct Search {
    std::string interface;
    int found { 0 }; // `UPNP_GetValidIGD`'s answer; 1 is a connected gateway, held in `urls`.
    int error { UPNPDISCOVER_SUCCESS };
    bool answered { false };
    bool taken { false }; // Its gateway went to the caller, who frees the URLs.
    UPNPUrls urls {};
    IGDdatas data {};
    std::array<char, 64> lan {};
    UpnpRouter router; // The found gateway's.
    UpnpRouter wanted; // Searched for by name and location: only that router's answers count.

    Search() = default;
    Search(Search const&) = delete;
    Search& operator=(Search const&) = delete;
    ~Search()
    {
        if (found == 1 && !taken)
            FreeUPNPUrls(&urls);
    }
};

// The searches of one `find_gateway`, shared with the threads that run them: a thread still searching when
// another found the gateway ends on its own, within the budget, and the last one out frees the state.
struct Race {
    std::mutex guard;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Search>> searches;
    std::size_t pending { 0 };
    Search* winner { nullptr };
};

void search(Search& one, int delay)
{
    char const* multicast_interface = one.interface.empty() ? nullptr : one.interface.c_str();
    UPNPDev* devices = nullptr;
    if (!one.wanted.known()) {
        devices = upnpDiscover(delay, multicast_interface, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &one.error);
    } else {
        // NB: a search for one device's name is answered by that device alone, in one wait; a device that does
        // not answer by name (it made a new UUID since) is looked for among the gateways, at the cost of a second
        // wait.
        auto const& udn = one.wanted.udn;
        char const* const by_name[] { udn.c_str(), "urn:schemas-upnp-org:device:InternetGatewayDevice:1", nullptr };
        char const* const by_type[] { "urn:schemas-upnp-org:device:InternetGatewayDevice:1", nullptr };
        devices = upnpDiscoverDevices(udn.empty() ? &by_type[0] : &by_name[0], delay, multicast_interface, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &one.error, 0);
        // Any other answer is dropped: the list keeps that router's entries only. Its recorded location decides
        // where there is one: miniupnpd's inner devices answer with UUIDs one above the router's own, which may be
        // another router's, and a router that comes back with a new UUID keeps its location.
        auto const wanted = [&](UPNPDev const& device) {
            if (!one.wanted.location.empty())
                return device.descURL && one.wanted.location == device.descURL;
            return udn_of(device.usn) == udn;
        };
        UPNPDev** link = &devices;
        while (*link) {
            if (wanted(**link)) {
                link = &(*link)->pNext;
                continue;
            }
            UPNPDev* other = *link;
            *link = other->pNext;
            other->pNext = nullptr;
            freeUPNPDevlist(other);
        }
    }
    if (!devices)
        return;
    one.answered = true;
    one.found = UPNP_GetValidIGD(devices, &one.urls, &one.data, one.lan.data(), static_cast<int>(one.lan.size()));
    if (one.found == 1) {
        one.router.location = one.urls.rootdescURL ? one.urls.rootdescURL : "";
        for (auto* each = devices; each; each = each->pNext)
            if (each->descURL && one.router.location == each->descURL) {
                one.router.udn = udn_of(each->usn);
                break;
            }
    }
    freeUPNPDevlist(devices);
    if (one.found != 1 && one.found != 0)
        FreeUPNPUrls(&one.urls);
}

// The IPv4 addresses of the interfaces that are up and can multicast, loopback aside: a router one hop away on
// one of them is found even when the default route (a VPN) leads elsewhere.
std::vector<std::string> multicast_interfaces()
{
    std::vector<std::string> found;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return found;
    for (auto* each = all; each; each = each->ifa_next) {
        if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET)
            continue;
        auto const flags = each->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK))
            continue;
        std::array<char, INET_ADDRSTRLEN> text {};
        auto const* four = reinterpret_cast<sockaddr_in const*>(each->ifa_addr);
        if (::inet_ntop(AF_INET, &four->sin_addr, text.data(), text.size()))
            found.emplace_back(text.data());
    }
    ::freeifaddrs(all);
    return found;
}

class MiniupnpcClient final : public UpnpClient {
public:
    explicit MiniupnpcClient(std::chrono::milliseconds search_budget)
        : m_search_budget(search_budget)
    {
    }

    std::expected<std::unique_ptr<UpnpGateway>, std::string> find_gateway() override { return search_all({}); }

    std::expected<std::unique_ptr<UpnpGateway>, std::string> find_router(UpnpRouter const& wanted) override
    {
        if (!wanted.known())
            return find_gateway();
        auto found = search_all(wanted);
        if (!found)
            return std::unexpected(fmt::format("the router the mapping was made on ({}) did not answer: {}", wanted.location.empty() ? wanted.udn : wanted.location,
                                               found.error()));
        return found;
    }

private:
    // The searches side by side; `wanted` names the one router wanted, or is unknown for any gateway.
    std::expected<std::unique_ptr<UpnpGateway>, std::string> search_all(UpnpRouter const& wanted)
    {
        int const delay = std::max(shortest_delay_ms, static_cast<int>(m_search_budget.count()) / searched_types);
        // The searches run side by side, so all of them together stay within one search's budget, and the first
        // that reaches a connected gateway ends the wait.
        auto race = std::make_shared<Race>();
        race->searches.push_back(std::make_unique<Search>());
        for (auto& address : multicast_interfaces()) {
            race->searches.push_back(std::make_unique<Search>());
            race->searches.back()->interface = std::move(address);
        }
        for (auto& one : race->searches)
            one->wanted = wanted;
        race->pending = race->searches.size();
        for (auto& one : race->searches)
            std::thread { [race, one = one.get(), delay] {
                search(*one, delay);
                std::scoped_lock hold { race->guard };
                --race->pending;
                if (one->found == 1 && !race->winner) {
                    race->winner = one;
                    one->taken = true;
                }
                race->changed.notify_all();
            } }.detach();
        std::unique_lock hold { race->guard };
        race->changed.wait(hold, [&] { return race->winner || race->pending == 0; });
        if (auto const* chosen = race->winner)
            return std::make_unique<MiniupnpcGateway>(chosen->urls, chosen->data, std::string { chosen->lan.data() }, chosen->router);
        auto const& searches = race->searches;
        auto const answered = std::ranges::find_if(searches, [](auto const& one) { return one->answered; });
        if (answered == searches.end()) {
            auto const failed = std::ranges::find_if(searches, [](auto const& one) { return one->error != UPNPDISCOVER_SUCCESS; });
            return std::unexpected(failed == searches.end() ? std::string { "no UPnP gateway answered the search" } : upnp_error_text((*failed)->error));
        }
        bool const unconnected = std::ranges::any_of(searches, [](auto const& one) { return one->found > 1; });
        return std::unexpected(unconnected ? std::string { "the UPnP gateway that answered is not connected to the internet" }
                                           : std::string { "no Internet Gateway Device among the UPnP devices that answered" });
    }

    std::chrono::milliseconds m_search_budget;
};

} // namespace

std::unique_ptr<UpnpClient> miniupnpc_client(std::chrono::milliseconds search_budget)
{
    return std::make_unique<MiniupnpcClient>(search_budget);
}

} // namespace hostwarden::netcfg
