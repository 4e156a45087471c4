// SSE2 forms of the colour-conversion family's layout repacks: packed 4:2:2
// (YUY2/YUYV, YVYU, UYVY) to I420 and back (entries 42..47), the semi-planar
// chroma split and interleave of NV12 and NV21 rows (48..51, one routine per
// entry) and the 2x2 average of the I444 chroma reducer (109). Bytes are
// sorted by masking and shifting 16-bit lanes and packing with unsigned
// saturation (exact: every lane is below 256); 16 pixels, pairs or outputs a
// step (32 pixels from I420 to packed 4:2:2). A row that is not a multiple
// of the step ends with one step over its last pixels, rewriting the same
// values; narrower rows go to the reference. Processors with SSE4.1 but no
// AVX2 run these forms too.
#if defined(__x86_64__)

#include "vpp/color_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::color_forms {

namespace {

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// The even bytes of a and then of b; the odd bytes of a and then of b.
inline __m128i evens(__m128i a, __m128i b) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    return _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
}
inline __m128i odds(__m128i a, __m128i b) { return _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)); }

template <int Y0, int U, int Y1, int V>
void yuv422_to_i420(uint8_t* src, int64_t ss, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                    int64_t ys, int64_t uvs) {
    constexpr int index = U == 1 ? 0 : U == 3 ? 1 : 2;
    if (width < 16) return ref.yuv422_to_i420[index](src, ss, y, u, v, width, height, ys, uvs);
    const __m128i zero = _mm_setzero_si128();
    for (int32_t k = 0; k < height / 2; ++k) {
        const uint8_t* s0 = src + 2 * k * ss;
        const uint8_t* s1 = s0 + ss;
        uint8_t* y0 = y + 2 * k * ys;
        uint8_t* y1 = y0 + ys;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            __m128i chroma[2];  // the 8 pairs of each row, in the layout's order
            for (int r = 0; r < 2; ++r) {
                const uint8_t* p = (r ? s1 : s0) + 2 * x;
                const __m128i a = load(p), b = load(p + 16);
                store((r ? y1 : y0) + x, Y0 == 0 ? evens(a, b) : odds(a, b));
                chroma[r] = Y0 == 0 ? odds(a, b) : evens(a, b);
            }
            const __m128i mean = _mm_avg_epu8(chroma[0], chroma[1]);
            const __m128i first = evens(mean, zero), second = odds(mean, zero);
            store8(u + k * uvs + x / 2, U < V ? first : second);
            store8(v + k * uvs + x / 2, U < V ? second : first);
            if (x == width - 16) break;
        }
    }
}

// 32 pixels a step: the chroma of 16 pairs in one load per plane.
template <int Y0, int U, int Y1, int V>
void i420_to_yuv422(uint8_t* dst, int64_t ds, uint8_t* y, uint8_t* u, uint8_t* v, int32_t width, int32_t height,
                    int64_t ys, int64_t uvs) {
    constexpr int index = U == 1 ? 0 : U == 3 ? 1 : 2;
    if (width < 32) return ref.i420_to_yuv422[index](dst, ds, y, u, v, width, height, ys, uvs);
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* d = dst + row * ds;
        const uint8_t* yr = y + row * ys;
        const uint8_t* ur = u + (row / 2) * uvs;
        const uint8_t* vr = v + (row / 2) * uvs;
        for (int32_t x = 0;; x += 32) {
            if (x > width - 32) x = width - 32;
            const __m128i uu = load(ur + x / 2), vv = load(vr + x / 2);
            const __m128i first = U < V ? uu : vv, second = U < V ? vv : uu;
            // Chroma pairs in the layout's order, then luma beside them.
            const __m128i c[2] = {_mm_unpacklo_epi8(first, second), _mm_unpackhi_epi8(first, second)};
            for (int h = 0; h < 2; ++h) {
                const __m128i yy = load(yr + x + 16 * h);
                uint8_t* o = d + 2 * x + 32 * h;
                store(o, Y0 == 0 ? _mm_unpacklo_epi8(yy, c[h]) : _mm_unpacklo_epi8(c[h], yy));
                store(o + 16, Y0 == 0 ? _mm_unpackhi_epi8(yy, c[h]) : _mm_unpackhi_epi8(c[h], yy));
            }
            if (x == width - 32) break;
        }
    }
}

// One semi-planar chroma entry: a split (entries 48, 49) or an interleave
// (50, 51) of NV12 (U first in each pair) or NV21 (V first) chroma. Only the
// interleaved-side pointer at the row start is used, with the entry's own
// pair order; the other interleaved-side pointer and the direction flag play
// no part. Rows of fewer than 16 pairs go to the plain routine.
template <bool Split, bool VFirst>
void semiplanar(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2, int32_t count, int32_t rows,
                int64_t out_stride, int64_t in_stride) {
    if (count < 16) return ref.semiplanar[0](out1, out2, in1, in2, count, rows, out_stride, in_stride, Split ? 0 : 1);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t m = 0;; m += 16) {
            if (m > count - 16) m = count - 16;
            if constexpr (Split) {
                const uint8_t* row = (VFirst ? in2 : in1) + r * in_stride + 2 * m;
                const __m128i a = load(row), b = load(row + 16);
                store((VFirst ? out2 : out1) + r * out_stride + m, evens(a, b));
                store((VFirst ? out1 : out2) + r * out_stride + m, odds(a, b));
            } else {
                const __m128i lo = load((VFirst ? in2 : in1) + r * in_stride + m);
                const __m128i hi = load((VFirst ? in1 : in2) + r * in_stride + m);
                uint8_t* row = (VFirst ? out2 : out1) + r * out_stride + 2 * m;
                store(row, _mm_unpacklo_epi8(lo, hi));
                store(row + 16, _mm_unpackhi_epi8(lo, hi));
            }
            if (m == count - 16) break;
        }
    }
}

// Each output (a + b + c + d + 2) >> 2 of its 2x2 block: the two bytes of
// every 16-bit lane added, the rows added, in 16 bits.
void rvcCColorSpaceCvt_kernel109_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                      int32_t height) {
    if (width < 16) return ref.average2x2(src, ss, dst, ds, width, height);
    const __m128i low = _mm_set1_epi16(0x00FF), two = _mm_set1_epi16(2);
    const auto pairs = [&](const uint8_t* p) {
        const __m128i x = load(p);
        return _mm_add_epi16(_mm_and_si128(x, low), _mm_srli_epi16(x, 8));
    };
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* a = src + 2 * r * ss;
        const uint8_t* b = a + ss;
        uint8_t* d = dst + r * ds;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            const __m128i s0 = _mm_add_epi16(pairs(a + 2 * x), pairs(b + 2 * x));
            const __m128i s1 = _mm_add_epi16(pairs(a + 2 * x + 16), pairs(b + 2 * x + 16));
            store(d + x, _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(s0, two), 2),
                                          _mm_srli_epi16(_mm_add_epi16(s1, two), 2)));
            if (x == width - 16) break;
        }
    }
}


// The routines of the entries under their names.
void rvcCColorSpaceCvt_kernel42_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    yuv422_to_i420<0, 1, 2, 3>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel43_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    yuv422_to_i420<0, 3, 2, 1>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel44_sse2(uint8_t* src, int64_t src_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    yuv422_to_i420<1, 0, 3, 2>(src, src_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel45_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_yuv422<0, 1, 2, 3>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel46_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_yuv422<0, 3, 2, 1>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel47_sse2(uint8_t* dst, int64_t dst_stride, uint8_t* y, uint8_t* u, uint8_t* v,
                                     int32_t width, int32_t height, int64_t y_stride, int64_t uv_stride) {
    i420_to_yuv422<1, 0, 3, 2>(dst, dst_stride, y, u, v, width, height, y_stride, uv_stride);
}
void rvcCColorSpaceCvt_kernel48_sse2(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                     int32_t count, int32_t rows, int64_t out_stride, int64_t in_stride,
                                     int32_t /*direction*/) {
    semiplanar<true, false>(out1, out2, in1, in2, count, rows, out_stride, in_stride);
}
void rvcCColorSpaceCvt_kernel49_sse2(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                     int32_t count, int32_t rows, int64_t out_stride, int64_t in_stride,
                                     int32_t /*direction*/) {
    semiplanar<true, true>(out1, out2, in1, in2, count, rows, out_stride, in_stride);
}
void rvcCColorSpaceCvt_kernel50_sse2(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                     int32_t count, int32_t rows, int64_t out_stride, int64_t in_stride,
                                     int32_t /*direction*/) {
    semiplanar<false, false>(out1, out2, in1, in2, count, rows, out_stride, in_stride);
}
void rvcCColorSpaceCvt_kernel51_sse2(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2,
                                     int32_t count, int32_t rows, int64_t out_stride, int64_t in_stride,
                                     int32_t /*direction*/) {
    semiplanar<false, true>(out1, out2, in1, in2, count, rows, out_stride, in_stride);
}

}  // namespace

void fill_sse2_repack(color::table& t) {
    t.yuv422_to_i420[0] = rvcCColorSpaceCvt_kernel42_sse2;
    t.yuv422_to_i420[1] = rvcCColorSpaceCvt_kernel43_sse2;
    t.yuv422_to_i420[2] = rvcCColorSpaceCvt_kernel44_sse2;
    t.i420_to_yuv422[0] = rvcCColorSpaceCvt_kernel45_sse2;
    t.i420_to_yuv422[1] = rvcCColorSpaceCvt_kernel46_sse2;
    t.i420_to_yuv422[2] = rvcCColorSpaceCvt_kernel47_sse2;
    t.semiplanar[0] = rvcCColorSpaceCvt_kernel48_sse2;
    t.semiplanar[1] = rvcCColorSpaceCvt_kernel49_sse2;
    t.semiplanar[2] = rvcCColorSpaceCvt_kernel50_sse2;
    t.semiplanar[3] = rvcCColorSpaceCvt_kernel51_sse2;
    t.average2x2 = rvcCColorSpaceCvt_kernel109_sse2;
}

}  // namespace ns_vpp::kernels::color_forms

#endif
