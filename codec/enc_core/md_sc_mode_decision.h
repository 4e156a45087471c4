// The mode decision of screen content: the plain decision (rvcCModeDecision)
// whose levels 3 to 5 read each macroblock's text information (a content
// class 0..3 and two measures, textParamA and textParamB) and decide:
//   P slices: first a finer-QP re-coding of static macroblocks
//     (staticQpMode_), the background analysis' early skip (TryEarlySkip),
//     and a block of the reference's source that the macroblock copies
//     (within matchTolerance_); without a copy, class 0 takes one ladder
//     at every level (InterClassZero), classes 1..3 keep the cheaper of the copy search's best
//     candidate and the 16x16 search, then become text macroblocks (levels
//     4 and 5) or take the Intra modes (level 3) where that prediction
//     leaves strong local differences or intra would win;
//   I slices: class 0 as the plain level 5; classes 1..3 become text
//     macroblocks at levels 4 and 5 (level 5 following the picture's copy
//     hints, copyHintsEnabled_) and Intra 8x8 or 4x4 at level 3.
// Its 16x16 searches always stop early at the cost the neighbours predict,
// and its 4x4 mode searches never take the combined nine-mode search.
// Levels 1 and 2 decide as the plain decision.
//
// rvcCModeDecisionSet builds it for every slot when the configuration's
// screenContent is set (CreateScModeDecision).
//
// It owns the text analysis (rvcCEncTextQuantRecon) that codes its text
// macroblocks: Open creates it, Close deletes it, and every text record it
// decides carries it to the macroblock encoder.
//
// Threads: as rvcCModeDecision (one slice at a time on one thread).
#pragma once

#include <memory>

#include "codec/enc_analysis/text_quant_recon.h"
#include "codec/enc_core/mode_decision.h"

namespace ns_avc {

class rvcCScModeDecision : public rvcCModeDecision {
public:
    explicit rvcCScModeDecision(uint32_t cpuFlags) : rvcCModeDecision(cpuFlags) {}
    ~rvcCScModeDecision() override = default;

    // Closes, opens the plain decision's objects, then creates the text
    // analysis; on a failure closes and returns the code (kCreateFailed when
    // the code carries no failure bits).
    ns_util::rvcResult Open() override;
    // Deletes the text analysis; 0.
    ns_util::rvcResult Close() override;
    // The text analysis (null while closed).
    rvcCEncTextQuantRecon* text_analysis() const { return textRecon_.get(); }

    bool screen_content() const override { return true; }
    ns_util::rvcResult SetConfig(const rvcModeDecisionConfig* config, int32_t sliceQp) override;

protected:
    // Makes the text analysis over the decision's text context (a test
    // replaces it to see a failing creation).
    virtual std::unique_ptr<rvcCEncTextQuantRecon> MakeTextAnalysis(ns_util::rvcResult* result);
    void AttachTextAnalysis(rvcMbDecisionRecord* d) override;
    // The macroblock's text information from the slice's text planes (class
    // 0 unless textInfoEnabled_ is exactly 1).
    void ReadTextInfo(int32_t mbAddr) override;
    ns_util::rvcResult DecideInterL5() override { return DecideInterScreen(5); }
    ns_util::rvcResult DecideInterL4() override { return DecideInterScreen(4); }
    ns_util::rvcResult DecideInterL3() override { return DecideInterScreen(3); }
    // Level 5: class 0 as the plain decision's level 5; the text classes
    // follow the picture's copy hints or become text macroblocks.
    ns_util::rvcResult DecideIntraL5() override;
    // Level 4: class 0 as level 5; every text class is a text macroblock.
    ns_util::rvcResult DecideIntraL4() override;
    // Level 3: class 0 as level 5; the text classes never take Intra 16x16
    // (their edges want the Intra 8x8 or 4x4 modes).
    ns_util::rvcResult DecideIntraL3() override;
    // The background analysis' early skip of screen content: with the
    // background skip on, every macroblock the picture's static map marks
    // as static from its reference (rvcScTryEarlySkip; the macroblocks of
    // the match map are coded before the decision runs, so it sees none).
    bool TryEarlySkip() override;

private:
    // P slices at levels 3 to 5: the static refinement, the early skip and
    // the copy search, then the ladder of the macroblock's class.
    ns_util::rvcResult DecideInterScreen(int32_t level);
    // Class 0 without a copy, alike at levels 3 to 5: the skip or the 16x16
    // search, Intra 16x16 against it (Intra 4x4 tried where intra wins),
    // else the partitions (unless the skip was taken).
    ns_util::rvcResult InterClassZero();
    // Classes 1..3 without a copy: the 16x16 result (the copy search's best
    // candidate or the 16x16 search's, whichever is cheaper), then the
    // level's choice between it, a text macroblock (levels 4 and 5) or the
    // Intra modes (level 3), and the partitions.
    ns_util::rvcResult InterTextSearch(int32_t level);
    ns_util::rvcResult CodeAsText();
    // Level 5, I slices, text classes: the macroblock's copy hint (a block
    // copy, or the QP offset of its text).
    ns_util::rvcResult IntraTextWithHint();
    // Whether the macroblock is re-coded at a finer QP because it is static
    // (sets the QP, keeping the one it had in savedQp_), and its coding. A
    // macroblock is static when it repeats its reference's source in place
    // (below non-standard level 2 only where the reference's static map
    // does not mark the co-located macroblock exact already), or, with the
    // background skip on, when the static map marks it static from its
    // reference.
    bool PlanStaticRefinement();
    // Whether the macroblock's source equals its reference's source in place.
    bool MatchedInPlace() const;
    // Reference 0's static map at the macroblock (its reconstruction's
    // exact macroblocks; 0 where the reference keeps no map).
    uint8_t ReferenceStaticEntry() const;
    ns_util::rvcResult EncodeStaticRefinement();
    // Back to the macroblock's QP before PlanStaticRefinement (a text
    // macroblock of a P slice is coded at it).
    void RestoreQp() {
        if (qp_ == savedQp_) return;
        qp_ = savedQp_;
        lambda_ = rvcMdLambda(qp_);
        me_->SetCostQp(qp_);
        qpChanged_ = false;
    }
    // The 16x16 result (result16x16_, cost_, cmpCost_ and searchCost_ of kind 0) at
    // one vector (quarter samples) of reference 0: its prediction
    // interpolated into workBuf_, SAD plus vector bits as the search cost,
    // and the SATD (at motion levels 4 and 5 also the request's distortion
    // and cost) plus vector bits as the decision's cost. Returns the
    // interpolation's result.
    ns_util::rvcResult Evaluate16x16AtMv(const int32_t mv[2]);
    // A block of the reference's source the macroblock repeats: its vector
    // (quarter samples) in savedMv_. Without one, the best candidate becomes
    // the 16x16 result (Evaluate16x16AtMv).
    bool SearchCopyBlock();
    // Codes the copy at savedMv_.
    ns_util::rvcResult EncodeCopy(int32_t level);
    // Whether the 16x16 result's prediction leaves strong local differences
    // for the macroblock's text information (rvcScInterResidualStrong).
    bool IsInterResidualStrong() const {
        return rvcScInterResidualStrong(srcY_, 16, result16x16_.best_block, result16x16_.best_block_stride, textInfo_);
    }
    // Whether the copy's difference from the macroblock's source is a field
    // of small changes (rvcScNoisyCopy).
    bool IsNoisyCopy() const {
        return rvcScNoisyCopy(srcY_, 16, result16x16_.best_block, result16x16_.best_block_stride);
    }

    // The 16x16 state kept while a second 16x16 result is measured.
    struct SavedSearch {
        rvcMeBlockCtx request;
        int32_t cost = 0, cmpCost = 0, searchCost = 0;
    };

    // From the configuration (SetConfig).
    uint32_t textInfoEnabled_ = 1;  // the text information is read only when exactly 1
    uint32_t staticQpMode_ = 0;     // static macroblocks are re-coded at a finer QP
    uint8_t nonStandardLevel_ = 2;  // the low byte of MD_non_standard
    int32_t copyHintsEnabled_ = 0;  // the picture's copy hints are consulted
    int32_t matchTolerance_ = 0;    // 0 exact copies, 1 or 2 every sample within that

    int32_t savedMv_[2] = {0, 0};   // the copy SearchCopyBlock found (quarter samples)
    int32_t copyBest_[2] = {0, 0};  // its best candidate, found or not (quarter samples)
    int32_t savedQp_ = 0;           // the macroblock's QP before PlanStaticRefinement
    SavedSearch savedSearch_;
    alignas(32) uint8_t workBuf_[32 * 16] = {};  // Evaluate16x16AtMv's prediction (stride 32)
    rvcScTextBlock textBlocks_[3];               // the analysis' output: Y, Cb, Cr
    rvcScTextContext textContext_;
    std::unique_ptr<rvcCEncTextQuantRecon> textRecon_;
};

// A screen-content decision with its owned objects created (Open run), as
// CreateModeDecision.
std::unique_ptr<rvcCModeDecision> CreateScModeDecision(ns_util::rvcResult* result, uint32_t cpuFlags);

}  // namespace ns_avc
