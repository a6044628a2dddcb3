#pragma once

// The router side of UPnP port mappings, as the instance commands reach it. The real client is the network
// layer's; tests hand in a double.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>
#include <ward/core/model/instance_spec.h>

namespace hostwarden::netcfg {

/// Why an unmap did not remove every mapping: the UDP ports that may still be forwarded, and the router's answer.
struct UnmapFailure {
    std::vector<std::uint16_t> surviving_ports;
    std::string message;
};

class PortMapper {
public:
    virtual ~PortMapper() = default;
    /// Finds the internet gateway and deletes the instance's UDP mappings (game, query).
    virtual boost::asio::awaitable<std::expected<void, UnmapFailure>> unmap_upnp_ports(ward::core::InstanceSpec spec) = 0;
};

} // namespace hostwarden::netcfg
