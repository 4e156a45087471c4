// Picture memory: the provider interface, the library's own pool of equal
// sized reference-counted buffers, and the handle codec objects use.
//
// Threads: a pool and an allocator belong to one codec instance and are used
// from the thread that drives it; they take no locks. Outside providers must
// be safe for the threads their codec calls them from.
#pragma once

#include "codec/util/result.h"

#include <cstdint>
#include <vector>

namespace ns_util {

class rvcIBufferCallBack {
public:
    virtual ~rvcIBufferCallBack() = default;
    // `external` is 1 when the buffer is not plain memory laid out by the caller.
    virtual rvcResult Alloc(void** pointer, int32_t* external, int32_t size, int32_t alignment) = 0;
    virtual rvcResult AddRef(void* pointer) = 0;
    virtual rvcResult Release(void* pointer) = 0;
};

struct rvcPoolEntry {
    uint8_t* buffer = nullptr;
    int8_t refs = 0;
    int32_t flags = 0;  // bit 0 free, bit 7 starts an aligned block
};

class rvcCNativeCallBack : public rvcIBufferCallBack {
public:
    rvcCNativeCallBack() = default;
    ~rvcCNativeCallBack() override;
    rvcCNativeCallBack(const rvcCNativeCallBack&) = delete;
    rvcCNativeCallBack& operator=(const rvcCNativeCallBack&) = delete;

    rvcResult Alloc(void** pointer, int32_t* external, int32_t size, int32_t alignment) override;
    rvcResult AddRef(void* pointer) override;
    rvcResult Release(void* pointer) override;
    void FreeAll();
    void SetMaxBuffers(int32_t n);
    void SetBatch(int32_t n);

    int32_t count() const { return count_; }
    int32_t free_count() const { return free_count_; }
    int32_t buffer_size() const { return buffer_size_; }
    // Aligned blocks the pool holds (for tests).
    int32_t block_count() const;

private:
    std::vector<rvcPoolEntry> entries_;
    int32_t max_buffers_ = 0;
    int32_t batch_ = 0;
    int32_t free_count_ = 0;
    int32_t count_ = 0;
    int32_t buffer_size_ = 0;
};

class rvcCAllocator {
public:
    // Without a callback the allocator makes and owns its own pool.
    explicit rvcCAllocator(rvcIBufferCallBack* callback = nullptr);
    // A new allocator on `callback` (or on an own pool without one); null when
    // out of memory, or when the own pool cannot be made. The caller owns it.
    static rvcCAllocator* Create(rvcIBufferCallBack* callback = nullptr);
    virtual ~rvcCAllocator();
    rvcCAllocator(const rvcCAllocator&) = delete;
    rvcCAllocator& operator=(const rvcCAllocator&) = delete;

    void SetMaxBuffers(int32_t n);
    void SetBatch(int32_t n);
    void* Alloc(int32_t* external, int32_t size);
    rvcResult AddRef(void* pointer);
    rvcResult Release(void* pointer, int32_t skip_own);

    rvcIBufferCallBack* callback() const { return callback_; }
    bool owns() const { return owns_ != 0; }

private:
    rvcIBufferCallBack* callback_;
    int32_t owns_;
};

}  // namespace ns_util
