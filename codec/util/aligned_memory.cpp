#include "codec/util/aligned_memory.h"

#include <cstdlib>
#include <cstring>

namespace ns_util {

void* rvcAlignedMalloc(size_t length, uint64_t tag) {
    if (length > SIZE_MAX - 47) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(length + 47));
    if (!raw) return nullptr;
    if (tag != 0) std::memcpy(raw, &tag, sizeof tag);
    const auto base = reinterpret_cast<uintptr_t>(raw);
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

void rvcAlignedFree(void* pointer) {
    if (!pointer) return;
    std::free(const_cast<void*>(rvcAlignedRawBlock(pointer)));
}

}  // namespace ns_util
