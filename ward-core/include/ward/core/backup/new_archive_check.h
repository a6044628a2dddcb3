#pragma once

// The check every new archive passes before rotation may delete an older one: each member is read back, inflated
// and compared with its manifest digest, or, for the archive creation just answered, with the CRC-32 and size
// creation computed over the bytes it digested. Inspection reads only the directories, and an archive whose
// deflated data is damaged passes it; were rotation to run then, it could delete the last intact copies of the
// world. A new archive that fails is removed, so nothing later counts it as a backup. Synchronous file work: run
// it on the blocking pool.

#include <filesystem>
#include <ward/core/backup/archive_format.h>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

/// Verifies the archive just written. On failure the archive is removed and the error, of the verifier's kind,
/// says so and that no older backup was rotated away.
CoreErrorOr<void> verify_new_archive(std::filesystem::path const& archive);
/// The same for the archive creation just answered (`BackupInfo::read_back`): what creation's read-back beside its
/// flush found stands for that very file, unchanged since its rename; any other file under the name is read again
/// against creation's record. Large members are inflated in the pieces creation kept, which prove the same bytes
/// as one inflate from the start.
CoreErrorOr<void> verify_new_archive(BackupInfo const& written);

} // namespace ward::core::backup
