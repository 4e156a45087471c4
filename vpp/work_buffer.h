// A grow-only, zero-filled, 32-byte aligned work buffer of an algorithm.
// Owned by one object; not thread-safe.
#pragma once

#include "codec/util/aligned_memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ns_vpp {

class work_buffer {
public:
    // At least `bytes` bytes; a new block is zero-filled. False (and the old
    // block kept) when the heap fails.
    bool reserve(size_t bytes, uint32_t site) {
        if (bytes <= size_ && mem_) return true;
        void* p = ns_util::rvcAlignedCalloc(bytes ? bytes : 1, ns_util::rvcTag(site));
        if (!p) return false;
        mem_.reset(static_cast<uint8_t*>(p));
        size_ = bytes;
        return true;
    }
    uint8_t* data() const { return mem_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> mem_;
    size_t size_ = 0;
};

}  // namespace ns_vpp
