#pragma once

// The platform constants of the dedicated server, in one table: its executables relative to the install folder.

#include <string_view>

namespace ward::proc {

/// The Linux dedicated server's own names (on Windows: PalServer.exe and
/// Pal/Binaries/Win64/PalServer-Win64-Shipping-Cmd.exe).
struct ServerExecutables {
    /// The shipping binary that is the server itself; launched directly, so that the root of the job is the server.
    std::string_view shipping;
    /// The launcher script at the install root; its process image is the shell that runs it.
    std::string_view launcher;
    /// The file name of the shipping binary, as the process's image shows it.
    std::string_view shipping_name;
};

inline constexpr ServerExecutables server_executables {
    .shipping = "Pal/Binaries/Linux/PalServer-Linux-Shipping",
    .launcher = "PalServer.sh",
    .shipping_name = "PalServer-Linux-Shipping",
};

/// The text every server image name contains (ASCII letter case ignored).
inline constexpr std::string_view server_image_marker = "palserver";

} // namespace ward::proc
