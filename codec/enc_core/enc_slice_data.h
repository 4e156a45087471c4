// The slice-data writer: runs the macroblock loop of one slice (or of the
// rows a wavefront worker codes) through the macroblock encoder it owns. For
// every macroblock it asks the decision, takes the macroblock QP from the
// rate controller when the decision leaves it open and keeps it within the
// picture's bounds (ApplyQpClamp), lets the macroblock encoder code it and
// books its bits with the rate controller.
//
// Thread: one thread at a time runs one object (a slice job on the pool, a
// wavefront worker, or the core's caller thread); the picture's settings
// (SetRefPictures, SetQuantMaps, SetDecisionSlice, SelectEntropyCoder) are
// made by the core's thread between pictures while no job runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/base/enc_bitstream.h"
#include "codec/enc_analysis/enc_collector.h"
#include "codec/enc_analysis/rate_ctrl_base.h"
#include "codec/enc_core/enc_mb_decision.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_stream_config.h"
#include "codec/enc_core/mode_decision.h"
#include "codec/util/result.h"

namespace ns_avc {

// Builds the macroblock encoder of slice slot `slot` (Init run; null with
// *result set on failure), for a caller that codes through its own encoder
// class (the transcoder). Empty: the core's own.
using rvcEncMbEncoderFactory = std::function<std::unique_ptr<rvcCMbEncoder>(
    int32_t slot, int32_t widthMbs, int32_t heightMbs, rvcEncMbState* states, ns_util::rvcResult* result)>;

// What the macroblock QPs of a picture's slices follow (set per picture).
struct rvcEncSliceQpMaps {
    rvcCRateCtrlBase* rc = nullptr;  // null: no controller asked
    int32_t sliceQp = 26;
    int32_t minQp = 0;              // the rate controller's minimum QP of the picture
    bool rateControlled = false;    // ratectrl_mode 1 or 2
    bool fixedQpFromHints = false;  // a transcoded picture's open macroblocks keep the slice QP at fixed QP
    // Adaptive quantisation: the macroblocks' levels, the quantiser's
    // ceiling, the layer's offsets of the minimum and the ceiling, and how
    // far the average level moved the picture QP (null levels: off).
    const int8_t* aqLevels = nullptr;
    int32_t aqCeiling = 51;
    int32_t minQpOffset = 0, maxQpOffset = 0;
    int32_t aqShift = 0;
    // The long-term background's refresh of this P picture: per macroblock
    // its flag and QP offset (null flags: no refresh).
    const int32_t* backgroundFlags = nullptr;
    const int8_t* backgroundQpOffsets = nullptr;
};

namespace enc_slice_data_error {
// A reference, source reference or weight table that is missing or has no
// sample planes, or a missing block of screen planes.
inline constexpr ns_util::rvcResult kMissingInput = static_cast<ns_util::rvcResult>(0xF2B2FFBFu);
}  // namespace enc_slice_data_error

// A wavefront row's planned basic unit (the rate controller's slice
// `slice`): its open QPs come from the plan and the row's own bits.
struct rvcEncRowRate {
    int32_t slice = 0;
    const rvcRcRowUnit* plan = nullptr;
};

class rvcCEncSliceData {
public:
    // The macroblock encoder of slot `slot` from the factory (empty: the
    // plain or screen-content encoder by screenFlag), sized for the picture.
    static std::unique_ptr<rvcCEncSliceData> Create(int32_t slot, int32_t screenFlag,
                                                    const rvcEncMbEncoderFactory& factory, int32_t widthMbs,
                                                    int32_t heightMbs, rvcEncMbState* states,
                                                    ns_util::rvcResult* result);
    explicit rvcCEncSliceData(std::unique_ptr<rvcCMbEncoder> mb) : mb_(std::move(mb)) {}
    virtual ~rvcCEncSliceData() = default;
    rvcCEncSliceData(const rvcCEncSliceData&) = delete;
    rvcCEncSliceData& operator=(const rvcCEncSliceData&) = delete;

    // The screen-content maps of the picture (rvcCScEncSliceData keeps
    // them; the plain writer ignores them): the three text information
    // planes (class, measure A, measure B; the decision reads them), the
    // source list's match, motion and reference-index maps and the screen
    // motion analysis' copy hints.
    virtual ns_util::rvcResult SetScreenPlanes(const uint8_t* const* /*planes*/) { return 0; }
    virtual void SetMatchMap(const uint8_t* /*map*/) {}
    virtual void SetMotionMap(const int32_t* /*map*/) {}
    virtual void SetRefIndexMap(const uint8_t* /*map*/) {}
    virtual void SetCopyHints(const std::vector<rvcMdCopyHint>* /*hints*/) {}
    // Counts macroblock addr, just coded in a slice of sliceType, into the
    // statistics block (SetStatistics) when the statistics switch is on:
    // the macroblock, whether it is inter, its kind and, for screen
    // content, its match mark (CountMacroblock of the collector).
    virtual void CountMbStatistics(int32_t addr, int32_t sliceType);
    // The block the slice's macroblocks are counted into (null: none) and
    // the statistics switch.
    void SetStatistics(rvcEncStats* block, int32_t on) {
        stats_ = block;
        statsOn_ = on;
    }

    // A new picture size (the macroblock encoder sized again).
    ns_util::rvcResult ConfigureSize(int32_t widthMbs, int32_t heightMbs, rvcEncMbState* states);
    // Deletes the macroblock encoder and makes it again as Create did, for
    // the current picture size; the configuration (Configure,
    // SelectEntropyCoder) is to be given again. On failure the old encoder
    // stays and the failure is returned.
    ns_util::rvcResult RecreateMbEncoder();
    // The configuration's content and entropy coding, and the QP clamp
    // routine: with adaptive quantisation (aqOn) ClampMbQpWithOffsets, else ClampMbQp.
    ns_util::rvcResult Configure(const rvcEncStreamConfig& cfg, const rvcMbInfoArrays& cabacArrays, bool aqOn);

    // Per picture: list 0 (pictures, their sources through the decision
    // slice), the source and reconstruction, and the explicit weights.
    void SetRefPictures(const rvcEncPicture* source, rvcEncPicture* recon,
                        const std::vector<const rvcEncPicture*>& list0, int32_t sliceType, int32_t transform8x8,
                        const rvcEncPredWeights* weights) {
        mb_->BeginPicture(source, recon, list0, sliceType, transform8x8, weights);
    }
    // Checks list 0 before the picture: every reference must exist with its
    // three sample planes (kMissingInput otherwise, nothing kept); then as
    // SetRefPictures.
    ns_util::rvcResult SetCheckedRefPictures(const rvcEncPicture* source, rvcEncPicture* recon,
                                             const std::vector<const rvcEncPicture*>& list0, int32_t sliceType,
                                             int32_t transform8x8, const rvcEncPredWeights* weights);
    // The source pictures list 0 was coded from, in list order (null entries:
    // not kept), for the decision; a kept one must have its three planes
    // (kMissingInput otherwise, the old list kept).
    ns_util::rvcResult SetSourceRefPictures(const std::vector<const rvcEncPicture*>* sources);
    // The explicit weights of the slice: with weighted prediction on
    // (weighted != 0) the table must exist (kMissingInput otherwise).
    // Kept for the next SetRefPictures of the picture.
    ns_util::rvcResult SetWeightedReference(const rvcEncPredWeights* weights, int32_t weighted);
    const rvcEncPredWeights* weighted_reference() const { return weights_; }
    // A CABAC slice's start on writer: cabac_alignment_one_bit up to the
    // byte boundary, then the initial contexts of initType at qp.
    void StartCabacSlice(rvcCBsWriter* writer, int32_t initType, int32_t qp);
    // The current macroblock's hint (the decision slice's hints by address):
    // SetHintPosition points at macroblock addr's, AdvanceHints one on; null
    // without hints or past them.
    void SetHintPosition(int32_t addr);
    void AdvanceHints();
    const rvcMbHint* current_hint() const { return hint_; }
    // The entropy coding and the quantisation matrices of the picture's PPS.
    ns_util::rvcResult SelectEntropyCoder(int32_t cabac, int32_t scalingMatrices);
    void SetQuantMaps(const rvcEncSliceQpMaps& maps) { maps_ = maps; }
    int32_t slice_qp() const { return maps_.sliceQp; }
    // The picture's macroblock QPs follow a rate controller (ratectrl_mode 1 or 2).
    bool rate_controlled() const { return maps_.rateControlled; }
    // The decision's view of the slices this writer codes (firstMb set per slice).
    void SetDecisionSlice(const rvcMbDecisionSlice& slice) { decisionSlice_ = slice; }
    rvcMbDecisionSlice& decision_slice() { return decisionSlice_; }

    // A slice (or a worker's rows) starting at firstMb, into writer (null: rows
    // given by the macroblock encoder's BeginRow); the decision learns it.
    ns_util::rvcResult StartSlice(rvcIMbDecision* decision, int32_t sliceIndex, int32_t firstMb, rvcCBsWriter* writer);
    // Macroblocks [firstMb, endMb) of the slice into writer; the first
    // failing macroblock ends it. rowDone (may be empty) hears of every
    // picture row the slice finishes (the address after its last macroblock).
    ns_util::rvcResult EncodeSliceData(int32_t rcSlice, int32_t firstMb, int32_t endMb, int32_t sliceType,
                                       rvcCBsWriter* writer, const std::function<void(int32_t rowEnd)>& rowDone);
    // One macroblock: StartMb (decision and QP), the macroblock encoder,
    // FinishMb (the rate controller books its bits). rcSlice < 0: no
    // controller per macroblock (wavefront rows take rowRate instead).
    ns_util::rvcResult EncodeMb(int32_t rcSlice, int32_t addr, int32_t sliceType, rvcCBsWriter* writer,
                                const rvcEncRowRate* rowRate = nullptr);
    // Ends the slice's NAL unit (pending skip run, stop bit or CABAC flush).
    ns_util::rvcResult FinishSlice(rvcCBsWriter* writer);

    // The QP of an open macroblock (rateQp < 0: the rate controller gave
    // none): the routine Configure chose.
    int32_t ApplyQpClamp(int32_t addr, int32_t rateQp) const {
        return withOffsets_ ? ClampMbQpWithOffsets(addr, rateQp) : ClampMbQp(addr, rateQp);
    }
    // Without adaptive quantisation: a refreshed background macroblock takes
    // its offset, every rate QP stays within 26 below and 25 above the slice
    // QP and at or above the controller's minimum; without a rate QP a
    // macroblock of a refreshed picture takes the slice QP, else stays open (-1).
    int32_t ClampMbQp(int32_t addr, int32_t rateQp) const;
    // With adaptive quantisation: the rate QP (the slice QP less the average
    // level's shift without one) plus the macroblock's level, or the
    // refresh's offset for a refreshed background macroblock; the minimum
    // and the quantiser's ceiling moved by the layer's offsets.
    int32_t ClampMbQpWithOffsets(int32_t addr, int32_t rateQp) const;

    rvcCMbEncoder* mb_encoder() const { return mb_.get(); }

private:
    // EncodeMb's steps around the macroblock encoder. StartMb: the decision
    // of macroblock addr and, when it leaves the QP open, the QP from the
    // row plan (wavefront rows), the rate controller (*rcMb: it books the
    // macroblock) or the slice QP, clamped (ApplyQpClamp). FinishMb: tells
    // the decision of a macroblock coded as P_Skip, refuses a full writer and
    // has the rate controller book the macroblock's bits at qp.
    ns_util::rvcResult StartMb(int32_t rcSlice, int32_t addr, int32_t sliceType, rvcCBsWriter* writer,
                               const rvcEncRowRate* rowRate, rvcMbDecisionRecord* d, bool* rcMb);
    ns_util::rvcResult FinishMb(int32_t rcSlice, int32_t addr, int32_t sliceType, rvcCBsWriter* writer, int32_t qp,
                                bool rcMb);
    // The rate controller books macroblock addr's bits at qp (the
    // controller's UpdateMb).
    ns_util::rvcResult UpdateMbBits(int32_t rcSlice, int32_t addr, int32_t sliceType, rvcCBsWriter* writer,
                                    int32_t qp) {
        return maps_.rc->UpdateMb(sliceType, rcSlice, addr, static_cast<uint8_t>(qp), writer);
    }
    bool Refreshed(int32_t addr) const { return maps_.backgroundFlags != nullptr && maps_.backgroundFlags[addr] != 0; }

protected:
    // The statistics block and switch (CountMbStatistics).
    rvcEncStats* stats_ = nullptr;
    int32_t statsOn_ = 0;
    // The screen-content writer's match mark of macroblock addr (0 without).
    virtual uint8_t MatchMark(int32_t /*addr*/) const { return 0; }
    int32_t screen_flag() const { return screenFlag_; }

private:
    std::unique_ptr<rvcCMbEncoder> mb_;
    // How Create made the macroblock encoder (RecreateMbEncoder).
    rvcEncMbEncoderFactory factory_;
    int32_t screenFlag_ = 0;
    int32_t heightMbs_ = 0;
    rvcEncMbState* states_ = nullptr;
    rvcIMbDecision* decision_ = nullptr;
    int32_t slot_ = 0;
    bool withOffsets_ = false;
    int32_t widthMbs_ = 0;
    rvcEncSliceQpMaps maps_;
    rvcMbDecisionSlice decisionSlice_;
    const rvcEncPredWeights* weights_ = nullptr;
    const rvcMbHint* hint_ = nullptr;
    int32_t hintAddr_ = -1;  // the macroblock hint_ belongs to
};

}  // namespace ns_avc
