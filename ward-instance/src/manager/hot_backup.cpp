/*
 * Takes one backup of an instance, from the claim on its install to the finished archive. A
 * running server is asked to save and then archived hot, while one that is not running is archived
 * cold under an extra permit that keeps it from being started. One guard carries the claim through
 * the whole run: it is moved into the archive job, handed back, moved into the rotation job and
 * handed back again, so the install is not released between the two. Refusals and failures before
 * the archive exists end the run with an error, whereas rotation trouble is only logged or
 * announced.
 */
#include <ward/instance/manager/hot_backup.h>

#include "manager/guarded_pool_work.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <utility>
#include <ward/core/backup/new_archive_check.h>
#include <ward/core/sweep/leftovers.h>
#include <ward/instance/manager/events.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/routing.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/rt/text.h>
#include "manager/background_task_failed.h"

namespace ward::instance {

namespace asio = boost::asio;

namespace {

constexpr std::string_view schedule_target = "ward_core::manager::schedule";

using core::backup::BackupInfo;

// Built wherever the task finds that it was cancelled. It is a cancelled error, while the refusals
// below are invalid_spec, so a caller can tell giving up from being turned away.
core::CoreError abandoned_by_caller(std::string_view slug)
{
    return core::CoreError::cancelled(fmt::format(
        "the backup of {} was called off while its archive work was running; that work finishes on its own and keeps the install claimed until it has",
        slug));
}

/// The skip of a backup whose claim (or permit) was refused, logged; `seen` is the state the claim was judged by.
core::CoreError skipped(WorldOpState const& world_ops, core::InstanceSpec const& spec, InstanceState const& seen)
{
    auto const instance = spec.id.text();
    // A refused claim or permit does not say why, so the gate is asked first. While it is closed,
    // the state in `seen` may look quite ordinary and would be a misleading reason to report.
    if (world_ops.update_gate_closed()) {
        rt::log::warn(schedule_target, "backup skipped: an update is being installed", { { "instance", instance } });
        return core::CoreError::invalid_spec(fmt::format(
            "backup of {} was skipped: an update is being installed, so Hostwarden is not starting anything that writes to a world; try again once it has finished. Nothing was archived and the existing backups are untouched.",
            spec.slug));
    }
    auto const state = fmt::format("{}", seen);
    rt::log::warn(schedule_target, "backup skipped: something else owns the install directory", { { "instance", instance }, { "state", state } });
    return core::CoreError::invalid_spec(fmt::format(
        "backup of {} was skipped: the install directory is busy ({}) — a restore, migration, WorldOption repair, install or update owns it right now, and archiving a world while one of those is moving it would capture a half-written copy. Nothing was archived and the existing backups are untouched.",
        spec.slug, state));
}

/// Sends one notification and waits for it; its failure never changes the backup's outcome.
asio::awaitable<void> notify_operator(core::NotifierHandle notifier, std::string slug, core::NotificationKind kind)
{
    // A null notifier makes this a no-op, so callers need no check of their own. The slug and kind
    // are taken by value because they must live in this coroutine's frame across the wait.
    if (!notifier)
        co_return;
    core::Notification notification { .label = std::move(slug), .kind = std::move(kind) };
    auto delivered = co_await notifier->notify(std::move(notification));
    if (!delivered)
        rt::log::warn(schedule_target, "a backup notification could not be delivered", { { "error", delivered.error() } });
}

// Awaited directly, this runs in the caller's own Asio thread of execution and so reads the
// caller's cancellation state. It is needed after waits whose result is dropped or treated as a
// mere warning, since cancellation would otherwise pass unnoticed there.
asio::awaitable<bool> cancelled_now()
{
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

/// Tells the operator about a rotation pause once: a pause that goes on (same largest world, more archives kept)
/// is logged at debug only. Told means published to at least one listener.
void rotation_paused_notice(InstanceManager& manager, core::InstanceSpec const& spec, core::backup::RotationRefusal const& refusal)
{
    // The record lives with the manager, not with the task, so it is still there when the next
    // backup of the same instance meets the same refusal.
    auto& notices = manager.rotation_notices();
    if (notices.already_told(spec.id, refusal)) {
        rt::log::debug(schedule_target, "rotation is still paused for the same reason; the operator has been told once",
            { { "instance", spec.id.text() }, { "kept_over_quota", refusal.kept_over_quota } });
        return;
    }
    auto const listeners = manager.events()->send(make_event(spec.id, event::Log { rotation_paused_text(spec.slug, refusal) }));
    // Recording depends on the listener count. With 0 listeners nothing is stored and the next
    // refused backup sends the event again; once a send reaches 1 or more, the refusal is stored
    // and a continuing pause takes the debug branch above.
    if (listeners > 0) {
        notices.record(spec.id, RotationNotices::Told { .largest_world_bytes = refusal.largest_world_bytes, .kept_over_quota = refusal.kept_over_quota });
        return;
    }
    rt::log::warn(schedule_target, "rotation is paused and nothing is listening to the event stream yet; leaving it unreported so the next backup says so again",
        { { "instance", spec.id.text() } });
}

} // namespace

std::string_view backup_trigger_name(BackupTrigger trigger)
{
    switch (trigger) {
    case BackupTrigger::ScheduledTask: return "scheduled task";
    case BackupTrigger::RunNow: return "run now";
    case BackupTrigger::BackupNow: return "backup now";
    }
    // Reached only by a value that none of the cases names, so the function still returns valid
    // text.
    return "backup";
}

std::string rotation_paused_text(std::string_view slug, core::backup::RotationRefusal const& refusal)
{
    // Picks the wording for the count: 1 gives "1 backup is being kept", 3 gives "3 backups are
    // being kept".
    bool const one = refusal.kept_over_quota == 1;
    // The arguments fill the placeholders by position, so a sentence that is moved or reworded
    // needs its arguments moved with it: the incoming size comes before the largest size, and the
    // limit comes last.
    return fmt::format(
        "Backup rotation is paused for {}, and nothing has been deleted. The world in the newest backup is {}, far smaller than the {} in the largest backup already kept. "
        "That is what it looks like when a server has generated a brand new world after the one it was playing went missing, so Hostwarden is keeping every older backup instead of rotating them away. "
        "{} backup{} {} being kept beyond your limit of {}, and that number grows with every backup taken until this is sorted out. "
        "Please check that the world your server is running is the one you expect. If it is, and the newest backups are the ones you want to keep, delete the older ones yourself and rotation will carry on as normal.",
        slug, rt::byte_size_text(refusal.incoming_world_bytes), rt::byte_size_text(refusal.largest_world_bytes), refusal.kept_over_quota, one ? "" : "s",
        one ? "is" : "are", refusal.keep_last);
}

asio::awaitable<core::CoreErrorOr<BackupInfo>> run_backup_task(std::shared_ptr<InstanceManager> manager, core::InstanceId id, BackupTrigger trigger)
{
    // Only the trigger is set; the other fields keep their defaults. Passing a BackupRun on the
    // next line selects the other overload, which does the work.
    BackupRun run { .trigger = trigger };
    auto outcome = co_await run_backup_task(std::move(manager), id, std::move(run));
    co_return outcome;
}

// The manager is held by value so that it, and the references taken from it below, outlast every
// suspension. Each early return destroys the local guard, if it holds one, and that gives up the
// claim and any permit.
asio::awaitable<core::CoreErrorOr<BackupInfo>> run_backup_task(std::shared_ptr<InstanceManager> manager, core::InstanceId id, BackupRun run)
{
    auto entry = manager->instance_entry(id);
    if (!entry)
        co_return core::fail(std::move(entry).error());
    // A copy, so the whole run works from one spec even though it suspends many times.
    auto const spec = entry->spec;
    auto const handle = std::move(entry->handle);
    auto const instance = spec.id.text();
    auto const& services = manager->services();

    std::optional<BackupDestination> destination = run.destination;
    // A destination given with the run wins, and the settings are then not read at all. Otherwise
    // the folder and the limit come from the same read, and a missing folder ends the run before
    // any claim is made.
    if (!destination) {
        auto settings = manager->schedule_context()->read();
        if (!settings.backup_root)
            co_return core::fail(core::CoreError::invalid_spec(fmt::format(
                "backup of {} was skipped: no backup folder is configured. Nothing was archived and the existing backups are untouched.", spec.slug)));
        destination = BackupDestination { .backup_root = *settings.backup_root, .keep_last = settings.keep_last };
    }
    rt::log::debug(schedule_target, "backup task started", { { "instance", instance }, { "trigger", backup_trigger_name(run.trigger) } });

    // The claim comes first, so nothing else can start on the install between the state read and the archive. A
    // server that is not running is archived cold: the permit keeps the actor from starting it meanwhile.
    auto& world_ops = *manager->world_op_state();
    // The start-up sweep holds the claim only while it removes what a dead run left: waited for, not refused for.
    if (!co_await world_ops.startup_sweep_finished(id))
        co_return core::fail(abandoned_by_caller(spec.slug));
    // This one reading decides between hot and cold, and it is also the state reported if the
    // claim is refused.
    auto const first_seen = handle.current_state();
    bool const running = first_seen.is<state::Running>();
    auto guard = WorldOpGuard::claim(manager->world_op_state(), id);
    // A cold backup needs both the claim and the permit. If the permit is refused the claim is
    // dropped at once, so the single check below covers both refusals. A running server is
    // archived with the claim alone.
    if (guard && !running && !guard->try_take_install_permit(*handle.install_permits))
        guard.reset();
    if (!guard)
        co_return core::fail(skipped(world_ops, spec, first_seen));
    // A cold archive rests on nothing writing the world: a server outside the actor's control may be.
    if (auto const& guards = manager->routing_guards(); !running && guards && guards->install_unserved) {
        auto probing = guards->install_unserved(spec, "back up"); // NB: named first (g++ 12, temporaries in a co_await).
        auto unserved = co_await std::move(probing);
        if (!unserved) {
            rt::log::warn(schedule_target, "backup skipped: the install may be served by a server Hostwarden does not control",
                { { "instance", instance }, { "error", unserved.error() } });
            co_return core::fail(std::move(unserved).error());
        }
    }

    if (running) {
        rt::log::info(schedule_target, "hot backup: asking the server to save first", { { "instance", instance } });
        auto control = (*services.control_plane_factory)(spec);
        // The archive depends on this save. If it fails, the run ends and the operator is
        // notified; there is no fallback to archiving what happens to be on disk.
        auto saved = co_await control->save();
        if (!saved) {
            auto const error = saved.error().text();
            rt::log::error(schedule_target, "save before backup failed; not archiving", { { "instance", instance }, { "error", error } });
            // NB: named first; g++ 12 destroys a temporary built inside a co_await expression twice.
            core::NotificationKind failed = core::notification::BackupFailed { fmt::format("the server could not be asked to save first: {}", error) };
            co_await notify_operator(services.notifier, spec.slug, std::move(failed));
            co_return core::fail(core::CoreError::invalid_spec(fmt::format(
                "backup of {} was abandoned: the running server did not accept the save request ({}), so anything archived now would be a world it is midway through writing. Nothing was archived and the existing backups are untouched — stop the server and back it up cold, or fix the admin endpoint and try again.",
                spec.slug, error)));
        }
        // An accepted save request does not end the hot path's preparation: the run pauses for the
        // settle time before it archives. The result of the wait is not kept, hence the explicit
        // cancellation check after it.
        co_await services.clock->wait_for(backup_save_settle);
        if (co_await cancelled_now())
            co_return core::fail(abandoned_by_caller(spec.slug));
        // The server may have stopped during the save or the wait, and without the permit it could
        // be started again in the middle of the archive. Example: running at first, stopped here,
        // permit granted; the run goes on as a cold one and later gets the Background priority
        // instead of IdleOnly.
        auto const settled = handle.current_state();
        if (!settled.is<state::Running>()) {
            rt::log::info(schedule_target, "the server stopped while the pre-backup save settled; claiming the world for the archive",
                { { "instance", instance }, { "settled", fmt::format("{}", settled) } });
            if (!guard->try_take_install_permit(*handle.install_permits)) {
                guard.reset();
                co_return core::fail(skipped(world_ops, spec, settled));
            }
        }
    }

    // Stays empty when there is no Steam service or the read fails. The build id is extra
    // information for the manifest, so its absence does not stop the backup.
    std::optional<std::uint64_t> buildid;
    if (auto steam = services.steam) {
        // Captures copies, not references, because the pool may still be running this after a
        // cancelled coroutine has gone.
        auto read_buildid = [steam, install_dir = spec.install_dir]() { return steam->installed_buildid(install_dir); };
        auto read = co_await rt::on_blocking_pool(std::move(read_buildid));
        if (read)
            buildid = *read;
        else
            rt::log::warn(schedule_target, "cannot read the installed buildid for the backup manifest", { { "instance", instance }, { "error", read.error() } });
    }
    // The last exit at which this coroutine still holds the guard itself, so a cancelled run frees
    // the install immediately. Once the archive job is posted, the claim lasts until that job
    // returns.
    if (co_await cancelled_now())
        co_return core::fail(abandoned_by_caller(spec.slug));

    core::backup::BackupInstance const backup_instance { .slug = spec.slug, .install_dir = spec.install_dir, .id = spec.id };
    // The new archive is read back in the same job, before rotation may delete an older one in its favour.
    auto archive_work = [backup_instance, buildid, root = destination->backup_root, creation = run.creation]() -> core::CoreErrorOr<BackupInfo> {
        // The claim is held: no archive of this instance is being written, so its partial ones are leftovers.
        core::sweep::sweep_partial_archives(root, backup_instance.slug, backup_instance.id);
        core::sweep::sweep_install(backup_instance.install_dir);
        // The archive call takes a cancel flag, and this one stays false: an archive that has
        // begun runs to its end even if nobody is waiting for it any more.
        std::atomic<bool> const never_cancelled { false };
        auto written = core::backup::create_backup_archive(backup_instance, buildid, root, never_cancelled, creation);
        if (!written)
            return written;
        // A failed read-back replaces the written archive's info with an error. The run then
        // returns before rotation, so no older archive is deleted in favour of one that could not
        // be verified.
        if (auto verified = core::backup::verify_new_archive(*written); !verified)
            return core::fail(std::move(verified).error());
        written->read_back.reset(); // What creation kept for the read-back is not needed past it.
        return written;
    };
    // The server's cores stay the server's: a hot archive takes only idle CPU time, a cold one runs behind every
    // ordinary thread (another instance's server may be running).
    auto const priority = guard->holds_install_permit() ? rt::WorkPriority::Background : rt::WorkPriority::IdleOnly;
    // The result has three layers: an empty optional means the wait was cancelled, an error in
    // `value` means the job threw, and the inner CoreErrorOr is the backup's own result. `guard`
    // is moved from here on and must not be used until the returned one is put back; the priority
    // is worked out beforehand because it asks the guard.
    auto archived = co_await detail::run_guarded_on_pool<core::CoreErrorOr<BackupInfo>>(std::move(*guard), std::move(archive_work), priority);
    if (!archived)
        co_return core::fail(abandoned_by_caller(spec.slug));
    guard.emplace(std::move(archived->guard));
    if (!archived->value)
        co_return core::fail(background_task_failed(archived->value.error()));
    auto& written = *archived->value;
    if (!written) {
        // Copied because the same error is logged, sent to the operator and returned.
        auto const error = written.error();
        rt::log::error(schedule_target, "backup failed", { { "instance", instance }, { "error", error } });
        core::NotificationKind failed = core::notification::BackupFailed { error.text() };
        co_await notify_operator(services.notifier, spec.slug, std::move(failed));
        co_return core::fail(error);
    }
    auto const info = *written;

    // The new archive's path is passed along so that rotation knows which backup was just made. As
    // before, the job owns copies of everything it needs.
    auto rotation_work = [backup_instance, root = destination->backup_root, keep_last = destination->keep_last, archive = info.path]() {
        return core::backup::rotate_backups(root, backup_instance, keep_last, archive);
    };
    // No priority is given, so rotation runs directly on the pool thread. The guard goes straight
    // from the archive answer into this job with no release in between, so nothing else can claim
    // the install before old backups are dealt with.
    auto rotated = co_await detail::run_guarded_on_pool<core::CoreErrorOr<core::backup::RotationOutcome>>(std::move(*guard), std::move(rotation_work));
    if (!rotated)
        co_return core::fail(abandoned_by_caller(spec.slug));
    guard.emplace(std::move(rotated->guard));
    // From here the backup counts as a success whatever rotation did. An exception and a returned
    // error are logged as warnings, and a refusal is a normal outcome with `refused` set, which
    // goes to the operator as a notice.
    if (!rotated->value) {
        rt::log::warn(schedule_target, "backup rotation failed", { { "error", background_task_failed(rotated->value.error()) } });
    } else if (auto const& outcome = *rotated->value; !outcome) {
        rt::log::warn(schedule_target, "backup rotation failed", { { "error", outcome.error() } });
    } else if (outcome->refused) {
        rotation_paused_notice(*manager, spec, *outcome->refused);
    } else {
        if (!outcome->deleted.empty())
            rt::log::info(schedule_target, "rotated old backups away", { { "count", outcome->deleted.size() } });
        // Rotation worked, even if there was nothing to delete, so any earlier pause is over.
        // Forgetting it means that a later pause is announced afresh instead of being taken for
        // the old one.
        manager->rotation_notices().forget(id);
    }

    // Sent even when rotation failed or was refused, because the archive itself is written and
    // verified. The guard is still held during this wait.
    core::NotificationKind completed = core::notification::BackupCompleted { info.path.string() };
    co_await notify_operator(services.notifier, spec.slug, std::move(completed));
    co_return info; // The claim and the permit end here, with the guard.
}

} // namespace ward::instance
