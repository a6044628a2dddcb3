#include "backup/member_deflation.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <ward/rt/unique_fd.h>
#include "backup/block_deflater.h"
#include "backup/crc32.h"
#include "backup/creation_digest.h"
#include "backup/deflate_pool.h"
#include "backup/stored_blocks.h"
#include "backup/whole_deflater.h"

namespace ward::core::backup {

namespace {

// Opens a member's file for reading from the walk that listed it: the same folders, the same regular file. The
// folder stays held for the next member, which most often lies beside it.
CoreErrorOr<rt::UniqueFd> open_member_source(ArchiveMember const& member, paths::PinnedTree::HeldFolder& folder, std::uint64_t& length)
{
    struct stat info {};
    auto opened = member.tree->open_file(member.entry, folder, info);
    if (!opened)
        return fail(paths::tree_fault_error(member.tree->root(), opened.error(), backup_tree_words));
    length = static_cast<std::uint64_t>(info.st_size);
    // A file of one block is read in one call: read-ahead cannot help it.
    if (length > deflate_block_bytes)
        (void)::posix_fadvise(opened->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::move(*opened);
}

// Fills `buffer` from `fd` up to its size or the end of the file; answers how many bytes it holds.
CoreErrorOr<std::size_t> read_block(int fd, std::vector<unsigned char>& buffer)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(CoreError::io_errno(errno));
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

// Large-file records when the member, or its deflate data at worst, reaches 4 GiB.
bool needs_large_file(std::uint64_t length)
{
    std::uint64_t const worst = length + length / 4096 + (length / deflate_block_bytes + 1) * 16 + 64;
    return length >= large_file_threshold || worst >= 0xFFFFFFFFULL;
}

// The ring of blocks in flight and the in-order writer behind it.
class Pipeline {
public:
    Pipeline(DeflatedZipWriter& writer, std::vector<ArchiveMember> const& members, std::vector<BackupFile>& files, unsigned threads, ReadBackIndex* kept,
             DiskReadBackRun* reading)
        : m_writer(writer)
        , m_members(members)
        , m_files(files)
        , m_pool(threads, 2 * static_cast<std::size_t>(threads) + 2, deflate_block_bytes)
        , m_large(members.size(), false)
        , m_segment_blocks(members.size(), 0)
        , m_kept(kept)
        , m_reading(reading)
    {
    }

    void set_large_file(std::size_t member, bool large) { m_large[member] = large; }

    // Whether, and every how many blocks, the member's pieces are kept for the read-back: only where its blocks
    // end with a sync flush (several threads), only for a large member, and only within the budget.
    void plan_read_back(std::size_t member, std::uint64_t length)
    {
        if (!m_kept || in_order() || length < segmented_member_bytes)
            return;
        std::uint64_t const blocks = (length + deflate_block_bytes - 1) / deflate_block_bytes;
        std::uint64_t const per = std::max<std::uint64_t>(blocks_per_segment, (blocks + max_segments_per_member - 1) / max_segments_per_member);
        std::uint64_t const tails = (blocks / per + 1) * deflate_window_bytes;
        if (m_tail_bytes + tails > read_back_tail_budget)
            return;
        m_tail_bytes += tails;
        m_segment_blocks[member] = static_cast<std::size_t>(per);
    }

    // A free slot for the next block, writing out the oldest block first when every slot is taken.
    CoreErrorOr<DeflateSlot*> take()
    {
        if (m_submitted - m_written == m_pool.slot_count())
            if (auto written = write_oldest(); !written)
                return fail(std::move(written).error());
        return &m_pool.slot(m_submitted % m_pool.slot_count());
    }

    bool in_order() const { return m_pool.in_order(); }

    /// A digest for the next member of several blocks; it stays in place until its last block is written.
    CreationDigest* start_digest() { return &m_digests.emplace_back(); }

    DeflateSlot const* previous() const { return m_submitted == 0 ? nullptr : &m_pool.slot((m_submitted - 1) % m_pool.slot_count()); }

    void submit()
    {
        m_pool.submit(m_submitted % m_pool.slot_count());
        ++m_submitted;
    }

    CoreErrorOr<void> drain()
    {
        while (m_written < m_submitted)
            if (auto written = write_oldest(); !written)
                return written;
        return {};
    }

private:
    CoreErrorOr<void> write_oldest()
    {
        DeflateSlot& slot = m_pool.wait(m_written % m_pool.slot_count());
        ++m_written;
        if (slot.failure)
            return fail(*slot.failure);
        if (slot.whole)
            m_files[slot.member].sha256 = std::move(slot.sha256);
        if (slot.last && !slot.whole) {
            // Every block of the member was digested before it was done.
            auto hex = m_digests.front().finish_hex();
            m_digests.pop_front();
            if (!hex)
                return fail(std::move(hex).error());
            m_files[slot.member].sha256 = std::move(*hex);
        }
        if (!m_in_member) {
            if (auto begun = m_writer.begin_member(m_members[slot.member].name, m_large[slot.member]); !begun)
                return begun;
            m_in_member = true;
            m_crc = 0;
            m_length = 0;
            m_compressed = 0;
            m_blocks = 0;
            m_kept_member = nullptr;
            if (m_segment_blocks[slot.member] != 0) {
                m_kept_member = &m_kept->members[m_members[slot.member].name];
                *m_kept_member = ReadBackMember {};
                m_kept_member->data_offset = m_writer.offset();
            }
        }
        if (auto written = m_writer.write({ slot.output.data(), slot.output_length }); !written)
            return written;
        // A stored block goes from its input straight into the archive's buffer: one copy of it, not two.
        std::span<unsigned char const> const input(slot.input.data(), slot.input_length);
        if (slot.stored_after)
            if (auto written = frame_stored_blocks(input, slot.last, [&](std::span<unsigned char const> bytes) { return m_writer.write(bytes); }); !written)
                return written;
        tell_settled();
        m_crc = static_cast<std::uint32_t>(crc32_combine(m_crc, slot.crc, static_cast<z_off_t>(slot.input_length)));
        m_length += slot.input_length;
        m_compressed += slot.output_length + (slot.stored_after ? stored_blocks_bound(slot.input_length) : 0);
        ++m_blocks;
        if (m_kept_member && (slot.last || m_blocks % m_segment_blocks[slot.member] == 0))
            keep_segment(slot);
        if (slot.last) {
            m_in_member = false;
            if (m_kept_member) {
                m_kept_member->compressed_size = m_compressed;
                m_kept_member->size = m_length;
                m_kept_member->crc = m_crc;
                if (m_kept_member->segments.size() < 2) {
                    m_kept->members.erase(m_members[slot.member].name);
                    m_kept_member = nullptr;
                }
            }
            if (auto ended = m_writer.end_member(m_crc, m_length); !ended)
                return ended;
            if (m_reading) {
                m_reading->add(m_writer.ended_member(), m_kept_member);
                tell_settled();
            }
        }
        return {};
    }

    void tell_settled()
    {
        if (!m_reading || m_writer.settled() == m_settled)
            return;
        m_settled = m_writer.settled();
        m_reading->settled(m_settled);
    }

    // A piece ends after this block: its ends, and (unless it is the member's last) the block's last 32 KiB.
    void keep_segment(DeflateSlot const& slot)
    {
        ReadBackSegment segment { .compressed_end = m_compressed, .inflated_end = m_length, .tail = {} };
        if (!slot.last) {
            std::size_t const tail = std::min(deflate_window_bytes, slot.input_length);
            segment.tail.assign(slot.input.data() + slot.input_length - tail, slot.input.data() + slot.input_length);
        }
        m_kept_member->segments.push_back(std::move(segment));
    }

    DeflatedZipWriter& m_writer;
    std::vector<ArchiveMember> const& m_members;
    std::vector<BackupFile>& m_files;
    // The digests of the larger members in flight, oldest first; the pool feeds them, the writer finishes them.
    // Declared before the pool, so that a pipeline given up with blocks in flight joins the pool's threads before
    // the digests they may still be feeding go.
    std::deque<CreationDigest> m_digests;
    DeflatePool m_pool;
    std::vector<bool> m_large;
    std::size_t m_submitted { 0 };
    std::size_t m_written { 0 };
    bool m_in_member { false };
    std::uint32_t m_crc { 0 };
    std::uint64_t m_length { 0 };
    std::uint64_t m_compressed { 0 };
    std::uint64_t m_blocks { 0 };
    std::vector<std::size_t> m_segment_blocks; // Per member: 0 when its pieces are not kept.
    ReadBackIndex* m_kept;
    ReadBackMember* m_kept_member { nullptr };
    std::size_t m_tail_bytes { 0 };
    DiskReadBackRun* m_reading;
    std::uint64_t m_settled { 0 };
};

} // namespace

CoreErrorOr<std::vector<BackupFile>> write_members(DeflatedZipWriter& writer, std::vector<ArchiveMember> const& members,
                                                   std::atomic<bool> const& cancel, MemberDeflation const& how)
{
    std::vector<BackupFile> files;
    files.reserve(members.size());
    Pipeline pipeline(writer, members, files, std::max(1U, how.threads), how.read_back, how.reading);
    paths::PinnedTree::HeldFolder folder;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (how.on_member)
            how.on_member(i, members[i].name);
        if (auto checked = check_backup_cancelled(cancel); !checked)
            return fail(std::move(checked).error());
        std::uint64_t length = 0;
        auto fd = open_member_source(members[i], folder, length);
        if (!fd)
            return fail(std::move(fd).error());
        pipeline.set_large_file(i, needs_large_file(length));
        pipeline.plan_read_back(i, length);
        CreationDigest* digest = nullptr;
        std::uint64_t total = 0;
        bool first = true;
        while (true) {
            if (auto checked = check_backup_cancelled(cancel); !checked)
                return fail(std::move(checked).error());
            auto slot = pipeline.take();
            if (!slot)
                return fail(std::move(slot).error());
            DeflateSlot& block = **slot;
            block.member = i;
            block.dictionary_length = 0;
            // On one thread the blocks of a member make one stream, without a dictionary or flush per block.
            block.continues = !first && pipeline.in_order();
            if (!first) {
                // The block before, still intact in its own slot, primes this one (on one thread too: after a
                // block that was stored, the stream starts afresh from it).
                DeflateSlot const& before = *pipeline.previous();
                block.dictionary_length = std::min(deflate_window_bytes, before.input_length);
                std::copy_n(before.input.data() + before.input_length - block.dictionary_length, block.dictionary_length, block.dictionary.data());
            }
            auto filled = read_block(fd->get(), block.input);
            if (!filled)
                return fail(std::move(filled).error());
            block.input_length = *filled;
            block.last = *filled < block.input.size();
            // A member of one block (most player files) is digested whole by the pool, in parallel with the
            // others; the blocks of a larger one by the pool too, in their order, into the member's own digest.
            block.whole = first && block.last;
            if (!block.whole && !digest)
                digest = pipeline.start_digest();
            block.digest = block.whole ? nullptr : digest;
            total += block.input_length;
            pipeline.submit();
            first = false;
            if (block.last)
                break;
        }
        files.push_back({ members[i].name, total, {} });
    }
    if (auto drained = pipeline.drain(); !drained)
        return fail(std::move(drained).error());
    return files;
}

CoreErrorOr<void> write_small_member(DeflatedZipWriter& writer, std::string const& name, std::span<unsigned char const> bytes)
{
    WholeDeflater deflater;
    std::vector<unsigned char> out;
    auto produced = deflater.deflate(bytes, out);
    if (!produced)
        return fail(std::move(produced).error());
    if (auto begun = writer.begin_member(name, false); !begun)
        return begun;
    if (auto written = writer.write({ out.data(), *produced }); !written)
        return written;
    return writer.end_member(crc32_of(bytes), bytes.size());
}

} // namespace ward::core::backup
