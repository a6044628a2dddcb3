#pragma once

// SteamOps: what the instance actor, the manager and the commands do with SteamCMD. The interface lives with the
// other seams so the core can hold one without linking the SteamCMD library; ward-steam implements it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ward/core/error/core_error.h>

namespace ward::core {

/// The stage word of a SteamCMD progress line.
enum class SteamStage { Downloading, Verifying, Preallocating, Committing, Other };

/// One progress line: the stage, the percentage as SteamCMD printed it, and the byte counts.
struct SteamProgress {
    SteamStage stage { SteamStage::Other };
    float pct { 0.0f };
    std::uint64_t downloaded { 0 };
    std::uint64_t total { 0 };

    bool operator==(SteamProgress const&) const = default;
};

/// The caller's progress callback: called once per progress line, possibly from outside the caller's task; it must
/// return quickly.
using ProgressCallback = std::function<void(SteamProgress const&)>;

/// The interface to SteamCMD, in its fixed order of operations. Every failure is the core error's Steam variant.
class SteamOps {
public:
    virtual ~SteamOps() = default;

    /// Makes sure a usable SteamCMD is in its folder, downloading it when needed.
    virtual boost::asio::awaitable<CoreErrorOr<void>> ensure_steamcmd() = 0;

    /// Runs SteamCMD's app_update for the server into `install_dir` (with its validate pass when asked) and answers
    /// the build id the app manifest then records. `target_buildid` is the public build that asked for this update,
    /// used only in explanations. Callers run ensure_steamcmd first. Cancelling it stops SteamCMD.
    virtual boost::asio::awaitable<CoreErrorOr<std::uint64_t>> install_or_update(std::filesystem::path install_dir,
        std::optional<std::uint64_t> target_buildid, bool validate, ProgressCallback progress)
        = 0;

    /// The build id of a complete install from its app manifest; nothing when no complete install is there.
    virtual CoreErrorOr<std::optional<std::uint64_t>> installed_buildid(std::filesystem::path const& install_dir) = 0;

    /// The current public build id of the server, asked of Steam. Callers run ensure_steamcmd first.
    virtual boost::asio::awaitable<CoreErrorOr<std::uint64_t>> remote_buildid() = 0;
};

} // namespace ward::core
