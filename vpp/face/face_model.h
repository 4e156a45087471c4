// The face detector's model: the quantised parameters of its three
// networks (face_networks.h) and where they come from.
//
// No trained model ships with the program. The built-in table has the exact
// layout and every value 0 (bytes 0, offsets 0, scales 1), so every network
// answers the score 0.5 and nothing passes stage 1. A build may embed a
// trained table of the same layout instead (VANTOR_FACE_MODEL, see
// vpp/CMakeLists.txt; size and scales are checked when it is embedded), and
// tests hand the detector models of their own through the provider.
#pragma once

#include <cstdint>

namespace ns_vpp {

struct rvcFaceModel {
    static constexpr int32_t kParameters = 85256;
    static constexpr int32_t kTensors = 104;
    // The file form the build embeds: the bytes, then the offsets, then the
    // scales, floats little-endian.
    static constexpr int32_t kFileBytes = kParameters + 2 * kTensors * 4;

    const uint8_t* bytes;  // kParameters
    const float* offsets;  // kTensors
    const float* scales;   // kTensors
};

// The model built into the program.
const rvcFaceModel& rvcBuiltInFaceModel();
// True when the built-in model is a trained table, false for the all-zero
// stand-in.
bool rvcBuiltInFaceModelIsTrained();

// Where a new detector takes its model from; by default the built-in one.
// A provider answers a model that outlives every detector built with it.
using rvcFaceModelProvider = const rvcFaceModel* (*)();
// Installs a provider for detectors made from now on (null: the built-in
// model). Tests only; not thread-safe against detectors being created.
void rvcSetFaceModelProvider(rvcFaceModelProvider provider);
const rvcFaceModel& rvcCurrentFaceModel();

}  // namespace ns_vpp
