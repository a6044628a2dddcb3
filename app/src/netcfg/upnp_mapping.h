#pragma once
// Mapping and unmapping an instance's two UDP ports (game, then query) on the router, with the lease record kept
// in step: the record is taken before the router is asked and dropped only when the router confirmed the mappings
// gone. Blocking: the router calls and the lease file work run on the blocking pool, the lease lock held only
// around file work.

#include "upnp_client.h"

#include <boost/asio/ip/address.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/wire/app_records.h>
#include <optional>
#include <string>
#include <ward/core/model/instance_spec.h>

namespace hostwarden::netcfg {

/// What a map needs besides the client: the instance as first found, its second look-up after the search, the
/// lease file's folder and the clock. The mappings forward to the address the gateway reports for this machine.
struct MapRequest {
    ward::core::InstanceSpec spec;
    std::function<std::optional<ward::core::InstanceSpec>()> look_up_again;
    std::filesystem::path data_root;
    std::function<std::uint64_t()> now_ms;
    /// Called when a refused map could not take back a port it had mapped: part of the mapping holds.
    std::function<void()> on_partial {};
};

/// Maps both ports for 4 hours, or fails with the operator's sentence; a refused port rolls back what was mapped.
std::expected<void, std::string> upnp_map_ports(UpnpClient& client, MapRequest const& request);

/// Deletes both mappings where they are this instance's (forwarded to this machine, described as ours); another
/// device's mapping of a port is left and logged. The gateway's no-such-mapping answer counts as removed. A
/// failure lists the ports that may still be forwarded.
std::expected<void, UnmapFailure> upnp_unmap_ports(UpnpClient& client, ward::core::InstanceSpec const& spec);

/// The lease record's answer for an instance at `now_ms`; an unreadable record is logged and read as none.
types::UpnpStatusDto upnp_lease_status(std::filesystem::path const& data_root, std::string const& instance, std::uint64_t now_ms);

/// A `recorded` answer of mapped, checked against the router's entries for both ports (read only): where either is
/// gone or no longer ours, the answer is not mapped, with the record's times, and a line says so. A router that
/// cannot be found or read leaves the record's answer. Any other answer is returned without asking the router.
types::UpnpStatusDto upnp_router_checked_status(UpnpClient& client, ward::core::InstanceSpec const& spec, types::UpnpStatusDto recorded);

} // namespace hostwarden::netcfg
