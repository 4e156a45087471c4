/*
 * Finds the address of a rectangle's top-left pixel in each plane of a tightly stored picture,
 * together with the strides to walk it. The frame variant reads format, size and rectangle from
 * the frame and leaves the arithmetic to FindRegionPlanes. Packed formats repeat one pointer in
 * all three plane fields.
 */
#include "orrery/orrery/source/elements/region_planes.h"

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

bool FindRegionPlanes(int32_t format, const uint8_t* base, uint32_t W, uint32_t H, uint32_t x, uint32_t y,
                      RegionPlanes* out) {
    const uint64_t w = W, h = H;
    // 24-bit rows are padded to 4 bytes: a width of 5 gives 15 bytes and a stride of 16.
    const uint64_t stride24 = (3 * w + 3) & ~uint64_t{3};
    RegionPlanes p;
    p.format = format;
    switch (format) {
        case kFormatI420:
        case kFormatYV12: {
            const uint8_t* first = base + w * h + (w / 2) * (y / 2) + x / 2;
            const uint8_t* second = first + w * h / 4;
            p.p0 = base + w * y + x;
            p.p1 = format == kFormatYV12 ? second : first;
            p.p2 = format == kFormatYV12 ? first : second;
            p.s0 = static_cast<int32_t>(w);
            p.s1 = static_cast<int32_t>(w / 2);
            break;
        }
        case kFormatYUY2:
        case kFormatUYVY:
            p.p0 = p.p1 = p.p2 = base + 2 * w * y + 2 * uint64_t{x};
            p.s0 = p.s1 = static_cast<int32_t>(2 * w);
            break;
        case kFormatBGR24:
        case kFormatRGB24:
            p.p0 = p.p1 = p.p2 = base + stride24 * y + 3 * uint64_t{x};
            p.s0 = p.s1 = static_cast<int32_t>(stride24);
            break;
        case kFormatBGR24BottomUp:
        case kFormatRGB24BottomUp:
            if (H == 0 || y >= H) return false;
            // Counts rows from the end, because the top row is stored last. With h = 4, a stride
            // of 16 and the corner {2, 1} the offset is 48 - 16 + 6 = 38, and the negative stride
            // leads down the picture. The check above keeps y from stepping in front of base.
            p.p0 = p.p1 = p.p2 = base + (h - 1) * stride24 - stride24 * y + 3 * uint64_t{x};
            p.s0 = p.s1 = -static_cast<int32_t>(stride24);
            break;
        case kFormatBGRA32:
            p.p0 = p.p1 = p.p2 = base + 4 * w * y + 4 * uint64_t{x};
            p.s0 = p.s1 = static_cast<int32_t>(4 * w);
            break;
        case kFormatNV12:
        case kFormatNV21:
            p.p0 = base + w * y + x;
            // Chroma pairs take two bytes for two pixels, so x is not halved; it has to be even to
            // land on the first byte of a pair.
            p.p1 = p.p2 = base + w * h + w * (y / 2) + x;
            p.s0 = p.s1 = static_cast<int32_t>(w);
            break;
        default:
            return false;
    }
    *out = p;
    return true;
}

bool FindFrameRegionPlanes(IContainer* frame, RegionPlanes* out, OrreryRect* rect) {
    const uint8_t* data = GetFrameData(frame);
    if (data == nullptr) return false;
    const OrrerySize size = GetFrameSize(frame);
    *rect = GetFrameRect(frame);
    return FindRegionPlanes(GetFrameFormatValue(frame), data, static_cast<uint32_t>(size.width),
                            static_cast<uint32_t>(size.height), static_cast<uint32_t>(rect->x),
                            static_cast<uint32_t>(rect->y), out);
}

}  // namespace Orrery
