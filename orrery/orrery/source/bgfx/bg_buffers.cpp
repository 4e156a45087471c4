/*
 * Shared helpers for the background elements: they create a buffer pool on first use, clone a
 * frame's items, and turn frames into raw plane or face-data pointers.
 */
#include "orrery/orrery/source/bgfx/bg_buffers.h"

#include "orrery/orrery/source/bgfx/background_ids.h"

namespace Orrery {

namespace {
constexpr uint32_t kPoolAlignment = 64;
}  // namespace

bool EnsurePool(const char* tag, com_ptr<IMemoryBufferAllocator>* pool) {
    // An existing pool is kept, so the tag matters only on the first call.
    if (*pool) return true;
    return Succeeded(CRecyclableMemoryBufferAllocator::Create(tag, kPoolAlignment, pool->put())) &&
           static_cast<bool>(*pool);
}

com_ptr<IContainer> CopyOfFrame(IContainer* frame) {
    com_ptr<IContainer> out;
    if (Failed(CreateContainer(out.put())) || !out || Failed(frame->CopyAllItemsTo(out.get()))) return nullptr;
    return out;
}

bool FramePicture(IContainer* frame, com_ptr<IMemoryBuffer>* buffer, uint8_t** data, uint32_t* length) {
    com_ptr<IMemoryBuffer> held;
    // Later use of `data` relies on the reference handed out in `buffer`; on failure none of the
    // outputs is written.
    if (Failed(frame->GetUnknown(key::video_buffer, IID_IMemoryBuffer, held.put_void())) || !held) return false;
    uint8_t* at = nullptr;
    uint32_t bytes = 0;
    if (Failed(held->GetData(&at)) || Failed(held->GetLength(&bytes)) || at == nullptr) return false;
    *buffer = std::move(held);
    *data = at;
    *length = bytes;
    return true;
}

AlphaPlanes PlanesOfI420A(uint8_t* base, uint32_t W, uint32_t H, uint32_t x, uint32_t y) {
    const uint64_t area = uint64_t{W} * H;
    // For a 640x480 picture with origin (16, 8), area is 307200 and chroma is 320 * 4 + 8 = 1288.
    // The offsets are then 5136 for Y, 308488 for U, 385288 for V and 465936 for alpha.
    const uint64_t chroma = (uint64_t{W} / 2) * (y / 2) + x / 2;
    AlphaPlanes p;
    p.y = base + uint64_t{W} * y + x;
    p.u = base + area + chroma;
    p.v = base + area + area / 4 + chroma;
    p.a = base + area + 2 * (area / 4) + uint64_t{W} * y + x;
    p.stride_y = static_cast<int32_t>(W);
    p.stride_uv = static_cast<int32_t>(W / 2);
    return p;
}

const uint8_t* FaceListOf(IContainer* frame, com_ptr<IMemoryBuffer>* holder) {
    com_ptr<IMemoryBuffer> buffer;
    if (Failed(frame->GetUnknown(key::face_block, IID_IMemoryBuffer, buffer.put_void())) || !buffer) return nullptr;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (Failed(buffer->GetData(&data)) || Failed(buffer->GetLength(&length)) || data == nullptr ||
        length < kFaceBlockBytes) {
        return nullptr;
    }
    *holder = std::move(buffer);
    // The pointer stays usable only while the caller keeps `holder`; a block shorter than
    // kFaceBlockBytes has already been turned down.
    return data;
}

}  // namespace Orrery
