#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>
#include <ward/steam/download/folders.h>
#include <ward/steam/steam_error.h>

namespace ward::steam {

/// The bootstrap's supervisor task: unpacks the archive into the staging folder on the blocking pool, checks the
/// unpacked program file, and moves the folder into place unless the bootstrap was cancelled meanwhile. Once the
/// move has begun it runs to its end.
boost::asio::awaitable<SteamOr<void>> unpack_and_install(std::vector<std::byte> archive, StagingDir staging,
    std::filesystem::path steamcmd_dir, std::uint64_t max_extract_bytes, std::shared_ptr<std::atomic<bool>> cancel);

} // namespace ward::steam
