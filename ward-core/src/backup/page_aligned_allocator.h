#pragma once

// An allocator of transfer memory (transfer_memory.h), so a buffer of it can be written around the page cache
// (O_DIRECT) wherever the file system's units are a page or less, in requests as large as the disk takes. Elements
// a resize() adds are left as they are, not zeroed: the buffer is written over at once (with memcpy, which a
// vector's own copies with an allocator not its standard one are not).

#include <cstddef>
#include <new>
#include <utility>
#include "backup/transfer_memory.h"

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
        unsigned char* memory = map_transfer_memory(count * sizeof(T));
        if (!memory)
            throw std::bad_alloc();
        return reinterpret_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t count) noexcept { unmap_transfer_memory(reinterpret_cast<unsigned char*>(memory), count * sizeof(T)); }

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
