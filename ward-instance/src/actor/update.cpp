#include <ward/instance/actor/update.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/install.h>
#include <ward/instance/actor/occupants.h>
#include <ward/instance/actor/shared_ops.h>
#include <ward/instance/actor/snapshot.h>
#include <ward/core/sweep/leftovers.h>
#include <ward/instance/actor/space.h>
#include <ward/instance/actor/stop.h>
#include <ward/instance/actor/update_commands.h>

#include "actor/offloaded_work.h"
#include "actor/steamcmd_run.h"

#include <boost/asio/this_coro.hpp>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view update_cancelled_reason = "the update was cancelled before it finished";
constexpr std::string_view update_occupant_refusal
    = "the server process tree from a previous run is still alive and could not be killed, so nothing may rewrite this install directory";
constexpr std::string_view update_permit_refusal = "a restore, migration or WorldOption repair owns this instance's install directory right now";
constexpr std::string_view no_backup_root_refusal
    = "this instance holds a world and no backup root is configured, so it cannot be archived before SteamCMD rewrites the install";
constexpr std::string_view update_space_refusal = "the install volume does not have room for a full server download";
constexpr std::string_view verify_space_refusal = "the install volume does not have room for Steam to re-check this install's files";
constexpr std::string_view drain_refusal = "a server process is still running and could not be stopped (on Linux that usually means it runs as "
                                           "another user), so nothing was downloaded over its install. End the PalServer process in the system "
                                           "monitor (or with kill), then update again.";
constexpr std::string_view world_appeared_refusal
    = "this instance holds a world now that the drain's final save has landed, and no backup root is configured to archive it to";
constexpr std::string_view backup_space_refusal = "there is not enough room to archive this instance's world before SteamCMD rewrites the install";
constexpr std::string_view snapshot_refusal = "Hostwarden could not snapshot this server's settings, so SteamCMD was not run";
constexpr std::string_view backup_refusal = "Hostwarden could not archive this server's world, so SteamCMD was not run";

/// How long a cancelled SteamCMD run is given to end before the permit goes back without it.
constexpr std::chrono::seconds update_cancel_settle_budget { 10 };

/// The refused-command cell names this Update before its refusal note goes out.
void refuse(Actor& actor, std::string_view reason)
{
    actor.cells->refused_command.store(actor.cells->received_commands.load());
    send_refusal(actor, "Update", reason);
}

asio::awaitable<void> publish_phase(Actor& actor, UpdatePhase phase)
{
    auto state = InstanceState::updating(phase);
    co_await publish_state(actor, std::move(state));
}

/// A Shutdown met after the update changed something: Broken with the cancelled reason, and the actor ends.
asio::awaitable<bool> cancelled_after_change(Actor& actor)
{
    release_install_permit_if_idle(actor);
    auto state = InstanceState::broken(std::string { update_cancelled_reason });
    co_await publish_state(actor, std::move(state));
    co_return true;
}

/// Waits for blocking work the update no longer needs. A blocking task cannot be aborted; it is joined rather than
/// left running, so no file work of the actor outlives its decision (and none posts back to a runtime that stops).
template<typename T>
asio::awaitable<void> join_blocking(detail::OffloadedWork<T>& work)
{
    if (!work.answer())
        (void)co_await rt::first_ready(work.done);
}

/// Asks SteamCMD work (the download, the depot's build query) to stop and gives it a moment to do so, so the permit
/// never goes back while SteamCMD still writes into the install.
template<typename T>
asio::awaitable<void> cancel_and_settle(Actor& actor, detail::OffloadedWork<T>& work)
{
    bool const ended = co_await detail::cancel_and_settle(work, *actor.clock, update_cancel_settle_budget);
    if (!ended)
        rt::log::warn(machine_target, "the cancelled update's SteamCMD work did not report its end in time; going on without it",
            { { "instance", actor.instance } });
}

asio::awaitable<core::CoreErrorOr<std::uint64_t>> ask_remote_buildid(std::shared_ptr<core::SteamOps> steam)
{
    if (!steam)
        co_return core::fail(core::CoreError::steam("this actor has no SteamCMD to ask the depot with"));
    co_return co_await steam->remote_buildid();
}

core::save::FileTime file_time_of(rt::Clock::SystemTime time)
{
    auto since_epoch = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(time.time_since_epoch());
    return core::save::unix_epoch_as_file_time + static_cast<core::save::FileTime>(std::max<std::int64_t>(0, since_epoch.count()));
}

struct BackupTarget {
    fs::path root;
    std::uint32_t keep_last { 0 };
};

/// What the steps before SteamCMD decided.
enum class Flow { GoOn, ToEnd, Done };

struct Outcome {
    Flow flow { Flow::GoOn };
    bool end_actor { false };
};

/// The build check after SteamCMD answered `installed`. Done when the instance went Broken.
asio::awaitable<Outcome> verify_build(Actor& actor, UpdateRun& run, std::uint64_t installed, std::optional<std::uint64_t> dispatched_for)
{
    run.phase = "verifying the build";
    run.park = true;
    auto query = ask_remote_buildid(actor.steam);
    auto remote = detail::start_offloaded(co_await asio::this_coro::executor, std::move(query));
    bool const finished_1 = co_await wait_serving_mailbox(actor, run, remote.done);
    if (!finished_1) {
        rt::log::warn(machine_target, "the update was cancelled while its build verification ran; the depot is installed but was never verified against the remote buildid",
            { { "instance", actor.instance }, { "buildid", installed } });
        remote.cancel();
        bool const end_actor = co_await cancelled_after_change(actor);
        co_return Outcome { Flow::Done, end_actor };
    }
    auto answer = *remote.answer();
    core::CoreErrorOr<std::uint64_t> asked = answer ? std::move(*answer) : core::fail(core::CoreError::steam(answer.error()));
    if (asked) {
        auto const latest = *asked;
        if (latest != installed) {
            if (dispatched_for && installed >= *dispatched_for && latest > installed) {
                // Steam published another build while this one downloaded: what was asked for is installed.
                rt::log::info(machine_target, "update verified: Steam published a newer build while this update ran",
                    { { "instance", actor.instance }, { "buildid", installed }, { "remote_buildid", latest } });
                co_return Outcome {};
            }
            auto reason = fmt::format("build verification failed: installed {}, remote {}", installed, latest);
            co_await enter_broken(actor, std::move(reason));
            co_return Outcome { Flow::Done, false };
        }
        if (dispatched_for && latest < *dispatched_for) {
            auto reason = fmt::format("build verification failed: installed {}, and the depot now answers {}, which is older than the build {} this update "
                                      "was dispatched for. That is a depot regression or a probe that never reached Steam, not a verified update.",
                installed, latest, *dispatched_for);
            co_await enter_broken(actor, std::move(reason));
            co_return Outcome { Flow::Done, false };
        }
        rt::log::info(machine_target, "update verified", { { "instance", actor.instance }, { "buildid", installed } });
        co_return Outcome {};
    }
    if (dispatched_for && installed < *dispatched_for) {
        auto reason = fmt::format("build verification failed: this update installed build {}, which is older than the build {} it was dispatched for, and "
                                  "the depot could not be asked to explain the difference: {}",
            installed, *dispatched_for, asked.error().text());
        co_await enter_broken(actor, std::move(reason));
        co_return Outcome { Flow::Done, false };
    }
    rt::log::warn(machine_target, "the update installed but its build could not be verified against Steam",
        { { "instance", actor.instance }, { "buildid", installed }, { "error", asked.error().text() } });
    send_note(actor, note::TransitionUnconfirmed { .why = fmt::format("update installed (build {}) but could not be verified against Steam: {}", installed, asked.error().text()) });
    co_return Outcome {};
}

/// SteamCMD over the install, then the build check.
asio::awaitable<Outcome> steamcmd_and_verify(Actor& actor, UpdateRun& run, std::optional<std::uint64_t> dispatched_for, bool validate)
{
    co_await publish_phase(actor, UpdatePhase::SteamCmd);
    run.phase = "downloading the depot";
    run.park = false;
    auto download = detail::ensure_then_install(actor.steam, actor.spec.install_dir, dispatched_for, validate, install_progress_callback(actor));
    auto steamcmd = detail::start_offloaded(co_await asio::this_coro::executor, std::move(download));
    bool const finished_2 = co_await wait_serving_mailbox(actor, run, steamcmd.done);
    if (!finished_2) {
        rt::log::warn(machine_target, "the update was cancelled before it finished; the partial download was stopped and left on disk",
            { { "instance", actor.instance }, { "install_dir", actor.spec.install_dir.string() } });
        co_await cancel_and_settle(actor, steamcmd);
        bool const end_actor = co_await cancelled_after_change(actor);
        co_return Outcome { Flow::Done, end_actor };
    }
    auto answer = *steamcmd.answer();
    core::CoreErrorOr<std::uint64_t> installed = answer ? std::move(*answer) : core::fail(core::CoreError::steam(answer.error()));
    if (!installed) {
        auto reason = "steamcmd update failed: " + installed.error().text();
        co_await enter_broken(actor, std::move(reason));
        co_return Outcome { Flow::Done, false };
    }
    send_note(actor, note::SteamCmdFinished { .buildid = *installed });
    co_await publish_phase(actor, UpdatePhase::VerifyingBuild);
    co_return co_await verify_build(actor, run, *installed, dispatched_for);
}

/// The settings snapshot and the world archive. ToEnd after a refusal while the server ran before.
asio::awaitable<Outcome> keep_recovery_points(Actor& actor, UpdateRun& run, std::optional<BackupTarget> const& target, bool world_present)
{
    auto snapshot = [install_dir = actor.spec.install_dir, now = file_time_of(actor.clock->system_now())] { return snapshot_settings(install_dir, now); };
    auto snapshotted = co_await rt::on_blocking_pool(std::move(snapshot));
    if (!snapshotted) {
        auto text = fmt::format("pre-update config snapshot failed: {}", snapshotted.error().text());
        if (run.was_running) {
            rt::log::error(machine_target, text, { { "instance", actor.instance } });
            refuse(actor, snapshot_refusal);
            co_return Outcome { Flow::ToEnd, false };
        }
        co_await enter_broken(actor, std::move(text));
        co_return Outcome { Flow::Done, false };
    }
    if (!target)
        co_return Outcome {};
    if (!world_present) {
        rt::log::info(machine_target, "no live world directory to back up before this update",
            { { "instance", actor.instance }, { "install_dir", actor.spec.install_dir.string() } });
        co_return Outcome {};
    }

    auto read_buildid = [steam = actor.steam, install_dir = actor.spec.install_dir, instance = actor.instance]() -> std::optional<std::uint64_t> {
        return steam ? buildid_for_backup_manifest(*steam, install_dir, instance) : std::nullopt;
    };
    auto buildid = co_await rt::on_blocking_pool(std::move(read_buildid));
    BackupRequest request { .spec = actor.spec, .backup_root = target->root, .keep_last = target->keep_last, .buildid = buildid };
    auto cancel = request.cancel;
    run.phase = "taking the pre-update world backup";
    run.park = false;
    auto write = [request = std::move(request)] { return run_pre_update_backup(request); };
    auto archive_work = rt::on_blocking_pool(std::move(write));
    auto archive = detail::start_offloaded(co_await asio::this_coro::executor, std::move(archive_work));
    bool const finished_3 = co_await wait_serving_mailbox(actor, run, archive.done);
    if (!finished_3) {
        // The writer is told to stop and joined: no update may run while an archive of this world is being written.
        cancel->store(true);
        co_await join_blocking(archive);
        bool const joined_cleanly = archive.answer() && archive.answer()->has_value();
        auto clean = [root = target->root, slug = actor.spec.slug, id = actor.spec.id] { return core::sweep::sweep_partial_archives(root, slug, id); };
        auto removed = co_await rt::on_blocking_pool(std::move(clean));
        rt::log::warn(machine_target,
            "the update was cancelled while its pre-update backup was being written; the archive writer was stopped and joined, nothing was verified or "
            "rotated, SteamCMD was never run and the install directory is untouched",
            { { "instance", actor.instance }, { "removed", removed }, { "joined_cleanly", joined_cleanly } });
        bool const end_actor = co_await cancelled_after_change(actor);
        co_return Outcome { Flow::Done, end_actor };
    }
    auto answer = *archive.answer();
    std::optional<std::string> failure;
    if (!answer)
        failure = fmt::format("pre-update backup failed: the backup task did not finish: {}", answer.error());
    else if (!*answer)
        failure = fmt::format("pre-update backup failed: {}", answer->error().text());
    if (!failure)
        co_return Outcome {};
    if (run.was_running) {
        rt::log::error(machine_target, *failure, { { "instance", actor.instance } });
        refuse(actor, backup_refusal);
        co_return Outcome { Flow::ToEnd, false };
    }
    co_await enter_broken(actor, std::move(*failure));
    co_return Outcome { Flow::Done, false };
}

/// Everything after the free-space check: drain, world check, snapshot, archive, SteamCMD, build check.
asio::awaitable<Outcome> drain_and_update(Actor& actor, UpdateRun& run, std::optional<BackupTarget> const& target, bool recheck_world,
    std::uint64_t install_need, std::optional<std::uint64_t> dispatched_for, bool validate)
{
    co_await publish_phase(actor, UpdatePhase::Draining);
    if (run.was_running) {
        auto const drained = co_await graceful_stop(actor, false, false);
        if (drained == StopResult::StillRunning) {
            rt::log::error(machine_target,
                "the update stopped at the drain: the server's process tree could not be killed, so SteamCMD was never run against its install directory",
                { { "instance", actor.instance } });
            refuse(actor, drain_refusal);
            co_return Outcome { Flow::Done, false };
        }
        if (drained == StopResult::Unconfirmed)
            rt::log::error(machine_target,
                "the update's drain could not confirm the world was written before SteamCMD rewrites this install directory; the pre-update backup is the recovery point",
                { { "instance", actor.instance } });
    }

    bool world_present = false;
    if (!target) {
        if (recheck_world) {
            auto holds = [spec = actor.spec] { return instance_holds_world(spec); };
            bool const world_now = co_await rt::on_blocking_pool(std::move(holds));
            if (world_now) {
                rt::log::error(machine_target,
                    "Update refused: this instance holds a world now that the drain's final save has landed, and no backup root is configured, so it cannot be "
                    "archived before SteamCMD rewrites the install. SteamCMD was never run and the install directory is untouched.",
                    { { "instance", actor.instance } });
                refuse(actor, world_appeared_refusal);
                co_return Outcome { Flow::ToEnd, false };
            }
        }
    } else {
        run.phase = "sizing the world";
        run.park = true;
        auto size = [spec = actor.spec, root = target->root, install_need, validate] { return plan_update_space(spec, root, install_need, validate); };
        auto sizing_work = rt::on_blocking_pool(std::move(size));
        auto sizing = detail::start_offloaded(co_await asio::this_coro::executor, std::move(sizing_work));
        bool const finished_4 = co_await wait_serving_mailbox(actor, run, sizing.done);
        if (!finished_4) {
            rt::log::warn(machine_target, "the update was cancelled while its free-space check ran; SteamCMD was never run and the install directory is untouched",
                { { "instance", actor.instance } });
            co_await join_blocking(sizing);
            bool const end_actor = co_await cancelled_after_change(actor);
        co_return Outcome { Flow::Done, end_actor };
        }
        auto answer = *sizing.answer();
        std::optional<std::string> refusal
            = answer ? answer->refusal : std::optional { fmt::format("the free-space check did not finish ({}), so this update was not started", answer.error()) };
        if (refusal) {
            rt::log::error(machine_target, *refusal, { { "instance", actor.instance } });
            refuse(actor, backup_space_refusal);
            co_return Outcome { Flow::ToEnd, false };
        }
        world_present = answer->world_present;
    }
    co_await publish_phase(actor, UpdatePhase::Snapshotting);

    auto kept = co_await keep_recovery_points(actor, run, target, world_present);
    if (kept.flow != Flow::GoOn)
        co_return kept;
    co_return co_await steamcmd_and_verify(actor, run, dispatched_for, validate);
}

} // namespace

asio::awaitable<bool> run_update(Actor& actor, std::optional<std::uint64_t> dispatched_for, bool validate)
{
    auto const initial = actor.current_state();
    if (initial.is<state::Updating>()) {
        rt::log::warn(machine_target, "Update ignored: this instance is already updating", { { "instance", actor.instance } });
        co_return false;
    }
    bool const install_free = co_await recheck_occupants(actor);
    if (!install_free) {
        rt::log::error(machine_target, "Update refused: the previous server process tree is still running and could not be killed",
            { { "instance", actor.instance } });
        refuse(actor, update_occupant_refusal);
        co_return false;
    }
    if (!acquire_install_permit(actor, "Update")) {
        refuse(actor, update_permit_refusal);
        co_return false;
    }

    UpdateRun run;
    run.was_running = actor.live_process != nullptr;
    bool recheck_world = false;
    std::optional<BackupTarget> target;
    if (!actor.owner) {
        rt::log::warn(machine_target, "this actor has no owner and therefore no backup root, so patch day is running without a pre-update world backup",
            { { "instance", actor.instance } });
    } else if (auto settings = actor.owner->read(); settings.backup_root) {
        target = BackupTarget { .root = *settings.backup_root, .keep_last = settings.keep_last };
    } else {
        auto holds = [spec = actor.spec] { return instance_holds_world(spec); };
        bool const world = co_await rt::on_blocking_pool(std::move(holds));
        if (world) {
            rt::log::error(machine_target,
                "Update refused: no backup root is configured, so the world this instance holds cannot be archived before SteamCMD rewrites the install. "
                "Nothing was changed.",
                { { "instance", actor.instance } });
            refuse(actor, no_backup_root_refusal);
            co_return false;
        }
        rt::log::warn(machine_target, "no backup root is configured; this instance holds no world, so the update runs without a pre-update backup",
            { { "instance", actor.instance } });
        recheck_world = true;
    }

    auto const install_need = validate ? actor.policy.verify_free_space : actor.policy.update_free_space;
    run.phase = "checking free space";
    run.park = true;
    auto preflight = [install_dir = actor.spec.install_dir, install_need, validate] { return preflight_update_free_space(install_dir, install_need, validate); };
    auto preflight_work = rt::on_blocking_pool(std::move(preflight));
    auto check = detail::start_offloaded(co_await asio::this_coro::executor, std::move(preflight_work));
    bool const finished_5 = co_await wait_serving_mailbox(actor, run, check.done);
    if (!finished_5) {
        rt::log::info(machine_target, "Shutdown arrived before this update had touched anything; the update is dropped", { { "instance", actor.instance } });
        co_await join_blocking(check);
        actor.parked.clear();
        actor.parked.push_back(command::Shutdown {});
        co_return false;
    }
    auto checked = *check.answer();
    std::optional<std::string> refusal
        = checked ? *checked : std::optional { fmt::format("the free-space check did not finish ({}), so this update was not started", checked.error()) };
    if (refusal) {
        rt::log::error(machine_target, *refusal, { { "instance", actor.instance } });
        refuse(actor, validate ? verify_space_refusal : update_space_refusal);
        co_return false;
    }

    auto outcome = co_await drain_and_update(actor, run, target, recheck_world, install_need, dispatched_for, validate);
    if (outcome.flow == Flow::Done)
        co_return outcome.end_actor;

    if (outcome.flow == Flow::GoOn && initial.is<state::NotInstalled>()) {
        // Mended: a first install through Update gets the settings file an Install writes.
        auto seed = [spec = actor.spec] { return seed_settings_file(spec); };
        auto seeded = co_await rt::on_blocking_pool(std::move(seed));
        if (!seeded) {
            auto reason = "writing the initial settings file failed: " + seeded.error().text();
            co_await enter_broken(actor, std::move(reason));
            co_return false;
        }
        rt::log::info(fsops_target, "wrote initial server settings", { { "instance", actor.instance }, { "settings", seeded->string() } });
    }

    bool const shut_down = co_await take_last_decision(actor, run);
    if (shut_down)
        co_return true;
    co_await finish_update(actor, run);
    co_return false;
}

} // namespace ward::instance
