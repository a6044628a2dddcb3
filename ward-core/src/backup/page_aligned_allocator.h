#pragma once

// An allocator of memory that starts on a page boundary, so a buffer of it can be written around the page cache
// (O_DIRECT) wherever the file system's units are a page or less.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace ward::core::backup {

inline constexpr std::size_t aligned_page_bytes = 4096;

template <class T>
struct PageAlignedAllocator {
    using value_type = T;

    PageAlignedAllocator() = default;
    template <class U>
    PageAlignedAllocator(PageAlignedAllocator<U> const&) noexcept { }

    T* allocate(std::size_t count)
    {
        std::size_t const bytes = (count * sizeof(T) + aligned_page_bytes - 1) / aligned_page_bytes * aligned_page_bytes;
        void* memory = std::aligned_alloc(aligned_page_bytes, bytes);
        if (!memory)
            throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t) noexcept { std::free(memory); }

    template <class U>
    bool operator==(PageAlignedAllocator<U> const&) const noexcept { return true; }
};

} // namespace ward::core::backup
