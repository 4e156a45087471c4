// The encoder core's per-picture steps before the slices: the reference-list
// work, the reference and analysis handlers chosen by the picture's kind,
// the picture's QP and its reconstruction.
#include <algorithm>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"

namespace ns_avc {

// Indexed by PictureFlow::Kind(): P, B (never coded), IDR, I, static.
const rvcCEncoderCore::PictureHandler rvcCEncoderCore::kReferenceHandlers[5] = {
    &rvcCEncoderCore::UpdateReferenceLists, nullptr, &rvcCEncoderCore::UpdateIntraReferenceIds,
    &rvcCEncoderCore::UpdateIntraReferenceIds, &rvcCEncoderCore::UpdateReferenceLists};
const rvcCEncoderCore::PictureHandler rvcCEncoderCore::kAnalysisHandlers[5] = {
    &rvcCEncoderCore::AnalyseInter, nullptr, &rvcCEncoderCore::AnalyseIntra, &rvcCEncoderCore::AnalyseIntra,
    &rvcCEncoderCore::AnalyseInter};

ns_util::rvcResult rvcCEncoderCore::PrepareReferences(PictureFlow& flow) {
    const rvcEncPictureInput& input = *flow.input;
    scOrder_.clear();
    scSuggestLt_ = false;
    scAnalysed_ = false;
    refList_->SetLongTermIndex(0, -1);
    if (ns_util::rvcResult r = srcList_->PreparePicture(cfg_, input.invalidation)) return r;
    // Screen content: the references ranked by their matches (the picture
    // may turn out a scene change, coded as an I picture).
    if (scScene_ && flow.type == rvcEncPictureType::P && !flow.isStatic && input.reference_picture_id < 0 &&
        !flow.recovery)
        if (ns_util::rvcResult r = ChooseScreenReferences(flow.tid, flow.frameNum, input.moves, &flow.type)) return r;
    return 0;
}

void rvcCEncoderCore::SetLayerReferenceId(const PictureFlow& flow) {
    refList_->GetLayerReferenceId(flow.tid, flow.frameNum, &pictureIds_[2], flow.request);
}

ns_util::rvcResult rvcCEncoderCore::UpdateIntraReferenceIds(PictureFlow& flow) {
    flow.list0.clear();
    pictureIds_[0] = pictureIds_[1] = pictureIds_[2] = flow.input->picture_id;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::UpdateReferenceLists(PictureFlow& flow) {
    const rvcEncPictureInput& input = *flow.input;
    if (flow.records != nullptr) {
        if (ns_util::rvcResult r = refList_->BuildRecordList0(flow.frameNum, *flow.records, &flow.list0, &flow.base))
            return r;
    } else {
        const ns_util::rvcResult r = !scOrder_.empty()
                                         ? refList_->BuildOrderedList0(flow.frameNum, scOrder_, &flow.list0, &flow.base)
                                         : refList_->BuildList0(flow.frameNum, flow.tid, &flow.list0, &flow.base,
                                                                input.reference_picture_id, flow.recovery);
        if (r != 0) return r;
    }
    // Screen content: the scene analysis' matched macroblocks repeat their
    // references before the decision is asked.
    if (!scOrder_.empty()) {
        rvcCScEncSrclist* const sources = ScSources();
        scMatches_.Bind(flow.decision, sources->match_map(), sources->ref_index_map(),
                        static_cast<int32_t>(scOrder_.size()), sources->motion_map());
        flow.decision = &scMatches_;
    }
    pictureIds_[0] = pictureIds_[1] = pictureIds_[2] = input.picture_id;
    refList_->GetNewestReferenceId(input.picture_id, &pictureIds_[1]);
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::AnalyseIntra(PictureFlow& flow) {
    // The statistics were measured before the background detection
    // (MeasurePicture); the rate controller derives the picture's
    // complexity from their sums.
    flow.statsRef = nullptr;
    flow.sad = 0;
    if (ns_util::rvcResult r = AnalyseBackground(flow.Kind(), flow.tid, flow.frameNum, nullptr)) return r;
    if (RateControlled())
        if (ns_util::rvcResult r = rc_->SetPictureStats(1, currentStats_)) return r;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::AnalyseInter(PictureFlow& flow) {
    const rvcEncPicture* const reference = flow.list0.empty() ? nullptr : flow.list0[0];
    flow.statsRef = reference;
    // The current statistics: against reference 0's source picture, or
    // against it as the weights make it when the picture is weighted.
    flow.sad = static_cast<uint32_t>(std::max(currentTotal_, 0));
    if (ns_util::rvcResult r = AnalyseBackground(flow.Kind(), flow.tid, flow.frameNum, reference)) return r;
    if (RateControlled()) {
        if (ns_util::rvcResult r = rc_->SetPictureStats(0, currentStats_)) return r;
        rc_->SetPictureSad(flow.sad);
    }
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::DecidePictureQp(const PictureFlow& flow) {
    // From the controller's statistics and, for a P picture, the QP of the
    // picture it predicts from and whether that was an IDR picture.
    const rvcEncPicture* ref = flow.statsRef;
    const bool intra = flow.type != rvcEncPictureType::P;
    const uint8_t refQp = ref != nullptr ? static_cast<uint8_t>(ref->qp) : uint8_t{28};
    if (ns_util::rvcResult r =
            rc_->StartPicture(&layer_, intra ? 1 : 0, flow.repeat ? 1 : 0, flow.isStatic && !flow.repeat ? 1 : 0,
                              flow.tid, refQp, ref != nullptr ? ref->idr : 0))
        return r;
    pictureQp_ = std::clamp<int32_t>(rc_->GetPictureQp(), 0, 51);
    rcMinQp_ = int32_t{rc_->GetQpLimits()->min_qp};
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::AcquireReconPicture(const PictureFlow& flow,
                                                        std::unique_ptr<rvcEncPicture>* recon) {
    if (ns_util::rvcResult r = reconPool_.Take(recon)) return r;
    rvcEncPicture& picture = **recon;
    picture.frame_num = flow.frameNum;
    picture.poc = flow.poc;
    picture.qp = pictureQp_;
    picture.idr = flow.idr ? 1 : 0;
    if (cfg_.screen_content) picture.exact.assign(static_cast<size_t>(widthMbs_) * heightMbs_, 0);
    return 0;
}

void rvcCEncoderCore::DropReconPicture(std::unique_ptr<rvcEncPicture>* recon) { reconPool_.Give(std::move(*recon)); }

}  // namespace ns_avc
