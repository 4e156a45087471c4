// The installer's list of untyped pointers. An empty array owns no block; when
// an addition makes the count reach the capacity, the block doubles (to 11
// from an empty array). The array never owns what the pointers point to.
//
// Not thread-safe: an instance belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>

class CStdPtrArray {
public:
    CStdPtrArray() = default;
    virtual ~CStdPtrArray() = default;
    CStdPtrArray(const CStdPtrArray&) = delete;
    CStdPtrArray& operator=(const CStdPtrArray&) = delete;

    // False only when the block cannot be grown.
    bool Add(void* p);
    // An index equal to the count appends; below 0 or above the count fails.
    bool InsertAt(int index, void* p);
    // Shifts the tail down; false outside 0..count-1.
    bool Remove(int index);
    int Find(const void* p) const;
    int GetSize() const { return count_; }
    int GetCapacity() const { return capacity_; }
    // Null outside 0..count-1.
    void* GetAt(int index) const;
    // Unchecked.
    void* operator[](int index) const { return block_[index]; }
    void Empty();
    bool IsEmpty() const { return count_ == 0; }

private:
    bool GrowFor(int newCount);

    std::unique_ptr<void*[]> block_;
    int count_ = 0;
    int capacity_ = 0;
};
