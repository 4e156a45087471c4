// The transcoder core's output references: the output reference list kept in
// step with the encoder's references, and the records (list 0 modification,
// marking) each output picture is coded with. See sc_transcoder_core.h.
#include <algorithm>

#include "codec/avc/decoder/decoder_picture.h"
#include "codec/avc/transcoder/sc_transcoder_core.h"

namespace ns_avc {

using ns_util::rvcFailed;
using ns_util::rvcResult;

namespace {

// The output SPS's MaxFrameNum: output frame_num wraps there, whatever the
// decoded stream's.
constexpr uint32_t kOutputMaxFrameNum = uint32_t(kEncMaxFrameNum);
// The output list holds numbers only: its pictures are one macroblock.
constexpr int32_t kBookkeepingSize = 16;

}  // namespace

rvcResult rvcCScTranscoderCore::OpenOutputRefs() {
    outAllocator_.reset(ns_util::rvcCAllocator::Create());
    if (!outAllocator_ || !outAllocator_->callback()) return trc_error::kCreateFailed;
    outAllocator_->SetMaxBuffers(rvcCDecReflist::kMaxPictures);
    outDpb_.reset(new (std::nothrow) rvcCDpbMgr(outAllocator_.get()));
    if (!outDpb_) return trc_error::kCreateFailed;
    rvcResult r = 0;
    outRefs_.reset(rvcCTrcScReflist::Create(instanceId_, &r, outDpb_.get(), refList_.get()));
    if (!outRefs_) return rvcFailed(r) ? r : trc_error::kCreateFailed;
    return 0;
}

rvcResult rvcCScTranscoderCore::ResetOutputRefs() {
    outTaken_ = false;
    prepared_ = false;
    firstRef_ = nullptr;
    ++generation_;
    outStates_.clear();
    if (!outRefs_ || !outDpb_) return trc_error::kReconfigureFailed;
    outRefs_->Uninit();
    const rvcCropRect crop{0, 0, kBookkeepingSize, kBookkeepingSize};
    rvcResult r = outDpb_->Create({kBookkeepingSize, kBookkeepingSize}, &crop, size_.frames + 1);
    outAllocator_->SetBatch(size_.frames + 1);
    if (rvcFailed(r) || rvcFailed(r = outRefs_->Init(size_.frames))) return r;
    outRefs_->SetMaxFrameNum(kOutputMaxFrameNum);
    outRefs_->SetRecords(&outModification_, &outMarking_);
    outRefs_->SetDecodedMarking(&decodedMarking_);
    maxLongTermIdx_ = size_.frames - 2;
    outStates_.assign(size_t(size_.frames) + 1, OutputPictureState{});
    return 0;
}

rvcCScTranscoderCore::OutputPictureState* rvcCScTranscoderCore::StateOf(const rvcCYuvPicture* picture) {
    if (!picture || !outDpb_) return nullptr;
    for (int32_t i = 0; i < outDpb_->count() && size_t(i) < outStates_.size(); ++i)
        if (outDpb_->picture(i) == picture) return &outStates_[size_t(i)];
    return nullptr;
}

rvcResult rvcCScTranscoderCore::NewOutputPicture(int32_t pictureId, rvcEncPictureType type) {
    rvcResult r = 0;
    if (outTaken_) {
        outTaken_ = false;
        if (rvcFailed(r = outRefs_->ReleaseCurrent())) return r;
    }
    prepared_ = false;
    firstRef_ = nullptr;
    rvcCYuvPicture* picture = nullptr;
    if (rvcFailed(r = outRefs_->TakeCurrentPicture(&picture))) return r;
    if (!picture) return trc_error::kNoOutputPicture;
    outTaken_ = true;
    const bool idr = type == rvcEncPictureType::Idr;
    picture->pictureId = static_cast<int16_t>(static_cast<uint16_t>(pictureId));
    picture->frameNum = picture->picNum = idr ? 0 : enc_->next_frame_num();
    picture->pictureKind = idr ? pickind::idr : type == rvcEncPictureType::I ? pickind::intra : pickind::other;
    // An IDR picture leaves nothing long-term: the output's whole range is free again.
    if (idr) maxLongTermIdx_ = size_.frames - 2;
    if (rvcFailed(r = outRefs_->SetLongTermRange(&maxLongTermIdx_))) return r;
    outModification_ = rvcRefListModification{};
    outMarking_ = rvcDecRefPicMarking{};
    return type == rvcEncPictureType::P ? outRefs_->InitRefList() : 0;
}

rvcResult rvcCScTranscoderCore::FallbackMarking(bool scratch) {
    outMarking_ = rvcDecRefPicMarking{};
    if (scratch && !rvcFailed(outRefs_->MarkScratchLongTerm())) return 0;
    // The sliding window (a refused scratch marking may have written some
    // operations): the list always leaves a short-term slot, since the
    // long-term indices stop one short of the DPB frames.
    outMarking_ = rvcDecRefPicMarking{};
    return 0;
}

void rvcCScTranscoderCore::PrepareDecodedRefs() {
    prepared_ = false;
    const rvcSliceEntry* first = FirstSlice();
    if (!outRefs_ || !outRefs_->initialised() || !enc_ || !first || !first->header || !currentPicture_ ||
        size_.width <= 0)
        return;
    const rvcCSliceHdrParser& h = *first->header;
    decodedMarking_ = rvc_marking_of(h);
    decodedReference_ = lastNalRefIdc_ != 0;
    rvcEncPictureType type = rvcEncPictureType::P;
    if (pendingReconfig_ || !haveOutput_ || pictureKind_ == pickind::idr || DecodedRefreshPicture())
        type = rvcEncPictureType::Idr;
    else if (pictureKind_ == pickind::intra)
        type = rvcEncPictureType::I;
    if (rvcFailed(NewOutputPicture(uint16_t(currentPicture_->pictureId), type))) return;
    if (type == rvcEncPictureType::Idr) {
        if (rvcFailed(outRefs_->MarkAsIdr(&outMarking_, decodedMarking_))) return;
    } else {
        // Output list 0 starts with the picture that starts the decoded list 0.
        if (type == rvcEncPictureType::P && rvcFailed(outRefs_->BuildModification(0))) return;
        if (!decodedReference_) {
            FallbackMarking(true);
        } else if (decodedMarking_.adaptive_ref_pic_marking_mode_flag) {
            // The decoder's lists still hold what this marking names.
            if (rvcFailed(outRefs_->TranslateMmcos(h.frame_num))) FallbackMarking(false);
        }
    }
    prepared_ = true;
    prepGeneration_ = generation_;
    prepType_ = type;
}

rvcResult rvcCScTranscoderCore::PrepareOutputRefs(Pass pass, rvcEncPictureType* type, rvcEncRefRecords* records) {
    if (!outRefs_ || !outRefs_->initialised()) return trc_error::kReconfigureFailed;
    const bool usePrepared =
        pass == Pass::Transcode && prepared_ && outTaken_ && prepGeneration_ == generation_ && prepType_ == *type;
    rvcResult r = 0;
    if (!usePrepared) {
        // The picture carries the id of what it shows: the decoded picture,
        // or the last output it repeats (a blank picture shows neither).
        const int32_t shown = pass == Pass::Transcode ? decodedOutId_
                              : pass == Pass::Blank   ? (lastOutputId_ ^ 0x8000)
                                                      : lastOutputId_;
        if (rvcFailed(r = NewOutputPicture(shown, *type))) return r;
        if (*type == rvcEncPictureType::Idr) {
            const rvcDecRefPicMarking none{};
            r = outRefs_->MarkAsIdr(&outMarking_, pass == Pass::Transcode ? decodedMarking_ : none);
        } else {
            // The decoded lists moved on since: the most recent output first,
            // and a marking of the output's own.
            if (*type == rvcEncPictureType::P && rvcFailed(r = outRefs_->BuildModification(1))) return r;
            r = FallbackMarking(pass != Pass::Transcode || !decodedReference_);
        }
        if (rvcFailed(r)) return r;
    }
    *records = rvcEncRefRecords{};
    if (*type == rvcEncPictureType::P) {
        // The output predicts from one reference: list 0 is cut to it, and
        // only the command that puts it first is written (a slice may carry no
        // more commands than list 0 has entries).
        records->list0_active = 1;
        records->modification_flag = outModification_.flag;
        records->modification[0] = outModification_.operations[0];
        records->modification[1].modification_of_pic_nums_idc = 3;
        if (outRefs_->list0Length() > 0) firstRef_ = StateOf(outRefs_->list0At(0));
    }
    records->no_output_of_prior_pics_flag = outMarking_.no_output_of_prior_pics_flag;
    records->long_term_reference_flag = outMarking_.long_term_reference_flag;
    records->adaptive_ref_pic_marking_mode_flag = outMarking_.adaptive_ref_pic_marking_mode_flag;
    std::copy(outMarking_.operations.begin(), outMarking_.operations.end(), records->operations.begin());
    return 0;
}

void rvcCScTranscoderCore::FinishOutputRefs(bool coded) {
    if (!outTaken_) return;
    outTaken_ = false;
    prepared_ = false;
    firstRef_ = nullptr;
    if (!coded) {
        outRefs_->ReleaseCurrent();
        return;
    }
    rvcCYuvPicture* picture = outRefs_->current();
    if (OutputPictureState* state = StateOf(picture)) {
        state->left = place_.left;
        state->top = place_.top;
        state->map = map_;
    }
    lastOutputId_ = uint16_t(picture->pictureId);
    ++generation_;
    if (rvcFailed(outRefs_->MarkAfterDecode(outMarking_, 1)) || rvcFailed(outRefs_->RecyclePicture(nullptr))) {
        // The list left the encoder's references: both start again at the
        // next picture, an IDR picture.
        ResetOutputRefs();
        problem_ = 1;
    }
}

}  // namespace ns_avc
