#pragma once

// Memory that a file is read and written with around the page cache (O_DIRECT): whole pages from a page boundary,
// asked of the kernel as huge pages wherever it spans them. A transfer from scattered 4 KiB pages reaches the disk
// in requests of about 1 MiB at most (a request carries a bounded number of memory segments: 254 on virtio), and a
// virtual disk's request costs about the same whatever its size; from huge pages, a transfer of `transfer_bytes`
// goes as one request. Where the kernel gives no huge pages, the memory is ordinary pages and works as before.

#include <cstddef>
#include <memory>

namespace ward::core::backup {

/// How much one read or write around the cache moves: one huge page, which a disk takes in one request. Twice
/// that moved no faster, and a huge page the kernel has handed back to a virtual machine's host costs
/// milliseconds to take again, so each backup takes as few as it can.
inline constexpr std::size_t transfer_bytes = 2U << 20;

/// At least `bytes` of zeroed memory from a page boundary, or null when there is none.
unsigned char* map_transfer_memory(std::size_t bytes);
/// Gives back what `map_transfer_memory(bytes)` answered.
void unmap_transfer_memory(unsigned char* memory, std::size_t bytes) noexcept;

struct TransferUnmap {
    std::size_t bytes { 0 };
    void operator()(unsigned char* memory) const noexcept { unmap_transfer_memory(memory, bytes); }
};

/// Transfer memory kept from read to read, grown as needed.
class TransferBuffer {
public:
    /// At least `bytes` of it, its contents not kept; null when there is no memory.
    unsigned char* at_least(std::size_t bytes);

private:
    std::unique_ptr<unsigned char, TransferUnmap> m_memory;
};

} // namespace ward::core::backup
