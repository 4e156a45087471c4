// The coding-tool block of one spatial layer: which tools the layer's core
// uses and how hard it searches, the rate controller's words, and how the
// layer is split into slices and worker threads. The configuration derives
// it at every change of the settings (ResetTools, SelectTools, a saved copy,
// DeriveRateControl, CapToolLevels, DeriveThreadsAndSlices); the session
// turns it into the core's stream configuration and the mode decision's
// levels.
#pragma once

#include <cstdint>

#include "codec/util/encoder_api.h"

namespace ns_avc {
struct rvcEncCostTables;
struct rvcEncMvCostPart;
}  // namespace ns_avc

namespace ns_codec {

// The side record of the picture: the regions of interest the caller gave
// with it (boxes as fractions of the picture), which the last layer sends as
// the picture's region-of-interest SEI; its validity word tells the session
// to use it.
struct rvcEncSideRecord {
    int32_t valid = 0;
    ns_util::rvcEncRoiBoxes boxes;
};

// The layer's words the derivation sets before it selects the tools (the
// block's geometry, mode flags, temporal, reference and long-term words);
// ResetTools keeps them.
struct rvcEncLayerDerived {
    // Geometry: the crop size (even), the layer's size rounded up to even
    // and then to 16, and the 16.16 factor that fits the last layer's even
    // size into this layer's.
    int32_t source_width = 0, source_height = 0;
    int32_t width_aligned = 0, height_aligned = 0;
    int32_t width = 0, height = 0;
    int32_t scale_to_top = 65536;
    // Mode flags (connect modes: 0 device, 1 recording, 2 point to point, 3 multipoint).
    int32_t enabled = 0;
    int32_t multi_conn = 0;              // modes 2-3 without fixed timing
    int32_t device_mode = 0;             // mode 0
    int32_t conference_or_variant4 = 0;  // modes 2-3, or mode 0 with connect variant 4
    int32_t multi_mode = 0;              // modes 2-3
    int32_t conf_tools = 0;              // modes 2-3 with tool bit 1 or a movie or screen profile, without fixed timing
    int32_t tool_bit1 = 0;
    int32_t full_range = 0;
    int32_t regions_usable = 0;  // the picture gave regions of interest and timing is by the clock
    // Temporal words: the first three temporal rates x 1024 (0 without a
    // rate list), the integer frame rate (at least 1), 1 outside the screen profiles.
    int32_t not_screen = 0;
    int32_t temporal_frame_rates[3] = {};
    int32_t frame_rate_int = 1;
    // References: the reference option (mode 0: connect variant 4; mode 1:
    // not Baseline; modes 2-3: 1), the references a picture uses (1 with
    // single_ref_used), several reference lists (modes 2-3), and whether the
    // layer may predict from any reference (single_ref_used clear).
    int32_t ref_option = 0;
    int32_t active_refs = 1;
    int32_t ref_multi = 0;
    int32_t multi_ref_lists = 0;
    // Long-term references: enabled, the slot they take (-1 none) and the
    // interval between them in pictures.
    int32_t ltr_enabled = 0;
    int32_t ltr_slot = -1;
    int32_t ltr_interval = 0;
};

struct rvcEncLayerTools {
    rvcEncLayerDerived derived;
    // Picture tools.
    int32_t sharpen = 0;
    // The pre-processing may shrink the layer's picture with the
    // down-sampler (the test control's down-sampler word when it is enabled).
    int32_t downsample_allowed = 1;
    int32_t scene_idr_min_gap = 16;
    int32_t wp = 0;
    int32_t wp_active = 0;
    int32_t scene_change_detect = 1;
    int32_t bgd_large = 0;
    int32_t bgd = 0;
    int32_t idr_reencoding = 0;  // screen desktop profile in conference modes
    // 2 or 1 for screen profiles in conference modes (tool bit 2 gives 2).
    int32_t md_non_standard = 0;
    // Coding tools.
    int32_t q_matrix = 0;
    int32_t nz = 0;
    int32_t aq = 0;
    // The configuration's cost tables (null until the first derivation with
    // a software layer), the motion part and its difference range, and the
    // core's fixed shift and search words.
    const ns_avc::rvcEncCostTables* cost_tables = nullptr;
    const ns_avc::rvcEncMvCostPart* cost_tables_me = nullptr;
    int32_t cost_table_size = 0;
    int32_t log2_words[3] = {4, 2, 4};
    int32_t search_words[6] = {4, 4, 2, 4, 4, 2};
    // Rate-control group.
    int32_t rate_bitrate = 0;
    int32_t rate_fixqp = 0;
    int32_t rate_min_qp_offset = 0;
    int32_t rate_max_qp_offset = 0;
    int32_t rate_intra_qp_offset = 0;
    int32_t rate_min_frame_rate_q10 = 0;
    int32_t rate_intra_bits_factor = 0;
    int32_t rate_model_q10 = 0;
    int32_t rate_update_mode = 2;
    int32_t rate_gain_q10 = 512;
    int32_t rate_roi_max_qp = -1;
    int32_t rate_roi_min_qp = -1;
    uint32_t rate_flags = 0;
    int32_t rate_mode = 1;  // 0 constant QP, 1 normal, 2 smooth bit rates
    // Decision.
    int32_t md_quality_enhance = 1;
    int32_t refresh_timer = 0;
    int32_t md_adaptive = 0;
    int32_t md_screen_fast = 0;
    int32_t md = 4;
    int32_t mv_range = 64;
    int32_t screen_search = 0;
    int32_t me = 4;
    int32_t trans = 0;
    int32_t entropy = 1;  // the settings' entropy_coding_mode: 1 CAVLC, 0 CABAC
    int32_t deblock = 0;
    // Slices and threads.
    int32_t slice_bytes = 0;
    int32_t slice_count = 1;
    int32_t slice_mode = 0;  // 0 one slice, 1 several by count, 2 by bytes
    int32_t max_threads = 1;
    int32_t thread_threshold_width = 0;
    int32_t thread_threshold_height = 0;
    int32_t thread_mode = 0;  // wavefront requested and allowed
    int32_t thread_count = 1;
    int32_t wpp_active = 0;
    // Per-picture words (set before the layer's analysis, cleared after its
    // coded picture): run the scene-change check, the analysis level (0 for
    // a hardware layer, 1, or 2 for layers of 235520 samples and more), the
    // check's result, the quantisation matrices this picture uses, and the
    // header's side record for the last layer (null: none).
    int32_t scene_check = 0;
    int32_t analysis_level = 0;
    int32_t scene_change = 0;
    int32_t q_matrix_frame = 0;
    rvcEncSideRecord* side_record = nullptr;
    // The random-access state of the picture (1 an IDR point, 2 a point of
    // random-access type 1), the header's per-picture word, and 1 for the
    // first picture after the core opened or a scene change.
    int32_t ra_copy = 0;
    int32_t frame_word = 0;
    int32_t scene_or_first = 0;
    // The strength of a requested IDR (device mode with connect variant 4:
    // 2 x strength, strength 0..3); kept until the next request.
    int32_t idr_strength = 0;
    // The picture's pre-processing words (CopyFrameWordsToLayer): the tool
    // bits of the stages the shared picture went through and of the layer's own.
    int32_t frame_tools_shared = 0;
    int32_t frame_tools_layer = 0;
};

// Rate-control flag bits of rate_flags.
namespace rate_flag {
inline constexpr uint32_t frame_skipping = 1;  // camera or screen profile, not fixed timing
inline constexpr uint32_t device = 2;          // device mode without connect variant 4
inline constexpr uint32_t fixed_timing = 4;
inline constexpr uint32_t source_rate = 8;  // layer at the source's rate
inline constexpr uint32_t roi_qp = 16;      // the layer's ROI QP entry is active
}  // namespace rate_flag

}  // namespace ns_codec
