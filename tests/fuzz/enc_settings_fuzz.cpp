// libFuzzer target for the encode configuration: a settings record (SetParam
// 1) and a frame input (PrepareFrame) built from the bytes, then the
// derivation. Nothing may read outside the records or leave invalid settings
// in force: after a refused record the previous valid one still applies.
// Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/avc/enc_wrapper/encode_config.h"

namespace {

// Reads values off the front of the input. Running out is no error: the missing bytes read as
// zero, so a short input still fills every field.
class Bytes {
public:
    Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    template <typename T>
    T Take() {
        T v{};
        // The inner min keeps the unsigned subtraction from wrapping once pos_ has passed n_. With
        // n_ = 10 and pos_ = 8, a four-byte read copies 2 bytes and leaves the other two zero;
        // pos_ becomes 12 and the next read copies none.
        const size_t k = std::min(sizeof(T), n_ - std::min(n_, pos_));
        if (k > 0) std::memcpy(&v, d_ + pos_, k);
        pos_ += sizeof(T);
        return v;
    }

private:
    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace

// The order of the Take calls is the input format: adding, removing or resizing one shifts every
// later field, so saved inputs then mean something else.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes b(data, size);
    ns_codec::rvcEncPlatform platform;
    platform.cores = 1 + b.Take<uint8_t>() % 16;
    ns_util::rvcResult r = 0;
    const int32_t profile = b.Take<uint8_t>() % 6;
    std::unique_ptr<ns_codec::rvcCEncodeConfig> cfg(
        ns_codec::rvcCEncodeConfig::Create(profile, nullptr, 1, 0, nullptr, &r, platform));
    if (!cfg) return 0;
    ns_codec::rvcEncSettingsStore s;
    ns_util::rvcEncSettings& e = s.get();
    // Floats are taken as raw bits, so NaN, infinities and negative rates reach SetSettings too.
    e.frame_rate = b.Take<float>();
    e.min_frame_rate = b.Take<float>();
    e.connect_mode = b.Take<uint16_t>();
    e.source_level = b.Take<uint8_t>() % 4;
    e.source_level_word = b.Take<uint32_t>();
    e.preproc_level = b.Take<uint8_t>() % 4;
    // Gives 0 to 6, while the loop below fills five layers, so a count of 6 is tried as well.
    e.spatial_layer_num = b.Take<uint8_t>() % 7;
    for (int32_t i = 0; i < 5; ++i) {
        ns_util::rvcEncLayerSettings& l = s.layer(i);
        l.target_width = b.Take<uint16_t>();
        l.target_height = b.Take<uint16_t>();
        l.frame_rate = b.Take<float>();
        l.codec_mode = b.Take<uint16_t>();
        l.profile_idx = b.Take<uint8_t>();
        l.level_idx = b.Take<int8_t>();
        l.custom_max_mbps = b.Take<int32_t>();
        l.max_static_mbps = b.Take<int32_t>();
        l.tools_control_flag = b.Take<uint8_t>();
        l.temporal_layer_num = b.Take<int8_t>();
        for (int32_t t = 0; t < 5; ++t) l.temporal_values[t] = b.Take<float>();
        l.bitrate = b.Take<int32_t>();
        l.fixqp = b.Take<int8_t>();
        l.qos_level = b.Take<uint8_t>() % 4;
        l.complexity_level = b.Take<uint8_t>() % 4;
        l.entropy_coding_mode = b.Take<uint8_t>() % 3;
        l.ra_period = b.Take<int16_t>();
        l.ra_type = b.Take<uint8_t>();
        l.ra_fixqp = b.Take<int8_t>();
        l.ref_frame_num = b.Take<uint8_t>();
        l.single_ref_used = b.Take<uint8_t>() & 1;
        l.long_term_ref_enabled = b.Take<uint8_t>() & 1;
        l.slice_bytes = b.Take<int16_t>();
        l.slice_num = b.Take<int8_t>();
        l.thread_num = b.Take<int8_t>();
    }
    const bool was_ready = cfg->ready();
    // A refused record must leave ready() as it was before the call.
    if (cfg->SetSettings(&e) != 0 && cfg->ready() != was_ready) std::abort();
    if (!cfg->ready()) return 0;
    // The frame input.
    const int32_t w = b.Take<uint16_t>() % 512, h = b.Take<uint16_t>() % 512;
    // Four bytes a pixel is enough for BGRA and more than I420 takes; the extra 64 keep the buffer
    // non-empty when w or h is 0.
    std::vector<uint8_t> frame(size_t(w) * h * 4 + 64);
    ns_util::rvcVppPicDesc d;
    d.format = b.Take<uint8_t>() & 1 ? ns_util::VIDEOFMT_BGRA : ns_util::VIDEOFMT_I420;
    d.width = w;
    d.height = h;
    // The crop is signed and not tied to w and h, so it may be negative or reach past the picture.
    d.cropX = b.Take<int16_t>();
    d.cropY = b.Take<int16_t>();
    d.cropWidth = b.Take<int16_t>();
    d.cropHeight = b.Take<int16_t>();
    d.plane[0] = frame.data();
    ns_util::rvcEncRect rects[4];
    // Braced initialisers are evaluated left to right, so the four reads keep a fixed order.
    for (auto& rc : rects) rc = {b.Take<int16_t>(), b.Take<int16_t>(), b.Take<int16_t>(), b.Take<int16_t>()};
    ns_util::rvcEncRoiBoxes roi;
    roi.count = b.Take<int8_t>();
    for (auto& box : roi.boxes)
        for (float& f : box) f = b.Take<uint8_t>() / 64.0f - 1.5f;
    ns_util::rvcEncFrameSide side;
    side.region_mode = b.Take<int8_t>();
    // At most 4, the size of rects, so the count never exceeds the array behind side.regions.
    side.region_count = b.Take<uint8_t>() % 5;
    side.regions = rects;
    side.rotation = b.Take<int8_t>();
    side.colour_range = b.Take<uint8_t>();
    side.roi = b.Take<uint8_t>() & 1 ? &roi : nullptr;
    d.ext = &side;
    d.extSize = sizeof side;
    if (cfg->PrepareFrame(&d) == 0) cfg->ApplySettings();
    return 0;
}
