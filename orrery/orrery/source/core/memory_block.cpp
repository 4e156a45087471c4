#include "orrery/orrery/source/core/memory_block.h"

#include <cstddef>
#include <cstdlib>
#include <limits>

#include "compat/memory/large_block.h"

namespace Orrery {

bool CAlignedMem::PaddedSize(uint64_t size, uint32_t alignment, uint64_t* padded) {
    if (alignment < 2) {
        *padded = size;
        return true;
    }
    const uint64_t rest = size % alignment;
    uint64_t rounded = size;
    if (rest != 0 && __builtin_add_overflow(size, alignment - rest, &rounded)) return false;
    return !__builtin_add_overflow(rounded, alignment, padded);
}

uint8_t* CAlignedMem::Aligned(uint8_t* raw) const {
    if (alignment_ < 2 || raw == nullptr) return raw;
    const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t rest = address % alignment_;
    return rest == 0 ? raw : raw + (alignment_ - rest);
}

bool CAlignedMem::Alloc(uint64_t size) {
    Free();
    uint64_t padded = 0;
    if (!PaddedSize(size, alignment_, &padded)) return false;
    uint64_t allocated = 0;
    uint8_t* raw = RawAlloc(padded, &allocated);
    if (raw == nullptr) return false;
    raw_ = raw;
    raw_size_ = allocated;
    size_ = size;
    data_ = Aligned(raw);
    return true;
}

bool CAlignedMem::Resize(uint64_t size) {
    uint64_t difference = 0;
    if (raw_ == nullptr || Compare(size, &difference) < 0) return Alloc(size);
    data_ = Aligned(raw_);
    size_ = size;
    return true;
}

int CReallocatableMem::Compare(uint64_t size, uint64_t* difference) const {
    if (size == size_) {
        *difference = 0;
        return 0;
    }
    if (size < size_) {
        *difference = size_ - size;
        return 1;
    }
    *difference = size - size_;
    return -1;
}

int CAlignedMem::Compare(uint64_t size, uint64_t* difference) const {
    uint64_t padded = 0;
    if (!PaddedSize(size, alignment_, &padded)) {
        *difference = std::numeric_limits<uint64_t>::max();
        return -1;
    }
    if (raw_size_ == padded) {
        *difference = 0;
        return 0;
    }
    if (padded < raw_size_) {
        *difference = raw_size_ - padded;
        return 1;
    }
    *difference = padded - raw_size_;
    return -1;
}

void CAlignedMem::Free() {
    if (raw_ != nullptr) RawFree(raw_);
    raw_ = nullptr;
    raw_size_ = 0;
    data_ = nullptr;
    size_ = 0;
}

CHeapMem::~CHeapMem() { Free(); }

uint8_t* CHeapMem::RawAlloc(uint64_t bytes, uint64_t* allocated) {
    // A zero-byte request still gets a block. Pictures are large blocks:
    // their first write must not cost a page fault per 4 KiB.
    void* block = bytes <= std::numeric_limits<size_t>::max() ? compat::allocate_large(bytes == 0 ? 1 : bytes, alignof(std::max_align_t)) : nullptr;
    *allocated = block != nullptr ? bytes : 0;
    return static_cast<uint8_t*>(block);
}

void CHeapMem::RawFree(uint8_t* block) { compat::free_large(block); }

}  // namespace Orrery
