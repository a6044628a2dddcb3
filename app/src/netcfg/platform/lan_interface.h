#pragma once
// Which interface carries this machine's LAN address, and the LAN it is on: what a datagram from the LAN shows
// the firewall on arrival (its input interface, its destination, the sources it can come from).

#include "../firewall_verdict.h"

#include <boost/asio/ip/address.hpp>

namespace hostwarden::netcfg {

/// The interface holding `address` with its network; only the address when no interface holds it (an IPv6 or
/// unknown address leaves everything unknown).
LanArrival lan_arrival(boost::asio::ip::address const& address);

} // namespace hostwarden::netcfg
