// SSE2 forms of the face detector's layer kernels (face_forms.h): four
// channels a register, one output pixel a step, the plain order of sums.
#if defined(__x86_64__)
#include "vpp/face/face_forms.h"

#include <emmintrin.h>

namespace ns_vpp::kernels::face_forms {
namespace {

// The byte distance is applied first, then the pointer counts floats again; at(p, 16) is p + 4,
// one register further.
inline const float* at(const float* p, int64_t bytes) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(p) + bytes);
}
inline float* at(float* p, int64_t bytes) { return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(p) + bytes); }

// 16 channels in four registers.
struct acc16 {
    // v[0] and v[1] carry channels 0 to 7, v[2] and v[3] channels 8 to 15, matching the two blocks
    // in memory.
    __m128 v[4];
};

// SSE2 has no blend instruction, so the compare mask keeps v in positive lanes and the product in
// the others. Zero and NaN count as not positive.
inline __m128 prelu(__m128 v, __m128 slope) {
    const __m128 positive = _mm_cmpgt_ps(v, _mm_setzero_ps());
    return _mm_or_ps(_mm_and_ps(positive, v), _mm_andnot_ps(positive, _mm_mul_ps(v, slope)));
}

// Takes the two halves by separate pointers, in the lane order store16 writes back; for bias and
// slopes the callers pass p and p + 8, one run of 16 floats.
inline acc16 load16(const float* lo, const float* hi) {
    return {{_mm_loadu_ps(lo), _mm_loadu_ps(lo + 4), _mm_loadu_ps(hi), _mm_loadu_ps(hi + 4)}};
}

// Activation happens here, at the store, so an accumulator must hold its finished sum when it is
// passed in.
inline void store16(const acc16& a, const acc16& slopes, float* lo, float* hi) {
    _mm_storeu_ps(lo, prelu(a.v[0], slopes.v[0]));
    _mm_storeu_ps(lo + 4, prelu(a.v[1], slopes.v[1]));
    _mm_storeu_ps(hi, prelu(a.v[2], slopes.v[2]));
    _mm_storeu_ps(hi + 4, prelu(a.v[3], slopes.v[3]));
}

// acc += v x w for the 8 channels at w0 and the 8 at w1, v one value.
inline void add_broadcast(acc16& a, __m128 v, const float* w0, const float* w1) {
    // A multiply followed by an add, so two roundings per term; the order of the calls therefore
    // decides the low bits of the sum.
    a.v[0] = _mm_add_ps(a.v[0], _mm_mul_ps(v, _mm_loadu_ps(w0)));
    a.v[1] = _mm_add_ps(a.v[1], _mm_mul_ps(v, _mm_loadu_ps(w0 + 4)));
    a.v[2] = _mm_add_ps(a.v[2], _mm_mul_ps(v, _mm_loadu_ps(w1)));
    a.v[3] = _mm_add_ps(a.v[3], _mm_mul_ps(v, _mm_loadu_ps(w1 + 4)));
}

// Slides a K x K window one pixel at a time over three separate planes. Each sample meets eight
// weights from w0 and eight from w1 through add_broadcast, and store16 finishes the pixel. For K =
// 3 that is 27 samples per output pixel.
template <int K>
void first(const rvcFaceConvArgs* a) {
    const int64_t width = a->groups * 2 + a->leftover;
    const float* w0 = a->weights;
    const float* w1 = at(a->weights, a->weight_step_bytes);
    float* o0 = a->output;
    float* o1 = at(a->output, a->out_block_bytes);
    const acc16 bias = load16(a->bias, a->bias + 8), slopes = load16(a->slopes, a->slopes + 8);
    for (int64_t x = 0; x < width; ++x) {
        // A fresh copy per pixel: the bias is the first term of the sum, not the last.
        acc16 acc = bias;
        for (int ky = 0; ky < K; ++ky)
            for (int c = 0; c < 3; ++c) {
                const float* row = at(a->input, c * a->in_plane_bytes + ky * a->in_row_bytes);
                for (int kx = 0; kx < K; ++kx) {
                    // Groups of eight weights with c running fastest, then kx, then ky: K = 2, ky
                    // = 1, kx = 0, c = 2 gives (2 * 3 + 2) * 8 = 64.
                    const int vec = ((ky * K + kx) * 3 + c) * 8;
                    add_broadcast(acc, _mm_set1_ps(row[x + kx]), w0 + vec, w1 + vec);
                }
            }
        store16(acc, slopes, o0 + x * 8, o1 + x * 8);
    }
}

// An input channel meets only its own weights, lane by lane, so add_broadcast does not fit here. S
// is the step between input pixels: a line of width pixels, if not empty, reaches over (width - 1)
// * S + K input pixels.
template <int K, int S>
void depthwise(const rvcFaceConvArgs* a) {
    const int64_t width = a->groups * 3 + a->leftover;
    const float* w0 = a->weights;
    const float* w1 = at(a->weights, a->weight_step_bytes);
    const float* in0 = a->input;
    const float* in1 = at(a->input, a->in_plane_bytes);
    float* o0 = a->output;
    float* o1 = at(a->output, a->out_block_bytes);
    const acc16 bias = load16(a->bias, a->bias + 8), slopes = load16(a->slopes, a->slopes + 8);
    for (int64_t x = 0; x < width; ++x) {
        acc16 acc = bias;
        for (int ky = 0; ky < K; ++ky) {
            const float* r0 = at(in0, ky * a->in_row_bytes);
            const float* r1 = at(in1, ky * a->in_row_bytes);
            for (int kx = 0; kx < K; ++kx) {
                // S = 2, x = 5, kx = 2 gives input pixel 12, float 96.
                const int64_t p = (x * S + kx) * 8;
                const int vec = (ky * K + kx) * 8;
                acc.v[0] = _mm_add_ps(acc.v[0], _mm_mul_ps(_mm_loadu_ps(r0 + p), _mm_loadu_ps(w0 + vec)));
                acc.v[1] = _mm_add_ps(acc.v[1], _mm_mul_ps(_mm_loadu_ps(r0 + p + 4), _mm_loadu_ps(w0 + vec + 4)));
                acc.v[2] = _mm_add_ps(acc.v[2], _mm_mul_ps(_mm_loadu_ps(r1 + p), _mm_loadu_ps(w1 + vec)));
                acc.v[3] = _mm_add_ps(acc.v[3], _mm_mul_ps(_mm_loadu_ps(r1 + p + 4), _mm_loadu_ps(w1 + vec + 4)));
            }
        }
        store16(acc, slopes, o0 + x * 8, o1 + x * 8);
    }
}

// Spreads each input channel of a pixel over 16 outputs, channels ascending. The offset p * 8 is
// the same in each input block; n / 8 counts whole blocks, so in_channels must be a multiple of 8
// for the sum to be complete.
void pointwise16(const rvcFacePointwiseArgs* a) {
    const int64_t n = a->in_channels;
    const float* w0 = a->weights;
    const float* w1 = at(a->weights, a->weight_step_bytes);
    float* o0 = a->output;
    float* o1 = at(a->output, a->out_block_bytes);
    const acc16 bias = load16(a->bias, a->bias + 8), slopes = load16(a->slopes, a->slopes + 8);
    for (int64_t p = 0; p < a->pixels; ++p) {
        acc16 acc = bias;
        for (int64_t blk = 0; blk < n / 8; ++blk) {
            const float* in = at(a->input, blk * a->in_block_bytes) + p * 8;
            for (int l = 0; l < 8; ++l) {
                const int64_t i = blk * 8 + l;
                add_broadcast(acc, _mm_set1_ps(in[l]), w0 + i * 8, w1 + i * 8);
            }
        }
        store16(acc, slopes, o0 + p * 8, o1 + p * 8);
    }
}

// Ends in plain stores instead of store16, as no activation applies. lo and hi are the two halves
// of one eight-channel block.
void pointwise8(const rvcFacePointwiseArgs* a) {
    const int64_t n = a->in_channels;
    const __m128 b0 = _mm_loadu_ps(a->bias), b1 = _mm_loadu_ps(a->bias + 4);
    for (int64_t p = 0; p < a->pixels; ++p) {
        __m128 lo = b0, hi = b1;
        for (int64_t blk = 0; blk < n / 8; ++blk) {
            const float* in = at(a->input, blk * a->in_block_bytes) + p * 8;
            for (int l = 0; l < 8; ++l) {
                const int64_t i = blk * 8 + l;
                const __m128 v = _mm_set1_ps(in[l]);
                lo = _mm_add_ps(lo, _mm_mul_ps(v, _mm_loadu_ps(a->weights + i * 8)));
                hi = _mm_add_ps(hi, _mm_mul_ps(v, _mm_loadu_ps(a->weights + i * 8 + 4)));
            }
        }
        _mm_storeu_ps(a->output + p * 8, lo);
        _mm_storeu_ps(a->output + p * 8 + 4, hi);
    }
}


// Slot 7: four outputs a step, each sum in the plain order (from 0, one
// product at a time, inputs ascending): four weight rows are read four
// inputs at a time and transposed, so that lane j carries output j. The
// outputs after the last whole step go to the plain routine.
void dense(const rvcFaceDenseArgs* a) {
    const int64_t m = a->out_triples * 3 + a->out_leftover;
    const int64_t n = a->in_eighths * 8;
    int64_t o = 0;
    for (; o + 4 <= m; o += 4) {
        const float* w0 = at(a->weights, o * a->row_bytes);
        const float* w1 = at(w0, a->row_bytes);
        const float* w2 = at(w1, a->row_bytes);
        const float* w3 = at(w2, a->row_bytes);
        __m128 sum = _mm_setzero_ps();
        // n is a multiple of 8, so steps of 4 end exactly at n and no input is left over.
        for (int64_t k = 0; k < n; k += 4) {
            __m128 c0 = _mm_loadu_ps(w0 + k), c1 = _mm_loadu_ps(w1 + k), c2 = _mm_loadu_ps(w2 + k),
                   c3 = _mm_loadu_ps(w3 + k);
            // Before the transpose a register holds one output's weights for inputs k to k + 3;
            // after it c0 holds input k's weights for outputs o to o + 3.
            _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
            const __m128 in = _mm_loadu_ps(a->input + k);
            // The four products are added one after another, inputs k to k + 3. Adding them in
            // pairs first would round differently.
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(in, in, 0x00), c0));
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(in, in, 0x55), c1));
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(in, in, 0xAA), c2));
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_shuffle_ps(in, in, 0xFF), c3));
        }
        // The bias joins after the last product, and only for a flag of exactly 1.
        if (a->bias_flag == 1) sum = _mm_add_ps(sum, _mm_loadu_ps(a->bias + o));
        _mm_storeu_ps(a->output + o, sum);
    }
    // With m = 10 the loop ends at o = 8, leaving two outputs; with m below 4 the loop does not
    // run and o is still 0.
    dense_outputs(a, o);
}

}  // namespace

void rvcCFaceDetect_kernel0_sse2(const rvcFaceConvArgs* a) { first<2>(a); }
void rvcCFaceDetect_kernel1_sse2(const rvcFaceConvArgs* a) { first<3>(a); }
void rvcCFaceDetect_kernel2_sse2(const rvcFaceConvArgs* a) { depthwise<3, 2>(a); }
void rvcCFaceDetect_kernel3_sse2(const rvcFaceConvArgs* a) { depthwise<3, 1>(a); }
void rvcCFaceDetect_kernel4_sse2(const rvcFaceConvArgs* a) { depthwise<2, 1>(a); }
void rvcCFaceDetect_kernel5_sse2(const rvcFacePointwiseArgs* a) { pointwise16(a); }
void rvcCFaceDetect_kernel6_sse2(const rvcFacePointwiseArgs* a) { pointwise8(a); }
void rvcCFaceDetect_kernel7_sse2(const rvcFaceDenseArgs* a) { dense(a); }

// Slot and template arguments must agree: depth3s2 leads to depthwise<3, 2>, window 3 and step 2,
// and depth2s1 to depthwise<2, 1>.
void fill_sse2(face::table& t) {
    t.first2 = rvcCFaceDetect_kernel0_sse2;
    t.first3 = rvcCFaceDetect_kernel1_sse2;
    t.depth3s2 = rvcCFaceDetect_kernel2_sse2;
    t.depth3s1 = rvcCFaceDetect_kernel3_sse2;
    t.depth2s1 = rvcCFaceDetect_kernel4_sse2;
    t.pointwise = rvcCFaceDetect_kernel5_sse2;
    t.pointwise8 = rvcCFaceDetect_kernel6_sse2;
    t.dense = rvcCFaceDetect_kernel7_sse2;
}

}  // namespace ns_vpp::kernels::face_forms
#endif
