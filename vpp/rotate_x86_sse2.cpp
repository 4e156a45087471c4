// SSE2 forms of rotate and mirror. 90 and 270 degrees transpose 16x16
// blocks (8x8 for chroma) in registers: four (three) rounds of byte
// interleaving of register i with register i + 8 (i + 2) turn rows into
// columns. 180 degrees and mirror reverse 16 (8) bytes by reversing the
// words of each half, swapping the halves and the bytes of every word.
// Sizes outside the block multiples go to the plain routines; all access is
// unaligned.
#if defined(__x86_64__)

#include "vpp/rotate_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::rotate_forms {

namespace {

__m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
__m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// r[k] holds block row k on entry and block column k on return.
void transpose16(__m128i r[16]) {
    __m128i t[16];
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
            t[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
        }
        for (int i = 0; i < 16; ++i) r[i] = t[i];
    }
}

// q[k] holds block rows 2k (low half) and 2k + 1 (high half) on entry, and
// block columns 2k and 2k + 1 the same way on return.
void transpose8(__m128i q[4]) {
    __m128i t[4];
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2; ++i) {
            t[2 * i] = _mm_unpacklo_epi8(q[i], q[i + 2]);
            t[2 * i + 1] = _mm_unpackhi_epi8(q[i], q[i + 2]);
        }
        for (int i = 0; i < 4; ++i) q[i] = t[i];
    }
}

__m128i reverse16(__m128i v) {
    v = _mm_shufflelo_epi16(v, 0x1B);
    v = _mm_shufflehi_epi16(v, 0x1B);
    v = _mm_shuffle_epi32(v, 0x4E);
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

__m128i reverse8(__m128i v) {
    v = _mm_shufflelo_epi16(v, 0x1B);
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// Block rows taken bottom to top for 90 degrees, so that each destination
// row lists a source column from the bottom up; destination rows from the
// bottom up for 270 degrees.
template <bool clockwise>
void turn16(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    if (w % 16 || h % 16)
        return clockwise ? rvcCRotate_kernel90_c(src, dst, w, h, ss, ds)
                         : rvcCRotate_kernel270_c(src, dst, w, h, ss, ds);
    for (int32_t by = 0; by < h; by += 16) {
        for (int32_t bx = 0; bx < w; bx += 16) {
            __m128i r[16];
            for (int k = 0; k < 16; ++k) r[k] = load16(src + (by + (clockwise ? 15 - k : k)) * ss + bx);
            transpose16(r);
            for (int c = 0; c < 16; ++c) {
                uint8_t* out = clockwise ? dst + (bx + c) * ds + (h - 16 - by) : dst + (w - 1 - bx - c) * ds + by;
                store16(out, r[c]);
            }
        }
    }
}

template <bool clockwise>
void turn8(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    if (w % 8 || h % 8)
        return clockwise ? rvcCRotate_kernel90_c(src, dst, w, h, ss, ds)
                         : rvcCRotate_kernel270_c(src, dst, w, h, ss, ds);
    for (int32_t by = 0; by < h; by += 8) {
        for (int32_t bx = 0; bx < w; bx += 8) {
            __m128i q[4];
            for (int k = 0; k < 4; ++k) {
                const int a = clockwise ? 7 - 2 * k : 2 * k, b = clockwise ? 6 - 2 * k : 2 * k + 1;
                q[k] = _mm_unpacklo_epi64(load8(src + (by + a) * ss + bx), load8(src + (by + b) * ss + bx));
            }
            transpose8(q);
            for (int c = 0; c < 8; ++c) {
                const __m128i v = (c & 1) ? _mm_unpackhi_epi64(q[c / 2], q[c / 2]) : q[c / 2];
                uint8_t* out = clockwise ? dst + (bx + c) * ds + (h - 8 - by) : dst + (w - 1 - bx - c) * ds + by;
                store8(out, v);
            }
        }
    }
}

void rvcCRotate_kernel2_sse2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    if (w % 16) return rvcCRotate_kernel180_c(src, dst, w, h, ss, ds);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* in = src + y * ss;
        uint8_t* out = dst + (h - 1 - y) * ds;
        for (int32_t x = 0; x < w; x += 16) store16(out + w - 16 - x, reverse16(load16(in + x)));
    }
}

void rvcCRotate_kernel3_sse2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    if (w % 8) return rvcCRotate_kernel180_c(src, dst, w, h, ss, ds);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* in = src + y * ss;
        uint8_t* out = dst + (h - 1 - y) * ds;
        for (int32_t x = 0; x < w; x += 8) store8(out + w - 8 - x, reverse8(load8(in + x)));
    }
}

void rvcCRotate_kernel0_sse2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    turn16<true>(src, dst, w, h, ss, ds);
}
void rvcCRotate_kernel1_sse2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    turn8<true>(src, dst, w, h, ss, ds);
}
void rvcCRotate_kernel4_sse2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    turn16<false>(src, dst, w, h, ss, ds);
}
void rvcCRotate_kernel5_sse2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    turn8<false>(src, dst, w, h, ss, ds);
}

}  // namespace

void fill_sse2(rotate::table& t) {
    t.slot[0] = rvcCRotate_kernel0_sse2;
    t.slot[1] = rvcCRotate_kernel1_sse2;
    t.slot[2] = rvcCRotate_kernel2_sse2;
    t.slot[3] = rvcCRotate_kernel3_sse2;
    t.slot[4] = rvcCRotate_kernel4_sse2;
    t.slot[5] = rvcCRotate_kernel5_sse2;
}

void rvcCMirror_kernel0_sse2(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* in = src + y * ss;
        uint8_t* out = dst + y * ds;
        int32_t x = 0;
        for (; x + 16 <= w; x += 16) store16(out + w - 16 - x, reverse16(load16(in + x)));
        for (; x < w; ++x) out[w - 1 - x] = in[x];
    }
}

}  // namespace ns_vpp::kernels::rotate_forms

#endif
