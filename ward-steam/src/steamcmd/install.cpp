// Installing, validating and updating the server with SteamCMD's app_update, then deciding from the app manifest
// whether the work really reached the disk: a SteamCMD that says success is not believed on its own.

#include "log_targets.h"
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/steam/install_dir.h>
#include <ward/steam/steamcmd_ops.h>
#include <ward/steam/vdf/app_info.h>
#include <ward/steam/vdf/app_manifest.h>

namespace ward::steam {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Room demanded when app_update may have to fetch the whole server; 12884901888 is 12 × 2^30, or
// 12 GiB counted in bytes.
constexpr std::uint64_t install_headroom = 12884901888;
// The smaller demand, 2 × 2^30, for re-checking files that are already on disk.
constexpr std::uint64_t validate_headroom = 2147483648;

// Every read failure collapses into an empty result, so a missing manifest and an unreadable one
// look the same to install(). That is enough there, because the text serves only as a before and
// after snapshot.
std::optional<std::string> read_manifest_text(fs::path const& install_dir, std::uint32_t appid)
{
    auto text = rt::read_file(app_manifest_path(install_dir, appid));
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

// Three outcomes must be kept apart: an error means the manifest could not be read, an empty value
// means there is no install to rely on, and a number is the build of a finished install.
SteamOr<std::optional<std::uint64_t>> complete_buildid(fs::path const& install_dir, std::uint32_t appid)
{
    auto manifest = read_app_manifest(install_dir, appid);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    if (!*manifest)
        return std::optional<std::uint64_t> {};
    if (manifest_completeness(**manifest) == Completeness::Incomplete) {
        rt::log::warn(steamcmd_target, "app manifest reports an incomplete or interrupted install; treating the install as absent so the update pipeline re-runs app_update",
            { { "state_flags", (*manifest)->state_flags.value_or(0) } });
        return std::optional<std::uint64_t> {};
    }
    // This is itself optional, so a complete manifest without a buildid also comes back empty, the
    // same as no install.
    return (*manifest)->buildid;
}

// The marker and the app id must stand on the same line; a success line naming another app does
// not count. The answer only adds a sentence to install()'s failure message and never turns a
// failure into a success.
bool transcript_says_success(std::string_view transcript, std::uint32_t appid)
{
    auto const id = std::to_string(appid);
    std::size_t start = 0;
    while (start < transcript.size()) {
        auto end = transcript.find('\n', start);
        auto line = transcript.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.find("Success! App") != std::string_view::npos && line.find(id) != std::string_view::npos)
            return true;
        // A last line without a newline has been checked by now, so the scan can stop.
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

} // namespace

// Reads the disk directly on the calling thread and does not take m_run_lock, so a call made
// during an install may see the manifest in mid-change.
core::CoreErrorOr<std::optional<std::uint64_t>> SteamCmdOps::installed_buildid(fs::path const& install_dir)
{
    return TRY(complete_buildid(install_dir, m_options.appid));
}

// Snapshots the manifest text, runs app_update, then snapshots it again. A changed manifest must
// also be complete and carry a buildid; an unchanged one passes only if the installed build is
// confirmed as the current public one. The returned number comes from the manifest on disk, not
// from the transcript or from target_buildid.
asio::awaitable<SteamOr<std::uint64_t>> SteamCmdOps::install(fs::path install_dir, std::optional<std::uint64_t> target_buildid,
    bool validate, ProgressCallback progress)
{
    auto const appid = m_options.appid;
    auto dir_text = validate_install_dir(install_dir);
    if (!dir_text)
        co_return std::unexpected(std::move(dir_text).error());

    // Held from before the first snapshot until after the second, so no other install or build-id
    // check through this object can run SteamCMD between them and blur whose change is seen.
    if (!co_await m_run_lock.lock())
        co_return steam_fail(SteamError::steam("the install was cancelled before SteamCMD started"));
    auto run_lock = m_run_lock.adopt();

    // Copied into locals because the job below runs on a pool thread and captures everything by
    // value, leaving it no reference into this object.
    auto steamcmd_dir = m_options.steamcmd_dir;
    auto probe = m_options.free_space_probe;
    // NB: g++ 12 mishandles lambdas built inside a co_await expression; each blocking job is a named local.
    auto prepare = [install_dir, steamcmd_dir, appid, validate, probe]() -> SteamOr<std::optional<std::string>> {
        TRY_VOID(check_not_nested(install_dir, steamcmd_dir));
        auto before = read_manifest_text(install_dir, appid);
        // Only a validate run over an existing manifest gets the lower limit. A validate with no
        // manifest is really a first install, and a plain update may replace most files, so both
        // need install_headroom.
        auto headroom = validate && before ? validate_headroom : install_headroom;
        TRY_VOID(ensure_free_space(install_dir, headroom, "installing or updating the Palworld server", probe));
        return before;
    };
    auto prepared = co_await rt::on_blocking_pool(std::move(prepare));
    if (!prepared)
        co_return std::unexpected(std::move(prepared).error());
    auto before = std::move(*prepared);
    // The disk work may finish normally although a cancellation arrived meanwhile; checking here
    // stops the run before a process is started.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return steam_fail(SteamError::steam("the install was cancelled before SteamCMD started"));

    // The order matters to SteamCMD: the install folder has to be set before the login, and
    // validate is an argument of app_update, so it must directly follow the app id.
    std::vector<std::string> args { "+force_install_dir", *dir_text, "+login", "anonymous", "+app_update", std::to_string(appid) };
    if (validate)
        args.push_back("validate");
    // Without this SteamCMD would stay at its prompt after the update instead of exiting.
    args.push_back("+quit");

    auto output = co_await run_with_progress(args, progress);
    if (!output)
        co_return std::unexpected(std::move(output).error());
    // Both signs are required, so a plain exit code 7 is treated as a failure. The retry happens
    // once: if the second run also ends with 7, the check below reports it. args is passed by
    // copy, which leaves it intact for the second run.
    if (output->exit_code == 7 && output->self_update_seen) {
        rt::log::info(steamcmd_target, "steamcmd self-updated on first run instead of running the requested commands; retrying install/update once");
        output = co_await run_with_progress(args, progress);
        if (!output)
            co_return std::unexpected(std::move(output).error());
    }
    if (output->exit_code != 0)
        co_return steam_fail(SteamError::process(fmt::format("steamcmd exited with status {} during install/update of appid {}{}{}",
            output->exit_code, appid, error_line_tail(output->stdout_text), cut_note(output->stdout_truncated))));

    auto read_after = [install_dir, appid] { return read_manifest_text(install_dir, appid); };
    auto after = co_await rt::on_blocking_pool(std::move(read_after));
    // query_remote_buildid() in the branch below locks m_run_lock for itself, so this run has to
    // give it up first. The second snapshot is already taken.
    run_lock.release();

    // The whole text is compared, not just the buildid, so a validate that rewrites any byte of
    // the manifest counts as a change. Two empty snapshots are equal too: no manifest before and
    // none after lands here.
    if (before == after) {
        // SteamCMD said success, yet the manifest did not change: only a server already on the public build passes.
        std::string reason;
        auto read_installed = [install_dir, appid] { return complete_buildid(install_dir, appid); };
        auto installed = co_await rt::on_blocking_pool(std::move(read_installed));
        if (!installed) {
            reason = fmt::format(" The app manifest on disk could not be read, so whether this server was already up to date is unknown: {}",
                installed.error().text());
        } else if (!*installed) {
            reason = " There is no complete install on disk that could have been already up to date.";
        } else {
            auto const build = **installed;
            // Asked only once a complete local build is known, since this starts another SteamCMD
            // run.
            auto remote = co_await query_remote_buildid();
            if (!remote) {
                reason = fmt::format(" The build on disk is {}, and the current public build could not be read to confirm the server was already up to date: {}",
                    build, remote.error().text());
            } else if (*remote != build) {
                reason = fmt::format(" The build on disk ({}) is not the current public build ({}), so this is not a server that was already up to date.",
                    build, *remote);
            } else if (!target_buildid || *remote >= *target_buildid) {
                // With build 500 on disk and 500 public, a target of 480, 500 or none returns 500
                // as success; a target of 510 falls to the branch below and fails.
                rt::log::info(steamcmd_target, "app_update had nothing to do: the build on disk is already the current public build, so the untouched app manifest is a verified no-op rather than a failed install",
                    { { "appid", appid }, { "buildid", build } });
                co_return build;
            } else {
                reason = fmt::format(" The build on disk ({}) is what the depot answers now ({}), but this run was dispatched because the depot reported {}: the depot has answered with an older build than the one that asked for this update, so this is a depot regression or a probe that never reached Steam, not a server that was already up to date.",
                    build, *remote, *target_buildid);
            }
        }
        std::string_view note = transcript_says_success(output->stdout_text, appid)
            ? " SteamCMD's own transcript says the app finished, which is exactly why the transcript is not accepted on its own here: the files on disk did not change."
            : "";
        co_return steam_fail(SteamError::steam(fmt::format(
            "steamcmd exited successfully but did not touch the app manifest for appid {}, so nothing was installed or updated. The build already on disk is unchanged and is not being reported as a completed update.{}{}{}",
            appid, note, reason, cut_note(output->stdout_truncated))));
    }

    auto read_manifest = [install_dir, appid] { return read_app_manifest(install_dir, appid); };
    auto manifest = co_await rt::on_blocking_pool(std::move(read_manifest));
    if (!manifest)
        co_return std::unexpected(std::move(manifest).error());
    // The snapshots also differ when the manifest disappeared during the run, so a change alone
    // does not prove that there is one to read.
    if (!*manifest)
        co_return steam_fail(SteamError::steam("steamcmd reported success but the app manifest was not found afterward"));
    // SteamCMD can rewrite the manifest and still leave work outstanding, so a changed file has to
    // pass the same completeness test as complete_buildid().
    if (manifest_completeness(**manifest) == Completeness::Incomplete)
        co_return steam_fail(SteamError::steam(fmt::format(
            "steamcmd exited successfully but the app manifest still reports an incomplete install (StateFlags {}; byte counters or TargetBuildID may also be outstanding)",
            (*manifest)->state_flags.value_or(0))));
    if (!(*manifest)->buildid)
        co_return steam_fail(SteamError::steam("app manifest present but missing a buildid after install/update"));
    co_return *(*manifest)->buildid;
}

} // namespace ward::steam
