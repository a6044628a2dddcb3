#pragma once
// `upnp.json` in the data folder: the application's own record of the UPnP leases it may hold on the router, one
// entry per instance with the time the lease was recorded. The record is taken before the router is asked and
// dropped only once the router confirmed the mappings gone; a file that cannot be read, parsed or is of a newer
// format is never overwritten. Every operation blocks on the file.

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

/// Sets the instance's entry to `now_ms` and answers the entry it replaced, so a caller can put it back.
std::expected<std::optional<std::uint64_t>, std::string> record_upnp_lease(std::filesystem::path const& data_root, std::string const& instance,
                                                                           std::uint64_t now_ms);
/// Removes the instance's entry; without one the file is not touched.
std::expected<void, std::string> forget_upnp_lease(std::filesystem::path const& data_root, std::string const& instance);
/// Puts back what `record_upnp_lease` replaced: that earlier entry, or no entry.
std::expected<void, std::string> restore_upnp_lease(std::filesystem::path const& data_root, std::string const& instance,
                                                    std::optional<std::uint64_t> previous);
/// Whether the record holds the instance; the load's failure otherwise.
std::expected<bool, std::string> upnp_lease_recorded(std::filesystem::path const& data_root, std::string const& instance);

} // namespace hostwarden::netcfg
