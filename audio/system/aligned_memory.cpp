#include "audio/system/aligned_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace simpleWren {
namespace {

// Kept apart from the block: the aligned pointer and the raw block. The word
// just before the aligned pointer points to it.
struct AlignedRecord {
    void* aligned;
    void* raw;
};

}  // namespace

void* AllocAligned(size_t size, size_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    if (size > SIZE_MAX - alignment - 7 - sizeof(void*)) return nullptr;
    auto* record = static_cast<AlignedRecord*>(std::malloc(sizeof(AlignedRecord)));
    if (record == nullptr) return nullptr;
    // Room for the back pointer before the aligned address, whatever the
    // alignment (the alignment may be smaller than a pointer).
    const size_t extra = alignment + 7 + sizeof(void*);
    void* raw = std::malloc(size + extra);
    if (raw == nullptr) {
        std::free(record);
        return nullptr;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
    const uintptr_t aligned = (base + alignment + 7) & ~(static_cast<uintptr_t>(alignment) - 1);
    record->aligned = reinterpret_cast<void*>(aligned);
    record->raw = raw;
    std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &record, sizeof(record));
    return record->aligned;
}

void FreeAligned(void* p) {
    if (p == nullptr) return;
    AlignedRecord* record = nullptr;
    std::memcpy(&record, static_cast<char*>(p) - sizeof(void*), sizeof(record));
    std::free(record->raw);
    std::free(record);
}

}  // namespace simpleWren
