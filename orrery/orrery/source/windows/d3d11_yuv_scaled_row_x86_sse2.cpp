// The scaled YUV row kernel with SSE2: rows blended 16 texels a step, pixels
// converted 4 a step (their taps read one by one: SSE2 has no gather). Built
// with -msse2 only.
#if defined(__x86_64__)
#include "orrery/orrery/source/windows/d3d11_yuv_scaled_row_forms.h"

#include <immintrin.h>

namespace Orrery::kernels::yuv_scaled_row_forms {

namespace {

namespace ys = yuv_scaled_row;

struct blend_factors {
    __m128i top, bottom, round;
};

blend_factors BlendFactors(const ys::plane& p) {
    return {_mm_set1_epi16(static_cast<int16_t>(256 - p.wy)), _mm_set1_epi16(static_cast<int16_t>(p.wy)),
            _mm_set1_epi16(8)};
}

// Texel values in 16-bit lanes: the weighted sums stay below 65536, so the
// low halves of the products and a logical shift give them exactly.
__m128i Blend8(const blend_factors& f, __m128i t, __m128i b) {
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(t, f.top), _mm_mullo_epi16(b, f.bottom));
    return _mm_srli_epi16(_mm_add_epi16(sum, f.round), 4);
}

int16_t Blend1(const ys::plane& p, int32_t i) {
    return static_cast<int16_t>((p.top[i] * (256 - p.wy) + p.bottom[i] * p.wy + 8) >> 4);
}

void BlendPlanar(const ys::plane& p, int16_t* out) {
    const blend_factors f = BlendFactors(p);
    const __m128i zero = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + 16 <= p.columns; x += 16) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.top + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.bottom + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         Blend8(f, _mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8),
                         Blend8(f, _mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero)));
    }
    for (; x < p.columns; ++x) out[x] = Blend1(p, x);
    out[p.columns] = 0;
}

// NV12's UV pairs: each 16-bit lane holds one pair, U in its low byte.
void BlendPairs(const ys::plane& p, int16_t* u, int16_t* v) {
    const blend_factors f = BlendFactors(p);
    const __m128i low = _mm_set1_epi16(0xFF);
    int32_t x = 0;
    for (; x + 8 <= p.columns; x += 8) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.top + 2 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.bottom + 2 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), Blend8(f, _mm_and_si128(t, low), _mm_and_si128(b, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), Blend8(f, _mm_srli_epi16(t, 8), _mm_srli_epi16(b, 8)));
    }
    for (; x < p.columns; ++x) {
        u[x] = Blend1(p, 2 * x);
        v[x] = Blend1(p, 2 * x + 1);
    }
    u[p.columns] = v[p.columns] = 0;
}

int32_t Pair32(const int16_t* b) {
    int32_t v;
    __builtin_memcpy(&v, b, sizeof v);
    return v;
}

// The filtered values (sixteenths) of pixels k .. k + 3 in 32-bit lanes.
__m128i Taps4(const int16_t* b, const ys::taps& t, int32_t k) {
    const int32_t* i = t.index + k;
    const __m128i pairs = _mm_set_epi32(Pair32(b + i[3]), Pair32(b + i[2]), Pair32(b + i[1]), Pair32(b + i[0]));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.weight + k));
    return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, w), _mm_set1_epi32(128)), 8);
}

__m128i Pair(int32_t a, int32_t b) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(a) & 0xFFFF) | (static_cast<uint32_t>(b) << 16)));
}

// Two values of each 32-bit lane (both within 16 bits) side by side.
__m128i Lanes(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(a, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(b, 16));
}

struct factors {
    __m128i yr, yg, yb, gv, round, offset, bias, alpha;
};

}  // namespace

void sse2(const ys::row& r, int32_t count, uint8_t* out) {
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
    f.round = _mm_set1_epi32(32768);
    f.offset = _mm_set1_epi32(r.k.luma_offset);
    f.bias = _mm_set1_epi32(2040);
    f.alpha = _mm_set1_epi32(255);
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128i s = _mm_sub_epi32(Taps4(by, r.y_taps, k), f.offset);
        const __m128i du = _mm_sub_epi32(Taps4(bu, r.c_taps, k), f.bias);
        const __m128i dv = _mm_sub_epi32(Taps4(bv, r.c_taps, k), f.bias);
        const __m128i su = Lanes(s, du), sv = Lanes(s, dv);
        const __m128i R = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(sv, f.yr), f.round), 16);
        const __m128i B = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(su, f.yb), f.round), 16);
        // dv's upper half (its sign) meets a weight of 0.
        const __m128i G = _mm_srai_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(su, f.yg), _mm_madd_epi16(dv, f.gv)), f.round), 16);
        // R0-3 G0-3 B0-3 A0-3 (or B first), clamped to bytes, then pixel by pixel.
        const __m128i x = _mm_packus_epi16(_mm_packs_epi32(r.bgr ? B : R, G), _mm_packs_epi32(r.bgr ? R : B, f.alpha));
        const __m128i a = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), _mm_unpacklo_epi8(a, _mm_srli_si128(a, 8)));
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
