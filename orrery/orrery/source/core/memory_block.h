// Memory blocks: each owns one heap block, optionally aligned. Plain classes,
// not reference counted; used by one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orrery {

class CMem {
public:
    CMem() = default;
    CMem(const CMem&) = delete;
    CMem& operator=(const CMem&) = delete;
    virtual ~CMem() = default;
    virtual void Free() = 0;
    virtual bool Alloc(uint64_t size) = 0;

protected:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// A block that can change its size in place. Compare measures a request
// against the size held: 0 when equal (difference 0), 1 when the request is
// smaller (difference = size - request), -1 when larger (difference =
// request - size).
class CReallocatableMem : public CMem {
public:
    virtual bool Resize(uint64_t size) = 0;
    virtual int Compare(uint64_t size, uint64_t* difference) const;
};

// A block whose data pointer is aligned to `alignment` bytes (0 or 1: none).
// The raw block is padded so that the requested bytes fit after alignment.
class CAlignedMem : public CMem {
public:
    explicit CAlignedMem(uint32_t alignment) : alignment_(alignment) {}

    // Frees, then allocates a block for `size` bytes. False on overflow or
    // when the memory cannot be had.
    bool Alloc(uint64_t size) override;
    // Keeps the block when it is large enough (contents kept), else allocates
    // anew (contents not kept).
    bool Resize(uint64_t size);
    // 0 when the raw block is exactly the padded request, 1 when larger
    // (difference = surplus), -1 when smaller or the request overflows
    // (difference = deficit, or all ones).
    int Compare(uint64_t size, uint64_t* difference) const;
    void Free() override;

    uint8_t* Data() const { return data_; }
    // The requested byte count: the block's capacity.
    uint64_t Size() const { return size_; }
    uint64_t RawSize() const { return raw_size_; }
    uint32_t Alignment() const { return alignment_; }

    // The raw block size for a request: the request itself without
    // alignment, else alignment + the request rounded up to the alignment.
    // False when that does not fit in 64 bits.
    static bool PaddedSize(uint64_t size, uint32_t alignment, uint64_t* padded);

protected:
    virtual uint8_t* RawAlloc(uint64_t bytes, uint64_t* allocated) = 0;
    virtual void RawFree(uint8_t* block) = 0;

private:
    uint8_t* Aligned(uint8_t* raw) const;

    uint64_t raw_size_ = 0;
    uint32_t alignment_;
    uint8_t* raw_ = nullptr;
};

// An aligned block on the C heap.
class CHeapMem : public CAlignedMem {
public:
    explicit CHeapMem(uint32_t alignment) : CAlignedMem(alignment) {}
    ~CHeapMem() override;

protected:
    uint8_t* RawAlloc(uint64_t bytes, uint64_t* allocated) override;
    void RawFree(uint8_t* block) override;
};

}  // namespace Orrery
