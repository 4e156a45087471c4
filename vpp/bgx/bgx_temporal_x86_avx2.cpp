// AVX2 forms of background extraction's temporal and keying kernels
// (bgx_forms.h): slots 24, 25, 26, 29 and 30 (21, 22 and 23 keep their SSE2
// forms). Each gives the plain form's bytes for every input, as the SSE2
// forms do: the key weight forms its products exactly (32-bit lanes) and its
// quotient and root in double precision; spill parameters outside -128..128
// go to the plain form.
#if defined(__x86_64__)
#include "vpp/bgx/bgx_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::bgx_forms {

namespace {

// The copy makes the read valid at any alignment and reads exactly four bytes, so nothing past the
// row is touched.
int32_t load4i(const uint8_t* p) {
    int32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}

void store4i(uint8_t* p, int32_t w) { __builtin_memcpy(p, &w, 4); }

// Reads eight bytes only and leaves the upper half zero.
__m128i load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

// Two rows of eight bytes as sixteen 16-bit lanes.
__m256i rows8x2(const uint8_t* p, int64_t stride) {
    // The first row lands in the low 128-bit lane and the second in the high one; kernel 24 relies
    // on this split.
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load8(p), load8(p + stride)));
}

// Sixteen 16-bit lanes (0..255) to sixteen bytes in order.
__m128i narrow(__m256i v) { return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08)); }

// Slot 24: two rows a register, four rows a step.
void rvcCBackgroundExtraction_kernel24_avx2(uint8_t* abs_diff, uint8_t* darker, uint8_t* brighter, uint8_t* flat,
                                            const uint8_t* stored, const uint8_t* current, int64_t stride,
                                            int32_t threshold) {
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
    __m256i d[4];  // rows 2k and 2k + 1
    for (int k = 0; k < 4; ++k)
        d[k] = _mm256_sub_epi16(rows8x2(current + 2 * k * stride, stride), rows8x2(stored + 2 * k * stride, stride));
    // Each step writes 32 bytes, four rows of eight, so the two steps fill the 64-byte outputs
    // exactly.
    for (int k = 0; k < 4; k += 2) {
        // packus pairs the halves: rows 2k, 2k + 2 | 2k + 1, 2k + 3, put back in order.
        auto both = [&](__m256i a, __m256i b) { return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8); };
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(abs_diff + 16 * k), both(_mm256_abs_epi16(d[k]), _mm256_abs_epi16(d[k + 1])));
        // A comparison gives -1 in a true lane; masking with 1 turns it into the 0 or 1 of the
        // plain form.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(darker + 16 * k),
                            both(_mm256_and_si256(_mm256_cmpgt_epi16(zero, d[k]), one),
                                 _mm256_and_si256(_mm256_cmpgt_epi16(zero, d[k + 1]), one)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(brighter + 16 * k),
                            both(_mm256_and_si256(_mm256_cmpgt_epi16(d[k], zero), one),
                                 _mm256_and_si256(_mm256_cmpgt_epi16(d[k + 1], zero), one)));
    }
    // Spans are 0..510: a threshold held to 16 bits compares the same.
    const int32_t t = threshold < -32768 ? -32768 : (threshold > 32767 ? 32767 : threshold);
    const __m256i thr = _mm256_set1_epi16(static_cast<int16_t>(t));
    for (int k = 0; k < 2; ++k) {
        // Block rows 2k and 2k + 1 from area rows 2k, 2k + 1 and 2k + 4, 2k + 5.
        const __m256i hi = _mm256_max_epi16(d[k], d[k + 2]), lo = _mm256_min_epi16(d[k], d[k + 2]);
        // The shift works inside each 128-bit lane and so brings columns 4 to 7 over columns 0 to
        // 3 of the same row. Together with the pairing of rows four apart, this covers the same
        // four corners as the plain form.
        const __m256i span = _mm256_sub_epi16(_mm256_max_epi16(hi, _mm256_srli_si256(hi, 8)),
                                              _mm256_min_epi16(lo, _mm256_srli_si256(lo, 8)));
        const __m256i f = _mm256_and_si256(_mm256_cmpgt_epi16(thr, span), one);
        const __m256i bytes = _mm256_packus_epi16(f, f);
        // Only the low four bytes of each lane are results. The low lane holds block row 2k and
        // the high lane row 2k + 1.
        store4i(flat + 8 * k, _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes)));
        store4i(flat + 8 * k + 4, _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
    }
}

// Slot 25: the whole block in one register.
void rvcCBackgroundExtraction_kernel25_avx2(int16_t* weights, int16_t* sums, const uint8_t* mask, int64_t ms,
                                            const int16_t* match, const uint16_t* diff_sums, int32_t a, int32_t limit) {
    const __m256i zero = _mm256_setzero_si256(), lim = _mm256_set1_epi32(limit);
    auto load = [](const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); };
    // A lane is set here when any of the three channels has no match.
    const __m256i none = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi16(load(match), zero), _mm256_cmpeq_epi16(load(match + 16), zero)),
                                         _mm256_cmpeq_epi16(load(match + 32), zero));
    __m256i below[2];
    // Three 16-bit sums can add up to 196605, so they are widened to 32 bits before the comparison
    // with the limit.
    for (int h = 0; h < 2; ++h) {
        auto part = [&](const uint16_t* p) {
            return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * h)));
        };
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(part(diff_sums), part(diff_sums + 16)), part(diff_sums + 32));
        below[h] = _mm256_cmpgt_epi32(lim, sum);
    }
    // The pack interleaves the two halves by lane, and the permutation puts the sixteen masks back
    // in sample order before the unmatched ones are cleared.
    const __m256i take = _mm256_andnot_si256(none, _mm256_permute4x64_epi64(_mm256_packs_epi32(below[0], below[1]), 0xD8));
    const __m128i m8 = _mm_setr_epi32(load4i(mask), load4i(mask + ms), load4i(mask + 2 * ms), load4i(mask + 3 * ms));
    const __m256i m = _mm256_cvtepu8_epi16(m8);
    // The product keeps its low 16 bits, which is also what the plain form's cast back to 16 bits
    // keeps.
    const __m256i a16 = _mm256_set1_epi16(static_cast<int16_t>(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums),
                        _mm256_add_epi16(load(sums), _mm256_and_si256(_mm256_mullo_epi16(a16, m), take)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(weights), _mm256_add_epi16(load(weights), _mm256_and_si256(a16, take)));
}

// Slot 26: all sixteen values at once; unsigned comparisons by the sign-bit
// bias, limits of 0 and below or above 65535 taken apart.
void rvcCBackgroundExtraction_kernel26_avx2(int16_t* out, const uint16_t* first, const uint16_t* second,
                                            const uint8_t* flags, int32_t limit) {
    const __m256i zero = _mm256_setzero_si256();
    // No unsigned count can be below such a limit, so every output is zero.
    if (limit <= 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), zero);
        return;
    }
    // The comparison is signed, so flipping the top bit maps unsigned order onto signed order: 21
    // becomes -32747 and 40000 becomes 7232, still in the right order.
    const __m256i bias = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    // Stays all ones when the limit is above 65535, because every 16-bit count then passes.
    __m256i below = _mm256_set1_epi16(-1);
    if (limit <= 65535) {
        const __m256i lim = _mm256_set1_epi16(static_cast<int16_t>(limit ^ 0x8000));
        const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first)), bias);
        const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(second)), bias);
        below = _mm256_and_si256(_mm256_cmpgt_epi16(lim, a), _mm256_cmpgt_epi16(lim, b));
    }
    const __m256i f = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(flags)));
    // Any non-zero flag counts as set, and the mask is reduced to 0 or 1 as the callers of the
    // plain form get it.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_and_si256(_mm256_andnot_si256(_mm256_cmpeq_epi16(f, zero), below), _mm256_set1_epi16(1)));
}

// Four 32-bit quotients trunc(a / b) of non-negative a in double precision.
__m128i div_trunc(__m128i a, __m256d b) { return _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(a), b)); }

// Slot 29: two rows of four samples a step in 32-bit lanes.
void rvcCBackgroundExtraction_kernel29_avx2(uint8_t* dst, int64_t ds, const uint8_t* r, const uint8_t* g,
                                            const uint8_t* b, int64_t cs, const uint8_t* mask, int64_t ms,
                                            const int32_t* key) {
    const __m256i kR = _mm256_set1_epi32(key[0]), kG = _mm256_set1_epi32(key[1]), kB = _mm256_set1_epi32(key[2]);
    const __m256i norm = _mm256_set1_epi32(key[3]);
    const __m256d dnorm = _mm256_set1_pd(static_cast<double>(key[3]));
    const __m256i c255 = _mm256_set1_epi32(255), zero = _mm256_setzero_si256();
    // Puts four samples of one row in the low lane and four of the next row in the high lane, an
    // order the final store depends on.
    auto rows = [](const uint8_t* p, int64_t stride) {
        return _mm256_cvtepu8_epi32(_mm_unpacklo_epi32(_mm_cvtsi32_si128(load4i(p)), _mm_cvtsi32_si128(load4i(p + stride))));
    };
    for (int y = 0; y < 4; y += 2) {
        const __m256i R = rows(r + y * cs, cs), G = rows(g + y * cs, cs), B = rows(b + y * cs, cs);
        const __m256i m3 = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(_mm256_add_epi32(R, G), B), _mm256_set1_epi32(341)),
                             _mm256_set1_epi32(512)),
            10);
        const __m256i dR = _mm256_sub_epi32(R, m3), dG = _mm256_sub_epi32(G, m3), dB = _mm256_sub_epi32(B, m3);
        const __m256i i = _mm256_sub_epi32(c255, rows(mask + y * ms, ms));
        // The arithmetic shift rounds negative products down, as the plain form's shift does; a
        // division would round them towards zero and differ.
        const __m256i eR = _mm256_sub_epi32(dR, _mm256_srai_epi32(_mm256_mullo_epi32(kR, i), 8));
        const __m256i eG = _mm256_sub_epi32(dG, _mm256_srai_epi32(_mm256_mullo_epi32(kG, i), 8));
        const __m256i eB = _mm256_sub_epi32(dB, _mm256_srai_epi32(_mm256_mullo_epi32(kB, i), 8));
        const __m256i p = _mm256_max_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(kR, dR), _mm256_mullo_epi32(kG, dG)), _mm256_mullo_epi32(kB, dB)),
            zero);
        // A double holds every 32-bit integer exactly, so the truncated quotient equals the
        // integer division of the plain form. Each half of the register is divided on its own, as
        // four doubles fill one.
        const __m256i v = _mm256_set_m128i(div_trunc(_mm256_extracti128_si256(p, 1), dnorm), div_trunc(_mm256_castsi256_si128(p), dnorm));
        const __m256i rr = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(dR, dR), _mm256_mullo_epi32(dG, dG)),
                                            _mm256_mullo_epi32(dB, dB));
        const __m256i w = _mm256_sub_epi32(rr, _mm256_mullo_epi32(v, v));
        // This is the plain form's near, inverted.
        const __m256i far = _mm256_cmpgt_epi32(v, _mm256_srai_epi32(_mm256_mullo_epi32(norm, i), 8));
        const __m256 fw = _mm256_cvtepi32_ps(w);
        // For a grey sample this divides 0 by 0. The ordered comparison is false for the result,
        // which does the work of the plain form's test for rr != 0.
        const __m256i flat = _mm256_castps_si256(_mm256_cmp_ps(_mm256_div_ps(fw, _mm256_cvtepi32_ps(rr)), _mm256_set1_ps(0.1f), _CMP_LT_OQ));
        const __m256i e2 = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(eR, eR), _mm256_mullo_epi32(eG, eG)), _mm256_mullo_epi32(eB, eB)),
            _mm256_set1_epi32(1));
        const __m256 q = _mm256_div_ps(fw, _mm256_cvtepi32_ps(e2));
        __m128i D[2], ok[2];
        for (int h = 0; h < 2; ++h) {
            const __m128 qh = h ? _mm256_extractf128_ps(q, 1) : _mm256_castps256_ps128(q);
            const __m256d x = _mm256_mul_pd(_mm256_sqrt_pd(_mm256_cvtps_pd(qh)), _mm256_set1_pd(255.0));
            // Below 256 before truncation is the same as at most 255 after it, so 255.7 still
            // passes and gives 255. A value that is not a number fails.
            const __m256d in = _mm256_cmp_pd(x, _mm256_set1_pd(256.0), _CMP_LT_OQ);
            // Lanes that fail are set to zero before the conversion, so no value beyond the
            // integer range is converted; the mask kept in ok later replaces them with 255.
            D[h] = _mm256_cvttpd_epi32(_mm256_and_pd(x, in));
            // The four 64-bit masks as four 32-bit ones.
            const __m256i in32 = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(in), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
            ok[h] = _mm256_castsi256_si128(in32);
        }
        const __m256i dv = _mm256_set_m128i(D[1], D[0]), dok = _mm256_set_m128i(ok[1], ok[0]);
        // Takes the computed weight only where it is in range and the sample is not far; other
        // lanes become 255.
        const __m256i other = _mm256_blendv_epi8(c255, dv, _mm256_andnot_si256(far, dok));
        // Gives 255 where the sample is far and 0 where it is near, the two answers for a colour
        // close to the key's hue.
        const __m256i keyed = _mm256_and_si256(far, c255);
        const __m256i res = _mm256_blendv_epi8(other, keyed, flat);
        // All lanes are 0 to 255, so neither pack clips. The low four bytes are row y and the next
        // four are row y + 1.
        const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(res), _mm256_extracti128_si256(res, 1));
        const __m128i bytes = _mm_packus_epi16(w16, w16);
        store4i(dst + y * ds, _mm_cvtsi128_si32(bytes));
        store4i(dst + (y + 1) * ds, _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)));
    }
}

// Slot 30: two pairs of luma rows and their two chroma rows a step, in
// 16-bit lanes (exact while the spill parameters stay within -128..128).
void rvcCBackgroundExtraction_kernel30_avx2(uint8_t* oy, uint8_t* ou, uint8_t* ov, int64_t os, const uint8_t* iy,
                                            const uint8_t* iu, const uint8_t* iv, int64_t is, const uint8_t* mask,
                                            int64_t ms, const int32_t* spill, const uint8_t* weight) {
    // Within this range the largest luma product is 255 * 128 = 32640, which still fits a signed
    // 16-bit lane. One parameter outside it sends the whole block to the plain form.
    for (int k = 0; k < 3; ++k)
        if (spill[k] < -128 || spill[k] > 128) {
            bgx_plain::rvcCBackgroundExtraction_kernel30_c(oy, ou, ov, os, iy, iu, iv, is, mask, ms, spill, weight);
            return;
        }
    const __m256i c255 = _mm256_set1_epi16(255), ones = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
    const __m256i sx = _mm256_set1_epi16(static_cast<int16_t>(spill[0])), sy = _mm256_set1_epi16(static_cast<int16_t>(spill[1])),
                  sz = _mm256_set1_epi16(static_cast<int16_t>(spill[2]));
    auto widen16 = [](const uint8_t* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); };
    const int64_t oc = os / 2, ic = is / 2, wc = ms / 2;
    // One step covers two chroma rows, which is four luma rows, so four steps finish the 16 by 16
    // block.
    for (int j = 0; j < 8; j += 2) {
        __m256i pairs[2];
        for (int c = 0; c < 2; ++c) {
            __m256i rows = zero;
            for (int v = 0; v < 2; ++v) {
                const int64_t row = 2 * (j + c) + v;
                const __m256i a = widen16(mask + row * ms);
                // Adds the two mask rows that share a chroma row; a lane reaches 510 at most.
                rows = _mm256_add_epi16(rows, a);
                const __m256i y = _mm256_add_epi16(widen16(iy + row * is),
                                                   _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(a, c255), sx), 7));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(oy + row * os), narrow(y));
            }
            // Multiplying by ones adds neighbouring columns, so each 32-bit lane holds the sum of
            // a 2 by 2 mask square, up to 1020.
            pairs[c] = _mm256_madd_epi16(rows, ones);  // chroma row j + c: columns 0-3 | 4-7
        }
        // The pack leaves the halves of the two chroma rows interleaved; the permutation restores
        // row j in the low lane and row j + 1 in the high lane.
        const __m256i sum = _mm256_permute4x64_epi64(_mm256_packs_epi32(pairs[0], pairs[1]), 0xD8);
        const __m256i o = _mm256_srai_epi16(_mm256_sub_epi16(_mm256_set1_epi16(1022), sum), 2);
        const __m256i c = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load8(weight + j * wc), load8(weight + (j + 1) * wc)));
        const __m256i half = _mm256_sub_epi16(_mm256_set1_epi16(128), _mm256_srli_epi16(c, 1));
        auto chroma = [&](const uint8_t* in, uint8_t* out, __m256i factor) {
            const __m256i u = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load8(in + j * ic), load8(in + (j + 1) * ic)));
            // The clamp must come before the weighting, as in the plain form, or an overshoot
            // would be scaled into the result.
            const __m256i u1 = _mm256_min_epi16(
                _mm256_max_epi16(_mm256_sub_epi16(u, _mm256_srai_epi16(_mm256_mullo_epi16(o, factor), 7)), zero), c255);
            // The product can reach 255 * 255 = 65025, beyond a signed lane, but its low 16 bits
            // are still exact. The logical shift reads them as unsigned; an arithmetic one would
            // turn large products negative.
            const __m128i res = narrow(_mm256_add_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(c, u1), 8), half));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j * oc), res);
            // The upper eight bytes belong to the second chroma row.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (j + 1) * oc), _mm_srli_si128(res, 8));
        };
        chroma(iu, ou, sy);
        chroma(iv, ov, sz);
    }
}

}  // namespace

// Replaces these five entries and leaves the others in the table as they are, so it has to run
// after the fillers whose entries it overrides. The processor must support AVX2 before the table
// is used.
void fill_temporal_avx2(bgx::table& t) {
    t.temporal_diff = rvcCBackgroundExtraction_kernel24_avx2;
    t.accumulate = rvcCBackgroundExtraction_kernel25_avx2;
    t.match_flags = rvcCBackgroundExtraction_kernel26_avx2;
    t.key_weight = rvcCBackgroundExtraction_kernel29_avx2;
    t.remove_spill = rvcCBackgroundExtraction_kernel30_avx2;
}

}  // namespace ns_vpp::kernels::bgx_forms
#endif
