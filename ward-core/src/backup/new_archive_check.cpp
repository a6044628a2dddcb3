#include <ward/core/backup/new_archive_check.h>

#include <cerrno>
#include <fmt/format.h>
#include <unistd.h>
#include <ward/core/backup/archive_verify.h>
#include <ward/rt/log.h>
#include "backup/log_target.h"

namespace ward::core::backup {

CoreErrorOr<void> verify_new_archive(std::filesystem::path const& archive)
{
    auto verified = verify_backup_archive(archive);
    if (verified)
        return {};
    auto const& failure = verified.error();
    rt::log::error(log_target, "the new archive did not read back intact; removing it before rotation could count it",
                   { { "archive", archive.string() }, { "error", failure.text() } });
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
        auto const removal = CoreError::io_errno(errno);
        rt::log::warn(log_target, "could not remove the damaged archive", { { "archive", archive.string() }, { "error", removal.text() } });
        return fail(CoreError::with_kind(failure.kind(), fmt::format(
            "the new backup {} did not read back intact ({}), and it could not be removed ({}), so delete it by hand; no older backup was rotated away, and the existing backups are untouched",
            archive.string(), failure.message(), removal.message())));
    }
    return fail(CoreError::with_kind(failure.kind(), fmt::format(
        "the new backup {} did not read back intact ({}), so it was removed and no older backup was rotated away; the existing backups are untouched",
        archive.string(), failure.message())));
}

} // namespace ward::core::backup
