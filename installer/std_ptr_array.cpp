/*
 * Keeps untyped pointers in one block that grows by doubling. Add and InsertAt get room from
 * GrowFor before they shift or write, so a failed call leaves the contents unchanged.
 */
#include "installer/std_ptr_array.h"

#include <algorithm>
#include <limits>
#include <new>

bool CStdPtrArray::GrowFor(int newCount) {
    // Grows once the count reaches the capacity, so there is always one free slot.
    if (newCount < capacity_) return true;
    // Doubling a larger capacity would overflow int.
    if (capacity_ > std::numeric_limits<int>::max() / 2) return false;
    const int newCapacity = capacity_ == 0 ? 11 : capacity_ * 2;
    // Allocated without exceptions and filled with nulls; the old block stays in place until the
    // copy is done.
    std::unique_ptr<void*[]> grown(new (std::nothrow) void*[static_cast<std::size_t>(newCapacity)]());
    if (!grown) return false;
    std::copy_n(block_.get(), count_, grown.get());
    block_ = std::move(grown);
    capacity_ = newCapacity;
    return true;
}

bool CStdPtrArray::Add(void* p) { return InsertAt(count_, p); }

bool CStdPtrArray::InsertAt(int index, void* p) {
    if (index < 0 || index > count_) return false;
    // The limit is tested first because count_ + 1 would overflow.
    if (count_ == std::numeric_limits<int>::max() || !GrowFor(count_ + 1)) return false;
    // Copies from the end since the ranges overlap: inserting x at 1 in a, b, c gives a, x, b, c.
    std::copy_backward(block_.get() + index, block_.get() + count_, block_.get() + count_ + 1);
    block_[index] = p;
    ++count_;
    return true;
}

bool CStdPtrArray::Remove(int index) {
    if (index < 0 || index >= count_) return false;
    std::copy(block_.get() + index + 1, block_.get() + count_, block_.get() + index);
    --count_;
    block_[count_] = nullptr;
    return true;
}

// Duplicates answer with the lowest index.
int CStdPtrArray::Find(const void* p) const {
    for (int i = 0; i < count_; ++i) {
        if (block_[i] == p) return i;
    }
    return -1;
}

void* CStdPtrArray::GetAt(int index) const {
    if (index < 0 || index >= count_) return nullptr;
    return block_[index];
}

void CStdPtrArray::Empty() {
    block_.reset();
    count_ = 0;
    capacity_ = 0;
}
