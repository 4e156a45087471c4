/*
 * Works out where a picture's valid rectangle starts in memory and passes it on in the form the
 * processing takes. AddressFramePlanes reads a frame's properties and hands them to
 * AddressInputPlanes, which checks the rectangle and the buffer length before it forms any
 * pointer. ToCameraPicture then turns the resulting planes into a camera picture.
 */
#include "orrery/orrery/source/bgfx/plane_addressing.h"

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/region_planes.h"

namespace Orrery {

uint64_t PictureBytes(int32_t format, uint32_t W, uint32_t H) {
    const uint64_t w = W, h = H;
    switch (format) {
        case kFormatI420:
        case kFormatYV12:
            // Each chroma side is halved before multiplying, so odd sizes round down: 5 x 3 gives
            // 15 + 2 * (2 * 1) = 19 bytes.
            return w * h + 2 * ((w / 2) * (h / 2));
        case kFormatNV12:
        case kFormatNV21:
            // A chroma row keeps the full width, so 5 x 3 gives 15 + 5 * 1 = 20 bytes.
            return w * h + w * (h / 2);
        case kFormatYUY2:
        case kFormatUYVY:
            return 2 * w * h;
        case kFormatBGR24:
        case kFormatRGB24:
        case kFormatBGR24BottomUp:
        case kFormatRGB24BottomUp:
            // The last row needs only its pixels.
            return h == 0 ? 0 : ((3 * w + 3) & ~uint64_t{3}) * (h - 1) + 3 * w;
        case kFormatRGBA32:
        case kFormatBGRA32:
            return 4 * w * h;
        default:
            return 0;
    }
}

bool AddressInputPlanes(int32_t format, const uint8_t* data, uint32_t length, uint32_t W, uint32_t H,
                        const OrreryRect& rect, InputPlanes* out) {
    // The limit on W keeps a 4-byte row within int32_t, as strides are signed, and keeps the byte
    // counts of PictureBytes within 64 bits.
    if (data == nullptr || W == 0 || H == 0 || W > 0x7FFFFFFF / 4) return false;
    // Negative values must be refused before the unsigned casts below, which would turn them into
    // huge offsets.
    if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0) return false;
    const uint64_t x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
    // The 64-bit x and y keep these sums from wrapping past the test.
    if (x + static_cast<uint32_t>(rect.width) > W || y + static_cast<uint32_t>(rect.height) > H) return false;
    const uint64_t need = PictureBytes(format, W, H);
    // A need of 0 marks an unknown format; otherwise the buffer must hold the whole picture, even
    // for a small rectangle.
    if (need == 0 || need > length) return false;
    InputPlanes p;
    p.format = format;
    p.rect = rect;
    // RGBA32 is addressed here directly: with W = 640, x = 2 and y = 1 the offset is 2560 + 8 =
    // 2568 bytes.
    if (format == kFormatRGBA32) {
        p.plane[0] = p.plane[1] = p.plane[2] = data + 4 * uint64_t{W} * y + 4 * x;
        p.stride[0] = p.stride[1] = static_cast<int32_t>(4 * W);
        *out = p;
        return true;
    }
    RegionPlanes r;
    // The result is built in a local, so `out` stays untouched on failure.
    if (!FindRegionPlanes(format, data, W, H, static_cast<uint32_t>(x), static_cast<uint32_t>(y), &r)) return false;
    p.plane[0] = r.p0;
    p.plane[1] = r.p1;
    p.plane[2] = r.p2;
    p.stride[0] = r.s0;
    p.stride[1] = r.s1;
    *out = p;
    return true;
}

bool AddressFramePlanes(IContainer* frame, InputPlanes* out) {
    if (frame == nullptr) return false;
    const uint8_t* data = GetFrameData(frame);
    const uint32_t length = GetFrameDataLength(frame);
    const OrrerySize size = GetFrameSize(frame);
    // A negative side would become a large unsigned size in the casts below.
    if (size.width <= 0 || size.height <= 0) return false;
    return AddressInputPlanes(GetFrameFormatValue(frame), data, length, static_cast<uint32_t>(size.width),
                              static_cast<uint32_t>(size.height), GetFrameRect(frame), out);
}

bool ToCameraPicture(const InputPlanes& p, CVideoProcess::CameraPicture* out) {
    const auto w = static_cast<uint32_t>(p.rect.width), h = static_cast<uint32_t>(p.rect.height);
    switch (p.format) {
        case kFormatI420:
        case kFormatYV12:
            *out = CVideoProcess::Camera_500(p.plane[0], p.plane[1], p.plane[2], p.stride[0], p.stride[1], w, h);
            return true;
        case kFormatYUY2: *out = CVideoProcess::Camera_700(p.plane[0], p.stride[0], w, h); return true;
        case kFormatUYVY: *out = CVideoProcess::Camera_300(p.plane[0], p.stride[0], w, h); return true;
        case kFormatBGR24:
        // The stride keeps its sign, so a bottom-up picture needs no case of its own.
        case kFormatBGR24BottomUp: *out = CVideoProcess::Camera_4(p.plane[0], p.stride[0], w, h); return true;
        case kFormatRGB24:
        case kFormatRGB24BottomUp: *out = CVideoProcess::Camera_9(p.plane[0], p.stride[0], w, h); return true;
        case kFormatBGRA32: *out = CVideoProcess::Camera_5(p.plane[0], p.stride[0], w, h); return true;
        case kFormatNV12: *out = CVideoProcess::Camera_800(p.plane[0], p.plane[1], p.stride[0], w, h); return true;
        case kFormatNV21: *out = CVideoProcess::Camera_900(p.plane[0], p.plane[1], p.stride[0], w, h); return true;
        default:
            // RGBA32 ends here although AddressInputPlanes accepts it, so callers must check the
            // result; `out` is left unchanged.
            return false;
    }
}

}  // namespace Orrery
