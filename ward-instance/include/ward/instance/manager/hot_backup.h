#pragma once

// One backup of an instance's world while its server may be running: the install is claimed against every other
// world-mutating operation, a running server is asked to save and given 2 s to settle, a stopped one is archived
// cold with the install permit held as well; the new archive is read back whole (a damaged one is removed and fails
// the backup); then old archives are rotated away and the operator is told. Rotation
// that refuses to delete (the newest world far smaller than the largest kept) is told to the operator once per
// pause, through the manager's event stream. Log target `ward_core::manager::schedule`.
//
// The claim is owned by the blocking work it guards: the archive and the rotation each take the guard with them
// and hand it back when they end, so a caller that gives up while the archive is being written never frees the
// install for a restore under a half-written copy.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <ward/core/backup/archive_format.h>
#include <ward/core/backup/creation.h>
#include <ward/core/backup/rotation.h>
#include <ward/core/error/core_error.h>
#include <ward/core/model/uuid.h>
#include <ward/instance/manager/rotation_notices.h>

namespace ward::instance {

class InstanceManager;

/// Who asked for the backup; every caller gets the same behaviour, the trigger only names it in the log.
enum class BackupTrigger : std::uint8_t { ScheduledTask, RunNow, BackupNow };

std::string_view backup_trigger_name(BackupTrigger trigger);

/// Where the archives go and how many of an instance's archives rotation keeps.
struct BackupDestination {
    std::filesystem::path backup_root;
    std::uint32_t keep_last { 0 };
};

/// One run of the backup task beyond its trigger.
struct BackupRun {
    BackupTrigger trigger { BackupTrigger::BackupNow };
    /// None: the manager's schedule settings (backup root and `keep_last`).
    std::optional<BackupDestination> destination {};
    /// The archive engine's seams (clock reading, per-member hook); production leaves them empty.
    core::backup::BackupCreationOptions creation {};
};

/// The settle time between a running server's save and the archive.
inline constexpr std::chrono::seconds backup_save_settle { 2 };

/// Archives the instance's world and configuration, rotates its old archives and notifies the outcome. Waits first
/// for the instance's start-up sweep, when one holds it. Skips at once (InvalidSpec, nothing written) while the
/// install is claimed, its permit is held (for a server that is not
/// running), or the update gate is closed; abandons (nothing written) when a running server refuses the save.
/// A new archive that does not read back intact is removed and fails the backup before rotation runs.
/// A rotation problem never fails the backup. Cancelling the call while the archive or the rotation runs answers
/// Cancelled at once; the work runs to its end on the blocking pool and keeps the install claimed until then.
/// The archive work runs on a thread of its own below the game servers: `SCHED_IDLE` beside a running server,
/// `SCHED_BATCH` at nice 19 for a cold archive.
boost::asio::awaitable<core::CoreErrorOr<core::backup::BackupInfo>> run_backup_task(
    std::shared_ptr<InstanceManager> manager, core::InstanceId id, BackupTrigger trigger);
boost::asio::awaitable<core::CoreErrorOr<core::backup::BackupInfo>> run_backup_task(
    std::shared_ptr<InstanceManager> manager, core::InstanceId id, BackupRun run);

/// The operator's text of the rotation pause.
std::string rotation_paused_text(std::string_view slug, core::backup::RotationRefusal const& refusal);

} // namespace ward::instance
