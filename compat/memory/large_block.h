// Large memory blocks (pictures, decoder frames) that are cheap to write for
// the first time.
//
// A fresh block's pages are faulted in one by one when first written; for a
// picture of several megabytes that is hundreds of faults, and on a virtual
// machine each costs tens of microseconds (a 1080p picture's first write:
// tens of milliseconds, the first pictures of a stream: most of a second).
// So blocks of `large_block_bytes` or more are
// - placed on 2 MiB boundaries and sized in whole 2 MiB units, and the kernel
//   is asked to back them with huge pages (transparent huge pages in
//   "madvise" mode; where it does not, they are ordinary blocks);
// - kept when released (up to `large_block_cache_bytes` in all) and handed
//   out again for requests of the same size or down to half of it, so their
//   pages stay written;
// - made and written ahead by `warm_large_blocks`, on a thread of its own,
//   before a stream needs them.
// Smaller blocks are ordinary aligned heap blocks.
//
// Any thread (one lock, held for a few instructions; never while memory is
// written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace compat {

inline constexpr std::size_t large_block_bytes = std::size_t{1} << 20;
inline constexpr std::size_t large_block_unit = std::size_t{2} << 20;
inline constexpr std::size_t large_block_cache_bytes = std::size_t{160} << 20;

// At least `bytes` bytes (1 for 0) aligned to `alignment` (a power of two,
// at most 2 MiB; smaller values are raised to the pointer size); null when
// the memory cannot be had or the size overflows. Contents undefined.
void* allocate_large(std::size_t bytes, std::size_t alignment = 64);
// Releases a block from allocate_large (null: nothing).
void free_large(void* block);

// Once per process and block size: a thread "memory.warm" makes `count`
// blocks of `bytes`, writes them and releases them into the kept blocks.
// Returns at once.
void warm_large_blocks(std::size_t count, std::size_t bytes);
// The bytes held in kept blocks now (tests).
std::size_t kept_large_bytes();

// The same for standard containers of large, plain elements.
template <class T>
struct large_allocator {
    using value_type = T;
    large_allocator() = default;
    template <class U>
    large_allocator(const large_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        void* p = allocate_large(n * sizeof(T), alignof(T) > 64 ? alignof(T) : 64);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { free_large(p); }
    template <class U>
    bool operator==(const large_allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace compat
