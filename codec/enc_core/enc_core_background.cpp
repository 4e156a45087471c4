// The encoder core's background analysis: the background detection of each
// P picture against reference 0's source picture (before the weighting
// decision, which reads its share), and the long-term
// background that refreshes stable background blocks at a lower QP.
#include <algorithm>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_analysis/pic_stats.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

ns_util::rvcResult rvcCEncoderCore::ConfigureBackground(const rvcEncStreamConfig& cfg) {
    lastChangeLevel_ = 0;
    ltrActive_ = false;
    lastMvs_.clear();
    lastMvsFrameNum_ = -1;
    const bool detect = layer_.bgd_mode == 1 && !cfg.screen_content;
    const bool refresh = layer_.ltr_background != 0 && !cfg.screen_content;
    bgdOn_ = ltrBgOn_ = false;
    // Both objects live from Open to Close (a core configured without Open
    // makes them here); a configuration sizes them, the long-term
    // background with its switch (off: no buffers).
    if (ns_util::rvcResult r = CreateBackgroundObjects()) return r;
    if (!detect) bgd_->ReleaseBuffers();
    if (ns_util::rvcResult r = ltrBg_->Resize(cfg.width, cfg.height, refresh ? 1 : 0)) return r;
    if (!detect && !refresh) return 0;
    const size_t mbs = static_cast<size_t>(widthMbs_) * static_cast<size_t>(heightMbs_);
    if (detect) {
        // The detection runs its two passes on the core's thread manager.
        if (threads_.manager() == nullptr) {
            ns_util::rvcResult r = 0;
            if (threads_.Acquire(1, &r) == nullptr) return r != 0 ? r : enc_core_error::kBadConfig;
        }
        if (ns_util::rvcResult r = bgd_->Configure(&layer_, cfg.width, cfg.height)) return r;
        if (ns_util::rvcResult r = bgd_->SetThreads()) return r;
        bgdOn_ = true;
    }
    if (refresh) {
        lastMvs_.assign(mbs * 2, 0);
        ltrBgOn_ = true;
    }
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::CreateBackgroundObjects() {
    const uint32_t cpu = ns_util::rvc_cpu_flags();
    if (!bgd_) bgd_ = std::make_unique<rvcCBackgroundDetect>(0, &threads_);
    if (!bgDistortion_) bgDistortion_ = std::make_unique<rvcCEncDistortion>(cpu);
    if (!ltrBg_) ltrBg_ = std::make_unique<rvcCLtrBackground>(0, cpu, kEncMaxFrameNum, bgDistortion_.get());
    return 0;
}

void rvcCEncoderCore::ReleaseBackgroundBuffers() {
    bgdOn_ = ltrBgOn_ = false;
    if (bgd_) bgd_->ReleaseBuffers();
    if (ltrBg_) (void)ltrBg_->Resize(0, 0, 0);
}

ns_util::rvcResult rvcCEncoderCore::DetectBackground(int32_t pictureType) {
    if (!bgdOn_) return 0;
    const bool predicted = pictureType == 0 || pictureType == 4;
    // The picture's statistics against reference 0's source picture
    // (MeasurePicture): its 8x8 SADs and differences, the changed samples at
    // the reference's level.
    const rvcEncPicture* reference = predicted ? SourceReference() : nullptr;
    if (reference != nullptr) bgd_->SetPictureTotal(currentTotal_);
    rvcBgdPicture cur, ref;
    cur.y = CurrentSource()->y(), cur.u = CurrentSource()->u(), cur.v = CurrentSource()->v();
    cur.strideY = CurrentSource()->stride_y(), cur.strideUV = CurrentSource()->stride_c();
    cur.width = cfg_.width, cur.height = cfg_.height;
    cur.type = static_cast<uint8_t>(pictureType);
    if (reference != nullptr) {
        ref = cur;
        ref.y = reference->y(), ref.u = reference->u(), ref.v = reference->v();
        ref.strideY = reference->stride_y(), ref.strideUV = reference->stride_c();
        ref.type = 0;
        ref.change_level = lastChangeLevel_;
        if (ns_util::rvcResult r = bgd_->Update(&cur, &ref, currentStats_, &layer_)) return r;
    } else {
        // Intra pictures (and a P picture without a reference) have no background.
        bgd_->ClearMap(&cur);
    }
    lastChangeLevel_ = cur.change_level;
    if (rc_ && predicted) rc_->SetBackgroundInfo(bgd_->map(), bgd_->percentage());
    return 0;
}

void rvcCEncoderCore::ClearBackgroundMap() {
    if (!bgdOn_) return;
    // A weighted picture has no background against its plain reference; its
    // level no longer measures the noise either.
    rvcBgdPicture cur;
    cur.change_level = lastChangeLevel_;
    bgd_->ClearMap(&cur);
    lastChangeLevel_ = cur.change_level;
}

int32_t rvcCEncoderCore::BackgroundPercentage() const { return bgdOn_ ? bgd_->percentage() : 0; }

ns_util::rvcResult rvcCEncoderCore::AnalyseBackground(int32_t pictureType, int32_t tid, int32_t frameNum,
                                                      const rvcEncPicture* reference) {
    ltrActive_ = false;
    if (!ltrBgOn_) return 0;
    const int32_t percent = bgdOn_ ? bgd_->percentage() : 0;
    const uint8_t* map = bgdOn_ ? bgd_->map() : nullptr;
    rvcLtrPicture cur, ref;
    cur.luma = CurrentSource()->y();
    cur.stride = CurrentSource()->stride_y();
    cur.type = static_cast<uint8_t>(pictureType);
    cur.temporal_layer = static_cast<uint8_t>(tid);
    cur.frame_num = frameNum;
    // The vectors the reference was coded with (zero when it is not the last coded picture).
    const bool vectorsKnown = reference != nullptr && reference->frame_num == lastMvsFrameNum_;
    if (!vectorsKnown) std::fill(lastMvs_.begin(), lastMvs_.end(), int16_t{0});
    ref.frame_num = reference != nullptr ? reference->frame_num : frameNum - 1;
    ref.mvs = lastMvs_.data();
    if (ns_util::rvcResult r =
            ltrBg_->Update(&cur, 0, currentStats_, &ref, cfg_.temporal_layers, layer_.ltr_background, 1, percent, map))
        return r;
    ltrActive_ = pictureType == 0 && ltrBg_->refresh_some() != 0;
    return 0;
}

void rvcCEncoderCore::FinishBackground(int32_t frameNum) {
    if (!ltrBgOn_) return;
    if (ltrBg_->refresh_some() != 0 || ltrBg_->full_refresh() != 0) {
        // The background copy follows the source picture, which the next
        // pictures are compared with.
        ltrBg_->CopyToBackground(CurrentSource()->y(), CurrentSource()->stride_y(), ltrBg_->full_refresh());
        ltrBg_->ClearRefreshFlags();
    }
    const size_t mbs = static_cast<size_t>(widthMbs_) * static_cast<size_t>(heightMbs_);
    for (size_t m = 0; m < mbs && m < states_.size(); ++m) {
        lastMvs_[2 * m] = states_[m].mvs[0][0];
        lastMvs_[2 * m + 1] = states_[m].mvs[0][1];
    }
    lastMvsFrameNum_ = frameNum;
    ltrActive_ = false;
}

}  // namespace ns_avc
