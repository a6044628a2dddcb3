#pragma once

// Downloading the SteamCMD archive into memory: https only (plain http only to this machine), no redirects,
// bounded time and size.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <ward/steam/steam_error.h>

namespace ward::steam {

/// One download of the SteamCMD archive.
struct SteamCmdDownloadSpec {
    std::chrono::milliseconds connect_timeout { std::chrono::seconds { 10 } };
    std::chrono::milliseconds timeout { std::chrono::seconds { 120 } };
    std::string url;
    std::filesystem::path dest;
    std::uint64_t max_download_bytes { 104857600 };
    std::uint64_t max_extract_bytes { 2147483648 };
};

/// Refuses an address that is not https unless its host is this machine (localhost, 127.0.0.0/8, ::1); answers
/// the address as parsed.
SteamOr<std::string> check_download_address(std::string const& url);

/// The whole archive body, or the first failure. Blocking; a set `cancel` flag ends the transfer early.
SteamOr<std::vector<std::byte>> fetch_steamcmd_archive(SteamCmdDownloadSpec const&, std::atomic<bool> const& cancel);

} // namespace ward::steam
