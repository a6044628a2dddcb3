#include "backup/disk_read_back.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include "backup/block_deflater.h"
#include "backup/cache_pages.h"
#include "backup/crc32.h"
#include "backup/page_aligned_allocator.h"
#include "backup/stored_block_walk.h"
#include "backup/transfer_memory.h"
#include "backup/whole_member_inflate.h"

namespace ward::core::backup {

namespace {

// zlib's `data_type` after inflate returns: the bits left in the last byte taken, 64 inside the final block, 128
// at a block boundary.
constexpr int inflate_unused_bits = 63;
constexpr int inflate_in_final_block = 64;
constexpr int inflate_at_block_boundary = 128;
// A piece is inflated this many bytes at a time, so what it makes is checked while it is in the core's cache.
constexpr std::size_t chunk_bytes = 262144;
// The file is written out and dropped from the page cache this many bytes at a time.
constexpr std::uint64_t write_out_window = 16U << 20;
// Deflate data much longer than its output is no member creation wrote; it is streamed, not held whole.
constexpr std::uint64_t whole_slack = 4096;
// Small members lying one after another are read with one call, up to this many bytes of the file: widened to
// whole pages at both ends, one transfer.
constexpr std::uint64_t run_bytes = transfer_bytes - 2 * aligned_page_bytes;
// A piece's rest this far past a transfer (a piece is whole blocks and their few framing bytes) is read with it,
// rather than as a request of its own.
constexpr std::uint64_t read_slack_bytes = 3 * aligned_page_bytes;

// What was found of one member; for a member read as pieces, which pieces hold it.
struct MemberFound {
    std::uint32_t crc { 0 };
    std::uint64_t produced { 0 };
    std::optional<CoreError> failure;
    bool from_pieces { false };
    std::size_t first_piece { 0 };
    std::size_t pieces { 0 };
};

// One stretch of the file to read: a run of whole small members side by side (read with one call), or one piece
// of a member (a larger member whole, or one of the pieces creation kept of a large one).
struct Piece {
    WrittenMember const* member { nullptr };                                 // Of a piece.
    std::vector<std::pair<WrittenMember const*, MemberFound*>> run {};       // Of a run: its members in order.
    bool opens_member { false };  // Its local header is read with it.
    bool last { false };
    std::uint64_t compressed_begin { 0 };
    std::uint64_t compressed_end { 0 };
    std::uint64_t inflated_begin { 0 };
    std::uint64_t inflated_end { 0 };
    std::vector<unsigned char> const* dictionary { nullptr }; // The 32 KiB before the piece, after the first.
    std::vector<unsigned char> const* tail { nullptr };       // Its own last 32 KiB, but for the member's last.
    std::uint64_t file_end { 0 };                             // Where its bytes end in the file.
    // Found, of a piece (a run's members have their own records).
    std::uint32_t crc { 0 };
    std::uint64_t produced { 0 };
    std::optional<CoreError> failure {};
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

// What one thread reads with; kept from piece to piece.
struct Buffers {
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    Inflater inflater;
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> whole { libdeflate_alloc_decompressor() };
    TransferBuffer aligned;
};

class ReadBack {
public:
    ReadBack(int fd, std::filesystem::path const& archive_path) : m_fd(fd), m_archive_path(archive_path) { }

    CoreError unreadable(WrittenMember const& member, std::string_view reason) const
    {
        return CoreError::invalid_spec(fmt::format("{}: {} could not be read back ({})", m_archive_path.string(), member.name, reason));
    }

    // Stretches ending past where the page cache was seen dropped are read around it, through `direct`, once set.
    void read_directly_with(DirectReads const* direct) { m_direct = direct; }

    // Up to `count` bytes at `offset` into `into`: how many there were (fewer only at the file's end). Through the
    // page cache where its pages were written out and seen dropped first, so they come from the disk (O_DIRECT
    // reads would take the file's lock that creation's writes wait for, so the two would take turns); `direct`,
    // around it.
    CoreErrorOr<std::size_t> read_into(unsigned char* into, std::size_t count, std::uint64_t offset, bool direct, TransferBuffer& scratch) const
    {
        if (!direct || !m_direct)
            return read_through_cache(m_fd, into, count, offset);
        auto got = m_direct->read(count, offset, scratch);
        if (!got)
            return fail(std::move(got).error());
        std::memcpy(into, got->data(), got->size());
        return got->size();
    }

    // `count` bytes at `offset`, read into the buffers (around the cache, used where they were read): where they
    // start there, or the failure.
    CoreErrorOr<unsigned char const*> read_at(Buffers& buffers, std::size_t count, std::uint64_t offset, WrittenMember const& member, bool direct) const
    {
        std::size_t got = 0;
        unsigned char const* bytes = nullptr;
        if (direct && m_direct) {
            auto read = m_direct->read(count, offset, buffers.aligned);
            if (!read)
                return fail(std::move(read).error());
            got = read->size();
            bytes = read->data();
        } else {
            std::vector<unsigned char>& buffer = buffers.in;
            if (buffer.size() < count)
                buffer.resize(count);
            auto read = read_through_cache(m_fd, buffer.data(), count, offset);
            if (!read)
                return fail(std::move(read).error());
            got = *read;
            bytes = buffer.data();
        }
        if (got < count)
            return fail(unreadable(member, "the archive ends inside it"));
        return bytes;
    }

    // A run of small members, read with one call; each member's outcome goes to its own record.
    void read_run(Piece const& piece, Buffers& buffers, bool direct) const
    {
        WrittenMember const& first = *piece.run.front().first;
        auto bytes = read_at(buffers, static_cast<std::size_t>(piece.file_end - first.header_offset), first.header_offset, first, direct);
        for (auto const& [member, found] : piece.run) {
            if (!bytes)
                found->failure = bytes.error();
            else
                found->failure = check_whole(*member, *bytes + (member->header_offset - first.header_offset), buffers, *found);
        }
    }

    std::optional<CoreError> read_piece(Piece& piece, Buffers& buffers, bool direct) const
    {
        WrittenMember const& member = *piece.member;
        if (piece.opens_member) {
            auto header = read_at(buffers, member.local_header.size(), member.header_offset, member, direct);
            if (!header)
                return std::move(header).error();
            if (!std::equal(member.local_header.begin(), member.local_header.end(), *header))
                return unreadable(member, "its local header differs from what was written");
        }
        return inflate_streamed(piece, buffers, direct);
    }

private:
    // A small member in one call of libdeflate, which insists on exactly the size that was written; `bytes` holds
    // its local header and deflate data.
    std::optional<CoreError> check_whole(WrittenMember const& member, unsigned char const* bytes, Buffers& buffers, MemberFound& found) const
    {
        if (!std::equal(member.local_header.begin(), member.local_header.end(), bytes))
            return unreadable(member, "its local header differs from what was written");
        auto const compressed = static_cast<std::size_t>(member.compressed_size);
        auto const size = static_cast<std::size_t>(member.size);
        std::span<unsigned char const> const data(bytes + member.local_header.size(), compressed);
        // Stored blocks to the end of the data are checked where they lie; anything else is libdeflate's to judge.
        StoredBlockWalk walk;
        std::uint32_t crc = 0;
        std::uint64_t produced = 0;
        auto const walked = walk.walk(data, [&](std::span<unsigned char const> run) {
            crc = crc32_of(run, crc);
            produced += run.size();
        });
        if (walked.stop == StoredBlockWalk::Stop::final_ended && walked.taken == compressed && produced == size) {
            found.crc = crc;
            found.produced = size;
            return std::nullopt;
        }
        if (!buffers.whole)
            return CoreError::io("could not start an inflate to read a member back (no memory)", ENOMEM);
        buffers.out.resize(std::max(buffers.out.size(), size + 1));
        std::size_t used = 0;
        switch (libdeflate_deflate_decompress_ex(buffers.whole.get(), bytes + member.local_header.size(), compressed, buffers.out.data(), size, &used, nullptr)) {
        case LIBDEFLATE_SUCCESS:
            break;
        case LIBDEFLATE_SHORT_OUTPUT:
            return unreadable(member, fmt::format("its deflate data inflates to fewer bytes than the {} that were written", size));
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return unreadable(member, fmt::format("its deflate data inflates to more bytes than the {} that were written", size));
        default:
            return unreadable(member, "its deflate data is damaged");
        }
        if (used != compressed)
            return unreadable(member, "its deflate data does not end where it was written");
        found.crc = crc32_of({ buffers.out.data(), size });
        found.produced = size;
        return std::nullopt;
    }

    // Where the reading of a piece stands: the next read, the input in hand, and what it made so far.
    struct PieceProgress {
        std::uint64_t at;
        std::uint64_t left;
        std::span<unsigned char const> input {};
        std::uint32_t crc { 0 };
        std::uint64_t produced { 0 };
    };

    // The piece's next read into the input: a transfer at a time, widened to whole pages. The first ends on a page
    // boundary, so the rest start on one.
    std::optional<CoreError> read_on(PieceProgress& progress, Buffers& buffers, WrittenMember const& member, bool direct) const
    {
        std::uint64_t const to_boundary = transfer_bytes - progress.at % page_bytes();
        auto const n = static_cast<std::size_t>(progress.left <= to_boundary + read_slack_bytes ? progress.left : to_boundary);
        auto in = read_at(buffers, n, progress.at, member, direct);
        if (!in)
            return std::move(in).error();
        progress.at += n;
        progress.left -= n;
        progress.input = { *in, n };
        return std::nullopt;
    }

    // A piece (or a member too large to hold): its stored blocks checked where they lie, and from the first block
    // of another kind on, through zlib.
    std::optional<CoreError> inflate_streamed(Piece& piece, Buffers& buffers, bool direct) const
    {
        WrittenMember const& member = *piece.member;
        std::uint64_t const expected = piece.inflated_end - piece.inflated_begin;
        PieceProgress progress { .at = member.data_offset() + piece.compressed_begin, .left = piece.compressed_end - piece.compressed_begin };
        std::span<unsigned char const> const dictionary = piece.dictionary ? std::span<unsigned char const>(*piece.dictionary) : std::span<unsigned char const> {};
        WalkedWindow window(dictionary);
        // The piece's last 32 KiB, compared as they pass with the tail creation kept.
        std::span<unsigned char const> const tail = piece.tail ? std::span<unsigned char const>(*piece.tail) : std::span<unsigned char const> {};
        bool tail_matches = tail.size() == std::min<std::uint64_t>(deflate_window_bytes, expected);
        std::uint64_t const tail_from = expected - std::min<std::uint64_t>(tail.size(), expected);
        StoredBlockWalk walk;
        auto take = [&](std::span<unsigned char const> run) {
            progress.crc = crc32_of(run, progress.crc);
            std::uint64_t const begin = std::max(progress.produced, tail_from);
            std::uint64_t const end = std::min(progress.produced + run.size(), expected);
            if (piece.tail && begin < end)
                tail_matches = tail_matches
                    && std::equal(run.begin() + static_cast<std::ptrdiff_t>(begin - progress.produced), run.begin() + static_cast<std::ptrdiff_t>(end - progress.produced),
                                  tail.begin() + static_cast<std::ptrdiff_t>(begin - tail_from));
            progress.produced += run.size();
            window.note(run);
        };
        while (true) {
            if (progress.input.empty()) {
                if (progress.left == 0)
                    break;
                window.keep();
                if (auto failed = read_on(progress, buffers, member, direct))
                    return failed;
            }
            auto const walked = walk.walk(progress.input, take);
            progress.input = progress.input.subspan(walked.taken);
            if (progress.produced > expected)
                return unreadable(member, fmt::format("its deflate data inflates to more bytes than the {} that were written", expected));
            if (walked.stop == StoredBlockWalk::Stop::bad_lengths)
                return unreadable(member, "its deflate data is damaged: invalid stored block lengths");
            if (walked.stop == StoredBlockWalk::Stop::other_block)
                return inflate_rest(piece, buffers, direct, progress, window.window());
            if (walked.stop == StoredBlockWalk::Stop::final_ended)
                break;
        }
        if (progress.produced != expected)
            return unreadable(member, fmt::format("its deflate data inflates to fewer bytes than the {} that were written", expected));
        bool const all_taken = progress.input.empty() && progress.left == 0;
        if (piece.last) {
            if (!walk.ended() || !all_taken)
                return unreadable(member, "its deflate data does not end where it was written");
        } else {
            if (!all_taken || !walk.between_blocks())
                return unreadable(member, "its deflate data does not break where it was written");
            if (!tail_matches)
                return unreadable(member, "its deflate data does not inflate to the bytes that were written");
        }
        piece.crc = progress.crc;
        piece.produced = progress.produced;
        return std::nullopt;
    }

    // The rest of a piece through zlib, a chunk at a time, from a block boundary where `window` is what came
    // before it.
    std::optional<CoreError> inflate_rest(Piece& piece, Buffers& buffers, bool direct, PieceProgress& progress, std::span<unsigned char const> window) const
    {
        WrittenMember const& member = *piece.member;
        if (!buffers.inflater.ready())
            return CoreError::io("could not start an inflate to read a member back (no memory)", ENOMEM);
        z_stream& stream = buffers.inflater.stream();
        if (inflateReset(&stream) != Z_OK)
            return unreadable(member, "its inflate could not be reset");
        if (!window.empty() && inflateSetDictionary(&stream, window.data(), static_cast<uInt>(window.size())) != Z_OK)
            return unreadable(member, "its inflate could not be primed");
        buffers.out.resize(std::max(buffers.out.size(), chunk_bytes));
        std::uint64_t const expected = piece.inflated_end - piece.inflated_begin;
        int code = Z_OK;
        // The stream's state after the last call that moved it: a call that can make no progress (Z_BUF_ERROR,
        // as when the output filled just as the input ran out) moves a stream waiting for a block's header on
        // to a later step of reading it, and `data_type` no longer says it stopped between blocks.
        int state = 0;
        stream.next_in = const_cast<unsigned char*>(progress.input.data());
        stream.avail_in = static_cast<uInt>(progress.input.size());
        while (true) {
            if (stream.avail_in == 0 && progress.left > 0) {
                if (auto failed = read_on(progress, buffers, member, direct))
                    return failed;
                stream.next_in = const_cast<unsigned char*>(progress.input.data());
                stream.avail_in = static_cast<uInt>(progress.input.size());
            }
            stream.next_out = buffers.out.data();
            stream.avail_out = static_cast<uInt>(chunk_bytes);
            code = inflate(&stream, Z_NO_FLUSH);
            if (code != Z_BUF_ERROR)
                state = stream.data_type;
            std::size_t const got = chunk_bytes - stream.avail_out;
            progress.crc = crc32_of({ buffers.out.data(), got }, progress.crc);
            progress.produced += got;
            if (progress.produced > expected)
                return unreadable(member, fmt::format("its deflate data inflates to more bytes than the {} that were written", expected));
            if (code == Z_STREAM_END || code == Z_BUF_ERROR)
                break;
            if (code != Z_OK)
                return unreadable(member, fmt::format("its deflate data is damaged: {}", stream.msg ? stream.msg : "inflate failed"));
            if (stream.avail_in == 0 && progress.left == 0 && stream.avail_out != 0)
                break;
        }
        if (progress.produced != expected)
            return unreadable(member, fmt::format("its deflate data inflates to fewer bytes than the {} that were written", expected));
        bool const all_taken = stream.avail_in == 0 && progress.left == 0;
        if (piece.last) {
            if (code != Z_STREAM_END || !all_taken)
                return unreadable(member, "its deflate data does not end where it was written");
        } else {
            // A sync flush leaves the inflater between blocks, on a byte boundary, outside the final block: there
            // it holds nothing but its window, which the next piece's dictionary stands for.
            if (code == Z_STREAM_END || !all_taken || (state & inflate_at_block_boundary) == 0 || (state & inflate_in_final_block) != 0
                || (state & inflate_unused_bits) != 0)
                return unreadable(member, "its deflate data does not break where it was written");
            std::vector<unsigned char> inflated_window(deflate_window_bytes);
            uInt window_length = 0;
            auto const& tail = *piece.tail;
            if (inflateGetDictionary(&stream, inflated_window.data(), &window_length) != Z_OK || tail.size() != std::min<std::uint64_t>(deflate_window_bytes, progress.produced)
                || window_length < tail.size() || !std::equal(tail.begin(), tail.end(), inflated_window.data() + window_length - tail.size()))
                return unreadable(member, "its deflate data does not inflate to the bytes that were written");
        }
        piece.crc = progress.crc;
        piece.produced = progress.produced;
        return std::nullopt;
    }

    int m_fd;
    std::filesystem::path const& m_archive_path;
    DirectReads const* m_direct { nullptr };
};

} // namespace
struct DiskReadBackRun::State {
    int fd;
    std::filesystem::path archive_path;
    std::optional<ReadBack> read;
    std::optional<CoreError> failed_to_start;
    dev_t device { 0 };
    ino_t inode { 0 };

    std::mutex mutex;
    std::condition_variable moved;
    // Stable under push_back: workers hold pointers into them, taken under the mutex.
    std::deque<WrittenMember> members;
    std::deque<MemberFound> found;
    std::deque<Piece> pieces;
    std::size_t published { 0 }; // Pieces the workers may take (a run still growing is not).
    std::size_t next { 0 };      // The next piece a worker takes.
    bool run_open { false };
    std::uint32_t in_pieces { 0 };
    std::uint64_t settled { 0 };     // Bytes before it are written and final.
    std::uint64_t written_out { 0 }; // Bytes before it are on the disk.
    // Bytes before it were seen gone from the page cache after they were written out, or are read around it:
    // pieces ending at or before it may be read.
    std::uint64_t ready { 0 };
    std::uint64_t kept_at { UINT64_MAX };     // The first page the last round of dropping saw the cache keep.
    std::uint64_t direct_from { UINT64_MAX }; // Pieces ending past it are read around the cache.
    std::optional<DirectReads> direct;
    std::uint32_t read_directly { 0 };
    bool around_from_start { false }; // Written around the cache: nothing of it is cached to write out or drop.
    std::uint64_t file_end { 0 };
    bool closed { false }; // Every member is added and the file is complete.
    bool held { false };
    bool abandoned { false };
    std::vector<std::thread> workers;
    std::thread writer;

    void add_locked(WrittenMember member, ReadBackMember const* split)
    {
        members.push_back(std::move(member));
        found.emplace_back();
        WrittenMember const& written = members.back();
        MemberFound& outcome = found.back();
        bool const whole = written.size <= whole_inflate_bytes && written.compressed_size <= written.size + written.size / 8 + whole_slack;
        std::uint64_t const data_end = written.data_offset() + written.compressed_size;
        if (split && split->segments.size() >= 2) {
            run_open = false;
            add_pieces(written, outcome, *split);
        } else if (whole) {
            Piece* open = run_open ? &pieces.back() : nullptr;
            if (open && open->file_end == written.header_offset && data_end - open->run.front().first->header_offset <= run_bytes) {
                open->run.emplace_back(&written, &outcome);
                open->file_end = data_end;
            } else {
                pieces.push_back({ .run = { { &written, &outcome } }, .file_end = data_end });
                run_open = true;
            }
        } else {
            run_open = false;
            outcome.from_pieces = true;
            outcome.first_piece = pieces.size();
            outcome.pieces = 1;
            pieces.push_back({ .member = &written, .opens_member = true, .last = true, .compressed_end = written.compressed_size, .inflated_end = written.size, .file_end = data_end });
        }
        publish();
    }

    // The pieces creation kept of a large member, each primed with the 32 KiB before it; kept pieces that do not
    // describe the member fail it at once.
    void add_pieces(WrittenMember const& written, MemberFound& outcome, ReadBackMember const& split)
    {
        auto const& segments = split.segments;
        bool ordered = split.compressed_size == written.compressed_size && split.size == written.size && split.data_offset == written.data_offset();
        for (std::size_t s = 0; s < segments.size() && ordered; ++s) {
            std::uint64_t const compressed_begin = s == 0 ? 0 : segments[s - 1].compressed_end;
            std::uint64_t const inflated_begin = s == 0 ? 0 : segments[s - 1].inflated_end;
            bool const last = s + 1 == segments.size();
            ordered = segments[s].compressed_end >= compressed_begin && segments[s].compressed_end <= split.compressed_size
                && segments[s].inflated_end >= inflated_begin
                && (!last || (segments[s].compressed_end == split.compressed_size && segments[s].inflated_end == split.size));
        }
        if (!ordered) {
            outcome.failure = read->unreadable(written, "the pieces kept at its creation are out of order");
            return;
        }
        ++in_pieces;
        outcome.from_pieces = true;
        outcome.first_piece = pieces.size();
        outcome.pieces = segments.size();
        for (std::size_t s = 0; s < segments.size(); ++s) {
            bool const last = s + 1 == segments.size();
            pieces.push_back({ .member = &written,
                               .opens_member = s == 0,
                               .last = last,
                               .compressed_begin = s == 0 ? 0 : segments[s - 1].compressed_end,
                               .compressed_end = segments[s].compressed_end,
                               .inflated_begin = s == 0 ? 0 : segments[s - 1].inflated_end,
                               .inflated_end = segments[s].inflated_end,
                               .dictionary = s == 0 ? nullptr : &segments[s - 1].tail,
                               .tail = last ? nullptr : &segments[s].tail,
                               .file_end = written.data_offset() + segments[s].compressed_end });
        }
    }

    void publish()
    {
        std::size_t const now = pieces.size() - (run_open && !closed ? 1 : 0);
        if (now != published) {
            published = now;
            moved.notify_all();
        }
    }

    // Each piece in the file's order, once the bytes it ends at may be read.
    void work()
    {
        Buffers buffers;
        while (true) {
            Piece* piece = nullptr;
            bool direct = false;
            {
                std::unique_lock lock { mutex };
                moved.wait(lock, [&] { return abandoned || next < published || (closed && next >= pieces.size()); });
                if (abandoned || next >= published)
                    return;
                piece = &pieces[next++];
                moved.wait(lock, [&] { return abandoned || ready >= piece->file_end; });
                if (abandoned)
                    return;
                direct = piece->file_end > direct_from;
                read_directly += direct ? 1 : 0;
            }
            if (piece->run.empty())
                piece->failure = read->read_piece(*piece, buffers, direct);
            else
                read->read_run(*piece, buffers, direct);
        }
    }

    // Writes the settled bytes out and drops them from the cache a window at a time, and then lets them be read
    // up to the first page the kernel shows still cached: a large folio reaching into bytes not written out yet
    // stays, and goes with the next window. A page kept again where the last round saw one (mapped by a process)
    // is dropped once more at once, in case a reader's read-ahead brought it back from the disk; kept still, it and
    // everything after it is read around the cache. Short of the file's end, a window stops at a page boundary:
    // the page holding the settled end may still be written.
    void write_out()
    {
        std::uint64_t const unit = page_bytes();
        std::unique_lock lock { mutex };
        while (true) {
            moved.wait(lock, [&] {
                return abandoned || (closed && ready >= file_end)
                    || (!held && (closed || settled - settled % unit >= written_out + write_out_window));
            });
            if (abandoned || (closed && ready >= file_end))
                return;
            std::uint64_t const from = ready;
            std::uint64_t const write_from = written_out;
            std::uint64_t const until = closed ? file_end : std::min(written_out + write_out_window, settled - settled % unit);
            bool const around = direct_from != UINT64_MAX;
            std::uint64_t const kept_before = kept_at;
            lock.unlock();
            std::uint64_t seen = around_from_start ? until : write_out_and_drop(fd, write_from, from, until);
            std::optional<DirectReads> opened;
            bool const kept_again = !around && seen < until && seen == kept_before;
            if (kept_again)
                seen = write_out_and_drop(fd, until, seen, until);
            if (kept_again && seen == kept_before)
                opened = DirectReads::of(fd);
            lock.lock();
            written_out = std::max(written_out, until);
            if (kept_again && seen == kept_before) {
                // A file system that cannot read around its cache serves the file from it: that is what is read.
                direct_from = seen;
                if (opened) {
                    direct = std::move(opened);
                    read->read_directly_with(&*direct);
                }
            }
            ready = direct_from != UINT64_MAX ? until : seen;
            kept_at = seen < until ? seen : UINT64_MAX;
            moved.notify_all();
        }
    }

    void abandon()
    {
        {
            std::lock_guard lock { mutex };
            abandoned = true;
        }
        moved.notify_all();
        join();
    }

    void join()
    {
        if (writer.joinable())
            writer.join();
        for (auto& worker : workers)
            if (worker.joinable())
                worker.join();
    }

    // Each member's outcome: its own, or its pieces' in order (the first failure, else their CRC-32s combined),
    // against what was written.
    DiskReadBack outcome() const
    {
        DiskReadBack result;
        result.device = device;
        result.inode = inode;
        result.members_in_pieces = in_pieces;
        result.stretches_read_directly = read_directly;
        result.members.resize(members.size());
        for (std::size_t m = 0; m < members.size(); ++m) {
            MemberFound const& of = found[m];
            std::optional<CoreError>& failure = result.members[m];
            failure = of.failure;
            std::uint32_t crc = of.crc;
            std::uint64_t size = of.produced;
            if (of.from_pieces) {
                crc = 0;
                size = 0;
                for (std::size_t p = of.first_piece; p < of.first_piece + of.pieces; ++p) {
                    if (pieces[p].failure && !failure)
                        failure = pieces[p].failure;
                    crc = static_cast<std::uint32_t>(crc32_combine(crc, pieces[p].crc, static_cast<z_off_t>(pieces[p].produced)));
                    size += pieces[p].produced;
                }
            }
            if (!failure && (size != members[m].size || crc != members[m].crc))
                failure = read->unreadable(members[m], "CRC error");
        }
        return result;
    }
};

DiskReadBackRun::DiskReadBackRun(int fd, std::filesystem::path archive_path, unsigned threads, ReadsStart start, ArchiveWrites writes)
    : m_state(std::make_unique<State>(fd, std::move(archive_path)))
{
    State& state = *m_state;
    state.held = start == ReadsStart::AtFinish;
    state.read.emplace(fd, state.archive_path);
    // A buffered read of a file written around the cache would put every page of it in the cache after all.
    if (writes == ArchiveWrites::AroundCache)
        if (auto opened = DirectReads::of(fd)) {
            state.direct = std::move(opened);
            state.read->read_directly_with(&*state.direct);
            state.direct_from = 0;
            state.around_from_start = true;
        }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        state.failed_to_start = CoreError::io_errno(errno);
        return;
    }
    state.device = info.st_dev;
    state.inode = info.st_ino;
    try {
        state.writer = std::thread([&state] { state.write_out(); });
        for (unsigned i = 0; i < std::max(1U, threads); ++i)
            state.workers.emplace_back([&state] { state.work(); });
    } catch (std::system_error const&) {
        // Out of threads: those that started do the work, with the calling thread at the finish.
    }
}

DiskReadBackRun::~DiskReadBackRun() { m_state->abandon(); }

void DiskReadBackRun::add(WrittenMember member, ReadBackMember const* pieces)
{
    std::lock_guard lock { m_state->mutex };
    m_state->add_locked(std::move(member), pieces);
}

void DiskReadBackRun::settled(std::uint64_t end)
{
    State& state = *m_state;
    bool wake = false;
    {
        std::lock_guard lock { state.mutex };
        std::uint64_t const unit = page_bytes();
        std::uint64_t const window_end = state.written_out + write_out_window;
        wake = end - end % unit >= window_end && state.settled - state.settled % unit < window_end;
        state.settled = std::max(state.settled, end);
    }
    if (wake)
        state.moved.notify_all();
}

CoreErrorOr<DiskReadBack> DiskReadBackRun::finish(ReadBackIndex const& kept, std::function<CoreErrorOr<void>()> const& beside)
{
    State& state = *m_state;
    if (state.failed_to_start)
        return fail(*state.failed_to_start);
    auto const& written = kept.written.members;
    {
        std::lock_guard lock { state.mutex };
        for (std::size_t m = state.members.size(); m < written.size(); ++m) {
            auto split = kept.members.find(written[m].name);
            state.add_locked(written[m], split == kept.members.end() ? nullptr : &split->second);
        }
        state.file_end = kept.written.directory_offset + kept.written.directory.size();
        state.settled = state.file_end;
        state.held = false;
        state.closed = true;
        state.publish();
    }
    state.moved.notify_all();
    // The rest of the file is written out before the fsync, which then finds little left to write.
    if (state.writer.joinable())
        state.writer.join();
    else
        state.write_out();
    CoreErrorOr<void> besides {};
    if (beside)
        besides = beside();
    if (!besides) {
        state.abandon();
        return fail(std::move(besides).error());
    }
    state.work();
    state.join();
    DiskReadBack found = state.outcome();

    // The central directory and its end records, to the file's end; around the cache where the pieces before it
    // were.
    auto const& directory = kept.written.directory;
    std::vector<unsigned char> on_disk(directory.size());
    TransferBuffer scratch;
    auto got = state.read->read_into(on_disk.data(), on_disk.size(), kept.written.directory_offset, state.file_end > state.direct_from, scratch);
    if (!got)
        return fail(std::move(got).error());
    struct stat info {};
    if (::fstat(state.fd, &info) != 0)
        return fail(CoreError::io_errno(errno));
    if (*got != on_disk.size() || on_disk != directory || static_cast<std::uint64_t>(info.st_size) != kept.written.directory_offset + directory.size())
        found.directory = CoreError::invalid_spec(fmt::format("{}: its central directory differs from what was written", state.archive_path.string()));
    return found;
}

CoreErrorOr<DiskReadBack> read_back_from_disk(int fd, std::filesystem::path const& archive_path, ReadBackIndex const& kept, unsigned threads,
                                              std::function<CoreErrorOr<void>()> const& beside)
{
    DiskReadBackRun run(fd, archive_path, threads);
    return run.finish(kept, beside);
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
