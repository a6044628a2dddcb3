#include "lan_interface.h"

#include <arpa/inet.h>
#include <bit>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>

namespace hostwarden::netcfg {

LanArrival lan_arrival(boost::asio::ip::address const& address)
{
    LanArrival arrival;
    if (!address.is_v4())
        return arrival;
    auto const local = address.to_v4().to_uint();
    arrival.local_address = local;
    ifaddrs* listed = nullptr;
    if (::getifaddrs(&listed) != 0)
        return arrival;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> const owned { listed, &::freeifaddrs };
    for (auto const* each = listed; each; each = each->ifa_next) {
        if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET || !each->ifa_netmask)
            continue;
        // NB: sockaddr_in is read through a copy: ifa_addr's own type is sockaddr.
        sockaddr_in held {}, mask {};
        std::memcpy(&held, each->ifa_addr, sizeof held);
        std::memcpy(&mask, each->ifa_netmask, sizeof mask);
        if (ntohl(held.sin_addr.s_addr) != local)
            continue;
        auto const netmask = ntohl(mask.sin_addr.s_addr);
        arrival.interface = each->ifa_name;
        arrival.network = local & netmask;
        arrival.prefix_length = static_cast<unsigned>(std::popcount(netmask));
        break;
    }
    return arrival;
}

} // namespace hostwarden::netcfg
