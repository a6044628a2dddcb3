#pragma once
// The address players use to reach an instance: this machine's LAN address (or the loopback address when it has
// none) with the instance's game port, written as a socket address is written ("192.168.1.20:8211",
// "[fe80::1]:8211").

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace hostwarden::netcfg {

/// The LAN address once per listing: the probe's answer, or none (logged at debug level) when there is no route.
class NetworkLayer;
std::optional<boost::asio::ip::address> lan_address_or_none(NetworkLayer& network);

/// `address` (127.0.0.1 when none) joined with `port`.
std::string host_address(std::optional<boost::asio::ip::address> const& address, std::uint16_t port);

} // namespace hostwarden::netcfg
