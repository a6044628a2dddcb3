// The commit of a restore: renames inside the install's own Pal/Saved tree, each one refusing to replace
// anything, so the swap is quick, copies nothing, and a failure or a kill between two renames leaves a whole world
// under a name the start-up load understands.

#include <ward/core/backup/restore.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/core/save/free_name.h>
#include <ward/core/save/layout.h>
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>
#include <ward/rt/rename_no_replace.h>
#include "backup/log_target.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symlink counts as present even when its target is missing. commit_restore then
// moves or clears the link itself and leaves whatever it points at alone.
bool exists_unfollowed(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0; // A failing probe counts as nothing there.
}

// A symlink to a directory answers false here, so a staged world or config that is really a link
// is not moved into the live tree.
bool is_directory_unfollowed(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Failures are ignored: the renames have happened, and a folder that cannot be flushed is no reason to undo them.
void flush_directory(fs::path const& directory)
{
    // A rename changes directory entries, and fsync on the directory is what makes those durable.
    // The file contents were already put on the disk by the syncfs that ends staging.
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

} // namespace

// Works in the order park, swap, name the undo, place the config. Failures up to and including the
// swap are returned as errors; after the swap the new world is live, so later failures are logged
// and the outcome is still a success.
CoreErrorOr<CommitOutcome> commit_restore(fs::path const& staging, fs::path const& install_dir, std::string_view world_guid, std::string_view stamp,
                                          RestoreSeams const& seams)
{
    // The seam stands in for every rename below, the rollback included. The result is an error
    // code, so a branch on it is taken when the rename failed.
    auto rename = [&](fs::path const& from, fs::path const& to) { return seams.rename ? seams.rename(from, to) : rt::rename_no_replace(from, to); };
    auto step = [&](RestoreStep done) {
        if (seams.on_step)
            seams.on_step(done);
    };

    // Checked before the live world is touched, so an archive without a world cannot lead to the
    // current one being parked with nothing to take its place.
    auto staged_world = staging / "world";
    if (!is_directory_unfollowed(staged_world))
        return fail(CoreError::invalid_spec(fmt::format("the archive holds no {}/ tree; refusing to restore", "world")));
    auto world_root = save::backup_save_games_root(install_dir);
    std::error_code error;
    fs::create_directories(world_root, error);
    if (error)
        return fail(CoreError::io(error));
    auto live = world_root / std::string(world_guid);

    // Stays empty when there was no live world. The rollback and the undo naming below both depend
    // on it.
    std::optional<fs::path> parked;
    if (exists_unfollowed(live)) {
        // For world ABC and stamp S the name asked for is built from ABC.pre-restore-S. Parking
        // has to come first, because the swap refuses to replace a world still standing at the
        // live name.
        auto name = save::free_name_under(world_root, fmt::format("{}.pre-restore-{}", world_guid, stamp));
        if (!name)
            return fail(std::move(name).error());
        if (auto failed = rename(live, *name))
            return fail(CoreError::io(failed));
        parked = std::move(*name);
        rt::log::info(log_target, "previous world parked", { { "parked", shown_path(*parked) } });
        step(RestoreStep::Parked);
    }

    // With nothing parked, a failed swap leaves no world to put back, so the error is returned at
    // once.
    if (auto failed = rename(staged_world, live)) {
        auto first = CoreError::io(failed);
        if (!parked)
            return fail(std::move(first));
        // If the rollback fails as well, no world stands at the live name, so the message carries
        // both paths the operator needs to rename it back.
        if (auto rollback = rename(*parked, live))
            return fail(save::io_error_from_string(fmt::format("the restore failed ({}) and rolling back failed too ({}); the previous world is intact at {} and must be renamed to {} by hand",
                                                               first.text(), CoreError::io(rollback).message(), shown_path(*parked), shown_path(live))));
        rt::log::warn(log_target, "the restore failed; the previous world was put back", { { "world", shown_path(live) } });
        // A rollback that worked still reports the swap's own error, because the restore did not
        // happen.
        return fail(std::move(first));
    }
    step(RestoreStep::Swapped);
    // The park and the swap both changed entries of this directory, so one flush covers the two.
    flush_directory(world_root);

    CommitOutcome outcome;
    if (parked) {
        // The parked world gets the restore-undo name only after the swap, so that name marks a
        // restore that went through, while pre-restore is also what an interrupted one leaves
        // behind.
        auto undo = save::free_name_under(world_root, fmt::format("{}.restore-undo-{}", world_guid, stamp));
        std::optional<CoreError> undo_failure;
        if (!undo)
            undo_failure = std::move(undo).error();
        else if (auto failed = rename(*parked, *undo))
            undo_failure = CoreError::io(failed);
        if (undo_failure) {
            rt::log::warn(log_target,
                          "the restore succeeded but the parked world could not be renamed to its undo name; it stays where it is and is still excluded from both world-finders",
                          { { "parked", parked->string() }, { "error", *undo_failure } });
            // The outcome names the folder where the previous world really is, whichever of the
            // two names it ended up with.
            outcome.pre_restore_dir = std::move(parked);
        } else {
            rt::log::info(log_target, "the restore succeeded; the previous world is kept as the operator's undo", { { "undo", shown_path(*undo) } });
            outcome.pre_restore_dir = std::move(*undo);
            step(RestoreStep::UndoNamed);
        }
        flush_directory(world_root);
    }

    auto staged_config = staging / "config";
    if (is_directory_unfollowed(staged_config)) {
        auto target = save::saved_dir(install_dir) / "Config" / std::string(restored_config_name);
        bool cleared = true;
        // The rename below will not replace an earlier restored config, so that one is removed
        // first. If it cannot be removed, the placing is skipped and the restore still counts.
        if (exists_unfollowed(target)) {
            fs::remove_all(target, error);
            if (error) {
                rt::log::warn(log_target, "could not clear the previous .restored-config", { { "path", shown_path(target) }, { "error", CoreError::io(error) } });
                cleared = false;
            }
        }
        if (cleared) {
            fs::create_directories(target.parent_path(), error);
            // A failure to make the parent folder skips the rename and is reported in its place.
            // The rename keeps the modes given in staging, so the config stays readable by its
            // owner alone.
            if (auto failed = error ? error : rename(staged_config, target)) {
                rt::log::warn(log_target, "the world was restored but its config files could not be placed", { { "error", CoreError::io(failed) } });
            } else {
                rt::log::info(log_target, "the archive's config files were placed alongside the live config directory; nothing the server reads was overwritten",
                              { { "restored", shown_path(target) }, { "live", save::server_config_dir(install_dir).string() } });
                outcome.restored_config_dir = std::move(target);
                step(RestoreStep::ConfigPlaced);
            }
        }
    }
    return outcome;
}

// Runs after failed and successful restores alike. After a commit the moved trees are no longer
// under staging, so they are not deleted with it; a failure here is only logged because the result
// is already settled.
void remove_restore_staging(fs::path const& staging)
{
    std::error_code error;
    fs::remove_all(staging, error);
    if (error)
        rt::log::warn(log_target, "could not clean up the restore staging directory", { { "path", shown_path(staging) }, { "error", CoreError::io(error) } });
}

} // namespace ward::core::backup
