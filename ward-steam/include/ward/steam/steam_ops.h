#pragma once

// SteamOps: everything the rest of Hostwarden does with SteamCMD. The instance actor installs, validates and
// updates through it; the manager and the commands read build ids through it. Every failure leaves as the core
// error's Steam variant.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ward/core/error/core_error.h>
#include <ward/steam/progress.h>
#include <ward/steam/steam_error.h>

namespace ward::steam {

/// The interface to SteamCMD, in its fixed order of operations.
class SteamOps {
public:
    virtual ~SteamOps() = default;

    /// Makes sure a usable SteamCMD is in its folder, downloading it when needed.
    virtual boost::asio::awaitable<core::CoreErrorOr<void>> ensure_steamcmd() = 0;

    /// Runs SteamCMD's app_update for the server into `install_dir` (with its validate pass when asked) and answers
    /// the build id the app manifest then records. `target_buildid` is the public build that asked for this update,
    /// used only in explanations. Callers run ensure_steamcmd first. Cancelling it stops SteamCMD.
    virtual boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> install_or_update(std::filesystem::path install_dir,
        std::optional<std::uint64_t> target_buildid, bool validate, ProgressCallback progress)
        = 0;

    /// The build id of a complete install from its app manifest; nothing when no complete install is there.
    virtual core::CoreErrorOr<std::optional<std::uint64_t>> installed_buildid(std::filesystem::path const& install_dir) = 0;

    /// The current public build id of the server, asked of Steam. Callers run ensure_steamcmd first.
    virtual boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> remote_buildid() = 0;
};

/// A SteamCMD failure as the core error: always the Steam variant (a Steam-kind text unchanged, any other kind
/// with its own prefix).
core::CoreError to_core_error(SteamError const&);

} // namespace ward::steam
