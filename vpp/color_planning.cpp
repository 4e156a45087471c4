/*
 * Turns a picture's plane pointers into stripe records and holds plain copies and a chroma
 * doubler. rvcOffsetPlanes keeps the byte arithmetic of the layouts, and rvcSplitStripes calls it
 * with x = 0 to place a stripe at its first row. rvcStripeCount must choose the count first,
 * because the split divides by it and layouts with halved chroma rows need even stripe heights. No
 * state is kept between calls.
 */
#include "vpp/color_planning.h"

#include "codec/util/picture_desc.h"
#include "codec/util/thread_pool.h"

namespace ns_vpp {


namespace {

// Planes a layout does not use may be null; they stay null.
inline void move(uint8_t*& plane, int64_t offset) {
    if (plane) plane += offset;
}

}  // namespace

// Pointers are changed in place; a nonzero result means the layout has no case in the switch. For
// I420 at (10, 6) with strides 64 and 32, luma moves 6 * 64 + 10 = 394 bytes and each chroma plane
// 3 * 32 + 5 = 101.
rvcResult rvcOffsetPlanes(uint8_t* p[4], const int64_t s[3], int32_t x, int32_t y, int32_t format) {
    const int64_t x2 = x / 2, y2 = y / 2;
    switch (format) {
        case ns_util::VIDEOFMT_YUY2:
        case ns_util::VIDEOFMT_YUYV:
        case ns_util::VIDEOFMT_YVYU:
        case ns_util::VIDEOFMT_UYVY: move(p[0], y * s[0] + 2 * x); return 0;
        case ns_util::VIDEOFMT_I420:
        case ns_util::VIDEOFMT_YV12:
            move(p[0], y * s[0] + x);
            move(p[1], y2 * s[1] + x2);
            move(p[2], y2 * s[1] + x2);
            return 0;
        case ns_util::VIDEOFMT_I444:
            move(p[0], y * s[0] + x);
            move(p[1], y * s[1] + x);
            move(p[2], y * s[1] + x);
            return 0;
        case ns_util::VIDEOFMT_NV12:
        case ns_util::VIDEOFMT_NV21:
            move(p[0], y * s[0] + x);
            move(p[1], y2 * s[1] + x);
            return 0;
        case ns_util::VIDEOFMT_xYUV:
            move(p[0], y * s[0] + x);
            move(p[1], y2 * s[1] + x2);
            move(p[2], y2 * s[1] + x2);
            // The fourth plane has a row for each luma row, so it steps by the luma stride.
            move(p[3], y * s[0] + x);
            return 0;
        case ns_util::VIDEOFMT_0YUV:  // 0YUV
            move(p[0], y * s[0] + 4 * x);
            return 0;
        case ns_util::VIDEOFMT_BGR565:
        case ns_util::VIDEOFMT_BGR555:
        case ns_util::VIDEOFMT_BGR444:
        case ns_util::VIDEOFMT_RGB565:
        case ns_util::VIDEOFMT_RGB555:
        case ns_util::VIDEOFMT_RGBA4444: move(p[0], y * s[0] + 2 * x); return 0;
        case ns_util::VIDEOFMT_BGR888:
        case ns_util::VIDEOFMT_RGB888: move(p[0], y * s[0] + 3 * x); return 0;
        case ns_util::VIDEOFMT_BGRA:
        case ns_util::VIDEOFMT_ARGB:
        case ns_util::VIDEOFMT_RGBA:
        case ns_util::VIDEOFMT_ABGR: move(p[0], y * s[0] + 4 * x); return 0;
        case ns_util::VIDEOFMT_RGB_PLANAR:
            move(p[0], y * s[0] + x);
            move(p[1], y * s[0] + x);
            move(p[2], y * s[0] + x);
            return 0;
        default:
            break;
    }
    if (rvcIsYuvFormat(format)) return static_cast<rvcResult>(0xFC50FFFF);
    if (format == 0) return static_cast<rvcResult>(0xFC28FFFF);
    move(p[0], y * s[0] + x);
    return static_cast<rvcResult>(0xFC2FFFFF);
}

int32_t rvcStripeCount(int32_t threads, int32_t w, int32_t h) {
    int32_t n = threads < 1 ? 1 : (threads > rvcMaxStripes ? rvcMaxStripes : threads);
    n = ns_util::rvcThreadsForSize(n, ns_util::rvcPackSize(640, 360),
                                   ns_util::rvcPackSize(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
    // The count must be at least 1, since rvcSplitStripes divides by it. Halving then keeps a
    // stripe from starting on an odd row, where it would share a chroma row with the stripe above:
    // 1080 rows in 8 stripes leave 1080 % 16 = 8, so 4 stripes of 270 rows are used.
    if (n < 1) n = 1;
    while (n > 1 && h % (2 * n) != 0) n /= 2;
    return n;
}

void rvcSplitStripes(uint8_t* const planes[4], const int64_t strides[3], int32_t format, int32_t w, int32_t h,
                     int32_t count, rvcStripe* records) {
    const int32_t r = h / count;
    for (int32_t i = 0; i < count; ++i) {
        rvcStripe& s = records[i];
        for (int k = 0; k < 4; ++k) s.plane[k] = planes[k];
        for (int k = 0; k < 3; ++k) s.stride[k] = strides[k];
        (void)rvcOffsetPlanes(s.plane, strides, 0, i * r, format);
        s.format = format;
        s.width = w;
        // The last stripe takes what the division leaves: 10 rows in 4 stripes give 2, 2, 2 and 4.
        // Counts from rvcStripeCount divide the height exactly.
        s.rows = (i + 1 == count) ? h - i * r : r;
    }
}

void rvcCopyI420(const rvcStripe& s, const rvcStripe& d) {
    rvcCopyPlane(d.plane[0], d.stride[0], s.plane[0], s.stride[0], s.width, s.rows);
    rvcCopyPlane(d.plane[1], d.stride[1], s.plane[1], s.stride[1], s.width / 2, s.rows / 2);
    rvcCopyPlane(d.plane[2], d.stride[1], s.plane[2], s.stride[1], s.width / 2, s.rows / 2);
}

void rvcCopyThreePlanes(const rvcStripe& s, const rvcStripe& d) {
    for (int i = 0; i < 3; ++i) rvcCopyPlane(d.plane[i], d.stride[i], s.plane[i], s.stride[i], s.width, s.rows);
}

void rvcCopyYv12(const rvcStripe& s, const rvcStripe& d) {
    rvcCopyPlane(d.plane[0], d.stride[0], s.plane[0], s.stride[0], s.width, s.rows);
    rvcCopyPlane(d.plane[2], d.stride[0] / 2, s.plane[1], s.stride[0] / 2, s.width / 2, s.rows / 2);
    rvcCopyPlane(d.plane[1], d.stride[0] / 2, s.plane[2], s.stride[0] / 2, s.width / 2, s.rows / 2);
}

void rvcUpsampleChroma2x(const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride, int32_t w,
                         int32_t h) {
    if (w <= 0 || h <= 0) return;
    auto at = [&](int32_t r, int32_t c) {
        // Neighbour indexes run from -1 up to h or w, so they are clamped to stay inside the
        // plane.
        r = r < 0 ? 0 : (r >= h ? h - 1 : r);
        c = c < 0 ? 0 : (c >= w ? w - 1 : c);
        return static_cast<int32_t>(src[r * src_stride + c]);
    };
    for (int32_t y = 0; y < 2 * h; ++y) {
        const int32_t r = y >> 1, rn = (y & 1) ? r + 1 : r - 1;
        uint8_t* out = dst + y * dst_stride;
        for (int32_t x = 0; x < 2 * w; ++x) {
            const int32_t c = x >> 1, cn = (x & 1) ? c + 1 : c - 1;
            const int32_t near_row = 3 * at(r, c) + at(rn, c);
            const int32_t far_row = 3 * at(r, cn) + at(rn, cn);
            // With own sample 100, row neighbour 60, column neighbour 20 and diagonal 20, near_row
            // is 360, far_row is 80 and the output is (1080 + 80 + 8) >> 4 = 73. The weights sum
            // to 16, so the result fits a byte.
            out[x] = static_cast<uint8_t>((3 * near_row + far_row + 8) >> 4);
        }
    }
}

}  // namespace ns_vpp
