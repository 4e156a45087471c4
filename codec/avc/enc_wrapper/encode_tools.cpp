// Tool, rate-control and thread selection of a layer's derivation, and the
// layer's core configuration built from the result.
#include <algorithm>
#include <array>
#include <cmath>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/enc_core/enc_cost_tables.h"
#include "codec/enc_core/sc_ref_select.h"
#include "codec/util/cpu_flags.h"

namespace ns_codec {

using ns_util::rvcEncLayerSettings;
using ns_util::rvcEncSettings;

namespace {

// The three tests split the profiles into families: 0 and 1, 2 and 3, and 4 upward. A negative
// value passes none of them, yet SelectTools would still send it through its last branch, the one
// for screen profiles.
bool Camera(int32_t p) { return p == 0 || p == 1; }
bool Movie(int32_t p) { return p == 2 || p == 3; }
bool Screen(int32_t p) { return p >= 4; }

// Tool support by profile_idx: weighted prediction, quantisation matrices, 8x8 transform.
struct Support {
    bool wp, qm, t8;
};
// Support grows with the index: 0 or less gives nothing, 1 adds weighted prediction alone, and 2
// or more gives all three tools.
Support SupportOf(int32_t profile_idx) {
    if (profile_idx >= 2) return {true, true, true};
    if (profile_idx == 1) return {true, false, false};
    return {false, false, false};
}

// Worker-thread cap by profile and connect mode (device, recording, point to point, multipoint).
int32_t ThreadCap(int32_t profile, int32_t mode) {
    static constexpr int32_t kCamera[4] = {8, 4, 4, 4};
    static constexpr int32_t kScreen[4] = {8, 8, 8, 8};
    // Clamping keeps the table index valid for any mode, so a mode above 3 takes the multipoint
    // cap and a negative one the device cap.
    const int32_t m = std::clamp(mode, 0, 3);
    return Screen(profile) ? kScreen[m] : kCamera[m];
}

// Mode-decision and motion caps by QoS and complexity (the same value for both).
int32_t LevelCap(int32_t qos, int32_t complexity) {
    // Complexity matters only at QoS 1, where 0, 1 and 2 give caps of 3, 4 and 5. QoS 0 or less
    // holds the cap at 2, and QoS 2 or more gives 5.
    if (qos <= 0) return 2;
    if (qos == 1) return complexity <= 0 ? 3 : complexity == 1 ? 4 : 5;
    return 5;
}

// Rounds up to whole 16-sample macroblocks, so 360 becomes 368 and 640 stays 640.
int32_t AlignTo16(int32_t v) { return (v + 15) & ~15; }

}  // namespace

// Works only under fixed timing and only on layers whose fixqp is zero or more; a negative fixqp
// leaves the layer's tools alone. It edits the tools in place, so it has to run before
// ApplyToolsToCore copies them into the core configuration.
void rvcCEncodeConfig::ClearFixedTimingTools() {
    if (!fixed_timing_) return;
    for (int32_t i = 0; i < layer_count(); ++i) {
        if (current_.layer(i).fixqp < 0) continue;
        rvcEncLayerTools& t = state_[static_cast<size_t>(i)].tools;
        t.aq = t.idr_reencoding = t.bgd_large = t.rate_intra_qp_offset = 0;
    }
}

// The bounds test comes first, so a layer without an entry in the table counts as inactive and the
// table is not read outside its filled part.
bool rvcCEncodeConfig::RoiQpActive(int32_t i) const {
    return i >= 0 && i < roi_qp_count_ && roi_qp_[static_cast<size_t>(i)].active != 0;
}

// SelectTools writes many fields only when a condition holds and leaves the rest at their
// defaults, so a layer needs this reset before a new selection or old choices would remain.
void rvcCEncodeConfig::ResetTools(int32_t i) {
    rvcEncLayerTools& t = state_[static_cast<size_t>(i)].tools;
    // A pending IDR request's strength outlives a new derivation, and so do
    // the words derived before the tools.
    const int32_t strength = t.idr_strength;
    const rvcEncLayerDerived derived = t.derived;
    t = rvcEncLayerTools{};
    t.idr_strength = strength;
    t.derived = derived;
    t.cost_tables = cost_tables_;
    // The motion table pointer and its size go together: without cost tables the pointer is null
    // and the size is 0.
    t.cost_tables_me = cost_tables_ != nullptr ? cost_tables_->mv : nullptr;
    t.cost_table_size = t.cost_tables_me != nullptr ? t.cost_tables_me->range : 0;
}

// Returns the ratio that fits the source inside the target, in 1/65536 units. Comparing cross
// products in 64 bits avoids both division and overflow. For 1920x1080 into 640x480, 480 * 1920 =
// 921600 is not below 1080 * 640 = 691200, so width decides and the result is 640 * 65536 / 1920 =
// 21845.
int32_t rvcCEncodeConfig::ScaleFactor16(int32_t from_w, int32_t from_h, int32_t to_w, int32_t to_h) {
    // The deciding side is the one whose ratio is smaller.
    if (int64_t(to_h) * from_w < int64_t(from_h) * to_w)
        return to_h == from_h || from_h <= 0 ? 65536 : static_cast<int32_t>(int64_t(to_h) * 65536 / from_h);
    // An unchanged or non-positive source side gives 65536, a ratio of one, which also keeps the
    // division away from zero.
    return to_w == from_w || from_w <= 0 ? 65536 : static_cast<int32_t>(int64_t(to_w) * 65536 / from_w);
}

// Reports 1 when the scaled source lands in the same macroblock size as the target without filling
// it exactly. For 1920x1080 into 640x368 the scale is 21845 and the scaled size 640x360; 360
// differs from 368 but both align to 368, so the result is 1. For 1280x720 into 640x360 the scaled
// size matches exactly and the result is 0.
int32_t rvcCEncodeConfig::ScaledSizeMismatch(int32_t a, int32_t b, int32_t w, int32_t h, int32_t scale) {
    if (AlignTo16(a) == AlignTo16(w) && AlignTo16(b) == AlignTo16(h)) return 0;
    auto scaled = [scale](int32_t v) {
        // Adding 32768 rounds to the nearest integer, and the next step raises odd results to
        // even.
        const int32_t r = static_cast<int32_t>((int64_t(v) * scale + 32768) / 65536);
        return (r + 1) & ~1;
    };
    const int32_t ws = scaled(a), hs = scaled(b);
    const bool w_same16 = AlignTo16(ws) == AlignTo16(w), h_same16 = AlignTo16(hs) == AlignTo16(h);
    if ((ws != w && w_same16) || (hs != h && h_same16)) return 1;
    // Catches the case where one source side already had the target's macroblock size before
    // scaling while the other did not.
    if (w_same16 && h_same16 && (AlignTo16(a) == AlignTo16(w) || AlignTo16(b) == AlignTo16(h))) return 1;
    return 0;
}

// Everything not saved here returns to its default, so a field that must outlive a derivation has
// to be added to both the saving and the restoring lines.
void rvcCEncodeConfig::ResetSequenceTools() {
    rvcEncSequenceTools& q = sequence_;
    // The picture's side record and word belong to the frame input, not to the derivation.
    const int32_t side_set = q.side_record_set;
    const rvcEncSideRecord side = q.side_record;
    const int32_t frame_word = q.frame_word;
    const int32_t shared_tools = q.preproc_tools;
    q = rvcEncSequenceTools{};
    q.side_record_set = side_set;
    q.side_record = side;
    q.frame_word = frame_word;
    q.preproc_tools = shared_tools;
    // The value 2 is the starting point for every profile; DeriveSequenceTools lowers it to 1 only
    // for movie and screen profiles with region mode 1.
    q.color_convert = 2;
}

void rvcCEncodeConfig::DeriveSequenceTools() {
    const rvcEncSettings& s = current_.get();
    ResetSequenceTools();
    rvcEncSequenceTools& q = sequence_;
    const int32_t p = profile_;
    const int32_t mode = connect_mode();
    const bool conference = mode == 2 || mode == 3;
    // With no layers the index stays at 0 instead of becoming -1.
    const int32_t last = std::max(0, layer_count() - 1);
    // The source (turned for odd quarter turns) fitted into the last layer.
    const bool odd_turn = rotation_ == 1 || rotation_ == 3;
    const int32_t a = odd_turn ? source_h_ : source_w_, b = odd_turn ? source_w_ : source_h_;
    // Target sides are rounded up to even, so 359 becomes 360, before the scale and the aligned
    // sizes are computed from them.
    const int32_t w = (current_.layer(last).target_width + 1) & ~1, h = (current_.layer(last).target_height + 1) & ~1;
    q.source_scale = ScaleFactor16(a, b, w, h);
    q.top_width = w;
    q.top_height = h;
    q.top_width_aligned = AlignTo16(w);
    q.top_height_aligned = AlignTo16(h);
    q.scaled_mismatch = ScaledSizeMismatch(a, b, w, h, q.source_scale);
    q.rotate = rotation_ != 0 ? 1 : 0;
    if (Camera(p) && conference && link_variant_ == 3) q.color_adapt = q.color_range2 = 1;
    // Movie and screen inputs whose rectangles limit what is coded convert
    // only those; a change of the region mode changes the picture's layout.
    if (Movie(p) || Screen(p)) {
        q.color_convert = region_mode_ == 1 ? 1 : 2;
        q.layout_changed = region_mode_ != prev_region_mode_ ? 1 : 0;
    }
    if (Screen(p)) {
        q.content_detect = 1;
        if (mode == 0) q.detect_complexity = connect_variant_ == 3 ? 1 : 2;
        else if (mode == 1) q.detect_complexity = 1;
        else q.detect_complexity = link_variant_ == 3 ? 1 : 2;
        const rvcEncLayerSettings& f = current_.layer(fastest_);
        // Scroll detection needs point to point mode and a fastest layer that runs at exactly the
        // source frame rate. The comparison is exact, unlike the 1% tolerance DeriveRateControl
        // uses.
        q.scroll_detect = mode == 2 && f.frame_rate == s.frame_rate && f.max_static_mbps == 0 && !all_rate_controlled_;
        q.screen_p2p = mode == 2 ? 1 : 0;
    }
    // The unturned source sides serve here because a quarter turn does not change the product.
    const int64_t source_area = int64_t(AlignTo16(source_w_)) * AlignTo16(source_h_);
    const int64_t last_area = int64_t(q.top_width_aligned) * q.top_height_aligned;
    // The limit of 921600 is 1280x720 and is inclusive. Profile 1 also needs more than one core,
    // while profile 0 does not.
    if ((p == 0 || (p == 1 && cores_ > 1)) && s.preproc_level == 2 && source_area <= 921600) {
        // Source level 1 is stricter: it needs a conference mode and a last layer of at most 76800
        // aligned samples, such as 320x240. A 320x180 layer aligns to 320x192 = 61440 and passes.
        if (s.source_level == 0 || (s.source_level == 1 && last_area <= 76800 && conference)) q.spatial_denoise = 1;
    }
    // Block-grid and fill overlays replace picture parts the denoise would blur.
    if (overlay_ != nullptr && (overlay_->type == 1 || overlay_->type == 2)) q.spatial_denoise = 0;
}

// Takes the selected tools to their final state and hands them to the core. Overrides come first,
// then the fixed-timing clearing, then the core configuration, so an override cannot bring back a
// tool that fixed timing clears.
void rvcCEncodeConfig::FinishTools() {
    // ApplyOverrides takes one contiguous block of tools, while the real ones sit inside the layer
    // states, so they are copied out and written back afterwards.
    std::array<rvcEncLayerTools, kMaxLayers> blocks{};
    const int32_t count = layer_count();
    for (int32_t i = 0; i < count; ++i) blocks[static_cast<size_t>(i)] = state_[static_cast<size_t>(i)].tools;
    if (test_control_ != nullptr) test_control_->ApplyOverrides(count, &sequence_, blocks.data());
    for (int32_t i = 0; i < count; ++i) state_[static_cast<size_t>(i)].tools = blocks[static_cast<size_t>(i)];
    ClearFixedTimingTools();
    for (int32_t i = 0; i < count; ++i) {
        // The copy is refreshed after the clearing, so the dump shows the tools the core receives
        // and not the values from before it.
        blocks[static_cast<size_t>(i)] = state_[static_cast<size_t>(i)].tools;
        ApplyToolsToCore(i);
    }
    if (test_control_ != nullptr && test_control_->enabled()) {
        std::array<rvcEncLayerDumpInfo, kMaxLayers> info{};
        for (int32_t i = 0; i < count; ++i) {
            const rvcEncLayerState& st = state_[static_cast<size_t>(i)];
            info[static_cast<size_t>(i)] = {st.width, st.height, st.frame_rate, codec_type_[static_cast<size_t>(i)]};
        }
        test_control_->DumpSettings(current_.get(), source_w_, source_h_, sequence_, blocks.data(), info.data());
    }
}

// Chooses the layer's tools from profile family, mode, QoS and picture area. Order matters: the
// family branches set values that the overlay and transcoder steps at the end then take away.
// DeriveRateControl must follow, because it replaces the rate mode and the intra QP offset for the
// layer's bitrate.
void rvcCEncodeConfig::SelectTools(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    rvcEncLayerTools& t = st.tools;
    const int32_t p = profile_;
    const int32_t mode = connect_mode();
    t.idr_reencoding = p == 4 && (mode == 2 || mode == 3) ? 1 : 0;
    const int64_t area = int64_t(st.width) * st.height;
    const Support support = SupportOf(l.profile_idx);
    const bool b1 = (l.tools_control_flag & 2) != 0;
    const bool b2 = (l.tools_control_flag & 4) != 0;
    const int32_t q = l.qos_level;
    const int32_t v = st.mv_limit;
    const int32_t cv = connect_variant_, lv = link_variant_;
    const bool conference = mode == 2 || mode == 3;
    const bool has_rates = st.explicit_temporal != 0;
    // 235520 is 640x368, the macroblock-aligned size of 640x360, so that picture size is the
    // smallest common one to get the 8x8 transform.
    const bool eight_by_eight = conference && !b1 && support.t8 && area >= 235520;
    const bool few_cores = cores_ <= 2;
    // The screen-content level written into the sequence (tool bit 2 gives the higher one).
    t.md_non_standard = Screen(p) && conference ? (b2 ? 2 : 1) : 0;
    if (Camera(p) || Movie(p)) {
        t.wp = (l.codec_mode == 0 || l.codec_mode == 1) && mode != 0 && !b1 && support.wp ? 1 : 0;
        // The two fields start equal but can part: an overlay clears only wp_active and leaves wp
        // as selected.
        t.wp_active = t.wp;
        t.bgd = 1;
    }
    if (q == 1) t.rate_mode = 2;
    // The bound of 235519 with a strict comparison admits the same areas as the 235520 test above.
    const bool large_background = (mode != 1 || cv == 2) && area > 235519 && !has_rates;
    if (Camera(p)) {
        if (conference && current_.get().preproc_level == 2 && area >= 15360 && area <= 76800) t.sharpen = 1;
        if (mode == 1) t.md_quality_enhance = 0;
        t.mv_range = v;
        if (q <= 0) {
            if (large_background) t.bgd_large = 1;
            t.md = t.me = 2;
        } else {
            // Plain recording, mode 1 without connect variant 2, gets no AQ here and keeps
            // whatever the reset left.
            const bool not_plain_recording = mode != 1 || cv == 2;
            if (not_plain_recording) t.aq = q == 1 ? 2 : 1;
            if (p == 0) {
                if (q == 1 || not_plain_recording) {
                    if (conference) {
                        if (lv == 3 && area > 76800) {
                            t.md = t.me = 3;
                            t.md_adaptive = 1;
                        } else if (lv == 0 && (area <= 76800 || strong_cpu_)) {
                            t.md = t.me = 5;
                        }
                    } else if (mode == 0 && cv == 3 && area > 76800) {
                        t.md = t.me = 3;
                        t.md_adaptive = 1;
                    }
                }
            } else if (conference && lv == 0 && (area > 27648 || few_cores)) {
                // 27648 is 192x144: larger pictures take level 3, and so do smaller ones when
                // there are at most two cores.
                t.md = t.me = 3;
            }
            if (eight_by_eight) t.trans = 2;
        }
    } else if (Movie(p)) {
        if (q <= 0) {
            if (large_background) t.bgd_large = 1;
            t.md = t.me = 2;
            t.mv_range = v;
        } else {
            t.aq = q == 1 ? 2 : 1;
            if (conference && lv == 0) {
                if (p == 2 && (area <= 76800 || strong_cpu_)) t.md = t.me = 5;
                if (p == 3 && (area > 27648 || few_cores)) t.md = t.me = 3;
            }
            t.mv_range = v;
            if (eight_by_eight) t.trans = 2;
        }
    } else {
        if (q >= 1) {
            // The gap applies only to connect variant 4; the other variants get 0.
            t.scene_idr_min_gap = cv == 4 ? 16 : 0;
            if (mode == 1 && !b1 && support.wp) t.wp = 1;
            if (conference && !b1 && support.qm) t.q_matrix = 1;
            if (p == 4) {
                if (mode <= 1) {
                    t.md = 3;
                } else if (t.md_non_standard == 2) {
                    t.md = 5;
                    const bool sse42 = (cpu_word_ & ns_util::cpuflag::sse42) != 0;
                    // Under fixed timing the choice rests on picture area and not on the
                    // processor, and 2088960 is 1920x1088, so a full 1920x1088 layer is left out.
                    // Otherwise SSE4.2 support decides.
                    if ((fixed_timing_ && area < 2088960) || (!fixed_timing_ && sse42)) t.md_screen_fast = 1;
                }
            } else if (mode <= 1) {
                t.md = 3;
            }
        }
        if (mode != 0) t.refresh_timer = 1;
        t.screen_search = 1;
        // Modes above 1 use a range of 1024 whatever the layer's own motion limit is.
        t.mv_range = mode <= 1 ? v : 1024;
        if (eight_by_eight) t.trans = 2;
    }
    // An overlay changes the picture: no weighted prediction; the
    // strength-based kind also keeps the scene check and AQ off. A
    // transcoder input carries the decoded picture's decisions: the layer
    // follows them.
    if (overlay_ != nullptr) {
        // Only the active flag is dropped.
        t.wp_active = 0;
        if (overlay_->type == 0) t.scene_change_detect = t.aq = 0;
    }
    if (trc_active_) {
        // This comes last so that it wins over every family branch and the overlay step.
        t.sharpen = t.scene_change_detect = t.bgd = t.bgd_large = t.aq = t.trans = 0;
        t.md = t.me = 1;
    }
}

// Fills the rate fields from mode, connect variant and region state. Every field is first set to a
// neutral value, so each branch needs to write only what differs.
void rvcCEncodeConfig::DeriveRateControl(int32_t i) {
    const rvcEncSettings& s = current_.get();
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    rvcEncLayerTools& t = st.tools;
    const int32_t p = profile_;
    const int32_t mode = connect_mode();
    const bool b1 = (l.tools_control_flag & 2) != 0;
    const bool roi = RoiQpActive(i);
    // Bitrate and fixed QP exclude each other: a non-zero bitrate zeroes the fixed QP, and a zero
    // bitrate also turns off the rate mode SelectTools chose.
    t.rate_bitrate = l.bitrate != 0 ? l.bitrate : 0;
    t.rate_fixqp = l.bitrate == 0 ? l.fixqp : 0;
    if (l.bitrate == 0) t.rate_mode = 0;
    t.rate_update_mode = 2;
    // In 1/1024 units 512 is one half; the 921 used for screen profiles in device mode is about
    // 0.9.
    t.rate_gain_q10 = 512;
    t.rate_min_qp_offset = t.rate_max_qp_offset = t.rate_intra_qp_offset = 0;
    t.rate_intra_bits_factor = 0;
    t.rate_model_q10 = 0;
    t.rate_flags = 0;
    t.rate_roi_max_qp = t.rate_roi_min_qp = -1;
    if (mode >= 1) {
        if (roi) {
            t.rate_max_qp_offset = t.rate_intra_qp_offset = b1 ? 5 : 2;
            t.rate_intra_bits_factor = 2;
        } else {
            t.rate_min_qp_offset = 0;
            const int64_t even_area = int64_t(st.visible_width) * st.visible_height;
            // 57600 is 320x180, measured on the visible size and not the coded one, and only the
            // first layer qualifies.
            if (Movie(p) && i == 0 && even_area <= 57600) {
                t.rate_max_qp_offset = 4;
                t.rate_intra_qp_offset = 2;
            }
            t.rate_intra_bits_factor = 0;
        }
    } else if (connect_variant_ == 4) {
        if (Screen(p)) t.rate_gain_q10 = 921;
        if (l.qos_level == 2) {
            t.rate_max_qp_offset = 0;
            t.rate_intra_qp_offset = 2;
            t.rate_intra_bits_factor = 3;
        } else {
            t.rate_min_qp_offset = t.rate_max_qp_offset = t.rate_intra_qp_offset = 6;
            t.rate_intra_bits_factor = 1;
        }
        t.rate_update_mode = 1;
    } else {
        if (Screen(p)) {
            t.rate_gain_q10 = 921;
            t.rate_min_qp_offset = 6;
        }
        t.rate_intra_qp_offset = 6;
        t.rate_max_qp_offset = 8;
        t.rate_intra_bits_factor = 2;
    }
    // Frame rates are passed in 1/1024 frame steps, so 7.5 becomes 7680.
    t.rate_min_frame_rate_q10 = static_cast<int32_t>(std::lround(double(s.min_frame_rate) * 1024.0));
    t.rate_model_q10 = !trc_active_ && (mode == 0 || b1) ? 1228 : 0;
    if (i < roi_qp_count_) {
        // The limits are copied even for an inactive entry; ApplyToolsToCore uses them only when
        // the region flag is set.
        t.rate_roi_max_qp = roi_qp_[static_cast<size_t>(i)].max_qp;
        t.rate_roi_min_qp = roi_qp_[static_cast<size_t>(i)].min_qp;
    }
    const bool camera_or_screen = Camera(p) || Screen(p);
    uint32_t f = 0;
    if (camera_or_screen && !fixed_timing_) f |= rate_flag::frame_skipping;
    if (mode == 0 && connect_variant_ != 4) f |= rate_flag::device;
    if (fixed_timing_) f |= rate_flag::fixed_timing;
    // The layer counts as running at the source rate within 1%: for a 30 fps source, 29.8
    // qualifies and 29.5 does not.
    if (camera_or_screen && (mode == 0 || b1) && std::fabs(l.frame_rate - s.frame_rate) <= 0.01f * s.frame_rate)
        f |= rate_flag::source_rate;
    if (roi) f |= rate_flag::roi_qp;
    t.rate_flags = f;
}

// Starts from saved_tools and not from the current levels, so repeated calls after QoS or
// complexity changes do not lower the result step by step. The saved levels must therefore be
// filled beforehand.
void rvcCEncodeConfig::CapToolLevels(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    rvcEncLayerTools& t = st.tools;
    if (l.complexity_level == 2) {
        // Complexity 2 restores the saved levels without a cap.
        t.md = st.saved_tools.md;
        t.me = st.saved_tools.me;
    } else {
        const int32_t cap = LevelCap(l.qos_level, l.complexity_level);
        t.md = std::min(st.saved_tools.md, cap);
        t.me = std::min(st.saved_tools.me, cap);
    }
    if (t.md == 1 || t.md == 2 || t.md == 5) t.md_adaptive = 0;
}

// Each step feeds the next: the thread limit decides whether wavefront rows are allowed, those
// decide the thread count, and both decide the slice count.
void rvcCEncodeConfig::DeriveThreadsAndSlices(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    rvcEncLayerTools& t = st.tools;
    const int32_t p = profile_;
    const int32_t mode = connect_mode();
    t.slice_bytes = t.slice_count = t.slice_mode = t.max_threads = 0;
    t.thread_threshold_width = t.thread_threshold_height = 0;
    t.thread_mode = t.thread_count = t.wpp_active = 0;
    // 1. The most worker threads.
    if (l.thread_num > 0) t.max_threads = max_threads_;
    else t.max_threads = std::min(std::max(1, std::min(cores_, ThreadCap(p, mode))), 8);
    t.thread_threshold_width = mode == 1 ? 480 : 640;
    t.thread_threshold_height = mode == 1 ? 270 : 360;
    // 2. Wavefront rows.
    bool requested = false;
    if (l.codec_mode == 1) {
        if (fixed_timing_) requested = !trc_active_;
        else requested = ((Camera(p) || Movie(p)) && (mode == 2 || mode == 3)) || (mode == 1 && !trc_active_);
    }
    if (requested) {
        const int32_t count = l.thread_num > 0 ? l.thread_num : t.max_threads;
        // Wavefront needs 2 to 7 threads and an area of at least 235520, with 640x368 itself
        // excluded. A screen recording on eight cores has a limit of 8 and is refused, while one
        // on four cores can pass.
        const bool allowed = !(count < 2 || count > 7 || (st.width == 640 && st.height == 368) ||
                               int64_t(st.width) * st.height < 235520);
        t.thread_mode = t.wpp_active = allowed ? 1 : 0;
    }
    // 3. Threads.
    if (l.thread_num > 0) {
        t.thread_count = l.thread_num;
    } else if (t.wpp_active) {
        // The ceiling depends on the entropy mode: a limit of 7 stays 7 when entropy_coding_mode
        // is 1 and becomes 6 otherwise.
        t.thread_count = std::max(2, std::min(t.max_threads, l.entropy_coding_mode == 1 ? 7 : 6));
    } else if (t.max_threads > 1) {
        // Aligned, the thresholds are 640x368, or 480x272 in recording mode; a layer of that size
        // or with a smaller area gets one thread.
        const int32_t tw = AlignTo16(t.thread_threshold_width), th = AlignTo16(t.thread_threshold_height);
        const bool small = (st.width == tw && st.height == th) || int64_t(st.width) * st.height < int64_t(tw) * th;
        // Height divided by 16 is the number of macroblock rows, so there are no more threads than
        // rows.
        t.thread_count = small ? 1 : std::min({st.height / 16, t.max_threads, 8});
    } else {
        t.thread_count = 1;
    }
    // 4. Slices.
    t.slice_count = l.slice_num > 0 ? l.slice_num : (t.wpp_active ? 1 : t.thread_count);
    // A byte limit takes precedence over a slice count. Without one, a 1280x720 camera layer in
    // device mode on eight cores, without wavefront, gets 8 threads, 8 slices and mode 1.
    t.slice_mode = l.slice_bytes > 0 ? 2 : t.slice_count > 1 ? 1 : 0;
    t.slice_bytes = l.slice_bytes;
}

// Translates the finished tools into the core's configuration. It reads the tools without changing
// them and rebuilds the whole configuration, so values written to it earlier are lost.
void rvcCEncodeConfig::ApplyToolsToCore(int32_t i) {
    const rvcEncLayerSettings& l = current_.layer(i);
    rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    const rvcEncLayerTools& t = st.tools;
    ns_avc::rvcEncStreamConfig& c = st.core;
    c = ns_avc::rvcEncStreamConfig{};
    c.width = st.width;
    c.height = st.height;
    c.displayWidth = st.visible_width;
    c.displayHeight = st.visible_height;
    c.profile_idc = st.profile_idc;
    // Level 1b is signalled as level_idc 9 only by High; the others use 11.
    c.level_idc = st.level_idc == 9 && st.profile_idc != 100 ? 11 : st.level_idc;
    c.ref_frames = st.ref_count;
    // The sense is inverted: an entropy value of 0 selects CABAC.
    c.entropy_cabac = t.entropy == 0 ? 1 : 0;
    c.temporal_layers = st.temporal_count;
    c.single_reference = l.single_ref_used != 0 ? 1 : 0;
    // A long-term reference needs a second reference slot beside the short-term one.
    c.long_term = l.long_term_ref_enabled != 0 && st.ref_count > 1 ? 1 : 0;
    c.long_term_count = 1;
    c.slice_max_bytes = t.slice_bytes;
    c.vui_aspect = 1;
    // Screen profiles: the screen-content core's configuration. The layer's
    // screen-content level goes into the SPS (reserved_zero_3bits); level 0
    // (outside the conference modes) keeps the plain macroblock syntax. The
    // first IDR picture may be coded again when the tools ask for it.
    if (Screen(profile_)) {
        c.screen_content = 1;
        c.sc_level = t.md_non_standard;
        c.md_non_standard = t.md_non_standard;
        c.idr_reencode = t.idr_reencoding != 0 ? 1 : 0;
        // Long-term references: the slots left beside the short-term one of
        // each temporal layer (and in recording mode one more), a new one
        // every 8 reference pictures. The screen-content core shares them
        // among the temporal layers; a layer without room for its share
        // keeps short-term references only.
        if (c.long_term) {
            // The count is one more than the slot index, so slot 1 gives two long-term references.
            c.long_term_count = t.derived.ltr_slot + 1;
            c.long_term_period = t.derived.ltr_interval;
            // The quotas themselves are discarded; only the return value is used, to test whether
            // the references can be shared out.
            ns_avc::rvcScLayerQuotas quotas;
            if (c.long_term_count < 1 ||
                ns_avc::rvcScComputeLayerQuotas(c.ref_frames, c.temporal_layers, true, c.long_term_count, &quotas) != 0)
                c.long_term = 0;
        }
    }
    c.sei_bits_info = bits_info_on_;
    // The last layer of camera profiles in conference modes (where pictures
    // may carry regions of interest) sends them when a picture gives them.
    c.sei_regions = i == layer_count() - 1 && profile_ <= 1 && (connect_mode() == 2 || connect_mode() == 3) ? 1 : 0;
    // The 8x8 transform needs the High profile.
    c.transform_mode = t.trans == 2 && st.profile_idc == 100 ? 2 : 0;
    // Threads: slices on the worker pool, or wavefront rows on thread_count - 1
    // row workers (never with size-limited slices, which code on one thread).
    c.wavefront = t.wpp_active != 0 && t.slice_bytes == 0 ? 1 : 0;
    // An explicit thread_num reaches this point unlimited, so a request for 12 becomes 9 with
    // wavefront rows and 8 with slices.
    c.threads = c.wavefront ? std::clamp(t.thread_count, 2, 9) : std::clamp(t.thread_count, 1, 8);
    st.slice_count = std::clamp(t.slice_count, 1, 8);
    // Rate control.
    ns_avc::rvcEncLayerConfig& r = c.layer;
    r.frame_rate = st.frame_rate;
    r.temporal_layer_num = std::clamp(st.temporal_count, 1, 4);
    // At most three temporal rates are passed on, even though the layer number may be 4.
    if (st.explicit_temporal)
        for (int32_t k = 0; k < 3 && k < st.temporal_count; ++k)
            r.layer_frame_rate[k] = static_cast<int32_t>(std::lround(double(l.temporal_values[k]) * 1024.0));
    // The floor of one frame per second keeps the maximum from being zero.
    r.max_frame_rate = static_cast<uint32_t>(std::lround(std::max(1.0, double(st.frame_rate)) * 1024.0));
    r.bitrate = static_cast<uint32_t>(std::max(0, t.rate_bitrate));
    r.fixqp = t.rate_fixqp > 0 ? t.rate_fixqp : 0;
    r.min_qp_offset = t.rate_min_qp_offset;
    r.max_qp_offset = t.rate_max_qp_offset;
    r.intra_qp_offset = static_cast<int8_t>(t.rate_intra_qp_offset);
    r.intra_budget_frames = t.rate_intra_bits_factor;
    r.ratectrl_flags = t.rate_flags;
    // A layer with a bitrate has mode 1 or 2, so an unset mode of 0 becomes 1; without a bitrate
    // the mode is 0.
    r.ratectrl_mode = t.rate_bitrate > 0 ? std::clamp(t.rate_mode, 1, 2) : 0;
    if (t.rate_flags & rate_flag::roi_qp) {
        // A negative limit becomes -1, the same value DeriveRateControl starts from when a layer
        // has no entry.
        r.max_qp_override = t.rate_roi_max_qp >= 0 ? t.rate_roi_max_qp : -1;
        r.min_qp_override = t.rate_roi_min_qp >= 0 ? t.rate_roi_min_qp : -1;
    }
    r.aq_mode = static_cast<uint32_t>(t.aq == 1 || t.aq == 2 ? t.aq : 0);
    // A constant-QP layer codes at its QP; a rate-controlled one starts where the controller says.
    c.qp = l.bitrate == 0 ? (l.fixqp > 0 ? std::min(l.fixqp, 51) : 28) : 26;
}

}  // namespace ns_codec
