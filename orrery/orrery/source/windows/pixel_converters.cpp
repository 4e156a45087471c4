/*
 * Converts and copies images in memory, one row at a time, between RGB layouts, packed 4:2:2 byte
 * orders and planar or semi-planar YUV layouts. The row walkers rows() and plane() carry most of
 * the work: a routine supplies what happens to one row, and the walker steps both pointers by
 * their strides. The status forms further down check the pointers, write the status word and then
 * call the plain routine or a copy from another header. No state is kept between calls, so
 * concurrent calls interfere only if their buffers overlap.
 */
#include "orrery/orrery/source/windows/pixel_converters.h"

#include <cstring>
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

namespace {

// Calls fn once per row, then advances each pointer by its own signed stride, so source and
// destination may run in opposite directions. For a bottom-up source the caller passes the address
// of the last row and a negative stride.
template <class RowFn>
void rows(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t h, RowFn fn) {
    for (uint32_t y = 0; y < h; ++y) {
        fn(src, dst);
        src += ss;
        dst += ds;
    }
}

// Keeps the top five bits of each channel by truncation and sets bit 15 in every pixel. Blue 255,
// green 0, red 255 gives 0x8000 | 0x7C00 | 0x001F = 0xFC1F.
inline uint16_t to555(uint8_t b, uint8_t g, uint8_t r) {
    return static_cast<uint16_t>(0x8000 | ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
}
// Green keeps six bits here, and all 16 bits carry colour. Blue 0, green 128, red 255 gives 0xF800
// | (32 << 5) = 0xFC00.
inline uint16_t to565(uint8_t b, uint8_t g, uint8_t r) {
    return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}
// Stores the low byte first whatever the host byte order, and needs no 16-bit alignment of p.
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Copies exactly `bytes` from each row; whatever lies between that and the destination stride
// keeps its old contents. Because memcpy is used, a source row must not overlap its destination
// row.
void plane(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, uint32_t bytes, uint32_t h) {
    rows(s, ss, d, ds, h, [bytes](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, bytes); });
}

// True when the pointer is acceptable: either it is not null, or the image is empty and the
// pointer will not be used. False is the case the status forms report as 1.
bool needs(const void* p, uint32_t w, uint32_t h) { return p != nullptr || w == 0 || h == 0; }

}  // namespace

// Turns each source bit into a 32-bit pixel of all ones or all zeros.
void ExpandMonoRowsToMask32(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    rows(src, ss, dst, ds, h, [w](const uint8_t* a, uint8_t* b) {
        for (uint32_t i = 0; i < w; ++i) {
            // The leftmost pixel is the highest bit of its byte: pixel 10 comes from byte 1, bit 7
            // - 2 = 5.
            const uint32_t v = (a[i / 8] >> (7 - i % 8)) & 1 ? 0xFFFFFFFFu : 0u;
            // memcpy lets the destination row start at an address that is not 4-byte aligned.
            std::memcpy(b + 4 * i, &v, 4);
        }
    });
}

// Copies all four bytes of a pixel, so the fourth one arrives unchanged too.
void CopyRows32(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    plane(src, ss, dst, ds, w * 4, h);
}

// Drops every fourth source byte and keeps the other three in order; pixel 2 moves from bytes 8-10
// to bytes 6-8.
void PackRows32To24(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    rows(src, ss, dst, ds, h, [w](const uint8_t* a, uint8_t* b) {
        for (uint32_t i = 0; i < w; ++i) b[3 * i] = a[4 * i], b[3 * i + 1] = a[4 * i + 1], b[3 * i + 2] = a[4 * i + 2];
    });
}

// The first three bytes of a source pixel are taken as blue, green, red; the fourth does not
// affect the result.
void PackRows32To555(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    rows(src, ss, dst, ds, h, [w](const uint8_t* a, uint8_t* b) {
        for (uint32_t i = 0; i < w; ++i) put16(b + 2 * i, to555(a[4 * i], a[4 * i + 1], a[4 * i + 2]));
    });
}

void PackRows32To565(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    rows(src, ss, dst, ds, h, [w](const uint8_t* a, uint8_t* b) {
        for (uint32_t i = 0; i < w; ++i) put16(b + 2 * i, to565(a[4 * i], a[4 * i + 1], a[4 * i + 2]));
    });
}

// The reverse of PackRows32To24, except that the lost fourth byte cannot be recovered and is
// written as 255.
void ExpandRows24To32(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    rows(src, ss, dst, ds, h, [w](const uint8_t* a, uint8_t* b) {
        for (uint32_t i = 0; i < w; ++i) {
            b[4 * i] = a[3 * i];
            b[4 * i + 1] = a[3 * i + 1];
            b[4 * i + 2] = a[3 * i + 2];
            b[4 * i + 3] = 255;
        }
    });
}

void CopyRows24(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    plane(src, ss, dst, ds, w * 3, h);
}

// Same packing as PackRows32To555 with a source step of three bytes instead of four, so both give
// equal output for equal colours.
void PackRows24To555(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    rows(src, ss, dst, ds, h, [w](const uint8_t* a, uint8_t* b) {
        for (uint32_t i = 0; i < w; ++i) put16(b + 2 * i, to555(a[3 * i], a[3 * i + 1], a[3 * i + 2]));
    });
}

void PackRows24To565(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    rows(src, ss, dst, ds, h, [w](const uint8_t* a, uint8_t* b) {
        for (uint32_t i = 0; i < w; ++i) put16(b + 2 * i, to565(a[3 * i], a[3 * i + 1], a[3 * i + 2]));
    });
}

// Swaps the bytes in each 16-bit half of a four-byte group, which turns YUY2 into UYVY and back:
// 10 20 30 40 becomes 20 10 40 30. A group holds two pixels, so with an odd width the last pixel
// is not written.
void SwapPackedYuv422(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h) {
    rows(src, ss, dst, ds, h, [w](const uint8_t* a, uint8_t* b) {
        for (uint32_t i = 0; i < w / 2; ++i) {
            const uint8_t* p = a + 4 * i;
            uint8_t* q = b + 4 * i;
            // All four bytes are read before any is written, so a row can also be swapped in
            // place.
            const uint8_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
            q[0] = b1, q[1] = b0, q[2] = b3, q[3] = b2;
        }
    });
}

// Hands its arguments on in the same order; how odd sizes are treated is decided by CopyI420.
void CopyI420Frame(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t ssy, int32_t ssu, int32_t ssv,
                   uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t dsy, int32_t dsu, int32_t dsv, uint32_t w,
                   uint32_t h) {
    Orrery::CopyI420(sy, su, sv, ssy, ssu, ssv, dy, du, dv, dsy, dsu, dsv, w, h);
}

// In 4:4:4 the chroma planes are as large as luma, so all three copies use the full w by h, each
// with its own pair of strides.
void CopyI444(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t ssy, int32_t ssu, int32_t ssv,
              uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t dsy, int32_t dsu, int32_t dsv, uint32_t w, uint32_t h) {
    if (h == 0) return;
    plane(sy, ssy, dy, dsy, w, h);
    plane(su, ssu, du, dsu, w, h);
    plane(sv, ssv, dv, dsv, w, h);
}

// Luma is copied whole. Chroma is halved both ways by taking the top left sample of each 2x2
// block, with no averaging: for width 6 a row keeps samples 0, 2 and 4. Halves round down, so a
// 5x5 image gets 2x2 chroma.
void I444ToI420(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t ssy, int32_t ssu, int32_t ssv,
                uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t dsy, int32_t dsu, int32_t dsv, uint32_t w,
                uint32_t h) {
    plane(sy, ssy, dy, dsy, w, h);
    auto sub = [w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
        for (uint32_t j = 0; j < h / 2; ++j) {
            // The cast keeps the product signed and 64 bits wide. In 32 bits, multiplying by the
            // unsigned j would turn a negative stride into a huge positive offset.
            const uint8_t* row = s + static_cast<int64_t>(ss) * 2 * j;
            for (uint32_t k = 0; k < w / 2; ++k) d[k] = row[2 * k];
            d += ds;
        }
    };
    sub(su, ssu, du, dsu);
    sub(sv, ssv, dv, dsv);
}

// Copies luma, then interleaves the two chroma planes with U first: U 1 2 and V 9 8 become 1 9 2
// 8. Both destination planes advance by ds, and both source chroma planes by ssuv.
void I420ToNV12(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t ssy, int32_t ssuv, uint8_t* dy,
                uint8_t* duv, int32_t ds, uint32_t w, uint32_t h) {
    plane(sy, ssy, dy, ds, w, h);
    for (uint32_t j = 0; j < h / 2; ++j) {
        for (uint32_t k = 0; k < w / 2; ++k) {
            duv[2 * k] = su[k];
            duv[2 * k + 1] = sv[k];
        }
        su += ssuv;
        sv += ssuv;
        duv += ds;
    }
}

// A chroma row holds w/2 byte pairs, hence w bytes again, but there are only h/2 such rows.
void CopyNV12Frame(const uint8_t* sy, const uint8_t* suv, int32_t ssy, int32_t ssuv, uint8_t* dy, uint8_t* duv,
                   int32_t dsy, int32_t dsuv, uint32_t w, uint32_t h) {
    plane(sy, ssy, dy, dsy, w, h);
    plane(suv, ssuv, duv, dsuv, w, h / 2);
}

// Status forms.
#define ORRERY_ROWS_STATUS(name, plain)                                                                    \
    void name(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, uint32_t w, uint32_t h, int32_t* st) { \
        *st = 0;                                                                                           \
        if (!needs(s, w, h) || !needs(d, w, h)) {                                                          \
            *st = 1;                                                                                       \
            return;                                                                                        \
        }                                                                                                  \
        plain(s, ss, d, ds, w, h);                                                                         \
    }
// Each line defines one status form around the routine named second. The names need care: RGB24
// expands to 32 bits, while RGB24Copy stays at 24. An empty image passes the check even with null
// pointers and yields status 0.
ORRERY_ROWS_STATUS(RowCvt_Mono, ExpandMonoRowsToMask32)
ORRERY_ROWS_STATUS(RowCvt_RGB32, CopyRows32)
ORRERY_ROWS_STATUS(RowCvt_RGB32To24, PackRows32To24)
ORRERY_ROWS_STATUS(RowCvt_RGB32To555, PackRows32To555)
ORRERY_ROWS_STATUS(RowCvt_RGB32To565, PackRows32To565)
ORRERY_ROWS_STATUS(RowCvt_RGB24, ExpandRows24To32)
ORRERY_ROWS_STATUS(RowCvt_RGB24Copy, CopyRows24)
ORRERY_ROWS_STATUS(RowCvt_RGB24To555, PackRows24To555)
ORRERY_ROWS_STATUS(RowCvt_RGB24To565, PackRows24To565)
ORRERY_ROWS_STATUS(RowCvt_Packed422, CopyPlane16)
ORRERY_ROWS_STATUS(RowCvt_Packed422Swap, SwapPackedYuv422)
#undef ORRERY_ROWS_STATUS

void RowCvt_None(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* st) { *st = 0; }

// The status reflects the pointer check alone; it is written before the copy runs and is not
// changed by it.
void RowCvt_YUY2Padded(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, uint32_t w, uint32_t h, uint32_t pr,
                       uint32_t pb, int32_t* st) {
    *st = needs(s, w, h) && needs(d, w, h) ? 0 : 1;
    if (*st == 0) CopyYUY2Padded(s, ss, d, ds, w, h, pr, pb);
}

void RowCvt_UYVYPadded(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, uint32_t w, uint32_t h, uint32_t pr,
                       uint32_t pb, int32_t* st) {
    *st = needs(s, w, h) && needs(d, w, h) ? 0 : 1;
    if (*st == 0) CopyUYVYPadded(s, ss, d, ds, w, h, pr, pb);
}

namespace {
// Checks three source and three destination pointers against one image size. Callers with fewer
// planes pass the same pointer twice to fill the spare places.
bool planes_ok(const void* a, const void* b, const void* c, const void* x, const void* y, const void* z, uint32_t w,
               uint32_t h) {
    return needs(a, w, h) && needs(b, w, h) && needs(c, w, h) && needs(x, w, h) && needs(y, w, h) && needs(z, w, h);
}
}  // namespace

// a, b, c are the source strides and e, f, g the destination strides, each in Y, U, V order.
void RowCvt_Planar420(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t a, int32_t b, int32_t c,
                      uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t e, int32_t f, int32_t g, uint32_t w, uint32_t h,
                      int32_t* st) {
    *st = planes_ok(sy, su, sv, dy, du, dv, w, h) ? 0 : 1;
    if (*st == 0) CopyI420Frame(sy, su, sv, a, b, c, dy, du, dv, e, f, g, w, h);
}

void RowCvt_Planar444(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t a, int32_t b, int32_t c,
                      uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t e, int32_t f, int32_t g, uint32_t w, uint32_t h,
                      int32_t* st) {
    *st = planes_ok(sy, su, sv, dy, du, dv, w, h) ? 0 : 1;
    if (*st == 0) CopyI444(sy, su, sv, a, b, c, dy, du, dv, e, f, g, w, h);
}

// Both sides are checked with the full w and h, although the chroma written is only half that size
// each way.
void RowCvt_Planar444To420(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t a, int32_t b, int32_t c,
                           uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t e, int32_t f, int32_t g, uint32_t w,
                           uint32_t h, int32_t* st) {
    *st = planes_ok(sy, su, sv, dy, du, dv, w, h) ? 0 : 1;
    if (*st == 0) I444ToI420(sy, su, sv, a, b, c, dy, du, dv, e, f, g, w, h);
}

void RowCvt_Planar420Padded(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t a, int32_t b,
                            int32_t c, uint8_t* dy, uint8_t* du, uint8_t* dv, int32_t e, int32_t f, int32_t g,
                            uint32_t w, uint32_t h, uint32_t pr, uint32_t pb, int32_t* st) {
    *st = planes_ok(sy, su, sv, dy, du, dv, w, h) ? 0 : 1;
    if (*st == 0) CopyI420Padded(sy, su, sv, a, b, c, dy, du, dv, e, f, g, w, h, pr, pb);
}

// The destination has two planes, so duv stands in twice in the check.
void RowCvt_Planar420ToNV12(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, int32_t a, int32_t b,
                            uint8_t* dy, uint8_t* duv, int32_t ds, uint32_t w, uint32_t h, int32_t* st) {
    *st = planes_ok(sy, su, sv, dy, duv, duv, w, h) ? 0 : 1;
    if (*st == 0) I420ToNV12(sy, su, sv, a, b, dy, duv, ds, w, h);
}

// Both sides have two planes here, so suv and duv are each checked twice.
void RowCvt_SemiPlanar420(const uint8_t* sy, const uint8_t* suv, int32_t a, int32_t b, uint8_t* dy, uint8_t* duv,
                          int32_t c, int32_t d, uint32_t w, uint32_t h, int32_t* st) {
    *st = planes_ok(sy, suv, suv, dy, duv, duv, w, h) ? 0 : 1;
    if (*st == 0) CopyNV12Frame(sy, suv, a, b, dy, duv, c, d, w, h);
}

void RowCvt_SemiPlanar420Padded(const uint8_t* sy, const uint8_t* suv, int32_t a, int32_t b, uint8_t* dy,
                                uint8_t* duv, int32_t c, int32_t d, uint32_t w, uint32_t h, uint32_t pr, uint32_t pb,
                                int32_t* st) {
    *st = planes_ok(sy, suv, suv, dy, duv, duv, w, h) ? 0 : 1;
    if (*st == 0) CopyNV12Padded(sy, suv, a, b, dy, duv, c, d, w, h, pr, pb);
}

}  // namespace Orrery
