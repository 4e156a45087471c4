/*
 * Hands out equal-sized picture buffers carved from larger aligned blocks, and puts either that
 * pool or an outside provider behind one allocator. A pool buffer gets one reference in Alloc,
 * changes its count through AddRef and Release, and is free again at zero; its memory goes back
 * only in FreeAll. entries_, count_ and free_count_ describe the same set and must change
 * together. Set the limit and the batch before the first Alloc, since both setters empty the pool.
 */
#include "codec/util/buffer_pool.h"

#include "codec/util/aligned_memory.h"

#include <algorithm>
#include <new>

namespace ns_util {

// Failure sites of the buffer pool and the allocator.
namespace pool_site {
enum : uint32_t {
    alloc_size_not_positive = 47,
    alloc_alignment_not_32 = 50,
    alloc_null_out = 52,
    alloc_pool_full = 80,
    alloc_block_failed = 118,
    addref_null_buffer = 129,
    addref_unknown_buffer = 144,
    release_null_buffer = 150,
    release_unknown_buffer = 170,
    allocator_addref_no_callback = 270,
    allocator_release_no_callback = 287,
};
}  // namespace pool_site

namespace {
constexpr int32_t kBlockBytes = 12 * 1024 * 1024;
}

rvcCNativeCallBack::~rvcCNativeCallBack() { FreeAll(); }

// Only entries with bit 7 hold an address that rvcAlignedMalloc returned; the others point inside
// such a block. Buffers still referenced go too, so callers must have finished with them.
void rvcCNativeCallBack::FreeAll() {
    for (auto& e : entries_)
        if (e.flags & 0x80) rvcAlignedFree(e.buffer);
    entries_.clear();
    free_count_ = count_ = buffer_size_ = 0;
}

void rvcCNativeCallBack::SetMaxBuffers(int32_t n) {
    FreeAll();
    max_buffers_ = n;
}

void rvcCNativeCallBack::SetBatch(int32_t n) {
    FreeAll();
    batch_ = n;
}

int32_t rvcCNativeCallBack::block_count() const {
    return static_cast<int32_t>(std::count_if(entries_.begin(), entries_.end(), [](const rvcPoolEntry& e) {
        return (e.flags & 0x80) != 0;
    }));
}

rvcResult rvcCNativeCallBack::Alloc(void** pointer, int32_t* external, int32_t size, int32_t alignment) {
    if (external) *external = 0;
    if (size <= 0) return rvcFail(pool_site::alloc_size_not_positive, kind::bad_size);
    if (alignment != 32) return rvcFail(pool_site::alloc_alignment_not_32, kind::bad_alignment);
    if (!pointer) return rvcFail(pool_site::alloc_null_out, kind::null_pointer);
    *pointer = nullptr;
    // The pool holds one size at a time, so a request for another size drops every block first.
    if (size != buffer_size_) {
        FreeAll();
        buffer_size_ = size;
    }
    auto hand_out = [&](rvcPoolEntry& e) {
        e.flags &= ~1;
        e.refs = 1;
        --free_count_;
        *pointer = e.buffer;
    };
    if (free_count_ > 0) {
        for (auto& e : entries_)
            if (e.flags & 1) {
                hand_out(e);
                return 0;
            }
    }
    // Tested before growing, and growth adds a whole batch, so count_ can pass the limit: with a
    // limit of 4 and a batch of 2 it goes 2, 4, 6 and then fails.
    if (count_ > max_buffers_) return rvcFail(pool_site::alloc_pool_full, kind::pool_limit);
    // With size 3110400 and a batch of 10, 12582912 / 3110400 gives 4 buffers a block, made as 4,
    // 4 and 2. A quotient of 0 becomes 1.
    int32_t per_block = kBlockBytes / size;
    per_block = per_block == 0 ? 1 : std::min(per_block, batch_);
    for (int32_t made = 0; made < batch_;) {
        const int32_t n = std::min(per_block, batch_ - made);
        const int64_t bytes = static_cast<int64_t>(n) * size;
        auto* block = bytes > 0 ? static_cast<uint8_t*>(rvcAlignedMalloc(static_cast<size_t>(bytes), rvcTag(200)))
                                : nullptr;
        // Blocks made earlier in this loop stay in the pool as free entries, so a later Alloc of
        // the same size can hand them out.
        if (!block) return rvcFail(pool_site::alloc_block_failed, kind::no_memory_block);
        for (int32_t i = 0; i < n; ++i) {
            entries_.push_back({block + static_cast<int64_t>(i) * size, 0, 1 | (i == 0 ? 0x80 : 0)});
            ++free_count_;
            ++count_;
        }
        made += n;
    }
    for (auto& e : entries_)
        if (e.flags & 1) {
            hand_out(e);
            break;
        }
    return 0;
}

rvcResult rvcCNativeCallBack::AddRef(void* pointer) {
    if (!pointer) return rvcFail(pool_site::addref_null_buffer, kind::null_pointer);
    for (auto& e : entries_)
        if (e.buffer == pointer) {
            // refs is an int8_t; counting stops at 127 instead of wrapping to a negative value.
            if (e.refs < 127) ++e.refs;
            return 0;
        }
    return rvcFail(pool_site::addref_unknown_buffer, kind::null_pointer);
}

rvcResult rvcCNativeCallBack::Release(void* pointer) {
    if (!pointer) return rvcFail(pool_site::release_null_buffer, kind::null_pointer);
    for (auto& e : entries_)
        if (e.buffer == pointer && e.refs > 0) {
            if (--e.refs == 0) {
                e.flags |= 1;
                ++free_count_;
            }
            return 0;
        }
    return rvcFail(pool_site::release_unknown_buffer, kind::null_pointer);
}

rvcCAllocator::rvcCAllocator(rvcIBufferCallBack* callback) : callback_(callback), owns_(0) {
    if (!callback_) {
        callback_ = new (std::nothrow) rvcCNativeCallBack();
        owns_ = callback_ ? 1 : 0;
    }
}

rvcCAllocator* rvcCAllocator::Create(rvcIBufferCallBack* callback) {
    auto* allocator = new (std::nothrow) rvcCAllocator(callback);
    if (allocator && !allocator->callback_) {
        delete allocator;
        return nullptr;
    }
    return allocator;
}

rvcCAllocator::~rvcCAllocator() {
    if (owns_) delete callback_;
}

void rvcCAllocator::SetMaxBuffers(int32_t n) {
    // The cast holds because an owned callback_ is the pool made in the constructor; with an
    // outside provider the call does nothing.
    if (owns_) static_cast<rvcCNativeCallBack*>(callback_)->SetMaxBuffers(n);
}

void rvcCAllocator::SetBatch(int32_t n) {
    if (owns_) static_cast<rvcCNativeCallBack*>(callback_)->SetBatch(n);
}

void* rvcCAllocator::Alloc(int32_t* external, int32_t size) {
    if (!callback_) return nullptr;
    void* p = nullptr;
    int32_t ext = 0;
    if (rvcFailed(callback_->Alloc(&p, &ext, size, 32))) p = nullptr;
    if (external) *external = ext;
    return p;
}

rvcResult rvcCAllocator::AddRef(void* pointer) {
    if (!callback_) return rvcFail(pool_site::allocator_addref_no_callback, kind::null_pointer);
    // The own pool gets no extra references, so its buffers stay at the one Alloc gave. A Release
    // paired with this call must pass a nonzero skip_own, or it would free the buffer early.
    if (owns_ || !pointer) return 0;
    return callback_->AddRef(pointer);
}

rvcResult rvcCAllocator::Release(void* pointer, int32_t skip_own) {
    if (!callback_) return rvcFail(pool_site::allocator_release_no_callback, kind::null_pointer);
    if (!pointer || (skip_own && owns_)) return 0;
    return callback_->Release(pointer);
}

}  // namespace ns_util
