// The layer kernels of the face detector's networks (face_networks.h), in
// the positions of its table:
//
//   0 first convolution, 2 x 2      rvcFaceConvArgs: one output row of 16
//   1 first convolution, 3 x 3      channels (two blocks of 8) over the
//   2 depthwise, 3 x 3, stride 2    three input planes (0, 1) or over two
//   3 depthwise, 3 x 3, stride 1    input blocks (2 to 4); bias, the sum in
//   4 depthwise, 2 x 2, stride 1    the order row, channel, column, PReLU.
//   5 pointwise, 16 outputs, PReLU  rvcFacePointwiseArgs: every pixel of two
//   6 pointwise, 8 outputs          output blocks (5) or of one block
//                                   without activation (6).
//   7 fully connected, no bias      rvcFaceDenseArgs: a whole layer.
//
// Activations are float blocks of 8 channels, each pixel 8 consecutive
// values; network inputs are three float planes. Every sum starts from the
// bias and adds one product at a time, in single precision, never fused.
//
// A kernel family (docs/kernels.md): plain, SSE2 and AVX2 forms of every
// slot, all giving the plain bits (face_forms.h). Kernel names: the plain
// routines are rvcCFaceDetect_conv_c (slots 0-4), rvcCFaceDetect_pointwise_c
// (5, 6) and rvcCFaceDetect_dense_c (7); slot N of the "sse2" and "avx2"
// tables is rvcCFaceDetect_kernelN_sse2 and _avx2.
// Any thread: the kernels keep no state.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp {

struct rvcFaceLayer;

// One output row of 16 channels.
struct rvcFaceConvArgs {
    const float* input;        // slots 0, 1: plane 0 at the first input row; 2-4: block 0 at row y * stride
    float* output;             // output block 0 at this row, pixel 0
    const float* weights;      // the first 8 channels' weights; the next 8 at weight_step bytes
    const float* bias;         // 16 values
    int64_t spare;             // 48 for first layers, 0 for depthwise; not read
    int64_t out_block_bytes;   // output block 0 to block 1
    int64_t weight_step_bytes; // weights of 8 output channels
    int64_t in_row_bytes;      // between input rows
    int64_t groups;            // full pixel groups: width / 2 (0, 1) or width / 3 (2-4)
    int64_t leftover;          // the rest of the row's pixels
    int64_t in_plane_bytes;    // between input planes (0, 1) or input blocks 0 and 1 (2-4)
    const float* slopes;       // 16 values
    const rvcFaceLayer* layer; // in_channels (3 or 1), kernel, stride
};

struct rvcFacePointwiseArgs {
    const float* input;        // input block 0, pixel 0
    const float* weights;      // the first 8 outputs' weights; the next 8 at weight_step bytes
    float* output;             // output block 0 of the call, pixel 0
    const float* bias;         // 16 (slot 5) or 8 (slot 6) values
    int64_t pixels;
    int64_t in_channels;       // a multiple of 8
    int64_t flags;             // 0x300: every sum starts from the bias
    int64_t in_block_bytes;
    int64_t out_block_bytes;
    int64_t weight_step_bytes;
    const float* slopes;       // 16 values (slot 5)
    const rvcFaceLayer* layer; // out_channels 8 selects the 8-output behaviour
};

struct rvcFaceDenseArgs {
    const float* input;
    float* output;
    const float* weights;      // row 0
    const float* bias;
    int64_t bias_flag;         // 1: add bias[i]; the detector passes 0
    int64_t row_bytes;         // bytes per weight row
    int64_t in_eighths;        // input count / 8
    int64_t out_triples;       // output count / 3
    int64_t out_leftover;      // output count mod 3
    int64_t out_eighths;       // output count / 8
};

namespace kernels::face {

using conv_fn = void (*)(const rvcFaceConvArgs*);
using pointwise_fn = void (*)(const rvcFacePointwiseArgs*);
using dense_fn = void (*)(const rvcFaceDenseArgs*);

struct table {
    conv_fn first2;          // 0
    conv_fn first3;          // 1
    conv_fn depth3s2;        // 2
    conv_fn depth3s1;        // 3
    conv_fn depth2s1;        // 4
    pointwise_fn pointwise;  // 5
    pointwise_fn pointwise8; // 6
    dense_fn dense;          // 7
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace kernels::face
}  // namespace ns_vpp
