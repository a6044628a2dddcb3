#pragma once

// Backup creation's member stage: every member read in order, digested, cut into blocks that a bounded pool of
// threads deflates in parallel (one deflate stream per member, as pigz makes it), and written in order onto the
// archive with its combined CRC-32. A member of one block is deflated whole by libdeflate, the blocks of a larger
// one by zlib. At most a fixed number of blocks are in memory; a cancel is seen between blocks.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>
#include <ward/core/backup/archive_format.h>
#include <ward/core/backup/creation.h>
#include <ward/core/error/core_error.h>
#include <ward/core/paths/pinned_tree.h>
#include "backup/deflated_zip_writer.h"
#include "backup/disk_read_back.h"
#include "backup/read_back_index.h"

namespace ward::core::backup {

/// Backup creation's refusals of what its walk over the world and config folders met.
inline constexpr paths::TreeFaultWords backup_tree_words {
    .link_or_mount = "{} is a junction, mount point, or symlink; refusing to archive data outside the instance tree",
    .not_regular = "{} is not a regular file; refusing to archive it",
    .changed = "{} changed while the backup was reading it (moved, replaced, or swapped for a link); refusing to archive data outside the instance tree",
};

/// The size of the blocks a member is cut into.
inline constexpr std::size_t deflate_block_bytes = 512 * 1024;

struct MemberDeflation {
    unsigned threads { 1 };
    std::function<void(std::size_t index, std::string const& name)> on_member {};
    ReadBackIndex* read_back { nullptr }; // When set, the pieces of each large member are kept there.
    DiskReadBackRun* reading { nullptr }; // When set, each member is handed to it once written, and the settled end.
};

/// Writes the members onto `writer` and answers their manifest entries in the same order.
CoreErrorOr<std::vector<BackupFile>> write_members(DeflatedZipWriter& writer, std::vector<ArchiveMember> const& members,
                                                   std::atomic<bool> const& cancel, MemberDeflation const& how);

/// Deflates `bytes` whole on the calling thread (libdeflate) and writes them as one member (the manifest).
CoreErrorOr<void> write_small_member(DeflatedZipWriter& writer, std::string const& name, std::span<unsigned char const> bytes);

} // namespace ward::core::backup
