/*
 * Lays a prepared picture over the frames it passes on, working on a copy so the incoming pixels
 * stay untouched. SetOverlay loads picture and style before Create hands the element out. After
 * that Receive checks the frame, Draw converts it to I420, gathers attributes from both versions
 * and applies the overlay, and the result is delivered. When a drawing step fails, the original
 * frame goes downstream instead.
 */
#include "orrery/orrery/source/elements/video_lower_third.h"

#include <cstring>
#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

CVideoLowerThird::CVideoLowerThird() : CConvert2I420("CVideoLowerThird::CConvert2I420") {}

CVideoLowerThird::~CVideoLowerThird() {
    CVideoOutput::Disconnect();
    Reset();
}

ErrorCode CVideoLowerThird::Create(compat::win::gdi::hbitmap image, float s0, float s1, float s2, float s3,
                                   IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CVideoLowerThird();
    if (made == nullptr) return err::out_of_memory;
    // adopt takes the pointer without counting, so the AddRef below supplies the reference that
    // `element` releases on return.
    com_ptr<CVideoLowerThird> element = com_ptr<CVideoLowerThird>::adopt(made);
    made->CKplUnknown::AddRef();
    if (!made->SetOverlay(image, s0, s1, s2, s3)) return err::failed;
    return made->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode CVideoLowerThird::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

// If the image is refused, the style is not touched; if only the style is refused, the new image
// has already been set.
bool CVideoLowerThird::SetOverlay(compat::win::gdi::hbitmap image, float s0, float s1, float s2, float s3) {
    return SetOverlayImage(image) && SetOverlayStyle(s0, s1, s2, s3);
}

bool CVideoLowerThird::SetStyle(float s0, float s1, float s2, float s3) { return SetOverlayStyle(s0, s1, s2, s3); }

bool CVideoLowerThird::SetOverlayImage(compat::win::gdi::hbitmap image) {
    IMemoryBufferAllocator* allocator = GetAllocator();
    if (allocator == nullptr) return false;
    com_ptr<IContainer> frame;
    if (!CreateVideoFrameFromImage(image, allocator, frame.put()) || !frame) return false;
    // SetOverlayPicture_5 receives no format, so anything but four-byte BGRA32 has to be stopped
    // here.
    if (GetFrameFormatValue(frame.get()) != kFormatBGRA32) return false;
    const OrrerySize size = GetFrameSize(frame.get());
    const OrreryRect rect = GetFrameRect(frame.get());
    const uint8_t* data = GetFrameData(frame.get());
    if (data == nullptr || size.width <= 0 || rect.width <= 0 || rect.height <= 0) return false;
    const int32_t stride = size.width * 4;
    // For a picture 400 wide the stride is 1600, so a rectangle at (10, 5) starts 5 * 1600 + 4 *
    // 10 = 8040 bytes in.
    const uint8_t* corner = data + uint64_t(stride) * static_cast<uint32_t>(rect.y) + uint64_t{4} * rect.x;
    const uint32_t picture[2] = {static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height)};
    // `corner` points into `frame`, whose reference is released on return.
    return SetOverlayPicture_5(corner, stride, picture);
}

bool CVideoLowerThird::Draw(IContainer* frame, IContainer** out) {
    *out = nullptr;
    // 1. An I420 copy this element owns.
    com_ptr<IContainer> conv;
    if (!Convert(frame, 0, false, conv.put()) || !conv) return false;
    // Convert can return the input itself. Drawing into that would change pixels other holders of
    // the frame see, so the whole buffer is duplicated first.
    if (conv.get() == frame) {
        const uint32_t length = GetFrameDataLength(frame);
        const uint8_t* source = GetFrameData(frame);
        com_ptr<IMemoryBuffer> buffer;
        uint8_t* data = nullptr;
        if (source == nullptr || !AllocBuffer(length, buffer.put()) || Failed(buffer->GetData(&data))) return false;
        std::memcpy(data, source, length);
        com_ptr<IContainer> copy;
        if (CreateContainer(copy.put()) != err::ok || !copy) return false;
        const OrrerySize size = GetFrameSize(frame);
        const OrreryRect rect = GetFrameRect(frame);
        // The copy carries just the attributes read back from conv below; the rest come from the
        // original through CopyAllItemsTo.
        SetFrameFormat(copy.get(), GetFrameFormatValue(frame));
        SetFrameInt_27A82BF8(copy.get(), GetFrameInt_27A82BF8(frame));
        SetFrameSize(copy.get(), &size);
        SetFrameRect(copy.get(), &rect);
        SetFrameRotation(copy.get(), GetFrameRotationValue(frame));
        SetFrameBuffer(copy.get(), buffer.get());
        conv = copy;
    }
    com_ptr<IContainer> drawn;
    // The original's items come first, and the setters below then overwrite those that describe
    // the picture. The reverse order would bring back the old format and buffer.
    if (CreateContainer(drawn.put()) != err::ok || !drawn || Failed(frame->CopyAllItemsTo(drawn.get()))) return false;
    IContainer* d = drawn.get();
    d->DeleteItem(key::video_repeated);
    const OrrerySize size = GetFrameSize(conv.get());
    const OrreryRect rect = GetFrameRect(conv.get());
    const int32_t format = GetFrameFormatValue(conv.get());
    const int32_t rotation = GetFrameRotationValue(conv.get());
    com_ptr<IMemoryBuffer> buffer;
    // conv and drawn share this buffer, so pixels written through `base` below appear in the drawn
    // frame.
    if (Failed(conv->GetUnknown(key::video_buffer, IID_IMemoryBuffer, buffer.put_void())) || !buffer) return false;
    SetFrameFormat(d, format);
    SetFrameInt_27A82BF8(d, GetFrameInt_27A82BF8(conv.get()));
    SetFrameSize(d, &size);
    SetFrameRect(d, &rect);
    SetFrameRotation(d, rotation);
    SetFrameBuffer(d, buffer.get());

    // 2. Planes at the rectangle's corner.
    if (format != kFormatI420 && format != kFormatYV12) return false;
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) return false;
    uint8_t* base = nullptr;
    buffer->GetData(&base);
    const uint64_t W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    const uint64_t x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
    uint32_t length = 0;
    buffer->GetLength(&length);
    if (base == nullptr || length < W * H * 3 / 2) return false;
    // For 1280x720 and a corner at (160, 90), Y starts at 115360, the first chroma plane at 921600
    // + 28880 = 950480, and the second 230400 later at 1180880. I420 stores U first, YV12 V first.
    uint8_t* Y = base + W * y + x;
    uint8_t* first = base + W * H + (W / 2) * (y / 2) + x / 2;
    uint8_t* second = first + W * H / 4;
    uint8_t* U = format == kFormatI420 ? first : second;
    uint8_t* V = format == kFormatI420 ? second : first;
    const uint32_t area[2] = {static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height)};
    if (!ApplyOverlay(rotation, Y, U, V, static_cast<int32_t>(W), static_cast<int32_t>(W / 2), area)) return false;
    d->LockStore();
    *out = drawn.detach();
    return true;
}

ErrorCode CVideoLowerThird::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    com_ptr<IContainer> drawn;
    // Drawn before the output lock is taken, so a slow overlay does not hold up others waiting for
    // that lock.
    const bool ok = Draw(frame, drawn.put());
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(ok ? drawn.get() : frame);
    return err::ok;
}

}  // namespace Orrery
