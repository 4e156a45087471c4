// The transcoder's mode decision: at decision level 1 an output macroblock
// follows its decoded macroblock (kind, intra modes, partitioning,
// reference index, vectors), which the transcoder's macroblock encoder
// loads into the macroblock context before the decision. Only a macroblock
// whose decoded decision cannot be reused is decided afresh, by the level-4
// routines: its hint is unusable, it lies under an overlay, or its motion
// (with the interpolation's reach) reads reference areas that no longer
// show what the decoder saw. It also decides the margin macroblocks
// (EncodeFlatMb).
//
// Threads: one object per transcoder macroblock encoder, used by the thread
// that codes that encoder's slice.
#pragma once

#include <cstdint>

#include "codec/enc_core/mode_decision.h"

namespace ns_avc {

// What the transcoder's macroblock encoder tells its decision about the
// current macroblock.
struct rvcTrcMbContext {
    uint8_t mbType = mdkind::kI16x16;  // the decoded kind (the hint's kind code)
    uint8_t subMbTypes[4] = {};        // 0 (8x8) for every P_8x8 hint
    uint32_t redecide = 1;             // 1: decided afresh whatever the hint
    uint8_t hintUsable = 0;            // 1: the hint may be followed
    // The macroblock's word in the current composition map and in reference
    // 0's (the low four bits: 0 margin, 1 decoded picture, 2-4 overlay);
    // null: unknown (a reference without a map reuses no motion).
    const uint32_t* compositionWord = nullptr;
    const uint32_t* prevCompositionWord = nullptr;
    int32_t widthMbs = 0;  // the maps' row length
    int32_t heightPx = 0;  // the output picture's height in samples
    // The decoded decision: raster-order intra modes, vectors per 4x4 block
    // (quarter samples), reference index per 8x8 block.
    uint8_t intraModes[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    int16_t mvs[16][2] = {};
    int8_t refIdx[4] = {};
    uint8_t i16PredMode = 2;
    uint8_t chromaPredMode = 0;
    int32_t qp = 26;        // the macroblock's QP
    int32_t chromaQp = 26;  // its chroma QP
};

class rvcCTrcScModeDecision : public rvcCModeDecision {
public:
    // ctx: the encoder's macroblock context, read per macroblock (not owned).
    rvcCTrcScModeDecision(uint32_t cpuFlags, const rvcTrcMbContext* ctx) : rvcCModeDecision(cpuFlags), ctx_(ctx) {}
    ~rvcCTrcScModeDecision() override = default;
    rvcCTrcScModeDecision(const rvcCTrcScModeDecision&) = delete;
    rvcCTrcScModeDecision& operator=(const rvcCTrcScModeDecision&) = delete;

    // The decision of a margin macroblock mbAddr of the current slice (its
    // word in `map`, the current composition map): Intra 16x16 that repeats
    // the row above or the column to the left when that neighbour is a
    // margin macroblock of the slice, at the QP before it (lastQp), so no
    // QP difference and no residual are coded; else black from the DC
    // prediction with DC levels alone (QP 10, or 34 without a neighbour),
    // which reconstruct it exactly, so a margin is black at every slice start.
    void EncodeFlatMb(int32_t mbAddr, const uint32_t* map, int32_t lastQp, rvcMbDecisionRecord* out) const;

    // Whether the last decided macroblock followed its decoded decision.
    bool followed() const { return followed_; }

protected:
    ns_util::rvcResult DecideIntraGuided() override;
    ns_util::rvcResult DecideInterGuided() override;
    // The decoded macroblock's intra kind and modes, or its inter kind and vectors.
    ns_util::rvcResult ApplyGuidedIntra() override;
    ns_util::rvcResult ApplyGuidedInter() override;

private:
    // 1 when the decoded inter or intra macroblock cannot be reused here.
    bool NeedsRedecision() const;

    const rvcTrcMbContext* ctx_;
    bool followed_ = false;
};

}  // namespace ns_avc
