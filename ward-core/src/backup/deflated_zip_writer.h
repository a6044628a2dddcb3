#pragma once

// Writes a ZIP archive of members whose deflate data is made elsewhere (in parallel): each member's local header is
// reserved, its deflated bytes appended as they come, and the header completed once its CRC-32 and sizes are known.
// Members carry the earliest DOS time and UTF-8 names; a member asked for large-file records gets ZIP64 fields,
// and the central directory gets them wherever an offset or a count needs them. finish() writes the directory.
// Where the file system can, the bytes go to the disk around the page cache (O_DIRECT, whole units at a time):
// an archive is read once, by its own read-back, so caching it costs a fresh page of memory for every 4 KiB and
// saves nothing. A local header completed after its unit went out, and the file's last partial unit, are written
// through the cache (the read-back's direct reads and the closing fsync take them from there).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <ward/core/error/core_error.h>
#include "backup/direct_flusher.h"
#include "backup/read_back_index.h"

namespace ward::core::backup {

class DeflatedZipWriter {
public:
    /// Writes onto `fd` from its current position (a new, empty file); the caller keeps the descriptor.
    static CoreErrorOr<DeflatedZipWriter> over(int fd, std::filesystem::path const& path);

    CoreErrorOr<void> begin_member(std::string const& name, bool large_file);
    CoreErrorOr<void> write(std::span<unsigned char const> deflated);
    /// Completes the member's local header with the CRC-32 and size of its inflated bytes.
    CoreErrorOr<void> end_member(std::uint32_t crc, std::uint64_t size);
    CoreErrorOr<void> finish();
    /// Where the next appended byte goes: after begin_member, where the member's deflate data starts.
    std::uint64_t offset() const { return m_offset; }
    /// The file's bytes before this offset are written and will not be written again (a member's local header is
    /// completed by end_member).
    std::uint64_t settled() const
    {
        std::uint64_t const written = m_flusher ? m_flusher->written_through() : m_flushed;
        return m_open ? std::min(written, m_members.back().header_offset) : written;
    }
    /// Whether the archive's bytes go to the disk around the page cache.
    bool writes_around_cache() const { return m_flusher != nullptr; }
    /// After end_member: that member as it is on the file.
    WrittenMember ended_member() const;
    /// After finish(): every byte the writer put on the file besides the deflate data, and where the data lies;
    /// the writer's record is spent.
    WrittenArchive take_written();

private:
    struct Member {
        std::string name;
        bool large_file { false };
        std::uint64_t header_offset { 0 };
        std::uint64_t compressed { 0 };
        std::uint64_t size { 0 };
        std::uint32_t crc { 0 };
        std::vector<unsigned char> local_header; // As completed by end_member.
    };

    DeflatedZipWriter(int fd, std::filesystem::path path, std::uint64_t at) : m_fd(fd), m_path(std::move(path)), m_offset(at), m_flushed(at), m_written_out(at) { }
    CoreErrorOr<void> append(std::span<unsigned char const> bytes);
    /// Writes the buffer out: all of it, or (around the cache) its whole units, the rest kept for more bytes.
    CoreErrorOr<void> flush(bool all = false);
    void start_write_out();
    CoreErrorOr<void> put_at(std::uint64_t offset, std::span<unsigned char const> bytes);

    int m_fd;
    std::filesystem::path m_path;
    std::uint64_t m_offset;  // Where the next appended byte goes.
    std::uint64_t m_flushed; // The file's bytes before this offset are written or being written; the buffer holds the rest.
    std::uint64_t m_written_out; // Write-out to the disk has been started for the bytes before this offset.
    AlignedBytes m_buffer;
    // Around the page cache, where the file system can write the file so: the buffer goes out in multiples of the
    // flusher's unit, at offsets of them, on the flusher's thread.
    std::unique_ptr<DirectFlusher> m_flusher;
    std::vector<Member> m_members;
    bool m_open { false }; // Between begin_member and end_member.
    std::uint64_t m_directory_offset { 0 };
    std::vector<unsigned char> m_directory;
};

} // namespace ward::core::backup
