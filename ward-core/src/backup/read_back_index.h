#pragma once

// What backup creation keeps in memory so that its read-back can inflate a large member on every core instead of
// one. On several threads every 512 KiB block of a member ends with a sync flush: a byte-aligned boundary between
// deflate blocks, where an inflater holds nothing but the last 32 KiB it produced. Creation keeps, every few
// blocks, where such a boundary lies in the member's deflate data and in its inflated bytes, and the 32 KiB of the
// source before it. The read-back inflates each piece from the disk primed with the kept bytes before it, and checks
// that the piece ends exactly at its boundary (no final block, no bits left over) with exactly the kept bytes: so,
// piece by piece, it produces what one inflate from the start produces (what `unzip` does). Nothing of this is
// written to the archive; an archive read back without it is inflated in order, as any other.
//
// Creation also keeps what it wrote besides the deflate data (every local header and the central directory, as
// bytes) and, for every member, the CRC-32 and size it computed over the very buffers it digested and deflated.
// The read-back of a new archive proves the file on the disk holds exactly those bytes and that each member's data
// inflates to exactly that CRC-32 and size; the SHA-256 recorded in the manifest is taken once, at creation
// (docs/decisions/2026-12-24-read-back-by-crc.md).

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

/// One piece of a member: where it ends in the deflate data and in the inflated bytes (both counted from the
/// member's start), and the last 32 KiB of its inflated bytes (empty for the member's last piece).
struct ReadBackSegment {
    std::uint64_t compressed_end { 0 };
    std::uint64_t inflated_end { 0 };
    std::vector<unsigned char> tail;
};

struct ReadBackMember {
    std::uint64_t data_offset { 0 }; // Where the member's deflate data starts in the archive file.
    std::uint64_t compressed_size { 0 };
    std::uint64_t size { 0 };
    std::uint32_t crc { 0 };
    std::vector<ReadBackSegment> segments; // At least two: a member of one piece is not kept.
};

/// One member as the writer put it on the file.
struct WrittenMember {
    std::string name;
    std::uint64_t header_offset { 0 };
    std::vector<unsigned char> local_header; // The completed local header; the deflate data follows it.
    std::uint64_t compressed_size { 0 };
    std::uint64_t size { 0 };
    std::uint32_t crc { 0 }; // Of the inflated bytes, as creation computed it.
    std::uint64_t data_offset() const { return header_offset + local_header.size(); }
};

struct WrittenArchive {
    std::vector<WrittenMember> members; // In the archive's order, the manifest included.
    std::uint64_t directory_offset { 0 };
    std::vector<unsigned char> directory; // The central directory and its end records, up to the file's end.
};

/// What a read-back of the file found: for each written member (in the same order) nothing, or why it does not
/// hold what was written; the same for the directory; and which file was read, as it was then (its status change
/// time and size once it was renamed into place: a later write changes the time, finer than the clock's tick once
/// the time has been read).
struct DiskReadBack {
    dev_t device { 0 };
    ino_t inode { 0 };
    timespec changed {};
    off_t size { 0 };
    std::vector<std::optional<CoreError>> members;
    std::optional<CoreError> directory;
    std::uint32_t members_in_pieces { 0 };
    std::uint32_t stretches_read_directly { 0 }; // Read around the page cache, which kept a page it was told to drop.
};

struct ReadBackIndex {
    std::map<std::string, ReadBackMember> members; // By member name.
    WrittenArchive written;
    std::optional<DiskReadBack> beside_flush; // The read-back creation ran while it flushed the archive.
};

/// Members smaller than this are read back whole: the members themselves are read in parallel.
inline constexpr std::uint64_t segmented_member_bytes = 16777216;
/// A piece is at least this many blocks, and a member at most this many pieces, so at most 8 MiB of kept bytes
/// per member; all members together keep at most `read_back_tail_budget` bytes (later ones are read back whole).
inline constexpr std::size_t blocks_per_segment = 4;
inline constexpr std::size_t max_segments_per_member = 256;
inline constexpr std::size_t read_back_tail_budget = 64U << 20;

} // namespace ward::core::backup
