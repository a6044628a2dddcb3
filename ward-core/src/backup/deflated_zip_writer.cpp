/*
 * Lays out a ZIP archive front to back on a seekable descriptor, going back only to fill in local
 * headers. Calls run begin_member, write as often as needed, end_member, repeated per member, then
 * finish and take_written. Bytes pass through append into m_buffer, and flush sends them on, to
 * the flusher's thread or by a cached write. Between appends m_offset equals m_flushed plus the
 * buffer's size, and put_at relies on that to find a header that is on the file, in the buffer, or
 * across both. The list of members built on the way is what finish turns into the central
 * directory.
 */
#include "backup/deflated_zip_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>
#include "backup/cache_pages.h"
#include "backup/transfer_memory.h"

namespace ward::core::backup {

namespace {

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint16_t version_deflate = 20;
constexpr std::uint16_t version_zip64 = 45;
// General-purpose flag bit 11: member names are UTF-8.
constexpr std::uint16_t utf8_names_flag = 1U << 11;
constexpr std::uint16_t method_deflate = 8;
// DOS date 0x0021 is 1980-01-01, DOS time 0 midnight: the earliest, so archives of the same bytes are the same.
constexpr std::uint16_t earliest_dos_date = 0x0021;
// In a 32-bit ZIP field this value means that the real one is in a ZIP64 record, so a size or
// offset of exactly this much needs ZIP64 too; hence the >= comparisons below.
constexpr std::uint32_t max32 = 0xFFFFFFFFU;
constexpr std::uint16_t max16 = 0xFFFFU;
// Signature 4, five 16-bit fields 10, CRC-32 and two sizes 12, two lengths 4: 30 bytes before the
// name.
constexpr std::size_t local_fixed_bytes = 30;
// Tag 2, length 2 and two 64-bit sizes 16.
constexpr std::size_t zip64_local_extra_bytes = 20;
// The bytes gathered before they are handed to be written: one transfer to the disk.
constexpr std::size_t buffer_limit = transfer_bytes;
// How much written data may wait before its write-out to the disk is started.
constexpr std::uint64_t write_out_step = 8 << 20;

// Builds records in little-endian order whatever the host's own: u32(0x04034b50) appends 50 4b 03
// 04.
struct Bytes {
    std::vector<unsigned char> data;
    void u16(std::uint16_t v)
    {
        data.push_back(static_cast<unsigned char>(v));
        data.push_back(static_cast<unsigned char>(v >> 8));
    }
    void u32(std::uint32_t v)
    {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void u64(std::uint64_t v)
    {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void text(std::string const& s) { data.insert(data.end(), s.begin(), s.end()); }
};

std::uint32_t clamp32(std::uint64_t v) { return v >= max32 ? max32 : static_cast<std::uint32_t>(v); }

} // namespace

CoreErrorOr<DeflatedZipWriter> DeflatedZipWriter::over(int fd, std::filesystem::path const& path)
{
    auto at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return fail(CoreError::io_errno(errno));
    DeflatedZipWriter writer(fd, path, static_cast<std::uint64_t>(at));
    // A flush around the cache can leave part of a unit behind, and append may then add up to
    // buffer_limit bytes; the extra page is room for that remainder.
    writer.m_buffer.reserve(buffer_limit + aligned_page_bytes);
    // Whole pages at least, so a header rewritten through the cache never shares a page with a later direct write.
    if (auto around = open_around_cache(fd, O_WRONLY); around && around->memory_align <= aligned_page_bytes) {
        std::size_t const unit = std::max<std::size_t>(around->offset_align, page_bytes());
        // Direct writes go at multiples of the unit, and they start here. With a unit of 4096, a
        // start at 8192 qualifies, while one at 100 leaves the whole archive to the cached path.
        if (static_cast<std::uint64_t>(at) % unit == 0) {
            try {
                writer.m_flusher = std::make_unique<DirectFlusher>(std::move(around->fd), fd, unit, static_cast<std::uint64_t>(at), buffer_limit + aligned_page_bytes);
            } catch (std::system_error const&) {
                // Out of threads: the archive goes through the cache, on the caller's thread.
            }
        }
    }
    return writer;
}

// With a unit of 4096 and 10000 bytes buffered, 8192 are handed over and 1808 stay. Without a
// flusher the whole buffer is written, whatever `all` says.
CoreErrorOr<void> DeflatedZipWriter::flush(bool all)
{
    if (m_flusher) {
        // Whole units go to the flusher's thread; a partial one waits for more bytes, or for the end.
        std::size_t const whole = m_buffer.size() - m_buffer.size() % m_flusher->unit();
        if (whole > 0) {
            // This waits for the buffer handed over before, so an error returned here comes from
            // an earlier write. On success m_buffer is a different buffer, holding just the
            // remainder.
            if (int const error = m_flusher->write(m_buffer, whole, m_flushed); error != 0)
                return fail(CoreError::io_errno(error));
            // Advances while the bytes may still be on their way, so code that touches the file
            // before m_flushed has to drain the flusher first.
            m_flushed += whole;
        }
        if (!all)
            return {};
        if (int const error = m_flusher->drain(); error != 0)
            return fail(CoreError::io_errno(error));
    }
    // With a flusher, what remains is shorter than a unit, which a direct write cannot take, so it
    // goes through the cached descriptor.
    if (auto [done, error] = write_fully(m_fd, m_buffer.data(), m_buffer.size(), m_flushed); error != 0)
        return fail(CoreError::io_errno(error));
    m_flushed += m_buffer.size();
    m_buffer.clear();
    // The flusher reserves file length ahead of its writes; without this cut the archive could end
    // in reserved space after its end record.
    if (m_flusher)
        if (int const error = m_flusher->trim(m_flushed); error != 0)
            return fail(CoreError::io_errno(error));
    start_write_out();
    return {};
}

void DeflatedZipWriter::start_write_out()
{
    if (m_flusher || m_flushed - m_written_out < write_out_step)
        return;
    // The disk writes while the next blocks deflate, so the closing fsync finds little left to write. Only a hint:
    // that fsync stays what proves the archive is on the disk and reports a failed write, so a refusal is ignored.
    (void)::sync_file_range(m_fd, static_cast<off_t>(m_written_out), static_cast<off_t>(m_flushed - m_written_out), SYNC_FILE_RANGE_WRITE);
    // Moves on even if the hint was refused, so the same range is not asked for again.
    m_written_out = m_flushed;
}

CoreErrorOr<void> DeflatedZipWriter::append(std::span<unsigned char const> bytes)
{
    // Flushing comes before the new bytes are added, which keeps the buffer within its reserved
    // room for pieces up to buffer_limit.
    if (m_buffer.size() + bytes.size() > buffer_limit)
        if (auto flushed = flush(); !flushed)
            return flushed;
    // An empty span may have a null data pointer, which memcpy must not be given.
    if (bytes.empty())
        return {};
    std::size_t const at = m_buffer.size();
    m_buffer.resize(at + bytes.size());
    std::memcpy(m_buffer.data() + at, bytes.data(), bytes.size());
    m_offset += bytes.size();
    // Large pieces go straight to the file rather than waiting in the buffer.
    if (bytes.size() > buffer_limit)
        return flush();
    return {};
}

// The range must lie within bytes already appended. For 60 bytes at 1000 with m_flushed at 1024,
// 24 are rewritten in the file and 36 go to the start of the buffer.
CoreErrorOr<void> DeflatedZipWriter::put_at(std::uint64_t offset, std::span<unsigned char const> bytes)
{
    // Bytes still in the buffer are patched there; written ones are rewritten in place, through the cache, once
    // the flusher has written them.
    std::size_t const written = offset < m_flushed ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), m_flushed - offset)) : 0;
    // A placeholder still waiting to be written would otherwise land after the header and replace
    // it with zeros.
    if (written > 0 && m_flusher)
        if (int const error = m_flusher->drain(); error != 0)
            return fail(CoreError::io_errno(error));
    if (auto [done, error] = write_fully(m_fd, bytes.data(), written, offset); error != 0)
        return fail(CoreError::io_errno(error));
    if (written < bytes.size())
        std::memcpy(m_buffer.data() + (offset + written - m_flushed), bytes.data() + written, bytes.size() - written);
    return {};
}

// large_file has to be decided here, before the sizes are known, because it fixes how much room
// the header gets.
CoreErrorOr<void> DeflatedZipWriter::begin_member(std::string const& name, bool large_file)
{
    // The name's length is stored in 16 bits, so 65535 bytes is the longest that fits.
    if (name.size() > max16)
        return fail(CoreError::invalid_spec(fmt::format("{}: the member name {} is too long for a ZIP archive", m_path.string(), name.substr(0, 64))));
    m_members.push_back({ name, large_file, m_offset, 0, 0, 0, {} });
    // From here settled() stops at this member's header, since a placeholder already on the file
    // will be rewritten.
    m_open = true;
    // A placeholder of the header's size; end_member writes the header over it.
    std::vector<unsigned char> reserved(local_fixed_bytes + name.size() + (large_file ? zip64_local_extra_bytes : 0));
    return append(reserved);
}

CoreErrorOr<void> DeflatedZipWriter::write(std::span<unsigned char const> deflated)
{
    m_members.back().compressed += deflated.size();
    return append(deflated);
}

// The header built here must be exactly as long as the placeholder; a longer one would run over
// the member's deflate data.
CoreErrorOr<void> DeflatedZipWriter::end_member(std::uint32_t crc, std::uint64_t size)
{
    Member& member = m_members.back();
    member.crc = crc;
    member.size = size;
    // Without the ZIP64 extra there is no room for a larger size, and the space cannot grow now
    // that data follows it.
    if (!member.large_file && (size >= max32 || member.compressed >= max32))
        return fail(CoreError::invalid_spec(fmt::format("{}: {} grew past 4 GiB while it was being archived; take the backup again",
                                                        m_path.string(), member.name)));
    Bytes header;
    header.u32(local_signature);
    header.u16(member.large_file ? version_zip64 : version_deflate);
    header.u16(utf8_names_flag);
    header.u16(method_deflate);
    header.u16(0);
    header.u16(earliest_dos_date);
    header.u32(crc);
    // Both 32-bit sizes give way together for a large-file member, however small it turned out,
    // because the extra field below carries both.
    header.u32(member.large_file ? max32 : static_cast<std::uint32_t>(member.compressed));
    header.u32(member.large_file ? max32 : static_cast<std::uint32_t>(size));
    header.u16(static_cast<std::uint16_t>(member.name.size()));
    header.u16(member.large_file ? static_cast<std::uint16_t>(zip64_local_extra_bytes) : 0);
    header.text(member.name);
    if (member.large_file) {
        header.u16(0x0001);
        header.u16(16);
        header.u64(size);
        header.u64(member.compressed);
    }
    member.local_header = header.data;
    if (auto put = put_at(member.header_offset, header.data); !put)
        return put;
    // Cleared only once the header is in place; after a failure settled() stays held at this
    // member.
    m_open = false;
    return {};
}

WrittenMember DeflatedZipWriter::ended_member() const
{
    Member const& member = m_members.back();
    return { .name = member.name, .header_offset = member.header_offset, .local_header = member.local_header, .compressed_size = member.compressed, .size = member.size, .crc = member.crc };
}

// With no members this writes just the 22-byte end record.
CoreErrorOr<void> DeflatedZipWriter::finish()
{
    std::uint64_t const directory_offset = m_offset;
    Bytes directory;
    for (auto const& member : m_members) {
        Bytes extra;
        bool const wide_size = member.large_file || member.size >= max32;
        bool const wide_compressed = member.large_file || member.compressed >= max32;
        // Judged apart from the sizes: a small member starting at 5 GiB gets a 12-byte extra field
        // with the offset alone, and its sizes stay in the 32-bit fields.
        bool const wide_offset = member.header_offset >= max32;
        if (wide_size || wide_compressed || wide_offset) {
            Bytes fields;
            // The order is fixed by the format: size, compressed size, offset. A reader expects
            // just those whose 32-bit field holds max32.
            if (wide_size)
                fields.u64(member.size);
            if (wide_compressed)
                fields.u64(member.compressed);
            if (wide_offset)
                fields.u64(member.header_offset);
            extra.u16(0x0001);
            extra.u16(static_cast<std::uint16_t>(fields.data.size()));
            extra.data.insert(extra.data.end(), fields.data.begin(), fields.data.end());
        }
        std::uint16_t const version = extra.data.empty() ? version_deflate : version_zip64;
        Bytes entry;
        entry.u32(central_signature);
        entry.u16(version);
        entry.u16(version);
        entry.u16(utf8_names_flag);
        entry.u16(method_deflate);
        entry.u16(0);
        entry.u16(earliest_dos_date);
        entry.u32(member.crc);
        entry.u32(wide_compressed ? max32 : static_cast<std::uint32_t>(member.compressed));
        entry.u32(wide_size ? max32 : static_cast<std::uint32_t>(member.size));
        entry.u16(static_cast<std::uint16_t>(member.name.size()));
        entry.u16(static_cast<std::uint16_t>(extra.data.size()));
        entry.u16(0); // comment
        entry.u16(0); // disk
        entry.u16(0); // internal attributes
        entry.u32(0); // external attributes
        entry.u32(wide_offset ? max32 : static_cast<std::uint32_t>(member.header_offset));
        entry.text(member.name);
        entry.data.insert(entry.data.end(), extra.data.begin(), extra.data.end());
        directory.data.insert(directory.data.end(), entry.data.begin(), entry.data.end());
    }
    std::uint64_t const directory_bytes = directory.data.size();
    std::uint64_t const count = m_members.size();
    Bytes tail;
    if (count >= max16 || directory_offset >= max32 || directory_bytes >= max32) {
        // The ZIP64 end record directly follows the directory, and the locator after it points
        // back here.
        std::uint64_t const zip64_end_offset = directory_offset + directory_bytes;
        tail.u32(zip64_end_signature);
        // Counts the record's bytes after this field: two versions 4, two disk numbers 8, four
        // 64-bit values 32.
        tail.u64(44);
        tail.u16(version_zip64);
        tail.u16(version_zip64);
        tail.u32(0);
        tail.u32(0);
        tail.u64(count);
        tail.u64(count);
        tail.u64(directory_bytes);
        tail.u64(directory_offset);
        tail.u32(zip64_locator_signature);
        tail.u32(0);
        tail.u64(zip64_end_offset);
        tail.u32(1);
    }
    tail.u32(end_signature);
    tail.u16(0);
    tail.u16(0);
    tail.u16(count >= max16 ? max16 : static_cast<std::uint16_t>(count));
    tail.u16(count >= max16 ? max16 : static_cast<std::uint16_t>(count));
    tail.u32(clamp32(directory_bytes));
    tail.u32(clamp32(directory_offset));
    tail.u16(0);
    directory.data.insert(directory.data.end(), tail.data.begin(), tail.data.end());
    // Appended before the move below, as append copies from this same vector.
    if (auto appended = append(directory.data); !appended)
        return appended;
    m_directory_offset = directory_offset;
    m_directory = std::move(directory.data);
    return flush(true);
}

// Moves names and headers out and empties the member list, so ended_member must not be called
// afterwards.
WrittenArchive DeflatedZipWriter::take_written()
{
    WrittenArchive written;
    written.members.reserve(m_members.size());
    for (auto& member : m_members)
        written.members.push_back({ .name = std::move(member.name), .header_offset = member.header_offset, .local_header = std::move(member.local_header),
                                    .compressed_size = member.compressed, .size = member.size, .crc = member.crc });
    m_members.clear();
    written.directory_offset = m_directory_offset;
    written.directory = std::move(m_directory);
    return written;
}

} // namespace ward::core::backup
