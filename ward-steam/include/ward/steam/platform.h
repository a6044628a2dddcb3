#pragma once

// The platform's SteamCMD and dedicated-server names, in one place. On Linux SteamCMD is the script
// "steamcmd.sh" that starts its 32-bit program under "linux32/", distributed as a gzip-compressed tar archive.

#include <array>
#include <cstdint>
#include <string_view>

namespace ward::steam::platform {

/// The program file that the SteamCMD folder must hold and that every run starts.
inline constexpr std::string_view program_file = "steamcmd.sh";

/// Archive entries that are programs: only these get the executable bit when unpacked.
inline constexpr std::array<std::string_view, 2> program_entries { "steamcmd.sh", "linux32/steamcmd" };

/// The path of the SteamCMD archive on the download host, and the host used when no other is configured.
inline constexpr std::string_view archive_path = "/client/installer/steamcmd_linux.tar.gz";
inline constexpr std::string_view default_download_origin = "https://steamcdn-a.akamaihd.net";

/// The Steam app id of the dedicated server (its Linux build on Linux).
inline constexpr std::uint32_t server_appid = 2394010;

} // namespace ward::steam::platform
