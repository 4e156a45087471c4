// The detector's layer operations (dispatch and kernels) against a plain
// double-precision evaluation of the layer formulas, the network shapes and
// parameter totals, and dequantisation.
#include "vpp/face/face_kernels.h"
#include "vpp/face/face_networks.h"

#include "tests/vpp/face/face_models_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace ns_vpp;
using face_nets::op;

// Value of channel c at (x, y) of a blob (planar for 3 channels, else
// blocks of 8).
float& at(rvcFaceBlob& b, int32_t c, int32_t x, int32_t y) {
    if (b.channels == 3) return b.data[(int64_t{c} * b.height + y) * b.width + x];
    // The eight channels of a group share one block, and their values for a pixel lie side by
    // side. In a 4x3 blob with 16 channels, channel 10 at (2, 1) is in the second block: 1 * 96 +
    // (1 * 4 + 2) * 8 + 2 = 146.
    const int64_t block = int64_t{b.width} * b.height * 8;
    return b.data[(c / 8) * block + (int64_t{y} * b.width + x) * 8 + c % 8];
}

struct random_layer {
    rvcFaceLayer layer;
    std::vector<double> w;  // by semantic index [o][in][ky][kx]
};

// A layer with random values, filled through the layout the model uses.
void make_layer(random_layer& r, const face_nets::layer_shape& s, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // A depthwise output reads a single input channel, so the layer is set up with 1 input
    // although the shape lists the full channel count.
    const int32_t in = s.kind == op::depthwise ? 1 : s.in;
    ASSERT_EQ(face_nets::InitLayer(r.layer, s.out, in, s.kernel, s.stride, s.prelu), 0);
    // total_bytes counts weights, bias and slopes as 4-byte floats. The loop fills all of them by
    // running on from weights, which relies on the three lying in one block.
    const int64_t n = r.layer.total_bytes / 4;
    for (int64_t i = 0; i < n; ++i) r.layer.weights[i] = d(rng);
    // A few exact zeros and negative slopes to reach both PReLU branches.
    if (r.layer.slopes)
        for (int32_t o = 0; o < s.out; ++o) r.layer.slopes[o] = -std::fabs(r.layer.slopes[o]);
}

// The layer's weight for output o, input i, tap (ky, kx), read by the
// layouts of the networks.
double weight(const rvcFaceLayer& l, op kind, int32_t o, int32_t i, int32_t ky, int32_t kx) {
    // Outputs are stored in groups of eight except in dense layers, with o % 8 as the innermost
    // index. For a first layer with kernel 3, output 10, input 2, tap (1, 2): ((1 * 3 + 1) * 3 +
    // 2) * 24 + 2 * 8 + 2 = 354, where 24 is 3 inputs times 8 outputs.
    const int32_t k = l.kernel;
    switch (kind) {
        case op::first: return l.weights[(((o / 8) * k + ky) * k + kx) * 24 + i * 8 + o % 8];
        case op::depthwise: return l.weights[(((o / 8) * k + ky) * k + kx) * 8 + o % 8];
        case op::pointwise: return l.weights[((o / 8) * l.in_channels + i) * 8 + o % 8];
        default: return l.weights[int64_t{o} * l.in_channels + i];
    }
}

// Runs one layer on random input and works out each output again in double, reading weights
// through weight() and pixels through at(). The seed fixes both weights and input, so a failing
// case repeats on the next run.
void check_layer(const face_nets::layer_shape& s, int32_t in_w, int32_t in_h, uint32_t seed) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(s.kind) << " k " << s.kernel << " s " << s.stride
                                      << " out " << s.out << " input " << in_w << "x" << in_h);
    std::mt19937 rng(seed);
    random_layer r;
    make_layer(r, s, rng);
    rvcFaceBlob in, out;
    const int32_t in_c = s.kind == op::first ? 3 : s.in;
    ASSERT_TRUE(in.Shape(in_w, in_h, in_c));
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int64_t i = 0; i < int64_t{in_w} * in_h * in_c; ++i) in.data[i] = d(rng);
    at(in, 0, 0, 0) = 0.0f;
    int32_t ow = 1, oh = 1;
    // There is no padding and only whole windows count: an input 15 wide with kernel 3 and stride
    // 2 gives (15 - 3) / 2 + 1 = 7.
    if (s.kind != op::dense) ow = (in_w - s.kernel) / s.stride + 1, oh = (in_h - s.kernel) / s.stride + 1;
    ASSERT_TRUE(out.Shape(ow, oh, s.out));
    const auto& k = *kernels::face::forms()[0].fn;
    switch (s.kind) {
        case op::first: face_nets::ConvFirst(k, r.layer, in, out); break;
        case op::depthwise: face_nets::ConvDepthwise(k, r.layer, in, out); break;
        case op::pointwise: face_nets::ConvPointwise(k, r.layer, in, out); break;
        case op::dense: face_nets::Dense(k, r.layer, in, out); break;
    }
    for (int32_t o = 0; o < s.out; ++o)
        for (int32_t y = 0; y < oh; ++y)
            for (int32_t x = 0; x < ow; ++x) {
                // mag adds up the absolute values of the terms while sum lets them cancel. Float
                // rounding error grows with the size of the terms, not of the result, so the
                // tolerance has to follow mag.
                double sum = r.layer.bias[o], mag = std::fabs(sum);
                auto add = [&](double v) { sum += v, mag += std::fabs(v); };
                if (s.kind == op::first || s.kind == op::depthwise) {
                    for (int32_t ky = 0; ky < s.kernel; ++ky)
                        for (int32_t kx = 0; kx < s.kernel; ++kx) {
                            const int32_t px = x * s.stride + kx, py = y * s.stride + ky;
                            if (s.kind == op::first)
                                for (int32_t c = 0; c < 3; ++c) add(weight(r.layer, s.kind, o, c, ky, kx) * at(in, c, px, py));
                            else
                                add(weight(r.layer, s.kind, o, o, ky, kx) * at(in, o, px, py));
                        }
                } else if (s.kind == op::pointwise) {
                    for (int32_t i = 0; i < s.in; ++i) add(weight(r.layer, s.kind, o, i, 0, 0) * at(in, i, x, y));
                } else {
                    // With one pixel, channel 13 sits at 1 * 8 + 5 = 13 in the blocked layout, so
                    // the blob can be read as a flat vector.
                    for (int32_t i = 0; i < s.in; ++i) add(weight(r.layer, s.kind, o, i, 0, 0) * in.data[i]);
                }
                // The slope scales the rounding error along with the value, so mag is multiplied
                // by its size too. A sum of exactly 0 takes the slope.
                if (s.prelu && sum <= 0) sum *= r.layer.slopes[o], mag *= std::fabs(r.layer.slopes[o]);
                const float got = s.kind == op::dense ? out.data[o] : at(out, o, x, y);
                ASSERT_NEAR(got, sum, 1e-6 * mag + 1e-30) << "channel " << o << " at " << x << "," << y;
            }
}

TEST(FaceLayers, EveryOperationMatchesItsFormulaAtEveryRowLength) {
    using L = face_nets::layer_shape;
    const L shapes[] = {
        {op::first, 2, 1, 3, 16, true},       {op::first, 3, 1, 3, 32, true},
        {op::depthwise, 3, 2, 32, 32, true},  {op::depthwise, 3, 1, 16, 16, true},
        {op::depthwise, 2, 1, 32, 32, true},  {op::pointwise, 1, 1, 16, 32, true},
        {op::pointwise, 1, 1, 32, 8, false},  {op::dense, 1, 1, 128, 2, false},
        {op::dense, 1, 1, 256, 10, false},
    };
    uint32_t seed = 1;
    for (const L& s : shapes)
        for (int32_t out_w : {1, 2, 3, 7, 9}) {
            const int32_t in_w = s.kind == op::dense ? 1 : (out_w - 1) * s.stride + s.kernel;
            // Gives more than one output row: 3 at stride 1, and 2 at stride 2, where the last
            // input row is left over and must not affect the result.
            const int32_t in_h = s.kind == op::dense ? 1 : s.kernel + s.stride + 1;
            check_layer(s, in_w, in_h, seed++);
            if (s.kind == op::dense) break;
        }
}

TEST(FaceLayers, PreluPassesPositiveValuesAndScalesTheRest) {
    // One pointwise pixel, identity weights: the output is the input through PReLU.
    rvcFaceLayer l;
    ASSERT_EQ(face_nets::InitLayer(l, 16, 16, 1, 1, true), 0);
    for (int32_t o = 0; o < 16; ++o) {
        // The same pointwise layout as in weight(). The bias is not written, so the exact results
        // below depend on InitLayer leaving it at zero.
        for (int32_t i = 0; i < 16; ++i) l.weights[((o / 8) * 16 + i) * 8 + o % 8] = o == i ? 1.0f : 0.0f;
        l.slopes[o] = -0.5f;
    }
    rvcFaceBlob in, out;
    ASSERT_TRUE(in.Shape(1, 1, 16));
    ASSERT_TRUE(out.Shape(1, 1, 16));
    for (int32_t i = 0; i < 16; ++i) in.data[i] = static_cast<float>(i - 8);
    face_nets::ConvPointwise(*kernels::face::forms()[0].fn, l, in, out);
    // Channel 0 gives -8 * -0.5 = 4 and channel 15 stays 7. EXPECT_EQ takes -0 and 0 as equal,
    // hence the separate sign check on channel 8.
    for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(out.data[i], i > 8 ? i - 8 : (i - 8) * -0.5f) << i;
    EXPECT_TRUE(std::signbit(out.data[8]));  // a sum of exactly +0 takes the slope: -0
}

TEST(FaceNetworks, ParameterTotalsAndTensorCounts) {
    int64_t values[4] = {};
    int32_t tensors[4] = {};
    const std::span<const face_nets::layer_shape> nets[] = {face_nets::Stage1(), face_nets::Stage2(),
                                                             face_nets::Stage3()};
    for (int32_t n = 0; n < 3; ++n)
        for (const auto& s : nets[n]) {
            const int64_t in = s.kind == op::depthwise ? 1 : s.in;
            // Weights, one bias per output and, with a PReLU, one slope per output: 3 inputs, 16
            // outputs and kernel 2 give 192 + 16 + 16 = 224.
            values[n] += s.out * in * s.kernel * s.kernel + s.out + (s.prelu ? s.out : 0);
            tensors[n] += s.prelu ? 3 : 2;
        }
    EXPECT_EQ(values[0], 3336);
    EXPECT_EQ(values[1], 23248);
    EXPECT_EQ(values[2], 58672);
    EXPECT_EQ(values[0] + values[1] + values[2], rvcFaceModel::kParameters);
    EXPECT_EQ(tensors[0], 26);
    EXPECT_EQ(tensors[1], 42);
    EXPECT_EQ(tensors[2], 36);

    std::vector<rvcFaceLayer> p, r, o;
    ASSERT_EQ(face_nets::BuildNetworks(p, r, o, rvcBuiltInFaceModel()), 0);
    int64_t bytes = 0;
    for (auto* list : {&p, &r, &o})
        for (const auto& l : *list) bytes += l.total_bytes;
    EXPECT_EQ(bytes, 341024);

    std::vector<rvcFaceLayer> p2, r2, o2;
    // The lists must be fresh, because a build over filled ones keeps them as they are. The total
    // asked for is one float too many.
    EXPECT_EQ(face_nets::BuildNetworks(p2, r2, o2, rvcBuiltInFaceModel(), 341024 + 4), face_nets::kBadTotal);
}

TEST(FaceNetworks, DequantisesEachTensorWithItsOwnOffsetAndScale) {
    face_test::model_builder m;
    // A byte q becomes (q - offset) / scale. 0x9c is 156, so the first weight is 41.683 / 89.193 =
    // 0.4673.
    m.bytes[0] = 0x9c;
    m.offsets[0] = 114.316963f;
    m.scales[0] = 89.192757f;
    m.bytes[192] = 200;  // tensor 1, stage 1's first bias
    m.offsets[1] = 117.468353f;
    m.scales[1] = 141.301865f;
    std::vector<rvcFaceLayer> p, r, o;
    ASSERT_EQ(face_nets::BuildNetworks(p, r, o, m.model()), 0);
    EXPECT_FLOAT_EQ(p[0].weights[0], (156.0f - 114.316963f) / 89.192757f);
    EXPECT_NEAR(p[0].weights[0], 0.4673, 1e-4);
    EXPECT_FLOAT_EQ(p[0].bias[0], (200.0f - 117.468353f) / 141.301865f);
    EXPECT_FLOAT_EQ(p[0].weights[1], (128.0f - 114.316963f) / 89.192757f);  // same tensor, byte 128
    EXPECT_EQ(p[0].slopes[0], 0.0f);  // tensor 2: byte 128, offset 128

    // A second build without a reset keeps the layers as they are.
    float* before = p[0].weights;
    ASSERT_EQ(face_nets::BuildNetworks(p, r, o, rvcBuiltInFaceModel()), 0);
    EXPECT_EQ(p[0].weights, before);
    EXPECT_FLOAT_EQ(p[0].weights[0], (156.0f - 114.316963f) / 89.192757f);
}

TEST(FaceNetworks, StageOneCellsCover20PixelWindows) {
    std::vector<rvcFaceBlob> b;
    ASSERT_TRUE(face_nets::ShapeBlobs(b, face_nets::Stage1(), 20, 20));
    EXPECT_EQ(b.back().width, 1);
    EXPECT_EQ(b.back().height, 1);
    for (auto [w, h] : {std::pair{19, 20}, {20, 19}, {19, 19}}) {
        // A picture too small for one window is not an error. From 20 the sizes run 19, 9, 9, 4,
        // 4, 3, 3, 1, 1, but from 19 they run 18, 8, 8, 3, 3, 2, 2, 0, 0 and the last blob is
        // empty.
        ASSERT_TRUE(face_nets::ShapeBlobs(b, face_nets::Stage1(), w, h));
        EXPECT_EQ(int64_t{b.back().width} * b.back().height, 0) << w << "x" << h;
    }
    ASSERT_TRUE(face_nets::ShapeBlobs(b, face_nets::Stage1(), 160, 90));
    // Entry 0 is the input itself. The last one follows from windows of 20 pixels placed every 4:
    // (160 - 20) / 4 + 1 = 36 and (90 - 20) / 4 + 1 = 18, rounded down.
    const int32_t want[][2] = {{160, 90}, {159, 89}, {79, 44}, {79, 44}, {39, 21}, {39, 21}, {38, 20}, {38, 20}, {36, 18}, {36, 18}};
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(b[i].width, want[i][0]) << i;
        EXPECT_EQ(b[i].height, want[i][1]) << i;
    }
    EXPECT_EQ(b.back().channels, 8);
    std::vector<rvcFaceBlob> r;
    ASSERT_TRUE(face_nets::ShapeBlobs(r, face_nets::Stage2(), 24, 24));
    // Fifteen layers plus the input at index 0, so r[12] is the output of layer 11 counted from 0.
    EXPECT_EQ(r.size(), 15u + 1);
    EXPECT_EQ(r[12].width, 1);
    EXPECT_EQ(r[12].channels, 128);
    EXPECT_EQ(r[13].channels, 2);
    EXPECT_EQ(r[15].channels, 10);
}

}  // namespace
