/*
 * Hands out 32-byte aligned heap blocks that remember their raw address just before the payload,
 * so that freeing needs no side table, and adds small fill and copy helpers.
 */
#include "codec/util/aligned_memory.h"

#include <cstdlib>
#include <cstring>

namespace ns_util {

void* rvcAlignedMalloc(size_t length, uint64_t tag) {
    // Without this check the sum below could wrap and allocate a tiny block.
    if (length > SIZE_MAX - 47) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(length + 47));
    if (!raw) return nullptr;
    if (tag != 0) std::memcpy(raw, &tag, sizeof tag);
    const auto base = reinterpret_cast<uintptr_t>(raw);
    // The payload lies at least 47 - 31 = 16 bytes past the raw address, so tag and saved address
    // never overlap: base 16 gives 63, rounded down to 32.
    auto* payload = reinterpret_cast<unsigned char*>((base + 47) & ~uintptr_t{31});
    std::memcpy(payload - sizeof(void*), &raw, sizeof raw);
    return payload;
}

void* rvcAlignedCalloc(size_t length, uint64_t tag) {
    void* p = rvcAlignedMalloc(length, tag);
    if (p) std::memset(p, 0, length);
    return p;
}

const void* rvcAlignedRawBlock(const void* pointer) {
    if (!pointer) return nullptr;
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<const unsigned char*>(pointer) - sizeof(void*), sizeof raw);
    return raw;
}

// Takes only payload pointers from the two allocators above, because it reads the word before
// them.
void rvcAlignedFree(void* pointer) {
    if (!pointer) return;
    std::free(const_cast<void*>(rvcAlignedRawBlock(pointer)));
}

}  // namespace ns_util

namespace ns_util {

void rvcFillBytes(void* pointer, uint8_t byte, size_t length) { std::memset(pointer, byte, length); }

void rvcFillRowsFast(uint8_t byte, uint8_t* pointer, int64_t stride, size_t length, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r) rvcFillBytes(pointer + r * stride, byte, length);
}

void rvcFillRows(uint8_t byte, uint8_t* pointer, int64_t stride, int32_t width, int32_t rows) {
    // Width 17 becomes 32; zero or a negative width writes nothing.
    const size_t padded = (static_cast<size_t>(width > 0 ? width : 0) + 15) & ~size_t{15};
    for (int32_t r = 0; r < rows; ++r) std::memset(pointer + r * stride, byte, padded);
}

void rvcCopyBytes(void* destination, const void* source, size_t count) { std::memcpy(destination, source, count); }

void* rvcCopySafe(void* destination, const void* source, size_t length) {
    // Tested first, so null pointers are accepted with length 0.
    if (length == 0) return destination;
    if (!destination) return nullptr;
    if (!source) {
        std::memset(destination, 0, length);
        return nullptr;
    }
    std::memcpy(destination, source, length);
    return destination;
}

}  // namespace ns_util
