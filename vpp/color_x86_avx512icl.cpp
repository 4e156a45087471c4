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

// Entries 48..51 when the two sides of the interleaved row are neighbours
// (NV12/NV21 chroma); other layouts go to the reference.
void semiplanar_avx512icl(uint8_t* out1, uint8_t* out2, const uint8_t* in1, const uint8_t* in2, int32_t count,
                          int32_t rows, int64_t out_stride, int64_t in_stride, int32_t direction) {
    const bool split = direction == 0;
    if (!semiplanar_neighbours(out1, out2, in1, in2, direction) || count <= 0)
        return ref.semiplanar[0](out1, out2, in1, in2, count, rows, out_stride, in_stride, direction);
    const semiplanar_sides sides = semiplanar_order(out1, out2, in1, in2, direction);
    uint8_t *const low_out = sides.low_out, *const high_out = sides.high_out;
    const uint8_t *const low_in = sides.low_in, *const high_in = sides.high_in;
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
    for (auto& f : t.semiplanar) f = semiplanar_avx512icl;
}

}  // namespace ns_vpp::kernels::color_forms
#endif
