// The configuration's per-picture words around a layer's analysis: which
// analyses run (point-to-point motion, scroll, scene change), the
// quantisation matrices of the picture, the layer's region list, the
// temporal id after a change, and the last layer's side record.
#include <algorithm>

#include "codec/avc/enc_wrapper/encode_config.h"

namespace ns_codec {

namespace {
bool ScreenProfile(int32_t p) { return p >= 4; }
int32_t AlignTo16(int32_t v) { return (v + 15) & ~15; }
}  // namespace

void rvcCEncodeConfig::UpdateP2pAnalysis(int32_t layer, int32_t flag) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.p2p_pending = 0;
    st.p2p_size_match = 0;
    if (hardware_core(layer) != nullptr) return;
    st.p2p_pending = sequence_.screen_p2p;
    const rvcEncLayerState& last = state_[static_cast<size_t>(std::max(0, layer_count() - 1))];
    if (AlignTo16(source_w_) == last.width && AlignTo16(source_h_) == last.height) st.p2p_size_match = 1;
    // A first picture or a repeated one has nothing to compare with.
    if (flag == 0 || st.keyframe_deferred) st.p2p_pending = 0;
}

void rvcCEncodeConfig::UpdateScrollAnalysis(int32_t layer, int32_t flag) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.scroll_pending = 0;
    st.scroll_size_match = 0;
    if (hardware_core(layer) != nullptr) return;
    st.scroll_pending = sequence_.scroll_detect && !st.frame_skipped ? 1 : 0;
    const rvcEncLayerState& last = state_[static_cast<size_t>(std::max(0, layer_count() - 1))];
    if (AlignTo16(source_w_) == last.width && AlignTo16(source_h_) == last.height) st.scroll_size_match = 1;
    // Pictures that do not predict from the previous one are not scrolled.
    if (flag == 0 || st.ra_state == 1 || st.idr_requested || st.recovery_pending || st.keyframe_deferred)
        st.scroll_pending = 0;
}

void rvcCEncodeConfig::UpdateSceneFlags(int32_t layer, int32_t flag) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    rvcEncLayerTools& t = st.tools;
    t.scene_check = 0;
    t.analysis_level = 0;
    if (hardware_core(layer) != nullptr) return;
    t.scene_check = t.scene_change_detect == 1 && flag != 0 && !st.keyframe_deferred ? 1 : 0;
    t.analysis_level = int64_t(st.width) * st.height >= 235520 ? 2 : 1;
}

void rvcCEncodeConfig::SelectQMatrixForFrame(int32_t layer, int32_t type) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    rvcEncLayerTools& t = st.tools;
    // Screen inter pictures use the matrices only when much of the picture changed.
    const bool always = !ScreenProfile(profile_) || type == 2 || type == 3;
    t.q_matrix_frame = always || st.regions_significant ? t.q_matrix : 0;
}

void rvcCEncodeConfig::ResetLayerRegion(int32_t layer, int32_t type) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    // A scrolled picture of a layer at the source rate keeps the input's rectangles.
    if (st.scroll_pending && st.frame_rate >= current_.get().frame_rate && type != 2 && type != 4) return;
    st.regions.assign(1, rvcEncLayerRegion{});
    st.regions[0].rect = ns_util::rvcEncRect{0, 0, st.width, st.height};
}

int32_t rvcCEncodeConfig::CapTemporalIdAfterChange(int32_t layer, int32_t type, int32_t temporal_id) const {
    const rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    if (st.explicit_temporal) {
        if (st.temporal_changed || st.ra_state != 0) return 0;
        if (st.recovery_pending) return std::min(temporal_id, std::max(0, st.recovery_bound - 1));
        return temporal_id;
    }
    if (st.temporal_changed || st.ra_state != 0 || st.recovery_pending || trc_active_) return 0;
    if (type == 4 && st.tools.md_quality_enhance == 0) return std::min(temporal_id, std::max(0, st.temporal_count - 1));
    return temporal_id;
}

void rvcCEncodeConfig::PointLastLayerHeader(int32_t layer) {
    rvcEncLayerState& st = state_[static_cast<size_t>(layer)];
    st.tools.side_record = nullptr;
    if (layer != layer_count() - 1 || !sequence_.side_record_set) return;
    st.tools.side_record = &sequence_.side_record;
    if (st.frame_skipped) sequence_.side_record.valid = 0;
}

}  // namespace ns_codec
