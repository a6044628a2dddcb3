#pragma once

// An allocator of memory that starts on a page boundary, so a buffer of it can be written around the page cache
// (O_DIRECT) wherever the file system's units are a page or less. Elements a resize() adds are left as they are,
// not zeroed: the buffer is written over at once (with memcpy, which a vector's own copies with an allocator not
// its standard one are not).

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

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
    void construct(U* place) noexcept
    {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(PageAlignedAllocator<U> const&) const noexcept { return true; }
};

} // namespace ward::core::backup
