// Hand-built face models for the detector's tests. Every value is exactly
// representable: a byte, the offset 128 and a power-of-two scale.
//
// The "bright-square" model: every trunk layer averages (first convolution
// over the three colour planes, depthwise layers over their window, weights
// summing to 1; pointwise layers pass channels through; PReLU slopes 1), so
// each output cell carries the weighted mean brightness b of its window, in
// -1..1 (255 gives 255/256). Each stage's class logit is A x b + B, and the
// box offsets are constants.
#pragma once

#include "codec/util/picture_desc.h"
#include "vpp/face/face_model.h"
#include "vpp/face/face_networks.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace face_test {

// The semantic position of a value of a tensor: output channel, input
// channel (or the channel itself for depthwise layers), kernel row, column.
struct position {
    int32_t out, in, ky, kx;
};

class model_builder {
public:
    model_builder();
    // Sets a tensor (part 0 weights, 1 bias, 2 slopes) of layer `layer` of
    // stage 1..3 from a value per position; values must be exact with the
    // scale.
    void set(int32_t stage, int32_t layer, int32_t part, float scale, const std::function<float(const position&)>& value);
    // Every layer's slopes 1.
    void unit_slopes();
    const ns_vpp::rvcFaceModel& model();

    std::vector<uint8_t> bytes;
    std::array<float, 104> offsets{}, scales{};

private:
    struct tensor {
        size_t start, count;
        ns_vpp::face_nets::layer_shape shape;
        int32_t part;
    };
    std::vector<tensor> tensors_;
    std::vector<int32_t> first_of_layer_[4];
    ns_vpp::rvcFaceModel model_{};
};

struct square_params {
    // Stage 1 is strict by default: it passes only windows whose every
    // sampled pixel is white (255 / 256 gives the score 0.608, just above
    // its threshold 0.6). Stages 2 and 3 pass a crop that is mostly white
    // (mean brightness above about 0.8 and 0.84): the crop of an inclusive
    // box takes one dark column and row beyond the square.
    float a1 = 16, b1 = -15.5f;           // stage 1: logit = a1 x b + b1
    float a2 = 16, b2 = -12;              // stage 2
    float a3 = 16, b3 = -12;              // stage 3
    std::array<float, 4> box1{}, box2{}, box3{};  // box offsets of each stage
};
void bright_square(model_builder& m, const square_params& p);

// Installs a model for detectors made while the object lives.
class scoped_model {
public:
    explicit scoped_model(model_builder& m);
    ~scoped_model();
};

// I420 picture with its own planes.
struct i420_picture {
    int32_t w, h;
    std::vector<uint8_t> y, u, v;
    ns_util::rvcVppPicDesc desc{};
    i420_picture(int32_t width, int32_t height, uint8_t luma);
    void fill_rect(int32_t x, int32_t y0, int32_t rw, int32_t rh, uint8_t luma);
};

}  // namespace face_test
