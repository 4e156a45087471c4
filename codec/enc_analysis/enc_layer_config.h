// The encoder core's per-layer configuration record, as far as the encoder's
// analysis and rate-control objects read it. The core owns the record and
// fills it from the encode settings; the objects here hold a pointer for the
// length of a call and never keep it.
#pragma once

#include <cstdint>

namespace ns_avc {

struct rvcEncWpSettings {
    int32_t scene_cut_mode = 0;
    int32_t scene_cut_intra = 0;
    int32_t wp_mode = 0;    // dumped as "WP = %d"
    int32_t wp_detect = 0;  // 1 enables the weighted-prediction analysis (the luma measure)
};

struct rvcEncLtrSettings {
    int32_t ltr_mode = 0;  // 1: long-term references managed
};

struct rvcEncLayerConfig {
    int32_t width = 0;   // luma samples
    int32_t height = 0;
    float frame_rate = 0;  // frames per second
    int32_t temporal_layer_num = 1;  // 1 to 4
    int32_t temporal_qp_cascade = 0;
    int32_t layer_frame_rate[3] = {};  // cumulative rates of layers 0..2, fps x 1024
    uint8_t forced_qp = 0xFF;          // a QP when below 128
    int32_t qp_range_mode = 0;
    int32_t window_reset = 0;
    uint32_t bitrate = 0;  // bits per second
    int32_t fixqp = 0;     // 0 means 28
    int32_t min_qp_offset = 0;
    int32_t max_qp_offset = 0;
    int8_t intra_qp_offset = 0;
    uint32_t max_frame_rate = 0;  // fps x 1024
    int32_t intra_budget_frames = 0;
    int32_t time_budget_factor = 0;
    int32_t min_budget_thirds = 2;
    int32_t intra_max_qp_extra = 0;
    int32_t max_qp_override = -1;
    int32_t min_qp_override = -1;
    uint32_t ratectrl_flags = 0;
    int32_t ratectrl_mode = 0;  // 0 fixed QP, 1 and 2 video rate control
    int32_t type4_rate_controlled = 0;
    int32_t picture_qp_only = 0;
    uint32_t aq_mode = 0;   // dumped as "AQ = %u"
    uint32_t bgd_mode = 0;  // dumped as "BGD = %u"
    // 1: the static background is refreshed, a few 64x64 blocks per P
    // picture, at a lower QP (see rvcCLtrBackground).
    int32_t ltr_background = 0;
    rvcEncWpSettings wp;
    rvcEncLtrSettings ltr;
    int32_t picture_wp_flag = 0;  // the current picture is coded with weighted prediction
    // Written by the core after each picture from the rate controller.
    int32_t skip_frames = 0;
    uint32_t ratectrl_status = 0;
};

}  // namespace ns_avc
