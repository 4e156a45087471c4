// The reference analysis of background extraction (SetParam 1, 2, 3, 5)
// and the history of the background colour it seeds.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_codes.h"

#include "vpp/color_space_cvt.h"
#include "vpp/picture_checks.h"

#include <algorithm>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

void rvcCBackgroundExtraction::ResetColourModels() {
    luma_low_avg_ = luma_high_avg_ = chroma_tol_avg_ = 0;
    luma_low_sum_ = luma_high_sum_ = chroma_tol_sum_ = 0;
    history_frames_ = 0;
    acc_sum_[0] = acc_sum_[1] = acc_sum_[2] = acc_count_ = 0;
    std::memset(bg_rgb_, 0, 3);
    min_ch_ = max_ch_ = 0;
    bg_block_count_ = 0;
}

void rvcCBackgroundExtraction::UpdateBackgroundHistory() {
    const int32_t c = sqrt16_[bg_chroma_tol_sq_ < kSqrt16Entries ? bg_chroma_tol_sq_ : kSqrt16Entries - 1] - 4;
    int32_t n = static_cast<int32_t>(history_frames_) + 1;
    luma_low_sum_ += bg_luma_min_;
    luma_high_sum_ += bg_luma_max_;
    chroma_tol_sum_ += c;
    history_frames_ = static_cast<uint32_t>(n);
    luma_low_avg_ = -((n / 2 - luma_low_sum_) / n);
    luma_high_avg_ = (luma_high_sum_ + n / 2) / n;
    chroma_tol_avg_ = (chroma_tol_sum_ + n / 2) / n;
    if (n > 0x3fffffff || -luma_low_sum_ > 0x3fffffff || luma_high_sum_ > 0x3fffffff || chroma_tol_sum_ > 0x3fffffff) {
        luma_low_sum_ >>= 1;
        luma_high_sum_ >>= 1;
        chroma_tol_sum_ >>= 1;
        n >>= 1;
        history_frames_ = static_cast<uint32_t>(n);
    }
    acc_count_ += static_cast<uint32_t>(ref_count_);
    for (int k = 0; k < 3; ++k) acc_sum_[k] += static_cast<uint32_t>(ref_sum_[k]);
    if (n & 1)
        for (int k = 0; k < 3; ++k) ref_stats_[k].AddSample(avr_pure_bg_rgb_[k], avr_pure_bg_rgb_[k]);
    for (int k = 0; k < 3; ++k) slow_bg_rgb_[k] = static_cast<uint8_t>(ref_stats_[k].mean());
    if (acc_count_ > 0x3fffffff || acc_sum_[0] > 0x3fffffff || acc_sum_[1] > 0x3fffffff || acc_sum_[2] > 0x3fffffff) {
        acc_count_ >>= 1;
        for (auto& v : acc_sum_) v >>= 1;
    }
    pure_bg_light_ = (avr_pure_bg_rgb_[0] + avr_pure_bg_rgb_[1] + avr_pure_bg_rgb_[2] + 1) / 3;
}

rvcResult rvcCBackgroundExtraction::SetReferenceColor(const ReferenceColour& value) {
    if (ref_ready_) return 0;
    key_model_ready_ = 0;
    rvcResult r = SetSize(1280, 720);
    if (ns_util::rvcFailed(r)) return r;
    ClearScreenState();
    ResetKeyModel();
    // A history record left without bins would count samples into nothing:
    // the failure is returned and frames stay refused.
    r = ResetKeyHistory();
    if (ns_util::rvcFailed(r)) return r;
    const uint8_t* rgb = value.rgb;
    std::memcpy(avr_pure_bg_rgb_, rgb, 3);
    for (int k = 0; k < 3; ++k) ref_sum_[k] = rgb[k];
    ref_count_ = 1;
    const int32_t t = value.flags & 0xff, u = (value.flags >> 8) & 0xff, v = (value.flags >> 16) & 0xff;
    bg_chroma_tol_sq_ = (t + 4) * (t + 4);
    bg_luma_max_ = u;
    bg_luma_min_ = -v;
    ResetColourModels();
    // A record left without bins would count samples into nothing: the
    // failure is returned and frames stay refused.
    for (auto& s : ref_stats_) {
        r = s.Reset(256);
        if (ns_util::rvcFailed(r)) return r;
    }
    UpdateBackgroundHistory();
    std::memcpy(bg_rgb_, slow_bg_rgb_, 3);
    if (value.flags & 0x02000000u) key_pipeline_ = (value.flags >> 24) & 1;
    else key_pipeline_ = Chroma(sqrt16_.get(), bg_rgb_[0], bg_rgb_[1], bg_rgb_[2]) > 22 ? 1 : 0;
    min_ch_ = static_cast<uint8_t>(MinChannel(bg_rgb_));
    max_ch_ = static_cast<uint8_t>(MaxChannel(bg_rgb_));
    bg_block_count_ = 0;
    ref_ready_ = 1;
    return 0;
}

rvcResult rvcCBackgroundExtraction::AnalyseSample(int32_t type, const rvcVppPicDesc* sample) {
    const rvcVppPicDesc& s = *sample;
    const bool three = s.format == ns_util::VIDEOFMT_RGB_PLANAR || (s.format & 0xff00) != 0;
    if (!s.plane[0] || (three && (!s.plane[1] || !s.plane[2]))) return kSampleNoPlanes;
    if (!s.ext) return kSampleNoExt;
    if (s.extSize != 16) return kSampleExtSize;
    // The sample is copied into the working picture as frames are (any
    // format the converter takes), so its crop must lie inside its planes.
    if (!checks::crop_inside(s) || !checks::rows_fit(s) || s.cropWidth <= 0 || s.cropHeight <= 0) return kSampleBadCrop;
    ref_ready_ = 0;
    key_model_ready_ = 0;
    rvcResult r = SetSize(s.cropWidth, s.cropHeight);
    if (ns_util::rvcFailed(r)) return r;
    auto* rec = static_cast<SampleRecord*>(s.ext);
    const int32_t col = rec->x >> 4, row = rec->y >> 4;
    if (col < 0 || col >= geo_.c || row < 0 || row >= geo_.r) return kSamplePointOutside;
    r = PrepareObjects();
    if (ns_util::rvcFailed(r)) return r;
    std::memset(work_ext_, 0, sizeof work_ext_);
    r = ConvertInput(sample, nullptr);
    if (ns_util::rvcFailed(r)) return r;
    r = BlockStatsAuto();
    if (ns_util::rvcFailed(r)) return r;
    int32_t flat = 0;
    r = GrowRegions(&flat);
    if (ns_util::rvcFailed(r)) return r;
    if (flat == 0 || bg_region_ == kNoRegion) return kSampleNoRegion;
    BuildRegionNeighbours();
    const rvcBgxRegion* bg = regions_[bg_region_].get();
    if (type == kParamSampleScreen || type == kParamSampleScreenStrict) {
        const int32_t min_chroma = type == kParamSampleScreenStrict ? 30 : 17;
        if (bg->sat <= 100 || bg->hue < 120 || bg->hue > 240 || bg->chroma < min_chroma) {
            const uint16_t k = FindKeyScreenRegion(type);
            if (k != kNoRegion) {
                bg_region_ = k;
                bg = regions_[k].get();
            } else if (type == kParamSampleScreenStrict) {
                return kSampleNoScreen;
            }
        }
    }
    uint8_t colour[3];
    std::memcpy(colour, bg->rgb, 3);
    if (type == kParamSamplePoint) {
        const rvcBgxBlock& k = BlockAt(col, row);
        bg_region_ = k.region;
        std::memcpy(colour, k.rgb, 3);
        if (regions_[k.region]->label == kLabelTextured) {
            const int64_t at = int64_t{rec->y} * work_pic_.stride[0] + rec->x;
            for (int ch = 0; ch < 3; ++ch) colour[ch] = work_pic_.plane[ch][at];
            bg_region_ = NearestRegion(colour);
            // Every region textured: nothing to take the background from.
            if (bg_region_ == kNoRegion) return kSampleNoRegion;
        }
    }
    const int32_t key = IsKeyScreen(*regions_[bg_region_]);
    if (key) {
        ClearScreenState();
        ResetKeyModel();
        r = ResetKeyHistory();
        if (ns_util::rvcFailed(r)) return r;
        r = ClassifyKeyRegions();
        if (ns_util::rvcFailed(r)) return r;
        MeasureKeyBlocks();
        BuildKeyTables();
        ResetColourModels();
        for (auto& st : ref_stats_) {
            r = st.Reset(256);
            if (ns_util::rvcFailed(r)) return r;
        }
        UpdateKeyColourHistory();
    } else {
        r = AnalyseNaturalSample();
        if (ns_util::rvcFailed(r)) return r;
    }
    std::memcpy(bg_rgb_, colour, 3);
    min_ch_ = static_cast<uint8_t>(MinChannel(bg_rgb_));
    max_ch_ = static_cast<uint8_t>(MaxChannel(bg_rgb_));
    std::memcpy(rec->rgb, colour, 3);
    auto byte = [](int32_t v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); };
    rec->answer = (byte(2 + key) << 24) | (byte(luma_low_avg_ < 0 ? -luma_low_avg_ : luma_low_avg_) << 16) |
                  (byte(luma_high_avg_) << 8) | byte(std::max(chroma_tol_avg_, 1));
    ref_ready_ = 1;
    key_pipeline_ = key;
    return 0;
}

rvcResult rvcCBackgroundExtraction::AnalyseNaturalSample() {
    rvcResult r = 0;
    MeasureRegionSpread();
    r = CollectForegroundColours();
    if (ns_util::rvcFailed(r)) return r;
    if (cand_list_.empty()) {
        int64_t sum[3] = {0, 0, 0};
        for (const auto& g : regions_) {
            g->label = kLabelBackground;
            for (int ch = 0; ch < 3; ++ch) sum[ch] += int64_t{g->cells} * g->rgb[ch];
        }
        for (int ch = 0; ch < 3; ++ch) ref_sum_[ch] = static_cast<int32_t>(sum[ch]);
        ref_count_ = geo_.r * geo_.c;
        for (int ch = 0; ch < 3; ++ch)
            avr_pure_bg_rgb_[ch] = static_cast<uint8_t>((static_cast<uint32_t>(ref_sum_[ch]) + ref_count_ / 2) /
                                                        static_cast<uint32_t>(ref_count_));
    } else {
        MarkBlendClusters();
        ClassifyRegions();
        RejectBackgroundOutliers();
    }
    MeasureBackgroundSpread();
    ResetColourModels();
    for (auto& st : ref_stats_) {
        r = st.Reset(256);
        if (ns_util::rvcFailed(r)) return r;
    }
    UpdateBackgroundHistory();
    return 0;
}

}  // namespace ns_vpp
