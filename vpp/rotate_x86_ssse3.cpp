// SSSE3 forms of rotate's 180-degree entries: each piece of 16 (8) bytes
// reversed by one byte shuffle. Widths outside the multiples go to the plain
// routine; all access is unaligned.
#if defined(__x86_64__)

#include "vpp/rotate_forms.h"

#include <tmmintrin.h>

namespace ns_vpp::kernels::rotate_forms {

namespace {

// Turns a plane by 180 degrees: source row y lands in row h - 1 - y, and within the row the pieces
// are placed from the right end while each is reversed in its register.
template <int step>
void half_turn(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    // A partial last piece would be stored before the row's start: with w = 20 and step 16, x = 16
    // gives out - 12.
    if (w % step) return rvcCRotate_kernel180_c(src, dst, w, h, ss, ds);
    // In the 8-byte order only the first eight indices matter, since the store writes just the low
    // half of the register.
    const __m128i order = step == 16 ? _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
                                     : _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* in = src + y * ss;
        uint8_t* out = dst + (h - 1 - y) * ds;
        // With w = 32 and step 16, the piece at x = 0 goes to out + 16 and the one at x = 16 to
        // out + 0.
        for (int32_t x = 0; x < w; x += step) {
            if (step == 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w - 16 - x), _mm_shuffle_epi8(v, order));
            } else {
                const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + x));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + w - 8 - x), _mm_shuffle_epi8(v, order));
            }
        }
    }
}

void rvcCRotate_kernel2_ssse3(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    half_turn<16>(src, dst, w, h, ss, ds);
}
void rvcCRotate_kernel3_ssse3(const uint8_t* src, uint8_t* dst, int32_t w, int32_t h, int64_t ss, int64_t ds) {
    half_turn<8>(src, dst, w, h, ss, ds);
}

}  // namespace

// Replaces the two 180-degree positions only; the other four keep what the table already holds, so
// it must be filled before this call.
void fill_ssse3(rotate::table& t) {
    t.slot[2] = rvcCRotate_kernel2_ssse3;
    t.slot[3] = rvcCRotate_kernel3_ssse3;
}

}  // namespace ns_vpp::kernels::rotate_forms

#endif
