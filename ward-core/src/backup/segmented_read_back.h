#pragma once

// The read-back of a large member of a new archive on several threads, from the pieces its creation kept
// (read_back_index.h): each piece's deflate data is read from the archive file and inflated on its own, primed with
// the kept 32 KiB before it, and must end exactly where creation ended it; the pieces' bytes are digested in order
// on the calling thread and their CRC-32s combined. At most `threads` + 2 pieces are in memory at once.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <ward/core/backup/archive_format.h>
#include <ward/core/error/core_error.h>
#include "backup/member_reader.h"
#include "backup/read_back_index.h"

namespace ward::core::backup {

/// Reads member `index` (named `name`) back as `read_member_digest` does, with the same failures: InvalidSpec
/// "<archive>: <member> could not be read back (<reason>)" for damaged data, one that does not break or end where
/// creation broke and ended it, or a central directory entry that differs from what was written; Io for a failing
/// read of the archive file.
CoreErrorOr<MemberDigest> read_member_in_segments(BackupArchive& archive, std::uint64_t index, std::string_view name,
                                                  std::filesystem::path const& archive_path, ReadBackMember const& kept, unsigned threads);

} // namespace ward::core::backup
