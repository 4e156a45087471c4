/*
 * Brings each video frame to I420, works out where its valid rectangle lies in the three planes,
 * and hands those pointers to the inherited sender; audio buffers go to the same sender with a
 * sample count worked out from their byte length. Create opens the sender before anyone sees the
 * element, and the destructor closes it. The two input parts forward their calls here, so a
 * frame's path is part, Receive method, checks, then SendVideo or SendAudio.
 */
#include "orrery/orrery/source/elements/ndi_render.h"

#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

ErrorCode CNDIRender::Create(int32_t a, int32_t b, IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CNDIRender();
    if (element == nullptr) return err::out_of_memory;
    // This reference belongs to Create itself. Both later exits give it back: after a failed Open
    // that ends the element, and after QueryInterface it leaves the caller's reference as the one
    // that counts.
    element->CKplUnknown::AddRef();
    if (!element->Open(a, b)) {
        element->CKplUnknown::Release();
        return err::failed;
    }
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

CNDIRender::CNDIRender() = default;

CNDIRender::~CNDIRender() { Close(); }

ErrorCode CNDIRender::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // The cast through CKplUnknown picks one fixed base as the element's identity. Both parts
    // forward their QueryInterface here, so asking either pin for IKplUnknown yields the same
    // pointer.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(&video_), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(&video_), out);
    if (iid == IID_IAudioInput) return Answer(static_cast<IAudioInput*>(&audio_), out);
    if (iid == IID_IAudioInputGuard) return Answer(static_cast<IAudioInputGuard*>(&audio_), out);
    *out = nullptr;
    return err::no_interface;
}

ErrorCode CNDIRender::ReceiveVideoFrame(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    com_ptr<IContainer> converted;
    if (!m_cvtI420.Convert(frame, 0, true, converted.put()) || !converted) return err::failed;
    IContainer* c = converted.get();
    const uint8_t* base = GetFrameData(c);
    if (base == nullptr) return err::failed;
    const OrrerySize size = GetFrameSize(c);
    const OrreryRect rect = GetFrameRect(c);
    const uint64_t W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    const uint64_t x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
    // W is the stride of the whole picture, so the rectangle's corner is reached by offsets. At
    // 640x480 with the corner at {16, 8}, Y starts at 8 * 640 + 16 = 5136 and the first chroma
    // plane at 307200 + 320 * 4 + 8 = 308488.
    const uint8_t* Y = base + W * y + x;
    const uint8_t* first = base + W * H + (W / 2) * (y / 2) + x / 2;
    const uint8_t* second = first + W * H / 4;
    // YV12 stores V before U, so the two chroma pointers trade places below and the sender gets U
    // first either way.
    const bool yv12 = GetFrameFormatValue(c) == kFormatYV12;
    // The converter's new frames carry the picture, not the time stamp: it is
    // the incoming frame's either way.
    const auto stamp = static_cast<uint32_t>(GetFrameInt_69DF7BB1(frame));
    return SendVideo(Y, yv12 ? second : first, yv12 ? first : second, static_cast<int32_t>(W),
                     static_cast<int32_t>(W / 2), rect.width, rect.height, stamp)
               ? err::ok
               : err::failed;
}

ErrorCode CNDIRender::ReceiveAudioFrame(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    int32_t stamp = 0, channels = 0, rate = 0, bits = 0;
    if (frame->GetInt32(key::audio_timestamp, &stamp) != err::ok ||
        frame->GetInt32(key::audio_channels, &channels) != err::ok ||
        frame->GetInt32(key::audio_rate, &rate) != err::ok || frame->GetInt32(key::audio_bits, &bits) != err::ok) {
        return err::invalid_argument;
    }
    const uint8_t* data = GetAttributeBufferData(frame, key::audio_buffer);
    const uint32_t length = GetAttributeBufferLength(frame, key::audio_buffer);
    if (data == nullptr || length == 0) return err::invalid_argument;
    // No channels or fewer than 8 bits per sample would divide by zero.
    if (channels <= 0 || bits < 8) return err::invalid_argument;
    int32_t layout = 0;
    frame->GetInt32(key::audio_layout, &layout);
    // Samples per channel: 3840 bytes of 2-channel 16-bit sound give 3840 / 2 / 2 = 960. Bytes
    // that do not fill a whole sample are dropped by the division. A missing layout item leaves
    // layout at 0, the same as a stored 0.
    const uint32_t samples = length / static_cast<uint32_t>(channels) / (static_cast<uint32_t>(bits) / 8);
    return SendAudio(data, static_cast<int32_t>(samples), channels, rate, bits, layout == 0,
                     static_cast<uint32_t>(stamp))
               ? err::ok
               : err::failed;
}

}  // namespace Orrery
