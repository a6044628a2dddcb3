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
};

/// Maps both ports for 4 hours, or fails with the operator's sentence; a refused port rolls back what was mapped.
/// A lease that is still running is renewed on the router it was made on, else the first router that answers
/// is used, and the lease records which. A port the rollback could not take back is kept as a pending unmap;
/// the ports mapped are this lease's, so no pending unmap on that router removes them any more.
std::expected<void, std::string> upnp_map_ports(UpnpClient& client, MapRequest const& request);

/// What an unmap removes: the ports of an instance (its slug names the description) on one router (unknown: the
/// first that answers).
struct UnmapTarget {
    std::string slug;
    std::vector<std::uint16_t> ports;
    UpnpRouter router;
};
UnmapTarget unmap_target(ward::core::InstanceSpec const& spec, UpnpRouter router = {});

/// Deletes the mappings where they are this instance's (forwarded to this machine, described as ours); another
/// device's mapping of a port is left and logged. The gateway's no-such-mapping answer counts as removed. A
/// failure lists the ports that may still be forwarded; another router answering in place of the target's is a
/// failure, never "nothing to delete".
std::expected<void, UnmapFailure> upnp_unmap_ports(UpnpClient& client, UnmapTarget const& target);

/// The lease record's answer for an instance at `now_ms`; an unreadable record is logged and read as none. A
/// pending unmap or a failed rollback is answered as such, never as not mapped alone.
types::UpnpStatusDto upnp_lease_status(std::filesystem::path const& data_root, std::string const& instance, std::uint64_t now_ms);

/// A `recorded` answer of mapped, checked against the entries for both ports (read only) of the router the lease
/// was made on (unknown: the first that answers): where either is gone or no longer ours, the answer is not
/// mapped, with the record's times, and a line says so. A router that cannot be found or read, or another router
/// answering in its place, leaves the record's answer. Any other answer is returned without asking a router.
types::UpnpStatusDto upnp_router_checked_status(UpnpClient& client, ward::core::InstanceSpec const& spec, types::UpnpStatusDto recorded,
                                                UpnpRouter const& router = {});

} // namespace hostwarden::netcfg
