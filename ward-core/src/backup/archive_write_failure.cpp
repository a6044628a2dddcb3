/*
 * Decides by the failure's recorded cause, not its text: only a full disk is rewrapped as a new io
 * error, which embeds the original message and passes on its errno.
 */
#include "backup/archive_write_failure.h"

#include <fmt/format.h>

namespace ward::core::backup {

CoreError archive_write_failure(CoreError failure, std::filesystem::path const& archive_folder)
{
    if (!failure.has_cause(ErrorCause::DiskFull))
        return failure;
    return CoreError::io(fmt::format("could not write the backup archive in {}: {}. Free up space on that drive, or choose another backup folder, "
                                     "and take the backup again; the older backups were kept.",
                             archive_folder.string(), failure.message()),
        failure.os_code());
}

} // namespace ward::core::backup
