// Aligned blocks for the engine's vector data (filter kernels, sample
// buffers). Any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace simpleWren {

// A block of `size` bytes aligned to `alignment` (a non-zero power of two,
// else null); null when memory runs out. Free with FreeAligned.
void* AllocAligned(size_t size, size_t alignment);
void FreeAligned(void* p);  // null is ignored

struct AlignedDeleter {
    void operator()(void* p) const { FreeAligned(p); }
};
template <typename T>
using AlignedArray = std::unique_ptr<T[], AlignedDeleter>;

// `count` zeroed elements of a trivial type, 16-byte aligned.
template <typename T>
AlignedArray<T> MakeAlignedArray(size_t count, size_t alignment = 16) {
    void* p = AllocAligned(count * sizeof(T), alignment);
    if (p != nullptr) __builtin_memset(p, 0, count * sizeof(T));
    return AlignedArray<T>(static_cast<T*>(p));
}

}  // namespace simpleWren
