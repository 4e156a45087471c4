// SSE2 forms of the colour adaption's kernels, 16 pixels a step in 16-bit
// lanes with the reference's arithmetic (every intermediate either fits a
// signed 16-bit lane or is a sum of non-negative terms below 65 536 shifted
// logically); the clamps are the packs' saturation, with the inputs of the
// range expansions first limited to the last value that maps below 255.
// The kernels may run in place, so no step overlaps another: the columns
// after the last whole step go to the reference.
#if defined(__x86_64__)

#include "vpp/color_adaption_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::adaption_forms {

namespace {

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The four range maps on 8 samples in 16-bit lanes; answers signed results before the clamp.
enum map_kind { luma_video, luma_full, chroma_video, chroma_full };

template <int Kind>
inline __m128i map8(__m128i s) {
    if constexpr (Kind == luma_video)
        return _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(s, _mm_set1_epi16(219)), _mm_set1_epi16(128)), 8),
                             _mm_set1_epi16(16));
    else if constexpr (Kind == chroma_video)
        return _mm_add_epi16(
            _mm_srai_epi16(_mm_sub_epi16(_mm_mullo_epi16(s, _mm_set1_epi16(224)), _mm_set1_epi16(28544)), 8),
            _mm_set1_epi16(128));
    else if constexpr (Kind == luma_full)
        return _mm_srai_epi16(_mm_sub_epi16(_mm_mullo_epi16(s, _mm_set1_epi16(149)), _mm_set1_epi16(2320)), 7);
    else
        return _mm_add_epi16(
            _mm_srai_epi16(_mm_sub_epi16(_mm_mullo_epi16(s, _mm_set1_epi16(73)), _mm_set1_epi16(9312)), 6),
            _mm_set1_epi16(128));
}

template <int Kind>
void map_plane(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width, int32_t height) {
    const __m128i zero = _mm_setzero_si128();
    // Luma 235 and chroma 239 already give 255; larger inputs would overflow the lane.
    const __m128i limit = _mm_set1_epi8(static_cast<char>(Kind == luma_full ? 235 : Kind == chroma_full ? 239 : 255));
    const int32_t whole = width & ~15;
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* s = src + r * ss;
        uint8_t* d = dst + r * ds;
        for (int32_t x = 0; x < whole; x += 16) {
            const __m128i v = _mm_min_epu8(load(s + x), limit);
            store(d + x, _mm_packus_epi16(map8<Kind>(_mm_unpacklo_epi8(v, zero)), map8<Kind>(_mm_unpackhi_epi8(v, zero))));
        }
    }
    if (whole < width) {
        const adaption::plane_fn tail = Kind == luma_video ? ref.luma_full_to_video
                                        : Kind == luma_full ? ref.luma_video_to_full
                                        : Kind == chroma_video ? ref.chroma_full_to_video
                                                               : ref.chroma_video_to_full;
        tail(src + whole, ss, dst + whole, ds, width - whole, height);
    }
}

// BT.709 to BT.601: luma (128 Y + 13 U + 25 V + 64) >> 7 less 38 (all terms
// non-negative, the sum below 65 536: logical shift); U (127 U - 14 V + 64)
// >> 7 plus 15 and V (126 V - 9 U + 64) >> 7 plus 11 (signed, in range).
// `uv` holds 8 pairs (U in the low byte of each word).
struct matrix {
    __m128i luma_term;  // 13 U + 25 V + 64 per pair
    __m128i u, v;       // the new chroma per pair, before the clamp
};

inline matrix pairs8(__m128i uv) {
    const __m128i u = _mm_and_si128(uv, _mm_set1_epi16(0xFF)), v = _mm_srli_epi16(uv, 8);
    const __m128i c64 = _mm_set1_epi16(64);
    matrix m;
    m.luma_term = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(13)), _mm_mullo_epi16(v, _mm_set1_epi16(25))), c64);
    m.u = _mm_add_epi16(
        _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(127)), _mm_mullo_epi16(v, _mm_set1_epi16(14))), c64), 7),
        _mm_set1_epi16(15));
    m.v = _mm_add_epi16(
        _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(126)), _mm_mullo_epi16(u, _mm_set1_epi16(9))), c64), 7),
        _mm_set1_epi16(11));
    return m;
}

// 8 luma samples (16-bit) with their terms: the new luma before the clamp.
inline __m128i luma8(__m128i y, __m128i term) {
    return _mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(_mm_slli_epi16(y, 7), term), 7), _mm_set1_epi16(38));
}

void rvcCColorAdaption_kernel0_sse2(const uint8_t* y, int64_t ys, const uint8_t* uv, int64_t uvs, uint8_t* dy,
                                    int64_t dys, uint8_t* duv, int64_t duvs, int32_t width, int32_t height) {
    const __m128i zero = _mm_setzero_si128();
    const int32_t whole = width & ~15;
    for (int32_t k = 0; k < height / 2; ++k) {
        for (int32_t x = 0; x < whole; x += 16) {
            const matrix m = pairs8(load(uv + k * uvs + x));
            const __m128i lo = _mm_unpacklo_epi16(m.luma_term, m.luma_term);
            const __m128i hi = _mm_unpackhi_epi16(m.luma_term, m.luma_term);
            for (int32_t r = 2 * k; r < 2 * k + 2; ++r) {
                const __m128i yv = load(y + r * ys + x);
                store(dy + r * dys + x, _mm_packus_epi16(luma8(_mm_unpacklo_epi8(yv, zero), lo),
                                                         luma8(_mm_unpackhi_epi8(yv, zero), hi)));
            }
            const __m128i u8 = _mm_packus_epi16(m.u, m.u), v8 = _mm_packus_epi16(m.v, m.v);
            store(duv + k * duvs + x, _mm_unpacklo_epi8(u8, v8));
        }
    }
    if (whole < width)
        ref.nv12_709_to_601(y + whole, ys, uv + whole, uvs, dy + whole, dys, duv + whole, duvs, width - whole, height);
}

// YUYV: 8 pixels (4 pairs Y0 U Y1 V) per 16 bytes.
void rvcCColorAdaption_kernel1_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                    int32_t height) {
    const int32_t whole = width & ~7;
    const __m128i low = _mm_set1_epi16(0xFF);
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* s = src + r * ss;
        uint8_t* d = dst + r * ds;
        for (int32_t x = 0; x < whole; x += 8) {
            const __m128i p = load(s + 2 * x);
            const __m128i ys = _mm_and_si128(p, low);
            // The odd bytes U V U V ..., regrouped so that each pair's U and V
            // sit as (U, V) in one word: pack the words' high bytes.
            const __m128i chroma = _mm_srli_epi16(p, 8);                          // U0 V0 U1 V1 ... as words
            const __m128i uv = _mm_packus_epi16(chroma, chroma);                 // bytes U0 V0 U1 V1 ...
            const matrix m = pairs8(uv);                                         // pairs 0..3 (and again)
            const __m128i term = _mm_unpacklo_epi16(m.luma_term, m.luma_term);   // per pixel
            const __m128i yo = luma8(ys, term);
            const __m128i uvo = _mm_unpacklo_epi16(m.u, m.v);                     // U0' V0' U1' V1' ...
            // Clamp both to 0..255 and put chroma into the odd bytes.
            const __m128i yc = _mm_min_epi16(_mm_max_epi16(yo, _mm_setzero_si128()), low);
            const __m128i cc = _mm_min_epi16(_mm_max_epi16(uvo, _mm_setzero_si128()), low);
            store(d + 2 * x, _mm_or_si128(yc, _mm_slli_epi16(cc, 8)));
        }
        if (whole < width) ref.yuyv_709_to_601(s + 2 * whole, ss, d + 2 * whole, ds, width - whole, 1);
    }
}

void rvcCColorAdaption_kernel2_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                    int32_t height) {
    map_plane<luma_video>(src, ss, dst, ds, width, height);
}
void rvcCColorAdaption_kernel3_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                    int32_t height) {
    map_plane<luma_full>(src, ss, dst, ds, width, height);
}
void rvcCColorAdaption_kernel4_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                    int32_t height) {
    map_plane<chroma_video>(src, ss, dst, ds, width, height);
}
void rvcCColorAdaption_kernel5_sse2(const uint8_t* src, int64_t ss, uint8_t* dst, int64_t ds, int32_t width,
                                    int32_t height) {
    map_plane<chroma_full>(src, ss, dst, ds, width, height);
}

}  // namespace

void fill_sse2(adaption::table& t) {
    t.nv12_709_to_601 = rvcCColorAdaption_kernel0_sse2;
    t.yuyv_709_to_601 = rvcCColorAdaption_kernel1_sse2;
    t.luma_full_to_video = rvcCColorAdaption_kernel2_sse2;
    t.luma_video_to_full = rvcCColorAdaption_kernel3_sse2;
    t.chroma_full_to_video = rvcCColorAdaption_kernel4_sse2;
    t.chroma_video_to_full = rvcCColorAdaption_kernel5_sse2;
}

}  // namespace ns_vpp::kernels::adaption_forms

#endif
