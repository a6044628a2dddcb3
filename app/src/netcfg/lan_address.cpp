// The LAN probe: a UDP socket connected towards the LAN's gateway (or a public address) picks the route and the
// local address the system would use; connecting a UDP socket sends nothing.

#include <hostwarden/netcfg/network_layer.h>

#include <cerrno>
#include <fmt/format.h>
#include <fstream>
#include <ifaddrs.h>
#include <limits>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <ward/rt/unique_fd.h>

namespace hostwarden::netcfg {

namespace {

constexpr std::uint16_t probe_port = 80;

// The names of the interfaces that are point-to-point links: tunnels, whose far end is no LAN gateway.
std::set<std::string> point_to_point_interfaces()
{
    std::set<std::string> found;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return found;
    for (auto* each = all; each; each = each->ifa_next)
        if (each->ifa_name && (each->ifa_flags & IFF_POINTOPOINT))
            found.insert(each->ifa_name);
    ::freeifaddrs(all);
    return found;
}

} // namespace

std::optional<boost::asio::ip::address_v4> lan_default_gateway()
{
    // NB: thread-self, not self: /proc/self/net is the namespace of the process's first thread.
    std::ifstream table { "/proc/thread-self/net/route" };
    if (!table)
        return std::nullopt;
    auto const tunnels = point_to_point_interfaces();
    std::optional<boost::asio::ip::address_v4> best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    std::string line;
    std::getline(table, line); // The column headings.
    while (std::getline(table, line)) {
        std::istringstream fields { line };
        std::string interface;
        unsigned long destination = 0, gateway = 0, flags = 0, references = 0, use = 0, metric = 0, mask = 0;
        fields >> interface >> std::hex >> destination >> gateway >> flags >> std::dec >> references >> use >> metric >> std::hex >> mask;
        if (!fields || destination != 0 || mask != 0 || !(flags & RTF_UP) || !(flags & RTF_GATEWAY) || tunnels.contains(interface))
            continue;
        if (best && metric >= best_metric)
            continue;
        // The table holds the address in network byte order, printed as a host-order number.
        best = boost::asio::ip::address_v4 { ntohl(static_cast<std::uint32_t>(gateway)) };
        best_metric = metric;
    }
    return best;
}

ward::rt::ErrorOr<boost::asio::ip::address> local_lan_address(std::string_view target)
{
    boost::system::error_code bad;
    auto const peer = boost::asio::ip::make_address(std::string { target }, bad);
    if (bad)
        return std::unexpected(ward::rt::Error::with_message(fmt::format("the LAN probe target {} is not an IP address", target)));
    int const family = peer.is_v6() ? AF_INET6 : AF_INET;
    ward::rt::UniqueFd socket { ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0) };
    if (!socket)
        return std::unexpected(ward::rt::Error::from_syscall("socket", errno));
    sockaddr_storage to {};
    socklen_t to_length = 0;
    if (peer.is_v6()) {
        auto& six = reinterpret_cast<sockaddr_in6&>(to);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(probe_port);
        auto const bytes = peer.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), six.sin6_addr.s6_addr);
        to_length = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(to);
        four.sin_family = AF_INET;
        four.sin_port = htons(probe_port);
        four.sin_addr.s_addr = htonl(peer.to_v4().to_uint());
        to_length = sizeof four;
    }
    if (::connect(socket.get(), reinterpret_cast<sockaddr const*>(&to), to_length) != 0)
        return std::unexpected(ward::rt::Error::from_syscall("connect", errno));
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::unexpected(ward::rt::Error::from_syscall("getsockname", errno));
    if (local.ss_family == AF_INET6) {
        auto const& six = reinterpret_cast<sockaddr_in6 const&>(local);
        boost::asio::ip::address_v6::bytes_type bytes {};
        std::copy(std::begin(six.sin6_addr.s6_addr), std::end(six.sin6_addr.s6_addr), bytes.begin());
        return boost::asio::ip::address { boost::asio::ip::address_v6 { bytes } };
    }
    auto const& four = reinterpret_cast<sockaddr_in const&>(local);
    return boost::asio::ip::address { boost::asio::ip::address_v4 { ntohl(four.sin_addr.s_addr) } };
}

} // namespace hostwarden::netcfg
