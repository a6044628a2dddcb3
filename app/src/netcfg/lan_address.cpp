// The LAN probe: a UDP socket connected towards a public address picks the route and the local address the
// system would use; connecting a UDP socket sends nothing.

#include <hostwarden/netcfg/network_layer.h>

#include <cerrno>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <ward/rt/unique_fd.h>

namespace hostwarden::netcfg {

namespace {
constexpr std::uint16_t probe_port = 80;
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
