// The settings rules of the encode configuration: every layer on its own,
// then the combinations of profile, connect mode and layer options; and the
// rules of each frame's input.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/avc/enc_wrapper/encode_config.h"

namespace ns_codec {

using ns_util::rvcEncLayerSettings;
using ns_util::rvcEncSettings;
using ns_util::rvcResult;

namespace {

// The two tables pair up by index and must stay in rising order of area: in connect mode 3
// ValidateLayers walks them forward only, giving each layer a later slot than the layer before it.
constexpr int32_t kSlotW[5] = {256, 320, 640, 1280, 3840};
constexpr int32_t kSlotH[5] = {192, 240, 480, 720, 2160};

// These three tests split the whole range of profile numbers: up to 1, then 2 and 3, then 4 and
// above. A profile therefore passes exactly one of them, and rules that test two groups cover the
// third by exclusion.
bool ScreenProfile(int32_t p) { return p >= 4; }
bool MovieProfile(int32_t p) { return p == 2 || p == 3; }
bool CameraProfile(int32_t p) { return p <= 1; }

bool PreprocAllowed(int32_t profile, int32_t level) {
    if (profile <= 1) return level == 1 || level == 2;
    return level == 2;
}
bool QosAllowed(int32_t profile, int32_t level) {
    if (profile >= 4) return level == 1 || level == 2;
    return level >= 0 && level <= 2;
}
bool ComplexityAllowed(int32_t profile, int32_t level) {
    if (profile >= 4) return level == 2;
    return level >= 0 && level <= 2;
}

// The first factor is widened before the multiplication, so the product of two large sides is
// formed in 64 bits and cannot wrap.
int64_t AlignedArea(int32_t w, int32_t h) { return int64_t(Align16(Even(w))) * Align16(Even(h)); }
// Both sides must match after alignment; equal area is not enough. 320x240 and 240x320 cover the
// same area but count as different sizes, which matters for the tie rules in NoteLayerRate.
bool SameAligned(int32_t w1, int32_t h1, int32_t w2, int32_t h2) {
    return Align16(Even(w1)) == Align16(Even(w2)) && Align16(Even(h1)) == Align16(Even(h2));
}

// Extra references per temporal layer count for the DPB reduction.
int32_t ExtraRefs(int32_t k) { return k <= 3 ? 3 : k; }

}  // namespace

// Divides the level row's DPB capacity by the picture's size in macroblocks and holds the result
// to 1..16. A 1280x720 picture has 80 * 45 = 3600 macroblocks, so a row holding 32768 gives 9
// frames. A picture too large for its level still gets 1; 0 is returned only when the macroblock
// count is not positive.
int32_t rvcCEncodeConfig::ComputeMaxDpbFrames(const ns_util::rvcEncLayerSettings& l) {
    // With level_idx at -1 the row comes from tool bit 0: row 19 when it is set, row 16 otherwise.
    // ValidateLayers admits no explicit level above 16, so row 19 is reached only this way.
    const int32_t row = l.level_idx >= 0 ? l.level_idx : ((l.tools_control_flag & 1) ? 19 : 16);
    const int64_t mbs = int64_t((l.target_width + 15) / 16) * ((l.target_height + 15) / 16);
    if (mbs <= 0) return 0;
    const int64_t dpb = rvcLevelTableRow(row).max_dpb_mbs / mbs;
    return static_cast<int32_t>(dpb < 1 ? 1 : dpb > 16 ? 16 : dpb);
}

// Every mode needs positive, even sides. The upper limits apply to connect modes 0 and 1 only;
// modes 2 and 3 get no maximum here.
rvcResult rvcCEncodeConfig::CheckLayerSize(const rvcEncLayerSettings& l, int32_t mode) const {
    if (l.target_width < 1 || l.target_height < 1 || (l.target_width & 1) || (l.target_height & 1))
        return Fail(0x311, ckind::layer_size);
    if (mode <= 1) {
        // The frame-size limits of level 5.2, or of 6.2 with tool bit 0.
        const int64_t wmb = (l.target_width + 15) / 16, hmb = (l.target_height + 15) / 16;
        const int64_t f = (l.tools_control_flag & 1) ? 139264 : 36864;
        // Besides the area, each side is limited to the square root of 8 * f macroblocks. With f =
        // 36864 a 4096x2304 picture (256 * 144) just fits, and no side may exceed 543 macroblocks,
        // since 543 squared is 294849 and the bound is 294912.
        if (f < wmb * hmb || f * 8 < wmb * wmb || f * 8 < hmb * hmb) return Fail(0x312, ckind::layer_size);
    }
    return 0;
}

rvcResult rvcCEncodeConfig::CheckLayerFrameRate(float rate, float source_rate) const {
    // A NaN rate compares false and fails too.
    if (!(rate > 0.0f) || !(rate <= source_rate)) return Fail(0x314, ckind::frame_rate);
    return 0;
}

// Expects the layer after ReduceTemporalLayersForDpb, because the minimum depends on the final
// temporal layer count and on the long-term flag, and that step may change both.
rvcResult rvcCEncodeConfig::CheckReferenceCount(const rvcEncLayerSettings& l, int32_t dpb, int32_t mode) const {
    if (l.ref_frame_num == 0 || l.ref_frame_num > 16) return Fail(0x329, ckind::ref_count);
    if (mode <= 1 && l.ref_frame_num > dpb) return Fail(0x32a, ckind::ref_count);
    // A transcoded stream keeps room for the decoded stream's references.
    if (trc_active_ && (l.ref_frame_num < 3 || l.ref_frame_num > 11)) return Fail(0x3e0, ckind::ref_count);
    // Tool bit 1 excludes long-term references and demands single_ref_used.
    if ((l.tools_control_flag & 2) && (l.long_term_ref_enabled || !l.single_ref_used))
        return Fail(0x32b, ckind::ref_count);
    const int32_t n = l.temporal_layer_num;
    int32_t need;
    if (ScreenProfile(profile_)) {
        // Screen profiles need one reference per temporal layer and two more for long-term use:
        // three layers with long-term references need 5.
        need = l.long_term_ref_enabled ? n + 2 : n;
    } else {
        // For the other profiles the need follows the length of the temporal pattern, 2 to the
        // power n - 1. One or two layers need 1 reference, three need 2, four need 4 and five need
        // 8, with one more when long-term references are on.
        const int32_t m = 1 << std::clamp(n - 1, 0, 4);
        need = (l.long_term_ref_enabled ? 1 : 0) + (m > 3 ? m / 2 : 1);
    }
    if (l.ref_frame_num < need) return Fail(0x32c, ckind::ref_count);
    if (l.ref_frame_num == 1 && !l.single_ref_used) return Fail(0x32d, ckind::ref_options);
    return 0;
}

// Edits the caller's layer in place. The temporal_values array, when given, must hold
// rvcMaxTemporalLayers entries, since the shift below runs over its full length.
void rvcCEncodeConfig::ReduceTemporalLayersForDpb(ns_util::rvcEncLayerSettings* l, int32_t dpb, int32_t mode) const {
    // Screen layers with long-term references give up temporal layers the DPB cannot hold.
    if (!ScreenProfile(profile_) || (mode != 2 && mode != 3) || !l->long_term_ref_enabled || dpb >= 10) return;
    int32_t k = l->temporal_layer_num;
    // A count k needs k + ExtraRefs(k) + 1 frames: 6 for two layers, 7 for three, 9 for four. With
    // a DPB of 6, four layers drop to three (6 < 9), then to two (6 < 7), and stay there because 6
    // is enough.
    while (k >= 2 && dpb < k + ExtraRefs(k) + 1) {
        // The lowest rate is dropped and the others move down, so the top rate stays at index k -
        // 1. ValidateLayers later compares that entry with the layer's frame rate.
        if (l->temporal_values != nullptr)
            for (int32_t t = 0; t + 1 < ns_util::rvcMaxTemporalLayers; ++t)
                l->temporal_values[t] = l->temporal_values[t + 1];
        --k;
    }
    l->temporal_layer_num = static_cast<int8_t>(k);
    // A single layer with long-term references needs 1 + 2 = 3 frames in CheckReferenceCount, so a
    // smaller DPB turns them off. ValidateModeCombinations matches this by requiring them only
    // from a DPB of 3 upwards.
    if (k == 1 && dpb < 3) l->long_term_ref_enabled = 0;
}

// Keeps a running choice of the fastest and slowest layer. Rates within 1e-6 count as equal, and
// then size decides: the fastest moves to a layer of different size with at least the same area,
// the slowest to a smaller one. With 640x480 and 1280x720 both at 30, layer 1 ends as the fastest
// and layer 0 as the slowest. Both indexes must be valid on entry, as their layers are read first.
void rvcCEncodeConfig::NoteLayerRate(const rvcEncSettings& s, int32_t j, float rate, int32_t* fastest, float* best_fast,
                                     int32_t* slowest, float* best_slow) {
    const rvcEncLayerSettings& l = s.layers[j];
    const rvcEncLayerSettings& f = s.layers[*fastest];
    const bool diff_fast = !SameAligned(l.target_width, l.target_height, f.target_width, f.target_height);
    if (rate - *best_fast > 1e-6f ||
        (std::fabs(rate - *best_fast) <= 1e-6f && diff_fast &&
         AlignedArea(l.target_width, l.target_height) >= AlignedArea(f.target_width, f.target_height))) {
        *fastest = j;
        *best_fast = rate;
    }
    const rvcEncLayerSettings& w = s.layers[*slowest];
    const bool diff_slow = !SameAligned(l.target_width, l.target_height, w.target_width, w.target_height);
    if (*best_slow - rate > 1e-6f ||
        (std::fabs(rate - *best_slow) <= 1e-6f && diff_slow &&
         AlignedArea(l.target_width, l.target_height) < AlignedArea(w.target_width, w.target_height))) {
        *slowest = j;
        *best_slow = rate;
    }
}

// The layer rules must run first: they fill the DPB sizes and the fastest layer that the second
// step reads, and they settle the temporal layer counts. The settings are edited along the way, so
// they may already differ from the caller's values when an error is returned.
rvcResult rvcCEncodeConfig::ValidateSettings(rvcEncSettings& s, Validation* v) const {
    if (rvcResult r = ValidateLayers(s, v)) return r;
    return ValidateModeCombinations(s, *v);
}

// Stops at the first broken rule, so the code returned depends on the order of the checks. On
// success v describes all layers; after an error it may be only partly filled.
rvcResult rvcCEncodeConfig::ValidateLayers(rvcEncSettings& s, Validation* v) const {
    const int32_t mode = s.connect_mode & 0xFF;
    // A NaN rate compares false and fails here too.
    if (!(s.min_frame_rate <= s.frame_rate)) return Fail(0x301, ckind::frame_rate);
    if (mode > 3) return Fail(0x302, ckind::connect);
    // Recording settings stay as they are while a transcoded picture is
    // attached (its geometry changes through SetLayerGeometry only).
    if (mode == 1 && trc_active_) return Fail(0x308, ckind::not_allowed);
    if (s.source_level > 2) return Fail(0x303, ckind::source_level);
    // Source level 2 is accepted only together with bit 15 of source_level_word.
    if (s.source_level == 2 && (s.source_level_word & 0x8000u) == 0)
        return Fail(0x304, ckind::source_level);
    if (!PreprocAllowed(profile_, s.preproc_level)) return Fail(0x305, ckind::preproc);
    if (s.spatial_layer_num < 1 || s.spatial_layer_num > MaxLayersOfProfile()) return Fail(0x306, ckind::layer_count);
    // Only connect mode 3 may carry more than one spatial layer.
    if (mode <= 2 && s.spatial_layer_num > 1) return Fail(0x307, ckind::layer_count);
    *v = Validation{};
    // Starts one before the table, since each layer in mode 3 advances the slot before using it.
    int32_t slot = -1;
    // Start values for NoteLayerRate: the first layer's rate is above zero by then, so it always
    // beats -1 and becomes the fastest.
    float best_fast = -1.0f, best_slow = 100.0f;
    for (int32_t j = 0; j < s.spatial_layer_num; ++j) {
        rvcEncLayerSettings& l = s.layers[j];
        if (mode == 3 && ++slot > 4) return Fail(0x310, ckind::layer_size);
        if (rvcResult r = CheckLayerSize(l, mode)) return r;
        if (mode == 3) {
            // Moves on until the slot has the layer's aligned size or a larger area. A 960x544
            // layer (522240) passes slots 0 to 2, the last being 640x480 (307200), and stops at
            // slot 3, 1280x720 (921600); the next layer then starts at slot 4.
            while (!SameAligned(l.target_width, l.target_height, kSlotW[slot], kSlotH[slot]) &&
                   AlignedArea(l.target_width, l.target_height) >= AlignedArea(kSlotW[slot], kSlotH[slot])) {
                if (++slot > 4) return Fail(0x313, ckind::layer_size);
            }
        }
        const rvcEncLayerSettings& big = s.layers[v->largest];
        // Between different shapes of equal area the later layer wins; a layer of the same aligned
        // size leaves the earlier index in place.
        if (j > 0 && !SameAligned(l.target_width, l.target_height, big.target_width, big.target_height) &&
            AlignedArea(l.target_width, l.target_height) >= AlignedArea(big.target_width, big.target_height))
            v->largest = j;
        if (rvcResult r = CheckLayerFrameRate(l.frame_rate, s.frame_rate)) return r;
        NoteLayerRate(s, j, l.frame_rate, &v->fastest, &best_fast, &v->slowest, &best_slow);
        // codec_mode packs two bytes: the mode in the lowest and the type in the next. Only type 0
        // passes.
        const int32_t codec_mode = l.codec_mode & 0xFF;
        const int32_t codec_type = (l.codec_mode >> 8) & 0xFF;
        if (codec_type != 0) return Fail(0x315, ckind::codec_mode);
        v->codec_type[static_cast<size_t>(j)] = codec_type;
        v->software_present = 1;
        if (codec_mode > 3) return Fail(0x316, ckind::codec_mode);
        if (codec_mode == 1 && (ScreenProfile(profile_) || mode == 0)) return Fail(0x317, ckind::codec_mode);
        // Codec modes 2 and 3 cannot be mixed across layers. Comparing with the running maximum is
        // enough, because whichever of the two came first is still that maximum when the other
        // arrives.
        if ((codec_mode == 3 && v->highest_codec_mode == 2) || (codec_mode == 2 && v->highest_codec_mode == 3))
            return Fail(0x318, ckind::codec_mode);
        // While a direct input is attached, every layer has to use codec mode 3.
        if (codec_mode != 3 && direct_input_ != nullptr) return Fail(0x319, ckind::codec_mode);
        if (codec_mode > v->highest_codec_mode) v->highest_codec_mode = codec_mode;
        if (l.profile_idx > 2) return Fail(0x31a, ckind::profile_idx);
        if (l.level_idx < -1 || l.level_idx > 16) return Fail(0x31b, ckind::level_idx);
        // Maximum DPB frames of the layer.
        const int32_t dpb = ComputeMaxDpbFrames(l);
        if (dpb == 0) return Fail(0x31c, ckind::layer_size);
        v->max_dpb[static_cast<size_t>(j)] = dpb;
        ReduceTemporalLayersForDpb(&l, dpb, mode);
        // Read after the reduction, so the range check and the rate checks below see the final
        // count.
        const int32_t k = l.temporal_layer_num;
        if (k < 1 || k > kMaxTemporalLayers) return Fail(0x31d, ckind::temporal);
        const float* rates = l.temporal_values;
        if (MovieProfile(profile_) && rates != nullptr && rates[0] == 0.0f && k > 1)
            return Fail(0x31e, ckind::temporal);
        // A first rate above zero marks the list as given. Lower rates may not exceed the layer's
        // frame rate and the top one must equal it exactly, as in 7.5, 15, 30 for three layers at
        // 30.
        if (rates != nullptr && rates[0] > 0.0f) {
            for (int32_t t = 0; t + 1 < k; ++t)
                if (!(rates[t] <= l.frame_rate)) return Fail(0x31f, ckind::temporal);
            if (rates[k - 1] != l.frame_rate) return Fail(0x320, ckind::temporal);
        }
        // Bitrate and fixed QP exclude each other: a positive bitrate needs fixqp at -1, and a
        // bitrate of 0 needs a fixqp of 0 to 51.
        if (l.bitrate >= 1 && l.fixqp != -1) return Fail(0x321, ckind::rate);
        if (l.bitrate == 0 && (l.fixqp < 0 || l.fixqp > 51)) return Fail(0x322, ckind::rate);
        if (l.bitrate < 0) return Fail(0x323, ckind::rate);
        // One layer with a fixed QP clears the flag for the whole set.
        v->all_rate_controlled &= l.bitrate > 0 ? 1 : 0;
        if (!QosAllowed(profile_, l.qos_level)) return Fail(0x324, ckind::qos);
        if (!ComplexityAllowed(profile_, l.complexity_level)) return Fail(0x325, ckind::complexity);
        if (l.entropy_coding_mode < 0 || l.entropy_coding_mode > 1) return Fail(0x326, ckind::entropy);
        if (l.profile_idx == 0 && l.entropy_coding_mode == 0) return Fail(0x327, ckind::entropy);
        if (l.ra_period < 0 || l.ra_type > 1 || l.ra_fixqp < -1 || l.ra_fixqp > 51)
            return Fail(0x328, ckind::random_access);
        if (rvcResult r = CheckReferenceCount(l, dpb, mode)) return r;
        // Slices are limited by bytes or by number, never both; zero in both fields is accepted.
        if (l.slice_bytes < 0 || l.slice_num < 0 || (l.slice_bytes > 0 && l.slice_num > 0) || l.thread_num > 8 ||
            l.thread_num < 0)
            return Fail(0x32e, ckind::slices);
        if (codec_mode == 1 && l.slice_bytes > 0) return Fail(0x32f, ckind::slices);
    }
    return 0;
}

// Expects settings that ValidateLayers has passed and the v it filled. Several rules lean on that,
// such as a mode of at most 3 and a bitrate that is not negative.
rvcResult rvcCEncodeConfig::ValidateModeCombinations(const rvcEncSettings& s, const Validation& v) const {
    const int32_t mode = s.connect_mode & 0xFF;
    // Two variants sit above the mode byte: cv in bits 12 to 15 and lv in bits 8 to 11. 0x3000 is
    // mode 0 with cv 3, and 0x302 is mode 2 with lv 3.
    const int32_t cv = (s.connect_mode >> 12) & 0xF;
    const int32_t lv = (s.connect_mode >> 8) & 0xF;
    if (MovieProfile(profile_) && mode <= 1) return Fail(0x340, ckind::connect);
    if (ScreenProfile(profile_) && (mode == 1 || mode == 3)) return Fail(0x341, ckind::connect);
    // Both variants may be set together only as 3 and 3. With the lines below, that combination is
    // left to mode 0.
    if (cv != 0 && lv != 0 && !(cv == 3 && lv == 3)) return Fail(0x342, ckind::connect);
    if (mode == 0 && cv != 3 && cv != 4) return Fail(0x343, ckind::connect);
    if (mode == 1 && cv != 1 && cv != 2) return Fail(0x344, ckind::connect);
    if (mode >= 2 && ((lv != 0 && lv != 3) || cv != 0)) return Fail(0x345, ckind::connect);
    // Only the camera profiles in connect modes 2 and 3 may use a source level other than 1.
    if ((MovieProfile(profile_) || ScreenProfile(profile_) || mode <= 1) && s.source_level != 1)
        return Fail(0x346, ckind::source_level);
    for (int32_t j = 0; j < s.spatial_layer_num; ++j) {
        const rvcEncLayerSettings& l = s.layers[j];
        const int32_t codec_mode = l.codec_mode & 0xFF;
        if (mode == 1 && codec_mode > 1) return Fail(0x347, ckind::codec_mode);
        // Codec mode 3 needs variant 3 on the side that belongs to the connect mode: cv for mode
        // 0, lv for modes 2 and 3.
        if (codec_mode == 3 && !((mode == 0 && cv == 3) || (mode >= 2 && lv == 3)))
            return Fail(0x348, ckind::codec_mode);
        if (mode == 1 && l.profile_idx != 0 && l.profile_idx != 2) return Fail(0x349, ckind::profile_idx);
        if (mode == 0 && l.level_idx < 0) return Fail(0x34a, ckind::level_idx);
        if (mode == 0) {
            // A static rate needs a custom maximum beside it and may lie below neither that
            // maximum nor the level's own.
            if (l.max_static_mbps != 0) {
                if (l.custom_max_mbps == 0) return Fail(0x34b, ckind::capability);
                const int32_t row = l.level_idx >= 0 ? l.level_idx : 0;
                if (static_cast<uint32_t>(l.max_static_mbps) < rvcLevelTableRow(row).max_mbps)
                    return Fail(0x34c, ckind::capability);
                if (static_cast<uint32_t>(l.max_static_mbps) < static_cast<uint32_t>(l.custom_max_mbps))
                    return Fail(0x34d, ckind::capability);
            }
        } else if (l.max_static_mbps != 0 || l.custom_max_mbps != 0) {
            return Fail(0x34e, ckind::capability);
        }
        // Mode 3 was refused for screen profiles above, so this is true for screen profiles in
        // mode 2 alone. Only there is tool bit 2 allowed.
        const bool screen_conf = ScreenProfile(profile_) && mode >= 2;
        if (!screen_conf) {
            if (l.tools_control_flag & 4) return Fail(0x34f, ckind::capability);
            if (mode <= 1 && l.temporal_layer_num != 1) return Fail(0x350, ckind::temporal);
        }
        // Camera profiles must leave the rate list out, screen profiles must give it, and movie
        // profiles may do either.
        const bool has_rates = l.temporal_values != nullptr && l.temporal_values[0] > 0.0f;
        if (CameraProfile(profile_) && has_rates) return Fail(0x351, ckind::temporal);
        if (ScreenProfile(profile_) && !has_rates) return Fail(0x352, ckind::temporal);
        if (ScreenProfile(profile_)) {
            if (mode >= 2) {
                if (l.bitrate > 0) return Fail(0x353, ckind::rate);
                if (v.max_dpb[static_cast<size_t>(j)] >= 3 && !l.long_term_ref_enabled)
                    return Fail(0x354, ckind::ref_options);
            } else if (!l.single_ref_used) {
                return Fail(0x355, ckind::ref_options);
            }
        } else {
            if (l.ra_period > 0 && l.ra_type != 0) return Fail(0x356, ckind::random_access);
            if (mode == 3 && l.long_term_ref_enabled) return Fail(0x357, ckind::ref_options);
            if (!l.single_ref_used) return Fail(0x358, ckind::ref_options);
        }
    }
    // CheckLayerFrameRate only bounds the rates from above; here the fastest layer must also reach
    // the source rate exactly.
    if (ScreenProfile(profile_) && mode >= 1 && s.layers[v.fastest].frame_rate != s.frame_rate)
        return Fail(0x359, ckind::frame_rate);
    return 0;
}

// Checks the picture and its side data, and also edits the side data: the region list and the
// overlay level may be changed in the caller's memory.
rvcResult rvcCEncodeConfig::ValidateFrameInput(const ns_util::rvcVppPicDesc* input) {
    // A missing picture is accepted only when the highest codec mode in use is 3.
    if (input == nullptr) return highest_codec_mode_ == 3 ? 0 : Fail(0x360, ckind::missing);
    const ns_util::rvcVppPicDesc& p = *input;
    if (p.width <= 0 || p.height <= 0 || (p.width & 1) || (p.height & 1)) return Fail(0x361, ckind::geometry);
    if ((p.cropX & 1) || (p.cropY & 1) || p.cropX < 0 || p.cropY < 0 || p.cropX >= p.width || p.cropY >= p.height)
        return Fail(0x362, ckind::geometry);
    // The sums are formed in 64 bits, so a huge crop size cannot wrap round and appear to fit.
    if (p.cropWidth <= 0 || p.cropHeight <= 0 || int64_t(p.cropX) + p.cropWidth > p.width ||
        int64_t(p.cropY) + p.cropHeight > p.height)
        return Fail(0x363, ckind::geometry);
    if (CameraProfile(profile_) && ((p.cropWidth & 1) || (p.cropHeight & 1))) return Fail(0x364, ckind::geometry);
    if (p.ext == nullptr || p.extSize < static_cast<int32_t>(sizeof(ns_util::rvcEncFrameSide)))
        return Fail(0x365, ckind::missing);
    auto& side = *static_cast<ns_util::rvcEncFrameSide*>(p.ext);
    if (side.region_mode < 0 || side.region_mode > 1 || side.region_count < 0) return Fail(0x366, ckind::out_of_range);
    if (side.region_count > 0 && side.regions == nullptr) return Fail(0x367, ckind::missing);
    if (CameraProfile(profile_)) {
        if (side.region_mode == 1 || side.region_count > 0) return Fail(0x368, ckind::out_of_range);
    } else {
        // Mode 0, and the first picture of mode 1 after mode 0, code the
        // whole picture: one rectangle, the crop's unless it has the crop's size.
        const bool whole = side.region_mode == 0 || prev_region_mode_ == 0;
        if (whole && side.region_count > 1) side.region_count = 1;
        // With a 1280x720 crop, a list of three starting with a 100x50 region becomes the single
        // region 0, 0, 1280, 720. A first region that already has the crop's size keeps its
        // origin, so a non-zero origin fails the bounds check below. An empty list stays empty.
        if (whole && side.region_count > 0 &&
            (side.regions[0].width != p.cropWidth || side.regions[0].height != p.cropHeight))
            side.regions[0] = ns_util::rvcEncRect{0, 0, p.cropWidth, p.cropHeight};
        // Regions are measured from the crop's corner, not the picture's, so they are bounded by
        // the crop size.
        for (int32_t i = 0; i < side.region_count; ++i) {
            const ns_util::rvcEncRect& r = side.regions[i];
            if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || int64_t(r.x) + r.width > p.cropWidth ||
                int64_t(r.y) + r.height > p.cropHeight)
                return Fail(0x369, ckind::geometry);
        }
    }
    if (side.rotation < 0 || side.rotation > 3) return Fail(0x36a, ckind::out_of_range);
    const bool yuv = (p.format & 0xF00) != 0;
    if (yuv && side.colour_range > 2) return Fail(0x36b, ckind::out_of_range);
    // When those format bits are set, a colour_range of 0 is accepted in connect mode 1 only.
    if (yuv && side.colour_range == 0 && connect_mode() != 1) return Fail(0x36c, ckind::out_of_range);
    if (side.roi != nullptr) {
        if (!(CameraProfile(profile_) && connect_mode() >= 2)) return Fail(0x36d, ckind::missing);
        const ns_util::rvcEncRoiBoxes& roi = *side.roi;
        if (roi.count < -1 || roi.count > 50) return Fail(0x36e, ckind::out_of_range);
        if (roi.count > 0 && link_variant_ != 0) return Fail(0x36f, ckind::out_of_range);
        for (int32_t i = 0; i < roi.count; ++i) {
            const float* b = roi.boxes[i];
            // Each comparison is negated so that a NaN coordinate fails. Corners may reach from -1
            // to 2, and each side must be at least 1e-6 long.
            if (!(b[0] >= -1.0f) || !(b[1] >= -1.0f) || !(b[2] <= 2.0f) || !(b[3] <= 2.0f) ||
                !(b[2] - b[0] >= 1e-6f) || !(b[3] - b[1] >= 1e-6f))
                return Fail(0x370, ckind::geometry);
        }
    }
    if (side.overlay != nullptr) {
        ns_util::rvcEncOverlay& o = *side.overlay;
        if (o.x < 0 || o.y < 0 || o.width < 0 || o.height < 0) return Fail(0x371, ckind::geometry);
        if (o.type < 0 || o.type > 2) return Fail(0x372, ckind::out_of_range);
        if (o.mode < 0 || o.mode > 1) return Fail(0x373, ckind::out_of_range);
        if (o.mode == 1 && CameraProfile(profile_)) return Fail(0x374, ckind::out_of_range);
        if (o.mode == 0 && ScreenProfile(profile_)) return Fail(0x375, ckind::out_of_range);
        if (o.source_width < 0 || o.source_height < 0 || o.reserved < 0 || o.strength < 0)
            return Fail(0x376, ckind::geometry);
        if (o.mode != 1 && o.pixels == nullptr) return Fail(0x377, ckind::geometry);
        // An overlay level outside 0 to 3 is pulled into range rather than refused, unlike the
        // other overlay fields.
        o.level = std::clamp(o.level, 0, 3);
    }
    return 0;
}

}  // namespace ns_codec
