// The restore as one task: the checks that need no member bytes (format version, world name, identity, free
// space), the claim of the staging folder, then staging and the commit.

#include <ward/core/backup/restore.h>

#include <ward/core/backup/backup_folder.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/core/save/layout.h>
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>
#include <ward/rt/text.h>
#include "backup/log_target.h"
#include "backup/saturating_add.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {


// Shared by all restores in this process, so two that read the same clock value still get
// different staging names.
std::atomic<std::uint64_t> staging_counter { 0 };

// Adds up the sizes the manifest declares, before anything is written. The previous world is
// parked and not deleted, so its space is not counted as becoming free.
CoreErrorOr<void> check_free_space(std::vector<BackupFile> const& files, fs::path const& install_dir, fs::path const& archive, RestoreSeams const& seams)
{
    std::uint64_t needed = 0;
    for (auto const& file : files) {
        // Answering success here is deliberate: check_manifest applies the same cap later and its
        // refusal names the file, which is more use than a message about disk space.
        if (file.size > restore_file_cap)
            return {}; // Staging refuses that entry by name.
        // Saturating keeps a manifest with huge sizes from wrapping round to a small total that
        // would pass the check.
        needed = saturating_add(needed, file.size);
    }
    // Staging is claimed under this directory, so this is the volume that has to hold the
    // extracted files.
    auto saved = save::saved_dir(install_dir);
    auto volumes = seams.volumes ? seams.volumes() : save::mounted_volumes();
    auto volume = save::volume_for_path(volumes, saved);
    // An unknown volume is a warning and not a refusal; a disk that does fill up still fails the
    // writes or the syncfs in staging.
    if (!volume) {
        rt::log::warn(log_target, "could not identify the volume holding this instance's saves, so its free space was not checked before the restore",
                      { { "path", shown_path(saved) }, { "needed", needed } });
        return {};
    }
    auto const& [mount_point, available] = *volume;
    // An exact fit passes: with 500 bytes needed, 500 available is accepted and 499 is refused.
    if (available < needed)
        return fail(CoreError::invalid_spec(fmt::format(
            "Restore refused: not enough free disk space on {}. {} free, but restoring {} needs roughly {} for the world it holds. Free up space and try again; nothing was changed and the world now in place was not touched.",
            shown_path(mount_point), rt::byte_size_text(available), shown_path(archive), rt::byte_size_text(needed))));
    return {};
}

// A clock set before 1970 gives a negative count, which becomes 0 here instead of wrapping to a
// huge number. The value only helps make staging names distinct.
std::uint64_t nanoseconds_now()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// NB: canonical paths compare component by component; a textual prefix test would put ".../Saved2" inside ".../Saved".
CoreErrorOr<fs::path> claim_staging(fs::path const& install_dir, std::string const& stamp)
{
    // Staging lives in the same Saved tree as the live world because the commit moves by rename,
    // and a rename cannot cross file systems.
    auto saved = save::saved_dir(install_dir);
    std::error_code error;
    fs::create_directories(saved, error);
    if (error)
        return fail(CoreError::io(error));
    auto prefix = fmt::format(".ward-restore-{}-", stamp);
    for (unsigned attempt = 0; attempt < staging_claim_attempts; ++attempt) {
        // With stamp S, process 42, clock 1000 and counter 7 the name is
        // .ward-restore-S-42-1000-7. The counter moves on with each attempt, so a retry does not
        // ask for the same name again.
        auto name = fmt::format("{}{}-{}-{}", prefix, ::getpid(), nanoseconds_now(), staging_counter.fetch_add(1));
        auto staging = saved / name;
        // mkdir is the claim itself: it fails if anything already has the name, even a dangling
        // link, so success means this call made the folder. Mode 0700 keeps the extracted files
        // private to the account.
        if (::mkdir(staging.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return fail(CoreError::io_errno(errno));
        }
        // Both paths are resolved before they are compared, so a Saved directory reached through a
        // link is accepted as long as staging sits directly inside it. On each failure rmdir
        // suffices, as the folder is still empty.
        auto canonical_staging = fs::canonical(staging, error);
        if (error) {
            ::rmdir(staging.c_str());
            return fail(CoreError::io(error));
        }
        auto canonical_saved = fs::canonical(saved, error);
        if (error) {
            ::rmdir(staging.c_str());
            return fail(CoreError::io(error));
        }
        if (canonical_staging.parent_path() != canonical_saved) {
            ::rmdir(staging.c_str());
            return fail(CoreError::invalid_spec(fmt::format("{} did not stay inside {}; refusing to stage there", shown_path(staging), shown_path(saved))));
        }
        // The resolved path is handed on, so staging and commit work from a path that held no
        // links when it was checked.
        return canonical_staging;
    }
    return fail(save::io_error_from_string(fmt::format("could not claim a staging directory under {} after {} attempts", shown_path(saved), staging_claim_attempts)));
}

} // namespace

// A different slug or a different live world is a refusal; a different instance id under the same
// slug is only a warning, and a manifest without an id skips that check.
CoreErrorOr<void> check_restore_identity(BackupManifest const& manifest, InstanceSpec const& spec, fs::path const& archive)
{
    if (manifest.slug != spec.slug)
        return fail(CoreError::invalid_spec(fmt::format(
            "{} was taken from instance {}, not {}; refusing to restore it here — it would leave a second world directory under Pal/Saved/SaveGames/0/ and silently disable every later backup of {}",
            shown_path(archive), escape_controls(manifest.slug), spec.slug, spec.slug)));
    if (manifest.instance_id && *manifest.instance_id != spec.id)
        rt::log::warn(log_target,
                      "this archive was taken from a different instance that used the same slug; the slug was reused, so matching names do not mean matching servers. Restoring it puts that instance's world here. Rotation keys on the id, so this archive will not be counted among this instance's retained backups either.",
                      { { "archive", shown_path(archive) }, { "taken_from", manifest.instance_id->text() }, { "restoring_into", spec.id.text() }, { "slug", spec.slug } });
    // Two layers: the outer one is a failed lookup, the inner one is empty when no world is
    // present.
    auto live = save::backup_world_name(spec.install_dir);
    if (!live)
        return fail(std::move(live).error());
    // With live world A, an archive of A passes and the commit parks the old A, while an archive
    // of B is refused. An install with no world accepts either.
    if (*live && **live != manifest.world_guid) {
        auto root = save::backup_save_games_root(spec.install_dir);
        return fail(CoreError::invalid_spec(fmt::format(
            "{0} already holds a different world ({1}); {2} restores {3} instead, which would leave two world directories there — the server would keep booting {1}, and every later backup would refuse to run. Park or remove the existing world first.",
            shown_path(root), escape_controls(**live), shown_path(archive), escape_controls(manifest.world_guid))));
    }
    return {};
}

// The checks run before the staging folder is claimed, so a refusal from them leaves nothing to
// clean up. Once the claim succeeds, every path out removes staging.
CoreErrorOr<RestoreReport> run_restore_task(fs::path const& archive_path, InstanceSpec const& spec, RestoreSeams const& seams)
{
    // An archive in a folder another account can change may have been planted there: it is never read. The folder
    // judged is held, and the archive is opened from it, so a folder exchanged after the check is never read either.
    auto folder = hold_archive_folder(archive_path);
    if (!folder)
        return fail(std::move(folder).error());
    auto archive = open_backup_archive(*folder, archive_path);
    if (!archive)
        return fail(std::move(archive).error());
    auto manifest = read_backup_manifest(*archive, archive_path);
    if (!manifest)
        return fail(std::move(manifest).error());
    // Checked before the other manifest fields are relied on, since a newer format may give them
    // another meaning. A version equal to the highest restorable one passes.
    if (manifest->schema_version > highest_restorable_schema)
        return fail(CoreError::invalid_spec(fmt::format(
            "Restore refused: {} was created by a newer Hostwarden (backup format {}, this build reads up to {}). The archive is fine — install that version of Hostwarden, or a newer one, and restore it from there. Nothing was changed and the world now in place was not touched.",
            shown_path(archive_path), manifest->schema_version, highest_restorable_schema)));
    // The world name becomes a directory name in the commit, so it has to be validated before any
    // path is built from it.
    if (auto valid = save::validate_world_guid(manifest->world_guid, archive_path); !valid)
        return fail(std::move(valid).error());
    if (auto identity = check_restore_identity(*manifest, spec, archive_path); !identity)
        return fail(std::move(identity).error());
    if (auto space = check_free_space(manifest->files, spec.install_dir, archive_path, seams); !space)
        return fail(std::move(space).error());

    // One stamp goes into the staging, parked and undo names, so the folders of one restore can be
    // matched to each other.
    auto stamp = save::format_utc_stamp(seams.now.value_or(save::now_file_time()));
    auto staging = claim_staging(spec.install_dir, stamp);
    if (!staging)
        return fail(std::move(staging).error());

    // The live world is untouched until this succeeds: the members are written to staging and
    // compared with the manifest's digests and sizes first.
    auto verified = stage_and_verify_restore(*archive, archive_path, manifest->files, *staging, seams);
    if (!verified) {
        remove_restore_staging(*staging);
        return fail(std::move(verified).error());
    }
    rt::log::info(log_target, "backup verified; committing the restore", { { "archive", shown_path(archive_path) }, { "files_verified", *verified } });
    if (seams.on_step)
        seams.on_step(RestoreStep::Staged);
    auto committed = commit_restore(*staging, spec.install_dir, manifest->world_guid, stamp, seams);
    // Done before the commit's result is looked at, so a failed commit does not leave the
    // extracted copy behind. The parked world is not under staging and is unaffected.
    remove_restore_staging(*staging);
    if (!committed)
        return fail(std::move(committed).error());
    return RestoreReport { *verified, manifest->world_guid, std::move(committed->pre_restore_dir), std::move(committed->restored_config_dir) };
}

} // namespace ward::core::backup
