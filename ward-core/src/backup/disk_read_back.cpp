#include "backup/disk_read_back.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <ward/rt/unique_fd.h>
#include "backup/block_deflater.h"
#include "backup/whole_member_inflate.h"

namespace ward::core::backup {

namespace {

// zlib's `data_type` after inflate returns: the bits left in the last byte taken, 64 inside the final block, 128
// at a block boundary.
constexpr int inflate_unused_bits = 63;
constexpr int inflate_in_final_block = 64;
constexpr int inflate_at_block_boundary = 128;
// A piece is read and inflated this many bytes at a time.
constexpr std::size_t chunk_bytes = 262144;
// The file is written out and dropped from the page cache this many bytes at a time.
constexpr std::uint64_t write_out_window = 16U << 20;
// Deflate data much longer than its output is no member creation wrote; it is streamed, not held whole.
constexpr std::uint64_t whole_slack = 4096;

// One stretch of one member's deflate data: the whole member, or one of the pieces creation kept.
struct Piece {
    std::size_t member { 0 };
    bool opens_member { false };  // Its local header is read with it.
    bool whole_member { false };
    bool last { false };
    std::uint64_t compressed_begin { 0 };
    std::uint64_t compressed_end { 0 };
    std::uint64_t inflated_begin { 0 };
    std::uint64_t inflated_end { 0 };
    std::vector<unsigned char> const* dictionary { nullptr }; // The 32 KiB before the piece, after the first.
    std::vector<unsigned char> const* tail { nullptr };       // Its own last 32 KiB, but for the member's last.
    // Found.
    std::uint32_t crc { 0 };
    std::uint64_t produced { 0 };
    std::optional<CoreError> failure;
};

class Inflater {
public:
    Inflater() { m_init = inflateInit2(&m_stream, -MAX_WBITS); }
    ~Inflater()
    {
        if (m_init == Z_OK)
            inflateEnd(&m_stream);
    }
    Inflater(Inflater const&) = delete;
    Inflater& operator=(Inflater const&) = delete;
    z_stream& stream() { return m_stream; }
    bool ready() const { return m_init == Z_OK; }

private:
    z_stream m_stream {};
    int m_init { Z_OK };
};

struct DecompressorFree {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// Reads bypassing the page cache need their buffer, offset and length aligned to the disk's blocks.
constexpr std::size_t direct_alignment = 4096;

struct AlignedFree {
    void operator()(unsigned char* data) const { std::free(data); }
};

class AlignedBuffer {
public:
    // At least `bytes` of room, aligned; null when out of memory.
    unsigned char* room(std::size_t bytes)
    {
        if (bytes > m_size) {
            std::size_t const size = (bytes + direct_alignment - 1) / direct_alignment * direct_alignment;
            m_data.reset(static_cast<unsigned char*>(std::aligned_alloc(direct_alignment, size)));
            m_size = m_data ? size : 0;
        }
        return m_data.get();
    }

private:
    std::unique_ptr<unsigned char, AlignedFree> m_data;
    std::size_t m_size { 0 };
};

// What one thread reads with; kept from piece to piece.
struct Buffers {
    AlignedBuffer in;
    std::vector<unsigned char> out;
    Inflater inflater;
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> whole { libdeflate_alloc_decompressor() };
};

class ReadBack {
public:
    ReadBack(int fd, int direct, std::filesystem::path const& archive_path, ReadBackIndex const& kept)
        : m_fd(fd), m_direct(direct), m_archive_path(archive_path), m_kept(kept)
    {
    }

    CoreError unreadable(std::size_t member, std::string_view reason) const
    {
        return CoreError::invalid_spec(fmt::format("{}: {} could not be read back ({})", m_archive_path.string(), m_kept.written.members[member].name, reason));
    }

    // `count` bytes at `offset`, read into `buffer`: where they start there, or the failure. Through the
    // descriptor that bypasses the page cache when there is one, in whole aligned blocks around the bytes.
    CoreErrorOr<unsigned char const*> read_at(AlignedBuffer& buffer, std::size_t count, std::uint64_t offset, std::size_t member) const
    {
        bool direct = m_direct >= 0;
        std::uint64_t const start = direct ? offset - offset % direct_alignment : offset;
        auto const needed = static_cast<std::size_t>(offset + count - start);
        std::size_t const asked = direct ? (needed + direct_alignment - 1) / direct_alignment * direct_alignment : needed;
        unsigned char* data = buffer.room(std::max<std::size_t>(asked, 1));
        if (!data)
            return fail(CoreError::io("could not read a member back (no memory)", ENOMEM));
        for (std::size_t done = 0; done < needed;) {
            auto n = ::pread(direct ? m_direct : m_fd, data + done, (direct ? asked : needed) - done, static_cast<off_t>(start + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // A read the file system will not take unbuffered is taken buffered (its pages were dropped).
                if (errno == EINVAL && direct) {
                    direct = false;
                    continue;
                }
                return fail(CoreError::io_errno(errno));
            }
            if (n == 0)
                return fail(unreadable(member, "the archive ends inside it"));
            done += static_cast<std::size_t>(n);
        }
        return data + (offset - start);
    }

    // The file's bytes in [begin, end) are on the disk and out of the page cache, so the read that follows gets
    // them from the disk. Only whole pages can be dropped: the range is widened to them.
    void written_out_and_dropped(std::uint64_t begin, std::uint64_t end) const
    {
        static long const page = ::sysconf(_SC_PAGESIZE);
        auto const unit = static_cast<std::uint64_t>(page > 0 ? page : 4096);
        begin -= begin % unit;
        end += (unit - end % unit) % unit;
        // A file system without ranged write-out is flushed whole; a failing write-out fails the archive's fsync.
        if (::sync_file_range(m_fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
            != 0)
            (void)::fdatasync(m_fd);
        (void)::posix_fadvise(m_fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin), POSIX_FADV_DONTNEED);
    }

    std::optional<CoreError> read_piece(Piece& piece, Buffers& buffers) const
    {
        WrittenMember const& member = m_kept.written.members[piece.member];
        if (piece.opens_member) {
            auto header = read_at(buffers.in, member.local_header.size(), member.header_offset, piece.member);
            if (!header)
                return std::move(header).error();
            if (!std::equal(member.local_header.begin(), member.local_header.end(), *header))
                return unreadable(piece.member, "its local header differs from what was written");
        }
        if (piece.whole_member && member.size <= whole_inflate_bytes && member.compressed_size <= member.size + member.size / 8 + whole_slack)
            return inflate_whole(piece, buffers);
        return inflate_streamed(piece, buffers);
    }

private:
    // A small member in one call of libdeflate, which insists on exactly the size that was written.
    std::optional<CoreError> inflate_whole(Piece& piece, Buffers& buffers) const
    {
        WrittenMember const& member = m_kept.written.members[piece.member];
        auto const compressed = static_cast<std::size_t>(member.compressed_size);
        auto const size = static_cast<std::size_t>(member.size);
        if (!buffers.whole)
            return CoreError::io("could not start an inflate to read a member back (no memory)", ENOMEM);
        buffers.out.resize(std::max(buffers.out.size(), size + 1));
        auto in = read_at(buffers.in, compressed, member.data_offset(), piece.member);
        if (!in)
            return std::move(in).error();
        std::size_t used = 0;
        switch (libdeflate_deflate_decompress_ex(buffers.whole.get(), *in, compressed, buffers.out.data(), size, &used, nullptr)) {
        case LIBDEFLATE_SUCCESS:
            break;
        case LIBDEFLATE_SHORT_OUTPUT:
            return unreadable(piece.member, fmt::format("its deflate data inflates to fewer bytes than the {} that were written", size));
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return unreadable(piece.member, fmt::format("its deflate data inflates to more bytes than the {} that were written", size));
        default:
            return unreadable(piece.member, "its deflate data is damaged");
        }
        if (used != compressed)
            return unreadable(piece.member, "its deflate data does not end where it was written");
        piece.crc = libdeflate_crc32(0, buffers.out.data(), size);
        piece.produced = size;
        return std::nullopt;
    }

    // A piece (or a member too large to hold) through zlib, a chunk at a time.
    std::optional<CoreError> inflate_streamed(Piece& piece, Buffers& buffers) const
    {
        WrittenMember const& member = m_kept.written.members[piece.member];
        if (!buffers.inflater.ready())
            return CoreError::io("could not start an inflate to read a member back (no memory)", ENOMEM);
        z_stream& stream = buffers.inflater.stream();
        if (inflateReset(&stream) != Z_OK)
            return unreadable(piece.member, "its inflate could not be reset");
        if (piece.dictionary
            && inflateSetDictionary(&stream, piece.dictionary->data(), static_cast<uInt>(piece.dictionary->size())) != Z_OK)
            return unreadable(piece.member, "its inflate could not be primed");
        buffers.out.resize(std::max(buffers.out.size(), chunk_bytes));
        std::uint64_t const expected = piece.inflated_end - piece.inflated_begin;
        std::uint64_t left = piece.compressed_end - piece.compressed_begin;
        std::uint64_t at = member.data_offset() + piece.compressed_begin;
        std::uint32_t crc = 0;
        std::uint64_t produced = 0;
        int code = Z_OK;
        stream.avail_in = 0;
        while (true) {
            if (stream.avail_in == 0 && left > 0) {
                auto const n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, left));
                auto in = read_at(buffers.in, n, at, piece.member);
                if (!in)
                    return std::move(in).error();
                at += n;
                left -= n;
                stream.next_in = const_cast<unsigned char*>(*in);
                stream.avail_in = static_cast<uInt>(n);
            }
            stream.next_out = buffers.out.data();
            stream.avail_out = static_cast<uInt>(chunk_bytes);
            code = inflate(&stream, Z_NO_FLUSH);
            std::size_t const got = chunk_bytes - stream.avail_out;
            crc = libdeflate_crc32(crc, buffers.out.data(), got);
            produced += got;
            if (produced > expected)
                return unreadable(piece.member, fmt::format("its deflate data inflates to more bytes than the {} that were written", expected));
            if (code == Z_STREAM_END || code == Z_BUF_ERROR)
                break;
            if (code != Z_OK)
                return unreadable(piece.member, fmt::format("its deflate data is damaged: {}", stream.msg ? stream.msg : "inflate failed"));
            if (stream.avail_in == 0 && left == 0 && stream.avail_out != 0)
                break;
        }
        if (produced != expected)
            return unreadable(piece.member, fmt::format("its deflate data inflates to fewer bytes than the {} that were written", expected));
        bool const all_taken = stream.avail_in == 0 && left == 0;
        if (piece.last) {
            if (code != Z_STREAM_END || !all_taken)
                return unreadable(piece.member, "its deflate data does not end where it was written");
        } else {
            // A sync flush leaves the inflater between blocks, on a byte boundary, outside the final block: there
            // it holds nothing but its window, which the next piece's dictionary stands for.
            int const state = stream.data_type;
            if (code == Z_STREAM_END || !all_taken || (state & inflate_at_block_boundary) == 0 || (state & inflate_in_final_block) != 0
                || (state & inflate_unused_bits) != 0)
                return unreadable(piece.member, "its deflate data does not break where it was written");
            std::vector<unsigned char> window(deflate_window_bytes);
            uInt window_length = 0;
            auto const& tail = *piece.tail;
            if (inflateGetDictionary(&stream, window.data(), &window_length) != Z_OK || tail.size() != std::min<std::uint64_t>(deflate_window_bytes, produced)
                || window_length < tail.size() || !std::equal(tail.begin(), tail.end(), window.data() + window_length - tail.size()))
                return unreadable(piece.member, "its deflate data does not inflate to the bytes that were written");
        }
        piece.crc = crc;
        piece.produced = produced;
        return std::nullopt;
    }

    int m_fd;
    int m_direct; // The same file opened to bypass the page cache, or -1.
    std::filesystem::path const& m_archive_path;
    ReadBackIndex const& m_kept;
};

// The pieces of every written member in the file's order; a member whose kept pieces do not describe it fails
// at once, into `early`.
std::vector<Piece> plan_pieces(ReadBackIndex const& kept, ReadBack const& read, std::vector<std::optional<CoreError>>& early, std::uint32_t& in_pieces)
{
    std::vector<Piece> pieces;
    auto const& written = kept.written.members;
    for (std::size_t m = 0; m < written.size(); ++m) {
        WrittenMember const& member = written[m];
        auto found = kept.members.find(member.name);
        if (found == kept.members.end() || found->second.segments.size() < 2) {
            pieces.push_back({ .member = m, .opens_member = true, .whole_member = true, .last = true, .compressed_end = member.compressed_size, .inflated_end = member.size, .failure = {} });
            continue;
        }
        ReadBackMember const& split = found->second;
        auto const& segments = split.segments;
        bool ordered = split.compressed_size == member.compressed_size && split.size == member.size && split.data_offset == member.data_offset();
        for (std::size_t s = 0; s < segments.size() && ordered; ++s) {
            std::uint64_t const compressed_begin = s == 0 ? 0 : segments[s - 1].compressed_end;
            std::uint64_t const inflated_begin = s == 0 ? 0 : segments[s - 1].inflated_end;
            bool const last = s + 1 == segments.size();
            ordered = segments[s].compressed_end >= compressed_begin && segments[s].compressed_end <= split.compressed_size
                && segments[s].inflated_end >= inflated_begin
                && (!last || (segments[s].compressed_end == split.compressed_size && segments[s].inflated_end == split.size));
        }
        if (!ordered) {
            early[m] = read.unreadable(m, "the pieces kept at its creation are out of order");
            continue;
        }
        ++in_pieces;
        for (std::size_t s = 0; s < segments.size(); ++s) {
            bool const last = s + 1 == segments.size();
            pieces.push_back({ .member = m,
                               .opens_member = s == 0,
                               .last = last,
                               .compressed_begin = s == 0 ? 0 : segments[s - 1].compressed_end,
                               .compressed_end = segments[s].compressed_end,
                               .inflated_begin = s == 0 ? 0 : segments[s - 1].inflated_end,
                               .inflated_end = segments[s].inflated_end,
                               .dictionary = s == 0 ? nullptr : &segments[s - 1].tail,
                               .tail = last ? nullptr : &segments[s].tail,
                               .failure = {} });
        }
    }
    return pieces;
}

} // namespace

CoreErrorOr<DiskReadBack> read_back_from_disk(int fd, std::filesystem::path const& archive_path, ReadBackIndex const& kept, unsigned threads,
                                              DiskPages pages, std::function<CoreErrorOr<void>()> const& beside)
{
    DiskReadBack found;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(CoreError::io_errno(errno));
    found.device = info.st_dev;
    found.inode = info.st_ino;
    auto const& written = kept.written.members;
    found.members.resize(written.size());

    // From the disk itself where the file system allows: reads that bypass the page cache cost no copy into it
    // (the window's pages are still written out and dropped first, so a buffered read meets the disk too).
    rt::UniqueFd direct;
    if (pages == DiskPages::WrittenOutFirst) {
        direct = rt::UniqueFd { ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC) };
        struct stat same {};
        if (direct.get() >= 0 && (::fstat(direct.get(), &same) != 0 || same.st_dev != info.st_dev || same.st_ino != info.st_ino))
            direct = rt::UniqueFd {};
    }
    ReadBack const read { fd, direct.get(), archive_path, kept };
    std::vector<Piece> pieces = plan_pieces(kept, read, found.members, found.members_in_pieces);
    std::uint64_t const file_end = kept.written.directory_offset + kept.written.directory.size();
    // Pieces are read once the file is written out and dropped past their end; the calling thread moves that
    // point on a window at a time, so the read-back follows the flush instead of waiting for it.
    std::mutex mutex;
    std::condition_variable moved;
    std::uint64_t ready = pages == DiskPages::AsCached ? file_end : 0;
    bool abandoned = false;
    std::atomic<std::size_t> next { 0 };
    auto work = [&] {
        Buffers buffers;
        for (std::size_t at; (at = next.fetch_add(1)) < pieces.size();) {
            Piece& piece = pieces[at];
            std::uint64_t const end = kept.written.members[piece.member].data_offset() + piece.compressed_end;
            {
                std::unique_lock lock { mutex };
                moved.wait(lock, [&] { return ready >= end || abandoned; });
                if (abandoned)
                    return;
            }
            piece.failure = read.read_piece(piece, buffers);
        }
    };
    std::vector<std::thread> helpers;
    std::size_t const wanted = std::min<std::size_t>(std::max(1U, threads), pieces.size());
    helpers.reserve(wanted);
    try {
        for (std::size_t i = 0; i < wanted; ++i)
            helpers.emplace_back(work);
    } catch (std::system_error const&) {
        // Out of threads: those that started do the work, with this thread.
    }
    if (pages == DiskPages::WrittenOutFirst) {
        for (std::uint64_t at = 0; at < file_end;) {
            std::uint64_t const until = std::min(file_end, at + write_out_window);
            read.written_out_and_dropped(at, until);
            {
                std::lock_guard lock { mutex };
                ready = until;
            }
            moved.notify_all();
            at = until;
        }
    }
    CoreErrorOr<void> besides {};
    if (beside)
        besides = beside();
    if (!besides) {
        {
            std::lock_guard lock { mutex };
            abandoned = true;
        }
        moved.notify_all();
    } else {
        work();
    }
    for (auto& helper : helpers)
        helper.join();
    if (!besides)
        return fail(std::move(besides).error());

    // Each member's pieces in order: the first failure, else their CRC-32s combined against what was written.
    std::size_t at = 0;
    for (std::size_t m = 0; m < written.size(); ++m) {
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        for (; at < pieces.size() && pieces[at].member == m; ++at) {
            Piece& piece = pieces[at];
            if (piece.failure && !found.members[m])
                found.members[m] = std::move(piece.failure);
            crc = static_cast<std::uint32_t>(crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.produced)));
            size += piece.produced;
        }
        if (!found.members[m] && (size != written[m].size || crc != written[m].crc))
            found.members[m] = read.unreadable(m, "CRC error");
    }

    // The central directory and its end records, to the file's end.
    auto const& directory = kept.written.directory;
    std::vector<unsigned char> on_disk(directory.size());
    std::size_t got = 0;
    while (got < on_disk.size()) {
        auto n = ::pread(fd, on_disk.data() + got, on_disk.size() - got, static_cast<off_t>(kept.written.directory_offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(CoreError::io_errno(errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (::fstat(fd, &info) != 0)
        return fail(CoreError::io_errno(errno));
    if (got != on_disk.size() || on_disk != directory || static_cast<std::uint64_t>(info.st_size) != kept.written.directory_offset + directory.size())
        found.directory = CoreError::invalid_spec(fmt::format("{}: its central directory differs from what was written", archive_path.string()));
    return found;
}

bool beside_flush_stands_for(ReadBackIndex const* kept, int fd)
{
    struct stat info {};
    if (!kept || !kept->beside_flush || ::fstat(fd, &info) != 0)
        return false;
    auto const& read = *kept->beside_flush;
    return info.st_dev == read.device && info.st_ino == read.inode && info.st_size == read.size && info.st_ctim.tv_sec == read.changed.tv_sec
        && info.st_ctim.tv_nsec == read.changed.tv_nsec;
}

std::optional<CoreError> fault_found_beside_flush(ReadBackIndex const* kept, int fd)
{
    if (!beside_flush_stands_for(kept, fd))
        return std::nullopt;
    auto const& found = *kept->beside_flush;
    std::optional<CoreError> fault = found.directory;
    for (std::size_t i = 0; i < found.members.size() && !fault; ++i)
        fault = found.members[i];
    if (fault && fault->is(CoreErrorKind::InvalidSpec))
        return CoreError::invalid_spec(fault->message() + std::string(verification_failed));
    return fault;
}

} // namespace ward::core::backup
