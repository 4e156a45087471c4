/*
 * Turns a frame's picture into a new I420 frame, or hands the same frame back when nothing would
 * change. Convert reads the picture and its attributes with ReadPicture, checks them with
 * PictureUsable, converts colour into one buffer, turns that into a second one if asked, and wraps
 * the result with BuildFrame. ConvertToOwnedFrame runs Convert and copies the picture only when it
 * gets its own input back. The buffers come from a single allocator made by the first request, and
 * com_ptr locals release them on early returns.
 */
#include "orrery/orrery/source/elements/convert_to_i420.h"

#include <cstring>
#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/video_layout.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;

// Rounds up to a multiple of `to`: 1080 to 16 gives 1095 / 16 * 16 = 1088, while 720 stays 720.
uint32_t RoundUp(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

// The three planes of an I420 picture in one buffer, luma rows `width` apart.
struct Planes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int32_t stride_y = 0;
    int32_t stride_uv = 0;
};

// Both sides must be even, so that each chroma plane is exactly a quarter of the luma area. For
// 1280 x 720 luma takes 921600 bytes, U starts there and V starts 230400 bytes later, at 1152000.
Planes PlanesOf(uint8_t* data, uint32_t width, uint32_t height) {
    const uint64_t area = uint64_t{width} * height;
    return {data, data + area, data + area + area / 4, static_cast<int32_t>(width), static_cast<int32_t>(width / 2)};
}

// The frame's picture: data, length, format, range and rotation (0 when absent).
struct Picture {
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    int32_t format = 0;
    int32_t range = 0;
    int32_t rotation = 0;
    OrrerySize size;
    OrreryRect rect;
};

// The Picture keeps a reference to the buffer, so `data` stays usable for as long as the Picture
// lives. Only a missing buffer or null data fails here; the size, format and rectangle are judged
// later by PictureUsable.
bool ReadPicture(IContainer* frame, Picture* p) {
    if (Failed(frame->GetUnknown(key::video_buffer, IID_IMemoryBuffer, p->buffer.put_void())) || !p->buffer) {
        return false;
    }
    p->buffer->GetData(&p->data);
    p->buffer->GetLength(&p->length);
    p->format = GetFrameFormatValue(frame);
    p->range = GetFrameInt_27A82BF8(frame);
    p->rotation = GetFrameRotationValue(frame);
    p->size = GetFrameSize(frame);
    p->rect = GetFrameRect(frame);
    return p->data != nullptr;
}

// The picture must hold its whole size, 4:2:0 and 4:2:2 sizes must be
// even where they are subsampled, and the rectangle must lie inside.
bool PictureUsable(const Picture& p) {
    // The side limit keeps later byte counts within 32 bits: 32768 x 32768 x 3 / 2 is 1610612736.
    // Rounding to 16 cannot pass the limit, as 32768 is itself a multiple of 16.
    if (p.size.width <= 0 || p.size.height <= 0 || p.size.width > 0x8000 || p.size.height > 0x8000) return false;
    const auto W = static_cast<uint32_t>(p.size.width), H = static_cast<uint32_t>(p.size.height);
    if (IsVideoFormat420(p.format) && ((W | H) & 1)) return false;
    if (IsVideoFormat422(p.format) && (W & 1)) return false;
    const uint64_t needed = VideoPictureBytes(p.format, W, H);
    // A needed size of 0 is treated as a format that cannot be read, not as an empty picture.
    if (needed == 0 || p.length < needed) return false;
    const OrreryRect& r = p.rect;
    // The sums are made in 64 bits, so a large x plus a large width cannot wrap round and pass as
    // inside.
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && int64_t{r.x} + r.width <= p.size.width &&
           int64_t{r.y} + r.height <= p.size.height;
}

// Writes `out` only on success, so callers null it beforehand. The container is not locked here,
// which leaves it open for further items.
bool BuildFrame(int32_t format, int32_t range, const OrrerySize& size, const OrreryRect& rect, int32_t rotation,
                IMemoryBuffer* buffer, IContainer** out) {
    auto* made = new (std::nothrow) CContainer();
    if (made == nullptr) return false;
    com_ptr<IContainer> frame(made);
    if (!SetFrameFormat(made, format) || !SetFrameInt_27A82BF8(made, range) || !SetFrameSize(made, &size) ||
        !SetFrameRect(made, &rect) || !SetFrameRotation(made, rotation) || !SetFrameBuffer(made, buffer)) {
        return false;
    }
    *out = frame.detach();
    return true;
}

}  // namespace

// A std::string cannot be built from a null pointer, hence the replacement for a missing tag.
CConvert2I420::CConvert2I420(const char* allocator_tag) : allocatorTag(allocator_tag != nullptr ? allocator_tag : "") {}

CConvert2I420::~CConvert2I420() {
    if (allocator != nullptr) allocator->Release();
}

// A failed creation is not remembered: `allocator` stays null and the next call tries again.
IMemoryBufferAllocator* CConvert2I420::Allocator() {
    if (allocator == nullptr) {
        IMemoryBufferAllocator* made = nullptr;
        if (Failed(CRecyclableMemoryBufferAllocator::Create(allocatorTag.c_str(), kAlignment, &made))) return nullptr;
        allocator = made;
    }
    return allocator;
}

// On success the buffer is known to have non-null data and its length set to the request. That is
// why the callers below call GetData on it without checking the answer.
bool CConvert2I420::AllocBuffer(uint32_t length, IMemoryBuffer** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    IMemoryBufferAllocator* pool = Allocator();
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* data = nullptr;
    if (pool == nullptr || Failed(pool->Alloc(length, buffer.put())) || !buffer || Failed(buffer->GetData(&data)) ||
        data == nullptr || Failed(buffer->SetLength(length))) {
        return false;
    }
    *out = buffer.detach();
    return true;
}

// Works in up to three stages: pass the frame through, bring the colour to I420 of the requested
// range in `upright`, then turn `upright` into a further buffer. `rect`, `size` and `rotation` are
// kept in step with the pixels throughout and go to BuildFrame at the end.
bool CConvert2I420::Convert(IContainer* frame, int32_t requestedRange, bool applyRotation, IContainer** out) {
    if (frame == nullptr || out == nullptr) return false;
    *out = nullptr;
    Picture p;
    if (!ReadPicture(frame, &p)) return false;
    const bool planar = p.format == kFormatI420 || p.format == kFormatYV12;
    // True when pixels must be converted. A YV12 picture of the right range counts as done, so
    // without a turn it leaves in its own plane order.
    const bool colour = !(planar && p.range == requestedRange);
    // Only quarter turns are applied; any other value leaves the picture as it is.
    const int32_t code = RotationCode(p.rotation);
    const bool turn = applyRotation && p.rotation != 0 && code != 0;
    if (!colour && !turn) {
        frame->AddRef();
        *out = frame;
        return true;
    }
    if (colour && requestedRange != 0 && requestedRange != 1) return false;
    if (!PictureUsable(p)) return false;

    const auto W = static_cast<uint32_t>(p.size.width), H = static_cast<uint32_t>(p.size.height);
    // Only RGB pictures, and 4:2:2 ones in height, can still be odd here. `Wa` and `Ha` are the
    // stored size and `We` and `He` the converted part: an RGB picture of 641 x 481 without a turn
    // is stored as 642 x 482, of which 640 x 480 is filled.
    const uint32_t Wa = turn ? RoundUp(W, 16) : RoundUp(W, 2), Ha = turn ? RoundUp(H, 16) : RoundUp(H, 2);
    const uint32_t We = W & ~1u, He = H & ~1u;
    // Enough for the turned picture as well, since a quarter turn only swaps the sides and keeps
    // their product.
    const uint32_t bytes = static_cast<uint32_t>(uint64_t{Wa} * Ha * 3 / 2);
    OrreryRect rect = p.rect;

    // The source picture's planes (YV12 keeps V before U).
    const uint64_t area = uint64_t{W} * H;
    Planes own{p.data, p.data + area, p.data + area + area / 4, static_cast<int32_t>(W), static_cast<int32_t>(W / 2)};
    if (p.format == kFormatYV12) std::swap(own.u, own.v);

    com_ptr<IMemoryBuffer> work;
    Planes upright;
    if (!colour) {
        // Reached only when turning, so the sides were rounded to 16. A 1280 x 720 picture is read
        // in place, while 1920 x 1080 is first copied into 1920 x 1088.
        if (W == Wa && H == Ha) {
            upright = own;
        } else {
            if (!AllocBuffer(bytes, work.put())) return false;
            uint8_t* data = nullptr;
            work->GetData(&data);
            upright = PlanesOf(data, Wa, Ha);
            CopyI420(own.y, own.u, own.v, own.stride_y, own.stride_uv, own.stride_uv, upright.y, upright.u, upright.v,
                     upright.stride_y, upright.stride_uv, upright.stride_uv, W, H);
        }
    } else {
        if (!AllocBuffer(bytes, work.put())) return false;
        uint8_t* data = nullptr;
        work->GetData(&data);
        upright = PlanesOf(data, Wa, Ha);
        const Planes& d = upright;
        // Colour mode for RGB sources: video range for range 0, full range for 1.
        const int32_t mode = requestedRange == 0 ? 1 : 0;
        auto adapt = [&](const Planes& s) {
            return requestedRange == 0 ? AdaptColor_500(s.y, s.u, s.v, s.stride_y, s.stride_uv, d.y, d.u, d.v,
                                                        d.stride_y, d.stride_uv, We, He)
                                       : AdaptColor_500_B(s.y, s.u, s.v, s.stride_y, s.stride_uv, d.y, d.u, d.v,
                                                          d.stride_y, d.stride_uv, We, He);
        };
        // YUV sources of another range: into a temporary I420 picture, then adapted.
        com_ptr<IMemoryBuffer> temp;
        Planes t;
        const bool same_range = p.range == requestedRange;
        // The 4:2:2 and NV formats are unpacked without a range change, so a differing range needs
        // this extra picture and a second pass through `adapt`. RGB sources never need it, because
        // their converters take the range as `mode`.
        if (!planar && !same_range && (IsVideoFormat422(p.format) || p.format == kFormatNV12 ||
                                       p.format == kFormatNV21)) {
            if (!AllocBuffer(static_cast<uint32_t>(uint64_t{We} * He * 3 / 2), temp.put())) return false;
            uint8_t* tdata = nullptr;
            temp->GetData(&tdata);
            t = PlanesOf(tdata, We, He);
        }
        const Planes& yuv_target = temp ? t : d;
        const int64_t row = static_cast<int64_t>(VideoRowBytes(p.format, W));
        const uint8_t* top = p.data;
        int32_t stride = static_cast<int32_t>(row);
        // Bottom-up pictures store their last row first. Starting at row H - 1 with a negative
        // stride makes the converters read them from the top down.
        if (IsVideoFormatBottomUp(p.format)) {
            top = p.data + static_cast<uint64_t>(row) * (H - 1);
            stride = -stride;
        }
        bool done = false;
        switch (p.format) {
            case kFormatI420:
            case kFormatYV12: done = adapt(own); break;
            case kFormatYUY2:
                done = ConvertColor_500_700(p.data, stride, yuv_target.y, yuv_target.u, yuv_target.v,
                                            yuv_target.stride_y, yuv_target.stride_uv, We, He);
                break;
            case kFormatUYVY:
                done = ConvertColor_300_500(p.data, stride, yuv_target.y, yuv_target.u, yuv_target.v,
                                            yuv_target.stride_y, yuv_target.stride_uv, We, He);
                break;
            case kFormatBGR24:
            case kFormatBGR24BottomUp:
                done = ConvertColor_500_A(top, stride, mode, d.y, d.u, d.v, d.stride_y, d.stride_uv, We, He);
                break;
            case kFormatRGB24:
            case kFormatRGB24BottomUp:
                done = ConvertColor_500_B(top, stride, mode, d.y, d.u, d.v, d.stride_y, d.stride_uv, We, He);
                break;
            case kFormatRGBA32:
                done = ConvertRGBAToI420(top, stride, mode, d.y, d.u, d.v, d.stride_y, d.stride_uv, We, He);
                break;
            case kFormatBGRA32:
                done = ConvertColor_500_C(top, stride, mode, d.y, d.u, d.v, d.stride_y, d.stride_uv, We, He);
                break;
            case kFormatNV12:
                done = ConvertColor_500_800(p.data, p.data + area, stride, yuv_target.y, yuv_target.u, yuv_target.v,
                                            yuv_target.stride_y, yuv_target.stride_uv, We, He);
                break;
            case kFormatNV21:
                done = ConvertNV21ToI420(p.data, p.data + area, stride, yuv_target.y, yuv_target.u, yuv_target.v,
                                         yuv_target.stride_y, yuv_target.stride_uv, We, He);
                break;
            default: return false;
        }
        if (!done || (temp && !adapt(t))) return false;
        // Only the even part was converted: the valid rectangle keeps to it.
        if (We != W || He != H) {
            OrreryRect inside;
            // For 641 x 481 a full rectangle shrinks to 640 x 480. If nothing of it is left in the
            // converted part, the conversion fails.
            if (!Intersect(rect, OrreryRect{0, 0, static_cast<int32_t>(We), static_cast<int32_t>(He)}, &inside)) {
                return false;
            }
            rect = inside;
        }
    }

    OrrerySize size{static_cast<int32_t>(Wa), static_cast<int32_t>(Ha)};
    // Without a turn the frame's rotation is passed on unchanged, so a later element can still
    // apply it. After a turn it becomes 0, or the picture would be turned twice.
    int32_t rotation = p.rotation;
    // The source buffer is only a placeholder here: `work` is empty only when turning in place,
    // and then `turned` replaces it below.
    com_ptr<IMemoryBuffer> result = work ? work : p.buffer;
    if (turn) {
        const bool quarter = code == 1 || code == 3;
        const uint32_t tw = quarter ? Ha : Wa, th = quarter ? Wa : Ha;
        com_ptr<IMemoryBuffer> turned;
        if (!AllocBuffer(bytes, turned.put())) return false;
        uint8_t* data = nullptr;
        turned->GetData(&data);
        const Planes d = PlanesOf(data, tw, th);
        if (!Process2_500(p.rotation, upright.y, upright.u, upright.v, upright.stride_y, upright.stride_uv, Wa, Ha,
                          d.y, d.u, d.v, d.stride_y, d.stride_uv, tw, th)) {
            return false;
        }
        const auto wa = static_cast<int32_t>(Wa), ha = static_cast<int32_t>(Ha);
        // The old rectangle is kept because each case below reads all four of its values. A 1920 x
        // 1080 picture stored as 1920 x 1088 has 8 padding rows at the bottom; code 1 maps its
        // rectangle to {8, 0, 1080, 1920}, code 2 to {0, 8, 1920, 1080} and code 3 to {0, 0, 1080,
        // 1920}.
        const OrreryRect r = rect;
        if (code == 2) rect = {wa - r.x - r.width, ha - r.y - r.height, r.width, r.height};
        if (code == 1) rect = {ha - r.y - r.height, r.x, r.height, r.width};
        if (code == 3) rect = {r.y, wa - r.x - r.width, r.height, r.width};
        size = {static_cast<int32_t>(tw), static_cast<int32_t>(th)};
        rotation = 0;
        result = turned;
    }
    return BuildFrame(kFormatI420, requestedRange, size, rect, rotation, result.get(), out);
}

bool CConvert2I420::ConvertToOwnedFrame(IContainer* frame, int32_t requestedRange, bool applyRotation,
                                        IContainer** out) {
    if (out == nullptr) return false;
    com_ptr<IContainer> converted;
    if (!Convert(frame, requestedRange, applyRotation, converted.put())) {
        *out = nullptr;
        return false;
    }
    // Getting the same pointer back means that nothing was converted. The extra reference Convert
    // added is dropped when `converted` goes out of scope.
    if (converted.get() != frame) {
        *out = converted.detach();
        return true;
    }
    *out = nullptr;
    Picture p;
    if (!ReadPicture(frame, &p)) return false;
    com_ptr<IMemoryBuffer> copy;
    if (!AllocBuffer(p.length, copy.put())) return false;
    uint8_t* data = nullptr;
    copy->GetData(&data);
    std::memcpy(data, p.data, p.length);
    // The copy keeps the source's own format, so a YV12 picture stays YV12 here, with its rotation
    // still to be applied.
    return BuildFrame(p.format, p.range, p.size, p.rect, p.rotation, copy.get(), out);
}

}  // namespace Orrery
