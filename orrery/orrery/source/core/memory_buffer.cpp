#include "orrery/orrery/source/core/memory_buffer.h"

#include <new>

#include "compat/clock/clock.h"

namespace Orrery {

namespace {

bool InBlock(const uint8_t* p, const uint8_t* base, uint64_t capacity) {
    return p != nullptr && base != nullptr && p >= base && static_cast<uint64_t>(p - base) <= capacity;
}

}  // namespace

// ---- plain buffer ----

ErrorCode CMemoryBuffer::Create(uint32_t size, uint32_t alignment, IMemoryBuffer** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* buffer = new (std::nothrow) CMemoryBuffer(alignment);
    if (buffer == nullptr) return err::out_of_memory;
    buffer->CKplUnknown::AddRef();
    ErrorCode result = err::failed;
    if (buffer->Prepare(size)) result = buffer->QueryInterface(IID_IMemoryBuffer, reinterpret_cast<void**>(out));
    buffer->CKplUnknown::Release();
    return result;
}

bool CMemoryBuffer::Prepare(uint32_t size) {
    if (!Resize(size)) return false;
    data_pointer_ = Data();
    length_ = size;
    return true;
}

ErrorCode CMemoryBuffer::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IMemoryBuffer) return Answer(static_cast<IMemoryBuffer*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CMemoryBuffer::GetCapacity(uint32_t* capacity) {
    if (capacity == nullptr) return err::invalid_argument;
    *capacity = static_cast<uint32_t>(Size());
    return err::ok;
}

ErrorCode CMemoryBuffer::GetBase(uint8_t** base) {
    if (base == nullptr) return err::invalid_argument;
    *base = Data();
    return err::ok;
}

ErrorCode CMemoryBuffer::GetData(uint8_t** data) {
    if (data == nullptr) return err::invalid_argument;
    *data = data_pointer_;
    return err::ok;
}

ErrorCode CMemoryBuffer::GetLength(uint32_t* length) {
    if (length == nullptr) return err::invalid_argument;
    *length = length_;
    return err::ok;
}

ErrorCode CMemoryBuffer::SetData(uint8_t* data) {
    if (!InBlock(data, Data(), Size())) return err::invalid_argument;
    data_pointer_ = data;
    return err::ok;
}

ErrorCode CMemoryBuffer::SetLength(uint32_t length) {
    if (length > Size()) return err::invalid_argument;
    length_ = length;
    return err::ok;
}

ErrorCode CMemoryBuffer::CreateCompatibleAllocator(IMemoryBufferAllocator** out) {
    return CMemoryBufferAllocator::Create(Alignment(), out);
}

// ---- plain allocator ----

ErrorCode CMemoryBufferAllocator::Create(uint32_t alignment, IMemoryBufferAllocator** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* allocator = new (std::nothrow) CMemoryBufferAllocator(alignment);
    if (allocator == nullptr) return err::out_of_memory;
    allocator->CKplUnknown::AddRef();
    const ErrorCode result = allocator->QueryInterface(IID_IMemoryBufferAllocator, reinterpret_cast<void**>(out));
    allocator->CKplUnknown::Release();
    return result;
}

ErrorCode CMemoryBufferAllocator::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IMemoryBufferAllocator) return Answer(static_cast<IMemoryBufferAllocator*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CMemoryBufferAllocator::Alloc(uint32_t size, IMemoryBuffer** out) {
    return CMemoryBuffer::Create(size, alignment_, out);
}

ErrorCode CMemoryBufferAllocator::GetAlignment(uint32_t* alignment) {
    if (alignment == nullptr) return err::invalid_argument;
    *alignment = alignment_;
    return err::ok;
}

// ---- pooled buffer ----

CRecyclableMemoryBuffer::CRecyclableMemoryBuffer(uint32_t alignment, CRecyclableMemoryBufferAllocator* owner)
    : CSimpleBuffer(alignment, owner), allocator_(owner) {}

// The pooled buffer has no root of its own: the root is its buffer part.
ErrorCode CRecyclableMemoryBuffer::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IMemoryBuffer || iid == IID_IKplUnknown) {
        *out = static_cast<IMemoryBuffer*>(this);
        AddRef();
        return err::ok;
    }
    *out = nullptr;
    return err::no_interface;
}

ErrorCode CRecyclableMemoryBuffer::GetCapacity(uint32_t* capacity) {
    if (capacity == nullptr) return err::invalid_argument;
    *capacity = static_cast<uint32_t>(Size());
    return err::ok;
}

ErrorCode CRecyclableMemoryBuffer::GetBase(uint8_t** base) {
    if (base == nullptr) return err::invalid_argument;
    *base = Data();
    return err::ok;
}

ErrorCode CRecyclableMemoryBuffer::GetData(uint8_t** data) {
    if (data == nullptr) return err::invalid_argument;
    *data = data_pointer_;
    return err::ok;
}

ErrorCode CRecyclableMemoryBuffer::GetLength(uint32_t* length) {
    if (length == nullptr) return err::invalid_argument;
    *length = CSimpleBuffer::GetLength();
    return err::ok;
}

ErrorCode CRecyclableMemoryBuffer::SetData(uint8_t* data) {
    if (!InBlock(data, Data(), Size())) return err::invalid_argument;
    data_pointer_ = data;
    return err::ok;
}

ErrorCode CRecyclableMemoryBuffer::SetLength(uint32_t length) {
    return CSimpleBuffer::SetLength(length) ? err::ok : err::invalid_argument;
}

ErrorCode CRecyclableMemoryBuffer::CreateCompatibleAllocator(IMemoryBufferAllocator** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = allocator_;
    allocator_->AddRef();
    return err::ok;
}

// ---- pooled allocator ----

CRecyclableMemoryBufferAllocator::CRecyclableMemoryBufferAllocator(const char* tag, uint32_t alignment)
    : CSimpleBufferPoolMostSharing(tag, alignment),
      last_sweep_(compat::tick_count()),
      last_return_(last_sweep_) {}

ErrorCode CRecyclableMemoryBufferAllocator::Create(const char* tag, uint32_t alignment,
                                                   IMemoryBufferAllocator** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* allocator = new (std::nothrow) CRecyclableMemoryBufferAllocator(tag, alignment);
    if (allocator == nullptr) return err::out_of_memory;
    allocator->CKplUnknown::AddRef();
    const ErrorCode result = allocator->QueryInterface(IID_IMemoryBufferAllocator, reinterpret_cast<void**>(out));
    allocator->CKplUnknown::Release();
    return result;
}

ErrorCode CRecyclableMemoryBufferAllocator::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IMemoryBufferAllocator) return Answer(static_cast<IMemoryBufferAllocator*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CRecyclableMemoryBufferAllocator::Alloc(uint32_t size, IMemoryBuffer** out) {
    if (out == nullptr) return err::invalid_argument;
    auto* buffer = static_cast<CRecyclableMemoryBuffer*>(TakeFree(size));
    if (buffer == nullptr) {
        buffer = new (std::nothrow) CRecyclableMemoryBuffer(alignment_, this);
        if (buffer == nullptr) return err::out_of_memory;
        created_.fetch_add(1, std::memory_order_relaxed);
    }
    in_use_.fetch_add(1, std::memory_order_relaxed);
    SetCount(buffer, 1);
    buffer->data_pointer_ = nullptr;
    if (!buffer->Reset(size)) {
        // Never handed out: it held no reference on the allocator.
        ReturnToFreeList(buffer);
        return err::out_of_memory;
    }
    buffer->data_pointer_ = buffer->Data();
    buffer->CSimpleBuffer::SetLength(size);
    CKplUnknown::AddRef();  // held by the buffer while it is out
    *out = buffer;
    return err::ok;
}

ErrorCode CRecyclableMemoryBufferAllocator::GetAlignment(uint32_t* alignment) {
    if (alignment == nullptr) return err::invalid_argument;
    *alignment = alignment_;
    return err::ok;
}

void CRecyclableMemoryBufferAllocator::Sweep(uint32_t now) {
    if (now - last_return_ > kIdleMs) {
        for (CRecyclable* object = FreeHead(); object != nullptr; object = NextFree(object)) {
            static_cast<CRecyclableMemoryBuffer*>(object)->idle_stamp_ = now;
        }
        last_sweep_ = now;
    } else if (now - last_sweep_ > kIdleMs) {
        CRecyclable* previous = nullptr;
        CRecyclable* object = FreeHead();
        while (object != nullptr) {
            CRecyclable* next = NextFree(object);
            if (now - static_cast<CRecyclableMemoryBuffer*>(object)->idle_stamp_ > kIdleMs) {
                Unlink(previous, object);
                delete object;
            } else {
                previous = object;
            }
            object = next;
        }
        last_sweep_ = now;
    }
    last_return_ = now;
}

void CRecyclableMemoryBufferAllocator::Recycle(CRecyclable* object) {
    const uint32_t now = compat::tick_count();
    {
        CAutoLock hold(lock_);
        Sweep(now);
        static_cast<CRecyclableMemoryBuffer*>(object)->idle_stamp_ = now;
        ReturnToFreeList(static_cast<CRecyclableMemoryBuffer*>(object));
    }
    CKplUnknown::Release();  // the reference the buffer held; may destroy the pool
}

}  // namespace Orrery
