// SSSE3 forms of the colour-conversion family: the split of 24-bit pixels
// into three planes (entries 110 and 111), 16 pixels (48 bytes) a step, each
// plane's bytes gathered from the three loads by byte shuffles. A row that is
// not a multiple of 16 pixels ends with one step over its last 16 pixels;
// narrower rows go to the reference.
#if defined(__x86_64__)

#include "vpp/color_forms.h"

#include <tmmintrin.h>

namespace ns_vpp::kernels::color_forms {

namespace {

// Shuffle patterns: for byte c of every pixel, where pixel i's byte sits in
// load q (bytes 16q .. 16q + 15 of the step); -1 clears the lane.
struct split_masks {
    int8_t m[3][3][16];  // [byte of the pixel][load][pixel]
};

constexpr split_masks make_masks() {
    split_masks s{};
    for (int c = 0; c < 3; ++c)
        for (int q = 0; q < 3; ++q)
            for (int i = 0; i < 16; ++i) {
                const int at = 3 * i + c;
                s.m[c][q][i] = static_cast<int8_t>(at / 16 == q ? at % 16 : -1);
            }
    return s;
}

constexpr split_masks kMasks = make_masks();

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Plane a receives byte A of each pixel, plane b byte 1, plane c byte C.
template <int A, int C>
void split24(uint8_t* pa, uint8_t* pb, uint8_t* pc, int64_t planes_stride, const uint8_t* src, int64_t src_stride,
             int32_t width, int32_t height) {
    if (width < 16) {
        (A == 2 ? ref.split_bgr888 : ref.split_rgb888)(pa, pb, pc, planes_stride, src, src_stride, width, height);
        return;
    }
    __m128i masks[3][3];
    for (int c = 0; c < 3; ++c)
        for (int q = 0; q < 3; ++q) masks[c][q] = load(kMasks.m[c][q]);
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* s = src + row * src_stride;
        const int64_t o = row * planes_stride;
        for (int32_t x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            const __m128i q0 = load(s + 3 * x), q1 = load(s + 3 * x + 16), q2 = load(s + 3 * x + 32);
            auto plane = [&](int c) {
                return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(q0, masks[c][0]), _mm_shuffle_epi8(q1, masks[c][1])),
                                    _mm_shuffle_epi8(q2, masks[c][2]));
            };
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pa + o + x), plane(A));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pb + o + x), plane(1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pc + o + x), plane(C));
            if (x == width - 16) break;
        }
    }
}

}  // namespace

void fill_ssse3(color::table& t) {
    t.split_bgr888 = split24<2, 0>;
    t.split_rgb888 = split24<0, 2>;
}

}  // namespace ns_vpp::kernels::color_forms

#endif
