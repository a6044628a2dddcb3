#include <hostwarden/netcfg/host_address.h>

#include <fmt/format.h>
#include <hostwarden/netcfg/network_layer.h>
#include <ward/rt/log.h>

namespace hostwarden::netcfg {

std::optional<boost::asio::ip::address> lan_address_or_none(NetworkLayer& network)
{
    auto address = network.local_lan_address();
    if (address)
        return *address;
    ward::rt::log::debug("hostwarden_lib::netcfg", "no LAN address available; reporting loopback",
                         { { "error", address.error().message } });
    return std::nullopt;
}

std::string host_address(std::optional<boost::asio::ip::address> const& address, std::uint16_t port)
{
    if (!address)
        return fmt::format("127.0.0.1:{}", port);
    if (address->is_v6())
        return fmt::format("[{}]:{}", address->to_string(), port);
    return fmt::format("{}:{}", address->to_string(), port);
}

} // namespace hostwarden::netcfg
