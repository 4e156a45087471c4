/*
 * Stores and reads typed frame items by key, turning container error codes into plain booleans,
 * zeros or nulls for most callers. Sizes travel as one packed 64-bit value and rectangles as a
 * 16-byte blob, so each writer and reader must agree on the layout. AS pixels live either in a
 * buffer item or behind a raw pointer with a separate length item, and the getters prefer the
 * buffer. CopyASFrameToOwnedBuffer turns the raw form into the buffer form.
 */
#include "orrery/orrery/source/core/frame_attributes.h"

#include <cstring>

#include "orrery/orrery/source/com_ptr.h"

namespace Orrery {

namespace {

// Failures are not reported here; callers test the returned pointer, which also holds a reference
// while they query the buffer.
com_ptr<IMemoryBuffer> BufferOf(IContainer* frame, const IID& key) {
    com_ptr<IMemoryBuffer> buffer;
    if (frame != nullptr) frame->GetUnknown(key, IID_IMemoryBuffer, buffer.put_void());
    return buffer;
}

// The first value is widened before the shift, since shifting 32 bits by 32 is undefined. 1920 and
// 1080 pack to 0x0000078000000438.
uint64_t Pack(uint32_t first, uint32_t second) { return (uint64_t{first} << 32) | second; }

}  // namespace

bool SetContainerSizePair(IContainer* frame, const IID& key, uint32_t first, uint32_t second) {
    return frame != nullptr && frame->SetUInt64(key, Pack(first, second)) == err::ok;
}

bool SetContainerSizePairSigned(IContainer* frame, const IID& key, int32_t first, int32_t second) {
    // Going through uint32_t stops a negative second value from sign-extending into the first
    // half: -1 is stored as 0xFFFFFFFF and reads back as -1.
    return SetContainerSizePair(frame, key, static_cast<uint32_t>(first), static_cast<uint32_t>(second));
}

ErrorCode GetContainerSizePair(IContainer* frame, const IID& key, uint32_t* first, uint32_t* second) {
    if (frame == nullptr || first == nullptr || second == nullptr) return err::invalid_argument;
    uint64_t packed = 0;
    const ErrorCode result = frame->GetUInt64(key, &packed);
    if (Failed(result)) return result;
    *first = static_cast<uint32_t>(packed >> 32);
    *second = static_cast<uint32_t>(packed);
    return result;
}

ErrorCode GetContainerSizePairSigned(IContainer* frame, const IID& key, int32_t* first, int32_t* second) {
    // Temporaries keep the caller's values unchanged when the read fails, which GetAttributeSize
    // and the optional defaults of callers depend on.
    uint32_t a = 0, b = 0;
    const ErrorCode result = GetContainerSizePair(frame, key, &a, &b);
    if (Failed(result)) return result;
    *first = static_cast<int32_t>(a);
    *second = static_cast<int32_t>(b);
    return result;
}

bool SetAttributeInt(IContainer* frame, const IID& key, int32_t value) {
    return frame != nullptr && frame->SetInt32(key, value) == err::ok;
}

int32_t GetAttributeIntValue(IContainer* frame, const IID& key) {
    int32_t value = 0;
    if (frame != nullptr) frame->GetInt32(key, &value);
    return value;
}

bool SetAttributeBuffer(IContainer* frame, const IID& key, IMemoryBuffer* buffer) {
    return frame != nullptr && frame->SetUnknown(key, buffer) == err::ok;
}

uint8_t* GetAttributeBufferData(IContainer* frame, const IID& key) {
    uint8_t* data = nullptr;
    // The local reference is dropped on return, so the data pointer is usable only while the frame
    // or another owner keeps the buffer alive.
    if (auto buffer = BufferOf(frame, key)) buffer->GetData(&data);
    return data;
}

uint32_t GetAttributeBufferLength(IContainer* frame, const IID& key) {
    uint32_t length = 0;
    if (auto buffer = BufferOf(frame, key)) buffer->GetLength(&length);
    return length;
}

bool SetAttributeSize(IContainer* frame, const IID& key, const OrrerySize& size) {
    return SetContainerSizePairSigned(frame, key, size.width, size.height);
}

OrrerySize GetAttributeSize(IContainer* frame, const IID& key) {
    OrrerySize size;
    // The result can be ignored because a failed read leaves the default-constructed size in
    // place.
    GetContainerSizePairSigned(frame, key, &size.width, &size.height);
    return size;
}

bool SetAttributeRect(IContainer* frame, const IID& key, const OrreryRect& rect) {
    uint8_t blob[16];
    // The order x, y, width, height is the stored format; GetAttributeRect reads the fields back
    // in the same order.
    const int32_t fields[4] = {rect.x, rect.y, rect.width, rect.height};
    std::memcpy(blob, fields, sizeof(blob));  // little-endian on this platform
    return frame != nullptr && frame->SetBlob(key, blob, sizeof(blob)) == err::ok;
}

OrreryRect GetAttributeRect(IContainer* frame, const IID& rect_key, const IID& size_key) {
    OrreryRect rect;
    if (frame == nullptr) return rect;
    int32_t fields[4] = {};
    if (frame->GetBlob(rect_key, fields, sizeof(fields), nullptr) == err::ok) {
        rect.Set(fields[0], fields[1], fields[2], fields[3]);
    }
    // A stored rectangle with one zero side counts as absent too: {8, 8, 0, 100} gives the whole
    // picture.
    if (rect.width != 0 && rect.height != 0) return rect;
    const OrrerySize size = GetAttributeSize(frame, size_key);
    return OrreryRect{0, 0, size.width, size.height};
}

bool SetFrameAccelFrame(IContainer* frame, IKplUnknown* accel_frame) {
    return frame != nullptr && frame->SetUnknown(key::video_accel_frame, accel_frame) == err::ok;
}

void* GetFrameAccelHandle(IContainer* frame) {
    if (frame == nullptr) return nullptr;
    com_ptr<IVideoAccelFrame> accel;
    // The accelerated frame is one item queried by interface: the handle needs IVideoAccelFrame,
    // while GetFrameAccelTick asks the same item for IAccelFrameInternal. An object lacking one
    // interface fails only that accessor.
    if (Failed(frame->GetUnknown(key::video_accel_frame, IID_IVideoAccelFrame, accel.put_void())) || !accel) {
        return nullptr;
    }
    void* handle = nullptr;
    return Succeeded(accel->GetSharedHandle(&handle)) ? handle : nullptr;
}

uint32_t GetFrameAccelTick(IContainer* frame) {
    if (frame == nullptr) return 0;
    com_ptr<IAccelFrameInternal> internal;
    if (Failed(frame->GetUnknown(key::video_accel_frame, IID_IAccelFrameInternal, internal.put_void())) || !internal)
        return 0;
    return internal->GetCreationTick();
}

uint8_t* GetASFrameData(IContainer* frame) {
    // Once a buffer item exists its data is the answer, even if null. GetASFrameDataLength makes
    // the same choice, so pointer and length describe the same storage.
    if (auto buffer = BufferOf(frame, key::as_buffer)) {
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        return data;
    }
    void* pointer = nullptr;
    if (frame != nullptr) frame->GetPointer(key::as_pointer, &pointer);
    return static_cast<uint8_t*>(pointer);
}

uint32_t GetASFrameDataLength(IContainer* frame) {
    if (auto buffer = BufferOf(frame, key::as_buffer)) {
        uint32_t length = 0;
        buffer->GetLength(&length);
        return length;
    }
    return static_cast<uint32_t>(GetAttributeIntValue(frame, key::as_pointer_length));
}

bool SetASFramePointer(IContainer* frame, void* pixels) {
    return frame != nullptr && frame->SetPointer(key::as_pointer, pixels) == err::ok;
}

ErrorCode CopyASFrameToOwnedBuffer(IContainer* source, IMemoryBufferAllocator* allocator, IContainer* target) {
    if (source == nullptr || target == nullptr) return err::invalid_argument;
    // Everything is copied first, and the later steps work on the target alone. An error after
    // this point returns with the copied items, raw pointer included, still in the target.
    const ErrorCode copied = source->CopyAllItemsTo(target);
    if (Failed(copied)) return copied;
    // A frame that already carries a buffer needs no pixel copy and only loses its raw items.
    if (!BufferOf(target, key::as_buffer)) {
        void* pixels = nullptr;
        target->GetPointer(key::as_pointer, &pixels);
        const int32_t length = GetAttributeIntValue(target, key::as_pointer_length);
        if (pixels != nullptr && length > 0) {
            if (allocator == nullptr) return err::invalid_argument;
            com_ptr<IMemoryBuffer> owned;
            const ErrorCode allocated = allocator->Alloc(static_cast<uint32_t>(length), owned.put());
            if (Failed(allocated)) return allocated;
            uint8_t* data = nullptr;
            owned->GetData(&data);
            // This has to run while the source's raw pointer is still valid, that is, during
            // delivery.
            std::memcpy(data, pixels, static_cast<size_t>(length));
            // The buffer is stored before the raw items are removed, so a failure here does not
            // leave the target without any pixel item.
            const ErrorCode stored = target->SetUnknown(key::as_buffer, owned.get());
            if (Failed(stored)) return stored;
        }
    }
    target->DeleteItem(key::as_pointer);
    // The first removal's result is dropped; the code returned is that of the length item.
    return target->DeleteItem(key::as_pointer_length);
}

}  // namespace Orrery
