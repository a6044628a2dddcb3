#pragma once

// What the read-back needs of the page cache to read a file from the disk: writing a stretch out and dropping it,
// then asking the kernel which of its pages stayed (a page mapped by a process, or a large folio reaching past
// the stretch, is not dropped, and a buffered read of it is memory), and reads around the cache for what stayed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <ward/core/error/core_error.h>
#include <ward/rt/unique_fd.h>
#include "backup/transfer_memory.h"

namespace ward::core::backup {

std::uint64_t page_bytes();

/// Writes the bytes of `fd` in [write_from, end) out to the disk, drops [begin, end) from the page cache (widened to
/// whole pages) and answers where the first page still cached begins, else `end`; `begin` where the kernel could
/// not be asked. `begin` is on a page boundary.
std::uint64_t write_out_and_drop(int fd, std::uint64_t write_from, std::uint64_t begin, std::uint64_t end);

/// Up to `count` bytes of `fd` at `offset` into `into`, through the page cache: how many there were (fewer only at
/// the file's end).
CoreErrorOr<std::size_t> read_through_cache(int fd, unsigned char* into, std::size_t count, std::uint64_t offset);

/// A description of the file behind `fd` of its own that bypasses the page cache (O_DIRECT, opened through the
/// process's descriptor of the file, never by its name), with the units its offsets, lengths and memory must keep.
struct AroundCache {
    rt::UniqueFd fd;
    std::size_t offset_align { 0 };
    std::size_t memory_align { 0 };
};

/// Nothing where the file system cannot read or write the file around its cache; `access` is O_RDONLY or O_WRONLY.
std::optional<AroundCache> open_around_cache(int fd, int access);

/// Reads of one file that bypass the page cache (O_DIRECT on a description of its own, opened through the
/// process's descriptor of the file, never by its name).
class DirectReads {
public:
    /// Nothing where the file system cannot read directly.
    static std::optional<DirectReads> of(int fd);

    /// Up to `count` bytes at `offset`, read into `scratch`: where they lie in it, fewer only at the file's end.
    /// They stay there until the next read into `scratch`.
    CoreErrorOr<std::span<unsigned char const>> read(std::size_t count, std::uint64_t offset, TransferBuffer& scratch) const;

private:
    explicit DirectReads(AroundCache around) : m_fd(std::move(around.fd)), m_offset_align(around.offset_align) { }
    rt::UniqueFd m_fd;
    std::size_t m_offset_align;
};

} // namespace ward::core::backup
