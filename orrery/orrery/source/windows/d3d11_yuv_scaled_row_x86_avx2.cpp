// The scaled YUV row kernel with AVX2: rows blended 32 texels a step, pixels
// converted 8 a step with their taps gathered (or, for taps within 16
// texels, picked from two loads by dword permutations). Built with -mavx2 only (and
// what the set's flags add).
#if defined(__x86_64__)
#include "orrery/orrery/source/windows/d3d11_yuv_scaled_row_forms.h"

#include <immintrin.h>

namespace Orrery::kernels::yuv_scaled_row_forms {

namespace {

namespace ys = yuv_scaled_row;

struct blend_factors {
    __m256i top, bottom, round;
};

blend_factors BlendFactors(const ys::plane& p) {
    return {_mm256_set1_epi16(static_cast<int16_t>(256 - p.wy)), _mm256_set1_epi16(static_cast<int16_t>(p.wy)),
            _mm256_set1_epi16(8)};
}

// Texel values in 16-bit lanes: the weighted sums stay below 65536, so the
// low halves of the products and a logical shift give them exactly.
__m256i Blend16(const blend_factors& f, __m256i t, __m256i b) {
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(t, f.top), _mm256_mullo_epi16(b, f.bottom));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, f.round), 4);
}

int16_t Blend1(const ys::plane& p, int32_t i) {
    return static_cast<int16_t>((p.top[i] * (256 - p.wy) + p.bottom[i] * p.wy + 8) >> 4);
}

__m256i Widen16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

void BlendPlanar(const ys::plane& p, int16_t* out) {
    const blend_factors f = BlendFactors(p);
    int32_t x = 0;
    for (; x + 32 <= p.columns; x += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), Blend16(f, Widen16(p.top + x), Widen16(p.bottom + x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 16),
                            Blend16(f, Widen16(p.top + x + 16), Widen16(p.bottom + x + 16)));
    }
    for (; x < p.columns; ++x) out[x] = Blend1(p, x);
    out[p.columns] = 0;
}

// NV12's UV pairs: each 16-bit lane holds one pair, U in its low byte.
void BlendPairs(const ys::plane& p, int16_t* u, int16_t* v) {
    const blend_factors f = BlendFactors(p);
    const __m256i low = _mm256_set1_epi16(0xFF);
    int32_t x = 0;
    for (; x + 16 <= p.columns; x += 16) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.top + 2 * x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.bottom + 2 * x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x),
                            Blend16(f, _mm256_and_si256(t, low), _mm256_and_si256(b, low)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x),
                            Blend16(f, _mm256_srli_epi16(t, 8), _mm256_srli_epi16(b, 8)));
    }
    for (; x < p.columns; ++x) {
        u[x] = Blend1(p, 2 * x);
        v[x] = Blend1(p, 2 * x + 1);
    }
    u[p.columns] = v[p.columns] = 0;
}

// The filtered values (sixteenths) of pixels k .. k + 7 in 32-bit lanes from
// their texel pairs (texels i and i + 1 of the blended row in each lane).
__m256i Filter8(__m256i pairs, const ys::taps& t, int32_t k) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.weight + k));
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, w), _mm256_set1_epi32(128)), 8);
}

// Pixels k .. k + 7 by a gather: each 32-bit lane reads texels i and i + 1 as one pair.
__m256i Gather8(const int16_t* b, const ys::taps& t, int32_t k) {
    const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.index + k));
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(b), i, 2);
}

// Where eight pixels' taps fall within 16 texels from the first one's (a
// reduction by up to about 2), their pairs come from two 16-texel loads
// instead of a gather: the loads at `base` and `base + 1` interleaved give
// the pairs of texels base + 0-3 and 8-11 (`lo`) and 4-7 and 12-15 (`hi`),
// and a dword permutation of each with a choice between them picks every
// pixel's pair. The window is worked out once for the planes sharing taps.
struct window {
    bool near = false;  // all taps within reach; else gather
    int32_t base = 0;
    __m256i position, upper;
};

window Window(const ys::taps& t, int32_t k, int32_t columns) {
    window w;
    w.base = t.index[k];
    // Loads read texels base .. base + 16 of the columns + 1 blended values.
    if (w.base < 0 || w.base + 16 > columns) return w;
    const __m256i rel =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.index + k)), _mm256_set1_epi32(w.base));
    const __m256i reach = _mm256_set1_epi32(14);  // texel rel + 1 within the 16 loaded
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(rel, reach), reach)) != -1) return w;
    w.near = true;
    w.position = _mm256_or_si256(_mm256_and_si256(rel, _mm256_set1_epi32(3)),
                                 _mm256_and_si256(_mm256_srli_epi32(rel, 1), _mm256_set1_epi32(4)));
    const __m256i four = _mm256_set1_epi32(4);
    w.upper = _mm256_cmpeq_epi32(_mm256_and_si256(rel, four), four);
    return w;
}

__m256i Near8(const int16_t* b, const window& w) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w.base));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w.base + 1));
    const __m256i lo = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi16(a, c), w.position);
    const __m256i hi = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi16(a, c), w.position);
    return _mm256_blendv_epi8(lo, hi, w.upper);
}

__m256i Taps8(const int16_t* b, const ys::taps& t, int32_t k, const window& w) {
    return Filter8(w.near ? Near8(b, w) : Gather8(b, t, k), t, k);
}

__m256i Pair(int32_t a, int32_t b) {
    return _mm256_set1_epi32(
        static_cast<int32_t>((static_cast<uint32_t>(a) & 0xFFFF) | (static_cast<uint32_t>(b) << 16)));
}

// Two values of each 32-bit lane (both within 16 bits) side by side.
__m256i Lanes(__m256i a, __m256i b) { return _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA); }

struct factors {
    __m256i yr, yg, yb, gv, round, offset, bias, alpha;
};

}  // namespace

void avx2(const ys::row& r, int32_t count, uint8_t* out) {
    if (count <= 0) return;
    int16_t* by = r.blend_y;
    int16_t* bu = r.blend_u;
    int16_t* bv = r.blend_v;
    if (!r.blended) {
        BlendPlanar(r.y, by);
        if (r.nv12) {
            BlendPairs(r.u, bu, bv);
        } else {
            BlendPlanar(r.u, bu);
            BlendPlanar(r.v, bv);
        }
    }
    factors f;
    f.yr = Pair(r.k.luma, r.k.rv);
    f.yg = Pair(r.k.luma, r.k.gu);
    f.yb = Pair(r.k.luma, r.k.bu);
    f.gv = Pair(r.k.gv, 0);
    f.round = _mm256_set1_epi32(32768);
    f.offset = _mm256_set1_epi32(r.k.luma_offset);
    f.bias = _mm256_set1_epi32(2040);
    f.alpha = _mm256_set1_epi32(255);
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const window wy = Window(r.y_taps, k, r.y.columns), wc = Window(r.c_taps, k, r.u.columns);
        const __m256i s = _mm256_sub_epi32(Taps8(by, r.y_taps, k, wy), f.offset);
        const __m256i du = _mm256_sub_epi32(Taps8(bu, r.c_taps, k, wc), f.bias);
        const __m256i dv = _mm256_sub_epi32(Taps8(bv, r.c_taps, k, wc), f.bias);
        const __m256i su = Lanes(s, du), sv = Lanes(s, dv);
        const __m256i R = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(sv, f.yr), f.round), 16);
        const __m256i B = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(su, f.yb), f.round), 16);
        // dv's upper half (its sign) meets a weight of 0.
        const __m256i G = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(su, f.yg), _mm256_madd_epi16(dv, f.gv)), f.round), 16);
        // Per 128-bit lane: R G B A of four pixels each (or B first), clamped
        // to bytes, then pixel by pixel; the lanes hold pixels 0-3 and 4-7.
        const __m256i x =
            _mm256_packus_epi16(_mm256_packs_epi32(r.bgr ? B : R, G), _mm256_packs_epi32(r.bgr ? R : B, f.alpha));
        const __m256i a = _mm256_unpacklo_epi8(x, _mm256_bsrli_epi128(x, 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * k), _mm256_unpacklo_epi8(a, _mm256_bsrli_epi128(a, 8)));
    }
    if (k < count) {
        ys::row rest = r;
        rest.blended = true;
        rest.y_taps = {r.y_taps.index + k, r.y_taps.weight + k};
        rest.c_taps = {r.c_taps.index + k, r.c_taps.weight + k};
        ref(rest, count - k, out + 4 * k);
    }
}

}  // namespace Orrery::kernels::yuv_scaled_row_forms
#endif
