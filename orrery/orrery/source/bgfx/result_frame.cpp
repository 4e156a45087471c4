/*
 * Turns a picture region and an allocator into a result frame. AllocPaddedI420 pads the size,
 * takes a buffer through AllocExactBuffer and lays the planes over it; once the pixels are
 * written, LockedI420Result wraps the buffer in a container. Failures come back as false or a null
 * pointer, and the functions keep no state between calls.
 */
#include "orrery/orrery/source/bgfx/result_frame.h"

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

bool PaddedI420Size(uint32_t w, uint32_t h, uint32_t* padded_w, uint32_t* padded_h) {
    if (w == 0 || h == 0) return false;
    // Adding 31 (or 15) and clearing the low bits rounds up: 1270 x 718 gives 1301 & ~31 = 1280
    // and 733 & ~15 = 720. The sum is 64-bit so that a side near the 32-bit limit does not wrap to
    // 0.
    const uint64_t pw = (uint64_t{w} + 31) & ~uint64_t{31};
    const uint64_t ph = (uint64_t{h} + 15) & ~uint64_t{15};
    if (pw * ph * 3 / 2 > UINT32_MAX) return false;
    *padded_w = static_cast<uint32_t>(pw);
    *padded_h = static_cast<uint32_t>(ph);
    return true;
}

I420Layout I420LayoutAt(uint8_t* data, uint32_t width, uint32_t height) {
    I420Layout l;
    l.width = width;
    l.height = height;
    const uint64_t area = uint64_t{width} * height;
    // For 1280 x 720 the luma takes 921600 bytes and each chroma plane 640 * 360 = 230400, so U
    // starts at 921600, V at 1152000 and the total is 1382400.
    l.bytes = static_cast<uint32_t>(area + 2 * (uint64_t{width / 2} * (height / 2)));
    l.y = data;
    l.u = data + area;
    l.v = l.u + uint64_t{width / 2} * (height / 2);
    l.stride_y = static_cast<int32_t>(width);
    l.stride_uv = static_cast<int32_t>(width / 2);
    return l;
}

bool AllocExactBuffer(IMemoryBufferAllocator* allocator, uint64_t bytes, com_ptr<IMemoryBuffer>* out,
                      uint8_t** data) {
    if (allocator == nullptr || bytes == 0 || bytes > UINT32_MAX) return false;
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* p = nullptr;
    // The chain stops at the first failure; the local pointer then gives the buffer back and the
    // caller's outputs stay untouched.
    if (Failed(allocator->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer ||
        Failed(buffer->GetData(&p)) || p == nullptr || Failed(buffer->SetLength(static_cast<uint32_t>(bytes)))) {
        return false;
    }
    *out = std::move(buffer);
    *data = p;
    return true;
}

bool AllocPaddedI420(IMemoryBufferAllocator* allocator, uint32_t w, uint32_t h, com_ptr<IMemoryBuffer>* out,
                     I420Layout* layout) {
    uint32_t pw = 0, ph = 0;
    if (!PaddedI420Size(w, h, &pw, &ph)) return false;
    uint8_t* data = nullptr;
    if (!AllocExactBuffer(allocator, uint64_t{pw} * ph * 3 / 2, out, &data)) return false;
    *layout = I420LayoutAt(data, pw, ph);
    return true;
}

com_ptr<IContainer> NewResultFrame(IContainer* input, IMemoryBuffer* buffer, int32_t format, int32_t range,
                                   uint32_t width, uint32_t height, const OrreryRect& rect) {
    com_ptr<IContainer> out;
    if (CreateContainer(out.put()) != err::ok || !out) return nullptr;
    // The input's items are copied first, so the setters below replace its buffer, format and size
    // instead of being overwritten by them.
    if (input != nullptr && Failed(input->CopyAllItemsTo(out.get()))) return nullptr;
    out->DeleteItem(key::deliver_adaptor_flag);
    const OrrerySize size{static_cast<int32_t>(width), static_cast<int32_t>(height)};
    if (!SetFrameBuffer(out.get(), buffer) || !SetFrameFormat(out.get(), format) ||
        !SetFrameInt_27A82BF8(out.get(), range) || !SetFrameSize(out.get(), &size) || !SetFrameRect(out.get(), &rect)) {
        return nullptr;
    }
    return out;
}

com_ptr<IContainer> LockedI420Result(IContainer* input, IMemoryBuffer* buffer, int32_t range, const I420Layout& layout,
                                     uint32_t w, uint32_t h) {
    // The rectangle keeps the unpadded sides while the frame size is the padded one, so receivers
    // can tell picture from padding.
    const OrreryRect rect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
    com_ptr<IContainer> out = NewResultFrame(input, buffer, kFormatI420, range, layout.width, layout.height, rect);
    if (out) out->LockStore();
    return out;
}

com_ptr<IMemoryBufferAllocator> TakeSharedFrameAllocator() {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return nullptr;
    // The own reference is taken before the box goes back, which keeps the allocator alive after
    // the release.
    com_ptr<IMemoryBufferAllocator> own(box->pointer);
    runtime.ReleaseFrameAllocator(box);
    return own;
}

com_ptr<IMemoryBufferAllocator> TakeSharedMemoryAllocator() {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireMemoryAllocator();
    if (box == nullptr) return nullptr;
    com_ptr<IMemoryBufferAllocator> own(box->pointer);
    runtime.ReleaseMemoryAllocator(box);
    return own;
}

}  // namespace Orrery
