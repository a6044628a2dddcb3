/*
 * Pushes a stretch of a file to the disk, evicts it from the page cache and finds where cached
 * pages remain, and reads files through the cache or around it. DirectReads gets its descriptor
 * and offset unit from open_around_cache, widens each request to whole units and hands back just
 * the part asked for. Both read loops retry an interrupted call, and the end of the file gives a
 * shorter result, not an error.
 */
#include "backup/cache_pages.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ward::core::backup {

namespace {

// The outer remainder leaves a multiple of unit as it is: with unit 4096, 4096 stays 4096 and 4097
// becomes 8192. unit must not be zero.
std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) { return value + (unit - value % unit) % unit; }

} // namespace

std::uint64_t page_bytes()
{
    static long const page = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::uint64_t write_out_and_drop(int fd, std::uint64_t write_from, std::uint64_t begin, std::uint64_t end)
{
    std::uint64_t const unit = page_bytes();
    std::uint64_t const whole_end = round_up(end, unit);
    if (whole_end <= begin)
        return end;
    // A file system without ranged write-out is flushed whole; a failing write-out fails the archive's fsync.
    if (write_from < end
        && ::sync_file_range(fd, static_cast<off_t>(write_from), static_cast<off_t>(end - write_from),
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
            != 0)
        (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, static_cast<off_t>(begin), static_cast<off_t>(whole_end - begin), POSIX_FADV_DONTNEED);
    // A mapping never touched shows which pages are cached without reading one (the program owns the file, so the
    // kernel answers for pages no process maps).
    auto const length = static_cast<std::size_t>(whole_end - begin);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(begin));
    if (mapped == MAP_FAILED)
        return begin;
    // mincore fills one byte per page; length is a whole number of pages because begin lies on a
    // page boundary.
    std::vector<unsigned char> cached(length / unit);
    bool const asked = ::mincore(mapped, length, cached.data()) == 0;
    ::munmap(mapped, length);
    if (!asked)
        return begin;
    // Only the lowest bit tells whether a page is resident; the others are reserved, so they are
    // masked off.
    auto const first = std::find_if(cached.begin(), cached.end(), [](unsigned char page) { return (page & 1) != 0; });
    if (first == cached.end())
        return end;
    // With 4096-byte pages, begin 8192 and end 20000, three pages are asked about; if the second
    // is the first one cached, the answer is 12288.
    return std::min(end, begin + static_cast<std::uint64_t>(first - cached.begin()) * unit);
}

CoreErrorOr<std::size_t> read_through_cache(int fd, unsigned char* into, std::size_t count, std::uint64_t offset)
{
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so a short count is read on from and only zero is
    // taken as the file's end.
    while (done < count) {
        auto const n = ::pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(CoreError::io_errno(errno));
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::optional<AroundCache> open_around_cache(int fd, int access)
{
    auto const own = fmt::format("/proc/self/fd/{}", fd);
    // Opening the /proc entry makes a new open file description, so O_DIRECT applies to it alone
    // and fd keeps its own flags.
    rt::UniqueFd direct { ::open(own.c_str(), access | O_DIRECT | O_CLOEXEC) };
    struct stat of_file {};
    struct stat of_direct {};
    if (!direct || ::fstat(fd, &of_file) != 0 || ::fstat(direct.get(), &of_direct) != 0 || of_file.st_dev != of_direct.st_dev
        || of_file.st_ino != of_direct.st_ino)
        return std::nullopt;
    auto const unit = static_cast<std::size_t>(page_bytes());
    std::size_t offset_align = unit;
    std::size_t memory_align = unit;
    struct statx alignment {};
    if (::statx(direct.get(), "", AT_EMPTY_PATH, STATX_DIOALIGN, &alignment) == 0 && (alignment.stx_mask & STATX_DIOALIGN) != 0) {
        // Zero here means that direct I/O is not supported on this file, even though the open
        // succeeded.
        if (alignment.stx_dio_offset_align == 0)
            return std::nullopt;
        offset_align = alignment.stx_dio_offset_align;
        memory_align = std::max<std::size_t>(alignment.stx_dio_mem_align, alignof(std::max_align_t));
    }
    return AroundCache { std::move(direct), offset_align, std::max(memory_align, offset_align) };
}

std::optional<DirectReads> DirectReads::of(int fd)
{
    // Transfer memory starts on a page boundary: a file system that asks more of a direct read's memory is read
    // through the cache.
    auto around = open_around_cache(fd, O_RDONLY);
    if (!around || around->memory_align > page_bytes())
        return std::nullopt;
    return DirectReads(std::move(*around));
}

CoreErrorOr<std::span<unsigned char const>> DirectReads::read(std::size_t count, std::uint64_t offset, TransferBuffer& scratch) const
{
    // Offsets and lengths of direct reads are whole units: the stretch is read widened to them.
    std::uint64_t const start = offset - offset % m_offset_align;
    auto const length = static_cast<std::size_t>(round_up(offset + count, m_offset_align) - start);
    unsigned char* const aligned = scratch.at_least(length);
    if (!aligned)
        return fail(CoreError::io("could not read the archive around the page cache (no memory)", ENOMEM));
    std::size_t done = 0;
    while (done < length) {
        auto const n = ::pread(m_fd.get(), aligned + done, length - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(CoreError::io_errno(errno));
        done += static_cast<std::size_t>(n);
        // Short of a whole unit only at the file's end.
        if (n == 0 || static_cast<std::size_t>(n) % m_offset_align != 0)
            break;
    }
    auto const skip = static_cast<std::size_t>(offset - start);
    // For 100 bytes at offset 5000 in a 5050-byte file with a unit of 4096, the read starts at
    // 4096, done is 954, skip is 904 and 50 bytes are returned. A file that ends at or before
    // offset gives an empty span.
    std::size_t const got = done > skip ? std::min(count, done - skip) : 0;
    return std::span<unsigned char const>(aligned + skip, got);
}

} // namespace ward::core::backup
