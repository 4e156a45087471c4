/*
 * Computes the layers of the face detector's networks in plain scalar code and picks the kernel
 * table the process runs. The loop order of the plain routines fixes the order of the
 * floating-point sums, which the vector forms have to match. build_forms lists the forms this
 * machine can run; forms() builds that list once, reselect() stores a choice in g_active, and
 * active() hands it out, choosing first if nothing is stored yet.
 */
#include "vpp/face/face_kernels.h"

#include "vpp/face/face_forms.h"
#include "vpp/face/face_networks.h"
#include "common/platform/util/h/cpu_features.h"
#include "vpp/kernel_choice.h"

#include <atomic>

namespace ns_vpp::kernels::face_forms {
namespace {

// Zero takes the multiplying branch, and so does NaN, which stays NaN.
inline float prelu(float v, float slope) { return v > 0.0f ? v : v * slope; }

// Strides in the argument blocks count bytes, not floats, so pointers are moved through these
// helpers; an offset has to be a multiple of 4.
inline const float* at(const float* p, int64_t bytes) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(p) + bytes);
}
inline float* at(float* p, int64_t bytes) { return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(p) + bytes); }

}  // namespace

// One output row of 16 channels of a first (three planes in) or depthwise
// (blocks of 8 in) convolution.
void rvcCFaceDetect_conv_c(const rvcFaceConvArgs* a) {
    const rvcFaceLayer& layer = *a->layer;
    const int32_t k = layer.kernel, s = layer.stride;
    const bool first = layer.in_channels == 3;
    // Undoes the caller's split of the row: 19 pixels arrive as 9 groups and 1 left over for a
    // first convolution (9 * 2 + 1), as 6 and 1 for a depthwise one (6 * 3 + 1).
    const int64_t width = a->groups * (first ? 2 : 3) + a->leftover;
    for (int32_t half = 0; half < 2; ++half) {
        const float* w = at(a->weights, half * a->weight_step_bytes);
        float* out = at(a->output, half * a->out_block_bytes);
        for (int64_t x = 0; x < width; ++x) {
            for (int32_t l = 0; l < 8; ++l) {
                const int32_t j = half * 8 + l;
                float acc = a->bias[j];
                for (int32_t ky = 0; ky < k; ++ky) {
                    if (first) {
                        for (int32_t c = 0; c < 3; ++c) {
                            const float* row = at(a->input, c * a->in_plane_bytes + ky * a->in_row_bytes);
                            for (int32_t kx = 0; kx < k; ++kx) {
                                // Weights lie by row, column, plane, while the sum runs by row,
                                // plane, column, so the index jumps: k = 2, ky = 1, kx = 0, c = 2,
                                // l = 5 gives ((2 + 0) * 3 + 2) * 8 + 5 = 69.
                                const float p = row[x * s + kx] * w[((ky * k + kx) * 3 + c) * 8 + l];
                                acc = acc + p;
                            }
                        }
                    } else {
                        const float* row = at(a->input, half * a->in_plane_bytes + ky * a->in_row_bytes);
                        for (int32_t kx = 0; kx < k; ++kx) {
                            const float p = row[(x * s + kx) * 8 + l] * w[(ky * k + kx) * 8 + l];
                            acc = acc + p;
                        }
                    }
                }
                out[x * 8 + l] = prelu(acc, a->slopes[j]);
            }
        }
    }
}

// Every pixel of one or two output blocks of a pointwise convolution.
void rvcCFaceDetect_pointwise_c(const rvcFacePointwiseArgs* a) {
    // The 8-output layer carries null slopes, so this flag also has to keep them from being read
    // below.
    const bool eight = a->layer->out_channels == 8;
    const int32_t halves = eight ? 1 : 2;
    const int64_t n = a->in_channels;
    for (int32_t half = 0; half < halves; ++half) {
        const float* w = at(a->weights, half * a->weight_step_bytes);
        float* out = at(a->output, half * a->out_block_bytes);
        for (int64_t p = 0; p < a->pixels; ++p) {
            for (int32_t l = 0; l < 8; ++l) {
                const int32_t o = half * 8 + l;
                float acc = a->bias[o];
                for (int64_t i = 0; i < n; ++i) {
                    // Input i sits in block i / 8, lane i % 8: input 19 is lane 3 of block 2.
                    const float* in = at(a->input, (i / 8) * a->in_block_bytes);
                    const float v = in[p * 8 + i % 8] * w[i * 8 + l];
                    acc = acc + v;
                }
                out[p * 8 + l] = eight ? acc : prelu(acc, a->slopes[o]);
            }
        }
    }
}

void rvcCFaceDetect_dense_c(const rvcFaceDenseArgs* a) { dense_outputs(a, 0); }

void dense_outputs(const rvcFaceDenseArgs* a, int64_t from) {
    const int64_t m = a->out_triples * 3 + a->out_leftover;
    const int64_t n = a->in_eighths * 8;
    for (int64_t o = from; o < m; ++o) {
        const float* w = at(a->weights, o * a->row_bytes);
        float sum = 0.0f;
        for (int64_t k = 0; k < n; ++k) {
            const float v = a->input[k] * w[k];
            sum = sum + v;
        }
        // Unlike in the convolutions, the bias goes in last, onto a sum begun at zero.
        if (a->bias_flag == 1) sum = sum + a->bias[o];
        a->output[o] = sum;
    }
}

const face::table ref = {rvcCFaceDetect_conv_c,      rvcCFaceDetect_conv_c, rvcCFaceDetect_conv_c,
                         rvcCFaceDetect_conv_c,      rvcCFaceDetect_conv_c, rvcCFaceDetect_pointwise_c,
                         rvcCFaceDetect_pointwise_c, rvcCFaceDetect_dense_c};

}  // namespace ns_vpp::kernels::face_forms

namespace ns_vpp::kernels::face {
namespace {

kpl::kernels::form<fn> g_forms[3];
std::atomic<const kpl::kernels::form<fn>*> g_active{nullptr};
#if defined(__x86_64__)
table g_sse2, g_avx2;
#endif

// Each table starts as a copy of the one before, so a slot its fill function leaves alone keeps
// the earlier routine.
size_t build_forms() {
    size_t n = 0;
    g_forms[n++] = {"ref", 0, &face_forms::ref};
#if defined(__x86_64__)
    using namespace kpl::cpu;
    if (!rvcMachineHas(sse2)) return n;
    g_sse2 = face_forms::ref;
    face_forms::fill_sse2(g_sse2);
    g_forms[n++] = {"sse2", sse2, &g_sse2};
    if (!rvcMachineHas(sse2 | avx | avx2 | fma | bmi2)) return n;
    g_avx2 = g_sse2;
    face_forms::fill_avx2(g_avx2);
    g_forms[n++] = {"avx2", sse2 | avx | avx2 | fma | bmi2, &g_avx2};
#endif
    return n;
}

}  // namespace

std::span<const kpl::kernels::form<fn>> forms() {
    static const size_t count = build_forms();
    return {g_forms, count};
}

// The release store pairs with the acquire loads in active(): a thread that sees the pointer also
// sees the finished tables.
void reselect() {
    g_active.store(&kpl::kernels::choose_form(forms(), kpl::cpu_features()), std::memory_order_release);
}

const kpl::kernels::form<fn>& active() {
    const kpl::kernels::form<fn>* f = g_active.load(std::memory_order_acquire);
    if (!f) {
        reselect();
        f = g_active.load(std::memory_order_acquire);
    }
    return *f;
}

}  // namespace ns_vpp::kernels::face
