// The SSE2 border kernel of the codec's pictures: the same replication as
// rvcPadBorderGeneric (yuv_picture.h), 16 bytes a store. Borders of 16 or 32
// columns (the pictures' own) go the vector way; any other width goes to the
// generic kernel. Border rows are copied whole, so the picture is padded to
// the last byte whatever the padded row's width.
#if defined(__x86_64__)

#include "codec/util/yuv_picture.h"

#include <emmintrin.h>

#include <cstdint>

namespace ns_util {

namespace {

inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// `bytes` bytes from src to dst (rows of one plane never overlap).
inline void copy_row(uint8_t* dst, const uint8_t* src, int32_t bytes) {
    int32_t x = 0;
    for (; x + 16 <= bytes; x += 16) store(dst + x, load(src + x));
    if (x < bytes) {
        if (bytes >= 16) {
            store(dst + bytes - 16, load(src + bytes - 16));
        } else {
            for (; x < bytes; ++x) dst[x] = src[x];
        }
    }
}

}  // namespace

void rvcPadBorderSse2(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t borderX, int32_t borderY) {
    if (width <= 0 || height <= 0) return;
    if (borderX != 16 && borderX != 32) return rvcPadBorderGeneric(plane, width, height, stride, borderX, borderY);
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* row = plane + r * stride;
        const __m128i first = _mm_set1_epi8(static_cast<char>(row[0]));
        const __m128i last = _mm_set1_epi8(static_cast<char>(row[width - 1]));
        for (int32_t x = 0; x < borderX; x += 16) {
            store(row - borderX + x, first);
            store(row + width + x, last);
        }
    }
    const int32_t full = width + 2 * borderX;
    const uint8_t* bottom = plane + (height - 1) * stride - borderX;
    for (int32_t r = 0; r < borderY; ++r) copy_row(plane + (height + r) * stride - borderX, bottom, full);
    const uint8_t* top = plane - borderX;
    for (int32_t r = 1; r <= borderY; ++r) copy_row(plane - r * stride - borderX, top, full);
}

}  // namespace ns_util

#endif
