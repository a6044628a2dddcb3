#pragma once

// The SteamCMD operations object: the one implementation of SteamOps, built once at start-up over the data
// folder's "steamcmd" folder. Its run lock lets one SteamCMD process run at a time; its bootstrap lock serialises
// the bootstrap. The bootstrap's supervisor, which may outlive the caller that started it, is a task of the
// object's scope.

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <ward/rt/async_mutex.h>
#include <ward/rt/task_scope.h>
#include <ward/steam/download/free_space.h>
#include <ward/steam/platform.h>
#include <ward/steam/runner.h>
#include <ward/steam/steam_ops.h>

namespace ward::steam {

/// What the operations object is built from.
struct SteamCmdOptions {
    /// The "steamcmd" folder of the data folder.
    std::filesystem::path steamcmd_dir;
    std::uint32_t appid { platform::server_appid };
    /// The confined runner; made with the default policy (1800 s of inactivity) when empty.
    std::shared_ptr<SteamCmdRunner> runner;
    FreeSpaceProbe free_space_probe { system_free_space };
    /// The scheme and host the SteamCMD archive is downloaded from (a setting outside app.json).
    std::string download_origin { platform::default_download_origin };
    /// How often install progress is read from the console log.
    std::chrono::milliseconds progress_tick { std::chrono::seconds { 1 } };
};

class SteamCmdOps final : public SteamOps, public std::enable_shared_from_this<SteamCmdOps> {
    struct Private {};

public:
    static std::shared_ptr<SteamCmdOps> create(SteamCmdOptions);
    SteamCmdOps(Private, SteamCmdOptions);

    boost::asio::awaitable<core::CoreErrorOr<void>> ensure_steamcmd() override;
    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> install_or_update(std::filesystem::path install_dir,
        std::optional<std::uint64_t> target_buildid, bool validate, ProgressCallback progress) override;
    core::CoreErrorOr<std::optional<std::uint64_t>> installed_buildid(std::filesystem::path const& install_dir) override;
    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> remote_buildid() override;

    /// Runs SteamCMD once with these arguments; with a deadline, a run that lasts longer is stopped. Callers hold
    /// the run lock.
    boost::asio::awaitable<SteamOr<RunOutput>> run_steamcmd(std::vector<std::string> args, std::optional<std::chrono::seconds> deadline);
    /// As run_steamcmd without a deadline, reporting the progress lines of the console log while it runs.
    boost::asio::awaitable<SteamOr<RunOutput>> run_with_progress(std::vector<std::string> args, ProgressCallback progress);

    /// Cancels the bootstrap's supervisor if one runs (the unpacking stops at its next check and the staging folder
    /// goes, unless the move into place has begun, which runs to its end) and completes once it has ended and let
    /// go of the locks. For the application's shutdown, before the runtime stops.
    boost::asio::awaitable<void> stop();

    std::filesystem::path const& steamcmd_dir() const { return m_options.steamcmd_dir; }
    std::filesystem::path program_file() const { return m_options.steamcmd_dir / platform::program_file; }
    std::uint32_t appid() const { return m_options.appid; }
    rt::AsyncMutex& run_lock() { return m_run_lock; }
    rt::AsyncMutex& bootstrap_lock() { return m_bootstrap_lock; }

private:
    boost::asio::awaitable<SteamOr<void>> bootstrap();
    boost::asio::awaitable<SteamOr<std::uint64_t>> install(std::filesystem::path install_dir,
        std::optional<std::uint64_t> target_buildid, bool validate, ProgressCallback progress);
    boost::asio::awaitable<SteamOr<std::uint64_t>> query_remote_buildid();

    SteamCmdOptions m_options;
    rt::AsyncMutex m_bootstrap_lock;
    rt::AsyncMutex m_run_lock;
    ward::rt::TaskScope m_tasks;
};

} // namespace ward::steam
