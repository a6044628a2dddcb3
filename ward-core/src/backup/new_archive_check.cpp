#include <ward/core/backup/new_archive_check.h>

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <ward/core/backup/archive_verify.h>
#include <ward/core/save/quote.h>
#include <ward/core/backup/backup_folder.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
#include "backup/disk_read_back.h"
#include "backup/log_target.h"

namespace ward::core::backup {

namespace {

// Drops the archive's pages from the cache so the read-back proves what the disk holds, not what was written to
// memory. The pages are flushed first: the kernel keeps dirty pages whatever it is told.
void drop_cached_pages(int fd, std::filesystem::path const& archive)
{
    if (::fdatasync(fd) != 0) {
        rt::log::warn(log_target, "could not flush the new archive before reading it back", { { "archive", shown_path(archive) }, { "error", CoreError::io_errno(errno).text() } });
        return;
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// The new archive read back from the folder it was written to: the one creation held, else the folder judged again.
CoreErrorOr<ArchiveVerification> read_back(BackupInfo const& written, HeldBackupFolder const& folder)
{
    auto file = folder.open_archive(written.path);
    if (!file)
        return fail(std::move(file).error());
    // What the read-back beside the flush found is reported before libzip meets it in its own words.
    if (auto fault = fault_found_beside_flush(written.read_back.get(), file->get()))
        return fail(std::move(*fault));
    drop_cached_pages(file->get(), written.path);
    auto archive = open_backup_archive(std::move(*file), written.path);
    if (!archive)
        return fail(std::move(archive).error());
    return verify_backup_archive(*archive, written.path, written.read_back.get(), KeptReadBack::TakeBesideFlush);
}

} // namespace

CoreErrorOr<void> verify_new_archive(std::filesystem::path const& archive)
{
    BackupInfo found;
    found.path = archive;
    return verify_new_archive(found);
}

CoreErrorOr<void> verify_new_archive(BackupInfo const& written)
{
    auto const& archive = written.path;
    std::shared_ptr<HeldBackupFolder const> folder = written.folder;
    if (!folder) {
        auto held = hold_archive_folder(archive);
        if (!held)
            return fail(std::move(held).error());
        folder = std::make_shared<HeldBackupFolder const>(std::move(*held));
    }
    auto verified = read_back(written, *folder);
    if (verified)
        return {};
    auto const& failure = verified.error();
    rt::log::error(log_target, "the new archive did not read back intact; removing it before rotation could count it",
                   { { "archive", shown_path(archive) }, { "error", failure.text() } });
    if (auto removed = folder->remove(archive.filename().string()); !removed) {
        auto const removal = std::move(removed).error();
        rt::log::warn(log_target, "could not remove the damaged archive", { { "archive", shown_path(archive) }, { "error", removal.text() } });
        return fail(CoreError::with_kind(failure.kind(), fmt::format(
            "the new backup {} did not read back intact ({}), and it could not be removed ({}), so delete it by hand; no older backup was rotated away, and the existing backups are untouched",
            shown_path(archive), failure.message(), removal.message())));
    }
    return fail(CoreError::with_kind(failure.kind(), fmt::format(
        "the new backup {} did not read back intact ({}), so it was removed and no older backup was rotated away; the existing backups are untouched",
        shown_path(archive), failure.message())));
}

} // namespace ward::core::backup
