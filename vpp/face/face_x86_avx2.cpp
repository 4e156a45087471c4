// AVX2 forms of the face detector's layer kernels (face_forms.h): eight
// channels a register, one output pixel a step, the plain order of sums.
#if defined(__x86_64__)
#include "vpp/face/face_forms.h"

#include <immintrin.h>

namespace ns_vpp::kernels::face_forms {
namespace {

// Strides in the argument structs count bytes, while weight and pixel offsets count floats; at(p,
// 32) is p + 8.
inline const float* at(const float* p, int64_t bytes) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(p) + bytes);
}
inline float* at(float* p, int64_t bytes) { return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(p) + bytes); }

// The ordered compare is false for zero and NaN, so those lanes take the product with the slope.
inline __m256 prelu(__m256 v, __m256 slope) {
    const __m256 positive = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ);
    return _mm256_blendv_ps(_mm256_mul_ps(v, slope), v, positive);
}

// K x K convolution with step 1, from three separate input planes to 16 channels held as two
// blocks of eight floats per pixel. One sample is broadcast and multiplied by its weights for both
// blocks, so they advance together. An input row must hold width + K - 1 samples.
template <int K>
void first(const rvcFaceConvArgs* a) {
    // With groups = 5 and leftover = 1 the line is 11 pixels; one loop takes them all, as a
    // pixel's sum does not depend on the grouping.
    const int64_t width = a->groups * 2 + a->leftover;
    const float* w0 = a->weights;
    const float* w1 = at(a->weights, a->weight_step_bytes);
    float* o0 = a->output;
    float* o1 = at(a->output, a->out_block_bytes);
    const __m256 b0 = _mm256_loadu_ps(a->bias), b1 = _mm256_loadu_ps(a->bias + 8);
    const __m256 s0 = _mm256_loadu_ps(a->slopes), s1 = _mm256_loadu_ps(a->slopes + 8);
    for (int64_t x = 0; x < width; ++x) {
        __m256 acc0 = b0, acc1 = b1;
        for (int ky = 0; ky < K; ++ky)
            for (int c = 0; c < 3; ++c) {
                const float* row = at(a->input, c * a->in_plane_bytes + ky * a->in_row_bytes);
                for (int kx = 0; kx < K; ++kx) {
                    const __m256 v = _mm256_set1_ps(row[x + kx]);
                    // Weights are stored by ky, kx, c while the loops run ky, c, kx, so the index
                    // is worked out: K = 3, ky = 1, kx = 2, c = 1 gives (5 * 3 + 1) * 8 = 128.
                    const int vec = ((ky * K + kx) * 3 + c) * 8;
                    // Multiply and add stay separate: a fused operation rounds once and could
                    // change the low bits.
                    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(v, _mm256_loadu_ps(w0 + vec)));
                    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(v, _mm256_loadu_ps(w1 + vec)));
                }
            }
        _mm256_storeu_ps(o0 + x * 8, prelu(acc0, s0));
        _mm256_storeu_ps(o1 + x * 8, prelu(acc1, s1));
    }
}

// Filters each of 16 channels with its own K x K weights, without mixing channels. The input is
// already in blocks of eight, and in_plane_bytes is here the distance between the two blocks,
// where first() uses it between its three planes.
template <int K, int S>
void depthwise(const rvcFaceConvArgs* a) {
    const int64_t width = a->groups * 3 + a->leftover;
    const float* w0 = a->weights;
    const float* w1 = at(a->weights, a->weight_step_bytes);
    const float* in0 = a->input;
    const float* in1 = at(a->input, a->in_plane_bytes);
    float* o0 = a->output;
    float* o1 = at(a->output, a->out_block_bytes);
    const __m256 b0 = _mm256_loadu_ps(a->bias), b1 = _mm256_loadu_ps(a->bias + 8);
    const __m256 s0 = _mm256_loadu_ps(a->slopes), s1 = _mm256_loadu_ps(a->slopes + 8);
    for (int64_t x = 0; x < width; ++x) {
        __m256 acc0 = b0, acc1 = b1;
        for (int ky = 0; ky < K; ++ky) {
            const float* r0 = at(in0, ky * a->in_row_bytes);
            const float* r1 = at(in1, ky * a->in_row_bytes);
            for (int kx = 0; kx < K; ++kx) {
                // S = 2, x = 3, kx = 1 gives input pixel 7, float 56.
                const int64_t p = (x * S + kx) * 8;
                const int vec = (ky * K + kx) * 8;
                acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(r0 + p), _mm256_loadu_ps(w0 + vec)));
                acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(_mm256_loadu_ps(r1 + p), _mm256_loadu_ps(w1 + vec)));
            }
        }
        _mm256_storeu_ps(o0 + x * 8, prelu(acc0, s0));
        _mm256_storeu_ps(o1 + x * 8, prelu(acc1, s1));
    }
}

// A 1 x 1 convolution: an output channel sums the input channels of the same pixel. These come in
// blocks of eight lying in_block_bytes apart, and only whole blocks are read, so in_channels has
// to be a multiple of 8.
void pointwise16(const rvcFacePointwiseArgs* a) {
    const int64_t n = a->in_channels;
    const float* w0 = a->weights;
    const float* w1 = at(a->weights, a->weight_step_bytes);
    float* o0 = a->output;
    float* o1 = at(a->output, a->out_block_bytes);
    const __m256 b0 = _mm256_loadu_ps(a->bias), b1 = _mm256_loadu_ps(a->bias + 8);
    const __m256 s0 = _mm256_loadu_ps(a->slopes), s1 = _mm256_loadu_ps(a->slopes + 8);
    for (int64_t p = 0; p < a->pixels; ++p) {
        __m256 acc0 = b0, acc1 = b1;
        for (int64_t blk = 0; blk < n / 8; ++blk) {
            const float* in = at(a->input, blk * a->in_block_bytes) + p * 8;
            for (int l = 0; l < 8; ++l) {
                const __m256 v = _mm256_set1_ps(in[l]);
                // Input channel i owns eight weights in each half; blk = 2, l = 3 gives i = 19,
                // floats 152 to 159.
                const int64_t i = blk * 8 + l;
                acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(v, _mm256_loadu_ps(w0 + i * 8)));
                acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(v, _mm256_loadu_ps(w1 + i * 8)));
            }
        }
        _mm256_storeu_ps(o0 + p * 8, prelu(acc0, s0));
        _mm256_storeu_ps(o1 + p * 8, prelu(acc1, s1));
    }
}

// One block of eight outputs, stored as the bare sum: unlike pointwise16 it reads no slopes and no
// second weight half.
void pointwise8(const rvcFacePointwiseArgs* a) {
    const int64_t n = a->in_channels;
    const __m256 b0 = _mm256_loadu_ps(a->bias);
    for (int64_t p = 0; p < a->pixels; ++p) {
        __m256 acc = b0;
        for (int64_t blk = 0; blk < n / 8; ++blk) {
            const float* in = at(a->input, blk * a->in_block_bytes) + p * 8;
            for (int l = 0; l < 8; ++l) {
                const int64_t i = blk * 8 + l;
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(in[l]), _mm256_loadu_ps(a->weights + i * 8)));
            }
        }
        _mm256_storeu_ps(a->output + p * 8, acc);
    }
}


// Slot 7: eight outputs a step, each sum in the plain order (from 0, one
// product at a time, inputs ascending): the weights of one input for the
// eight outputs are gathered from their rows. The outputs after the last
// whole step go to the plain routine.
void dense(const rvcFaceDenseArgs* a) {
    const int64_t m = a->out_triples * 3 + a->out_leftover;
    const int64_t n = a->in_eighths * 8;
    const int32_t row = static_cast<int32_t>(a->row_bytes / 4);
    // Gather offsets in floats, one weight row apart; for row = 16 they run 0, 16, up to 112. They
    // are 32-bit, so 7 * row must fit an int32_t.
    const __m256i rows = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(row));
    int64_t o = 0;
    for (; o + 8 <= m; o += 8) {
        const float* w = at(a->weights, o * a->row_bytes);
        __m256 sum = _mm256_setzero_ps();
        for (int64_t k = 0; k < n; ++k)
            sum = _mm256_add_ps(sum,
                                _mm256_mul_ps(_mm256_broadcast_ss(a->input + k), _mm256_i32gather_ps(w + k, rows, 4)));
        // Bias comes last here, whereas the convolutions start from it; the position affects the
        // rounding. A flag other than 1 adds no bias in this loop.
        if (a->bias_flag == 1) sum = _mm256_add_ps(sum, _mm256_loadu_ps(a->bias + o));
        _mm256_storeu_ps(a->output + o, sum);
    }
    // With m = 20 the loop ends at o = 16, so four outputs remain.
    dense_outputs(a, o);
}

}  // namespace

void rvcCFaceDetect_kernel0_avx2(const rvcFaceConvArgs* a) { first<2>(a); }
void rvcCFaceDetect_kernel1_avx2(const rvcFaceConvArgs* a) { first<3>(a); }
void rvcCFaceDetect_kernel2_avx2(const rvcFaceConvArgs* a) { depthwise<3, 2>(a); }
void rvcCFaceDetect_kernel3_avx2(const rvcFaceConvArgs* a) { depthwise<3, 1>(a); }
void rvcCFaceDetect_kernel4_avx2(const rvcFaceConvArgs* a) { depthwise<2, 1>(a); }
void rvcCFaceDetect_kernel5_avx2(const rvcFacePointwiseArgs* a) { pointwise16(a); }
void rvcCFaceDetect_kernel6_avx2(const rvcFacePointwiseArgs* a) { pointwise8(a); }
void rvcCFaceDetect_kernel7_avx2(const rvcFaceDenseArgs* a) { dense(a); }

// Nothing here checks the processor, so AVX2 must be known to be present before one of these slots
// is called.
void fill_avx2(face::table& t) {
    t.first2 = rvcCFaceDetect_kernel0_avx2;
    t.first3 = rvcCFaceDetect_kernel1_avx2;
    t.depth3s2 = rvcCFaceDetect_kernel2_avx2;
    t.depth3s1 = rvcCFaceDetect_kernel3_avx2;
    t.depth2s1 = rvcCFaceDetect_kernel4_avx2;
    t.pointwise = rvcCFaceDetect_kernel5_avx2;
    t.pointwise8 = rvcCFaceDetect_kernel6_avx2;
    t.dense = rvcCFaceDetect_kernel7_avx2;
}

}  // namespace ns_vpp::kernels::face_forms
#endif
