#pragma once

// The free-space check before SteamCMD work writes to a volume.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <ward/steam/steam_error.h>

namespace ward::steam {

/// Measures the bytes available to this user on the volume holding a path.
using FreeSpaceProbe = std::function<SteamOr<std::uint64_t>(std::filesystem::path const&)>;

/// The default probe: statvfs's blocks available to unprivileged users times the fragment size.
SteamOr<std::uint64_t> system_free_space(std::filesystem::path const&);

/// Succeeds when the volume holding `path` (or its nearest readable ancestor) has `required` bytes available; a
/// probe failure only warns, since the write itself remains the final authority. A shortfall is a Download error.
SteamOr<void> ensure_free_space(std::filesystem::path const& path, std::uint64_t required, std::string_view purpose,
    FreeSpaceProbe const& probe);

} // namespace ward::steam
