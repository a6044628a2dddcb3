#pragma once

// The read-back of an archive creation just wrote, from the file itself, against what creation kept of it
// (read_back_index.h): every local header and the central directory must be the bytes that were written, and each
// member's deflate data must inflate to exactly the size and CRC-32 creation computed over the bytes it deflated.
// Members are read side by side on several threads, large ones in the pieces creation kept (each primed with the
// 32 KiB before it, and ending exactly where creation ended it), in the order they lie in the file. With
// `DiskPages::WrittenOutFirst` the calling thread writes the file out and drops it from the page cache a window at
// a time, and a piece is read only once the window holding its end is: what is inflated comes from the disk while
// the rest of the file is still being flushed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <ward/core/error/core_error.h>
#include "backup/read_back_index.h"

namespace ward::core::backup {

/// The words a failed verification's reason ends with.
inline constexpr std::string_view verification_failed = "; the archive failed verification and cannot be relied on";

enum class DiskPages {
    AsCached,        // Read the file as the page cache has it (its pages were dropped before, or it is a copy).
    WrittenOutFirst, // Write the file out and drop it from the cache, window by window, before reading it.
};

/// Reads the archive behind `fd` (named `archive_path` in failures) back on `threads` threads, running `beside` on
/// the calling thread meanwhile (after the write-out: the fsync), which then helps. Answers `beside`'s failure, or what was found: a
/// damaged member is InvalidSpec "<archive>: <member> could not be read back (<reason>)", a failing read Io.
CoreErrorOr<DiskReadBack> read_back_from_disk(int fd, std::filesystem::path const& archive_path, ReadBackIndex const& kept, unsigned threads,
                                              DiskPages pages, std::function<CoreErrorOr<void>()> const& beside = {});

/// Whether the read-back creation ran beside its flush stands for the file behind `fd`: the same device and inode,
/// unchanged since (status change time and size).
bool beside_flush_stands_for(ReadBackIndex const* kept, int fd);

/// What the read-back creation ran beside its flush found wrong with the file behind `fd`, when it stands for it:
/// the directory's fault, else the first member's in the archive's order (InvalidSpec ending in
/// `verification_failed`, or Io). Nothing when it found no fault, stands for another file, or did not run.
std::optional<CoreError> fault_found_beside_flush(ReadBackIndex const* kept, int fd);

} // namespace ward::core::backup
