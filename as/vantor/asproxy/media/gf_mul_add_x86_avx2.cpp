// AVX2 forms of the GF(2^8) multiply-add and dot product: the nibble lookups
// of the SSSE3 forms on 32 bytes a step (the 16-entry tables repeated in both
// lanes); the multiply-add's bytes after the last whole step take its SSSE3
// form.
#if defined(__x86_64__)

#include <immintrin.h>

#include "as/vantor/asproxy/media/gf_mul_add_forms.h"

namespace rs::kernels::gf_mul_add_forms {

void avx2(uint8_t* dst, const uint8_t* src, const uint8_t* products, uint32_t length) {
    alignas(16) uint8_t tables[32];
    nibble_tables(products, tables);
    const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tables)));
    const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tables + 16)));
    const __m256i mask = _mm256_set1_epi8(0x0F);
    uint32_t i = 0;
    for (; i + 32 <= length; i += 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i low = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask));
        const __m256i high = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, _mm256_xor_si256(low, high)));
    }
    ssse3(dst + i, src + i, products, length - i);
}

namespace {

// N outputs at once: each source step is loaded and split into nibbles once,
// then looked up for every output; the N sums stay in registers. Past the
// shortest source, a source ending inside the step is read through a
// zero-padded copy of its last bytes, a source already ended is left out,
// and the last partial step is written through a copy.
template <uint32_t N>
void dot_n(uint8_t* const* dsts, const uint8_t* const* srcs, const uint32_t* lengths, const uint8_t* tables,
           uint32_t count, uint32_t length) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    alignas(32) uint8_t tail[32];
    // Steps inside every source and the output: no length checks.
    uint32_t whole = length;
    for (uint32_t j = 0; j < count; ++j) whole = lengths[j] < whole ? lengths[j] : whole;
    whole -= whole % 32;
    uint32_t i = 0;
    for (; i < whole; i += 32) {
        __m256i acc[N];
        for (uint32_t o = 0; o < N; ++o) acc[o] = _mm256_setzero_si256();
        for (uint32_t j = 0; j < count; ++j) {
            const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcs[j] + i));
            const __m256i low = _mm256_and_si256(s, mask);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
            const uint8_t* t = tables + static_cast<size_t>(j) * 32;
            for (uint32_t o = 0; o < N; ++o, t += static_cast<size_t>(count) * 32)
                acc[o] = _mm256_xor_si256(
                    acc[o],
                    _mm256_xor_si256(
                        _mm256_shuffle_epi8(
                            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t))), low),
                        _mm256_shuffle_epi8(
                            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16))),
                            high)));
        }
        for (uint32_t o = 0; o < N; ++o) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dsts[o] + i), acc[o]);
    }
    for (; i < length; i += 32) {
        __m256i acc[N];
        for (uint32_t o = 0; o < N; ++o) acc[o] = _mm256_setzero_si256();
        for (uint32_t j = 0; j < count; ++j) {
            if (lengths[j] <= i) continue;
            __m256i s;
            if (lengths[j] - i >= 32) {
                s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srcs[j] + i));
            } else {
                __builtin_memset(tail, 0, sizeof tail);
                __builtin_memcpy(tail, srcs[j] + i, lengths[j] - i);
                s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail));
            }
            const __m256i low = _mm256_and_si256(s, mask);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
            for (uint32_t o = 0; o < N; ++o) {
                const uint8_t* t = tables + (static_cast<size_t>(o) * count + j) * 32;
                acc[o] = _mm256_xor_si256(
                    acc[o],
                    _mm256_xor_si256(
                        _mm256_shuffle_epi8(
                            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t))), low),
                        _mm256_shuffle_epi8(
                            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16))),
                            high)));
            }
        }
        for (uint32_t o = 0; o < N; ++o) {
            if (length - i >= 32) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dsts[o] + i), acc[o]);
            } else {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(tail), acc[o]);
                __builtin_memcpy(dsts[o] + i, tail, length - i);
            }
        }
    }
}

}  // namespace

void dot_avx2(uint8_t* const* dsts, uint32_t outputs, const uint8_t* const* srcs, const uint32_t* lengths,
              const uint8_t* tables, uint32_t count, uint32_t length) {
    switch (outputs) {
        case 1:
            return dot_n<1>(dsts, srcs, lengths, tables, count, length);
        case 2:
            return dot_n<2>(dsts, srcs, lengths, tables, count, length);
        case 3:
            return dot_n<3>(dsts, srcs, lengths, tables, count, length);
        case 4:
            return dot_n<4>(dsts, srcs, lengths, tables, count, length);
        default:
            return dot_ref(dsts, outputs, srcs, lengths, tables, count, length);
    }
}

}  // namespace rs::kernels::gf_mul_add_forms

#endif
