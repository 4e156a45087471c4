// The encoder parameter record (ns_util::rvcEncSettings) as the encoder keeps
// it: a copy with storage of its own, the checked copy between records, their
// comparison, and two small size helpers.
//
// Threads: plain data; used by the encoder's driving thread.
#pragma once

#include <array>
#include <cstdint>

#include "codec/util/encoder_api.h"
#include "codec/util/result.h"

namespace ns_codec {

// A settings record that owns its five layer records and five temporal rates
// per layer (the layers and temporal pointers point into the object itself,
// so it is neither copied nor moved).
class rvcEncSettingsStore {
public:
    rvcEncSettingsStore();
    rvcEncSettingsStore(const rvcEncSettingsStore&) = delete;
    rvcEncSettingsStore& operator=(const rvcEncSettingsStore&) = delete;

    ns_util::rvcEncSettings& get() { return settings_; }
    const ns_util::rvcEncSettings& get() const { return settings_; }
    ns_util::rvcEncLayerSettings& layer(int32_t i) { return layers_[static_cast<size_t>(i)]; }
    const ns_util::rvcEncLayerSettings& layer(int32_t i) const { return layers_[static_cast<size_t>(i)]; }
    // Every field 0 (level index 255 as "not given"), storage kept.
    void Clear();

private:
    ns_util::rvcEncSettings settings_;
    std::array<ns_util::rvcEncLayerSettings, ns_util::rvcMaxSpatialLayers> layers_;
    std::array<std::array<float, ns_util::rvcMaxTemporalLayers>, ns_util::rvcMaxSpatialLayers> rates_{};
};

namespace pcode {
inline constexpr ns_util::rvcResult C(uint32_t p) { return static_cast<ns_util::rvcResult>(p); }
inline constexpr ns_util::rvcResult bad_layer_count = C(0xFF82FFB3);
inline constexpr ns_util::rvcResult no_layer_array = C(0xFF7FFFBF);
inline constexpr ns_util::rvcResult bad_temporal_count = C(0xFF7AFFAC);
inline constexpr ns_util::rvcResult no_temporal_array = C(0xFF77FFBF);
inline constexpr ns_util::rvcResult null_record = C(0xFF74FFBF);
}  // namespace pcode

// Checks, then copies the header and each layer field by field (temporal
// rates by content into the destination's arrays); destination layers past
// the source's count are cleared except their temporal pointer. The
// destination is unchanged on failure.
ns_util::rvcResult CopyEncoderParams(ns_util::rvcEncSettings* destination, const ns_util::rvcEncSettings* source);
// 1 when the records differ (any NaN rate counts as a difference), else 0.
int32_t EncoderParamsDiffer(const ns_util::rvcEncSettings& a, const ns_util::rvcEncSettings& b);
// 0 when both sizes rounded up to 16 are equal, -1 when a's rounded area is smaller, else 1.
int32_t CompareAlignedSizes(int32_t aw, int32_t ah, int32_t bw, int32_t bh);
// floor(log2 n) for n >= 1; 0x7fffffff for n <= 0.
int32_t Log2Floor(int32_t n);

inline int32_t Align16(int32_t v) { return (v + 15) & ~15; }
inline int32_t Even(int32_t v) { return (v + 1) & ~1; }

}  // namespace ns_codec
