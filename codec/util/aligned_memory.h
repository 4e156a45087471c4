// 32-byte aligned work buffers with a tag word.
//
// A block is taken from the C heap with 47 bytes to spare; the payload starts
// at the raw address plus 47 rounded down to a multiple of 32, the 8 bytes
// before it hold the raw address, and a non-zero tag (allocating site in the
// high 32 bits, owning instance in the low 32 bits) is written into the first
// 8 bytes of the raw block so a heap dump shows who holds each block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_util {

inline constexpr uint64_t rvcTag(uint32_t site, uint32_t owner = 0) {
    return (static_cast<uint64_t>(site) << 32) | owner;
}

// Null when the heap fails or the length cannot be represented.
void* rvcAlignedMalloc(size_t length, uint64_t tag);
void* rvcAlignedCalloc(size_t length, uint64_t tag);
// Null does nothing.
void rvcAlignedFree(void* pointer);
// The raw block behind an aligned payload (for tests and heap checks).
const void* rvcAlignedRawBlock(const void* pointer);

// 1 when at most one bit is set (0 counts as a power of two).
constexpr int32_t rvcIsPow2(uint64_t value) { return (value & (value - 1)) == 0 ? 1 : 0; }
constexpr uint64_t rvcAlign32(uint64_t value) { return (value + 31) & ~uint64_t{31}; }

// Owner of one aligned block.
struct rvcAlignedDeleter {
    void operator()(void* p) const { rvcAlignedFree(p); }
};

}  // namespace ns_util

namespace ns_util {

// Byte fills and copies of the codec's work buffers.
void rvcFillBytes(void* pointer, uint8_t byte, size_t length);
void rvcFillRowsFast(uint8_t byte, uint8_t* pointer, int64_t stride, size_t length, int32_t rows);
// Writes whole 16-byte steps: up to 15 bytes past `width` on each row.
void rvcFillRows(uint8_t byte, uint8_t* pointer, int64_t stride, int32_t width, int32_t rows);
void rvcCopyBytes(void* destination, const void* source, size_t count);
// Length 0: the destination. A null source zero-fills the destination and
// fails (null); a null destination fails (null).
void* rvcCopySafe(void* destination, const void* source, size_t length);

}  // namespace ns_util
