// Memory buffers and their allocators: the plain pair (one heap block per
// buffer) and the pooled pair (buffers go back to their allocator's pool at
// the last release and are trimmed when idle).
//
// Buffers may be allocated and released on any thread. A pooled buffer holds
// a reference on its allocator while it is out, so an allocator lives until
// its last buffer has come back.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/memory_block.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/recycling.h"

namespace Orrery {

inline constexpr IID IID_IMemoryBuffer{0x114D347C, 0xE890, 0x418D, {0x81, 0xC8, 0x28, 0x41, 0x41, 0xBE, 0x2E, 0x97}};
inline constexpr IID IID_IMemoryBufferAllocator{
    0x68569183, 0x2996, 0x48DB, {0x84, 0xD8, 0xE1, 0x3E, 0x75, 0x90, 0x83, 0x75}};

class IMemoryBufferAllocator;

// A block and the valid bytes inside it: base <= data <= base + capacity.
class IMemoryBuffer : public IKplUnknown {
public:
    virtual ErrorCode GetCapacity(uint32_t* capacity) = 0;
    virtual ErrorCode GetBase(uint8_t** base) = 0;
    virtual ErrorCode GetData(uint8_t** data) = 0;
    virtual ErrorCode GetLength(uint32_t* length) = 0;
    virtual ErrorCode SetData(uint8_t* data) = 0;
    // 0, or 0x80000003 (length unchanged) above the capacity.
    virtual ErrorCode SetLength(uint32_t length) = 0;
    virtual ErrorCode CreateCompatibleAllocator(IMemoryBufferAllocator** out) = 0;

protected:
    ~IMemoryBuffer() = default;
};

class IMemoryBufferAllocator : public IKplUnknown {
public:
    // A buffer of `size` bytes whose data is its base and whose length is `size`.
    virtual ErrorCode Alloc(uint32_t size, IMemoryBuffer** out) = 0;
    virtual ErrorCode GetAlignment(uint32_t* alignment) = 0;

protected:
    ~IMemoryBufferAllocator() = default;
};

class CMemoryBuffer final : public CHeapMem, public CKplUnknown, public IMemoryBuffer {
public:
    explicit CMemoryBuffer(uint32_t alignment) : CHeapMem(alignment) {}

    // 0x80000003 null out, 0x80000002 no memory, 0x80000001 block not obtained.
    static ErrorCode Create(uint32_t size, uint32_t alignment, IMemoryBuffer** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode GetCapacity(uint32_t* capacity) override;
    ErrorCode GetBase(uint8_t** base) override;
    ErrorCode GetData(uint8_t** data) override;
    ErrorCode GetLength(uint32_t* length) override;
    ErrorCode SetData(uint8_t* data) override;
    ErrorCode SetLength(uint32_t length) override;
    ErrorCode CreateCompatibleAllocator(IMemoryBufferAllocator** out) override;

    // Gets a block for `size` bytes; data = base, length = size.
    bool Prepare(uint32_t size);

private:
    uint8_t* data_pointer_ = nullptr;
    uint32_t length_ = 0;
};

class CMemoryBufferAllocator final : public CKplUnknown, public IMemoryBufferAllocator {
public:
    explicit CMemoryBufferAllocator(uint32_t alignment) : alignment_(alignment) {}
    static ErrorCode Create(uint32_t alignment, IMemoryBufferAllocator** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Alloc(uint32_t size, IMemoryBuffer** out) override;
    ErrorCode GetAlignment(uint32_t* alignment) override;

private:
    uint32_t alignment_;
};

class CRecyclableMemoryBufferAllocator;

// A buffer of a pooled allocator: its last release hands it back.
class CRecyclableMemoryBuffer final : public CSimpleBuffer, public IMemoryBuffer {
public:
    CRecyclableMemoryBuffer(uint32_t alignment, CRecyclableMemoryBufferAllocator* owner);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return AddRefRecyclable(); }
    uint32_t Release() override { return ReleaseRecyclable(); }

    ErrorCode GetCapacity(uint32_t* capacity) override;
    ErrorCode GetBase(uint8_t** base) override;
    ErrorCode GetData(uint8_t** data) override;
    ErrorCode GetLength(uint32_t* length) override;
    ErrorCode SetData(uint8_t* data) override;
    ErrorCode SetLength(uint32_t length) override;
    // The owning allocator itself.
    ErrorCode CreateCompatibleAllocator(IMemoryBufferAllocator** out) override;

private:
    friend class CRecyclableMemoryBufferAllocator;
    uint8_t* data_pointer_ = nullptr;
    uint32_t idle_stamp_ = 0;  // tick of its last return to the pool
    CRecyclableMemoryBufferAllocator* allocator_;
};

// A pooled allocator. Free buffers idle for more than 10 s are deleted, at
// most one sweep per 10 s; a quiet period with no returns does not count as
// idleness. Used from any thread.
class CRecyclableMemoryBufferAllocator final : public CSimpleBufferPoolMostSharing,
                                               public CKplUnknown,
                                               public IMemoryBufferAllocator {
public:
    static constexpr uint32_t kIdleMs = 10000;

    CRecyclableMemoryBufferAllocator(const char* tag, uint32_t alignment);
    static ErrorCode Create(const char* tag, uint32_t alignment, IMemoryBufferAllocator** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Alloc(uint32_t size, IMemoryBuffer** out) override;
    ErrorCode GetAlignment(uint32_t* alignment) override;

    void Recycle(CRecyclable* object) override;

private:
    // Under the lock, at each return.
    void Sweep(uint32_t now);

    uint32_t last_sweep_;
    uint32_t last_return_;
};

}  // namespace Orrery
