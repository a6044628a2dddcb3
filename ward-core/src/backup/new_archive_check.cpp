#include <ward/core/backup/new_archive_check.h>

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <ward/core/backup/archive_verify.h>
#include <ward/core/save/quote.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
#include "backup/log_target.h"

namespace ward::core::backup {

namespace {

// Drops the archive's pages from the cache so the read-back proves what the disk holds, not what was written to
// memory. The pages are flushed first: the kernel keeps dirty pages whatever it is told.
void drop_cached_pages(std::filesystem::path const& archive)
{
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; // The verification reports the file it cannot open.
    rt::UniqueFd closer { fd };
    if (::fdatasync(fd) != 0) {
        rt::log::warn(log_target, "could not flush the new archive before reading it back", { { "archive", shown_path(archive) }, { "error", CoreError::io_errno(errno).text() } });
        return;
    }
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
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
    drop_cached_pages(archive);
    auto verified = verify_backup_archive(archive, written.read_back.get());
    if (verified)
        return {};
    auto const& failure = verified.error();
    rt::log::error(log_target, "the new archive did not read back intact; removing it before rotation could count it",
                   { { "archive", shown_path(archive) }, { "error", failure.text() } });
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
        auto const removal = CoreError::io_errno(errno);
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
