// The sinc forms' point arithmetic in vector lanes, for the AVX2 and AVX-512
// files alone (each is built with its own instruction-set flags and includes
// this after <immintrin.h>). Everything here is static (internal linkage), so each of
// those files keeps its own copy, built with its own flags: the linker never
// picks one file's copy for the other, as it would an inline function.
#pragma once

#if defined(__x86_64__) && defined(__AVX__)

namespace simpleWren::kernels::sinc_convolve_forms {

// A step's points (four, or two for stereo), worked out in lanes: the
// indices advance one addition at a time, and the conversions and
// differences are those of the plain point arithmetic (truncate the index,
// its fraction times 32 truncated to the kernel offset, the rest the blend
// factor), so each point is the one a point-at-a-time loop gives. Answers
// the blend factor of each output lane ({f0, f0, f1, f1} for two points);
// fills each lane's window start and its kernel offset in floats
// (offset << KernelShift).
template <int Points, int KernelShift>
[[gnu::always_inline]] static inline __m256d SincPointLanes(double& index, double ratio, int* source, int* kernel) {
    __m256d at;
    if (Points == 4) {
        const double i1 = index + ratio, i2 = i1 + ratio, i3 = i2 + ratio;
        at = _mm256_setr_pd(index, i1, i2, i3);
        index = i3 + ratio;
    } else {
        const double i1 = index + ratio;
        at = _mm256_setr_pd(index, index, i1, i1);
        index = i1 + ratio;
    }
    const __m128i start = _mm256_cvttpd_epi32(at);
    const __m256d virtualOffset = _mm256_mul_pd(_mm256_sub_pd(at, _mm256_cvtepi32_pd(start)), _mm256_set1_pd(32.0));
    const __m128i offset = _mm256_cvttpd_epi32(virtualOffset);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(source), start);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(kernel), _mm_slli_epi32(offset, KernelShift));
    return _mm256_sub_pd(virtualOffset, _mm256_cvtepi32_pd(offset));
}

}  // namespace simpleWren::kernels::sinc_convolve_forms

#endif
