/*
 * Keeps, copies and compares encoder settings whose layer and temporal rate arrays are reached
 * through pointers. A store points them at its own arrays, and clearing and copying both save and
 * restore them around whole-record assignments, so values move while each record keeps its own
 * storage. The copy makes its checks before the first write, and the comparison reads the rates by
 * content. The size helpers at the end keep no state.
 */
#include "codec/avc/enc_wrapper/enc_params.h"

#include <cmath>

namespace ns_codec {

using ns_util::rvcEncLayerSettings;
using ns_util::rvcEncSettings;

// The layer pointer must be set before Clear, which saves it and puts it back after resetting the
// record.
rvcEncSettingsStore::rvcEncSettingsStore() {
    settings_.layers = layers_.data();
    for (size_t i = 0; i < layers_.size(); ++i) layers_[i].temporal_values = rates_[i].data();
    Clear();
}

void rvcEncSettingsStore::Clear() {
    rvcEncLayerSettings* layers = settings_.layers;
    settings_ = rvcEncSettings{};
    settings_.layers = layers;
    for (size_t i = 0; i < layers_.size(); ++i) {
        layers_[i] = rvcEncLayerSettings{};
        layers_[i].level_idx = static_cast<int8_t>(-1);
        rates_[i].fill(0.0f);
        layers_[i].temporal_values = rates_[i].data();
    }
}

ns_util::rvcResult CopyEncoderParams(rvcEncSettings* destination, const rvcEncSettings* source) {
    if (destination == nullptr || source == nullptr) return pcode::null_record;
    const int32_t n = source->spatial_layer_num;
    if (n < 1 || n > ns_util::rvcMaxSpatialLayers) return pcode::bad_layer_count;
    if (destination->layers == nullptr || source->layers == nullptr) return pcode::no_layer_array;
    for (int32_t i = 0; i < n; ++i) {
        const rvcEncLayerSettings& s = source->layers[i];
        if (s.temporal_layer_num < 1 || s.temporal_layer_num > ns_util::rvcMaxTemporalLayers)
            return pcode::bad_temporal_count;
        if (destination->layers[i].temporal_values == nullptr) return pcode::no_temporal_array;
    }
    // The plain assignment below also overwrites the pointer to the layers, so the destination's
    // own is saved first and put back afterwards.
    rvcEncLayerSettings* layers = destination->layers;
    *destination = *source;
    destination->layers = layers;
    // This runs to the layer maximum, not the source's count, so the destination's array must have
    // that many records.
    for (int32_t i = 0; i < ns_util::rvcMaxSpatialLayers; ++i) {
        float* rates = layers[i].temporal_values;
        if (i < n) {
            const rvcEncLayerSettings& s = source->layers[i];
            layers[i] = s;
            layers[i].temporal_values = rates;
            // The whole rate array is written: rates past the layer's count, or all of them when
            // the source has no list, become 0, so no old rate survives.
            for (int32_t t = 0; t < ns_util::rvcMaxTemporalLayers; ++t)
                rates[t] = (s.temporal_values != nullptr && t < s.temporal_layer_num) ? s.temporal_values[t] : 0.0f;
        } else {
            layers[i] = rvcEncLayerSettings{};
            layers[i].temporal_values = rates;
        }
    }
    return 0;
}

namespace {
bool FloatDiffers(float a, float b) { return std::isnan(a) || std::isnan(b) || a != b; }
}  // namespace

int32_t EncoderParamsDiffer(const rvcEncSettings& a, const rvcEncSettings& b) {
    if (FloatDiffers(a.frame_rate, b.frame_rate) || FloatDiffers(a.min_frame_rate, b.min_frame_rate)) return 1;
    if (a.connect_mode != b.connect_mode || a.source_level != b.source_level ||
        a.source_level_word != b.source_level_word || a.preproc_level != b.preproc_level ||
        a.spatial_layer_num != b.spatial_layer_num)
        return 1;
    // The counts are equal by now; when they are out of range the layers are not read and the
    // header words alone decide.
    if (a.spatial_layer_num < 1 || a.spatial_layer_num > ns_util::rvcMaxSpatialLayers) return 0;
    if (a.layers == nullptr || b.layers == nullptr) return a.layers != b.layers ? 1 : 0;
    for (int32_t i = 0; i < a.spatial_layer_num; ++i) {
        const rvcEncLayerSettings& x = a.layers[i];
        const rvcEncLayerSettings& y = b.layers[i];
        if (FloatDiffers(x.frame_rate, y.frame_rate) || x.temporal_layer_num != y.temporal_layer_num) return 1;
        // The cap keeps a larger count from reading past the rates; a count below 1 compares none.
        // A missing list reads as zeros and so equals a list of zeros.
        const int32_t t = x.temporal_layer_num < ns_util::rvcMaxTemporalLayers ? x.temporal_layer_num
                                                                               : ns_util::rvcMaxTemporalLayers;
        for (int32_t k = 0; k < t; ++k) {
            const float fx = x.temporal_values ? x.temporal_values[k] : 0.0f;
            const float fy = y.temporal_values ? y.temporal_values[k] : 0.0f;
            if (FloatDiffers(fx, fy)) return 1;
        }
        if (x.target_width != y.target_width || x.target_height != y.target_height || x.codec_mode != y.codec_mode ||
            x.profile_idx != y.profile_idx || x.level_idx != y.level_idx || x.custom_max_mbps != y.custom_max_mbps ||
            x.max_static_mbps != y.max_static_mbps || x.tools_control_flag != y.tools_control_flag ||
            x.bitrate != y.bitrate || x.fixqp != y.fixqp || x.qos_level != y.qos_level ||
            x.complexity_level != y.complexity_level || x.entropy_coding_mode != y.entropy_coding_mode ||
            x.ra_period != y.ra_period || x.ra_type != y.ra_type || x.ra_fixqp != y.ra_fixqp ||
            x.ref_frame_num != y.ref_frame_num || x.single_ref_used != y.single_ref_used ||
            x.long_term_ref_enabled != y.long_term_ref_enabled || x.slice_bytes != y.slice_bytes ||
            x.slice_num != y.slice_num || x.thread_num != y.thread_num)
            return 1;
    }
    return 0;
}

int32_t CompareAlignedSizes(int32_t aw, int32_t ah, int32_t bw, int32_t bh) {
    // 1920 x 1080 and 1920 x 1088 both round to 1920 x 1088 and give 0. Different shapes of equal
    // area, such as 16 x 32 and 32 x 16, give 1 in either order. The areas are multiplied in 64
    // bits.
    const int64_t w1 = Align16(aw), h1 = Align16(ah), w2 = Align16(bw), h2 = Align16(bh);
    if (w1 == w2 && h1 == h2) return 0;
    return w1 * h1 < w2 * h2 ? -1 : 1;
}

int32_t Log2Floor(int32_t n) {
    if (n <= 0) return 0x7fffffff;
    // Each halving counts one: 20 goes to 10, 5, 2, 1 and gives 4.
    int32_t k = 0;
    while (n > 1) {
        n >>= 1;
        ++k;
    }
    return k;
}

}  // namespace ns_codec
