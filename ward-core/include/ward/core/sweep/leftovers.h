#pragma once

// What this program's own interrupted runs leave behind, and the sweep that removes it. Every transient name the
// program writes is recognised here:
//
//   <backup folder>/<slug>/<archive>.zip.<instance id>.part      an archive being written (no pid in the name)
//   <install>/Pal/Saved/.ward-restore-<stamp>-<pid>-<ns>-<n>/    a restore's staging folder
//   <install>/Pal/Saved/SaveGames/0/<guid>.migrating.<pid>-<ns>-<n>/   a migration's staging folder
//   <folder>/<name>.tmp.<pid>.<n>                                an atomic write's temporary file
//   <folder>/<name>.bak.pending.<pid>.<n>                        a settings save's copy of the file it replaces
//   <data>/instances/<id>.exit.keeper-<pid>                      the process keeper's staged exit status
//   <install>/config-backups/.<stamp>.ini.tmp                     an update's settings snapshot being written
//
// A name that carries a pid is removed only when no live process of ours has that pid; a partial archive only by
// a caller that holds the instance's world operation (or at start-up, before any backup runs). Worlds, parked
// worlds and undo copies never carry these names and are never touched. Each removal is one log line. Blocking.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <ward/core/model/uuid.h>

namespace ward::core::sweep {

/// The log target of the sweep's lines.
inline constexpr std::string_view log_target = "ward_core::sweep";

/// Whether the writer a leftover names is still at work; the defaults ask /proc.
struct Liveness {
    /// A process running this very program (the same executable), this one included.
    std::function<bool(pid_t)> program_alive;
    /// A process keeper of ours: any process of this account with that pid.
    std::function<bool(pid_t)> keeper_alive;
};

Liveness real_liveness();

/// The writer's pid of `<target name>.tmp.<pid>.<n>` or `<target name>.bak.pending.<pid>.<n>`, when `name` is one.
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view target_name);

/// The writer's pid of a restore staging folder's name `.ward-restore-<stamp>-<pid>-<ns>-<n>`.
std::optional<pid_t> restore_staging_writer(std::string_view name);

/// The writer's pid of a migration staging folder's name `<guid>.migrating.<pid>-<ns>-<n>`.
std::optional<pid_t> migration_staging_writer(std::string_view name);

/// Removes the atomic-write temporaries of the file `target` whose writer is gone, and settles its `.bak.pending` copies:
/// a copy that equals the live file or its `.bak` is removed, any other becomes the newest `.bak` generation, as
/// the interrupted save would have made it. Answers how many names it removed or settled.
std::size_t sweep_leftovers_of(std::filesystem::path const& target, Liveness const& liveness = real_liveness());

/// Removes, from every file's name in `folder`, the `.tmp.<pid>.<n>` temporaries whose writer is gone.
std::size_t sweep_temporaries_in(std::filesystem::path const& folder, Liveness const& liveness = real_liveness());

/// An install: restore staging folders under Pal/Saved, migration staging folders under Pal/Saved/SaveGames/0, and the settings folder's temporaries and pending copies. A
/// relative `install_dir` names no install and is skipped.
std::size_t sweep_install(std::filesystem::path const& install_dir, Liveness const& liveness = real_liveness());

/// The settings snapshots an update was writing in `<install>/config-backups` (`.<stamp>.ini.tmp`). Their names carry no
/// pid: only the start-up calls this, before any update of this run can write one.
std::size_t sweep_snapshot_temporaries(std::filesystem::path const& install_dir);

/// The instance's partial archives `*.<id>.part` in `<backup root>/<slug>`. The caller holds the instance's world
/// operation, so no archive of this instance is being written.
std::size_t sweep_partial_archives(std::filesystem::path const& backup_root, std::string_view slug, InstanceId const& id);

/// The data folder's `instances/`: profile temporaries and the keeper's staged status files whose writer is gone.
std::size_t sweep_data_folder(std::filesystem::path const& data_root, Liveness const& liveness = real_liveness());

} // namespace ward::core::sweep
