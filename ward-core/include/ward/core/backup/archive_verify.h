#pragma once

// Reading a whole backup archive back before anything relies on it: every member inflated and checked against the
// size and SHA-256 its manifest vouches for, or, for an archive just created, against the size and CRC-32 creation
// computed over the same bytes it digested for the manifest (docs/decisions/2026-12-24-read-back-by-crc.md). Inspection (archive_format.h) trusts the central directory; a
// member whose deflated bytes are damaged passes it and fails here. Synchronous file work: run it on the blocking
// pool.

#include <cstdint>
#include <filesystem>
#include <ward/core/backup/archive_format.h>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

/// What a verification read back.
struct ArchiveVerification {
    std::uint32_t files_verified { 0 }; // Members other than "manifest.json" and directory entries.
    std::uint64_t bytes_verified { 0 };
    std::uint32_t members_in_pieces { 0 }; // Large members inflated on several threads from what creation kept.
};

struct ReadBackIndex;

/// Succeeds when every file member is listed once in "manifest.json", inflates without error, and has exactly its
/// listed size and lower-case SHA-256, and every listed file is in the archive. Each failure is InvalidSpec with a
/// sentence naming the archive and the member (Io when the archive file cannot be read). Opening the archive and
/// reading its manifest fail as `open_backup_archive` and `read_backup_manifest` do.
CoreErrorOr<ArchiveVerification> verify_backup_archive(std::filesystem::path const& archive);

/// The same check of an archive just created, against what creation kept of it (`BackupInfo::read_back`): every
/// byte it wrote besides the deflate data must be on the file as written, and each member must inflate to exactly
/// the size and CRC-32 creation computed over the bytes it also digested; members are read side by side, large
/// ones in the pieces creation kept, each checked to break and end exactly where creation broke and ended it. The
/// manifest's SHA-256s are not computed again: they were taken from those same bytes. Null or an empty index
/// reads every member against its manifest digest, as above.
CoreErrorOr<ArchiveVerification> verify_backup_archive(std::filesystem::path const& archive, ReadBackIndex const* kept);

/// Whether the outcome of the read-back creation ran beside its flush stands for reading the file again: only for
/// that very file (the same device and inode), unchanged since it was renamed into place.
enum class KeptReadBack { ReadAgain, TakeBesideFlush };

/// The same check of an archive already open (from its held folder); helper threads read that very file.
CoreErrorOr<ArchiveVerification> verify_backup_archive(BackupArchive& archive, std::filesystem::path const& archive_path, ReadBackIndex const* kept,
                                                       KeptReadBack use = KeptReadBack::ReadAgain);

} // namespace ward::core::backup
