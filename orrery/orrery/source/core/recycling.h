// Recycling: objects handed back to their recycler at their last release
// instead of being deleted, and the buffer pools built on it.
//
// A pool is used from any thread: its free list is guarded by its lock, its
// in-use and created counts are atomic. A plain pool is destroyed by its
// owner only after every buffer it handed out has come back.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "orrery/orrery/source/core/memory_block.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

class CRecycler;

class CRecyclable {
public:
    explicit CRecyclable(CRecycler* owner) : owner_(owner) {}
    CRecyclable(const CRecyclable&) = delete;
    CRecyclable& operator=(const CRecyclable&) = delete;
    virtual ~CRecyclable() = default;

    uint32_t AddRefRecyclable();
    // 0xFFFFFFFF (and nothing done) when the count is already 0; at 0 the
    // object goes back to its recycler.
    uint32_t ReleaseRecyclable();

protected:
    virtual void OnRecycle() {}

private:
    friend class CRecycler;
    friend class CSimpleBufferPoolBase;
    std::atomic<int32_t> recycle_count_{0};
    CRecyclable* next_free_ = nullptr;
    CRecycler* owner_;
};

class CRecycler {
public:
    explicit CRecycler(const char* tag) : tag_(tag) {}
    CRecycler(const CRecycler&) = delete;
    CRecycler& operator=(const CRecycler&) = delete;
    // Deletes every object on the free list.
    virtual ~CRecycler();

    virtual void Recycle(CRecyclable* object);

    const char* Tag() const { return tag_; }
    uint32_t FreeCount() const { return free_count_; }

protected:
    void Push(CRecyclable* object);
    // Unlinks `object`, which follows `previous` (null: the head).
    void Unlink(CRecyclable* previous, CRecyclable* object);
    CRecyclable* FreeHead() const { return free_head_; }
    static CRecyclable* NextFree(const CRecyclable* object) { return object->next_free_; }
    static void SetCount(CRecyclable* object, int32_t count) {
        object->recycle_count_.store(count, std::memory_order_release);
    }

private:
    CRecyclable* free_head_ = nullptr;
    uint32_t free_count_ = 0;
    const char* tag_;
};

// A pooled heap block with a data length.
class CSimpleBuffer : public CHeapMem, public CRecyclable {
public:
    CSimpleBuffer(uint32_t alignment, CRecycler* owner) : CHeapMem(alignment), CRecyclable(owner) {}

    uint32_t GetLength() const { return length_; }
    // False (length unchanged) when n exceeds the capacity.
    bool SetLength(uint32_t n);
    // Length 0, then Resize(n).
    bool Reset(uint32_t n);

private:
    uint32_t length_ = 0;
};

// Releases every buffer of the list (one reference each) and empties it.
void ReleaseSimpleBuffers(std::vector<CSimpleBuffer*>* buffers);

class CSimpleBufferPoolBase : public CRecycler {
public:
    CSimpleBufferPoolBase(const char* tag, uint32_t alignment);

    void Recycle(CRecyclable* object) override;
    // A buffer of at least `length` bytes (length 0) with one reference; null
    // when memory is exhausted.
    CSimpleBuffer* GetBuffer(uint32_t length);

    uint32_t Alignment() const { return alignment_; }
    int32_t InUse() const { return in_use_.load(std::memory_order_relaxed); }
    int32_t Created() const { return created_.load(std::memory_order_relaxed); }

protected:
    // Unlinks and answers the free buffer chosen for `size`, or null.
    virtual CSimpleBuffer* TakeFree(uint64_t size) = 0;
    // Pushes under the lock and counts the buffer out of use.
    void ReturnToFreeList(CSimpleBuffer* buffer);

    CCriticalSection lock_;
    uint32_t alignment_;
    std::atomic<int32_t> in_use_{0};
    std::atomic<int32_t> created_{0};
};

// Exact fit first, else the best-fitting larger block, else the smallest
// block (which will be regrown).
class CSimpleBufferPoolMostSharing : public CSimpleBufferPoolBase {
public:
    using CSimpleBufferPoolBase::CSimpleBufferPoolBase;

protected:
    CSimpleBuffer* TakeFree(uint64_t size) override;
};

// Only an exact fit.
class CSimpleBufferPoolStrictSize : public CSimpleBufferPoolBase {
public:
    using CSimpleBufferPoolBase::CSimpleBufferPoolBase;

protected:
    CSimpleBuffer* TakeFree(uint64_t size) override;
};

}  // namespace Orrery
