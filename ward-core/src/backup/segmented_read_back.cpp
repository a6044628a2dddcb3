/*
 * Checks a large deflated member by inflating its pieces in parallel while the calling thread
 * consumes them in order. Workers claim piece numbers from an atomic counter and fill slots of a
 * ring of `Piece`s through `inflate_piece`; the calling thread waits for each slot in turn, hashes
 * its bytes, folds in its CRC and frees the slot. One mutex and one condition variable guard the
 * `done` flags and the `consumed` count that limits how far workers run ahead. The first piece is
 * also compared with what libzip reads. Workers use locals of `read_member_in_segments`, so a
 * return after they start must first go through `stop`.
 */
#include "backup/segmented_read_back.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <ward/core/hash/sha256.h>
#include <ward/rt/unique_fd.h>
#include "backup/block_deflater.h"
#include "backup/libzip_api.h"
#include "backup/zip_errors.h"

namespace ward::core::backup {

namespace {

// zlib's `data_type` after inflate returns: the bits left in the last byte taken, 64 inside the final block, 128
// at a block boundary.
constexpr int inflate_unused_bits = 63;
constexpr int inflate_in_final_block = 64;
constexpr int inflate_at_block_boundary = 128;

// One ring slot, reused for later pieces so its buffers keep their capacity. `out` is one byte
// longer than the piece should be, so readers must go by `out_length`.
struct Piece {
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    std::size_t out_length { 0 };
    std::uint32_t crc { 0 };
    std::optional<CoreError> failure;
    bool done { false };
};

class Inflater {
public:
    // Negative window bits select raw deflate, the form zip members have, with no zlib header or
    // trailer. The zeroed `m_stream` makes zlib use its default allocator.
    Inflater() { m_init = inflateInit2(&m_stream, -MAX_WBITS); }
    ~Inflater()
    {
        if (m_init == Z_OK)
            inflateEnd(&m_stream);
    }
    // A copy would end the same zlib state twice, and that state also points back to its own
    // z_stream, so the object has to stay where it was built.
    Inflater(Inflater const&) = delete;
    Inflater& operator=(Inflater const&) = delete;
    z_stream& stream() { return m_stream; }
    bool ready() const { return m_init == Z_OK; }

private:
    z_stream m_stream {};
    int m_init { Z_OK };
};

// Holds no state that changes, which lets all workers share one object. It keeps references to the
// path and the kept index and a view of the name, so these must outlive it.
class SegmentedRead {
public:
    SegmentedRead(int fd, std::string_view name, std::filesystem::path const& archive_path, ReadBackMember const& kept)
        : m_fd(fd), m_name(name), m_archive_path(archive_path), m_kept(kept)
    {
    }

    CoreError unreadable(std::string_view reason) const
    {
        return CoreError::invalid_spec(fmt::format("{}: {} could not be read back ({})", m_archive_path.string(), m_name, reason));
    }

    // Inflates piece `at` into `piece`; the failure, if any.
    std::optional<CoreError> inflate_piece(std::size_t at, Piece& piece, Inflater& inflater) const
    {
        auto const& segments = m_kept.segments;
        bool const last = at + 1 == segments.size();
        std::uint64_t const compressed_begin = at == 0 ? 0 : segments[at - 1].compressed_end;
        std::uint64_t const inflated_begin = at == 0 ? 0 : segments[at - 1].inflated_end;
        auto const& segment = segments[at];
        // Ends are cumulative: with compressed ends 100 and 250, piece 1 is the 150 bytes from
        // 100. The order is checked before the subtractions below, which would wrap on unsigned
        // values, and the last piece must end exactly at the member's totals.
        if (segment.compressed_end < compressed_begin || segment.compressed_end > m_kept.compressed_size || segment.inflated_end < inflated_begin
            || (last && (segment.compressed_end != m_kept.compressed_size || segment.inflated_end != m_kept.size)))
            return unreadable("the pieces kept at its creation are out of order");
        std::size_t const compressed = static_cast<std::size_t>(segment.compressed_end - compressed_begin);
        std::size_t const expected = static_cast<std::size_t>(segment.inflated_end - inflated_begin);
        if (!inflater.ready())
            return CoreError::io("could not start an inflate to read a member back (no memory)", ENOMEM);

        piece.in.resize(compressed);
        // pread leaves the descriptor's shared offset alone, so several workers can read at once.
        // It may return less than asked or be interrupted, hence the loop.
        for (std::size_t done = 0; done < compressed;) {
            auto n = ::pread(m_fd, piece.in.data() + done, compressed - done, static_cast<off_t>(m_kept.data_offset + compressed_begin + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return CoreError::io_errno(errno);
            }
            if (n == 0)
                return unreadable("the archive ends inside its deflate data");
            done += static_cast<std::size_t>(n);
        }
        // One byte of room past the piece, so a piece that inflates to more than was written is seen.
        piece.out.resize(expected + 1);

        z_stream& stream = inflater.stream();
        // Resetting reuses the worker's inflate state for the next piece without allocating it
        // again.
        if (inflateReset(&stream) != Z_OK)
            return unreadable("its inflate could not be reset");
        // Back-references can reach into the 32 KiB before a piece. Piece 0 starts the stream and
        // has nothing before it.
        if (at > 0) {
            auto const& dictionary = segments[at - 1].tail;
            if (inflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK)
                return unreadable("its inflate could not be primed");
        }
        stream.next_in = piece.in.data();
        stream.avail_in = static_cast<uInt>(compressed);
        stream.next_out = piece.out.data();
        stream.avail_out = static_cast<uInt>(piece.out.size());
        int code = Z_OK;
        // For an intact piece the spare output byte stays free, so inflate stops for lack of input
        // and not of room. A piece of 1000 bytes gets a 1001-byte buffer and leaves `avail_out` at
        // 1.
        while (code == Z_OK && stream.avail_in > 0 && stream.avail_out > 0)
            code = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible; the length and end checks below
        // decide what that means.
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            return unreadable(fmt::format("its deflate data is damaged: {}", stream.msg ? stream.msg : "inflate failed"));
        std::size_t const produced = piece.out.size() - stream.avail_out;
        if (produced != expected)
            return unreadable(fmt::format("its deflate data inflates to {} bytes than the {} that were written", produced > expected ? "more" : "fewer",
                                          expected));
        if (last) {
            if (code != Z_STREAM_END || stream.avail_in != 0)
                return unreadable("its deflate data does not end where it was written");
        } else {
            // A sync flush leaves the inflater between blocks, on a byte boundary, outside the final block: there
            // it holds nothing but its window, which the next piece's dictionary stands for.
            int const state = stream.data_type;
            if (code == Z_STREAM_END || stream.avail_in != 0 || (state & inflate_at_block_boundary) == 0 || (state & inflate_in_final_block) != 0
                || (state & inflate_unused_bits) != 0)
                return unreadable("its deflate data does not break where it was written");
            // The next piece is inflated with this tail as its dictionary, perhaps before this
            // piece is done. Comparing the tail with the bytes really produced is what justifies
            // that. A piece of 100 bytes must have a tail of 100, a longer one at most a full
            // window.
            auto const& tail = segment.tail;
            if (tail.size() != std::min(deflate_window_bytes, produced) || !std::equal(tail.begin(), tail.end(), piece.out.data() + produced - tail.size()))
                return unreadable("its deflate data does not inflate to the bytes that were written");
        }
        piece.out_length = produced;
        piece.crc = static_cast<std::uint32_t>(crc32(0L, piece.out.data(), static_cast<uInt>(produced)));
        return std::nullopt;
    }

private:
    int m_fd;
    std::string_view m_name;
    std::filesystem::path const& m_archive_path;
    ReadBackMember const& m_kept;
};

struct ZipFileCloser {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};

// What libzip (and so unzip) takes for the member must be what creation wrote: its central directory entry, and
// its first bytes as libzip inflates them from where the local header places the data.
CoreErrorOr<void> check_against_libzip(BackupArchive& archive, std::uint64_t index, SegmentedRead const& read, ReadBackMember const& kept,
                                       std::filesystem::path const& archive_path, std::string_view name, Piece const& first)
{
    // Creation's figures are compared only after `valid` shows that libzip filled in each field
    // needed.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.handle(), index, 0, &stat) != 0)
        return fail(from_zip_member_error(zip_get_error(archive.handle()), archive_path, name));
    std::uint64_t const needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((stat.valid & needed) != needed || stat.comp_method != ZIP_CM_DEFLATE || stat.size != kept.size || stat.comp_size != kept.compressed_size
        || stat.crc != kept.crc)
        return fail(read.unreadable("its central directory entry differs from what was written"));
    std::unique_ptr<zip_file_t, ZipFileCloser> member { zip_fopen_index(archive.handle(), index, 0) };
    if (!member)
        return fail(from_zip_member_error(zip_get_error(archive.handle()), archive_path, name));
    std::size_t const want = std::min<std::size_t>(first.out_length, 65536);
    std::vector<unsigned char> start(want);
    std::size_t got = 0;
    // zip_fread may return fewer bytes than asked. An early end leaves `got` short and fails the
    // comparison below.
    while (got < want) {
        zip_int64_t n = zip_fread(member.get(), start.data() + got, want - got);
        if (n < 0)
            return fail(from_zip_member_error(zip_file_get_error(member.get()), archive_path, name));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got != want || !std::equal(start.begin(), start.end(), first.out.data()))
        return fail(read.unreadable("its local header does not lead to the deflate data that was written"));
    return {};
}

} // namespace

CoreErrorOr<MemberDigest> read_member_in_segments(BackupArchive& archive, std::uint64_t index, std::string_view name,
                                                  std::filesystem::path const& archive_path, ReadBackMember const& kept, unsigned threads)
{
    // Positioned reads of the very file the archive was opened from.
    int const fd = archive.file();
    auto digest = Sha256::create();
    if (!digest)
        return fail(std::move(digest).error());

    SegmentedRead const read { fd, name, archive_path, kept };
    std::size_t const count = kept.segments.size();
    // Needs at least one segment, since clamp's lower bound may not exceed its upper. With 8
    // threads and 3 segments there are 3 workers and a ring of 5.
    std::size_t const workers = std::clamp<std::size_t>(threads, 1, count);
    std::size_t const ring = workers + 2;
    std::vector<Piece> pieces(ring);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t consumed = 0;
    std::atomic<bool> stopping { false };
    std::atomic<std::size_t> next { 0 };

    // Takes the next piece, waiting while the ring is full, and inflates it into its slot.
    auto take_one = [&](Inflater& inflater) -> bool {
        std::size_t const at = next.fetch_add(1);
        if (at >= count)
            return false;
        {
            std::unique_lock lock { mutex };
            // Piece `at` shares its slot with piece `at - ring`, so it waits until that one is
            // consumed. With a ring of 6, piece 6 starts once `consumed` is 1.
            changed.wait(lock, [&] { return at < consumed + ring || stopping.load(); });
            if (stopping.load())
                return false;
        }
        // The slot is filled without the lock: the claimed number makes this worker its sole user
        // until `done` is set under the mutex.
        Piece& piece = pieces[at % ring];
        auto failure = read.inflate_piece(at, piece, inflater);
        {
            std::lock_guard lock { mutex };
            piece.failure = std::move(failure);
            piece.done = true;
        }
        changed.notify_all();
        return true;
    };
    std::vector<std::thread> helpers;
    // Room is reserved first so that adding a thread cannot fail on growing the vector while
    // others already run.
    helpers.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i)
            helpers.emplace_back([&] {
                Inflater inflater;
                while (!stopping.load() && take_one(inflater)) {
                }
            });
    } catch (std::system_error const&) {
        // Out of threads: those that started do the work, or this thread alone.
    }
    std::optional<Inflater> own;
    if (helpers.empty())
        own.emplace();
    auto stop = [&] {
        {
            std::lock_guard lock { mutex };
            // Set under the mutex so a worker cannot test the flag, miss the change and then sleep
            // through the notification.
            stopping = true;
        }
        changed.notify_all();
        for (auto& helper : helpers)
            helper.join();
    };

    MemberDigest result;
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < count; ++at) {
        // Without helpers, this thread inflates each piece just before consuming it; the counter
        // then moves in step with `at`, so the wait for room never blocks.
        if (own)
            (void)take_one(*own);
        Piece& piece = pieces[at % ring];
        {
            std::unique_lock lock { mutex };
            changed.wait(lock, [&] { return piece.done; });
        }
        std::optional<CoreError> failure = piece.failure;
        // Runs on the calling thread while workers touch only the descriptor, so the libzip handle
        // stays with one thread.
        if (!failure && at == 0)
            if (auto checked = check_against_libzip(archive, index, read, kept, archive_path, name, piece); !checked)
                failure = std::move(checked).error();
        if (!failure)
            if (auto hashed = digest->update(std::span<unsigned char const>(piece.out.data(), piece.out_length)); !hashed)
                failure = std::move(hashed).error();
        if (failure) {
            stop();
            return fail(std::move(*failure));
        }
        // Gives the CRC of the joined bytes from both CRCs and the second length, so pieces must
        // be combined in order. Starting from 0 yields the first piece's CRC unchanged.
        crc = static_cast<std::uint32_t>(crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.out_length)));
        result.bytes += piece.out_length;
        {
            // `done` is cleared in the same locked step that frees the slot; otherwise a stale
            // flag could pass off old bytes as the piece one ring later.
            std::lock_guard lock { mutex };
            piece.done = false;
            piece.failure.reset();
            ++consumed;
        }
        changed.notify_all();
    }
    stop();
    if (crc != kept.crc)
        return fail(read.unreadable("CRC error"));
    auto sum = digest->finish_hex();
    if (!sum)
        return fail(std::move(sum).error());
    result.sha256 = std::move(*sum);
    return result;
}

} // namespace ward::core::backup
