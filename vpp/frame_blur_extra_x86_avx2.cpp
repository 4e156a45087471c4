// AVX2 forms of the plane kernels beside frame blur's passes (positions 3
// to 7, frame_blur_kernels.h), with the arithmetic of the SSE2 forms:
// level stretch and both mid-range blends 32 bytes a step, then one group
// of 16 when the byte count leaves one; the box mean two rows of 32
// columns a step (planes narrower than 32 go to the SSE2 form's plain
// fallback); the in-place mean two rows of a 16-column strip a step in
// 16-bit lanes, the edge columns repeated by byte shifts and the edge rows
// by clamped row indices, into the scratch buffer, which is then copied
// back in 256-byte chunks.
#if defined(__x86_64__)

#include "vpp/frame_blur_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::frame_blur_forms {

namespace {

__m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
__m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

int64_t grouped_bytes(int32_t width, int32_t rows) {
    return width < 16 || rows <= 0 ? 0 : static_cast<int64_t>(rows) * (width >> 4) * 16;
}

__m256i stretch32(__m256i v) {
    const __m256i z = _mm256_setzero_si256(), k53 = _mm256_set1_epi16(53), off = _mm256_set1_epi16(6144);
    const auto half = [&](__m256i h) {
        return _mm256_srai_epi16(_mm256_max_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(h, k53), off), z), 4);
    };
    return _mm256_packus_epi16(half(_mm256_unpacklo_epi8(v, z)), half(_mm256_unpackhi_epi8(v, z)));
}

void rvc_level_stretch_avx2(uint8_t* plane, int32_t width, int32_t rows) {
    const int64_t n = grouped_bytes(width, rows);
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) store(plane + i, stretch32(load(plane + i)));
    if (i < n) level_stretch(plane + i, 16, 1);
    _mm256_zeroupper();
}

__m256i midrange_mask(__m256i q) {
    const __m256i z = _mm256_setzero_si256();
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(q, _mm256_set1_epi8(static_cast<char>(241))), z),
                            _mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_set1_epi8(14), q), z));
}

template <bool Weighted>
void midrange(const uint8_t* p, uint8_t* q, int32_t width, int32_t rows) {
    const int64_t n = grouped_bytes(width, rows);
    const __m256i z = _mm256_setzero_si256();
    const auto half = [&](__m256i ph, __m256i qh) {
        if (Weighted)
            return _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(ph, _mm256_set1_epi16(7)),
                                                       _mm256_mullo_epi16(qh, _mm256_set1_epi16(3))),
                                      _mm256_set1_epi16(6554));
        return _mm256_add_epi16(_mm256_mulhi_epu16(qh, _mm256_set1_epi16(19661)),
                                _mm256_mulhi_epu16(ph, _mm256_set1_epi16(static_cast<short>(45875))));
    };
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i vp = load(p + i), vq = load(q + i);
        const __m256i out = _mm256_packus_epi16(half(_mm256_unpacklo_epi8(vp, z), _mm256_unpacklo_epi8(vq, z)),
                                                half(_mm256_unpackhi_epi8(vp, z), _mm256_unpackhi_epi8(vq, z)));
        store(q + i, _mm256_blendv_epi8(vq, out, midrange_mask(vq)));
    }
    if (i < n) (Weighted ? midrange_weighted : midrange_split)(p + i, q + i, 16, 1);
    _mm256_zeroupper();
}

// The horizontal 3-sums of 32 columns from x of a row, as the two
// lane-wise halves that unpacking gives (packing puts them back in order).
void row_sums(const uint8_t* row, __m256i& lo, __m256i& hi) {
    const __m256i z = _mm256_setzero_si256();
    const __m256i l = load(row - 1), c = load(row), r = load(row + 1);
    lo = _mm256_add_epi16(_mm256_add_epi16(_mm256_unpacklo_epi8(l, z), _mm256_unpacklo_epi8(c, z)),
                          _mm256_unpacklo_epi8(r, z));
    hi = _mm256_add_epi16(_mm256_add_epi16(_mm256_unpackhi_epi8(l, z), _mm256_unpackhi_epi8(c, z)),
                          _mm256_unpackhi_epi8(r, z));
}

__m256i box_out(__m256i s) {
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(s, _mm256_set1_epi16(28)), _mm256_srli_epi16(s, 1)),
                             8);
}

void rvc_box3x3_mean_avx2(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                          int32_t height) {
    if (width < 32 || height < 2) {
        box_mean(dst, dst_stride, src, src_stride, width, height);
        return;
    }
    for (int32_t y0 = 0; y0 < height; y0 += 2) {
        const int32_t y = y0 + 2 <= height ? y0 : height - 2;
        for (int32_t x0 = 0; x0 < width; x0 += 32) {
            const int32_t x = x0 + 32 <= width ? x0 : width - 32;
            __m256i lo[4], hi[4];
            for (int k = 0; k < 4; ++k) row_sums(src + (y - 1 + k) * src_stride + x, lo[k], hi[k]);
            for (int k = 0; k < 2; ++k) {
                const __m256i slo = _mm256_add_epi16(_mm256_add_epi16(lo[k], lo[k + 1]), lo[k + 2]);
                const __m256i shi = _mm256_add_epi16(_mm256_add_epi16(hi[k], hi[k + 1]), hi[k + 2]);
                store(dst + (y + k) * dst_stride + x, _mm256_packus_epi16(box_out(slo), box_out(shi)));
            }
        }
    }
    _mm256_zeroupper();
}

// The horizontal 3-sums of the 16 columns from x of a row of `width`, the
// samples left of column 0 and right of the last column repeated.
__m256i strip_sums(const uint8_t* row, int32_t x, int32_t width) {
    const __m128i c = load16(row + x);
    const __m128i l =
        x == 0 ? _mm_or_si128(_mm_slli_si128(c, 1),
                              _mm_and_si128(c, _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)))
               : load16(row + x - 1);
    const __m128i r =
        x + 16 == width ? _mm_or_si128(_mm_srli_si128(c, 1),
                                       _mm_and_si128(c, _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1)))
                        : load16(row + x + 1);
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_cvtepu8_epi16(l), _mm256_cvtepu8_epi16(c)),
                            _mm256_cvtepu8_epi16(r));
}

void rvc_box3x3_mean_inplace_avx2(uint8_t* scratch, uint8_t* plane, int32_t width, int32_t height) {
    if (width < 32 || width % 16 != 0 || height < 4 || height % 2 != 0 ||
        (static_cast<int64_t>(width) * height) % 256 != 0) {
        box_mean_in_place(scratch, plane, width, height);
        return;
    }
    const int64_t w = width;
    const auto row = [&](int32_t y) { return plane + (y < 0 ? 0 : y >= height ? height - 1 : y) * w; };
    for (int32_t x = 0; x < width; x += 16)
        for (int32_t y = 0; y < height; y += 2) {
            const __m256i h0 = strip_sums(row(y - 1), x, width), h1 = strip_sums(row(y), x, width),
                          h2 = strip_sums(row(y + 1), x, width), h3 = strip_sums(row(y + 2), x, width);
            const __m256i k = _mm256_set1_epi16(7282);
            const __m256i s0 = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_add_epi16(h0, h1), h2), k);
            const __m256i s1 = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_add_epi16(h1, h2), h3), k);
            store16(scratch + y * w + x, _mm_packus_epi16(_mm256_castsi256_si128(s0), _mm256_extracti128_si256(s0, 1)));
            store16(scratch + (y + 1) * w + x,
                    _mm_packus_epi16(_mm256_castsi256_si128(s1), _mm256_extracti128_si256(s1, 1)));
        }
    const int64_t n = w * height;
    for (int64_t i = 0; i < n; i += 256)
        for (int64_t j = 0; j < 256; j += 32) store(plane + i + j, load(scratch + i + j));
    _mm256_zeroupper();
}

void rvc_midrange_blend_avx2(const uint8_t* p, uint8_t* q, int32_t width, int32_t rows) {
    midrange<true>(p, q, width, rows);
}

}  // namespace

void fill_extra_avx2(frame_blur::table& t) {
    t.level_stretch = rvc_level_stretch_avx2;
    t.midrange_split = midrange<false>;
    t.midrange_weighted = rvc_midrange_blend_avx2;
    t.box_mean = rvc_box3x3_mean_avx2;
    t.box_mean_in_place = rvc_box3x3_mean_inplace_avx2;
}

}  // namespace ns_vpp::kernels::frame_blur_forms

#endif
