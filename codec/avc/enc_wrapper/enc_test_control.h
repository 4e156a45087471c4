// The encoder's test control: the values the encoder's test commands store
// (a switch, two per-layer override arrays, a test word) and the per-layer
// records the sessions hand to the pre-processing and the core.
//
// Threads: owned by the encoder wrapper and used from its driving thread;
// sessions of several layers only read it while a picture is encoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/util/result.h"

namespace ns_codec {

class rvcCEncTestControl {
public:
    static constexpr int32_t kLayers = 5;

    rvcCEncTestControl(int32_t instance, int32_t profile) : instance_(instance), profile_(profile) {}

    void SetSwitch(int32_t v) { switch_ = v; }
    int32_t switch_value() const { return switch_; }
    void SetStoredValue(int32_t v) { stored_ = v; }
    int32_t stored_value() const { return stored_; }
    void SetTestWord(int32_t v) { test_word_ = v; }
    int32_t test_word() const { return test_word_; }
    // Element `index` of the first or second per-layer override array; false
    // (nothing stored) for an index outside 0..4.
    bool SetOverride(int32_t array, int32_t index, int32_t value);
    int32_t override_value(int32_t array, int32_t index) const;
    // Clears the per-picture block at the start of every Encode.
    void ClearPictureBlock() { picture_block_.fill(0); }
    int32_t profile() const { return profile_; }
    int32_t instance() const { return instance_; }

private:
    int32_t instance_;
    int32_t profile_;
    int32_t switch_ = 0;
    int32_t stored_ = 0;
    int32_t test_word_ = 0;
    std::array<std::array<int32_t, kLayers>, 2> overrides_{};
    std::array<int32_t, kLayers> picture_block_{};
};

}  // namespace ns_codec
