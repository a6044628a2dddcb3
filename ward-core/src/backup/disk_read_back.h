#pragma once

// The read-back of an archive creation just wrote, from the file itself, against what creation kept of it
// (read_back_index.h): every local header and the central directory must be the bytes that were written, and each
// member's deflate data must inflate to exactly the size and CRC-32 creation computed over the bytes it deflated.
// Members are read side by side on several threads, large ones in the pieces creation kept (each primed with the
// 32 KiB before it, and ending exactly where creation ended it), in the order they lie in the file. A thread of
// the read-back writes the file out and drops it from the page cache a window at a time, asks the kernel which
// pages stayed, and a piece is read only once every page up to its end was seen gone: what is inflated comes from
// the disk while creation is still writing the rest of the archive. Where the cache keeps a page it is told to
// drop, what lies from there on is read around it (O_DIRECT). An archive creation writes around the cache is
// read around it from the start, with nothing to write out or drop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <ward/core/error/core_error.h>
#include "backup/read_back_index.h"

namespace ward::core::backup {

/// The words a failed verification's reason ends with.
inline constexpr std::string_view verification_failed = "; the archive failed verification and cannot be relied on";

/// When a read-back's reads may begin.
enum class ReadsStart {
    AtOnce,
    AtFinish, // Only once the whole archive is written (a test seam that changes the file before it is read).
};

/// How creation writes the archive: through the page cache (the run writes it out and drops it before reading it
/// from the disk), or around it (nothing to drop: every read goes around the cache too).
enum class ArchiveWrites {
    ThroughCache,
    AroundCache,
};

/// A read-back that follows the archive as it is written: creation hands it each member once the member's local
/// header is complete, and tells it how far the file is settled (written, and never written again); the settled
/// bytes are written out, dropped from the page cache and read back on `threads`
/// threads while creation goes on. Small members lying one after another are read with one call. Destroying an
/// unfinished run stops its threads, whatever they were reading.
class DiskReadBackRun {
public:
    DiskReadBackRun(int fd, std::filesystem::path archive_path, unsigned threads, ReadsStart start = ReadsStart::AtOnce,
                    ArchiveWrites writes = ArchiveWrites::ThroughCache);
    ~DiskReadBackRun();
    DiskReadBackRun(DiskReadBackRun const&) = delete;
    DiskReadBackRun& operator=(DiskReadBackRun const&) = delete;

    /// The next member in the file, as written; `pieces`, where creation kept it in pieces (else null), must stay
    /// in place until the run is finished.
    void add(WrittenMember member, ReadBackMember const* pieces);
    /// The file's bytes before `end` are written and final.
    void settled(std::uint64_t end);
    /// Once the whole archive is written: adds the members of `kept` not handed yet, writes the rest of the file
    /// out, runs `beside` on the calling thread (the fsync), which then helps, and answers `beside`'s failure or
    /// what was found: a damaged member is InvalidSpec "<archive>: <member> could not be read back (<reason>)", a
    /// failing read Io.
    CoreErrorOr<DiskReadBack> finish(ReadBackIndex const& kept, std::function<CoreErrorOr<void>()> const& beside = {});

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// The whole read-back of an archive already written, as a run handed everything at once.
CoreErrorOr<DiskReadBack> read_back_from_disk(int fd, std::filesystem::path const& archive_path, ReadBackIndex const& kept, unsigned threads,
                                              std::function<CoreErrorOr<void>()> const& beside = {});

/// Whether the read-back creation ran beside its flush stands for the file behind `fd`: the same device and inode,
/// unchanged since (status change time and size).
bool beside_flush_stands_for(ReadBackIndex const* kept, int fd);

/// What the read-back creation ran beside its flush found wrong with the file behind `fd`, when it stands for it:
/// the directory's fault, else the first member's in the archive's order (InvalidSpec ending in
/// `verification_failed`, or Io). Nothing when it found no fault, stands for another file, or did not run.
std::optional<CoreError> fault_found_beside_flush(ReadBackIndex const* kept, int fd);

} // namespace ward::core::backup
