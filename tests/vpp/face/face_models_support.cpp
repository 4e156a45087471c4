/*
 * Builds hand-made face models and pictures for the detector tests. model_builder lays the tensors
 * of the three stages end to end and turns float values into stored bytes; bright_square uses it
 * to make networks that respond to brightness alone. scoped_model then offers the finished model
 * through a provider function for as long as it lives. The builder must outlive it, since the
 * model only points into the builder's arrays. i420_picture supplies the input.
 */
#include "tests/vpp/face/face_models_support.h"

#include <cmath>
#include <stdexcept>

namespace face_test {
namespace {

using ns_vpp::face_nets::layer_shape;
using ns_vpp::face_nets::op;

// The provider takes no arguments, so the model it returns has to sit in a global, and only one
// scoped_model can be active at a time.
const ns_vpp::rvcFaceModel* g_model = nullptr;
const ns_vpp::rvcFaceModel* provide() { return g_model; }

std::span<const layer_shape> stage(int32_t s) {
    return s == 1 ? ns_vpp::face_nets::Stage1() : s == 2 ? ns_vpp::face_nets::Stage2() : ns_vpp::face_nets::Stage3();
}

// The position of weight index i of a layer in its memory layout.
position weight_position(const layer_shape& s, size_t i) {
    const int32_t k = s.kernel;
    switch (s.kind) {
        // Undoes the index formula from the innermost dimension outwards. With kernel 2, i = 100
        // gives l = 4, c = 12 % 3 = 0, kx = 0, ky = 0 and ob = 1, so output 12, input 0.
        case op::first: {  // [ob][ky][kx][c][l]
            const int32_t l = static_cast<int32_t>(i % 8), c = static_cast<int32_t>(i / 8 % 3);
            const int32_t kx = static_cast<int32_t>(i / 24 % k), ky = static_cast<int32_t>(i / 24 / k % k);
            const int32_t ob = static_cast<int32_t>(i / 24 / k / k);
            return {ob * 8 + l, c, ky, kx};
        }
        case op::depthwise: {  // [cb][ky][kx][l]
            const int32_t l = static_cast<int32_t>(i % 8), kx = static_cast<int32_t>(i / 8 % k);
            const int32_t ky = static_cast<int32_t>(i / 8 / k % k), cb = static_cast<int32_t>(i / 8 / k / k);
            return {cb * 8 + l, cb * 8 + l, ky, kx};
        }
        case op::pointwise: {  // [ob][in][l]
            const int32_t l = static_cast<int32_t>(i % 8), in = static_cast<int32_t>(i / 8 % s.in);
            const int32_t ob = static_cast<int32_t>(i / 8 / s.in);
            return {ob * 8 + l, in, 0, 0};
        }
        case op::dense:
        default:
            return {static_cast<int32_t>(i / s.in), static_cast<int32_t>(i % s.in), 0, 0};
    }
}

}  // namespace

// Byte 128 with offset 128 and scale 1 reads back as 0, so a tensor that is never set is all
// zeros. Layers have two or three tensors, so first_of_layer_ records where each layer begins.
model_builder::model_builder() : bytes(ns_vpp::rvcFaceModel::kParameters, 128) {
    offsets.fill(128.0f);
    scales.fill(1.0f);
    size_t pos = 0;
    for (int32_t s = 1; s <= 3; ++s)
        for (const layer_shape& l : stage(s)) {
            first_of_layer_[s].push_back(static_cast<int32_t>(tensors_.size()));
            const size_t in = l.kind == op::depthwise ? 1 : static_cast<size_t>(l.in);
            const size_t w = static_cast<size_t>(l.out) * in * l.kernel * l.kernel;
            tensors_.push_back({pos, w, l, 0});
            pos += w;
            tensors_.push_back({pos, static_cast<size_t>(l.out), l, 1});
            pos += static_cast<size_t>(l.out);
            if (l.prelu) {
                tensors_.push_back({pos, static_cast<size_t>(l.out), l, 2});
                pos += static_cast<size_t>(l.out);
            }
        }
    if (pos != bytes.size() || tensors_.size() != 104) throw std::logic_error("face model layout");
}

void model_builder::set(int32_t stage_no, int32_t layer, int32_t part, float scale,
                        const std::function<float(const position&)>& value) {
    const int32_t t = first_of_layer_[stage_no][static_cast<size_t>(layer)] + part;
    const tensor& ts = tensors_[static_cast<size_t>(t)];
    // Without this check, asking for the slopes of a mid-table layer that has none would overwrite
    // the next layer's weights.
    if (ts.part != part) throw std::logic_error("no such tensor");
    scales[static_cast<size_t>(t)] = scale;
    for (size_t i = 0; i < ts.count; ++i) {
        const position p = part == 0 ? weight_position(ts.shape, i) : position{static_cast<int32_t>(i), 0, 0, 0};
        // Inverts (q - 128) / scale: with scale 16, 0.0625 becomes 129. A value that would need
        // rounding throws, so the model holds exactly what was asked for. Scale 4 covers -32 to
        // 31.75 in steps of 0.25.
        const float q = 128.0f + value(p) * scale;
        if (q != std::floor(q) || q < 0 || q > 255) throw std::logic_error("value not representable");
        bytes[ts.start + i] = static_cast<uint8_t>(q);
    }
}

// A slope of 1 turns PReLU into the identity; the default slope of 0 would wipe out negative sums.
void model_builder::unit_slopes() {
    for (int32_t s = 1; s <= 3; ++s) {
        const auto shapes = stage(s);
        for (size_t l = 0; l < shapes.size(); ++l)
            if (shapes[l].prelu) set(s, static_cast<int32_t>(l), 2, 1.0f, [](const position&) { return 1.0f; });
    }
}

const ns_vpp::rvcFaceModel& model_builder::model() {
    model_ = {bytes.data(), offsets.data(), scales.data()};
    return model_;
}

// Each network carries the average brightness through to its end: filter taps add up to 1 and
// pointwise layers copy channels. Output 1 of the class layer is then a * brightness + b, and the
// box outputs are constants.
void bright_square(model_builder& m, const square_params& p) {
    m.unit_slopes();
    const float a[4] = {0, p.a1, p.a2, p.a3}, b[4] = {0, p.b1, p.b2, p.b3};
    const std::array<float, 4>* box[4] = {nullptr, &p.box1, &p.box2, &p.box3};
    for (int32_t s = 1; s <= 3; ++s) {
        const auto shapes = stage(s);
        bool class_done = false;
        for (size_t li = 0; li < shapes.size(); ++li) {
            const layer_shape& l = shapes[li];
            const int32_t layer = static_cast<int32_t>(li);
            const bool corners = l.kernel == 3;  // 3 x 3 kernels average their four corners
            auto tap = [corners](const position& q) { return !corners || ((q.ky != 1) && (q.kx != 1)); };
            switch (l.kind) {
                case op::first:
                    // Four taps of 0.0625 + 0.125 + 0.0625 add up to 1, so a flat area keeps its
                    // value when the three planes are equal.
                    m.set(s, layer, 0, 16.0f, [&](const position& q) {
                        return tap(q) ? (q.in == 1 ? 0.125f : 0.0625f) : 0.0f;
                    });
                    break;
                case op::depthwise:
                    m.set(s, layer, 0, 4.0f, [&](const position& q) { return tap(q) ? 0.25f : 0.0f; });
                    break;
                case op::pointwise:
                    if (l.out == 8) {  // stage 1's output layer
                        // Scale 1 stores whole numbers only, so a must be an integer from -128 to
                        // 127, while b and the box may use quarters.
                        m.set(s, layer, 0, 1.0f, [&](const position& q) { return q.out == 1 && q.in == 0 ? a[s] : 0.0f; });
                        m.set(s, layer, 1, 4.0f, [&](const position& q) {
                            return q.out == 1 ? b[s] : (q.out >= 2 && q.out <= 5) ? (*box[s])[q.out - 2] : 0.0f;
                        });
                    } else {
                        m.set(s, layer, 0, 1.0f, [](const position& q) { return q.out == q.in ? 1.0f : 0.0f; });
                    }
                    break;
                case op::dense:
                    if (!class_done) {
                        m.set(s, layer, 0, 1.0f, [&](const position& q) { return q.out == 1 && q.in == 0 ? a[s] : 0.0f; });
                        m.set(s, layer, 1, 4.0f, [&](const position& q) { return q.out == 1 ? b[s] : 0.0f; });
                        class_done = true;
                    } else if (l.out == 4) {
                        // Only the bias is set: with zero weights the box does not depend on the
                        // picture.
                        m.set(s, layer, 1, 4.0f, [&](const position& q) { return (*box[s])[q.out]; });
                    }
                    break;
            }
        }
    }
}

scoped_model::scoped_model(model_builder& m) {
    // The pointer is set before the provider is installed and cleared after it is removed, so an
    // installed provider has a model to return.
    g_model = &m.model();
    ns_vpp::rvcSetFaceModelProvider(provide);
}

scoped_model::~scoped_model() {
    ns_vpp::rvcSetFaceModelProvider(nullptr);
    g_model = nullptr;
}

i420_picture::i420_picture(int32_t width, int32_t height, uint8_t luma)
    : w(width), h(height), y(static_cast<size_t>(width) * height, luma),
      u(static_cast<size_t>(width / 2) * (height / 2), 128), v(u.size(), 128) {
    // desc points into this object's vectors, so they must not be resized while it is in use.
    // Chroma stays at the neutral 128, which makes the picture grey.
    desc.plane[0] = y.data();
    desc.plane[1] = u.data();
    desc.plane[2] = v.data();
    desc.planeSize[0] = static_cast<int32_t>(y.size());
    desc.planeSize[1] = desc.planeSize[2] = static_cast<int32_t>(u.size());
    desc.stride[0] = width;
    desc.stride[1] = desc.stride[2] = width / 2;
    desc.width = desc.cropWidth = width;
    desc.height = desc.cropHeight = height;
    desc.format = ns_util::VIDEOFMT_I420;
}

void i420_picture::fill_rect(int32_t x, int32_t y0, int32_t rw, int32_t rh, uint8_t luma) {
    // Parts of the rectangle outside the picture are dropped.
    for (int32_t r = y0; r < y0 + rh; ++r)
        for (int32_t c = x; c < x + rw; ++c)
            if (r >= 0 && r < h && c >= 0 && c < w) y[static_cast<size_t>(r) * w + c] = luma;
}

}  // namespace face_test
