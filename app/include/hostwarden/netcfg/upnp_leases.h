#pragma once

// `upnp.json` in the data folder: which instances have a router port mapping recorded, and since when. Every
// read-modify-write of it holds the one process-wide lease-file lock. An unreadable, unparsable or newer file is
// reported and never overwritten. Blocking file work: callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <ward/core/error/core_error.h>

namespace hostwarden::netcfg {

/// The newest `upnp.json` schema this build reads and writes.
inline constexpr std::uint32_t upnp_leases_schema_version = 1;

/// The recorded mappings: the id's canonical text to the wall-clock ms the mapping was taken.
struct UpnpLeases {
    std::uint32_t schema_version { upnp_leases_schema_version };
    std::map<std::string, std::uint64_t> mapped_at_ms;
};

std::filesystem::path upnp_leases_path(std::filesystem::path const& data_root);

/// The process-wide lock of every read-modify-write of `upnp.json`; released with its guard.
std::unique_lock<std::mutex> lock_upnp_lease_file();

/// Reads `upnp.json`; a missing file is an empty record.
ward::core::CoreErrorOr<UpnpLeases> load_upnp_leases(std::filesystem::path const& data_root);

/// Under the lease-file lock, removes the instance's entry, rewriting the file (atomically, with the keys this
/// build does not model) only when there was one.
ward::core::CoreErrorOr<void> forget_upnp_lease(std::filesystem::path const& data_root, std::string const& id_text);

} // namespace hostwarden::netcfg
