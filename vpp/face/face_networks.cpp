/*
 * Builds the three networks from constant shape tables, turns the model's bytes into float
 * parameters, and runs the forward passes over activation blobs. BuildNetworks has to come first,
 * then ShapeBlobs for the input size, then a Forward call, which trusts both to have used the same
 * stage's table. In a pass, layer j of the trunk reads blob j and writes blob j + 1, and the heads
 * all read the last trunk blob. The layer functions only work out pointers and strides; the
 * arithmetic happens in the kernel table passed in.
 */
#include "vpp/face/face_networks.h"

#include "codec/util/aligned_memory.h"

#include <algorithm>
#include <utility>

namespace ns_vpp {

// bias and slopes point into the weights block, so this one call releases all three.
rvcFaceLayer::~rvcFaceLayer() { ns_util::rvcAlignedFree(weights); }

// Taking the source's weights pointer leaves one owner. The block itself does not move, so the
// copied bias and slopes pointers still hold.
rvcFaceLayer::rvcFaceLayer(rvcFaceLayer&& o) noexcept
    : weights(std::exchange(o.weights, nullptr)), bias(o.bias), slopes(o.slopes), in_channels(o.in_channels),
      out_channels(o.out_channels), kernel(o.kernel), stride(o.stride), weight_bytes(o.weight_bytes),
      bias_bytes(o.bias_bytes), slope_bytes(o.slope_bytes), total_bytes(o.total_bytes) {}

rvcFaceBlob::~rvcFaceBlob() { ns_util::rvcAlignedFree(data); }

rvcFaceBlob::rvcFaceBlob(rvcFaceBlob&& o) noexcept
    : data(std::exchange(o.data, nullptr)), width(o.width), height(o.height), channels(o.channels),
      capacity(std::exchange(o.capacity, 0)) {}

// Growing replaces the block and drops its old contents; a smaller shape keeps both block and
// capacity. The 32-byte minimum gives even an empty shape a data pointer. After a failed
// allocation the capacity is 0 and data null, so the next call tries again, though the new
// dimensions are already set.
bool rvcFaceBlob::Shape(int32_t w, int32_t h, int32_t c) {
    width = std::max(w, 0);
    height = std::max(h, 0);
    channels = c;
    const int64_t bytes = int64_t{width} * height * c * 4;
    if (bytes > capacity || !data) {
        ns_util::rvcAlignedFree(data);
        data = static_cast<float*>(ns_util::rvcAlignedCalloc(static_cast<size_t>(std::max<int64_t>(bytes, 32)),
                                                             ns_util::rvcTag(0x23B1)));
        capacity = data ? std::max<int64_t>(bytes, 32) : 0;
        if (!data) return false;
    }
    return true;
}

namespace face_nets {
namespace {

using enum op;

// Columns are kind, kernel, stride, inputs, outputs, PReLU, and each row's inputs equal the
// outputs of the row before. A 20 x 20 input shrinks to 19, 9, 4, 3 and finally 1, so it yields a
// single output cell.
constexpr layer_shape kStage1[] = {
    {first, 2, 1, 3, 16, true},     {depthwise, 3, 2, 16, 16, true}, {pointwise, 1, 1, 16, 16, true},
    {depthwise, 3, 2, 16, 16, true}, {pointwise, 1, 1, 16, 32, true}, {depthwise, 2, 1, 32, 32, true},
    {pointwise, 1, 1, 32, 32, true}, {depthwise, 3, 1, 32, 32, true}, {pointwise, 1, 1, 32, 8, false},
};

// The trunk takes a 24 x 24 crop through 22, 21, 10, 9, 4 and 3 down to 1 x 1 x 128, which is why
// the dense rows have 128 inputs. ForwardStage2 has the trunk length 12 written in, so the two
// change together.
constexpr layer_shape kStage2[] = {
    {first, 3, 1, 3, 32, true},       {depthwise, 2, 1, 32, 32, true},   {pointwise, 1, 1, 32, 32, true},
    {depthwise, 3, 2, 32, 32, true},  {pointwise, 1, 1, 32, 32, true},   {depthwise, 2, 1, 32, 32, true},
    {pointwise, 1, 1, 32, 64, true},  {depthwise, 3, 2, 64, 64, true},   {pointwise, 1, 1, 64, 64, true},
    {depthwise, 2, 1, 64, 64, true},  {pointwise, 1, 1, 64, 128, true},  {depthwise, 3, 1, 128, 128, true},
    {dense, 1, 1, 128, 2, false},     {dense, 1, 1, 128, 4, false},      {dense, 1, 1, 128, 10, false},
};

// Here 48 x 48 goes through 47, 23, 11, 5 and 3 to 1 x 1 x 256; ForwardStage3 relies on the 10
// trunk rows.
constexpr layer_shape kStage3[] = {
    {first, 2, 1, 3, 32, true},        {depthwise, 3, 2, 32, 32, true},   {pointwise, 1, 1, 32, 64, true},
    {depthwise, 3, 2, 64, 64, true},   {pointwise, 1, 1, 64, 64, true},   {depthwise, 3, 2, 64, 64, true},
    {pointwise, 1, 1, 64, 128, true},  {depthwise, 3, 1, 128, 128, true}, {pointwise, 1, 1, 128, 256, true},
    {depthwise, 3, 1, 256, 256, true}, {dense, 1, 1, 256, 2, false},      {dense, 1, 1, 256, 4, false},
    {dense, 1, 1, 256, 10, false},
};

// A depthwise output has weights for one input channel only. The 1 stored here sizes the weight
// block and later tells trunk() that the layer is depthwise.
int32_t layer_inputs(const layer_shape& s) {
    return s.kind == depthwise ? 1 : s.in;  // a first convolution's in is 3
}

rvcResult build(std::vector<rvcFaceLayer>& list, std::span<const layer_shape> shapes, int64_t& total) {
    list.reserve(shapes.size());
    for (const layer_shape& s : shapes) {
        list.emplace_back();
        if (rvcResult rc = InitLayer(list.back(), s.out, layer_inputs(s), s.kernel, s.stride, s.prelu)) return rc;
        total += list.back().total_bytes;
    }
    return 0;
}

// Dequantises the tensors of one list from the model, starting at byte
// `pos` and tensor `t`.
void fill(std::vector<rvcFaceLayer>& list, const rvcFaceModel& model, int64_t& pos, int32_t& t) {
    // One model byte becomes one 4-byte float, hence bytes / 4 steps. With offset 128 and scale 4,
    // byte 130 gives (130 - 128) / 4 = 0.5. pos and t are the caller's, so the next list carries
    // on where this one stops.
    auto tensor = [&](float* dst, int64_t bytes) {
        const float offset = model.offsets[t], scale = model.scales[t];
        for (int64_t i = 0; i < bytes / 4; ++i) dst[i] = (static_cast<float>(model.bytes[pos + i]) - offset) / scale;
        pos += bytes / 4;
        ++t;
    };
    for (rvcFaceLayer& l : list) {
        tensor(l.weights, l.weight_bytes);
        tensor(l.bias, l.bias_bytes);
        // A layer without slopes uses up no offset and scale pair.
        if (l.slopes) tensor(l.slopes, l.slope_bytes);
    }
}

const kernels::face::conv_fn& first_slot(const kernels::face::table& k, int32_t kernel) {
    return kernel == 2 ? k.first2 : k.first3;
}

}  // namespace

std::span<const layer_shape> Stage1() { return kStage1; }
std::span<const layer_shape> Stage2() { return kStage2; }
std::span<const layer_shape> Stage3() { return kStage3; }

// One block holds weights, bias and slopes in that order. The first layer of stage 1 needs 16 * 3
// * 2 * 2 * 4 = 768 bytes of weights and 64 each for bias and slopes, 896 in total; the 32 extra
// bytes allocated are not counted in total_bytes.
rvcResult InitLayer(rvcFaceLayer& layer, int32_t out, int32_t in, int32_t k, int32_t stride, bool slopes) {
    layer.in_channels = in;
    layer.out_channels = out;
    layer.kernel = k;
    layer.stride = stride;
    layer.weight_bytes = int64_t{out} * in * k * k * 4;
    layer.bias_bytes = int64_t{out} * 4;
    layer.slope_bytes = slopes ? int64_t{out} * 4 : 0;
    layer.total_bytes = layer.weight_bytes + layer.bias_bytes + layer.slope_bytes;
    ns_util::rvcAlignedFree(layer.weights);
    layer.weights = static_cast<float*>(
        ns_util::rvcAlignedCalloc(static_cast<size_t>(layer.total_bytes + 32), ns_util::rvcTag(0x23B0)));
    layer.bias = layer.slopes = nullptr;
    if (!layer.weights) return kLayerAlloc;
    layer.bias = layer.weights + layer.weight_bytes / 4;
    if (slopes) layer.slopes = layer.bias + layer.bias_bytes / 4;
    return 0;
}

rvcResult BuildNetworks(std::vector<rvcFaceLayer>& pnet, std::vector<rvcFaceLayer>& rnet,
                        std::vector<rvcFaceLayer>& onet, const rvcFaceModel& model, int64_t expected_total) {
    if (!pnet.empty() || !rnet.empty() || !onet.empty()) return 0;
    int64_t total = 0;
    if (rvcResult rc = build(pnet, kStage1, total)) return rc;
    if (rvcResult rc = build(rnet, kStage2, total)) return rc;
    if (rvcResult rc = build(onet, kStage3, total)) return rc;
    // Checked before any model byte is read: 341024 bytes are 85256 floats, exactly the number of
    // bytes fill() then takes from the model.
    if (total != expected_total) return kBadTotal;
    int64_t pos = 0;
    int32_t t = 0;
    fill(pnet, model, pos, t);
    fill(rnet, model, pos, t);
    fill(onet, model, pos, t);
    return 0;
}

bool ShapeBlobs(std::vector<rvcFaceBlob>& blobs, std::span<const layer_shape> shapes, int32_t w, int32_t h) {
    size_t trunk = 0;
    while (trunk < shapes.size() && shapes[trunk].kind != dense) ++trunk;
    const size_t heads = shapes.size() - trunk;
    blobs.resize(1 + trunk + heads);
    if (!blobs[0].Shape(w, h, 3)) return false;
    for (size_t j = 0; j < trunk; ++j) {
        const layer_shape& s = shapes[j];
        w = std::max(0, (w - s.kernel) / s.stride + 1);
        h = std::max(0, (h - s.kernel) / s.stride + 1);
        // Division truncates towards zero, so the formula alone is wrong for small inputs: width 2
        // with kernel 3 and stride 2 gives -1 / 2 + 1 = 1. One side that is too short empties
        // both, and every later trunk blob then comes out empty too.
        if (blobs[j].width < s.kernel || blobs[j].height < s.kernel) w = h = 0;
        if (!blobs[j + 1].Shape(w, h, s.out)) return false;
    }
    for (size_t j = trunk; j < shapes.size(); ++j)
        if (!blobs[j + 1].Shape(1, 1, shapes[j].out)) return false;
    return true;
}

void ConvFirst(const kernels::face::table& k, const rvcFaceLayer& layer, const rvcFaceBlob& in, rvcFaceBlob& out) {
    // first_slot answers the 3 x 3 kernel for anything but 2, so other sizes have to stop here;
    // the output is then left as it was.
    if (layer.kernel != 2 && layer.kernel != 3) return;
    const kernels::face::conv_fn f = first_slot(k, layer.kernel);
    const int64_t plane = int64_t{in.width} * in.height;
    const int64_t out_block = int64_t{out.width} * out.height * 8;
    for (int32_t g = 0; g < layer.out_channels / 16; ++g) {
        for (int32_t y = 0; y < out.height; ++y) {
            rvcFaceConvArgs a{};
            a.input = in.data + int64_t{y} * layer.stride * in.width;
            a.output = out.data + 2 * g * out_block + int64_t{y} * out.width * 8;
            // A group covers two weight blocks of 8 channels. For a 3 x 3 kernel, group 1 starts 2
            // * 3 * 3 * 3 * 8 = 432 floats in.
            a.weights = layer.weights + int64_t{2 * g} * layer.kernel * layer.kernel * 3 * 8;
            a.bias = layer.bias + 16 * g;
            a.spare = 48;
            a.out_block_bytes = out_block * 4;
            a.weight_step_bytes = int64_t{layer.kernel} * layer.kernel * 3 * 32;
            a.in_row_bytes = int64_t{in.width} * 4;
            a.groups = out.width / 2;
            a.leftover = out.width % 2;
            a.in_plane_bytes = plane * 4;
            a.slopes = layer.slopes + 16 * g;
            a.layer = &layer;
            f(&a);
        }
    }
}

void ConvDepthwise(const kernels::face::table& k, const rvcFaceLayer& layer, const rvcFaceBlob& in,
                   rvcFaceBlob& out) {
    kernels::face::conv_fn f = nullptr;
    if (layer.kernel == 3 && layer.stride == 2) f = k.depth3s2;
    else if (layer.kernel == 3 && layer.stride == 1) f = k.depth3s1;
    else if (layer.kernel == 2 && layer.stride == 1) f = k.depth2s1;
    if (!f) return;
    const int64_t in_block = int64_t{in.width} * in.height * 8;
    const int64_t out_block = int64_t{out.width} * out.height * 8;
    for (int32_t g = 0; g < layer.out_channels / 16; ++g) {
        for (int32_t y = 0; y < out.height; ++y) {
            rvcFaceConvArgs a{};
            // Group g reads input blocks 2g and 2g + 1 and writes the output blocks of the same
            // numbers, since channels do not mix here.
            a.input = in.data + 2 * g * in_block + int64_t{y} * layer.stride * in.width * 8;
            a.output = out.data + 2 * g * out_block + int64_t{y} * out.width * 8;
            a.weights = layer.weights + int64_t{2 * g} * layer.kernel * layer.kernel * 8;
            a.bias = layer.bias + 16 * g;
            a.out_block_bytes = out_block * 4;
            a.weight_step_bytes = int64_t{layer.kernel} * layer.kernel * 32;
            a.in_row_bytes = int64_t{in.width} * 8 * 4;
            a.groups = out.width / 3;
            a.leftover = out.width % 3;
            a.in_plane_bytes = in_block * 4;
            a.slopes = layer.slopes + 16 * g;
            a.layer = &layer;
            f(&a);
        }
    }
}

void ConvPointwise(const kernels::face::table& k, const rvcFaceLayer& layer, const rvcFaceBlob& in,
                   rvcFaceBlob& out) {
    const int64_t pixels = int64_t{in.width} * in.height;
    rvcFacePointwiseArgs a{};
    a.input = in.data;
    a.pixels = pixels;
    a.in_channels = layer.in_channels;
    a.flags = 0x300;
    a.in_block_bytes = pixels * 32;
    a.out_block_bytes = pixels * 32;
    a.weight_step_bytes = int64_t{layer.in_channels} * 32;
    a.layer = &layer;
    // Eight outputs would make zero groups of 16 in the loop below, so this layer needs its own
    // call.
    if (layer.out_channels == 8) {
        a.weights = layer.weights;
        a.output = out.data;
        a.bias = layer.bias;
        a.slopes = layer.slopes;
        k.pointwise8(&a);
        return;
    }
    for (int32_t g = 0; g < layer.out_channels / 16; ++g) {
        a.weights = layer.weights + int64_t{2 * g} * layer.in_channels * 8;
        a.output = out.data + 2 * g * pixels * 8;
        a.bias = layer.bias + 16 * g;
        a.slopes = layer.slopes + 16 * g;
        k.pointwise(&a);
    }
}

// Reads the input as a flat vector, which fits the blob layout only at 1 x 1, where the blocks of
// 8 follow each other without other pixels between.
void Dense(const kernels::face::table& k, const rvcFaceLayer& layer, const rvcFaceBlob& in, rvcFaceBlob& out) {
    rvcFaceDenseArgs a{};
    a.input = in.data;
    a.output = out.data;
    a.weights = layer.weights;
    a.bias = layer.bias;
    a.bias_flag = 0;
    a.row_bytes = int64_t{layer.in_channels} * 4;
    a.in_eighths = layer.in_channels / 8;
    a.out_triples = layer.out_channels / 3;
    a.out_leftover = layer.out_channels % 3;
    a.out_eighths = layer.out_channels / 8;
    k.dense(&a);
    // The kernel was told to leave the bias out (bias_flag 0); setting that flag as well would add
    // it twice.
    for (int32_t i = 0; i < layer.out_channels; ++i) out.data[i] = out.data[i] + layer.bias[i];
}

namespace {

// Layers first .. last - 1 of a trunk, blob by blob.
void trunk(const kernels::face::table& k, const std::vector<rvcFaceLayer>& net, std::vector<rvcFaceBlob>& b,
           size_t last) {
    ConvFirst(k, net[0], b[0], b[1]);
    for (size_t j = 1; j < last; ++j) {
        // Stops at the first empty blob; the ones after it keep whatever data they held.
        if (b[j].width <= 0 || b[j].height <= 0) return;
        if (net[j].in_channels == 1) ConvDepthwise(k, net[j], b[j], b[j + 1]);
        else ConvPointwise(k, net[j], b[j], b[j + 1]);
    }
}

}  // namespace

void ForwardStage1(const kernels::face::table& k, const std::vector<rvcFaceLayer>& net, std::vector<rvcFaceBlob>& b) {
    if (b[1].width <= 0 || b[1].height <= 0) return;
    trunk(k, net, b, 9);
}

// The crop must shrink to 1 x 1 in b[12], as a 24 x 24 one does. Both heads read that blob and
// write their own, so their order does not matter.
void ForwardStage2(const kernels::face::table& k, const std::vector<rvcFaceLayer>& net, std::vector<rvcFaceBlob>& b) {
    trunk(k, net, b, 12);
    Dense(k, net[12], b[12], b[13]);
    Dense(k, net[13], b[12], b[14]);
}

void ForwardStage3(const kernels::face::table& k, const std::vector<rvcFaceLayer>& net, std::vector<rvcFaceBlob>& b) {
    trunk(k, net, b, 10);
    Dense(k, net[10], b[10], b[11]);
    Dense(k, net[11], b[10], b[12]);
}

}  // namespace face_nets
}  // namespace ns_vpp
