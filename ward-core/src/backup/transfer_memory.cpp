#include "backup/transfer_memory.h"

#include <cstdint>
#include <fstream>
#include <sys/mman.h>
#include <unistd.h>

namespace ward::core::backup {

namespace {

std::size_t system_page_bytes()
{
    static long const page = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::size_t>(page > 0 ? page : 4096);
}

// The size of a transparent huge page; 0 where the kernel has none.
std::size_t huge_page_bytes()
{
    static std::size_t const bytes = [] {
        std::size_t read = 0;
        std::ifstream("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size") >> read;
        return read;
    }();
    return bytes;
}

std::size_t whole_units(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

std::size_t mapped_bytes(std::size_t bytes) { return whole_units(bytes == 0 ? 1 : bytes, system_page_bytes()); }

} // namespace

unsigned char* map_transfer_memory(std::size_t bytes)
{
    std::size_t const length = mapped_bytes(bytes);
    std::size_t const huge = huge_page_bytes();
    // Mapped with a huge page's slack, so a huge-page boundary can start it; the slack is given back at once.
    std::size_t const slack = huge != 0 && huge % system_page_bytes() == 0 && length >= huge ? huge : 0;
    void* mapped = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    auto* const base = static_cast<unsigned char*>(mapped);
    if (slack == 0)
        return base;
    auto const address = reinterpret_cast<std::uintptr_t>(base);
    std::size_t const before = whole_units(address, huge) - address;
    if (before > 0)
        ::munmap(base, before);
    if (slack - before > 0)
        ::munmap(base + before + length, slack - before);
    // Only a hint: where transparent huge pages are off, or none is free, these are ordinary pages.
    (void)::madvise(base + before, length, MADV_HUGEPAGE);
    return base + before;
}

void unmap_transfer_memory(unsigned char* memory, std::size_t bytes) noexcept
{
    if (memory)
        ::munmap(memory, mapped_bytes(bytes));
}

unsigned char* TransferBuffer::at_least(std::size_t bytes)
{
    if (m_memory && m_memory.get_deleter().bytes >= bytes)
        return m_memory.get();
    m_memory.reset();
    m_memory = std::unique_ptr<unsigned char, TransferUnmap>(map_transfer_memory(bytes), TransferUnmap { bytes });
    return m_memory.get();
}

} // namespace ward::core::backup
