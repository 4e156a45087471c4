// The mode decision of screen content: the plain decision (rvcCModeDecision)
// whose P ladders at levels 3 to 5 first re-code static macroblocks at a
// finer QP (rvcModeDecisionConfig::staticRefine), then look for a block of
// the reference's source that the macroblock copies (within matchTolerance),
// and code the text classes of the picture's text information (1..3) as
// text macroblocks or in the Intra 4x4 modes; its I ladders code those
// classes as text (level 5 following the picture's copy hints, level 3 in
// the Intra 4x4 modes). Its 4x4 mode searches never take the combined
// nine-mode search. Levels 1 and 2 decide as the plain decision.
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
    // The macroblock's text information from the slice's text planes.
    void ReadTextInfo(int32_t mbAddr) override;
    ns_util::rvcResult DecideInterL5() override;
    ns_util::rvcResult DecideInterL4() override { return InterL34Screen(4); }
    ns_util::rvcResult DecideInterL3() override { return InterL34Screen(3); }
    ns_util::rvcResult DecideIntraL5() override;
    // Levels 4 and 3 (DecideIntraL3 runs this one, which tells them apart).
    ns_util::rvcResult DecideIntraL4() override;

private:
    ns_util::rvcResult InterL34Screen(int32_t level);
    // Classes 1..3, P slices at levels 4 and 5 without a copy.
    ns_util::rvcResult InterTextL45();
    // Level 3: strong local differences try the Intra 4x4 modes (no text macroblocks).
    ns_util::rvcResult InterTextL3();
    ns_util::rvcResult CodeAsText();
    // Level 5, I slices, text classes: the macroblock's copy hint (a block
    // copy, or the QP offset of its text).
    ns_util::rvcResult IntraTextWithHint();
    // Whether the macroblock is re-coded at a finer QP because it repeats
    // its reference in place (sets the QP, keeping the one it had in
    // savedQp_), and its coding.
    bool PlanStaticRefinement();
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
    // A block of the reference's source the macroblock repeats: its vector
    // (quarter samples) in savedMv_.
    bool SearchCopyBlock();
    // Codes the copy at savedMv_.
    ns_util::rvcResult EncodeCopy(int32_t level);
    // Whether an inter prediction (the 16x16 search's best block, or the
    // given block) leaves strong local differences for the macroblock's text
    // information (rvcScInterResidualStrong).
    bool IsInterResidualStrong() const {
        return rvcScInterResidualStrong(result16x16_.src, result16x16_.src_stride, result16x16_.best_block,
                                        result16x16_.best_block_stride, textInfo_);
    }
    bool IsInterResidualStrong(const uint8_t* pred, int64_t predStride) const {
        return rvcScInterResidualStrong(srcY_, 16, pred, predStride, textInfo_);
    }
    // Whether the copy's difference from the macroblock's source is a field
    // of small changes (rvcScNoisyCopy).
    bool IsNoisyCopy(const uint8_t* pred, int64_t predStride) const {
        return rvcScNoisyCopy(srcY_, 16, pred, predStride);
    }

    int32_t savedMv_[2] = {0, 0};   // the copy SearchCopyBlock found (quarter samples)
    int32_t savedQp_ = 0;           // the macroblock's QP before PlanStaticRefinement
    rvcScTextBlock textBlocks_[3];  // the analysis' output: Y, Cb, Cr
    rvcScTextContext textContext_;
    std::unique_ptr<rvcCEncTextQuantRecon> textRecon_;
};

// A screen-content decision with its owned objects created (Open run), as
// CreateModeDecision.
std::unique_ptr<rvcCModeDecision> CreateScModeDecision(ns_util::rvcResult* result, uint32_t cpuFlags);

}  // namespace ns_avc
