#pragma once
// `upnp.json` in the data folder: the application's own record of the UPnP leases it may hold on the router, one
// entry per instance with the time the lease was recorded. The record is taken before the router is asked and
// dropped only once the router confirmed the mappings gone; a file that cannot be read, parsed or is of a newer
// format is never overwritten. Every operation blocks on the file.

#include "upnp_client.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace hostwarden::netcfg {

/// How long a lease lasts from its recorded time.
inline constexpr std::uint64_t upnp_lease_ms = 14'400'000;

/// The content of `upnp.json`.
struct UpnpLeases {
    std::uint32_t schema_version { 1 };                 // Written back as it was read.
    std::map<std::string, std::uint64_t> mapped_at_ms;  // Instance id text to ms since the Unix epoch.
    std::map<std::string, nlohmann::json> other_keys;   // Kept as read, written after `mapped_at_ms`.
};

/// The process-wide lease lock; held only around file work, never across a router call.
std::unique_lock<std::mutex> lock_upnp_lease_file();

/// Both with the lock held. A missing file (or folder) is an empty record of format 1.
std::expected<UpnpLeases, std::string> load_upnp_leases(std::filesystem::path const& data_root);
std::expected<void, std::string> save_upnp_leases(std::filesystem::path const& data_root, UpnpLeases const& leases);

/// The text written: two-space indentation, keys `schema_version`, `mapped_at_ms`, then the others in byte order,
/// no newline after the closing brace.
std::string upnp_leases_text(UpnpLeases const& leases);
/// The record a text holds, or the parser's or the mapping's complaint.
std::expected<UpnpLeases, std::string> parse_upnp_leases(std::string_view text);

/// The top-level key that names the router of each lease: instance id text to {"location", "udn", "mapped_at_ms"}.
/// An entry counts only while its `mapped_at_ms` equals the lease's, so a lease written again by a build that
/// does not know the key is read as made on an unknown router.
inline constexpr char const* lease_routers_key = "lease_routers";

/// The router the instance's lease was made on; empty (unknown) without a lease, for a lease recorded before
/// routers were named, or when a build that does not know routers recorded the lease again.
UpnpRouter recorded_router(UpnpLeases const& leases, std::string const& instance);
/// The same from the file; an unreadable file names no router.
UpnpRouter lease_router(std::filesystem::path const& data_root, std::string const& instance);

/// Sets the instance's entry to `now_ms`, made on `router` (unknown: none recorded), and answers the entry it
/// replaced, so a caller can put it back.
std::expected<std::optional<std::uint64_t>, std::string> record_upnp_lease(std::filesystem::path const& data_root, std::string const& instance,
                                                                           std::uint64_t now_ms, UpnpRouter const& router = {});
/// Removes the instance's entry and its router; without either the file is not touched.
std::expected<void, std::string> forget_upnp_lease(std::filesystem::path const& data_root, std::string const& instance);
/// Puts back what `record_upnp_lease` replaced: that earlier entry with its router, or no entry.
std::expected<void, std::string> restore_upnp_lease(std::filesystem::path const& data_root, std::string const& instance,
                                                    std::optional<std::uint64_t> previous, UpnpRouter const& previous_router = {});
/// Drops the entry and router of an instance from a loaded record; whether anything went.
bool erase_upnp_lease(UpnpLeases& leases, std::string const& instance);
/// Whether the record holds the instance; the load's failure otherwise.
std::expected<bool, std::string> upnp_lease_recorded(std::filesystem::path const& data_root, std::string const& instance);

} // namespace hostwarden::netcfg
