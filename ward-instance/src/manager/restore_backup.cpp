#include <ward/instance/manager/restore_backup.h>

#include <ward/core/backup/backup_folder.h>

#include "manager/guarded_pool_work.h"

#include <fmt/format.h>
#include <utility>
#include <ward/core/paths/path_containment.h>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include "manager/background_task_failed.h"
#include "manager/log_targets.h"

namespace ward::instance {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::backup::RestoreReport;

namespace {

// The canonical archive path when it lies inside the backup folder. Blocking: it resolves both on disk.
core::CoreErrorOr<fs::path> contained(fs::path const& archive, fs::path const& backup_root)
{
    fs::path const roots[] = { backup_root };
    auto canonical = core::resolve_within_any(archive, roots);
    if (!canonical)
        return core::fail(core::CoreError::invalid_spec(outside_backup_folder_text(archive, backup_root)));
    return std::move(*canonical);
}

// The checks before the guard: the archive's manifest, world name and identity. Blocking: it reads the archive.
core::CoreErrorOr<void> precheck(fs::path const& archive, core::InstanceSpec const& spec)
{
    // Read from the folder judged and held, never through whatever the archive's name points to.
    auto folder = core::backup::hold_archive_folder(archive);
    if (!folder)
        return core::fail(std::move(folder).error());
    auto opened = core::backup::open_backup_archive(*folder, archive);
    if (!opened)
        return core::fail(std::move(opened).error());
    auto manifest = core::backup::read_backup_manifest(*opened, archive);
    if (!manifest)
        return core::fail(std::move(manifest).error());
    if (auto valid = core::save::validate_world_guid(manifest->world_guid, archive); !valid)
        return core::fail(std::move(valid).error());
    return core::backup::check_restore_identity(*manifest, spec, archive);
}

} // namespace

std::string outside_backup_folder_text(fs::path const& archive, fs::path const& backup_root)
{
    return fmt::format("{} is not inside Hostwarden's backup folder ({}); only archives from there can be restored over a live world", archive.string(),
                       backup_root.string());
}

asio::awaitable<core::CoreErrorOr<RestoreReport>> restore_backup(std::shared_ptr<InstanceManager> manager, core::InstanceId id, fs::path archive,
                                                                 fs::path backup_root, core::backup::RestoreSeams seams)
{
    // NB: containment comes before the look-up, so a path from outside learns nothing about the instances.
    auto resolve = [archive, backup_root]() { return contained(archive, backup_root); };
    auto inside = co_await rt::on_blocking_pool(std::move(resolve));
    if (!inside)
        co_return core::fail(std::move(inside).error());
    auto const canonical = std::move(*inside);
    auto spec = manager->instance_spec(id);
    if (!spec)
        co_return core::fail(std::move(spec).error());
    auto check = [canonical, spec = *spec]() { return precheck(canonical, spec); };
    auto checked = co_await rt::on_blocking_pool(std::move(check));
    if (!checked)
        co_return core::fail(std::move(checked).error());

    auto guard = co_await begin_instance_world_op(manager, *spec, "restore");
    if (!guard)
        co_return core::fail(std::move(guard).error());
    auto const instance = id.text();
    rt::log::warn(registry_target, "restoring a backup over the instance's world", { { "instance", instance }, { "archive", canonical.string() } });

    auto work = [canonical, spec = *spec, seams = std::move(seams)]() { return core::backup::run_restore_task(canonical, spec, seams); };
    auto answer = co_await detail::run_guarded_on_pool<core::CoreErrorOr<RestoreReport>>(std::move(*guard), std::move(work), rt::WorkPriority::Background);
    if (!answer)
        co_return core::fail(background_task_failed(
            "the restore's caller stopped waiting; the restore runs to its end on its own and keeps the install claimed until it has"));
    auto held = std::move(answer->guard); // Ends when this task returns, after the last log line.
    if (!answer->value)
        co_return core::fail(background_task_failed(answer->value.error()));
    auto& restored = *answer->value;
    if (restored)
        rt::log::info(registry_target, "restore complete",
                      { { "instance", instance }, { "files_verified", restored->files_verified }, { "world_guid", restored->world_guid },
                        { "pre_restore", restored->pre_restore_dir ? restored->pre_restore_dir->string() : std::string("none") } });
    co_return std::move(restored);
}

} // namespace ward::instance
