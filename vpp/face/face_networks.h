// The three networks of the face detector's cascade: their layers, the
// quantised model table they are filled from, their activation tensors
// (blobs) and the forward passes through the kernel table (face_kernels.h).
//
//   stage 1 (proposals)  9 layers, any input of at least 20 x 20; each output
//                        cell scores a 20 x 20 window, cells 4 pixels apart
//   stage 2 (refinement) 15 layers on 24 x 24 crops
//   stage 3 (output)     13 layers on 48 x 48 crops
//
// A model is 85256 bytes (one a parameter: network by network, layer by
// layer, weights then bias then slopes) and 104 pairs of offset and scale,
// one pair a tensor: value = (byte - offset) / scale.
//
// Threads: the layers are built by the detector's thread and only read while
// the stages run; a blob belongs to one job.
#pragma once

#include "codec/util/result.h"
#include "vpp/face/face_kernels.h"
#include "vpp/face/face_model.h"

#include <cstdint>
#include <span>
#include <vector>

namespace ns_vpp {

using ns_util::rvcResult;

struct rvcFaceLayer {
    float* weights = nullptr;  // owned block holding weights, bias and slopes
    float* bias = nullptr;
    float* slopes = nullptr;   // null for output layers
    int32_t in_channels = 0;   // 3 first convolution, 1 depthwise, else inputs
    int32_t out_channels = 0;
    int32_t kernel = 0;
    int32_t stride = 0;
    int64_t weight_bytes = 0;
    int64_t bias_bytes = 0;
    int64_t slope_bytes = 0;
    int64_t total_bytes = 0;

    rvcFaceLayer() = default;
    ~rvcFaceLayer();
    rvcFaceLayer(rvcFaceLayer&& other) noexcept;
    rvcFaceLayer& operator=(rvcFaceLayer&&) = delete;
    rvcFaceLayer(const rvcFaceLayer&) = delete;
};

// One activation tensor: planar for 3 channels, else blocks of 8 channels.
struct rvcFaceBlob {
    float* data = nullptr;  // owned, 32-byte aligned
    int32_t width = 0, height = 0, channels = 0;
    int64_t capacity = 0;   // bytes; grows, never shrinks

    rvcFaceBlob() = default;
    ~rvcFaceBlob();
    rvcFaceBlob(rvcFaceBlob&& other) noexcept;
    rvcFaceBlob& operator=(rvcFaceBlob&&) = delete;
    rvcFaceBlob(const rvcFaceBlob&) = delete;
    // Sets the shape and grows the data when it does not fit; false when the
    // allocation fails.
    bool Shape(int32_t w, int32_t h, int32_t c);
};

namespace face_nets {

inline constexpr rvcResult kLayerAlloc = static_cast<rvcResult>(0xF9DDFFEFu);
inline constexpr rvcResult kBadTotal = static_cast<rvcResult>(0xFA25FFF6u);

enum class op : int32_t { first, depthwise, pointwise, dense };

struct layer_shape {
    op kind;
    int32_t kernel, stride, in, out;
    bool prelu;
};

// The three networks in table order.
std::span<const layer_shape> Stage1();
std::span<const layer_shape> Stage2();
std::span<const layer_shape> Stage3();

inline constexpr int64_t kTotalLayerBytes = 341024;

// Fills `layer` with a shape and a fresh block (the old block is freed).
rvcResult InitLayer(rvcFaceLayer& layer, int32_t out, int32_t in, int32_t k, int32_t stride, bool slopes);

// Builds the three layer lists from their shapes and fills them from the
// model; nothing when any list is non-empty. `expected_total` is the byte
// total the layers must come to (kTotalLayerBytes; a test may ask for
// another to see the refusal).
rvcResult BuildNetworks(std::vector<rvcFaceLayer>& pnet, std::vector<rvcFaceLayer>& rnet,
                        std::vector<rvcFaceLayer>& onet, const rvcFaceModel& model,
                        int64_t expected_total = kTotalLayerBytes);

// Shapes the blobs of a network for an input of w x h: blob 0 (3 channels),
// one blob per trunk layer, and for the networks with heads one 1 x 1 blob
// per head. False when an allocation fails.
bool ShapeBlobs(std::vector<rvcFaceBlob>& blobs, std::span<const layer_shape> shapes, int32_t w, int32_t h);

// The layer operations (one kernel call per row and group of 16 channels,
// per group of 16 outputs, or per layer).
void ConvFirst(const kernels::face::table& k, const rvcFaceLayer& layer, const rvcFaceBlob& in, rvcFaceBlob& out);
void ConvDepthwise(const kernels::face::table& k, const rvcFaceLayer& layer, const rvcFaceBlob& in,
                   rvcFaceBlob& out);
void ConvPointwise(const kernels::face::table& k, const rvcFaceLayer& layer, const rvcFaceBlob& in,
                   rvcFaceBlob& out);
void Dense(const kernels::face::table& k, const rvcFaceLayer& layer, const rvcFaceBlob& in, rvcFaceBlob& out);

// Forward passes over blobs shaped by ShapeBlobs.
void ForwardStage1(const kernels::face::table& k, const std::vector<rvcFaceLayer>& net, std::vector<rvcFaceBlob>& b);
void ForwardStage2(const kernels::face::table& k, const std::vector<rvcFaceLayer>& net, std::vector<rvcFaceBlob>& b);
void ForwardStage3(const kernels::face::table& k, const std::vector<rvcFaceLayer>& net, std::vector<rvcFaceBlob>& b);

}  // namespace face_nets
}  // namespace ns_vpp
