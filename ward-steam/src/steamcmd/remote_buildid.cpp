/*
 * Asks SteamCMD, through an anonymous login, which build of the app is currently public. It takes
 * the run lock, removes the cached app information, runs the query under a deadline and parses the
 * printed text only if the run succeeded and its output is whole. Because it locks m_run_lock
 * itself, a caller must not hold that lock, and install() releases it first.
 */
#include <fmt/format.h>
#include <unistd.h>
#include <ward/rt/blocking.h>
#include <ward/steam/steamcmd_ops.h>
#include <ward/steam/vdf/app_info.h>

namespace ward::steam {

namespace asio = boost::asio;

asio::awaitable<SteamOr<std::uint64_t>> SteamCmdOps::query_remote_buildid()
{
    if (!co_await m_run_lock.lock())
        co_return steam_fail(SteamError::steam("the build-id check was cancelled before SteamCMD started"));
    auto run_lock = m_run_lock.adopt();
    // Without its cached app information SteamCMD fetches a fresh copy instead of printing a stale one.
    auto cache = m_options.steamcmd_dir / "appcache" / "appinfo.vdf";
    // The result is ignored because a cache that does not exist yet is a normal case. The lock is
    // already held, so no run started through this object is using the file.
    auto forget_cache = [cache] { return ::unlink(cache.c_str()); };
    (void)co_await rt::on_blocking_pool(std::move(forget_cache));

    auto const appid = m_options.appid;
    std::vector<std::string> args { "+login", "anonymous", "+app_info_update", "1", "+app_info_print" };
    args.push_back(std::to_string(appid));
    args.push_back("+quit");
    auto output = co_await run_steamcmd(std::move(args), std::chrono::seconds { 120 });
    if (!output)
        co_return std::unexpected(std::move(output).error());
    if (output->exit_code != 0)
        co_return steam_fail(SteamError::process(fmt::format("steamcmd exited with status {} while checking the remote build id for appid {}{}",
            output->exit_code, appid, last_line_tail(output->stdout_text, output->stdout_truncated))));
    if (output->stdout_truncated)
        co_return steam_fail(SteamError::process(fmt::format(
            "steamcmd's remote build-id transcript exceeded the capture limit for appid {}; refusing to parse only the tail", appid)));
    // A parse failure is passed on as the error, so the caller never gets a made-up build number.
    co_return public_buildid(output->stdout_text, appid);
}

} // namespace ward::steam
