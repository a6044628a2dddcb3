// The recovery points of an update: the settings snapshot, the verified and rotated world archive, and the
// clean-up of half-written archives a cancelled update left behind.

#include <ward/instance/actor/snapshot.h>
#include "actor/log_targets.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <ward/core/backup/archive_format.h>
#include <ward/core/backup/new_archive_check.h>
#include <ward/core/backup/rotation.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/save/quote.h>
#include <ward/core/sweep/leftovers.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>
#include <ward/rt/rename_no_replace.h>

namespace ward::instance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view snapshot_folder_name = "config-backups";
constexpr unsigned max_snapshot_suffix = 1000;

// "<stamp>.ini" for n 1, "<stamp>-<n>.ini" otherwise.
std::string snapshot_file_name(std::string_view stamp, unsigned n)
{
    return n == 1 ? fmt::format("{}.ini", stamp) : fmt::format("{}-{}.ini", stamp, n);
}

bool name_taken(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// The folder and its missing parents, private: a snapshot holds the admin password. An older folder made with
// wider rights is narrowed too.
core::CoreErrorOr<void> prepare_snapshot_folder(fs::path const& folder)
{
    if (auto created = core::create_private_directories(folder); !created)
        return core::fail(std::move(created).error());
    if (::chmod(folder.c_str(), core::instance_folder_mode) != 0)
        return core::fail(core::CoreError::io(fmt::format("could not make {} private: {}", folder.string(), rt::errno_text(errno)), errno));
    return {};
}

// Moves the written temporary file to the first free snapshot name; never over an existing one.
core::CoreErrorOr<fs::path> place_snapshot(fs::path const& temporary, fs::path const& folder, std::string const& stamp)
{
    for (unsigned n = 1; n <= max_snapshot_suffix; ++n) {
        auto candidate = folder / snapshot_file_name(stamp, n);
        if (name_taken(candidate))
            continue;
        auto renamed = rt::rename_no_replace(temporary, candidate);
        if (!renamed)
            return candidate;
        if (renamed == std::errc::file_exists)
            continue; // Taken between the look and the rename: the next name.
        return core::fail(core::CoreError::io(fmt::format("could not write the settings snapshot {}: {}", candidate.string(), renamed.message()), renamed.value()));
    }
    return core::fail(core::save::io_error_from_string(fmt::format("every snapshot name for {} is taken in {}", stamp, folder.string())));
}

void remove_quietly(fs::path const& path)
{
    (void)::unlink(path.c_str());
}

} // namespace

core::CoreErrorOr<std::optional<fs::path>> snapshot_settings(fs::path const& install_dir, core::save::FileTime now)
{
    auto const source = core::settings_ini_path(install_dir);
    std::error_code type_error;
    if (!fs::is_regular_file(source, type_error)) {
        rt::log::warn(fsops_target, "pre-update snapshot: no PalWorldSettings.ini to copy", { { "source", source.string() } });
        return std::optional<fs::path> {};
    }
    auto const folder = install_dir / snapshot_folder_name;
    if (auto prepared = prepare_snapshot_folder(folder); !prepared)
        return core::fail(std::move(prepared).error());

    auto bytes = rt::read_file(source);
    if (!bytes)
        return core::fail(core::CoreError::io(std::move(bytes).error()));
    auto const stamp = core::save::format_utc_stamp(now);
    // The leading dot and ".tmp" keep the temporary out of every snapshot name.
    auto const temporary = folder / fmt::format(".{}.ini.tmp", stamp);
    if (auto written = rt::write_file_synced(temporary, *bytes, core::instance_file_mode); !written) {
        if (written.error().call != "open")
            remove_quietly(temporary);
        return core::fail(core::CoreError::io(std::move(written).error()));
    }
    auto placed = place_snapshot(temporary, folder, stamp);
    if (!placed) {
        remove_quietly(temporary);
        return core::fail(std::move(placed).error());
    }
    if (auto synced = rt::sync_directory(folder); !synced)
        rt::log::warn(fsops_target, "the snapshot folder could not be flushed to disk", { { "snapshot", placed->string() }, { "error", synced.error().message } });
    rt::log::info(fsops_target, "pre-update config snapshot written", { { "snapshot", placed->string() } });
    return std::optional<fs::path> { std::move(*placed) };
}

std::optional<std::uint64_t> buildid_for_backup_manifest(core::SteamOps& steam, fs::path const& install_dir, std::string_view instance)
{
    auto buildid = steam.installed_buildid(install_dir);
    if (!buildid) {
        rt::log::warn(machine_target, "cannot read the installed buildid for the pre-update backup's manifest", { { "instance", instance }, { "error", buildid.error() } });
        return std::nullopt;
    }
    return *buildid;
}

core::CoreErrorOr<void> run_pre_update_backup(BackupRequest const& request)
{
    auto const& spec = request.spec;
    auto const instance_text = spec.id.text();
    core::backup::BackupInstance const instance { spec.slug, spec.install_dir, spec.id };
    // The update holds the instance's world, so no other archive of it is being written: its partial ones are leftovers.
    core::sweep::sweep_partial_archives(request.backup_root, spec.slug, spec.id);
    core::sweep::sweep_install(spec.install_dir);
    auto written = core::backup::create_backup_archive(instance, request.buildid, request.backup_root, *request.cancel, request.creation);
    if (!written)
        return core::fail(std::move(written).error());
    auto const archive = written->path;
    if (request.on_archive_written)
        request.on_archive_written();

    // The cancel may land after the engine's last look, as the archive was renamed into place.
    if (request.cancel->load()) {
        std::error_code removal;
        if (!fs::remove(archive, removal) && removal)
            rt::log::warn(machine_target,
                "the backup was cancelled just as its archive was renamed into place, and the archive could not be removed; it is complete and harmless, but it was never verified or rotated",
                { { "instance", instance_text }, { "archive", archive.string() }, { "cleanup", removal.message() } });
        return core::fail(core::CoreError::cancelled(fmt::format(
            "the pre-update backup of {} was cancelled as its archive was renamed into place; it was not verified and rotation did not run", spec.slug)));
    }

    // NB: the archive's own clock reading may be ahead of ours (an injected clock, a step of the system clock);
    // inspection must not take it for an archive from the future.
    core::save::FileTime const created = core::save::unix_epoch_as_file_time + written->created_utc_ms * 10000U;
    auto inspected = core::backup::inspect_backup_archive(archive, std::max(core::save::now_file_time(), created));
    if (!inspected)
        return core::fail(core::CoreError::invalid_spec(fmt::format(
            "the pre-update backup {} was written but did not verify ({}), so this update was abandoned before SteamCMD ran; the install directory is untouched",
            archive.string(), inspected.error().text())));
    // Inspection reads only the directories: every member is read back before rotation may delete an older archive.
    if (auto verified = core::backup::verify_new_archive(*written); !verified)
        return core::fail(core::CoreError::with_kind(verified.error().kind(),
            fmt::format("{}; this update was abandoned before SteamCMD ran, and the install directory is untouched", verified.error().message())));
    rt::log::info(machine_target, "pre-update world backup written and verified",
        { { "instance", instance_text }, { "archive", archive.string() }, { "files", inspected->info.file_count }, { "bytes", inspected->info.archive_bytes } });

    auto rotated = core::backup::rotate_backups(request.backup_root, instance, request.keep_last, archive);
    if (!rotated)
        rt::log::warn(machine_target, "pre-update backup rotation failed", { { "error", rotated.error() } });
    else if (!rotated->deleted.empty())
        rt::log::info(machine_target, "rotated old backups away", { { "count", rotated->deleted.size() } });
    return {};
}

} // namespace ward::instance
