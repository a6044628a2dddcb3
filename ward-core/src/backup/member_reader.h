#pragma once

// Reading one archive member back: inflated by libzip, 64 KiB at a time, through a SHA-256 digest and a byte
// count, never more than a given number of bytes, each chunk handed to a sink (a file being written, or nothing).
// A small member is inflated whole by libdeflate when the caller lends a `WholeMemberInflater` and the member
// inflates cleanly; otherwise, and for a larger member, libzip streams it. A large member is inflated on the
// caller's thread while its digest and sink run on a second one; the sink must then be callable from that thread.
// The verifier and the restore's staging read every member through this one path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <ward/core/backup/archive_format.h>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

inline constexpr std::size_t member_chunk_bytes = 65536;
// Past this many bytes a member's digest and sink run on a second thread beside its inflate (`ChunkPipeline`).
inline constexpr std::uint64_t pipelined_member_bytes = 16777216;

/// What was read of a member: its byte count and the 64 lower-case hex digits of their SHA-256.
struct MemberDigest {
    std::uint64_t bytes { 0 };
    std::string sha256;
};

class WholeMemberInflater;

/// Takes each chunk as it is read; an empty sink discards the bytes.
using MemberSink = std::function<CoreErrorOr<void>(std::span<unsigned char const> chunk)>;

/// The member's name as the central directory holds it (raw bytes), or the reader's failure.
CoreErrorOr<std::string> archive_member_name(BackupArchive& archive, std::uint64_t index, std::filesystem::path const& archive_path);

/// Whose words a member that cannot be read is reported in: the verification's (a damaged archive), or the
/// restore's (a failed read while extracting).
enum class MemberReadFor { ReadBack, Extract };

/// Opens member `index` and reads at most `limit` bytes of it through the digest into `sink`, in chunks of at most
/// `member_chunk_bytes`. A member that cannot be opened (encryption, a damaged local header) fails as InvalidSpec
/// "<archive>: <member> could not be read back (<libzip's message>)"; so does damaged data (bad CRC, broken deflate
/// data) for `ReadBack`, while for `Extract` it is Io "<archive>: <member> could not be extracted (<libzip's
/// message>); nothing has been restored"; a failing read of the archive file as Io; a failing sink with its own
/// error. `whole`, one per thread, lets a small member be inflated in one call.
CoreErrorOr<MemberDigest> read_member_digest(BackupArchive& archive, std::uint64_t index, std::string_view name,
                                             std::filesystem::path const& archive_path, std::uint64_t limit, MemberSink const& sink,
                                             WholeMemberInflater* whole = nullptr, MemberReadFor purpose = MemberReadFor::ReadBack);

/// The number of members in the central directory.
std::uint64_t archive_member_count(BackupArchive& archive);

/// True when the member's attributes record a symbolic link (a Unix mode of S_IFLNK), whose bytes are its target.
bool archive_member_is_link(BackupArchive& archive, std::uint64_t index);

/// True for the names a walk over the members skips: "manifest.json" and directory entries.
bool is_skipped_member(std::string_view name);

} // namespace ward::core::backup
