/*
 * Turns the archives of a backup folder into a sorted list of records for one instance. The paths
 * are gathered first and handed to a cursor. Each archive is then opened and its manifest read to
 * build a record, while one that fails is logged and passed over. Sorting and filtering by
 * instance run once the cursor is spent.
 */
#include <ward/core/backup/listing.h>

#include <algorithm>
#include <ward/core/backup/rotation.h>
#include <ward/rt/log.h>
#include "backup/log_target.h"

namespace ward::core::backup {

namespace fs = std::filesystem;

namespace {

CoreErrorOr<BackupInfo> read_backup_info(fs::path const& path, HeldBackupFolder const* folder)
{
    auto archive = folder ? open_backup_archive(*folder, path) : open_backup_archive(path);
    if (!archive)
        return fail(std::move(archive).error());
    auto manifest = read_backup_manifest(*archive, path);
    if (!manifest)
        return fail(std::move(manifest).error());
    return backup_info_for_archive(path, *manifest, archive->file());
}

} // namespace

std::optional<fs::path> BackupListCursor::take_next()
{
    if (m_next >= m_paths.size())
        return std::nullopt;
    return m_paths[m_next++];
}

std::optional<BackupInfo> list_backups_next(BackupListCursor& cursor)
{
    // Goes on until an archive can be read, so an empty result means the cursor is spent, not that
    // one archive failed.
    while (auto path = cursor.take_next()) {
        auto info = read_backup_info(*path, cursor.folder());
        if (info)
            return std::move(*info);
        rt::log::warn(log_target, "skipping unreadable backup", { { "archive", path->string() }, { "error", info.error().text() } });
    }
    return std::nullopt;
}

namespace {

// Records whose manifest carries no instance id stay in the list.
std::vector<BackupInfo> list_through(BackupListCursor cursor, InstanceId const& instance)
{
    std::vector<BackupInfo> records;
    while (auto info = list_backups_next(cursor))
        records.push_back(std::move(*info));
    // The sort is stable, so archives that compare equal keep the cursor's order.
    std::stable_sort(records.begin(), records.end(), [](BackupInfo const& a, BackupInfo const& b) { return rotation_order(a, b) < 0; });
    // Another instance that once had this slug may have left archives here: they are never shown.
    std::erase_if(records, [&](BackupInfo const& info) { return info.instance_id && *info.instance_id != instance; });
    return records;
}

} // namespace

std::vector<BackupInfo> list_instance_backups(fs::path const& folder, InstanceId const& instance)
{
    return list_through(BackupListCursor { list_zip_files(folder) }, instance);
}

std::vector<BackupInfo> list_instance_backups(HeldBackupFolder const& folder, InstanceId const& instance)
{
    std::vector<fs::path> paths;
    for (auto const& name : folder.zip_names())
        paths.push_back(folder.path() / name);
    // The cursor points at the folder, which outlives it: list_through uses the cursor up before
    // this call returns.
    return list_through(BackupListCursor { std::move(paths), &folder }, instance);
}

} // namespace ward::core::backup
