#pragma once

// The memory of the pump's chunks straight from the kernel, so that a chunk given back is returned to it at once.
// Through malloc each reader thread's arena kept the most its pump had ever held: ten pumps sharing a 128 MiB
// budget still held about three times that, each arena at its own high-water mark. The same held for the chunks'
// line offsets (16 KiB for 100-byte lines) while they came from the heap: under a long flood each reader's arena
// crept up to its pump's busiest moment, about 10 MiB of free heap among ten pumps.

#include <cstddef>
#include <new>
#include <sys/mman.h>

namespace ward::proc {

template<typename T>
struct PageAllocator {
    using value_type = T;
    /// Blocks smaller than a page (the line offsets of a chunk that holds few lines) come from the heap.
    static constexpr std::size_t mapped_from = 4096;

    PageAllocator() = default;
    template<typename U>
    PageAllocator(PageAllocator<U> const&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        auto const bytes = n * sizeof(T);
        if (bytes < mapped_from)
            return static_cast<T*>(::operator new(bytes));
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t n) noexcept
    {
        auto const bytes = n * sizeof(T);
        if (bytes < mapped_from)
            ::operator delete(block);
        else
            ::munmap(block, bytes);
    }

    friend bool operator==(PageAllocator const&, PageAllocator const&) = default;
};

} // namespace ward::proc
