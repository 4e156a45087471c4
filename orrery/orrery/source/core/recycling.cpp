/*
 * Implements reference counts whose last release sends an object back to its owner, and the free
 * lists that pools serve later requests from. GetBuffer asks the derived pool's TakeFree for a
 * free block, makes a new one if there is none, gives it one reference and sizes it;
 * ReleaseRecyclable leads through Recycle back to Push. Push and Unlink take no lock themselves,
 * so the pools call them with lock_ held.
 */
#include "orrery/orrery/source/core/recycling.h"

#include <new>

namespace Orrery {

uint32_t CRecyclable::AddRefRecyclable() {
    return static_cast<uint32_t>(recycle_count_.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t CRecyclable::ReleaseRecyclable() {
    // A failed exchange reloads the count and the test for 0 runs again, so two threads releasing
    // at once cannot take it below zero.
    int32_t count = recycle_count_.load(std::memory_order_relaxed);
    do {
        if (count == 0) return 0xFFFFFFFF;
    } while (!recycle_count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    if (count - 1 != 0) return static_cast<uint32_t>(count - 1);
    // Only the thread that took the count from 1 to 0 gets here. Once the owner has the object,
    // another thread may be handed it, so nothing of it is touched afterwards.
    OnRecycle();
    owner_->Recycle(this);
    return 0;
}

CRecycler::~CRecycler() {
    // The link is read before its object is deleted. Objects still handed out are not on this list
    // and are not deleted here.
    while (CRecyclable* object = free_head_) {
        free_head_ = object->next_free_;
        delete object;
    }
    free_count_ = 0;
}

void CRecycler::Recycle(CRecyclable* object) { Push(object); }

void CRecycler::Push(CRecyclable* object) {
    object->next_free_ = free_head_;
    free_head_ = object;
    ++free_count_;
}

void CRecycler::Unlink(CRecyclable* previous, CRecyclable* object) {
    (previous == nullptr ? free_head_ : previous->next_free_) = object->next_free_;
    object->next_free_ = nullptr;
    --free_count_;
}

bool CSimpleBuffer::SetLength(uint32_t n) {
    if (n > Size()) return false;
    length_ = n;
    return true;
}

bool CSimpleBuffer::Reset(uint32_t n) {
    length_ = 0;
    return Resize(n);
}

void ReleaseSimpleBuffers(std::vector<CSimpleBuffer*>* buffers) {
    if (buffers == nullptr) return;
    for (CSimpleBuffer* buffer : *buffers) {
        if (buffer != nullptr) buffer->ReleaseRecyclable();
    }
    buffers->clear();
}

CSimpleBufferPoolBase::CSimpleBufferPoolBase(const char* tag, uint32_t alignment)
    : CRecycler(tag), alignment_(alignment) {
    lock_.Init(4000);
}

void CSimpleBufferPoolBase::ReturnToFreeList(CSimpleBuffer* buffer) {
    in_use_.fetch_sub(1, std::memory_order_relaxed);
    CAutoLock hold(lock_);
    Push(buffer);
}

void CSimpleBufferPoolBase::Recycle(CRecyclable* object) {
    // Every recyclable a pool sees is one of its buffers.
    ReturnToFreeList(static_cast<CSimpleBuffer*>(object));
}

CSimpleBuffer* CSimpleBufferPoolBase::GetBuffer(uint32_t length) {
    CSimpleBuffer* buffer = TakeFree(length);
    if (buffer == nullptr) {
        buffer = new (std::nothrow) CSimpleBuffer(alignment_, this);
        if (buffer == nullptr) return nullptr;
        created_.fetch_add(1, std::memory_order_relaxed);
    }
    in_use_.fetch_add(1, std::memory_order_relaxed);
    // Must come before Reset, whose failure path gives this reference back. A plain store is
    // enough because a block off the free list has count 0 and no other holder.
    SetCount(buffer, 1);
    if (!buffer->Reset(length)) {
        buffer->ReleaseRecyclable();  // back to the pool
        return nullptr;
    }
    return buffer;
}

// With 60, 80, 150 and 300 bytes free, a request for 100 takes 150, whose surplus of 50 beats 200.
// With only 60 and 80 free it takes 60, whose deficit of 40 is the larger.
CSimpleBuffer* CSimpleBufferPoolMostSharing::TakeFree(uint64_t size) {
    CAutoLock hold(lock_);
    CRecyclable* larger = nullptr;
    // The list is singly linked, so each candidate's predecessor is remembered for Unlink; it
    // stays right because the lock is held throughout.
    CRecyclable* larger_previous = nullptr;
    uint64_t larger_surplus = 0;
    CRecyclable* smaller = nullptr;
    CRecyclable* smaller_previous = nullptr;
    uint64_t smaller_deficit = 0;
    CRecyclable* previous = nullptr;
    for (CRecyclable* object = FreeHead(); object != nullptr; previous = object, object = NextFree(object)) {
        auto* buffer = static_cast<CSimpleBuffer*>(object);
        uint64_t difference = 0;
        const int fit = buffer->Compare(size, &difference);
        if (fit == 0) {
            Unlink(previous, object);
            return buffer;
        }
        if (fit > 0 && (larger == nullptr || difference < larger_surplus)) {
            larger = object;
            larger_previous = previous;
            larger_surplus = difference;
        } else if (fit < 0 && (smaller == nullptr || difference > smaller_deficit)) {
            smaller = object;
            smaller_previous = previous;
            smaller_deficit = difference;
        }
    }
    if (larger != nullptr) {
        Unlink(larger_previous, larger);
        return static_cast<CSimpleBuffer*>(larger);
    }
    if (smaller != nullptr) {
        Unlink(smaller_previous, smaller);
        return static_cast<CSimpleBuffer*>(smaller);
    }
    return nullptr;
}

CSimpleBuffer* CSimpleBufferPoolStrictSize::TakeFree(uint64_t size) {
    CAutoLock hold(lock_);
    CRecyclable* previous = nullptr;
    for (CRecyclable* object = FreeHead(); object != nullptr; previous = object, object = NextFree(object)) {
        uint64_t difference = 0;
        if (static_cast<CSimpleBuffer*>(object)->Compare(size, &difference) == 0) {
            Unlink(previous, object);
            return static_cast<CSimpleBuffer*>(object);
        }
    }
    return nullptr;
}

}  // namespace Orrery
