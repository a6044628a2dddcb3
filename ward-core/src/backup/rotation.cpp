/*
 * Thins out one instance's backup archives to the newest `keep_last`, and separately lists a
 * folder's zip files in sorted order. `rotate_backups` holds the folder, has `rotation_candidates`
 * open and inspect the archives, sorts the accepted ones with `rotation_order` and works out how
 * many to drop. Before deleting it compares world sizes and may refuse, which comes back in the
 * outcome's `refused` field and not as an error. Opening and removing both go through the held
 * folder. An archive whose manifest does not tie it to this instance is neither counted nor
 * deleted.
 */
#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <unistd.h>
#include <ward/core/backup/backup_folder.h>
#include <ward/core/backup/rotation.h>
#include "backup/zip_listing.h"
#include "save/folder_entries.h"
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>
#include "backup/log_target.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

// Saturates where a plain cast would wrap: 4294967296 gives 4294967295 and not 0.
std::uint32_t capped_u32(std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }

// A failure to open or inspect comes back as a value, so the caller can pass over one damaged
// archive and go on with the rest.
CoreErrorOr<InspectedArchive> inspect_held_archive(HeldBackupFolder const& folder, fs::path const& archive)
{
    auto opened = open_backup_archive(folder, archive);
    if (!opened)
        return fail(std::move(opened).error());
    return inspect_backup_archive(*opened, archive, save::now_file_time());
}

// The counted archives of this instance, each passed-over path logged with its reason.
std::vector<InspectedArchive> rotation_candidates(HeldBackupFolder const& folder, std::string const& prefix, BackupInstance const& instance)
{
    std::vector<InspectedArchive> candidates;
    for (auto const& name : folder.zip_names()) {
        auto const path = folder.path() / name;
        // The name is a cheap first filter that spares opening foreign zips, but it cannot settle
        // ownership. If one slug is `a` and another `a_b`, the prefix built for `a` also matches
        // the other's archives, which is why the manifest is compared further down.
        if (name.empty() || !is_valid_utf8(name) || !name.starts_with(prefix)) {
            rt::log::debug(log_target, "not an archive this engine named; rotation will not touch it", { { "archive", shown_path(path) } });
            continue;
        }
        auto inspected = inspect_held_archive(folder, path);
        if (!inspected) {
            rt::log::warn(log_target, "unreadable or damaged archive; rotation will neither count nor delete it", { { "archive", shown_path(path) }, { "error", inspected.error().text() } });
            continue;
        }
        auto const& info = inspected->info;
        // Must stay ahead of the next test, which dereferences the optional id.
        if (!info.instance_id) {
            rt::log::debug(log_target, "written before backup manifests carried an instance id, so nothing says which server it came from; rotation will neither count nor delete it",
                           { { "archive", shown_path(path) } });
            continue;
        }
        if (info.slug != instance.slug || *info.instance_id != instance.id) {
            rt::log::debug(log_target, "taken from a different instance that shared this folder name; rotation will neither count nor delete it",
                           { { "archive", shown_path(path) }, { "manifest_slug", info.slug }, { "manifest_instance", info.instance_id->text() } });
            continue;
        }
        candidates.push_back(std::move(*inspected));
    }
    return candidates;
}

} // namespace

std::vector<fs::path> list_zip_files(fs::path const& folder, save::EntryStream& entries)
{
    std::vector<fs::path> paths;
    for (auto const& name : save::readable_entry_names(entries)) {
        auto path = folder / name;
        std::error_code type_error;
        // With an error_code the query does not throw, so an entry that vanished since the listing
        // is skipped. Links are followed: one that leads to a regular file passes.
        if (!fs::is_regular_file(path, type_error) || type_error)
            continue;
        // The match is exact: `a.ZIP` is skipped, and so is a file named just `.zip`, whose
        // extension is empty.
        if (path.extension() == ".zip")
            paths.push_back(std::move(path));
    }
    std::stable_sort(paths.begin(), paths.end());
    return paths;
}

std::vector<fs::path> list_zip_files(fs::path const& folder)
{
    auto entries = save::open_entry_stream(folder);
    // A folder that cannot be opened gives the same empty list as one without zips.
    if (!entries)
        return {};
    return list_zip_files(folder, **entries);
}

// Oldest first by creation time; ties go to the stem, then to the suffix as a value of its own,
// then to the whole path, so the order does not depend on how the directory was listed.
std::strong_ordering rotation_order(BackupInfo const& a, BackupInfo const& b)
{
    if (auto c = a.created_utc_ms <=> b.created_utc_ms; c != 0)
        return c;
    auto [stem_a, suffix_a] = split_name_suffix(a.path);
    auto [stem_b, suffix_b] = split_name_suffix(b.path);
    if (auto c = stem_a.compare(stem_b); c != 0)
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = suffix_a <=> suffix_b; c != 0)
        return c;
    auto c = a.path.compare(b.path);
    return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering rotation_order(InspectedArchive const& a, InspectedArchive const& b) { return rotation_order(a.info, b.info); }

CoreErrorOr<RotationOutcome> rotate_backups(fs::path const& backup_root, BackupInstance const& instance, std::uint32_t keep_last, fs::path const& new_archive)
{
    RotationOutcome outcome;
    if (keep_last == 0) {
        rt::log::debug(log_target, "rotation disabled (keep_last = 0)", { { "slug", instance.slug } });
        return outcome;
    }
    // What is counted and deleted is what lies in the folder judged here, whatever its name points to meanwhile.
    auto held = hold_backup_folder(backup_root, instance.slug, MissingFolder::Pass);
    if (!held)
        return fail(std::move(held).error());
    // No folder means nothing to rotate: an empty outcome, not an error.
    if (!*held)
        return outcome;
    auto const& folder = **held;
    auto candidates = rotation_candidates(folder, fmt::format("{}{}_", archive_name_prefix, instance.slug), instance);
    // Ascending order is what the rest relies on: `back()` is the newest and deletion starts at
    // index 0.
    std::stable_sort(candidates.begin(), candidates.end(), [](auto const& a, auto const& b) { return rotation_order(a, b) < 0; });

    // The new archive is found by path and not by position, since a clock set back could sort it
    // among the older ones. The comparison is of path text, so `new_archive` must be spelled as
    // the folder's path plus the file name.
    auto found = std::find_if(candidates.begin(), candidates.end(), [&](auto const& c) { return c.info.path.compare(new_archive) == 0; });
    std::uint64_t newest_world = 0;
    std::vector<InspectedArchive> others;
    std::int64_t to_delete = 0;
    std::size_t keeping = 0;
    if (found != candidates.end()) {
        // From here on `candidates` is the list without the new archive.
        newest_world = found->world_bytes;
        candidates.erase(found);
        others = candidates;
        // Signed, so that having too few archives gives a negative count and not a huge one. With
        // 5 others and `keep_last` 3 this is 5 + 1 - 3 = 3, leaving 2 others beside the new
        // archive; with 1 other it is -1 and nothing happens.
        to_delete = static_cast<std::int64_t>(others.size()) + 1 - static_cast<std::int64_t>(keep_last);
        keeping = others.size();
    } else {
        if (candidates.empty())
            return outcome;
        newest_world = candidates.back().world_bytes;
        others.assign(candidates.begin(), candidates.end() - 1);
        to_delete = static_cast<std::int64_t>(candidates.size()) - static_cast<std::int64_t>(keep_last);
        keeping = candidates.size();
    }
    if (to_delete <= 0)
        return outcome;

    std::uint64_t largest = 0;
    for (auto const& other : others)
        largest = std::max(largest, other.world_bytes);
    // The newest world is scaled up instead of dividing the largest, which avoids rounding. The
    // 2^62 bound comes first because the product could wrap for huge sizes; a world that large
    // skips the refusal.
    if (largest > 0 && newest_world < (1ULL << 62) && rotation_refusal_ratio * newest_world < largest) {
        rt::log::warn(log_target,
                      fmt::format("REFUSING TO ROTATE: the newest backup's world is less than 1/{} the size of the largest world already backed up, which is what a world the server regenerated after the real one was lost looks like. Every older backup is being kept beyond keep_last rather than deleted. Check whether Pal/Saved/SaveGames/0/ still holds the world you expect before removing any of them by hand.",
                                  rotation_refusal_ratio),
                      { { "slug", instance.slug }, { "incoming_world_bytes", newest_world }, { "largest_world_bytes", largest }, { "keep_last", keep_last }, { "keeping", keeping } });
        outcome.refused = RotationRefusal { newest_world, largest, capped_u32(static_cast<std::uint64_t>(to_delete)), keep_last };
        return outcome;
    }

    // Deletion runs oldest first over the sorted list: without the new archive when it was found, else over every
    // candidate (then the count leaves at least keep_last ≥ 1 in place, so the newest is never deleted).
    for (std::int64_t i = 0; i < to_delete && static_cast<std::size_t>(i) < candidates.size(); ++i) {
        auto const& path = candidates[static_cast<std::size_t>(i)].info.path;
        // The bare file name is removed within the held folder. The first failure ends the run
        // with its error, and archives removed before it stay removed.
        if (auto removed = folder.remove(path.filename().string()); !removed)
            return fail(std::move(removed).error());
        rt::log::info(log_target, "rotated out an old backup", { { "archive", shown_path(path) } });
        outcome.deleted.push_back(path);
    }
    return outcome;
}

} // namespace ward::core::backup
