#pragma once
// Unmaps that did not finish, kept in `upnp.json` under the key "pending_unmaps" (instance id text to its slug, the
// ports still to remove, the router they are on and why) beside the lease entries, so that the mappings of an
// instance deleted meanwhile are still known and removed the next time that router answers. Every operation takes
// the lease lock and blocks.

#include "upnp_client.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace hostwarden::netcfg {

/// Why ports may still be forwarded: the router did not answer the unmap, refused it, or refused to take back
/// the first port of a map that failed.
enum class PendingWhy { Unreached, Refused, Rollback };

/// An unmap to do again. An entry written before routers were named reads with an unknown router (the first
/// that answers) and both of its ports, as unreached.
struct PendingUnmap {
    std::string instance;
    std::string slug;
    std::vector<std::uint16_t> ports;
    UpnpRouter router;
    PendingWhy why { PendingWhy::Unreached };
};

std::expected<void, std::string> remember_pending_unmap(std::filesystem::path const& data_root, PendingUnmap const& pending);
/// The unmaps on record; an unreadable record has none.
std::vector<PendingUnmap> pending_unmaps(std::filesystem::path const& data_root);
/// Drops the pending unmap and, with `with_lease`, the instance's lease entry too; the file is rewritten only when
/// something went.
std::expected<void, std::string> drop_pending_unmap(std::filesystem::path const& data_root, std::string const& instance, bool with_lease);
/// After `instance` mapped `ports` on `router`, the router forwards them for that lease alone: no pending unmap
/// (of another instance of the same name, or this instance's own earlier one) removes them any more. An entry of
/// another instance left without ports goes with that instance's lease entry.
std::expected<void, std::string> release_pending_ports(std::filesystem::path const& data_root, std::string const& instance, UpnpRouter const& router,
                                                       std::vector<std::uint16_t> const& ports);

} // namespace hostwarden::netcfg
