// The semi-planar chroma split and interleave 64 pairs a register (AVX-512
// with VBMI). Built with the avx512icl flags only.
//
// A two-table byte permute picks any 64 of the 128 bytes of two registers,
// so a split makes each output plane's 64 bytes in one instruction from two
// loads, and an interleave each 64-byte half of the row in one from the two
// planes' loads. The last pairs of a row go through the same step with loads
// and stores masked to the bytes that remain: nothing is read or written past
// the row, whatever its length.
#if defined(__x86_64__)
#include "vpp/color_forms.h"

// g++ 12 takes the AVX-512 intrinsics' undefined pass-through operand
// (self-initialised in the header) for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace ns_vpp::kernels::color_forms {

namespace {

// Byte i of the permute's index: for a split, byte 2i + `odd` of the 128
// loaded; for an interleave, byte i / 2 of the first plane (even i) or of the
// second (odd i), from pair `base` on.
__m512i split_index(int odd) {
    alignas(64) uint8_t bytes[64];
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(2 * i + odd);
    return _mm512_load_si512(bytes);
}

__m512i interleave_index(int base) {
    alignas(64) uint8_t bytes[64];
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>((i % 2 ? 64 : 0) + base + i / 2);
    return _mm512_load_si512(bytes);
}

// The low `n` bits set (0..64).
__mmask64 low_bits(int64_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

// One semi-planar chroma entry: a split (48, 49) or an interleave (50, 51)
// of NV12 (U first in each pair) or NV21 (V first) chroma. Only the
// interleaved-side pointer at the row start is used, with the entry's own
// pair order; the other interleaved-side pointer and the direction flag play
// no part.
template <bool Split, bool VFirst>
void semiplanar_avx512icl(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2, int32_t count,
                          int32_t rows, int64_t out_stride, int64_t in_stride, int32_t /*direction*/) {
    constexpr bool split = Split;
    if (count <= 0) return;
    // The even bytes of the interleaved row belong to `low`, the odd ones to `high`.
    uint8_t* const low_out = VFirst ? out2 : out1;
    uint8_t* const high_out = Split ? (VFirst ? out1 : out2) : nullptr;
    const uint8_t* const low_in = VFirst ? in2 : in1;
    const uint8_t* const high_in = Split ? nullptr : (VFirst ? in1 : in2);
    const __m512i even = split ? split_index(0) : interleave_index(0);
    const __m512i odd = split ? split_index(1) : interleave_index(32);
    // `k` pairs (1..64) at pair m of row r; the masks cover them.
    const auto step = [&](int64_t r, int64_t m, __mmask64 lo, __mmask64 hi, __mmask64 pairs) {
        if (split) {
            const uint8_t* row = low_in + r * in_stride + 2 * m;
            const __m512i a = _mm512_maskz_loadu_epi8(lo, row), b = _mm512_maskz_loadu_epi8(hi, row + 64);
            _mm512_mask_storeu_epi8(low_out + r * out_stride + m, pairs, _mm512_permutex2var_epi8(a, even, b));
            _mm512_mask_storeu_epi8(high_out + r * out_stride + m, pairs, _mm512_permutex2var_epi8(a, odd, b));
        } else {
            const __m512i a = _mm512_maskz_loadu_epi8(pairs, low_in + r * in_stride + m);
            const __m512i b = _mm512_maskz_loadu_epi8(pairs, high_in + r * in_stride + m);
            uint8_t* row = low_out + r * out_stride + 2 * m;
            _mm512_mask_storeu_epi8(row, lo, _mm512_permutex2var_epi8(a, even, b));
            _mm512_mask_storeu_epi8(row + 64, hi, _mm512_permutex2var_epi8(a, odd, b));
        }
    };
    // Rows that follow one another on both sides (whole planes) are one long row, so a plane pays the
    // masked last step once, not per row.
    int64_t n = count, lines = rows;
    if (in_stride == (split ? 2 : 1) * n && out_stride == (split ? 1 : 2) * n) n *= lines, lines = 1;
    const __mmask64 all = ~__mmask64{0};
    for (int64_t r = 0; r < lines; ++r) {
        int64_t m = 0;
        for (; m + 64 <= n; m += 64) {
            if (split) {
                const uint8_t* row = low_in + r * in_stride + 2 * m;
                const __m512i a = _mm512_loadu_si512(row), b = _mm512_loadu_si512(row + 64);
                _mm512_storeu_si512(low_out + r * out_stride + m, _mm512_permutex2var_epi8(a, even, b));
                _mm512_storeu_si512(high_out + r * out_stride + m, _mm512_permutex2var_epi8(a, odd, b));
            } else {
                step(r, m, all, all, all);
            }
        }
        const int64_t k = n - m;
        if (k > 0) step(r, m, low_bits(2 * k), low_bits(2 * k - 64 > 0 ? 2 * k - 64 : 0), low_bits(k));
    }
    _mm256_zeroupper();
}

}  // namespace

void fill_avx512icl(color::table& t) {
    t.semiplanar[0] = semiplanar_avx512icl<true, false>;
    t.semiplanar[1] = semiplanar_avx512icl<true, true>;
    t.semiplanar[2] = semiplanar_avx512icl<false, false>;
    t.semiplanar[3] = semiplanar_avx512icl<false, true>;
}

}  // namespace ns_vpp::kernels::color_forms
#endif
