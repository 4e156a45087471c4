// SSE2 forms of the plane kernels beside frame blur's passes (positions 3
// to 7, frame_blur_kernels.h): 16 bytes a step in 16-bit lanes. Every sum
// fits: 53 v - 6144 lies in -6144 .. 7371, 7 p + 3 q is at most 2550, and
// 28 S + (S >> 1) at most 65407 for the 3x3 sums S up to 2295; the
// divisions are high halves of unsigned 16-bit products. The box mean
// works on row pairs, the last pair moved up when the height is odd and
// the last 16 columns moved left to end at the row end (both recompute the
// same bytes); the in-place mean keeps its plain form here.
#if defined(__x86_64__)

#include "vpp/frame_blur_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::frame_blur_forms {

namespace {

__m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

int64_t grouped_bytes(int32_t width, int32_t rows) {
    return width < 16 || rows <= 0 ? 0 : static_cast<int64_t>(rows) * (width >> 4) * 16;
}

__m128i stretch16(__m128i v) {
    const __m128i z = _mm_setzero_si128(), k53 = _mm_set1_epi16(53), off = _mm_set1_epi16(6144);
    const auto half = [&](__m128i h) {
        return _mm_srai_epi16(_mm_max_epi16(_mm_sub_epi16(_mm_mullo_epi16(h, k53), off), z), 4);
    };
    return _mm_packus_epi16(half(_mm_unpacklo_epi8(v, z)), half(_mm_unpackhi_epi8(v, z)));
}

void rvc_level_stretch_sse2(uint8_t* plane, int32_t width, int32_t rows) {
    const int64_t n = grouped_bytes(width, rows);
    for (int64_t i = 0; i < n; i += 16) store(plane + i, stretch16(load(plane + i)));
}

// All ones where 14 <= q <= 241.
__m128i midrange_mask(__m128i q) {
    const __m128i z = _mm_setzero_si128();
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_subs_epu8(q, _mm_set1_epi8(static_cast<char>(241))), z),
                         _mm_cmpeq_epi8(_mm_subs_epu8(_mm_set1_epi8(14), q), z));
}

template <bool Weighted>
void midrange(const uint8_t* p, uint8_t* q, int32_t width, int32_t rows) {
    const int64_t n = grouped_bytes(width, rows);
    const __m128i z = _mm_setzero_si128();
    const auto half = [&](__m128i ph, __m128i qh) {
        if (Weighted)
            return _mm_mulhi_epu16(
                _mm_add_epi16(_mm_mullo_epi16(ph, _mm_set1_epi16(7)), _mm_mullo_epi16(qh, _mm_set1_epi16(3))),
                _mm_set1_epi16(6554));
        return _mm_add_epi16(_mm_mulhi_epu16(qh, _mm_set1_epi16(19661)),
                             _mm_mulhi_epu16(ph, _mm_set1_epi16(static_cast<short>(45875))));
    };
    for (int64_t i = 0; i < n; i += 16) {
        const __m128i vp = load(p + i), vq = load(q + i);
        const __m128i out = _mm_packus_epi16(half(_mm_unpacklo_epi8(vp, z), _mm_unpacklo_epi8(vq, z)),
                                             half(_mm_unpackhi_epi8(vp, z), _mm_unpackhi_epi8(vq, z)));
        const __m128i m = midrange_mask(vq);
        store(q + i, _mm_or_si128(_mm_and_si128(m, out), _mm_andnot_si128(m, vq)));
    }
}

// The horizontal 3-sums of 16 columns from x of a row, as two halves.
void row_sums(const uint8_t* row, __m128i& lo, __m128i& hi) {
    const __m128i z = _mm_setzero_si128();
    const __m128i l = load(row - 1), c = load(row), r = load(row + 1);
    lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(l, z), _mm_unpacklo_epi8(c, z)), _mm_unpacklo_epi8(r, z));
    hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(l, z), _mm_unpackhi_epi8(c, z)), _mm_unpackhi_epi8(r, z));
}

__m128i box_out(__m128i s) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(s, _mm_set1_epi16(28)), _mm_srli_epi16(s, 1)), 8);
}

void rvc_box3x3_mean_sse2(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                          int32_t height) {
    if (width < 16 || height < 2) {
        box_mean(dst, dst_stride, src, src_stride, width, height);
        return;
    }
    for (int32_t y0 = 0; y0 < height; y0 += 2) {
        const int32_t y = y0 + 2 <= height ? y0 : height - 2;
        for (int32_t x0 = 0; x0 < width; x0 += 16) {
            const int32_t x = x0 + 16 <= width ? x0 : width - 16;
            __m128i lo[4], hi[4];
            for (int k = 0; k < 4; ++k) row_sums(src + (y - 1 + k) * src_stride + x, lo[k], hi[k]);
            for (int k = 0; k < 2; ++k) {
                const __m128i slo = _mm_add_epi16(_mm_add_epi16(lo[k], lo[k + 1]), lo[k + 2]);
                const __m128i shi = _mm_add_epi16(_mm_add_epi16(hi[k], hi[k + 1]), hi[k + 2]);
                store(dst + (y + k) * dst_stride + x, _mm_packus_epi16(box_out(slo), box_out(shi)));
            }
        }
    }
}

void rvc_midrange_blend_sse2(const uint8_t* p, uint8_t* q, int32_t width, int32_t rows) {
    midrange<false>(p, q, width, rows);
}

}  // namespace

void fill_extra_sse2(frame_blur::table& t) {
    t.level_stretch = rvc_level_stretch_sse2;
    t.midrange_split = rvc_midrange_blend_sse2;
    t.midrange_weighted = midrange<true>;
    t.box_mean = rvc_box3x3_mean_sse2;
}

}  // namespace ns_vpp::kernels::frame_blur_forms

#endif
