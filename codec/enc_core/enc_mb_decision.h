// The decision the macroblock encoder codes: the macroblock kind with its
// modes, vector, reference and QP. The mode decision fills it; until that
// exists, a scripted decision hands out a prepared list, macroblock by
// macroblock, so that tests can force every kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/util/result.h"

namespace ns_avc {

class rvcCEncTextQuantRecon;
struct rvcScTextContext;

class rvcCMbEncoder;
class rvcEncPicture;
struct rvcEncMbState;

enum class rvcMbChoice : uint8_t {
    Intra16x16,  // luma mode i16Mode (0 V, 1 H, 2 DC, 3 plane), chroma mode
    Pcm,         // the source samples
    Inter,       // P_L0 with `partition` 0 (16x16), 1 (16x8) or 2 (8x16): vectors in quarter samples
                 // and references of partition 0 (mvx, mvy, refIdx) and 1 (mvx2, mvy2, refIdx2);
                 // `partition` 3 (P_8x8) or 4 (P_8x8ref0, every quadrant on reference 0): per
                 // quadrant subType (0 8x8, 1 8x4, 2 4x8, 3 4x4), subRef and the vectors
                 // subMv of its sub-partitions in order
    Skip,        // P_Skip
    Intra4x4,    // i4Modes per 4x4 block (blkIdx order), chroma mode
    Intra8x8,    // i8Modes per 8x8 block with the 8x8 transform, chroma mode
    // Screen content (the core's sc_level 1 or more): the macroblock's
    // samples coded as colours (mb_type 26 in I slices, 31 in P), exactly,
    // or first quantised with `textTolerance`.
    Text,
    // Screen content, I slices, sc_level 2: a copy of an already coded part
    // of the same slice at the whole-sample vector (mvx, mvy) (quarter-sample
    // units, multiples of 4), the luma without residual, the chroma with.
    BlockCopy,
};

struct rvcMbDecisionRecord {
    rvcMbChoice kind = rvcMbChoice::Intra16x16;
    uint8_t i16Mode = 2;
    uint8_t chromaMode = 0;  // 0 DC, 1 H, 2 V, 3 plane
    int8_t qp = -1;          // the macroblock's QP; -1: the slice QP
    int16_t mvx = 0, mvy = 0;
    uint8_t refIdx = 0;
    uint8_t partition = 0;
    int16_t mvx2 = 0, mvy2 = 0;
    uint8_t refIdx2 = 0;
    uint8_t i4Modes[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    uint8_t subType[4] = {0, 0, 0, 0};
    uint8_t subRef[4] = {0, 0, 0, 0};
    int16_t subMv[4][4][2] = {};
    // Inter macroblocks without sub-8x8 partitions: the 8x8 transform (the
    // picture's PPS must allow it; it takes effect when luma residual is coded).
    uint8_t transform8x8 = 0;
    uint8_t i8Modes[4] = {2, 2, 2, 2};
    // Intra 16x16 DC (i16Mode 2, chromaMode 0) of a black macroblock (luma
    // 0, chroma 128): its residual is coded as DC levels alone, which
    // reconstruct it exactly: at QP 10 the luma level -8 x the prediction
    // and the chroma levels the 2x2 Hadamard of 128 minus each 4x4 block's
    // prediction; at QP 34 (no neighbour: the prediction is 128) the luma
    // level -64. Any other QP is refused.
    uint8_t flatBlack = 0;
    // Inter 16x16: code no residual (coded_block_pattern 0); P_Skip instead
    // when the vector equals the skip prediction on reference 0.
    uint8_t noResidual = 0;
    // Inter macroblocks, screen content at sc_level 2: the residual is
    // quantised without a transform (the screen-content residual mode; not
    // with the 8x8 transform or noResidual). Such a macroblock counts as
    // exact, so the filter leaves it alone.
    uint8_t scResidual = 0;
    // Text: the quantisation of the samples before they are coded exactly
    // (luma merge and flat-line tolerances, then chroma's); all 0: lossless.
    uint8_t textTolerance[4] = {0, 0, 0, 0};
    // Text: the deciding object's text analysis and the context it analyses
    // into (the screen-content decision owns both); null: the macroblock
    // encoder analyses with its own.
    rvcCEncTextQuantRecon* textAnalysis = nullptr;
    rvcScTextContext* textContext = nullptr;
};

// What a hint asks level 1 to measure or search again (a transcoded
// stream's). Kinds by bit k: 0 16x16, 1 16x8, 2 8x16, 3 8x8.
struct rvcMbHintMotion {
    uint8_t costBits = 0;   // bit k: kind k competes on cost (clear: taken whenever tried)
    uint8_t intraBits = 0;  // bit 0: search the Intra 4x4 modes, bit 1: the Intra 16x16 mode
    // Kinds to try: 0x0001 16x16, 0x0002 16x8, 0x0004 8x16, 0x0008 8x8,
    // 0x0020 P_Skip, 0x0100 and 0x0800 Intra 4x4, 0x0200 Intra 16x16.
    uint16_t candidateKinds = 0;
    uint16_t refineBits = 0;    // bit k: search kind k's vectors among the candidates below
    uint16_t integerBits = 0;   // bit k: kind k's vectors are cut to whole samples, refined to half samples
    uint16_t integerBits2 = 0;  // bit k: also refined to quarter samples
    int16_t mv16x16[2] = {};    // the hinted 16x16 vector, quarter samples
    uint16_t extraCount[4] = {};
    int16_t extra[4][4][2] = {};  // per partition up to four further candidates, quarter samples
    uint32_t skipTest = 0;        // 1: P_Skip is tested even when its vector is not the hinted one
};

// A hint for level 1: what another decision (a decoded stream) chose.
struct rvcMbHint {
    uint8_t kind = 9;        // macroblock kind code: 0 16x16, 1 16x8, 2 8x16, 3/4 8x8, 5 skip, 8 I4x4, 9 I16x16, 11 I8x8
    uint8_t i16Mode = 2;     // standard Intra 16x16 mode
    uint8_t chromaMode = 0;  // standard chroma mode
    uint8_t intraModes[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};  // raster order
    int16_t mvs[16][2] = {};  // per 4x4 block, raster order, quarter samples
    int8_t refIdx = 0;
    uint8_t integerMv = 0;   // 1: vectors are rounded toward zero to whole samples
    // The refined decision: with a motion record whose cost or intra bits
    // are set, P macroblocks try exactly the record's candidate kinds.
    uint8_t hasMotion = 0;
    rvcMbHintMotion motion;
};

// What a decision may look at while one slice is coded: the pictures, the
// records of the macroblocks coded so far and the slice's macroblock encoder
// (its vector predictions). Valid until the slice ends.
struct rvcMbDecisionSlice {
    int32_t slot = 0;  // the slice job's slot: calls of one slot come from one thread at a time
    int32_t sliceType = 2;
    int32_t firstMb = 0;
    int32_t sliceQp = 26;
    int32_t widthMbs = 0, heightMbs = 0;
    int32_t transform8x8 = 0;  // the picture's PPS allows the 8x8 transform
    const rvcEncPicture* source = nullptr;
    const rvcEncPicture* recon = nullptr;  // reconstructed up to the current macroblock
    const std::vector<const rvcEncPicture*>* refs = nullptr;  // list 0
    const rvcEncMbState* states = nullptr;                    // the picture's macroblock records
    const rvcCMbEncoder* encoder = nullptr;
    // The source pictures that list 0's reconstructions were coded from
    // (same order; null entries: not kept), and the hints of the picture's
    // macroblocks by address (null: none).
    const std::vector<const rvcEncPicture*>* refSources = nullptr;
    const std::vector<rvcMbHint>* hints = nullptr;
    // 0 a P picture, 4 a static P picture coded with quality enhancement (I slices: 0).
    int32_t pictureType = 0;
    // The picture's temporal id.
    int32_t temporalId = 0;
    // Screen content: the picture's text information, one byte per
    // macroblock each (content class: 0 ordinary, 1..3 text and graphics;
    // two measures; null: none), and whether the core codes text macroblocks.
    const uint8_t* textClass = nullptr;
    const uint8_t* textMeasureA = nullptr;
    const uint8_t* textMeasureB = nullptr;
    int32_t textAllowed = 0;
};

class rvcIMbDecision {
public:
    virtual ~rvcIMbDecision() = default;
    // The decision for macroblock mbAddr of a slice of type sliceType (0 P, 2 I).
    virtual ns_util::rvcResult Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) = 0;
    // A slice starts; a failure fails the slice.
    virtual ns_util::rvcResult BeginSlice(const rvcMbDecisionSlice& /*slice*/) { return 0; }
    // The decision within the slice of job slot `slot` (the core's entry).
    virtual ns_util::rvcResult DecideInSlice(int32_t /*slot*/, int32_t mbAddr, int32_t sliceType,
                                             rvcMbDecisionRecord* out) {
        return Decide(mbAddr, sliceType, out);
    }
    // The decision and motion-estimation levels (1..5) of the next pictures,
    // set by the core for a transcoded picture from its hint mode; 0 0 gives
    // back the levels the decision was configured with. A decision without
    // levels ignores it; a failure fails the picture.
    virtual ns_util::rvcResult SetLevels(int32_t /*decisionLevel*/, int32_t /*motionLevel*/) { return 0; }
    // The macroblock encoder coded macroblock mbAddr, decided in `slot` as a
    // 16x16 block of reference 0 at the P_Skip vector, as P_Skip: its
    // residual quantised to nothing. Called on the slot's thread right after
    // the macroblock; a decision that keeps per-macroblock kinds records it.
    virtual void CodedAsSkip(int32_t /*slot*/, int32_t /*mbAddr*/) {}
};

// Hands out a prepared decision per macroblock address; addresses without
// one get Intra16x16 DC (I slices) or P_Skip (P slices).
class rvcCScriptedDecision : public rvcIMbDecision {
public:
    void SetPicture(std::vector<rvcMbDecisionRecord> decisions) { decisions_ = std::move(decisions); }
    ns_util::rvcResult Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) override {
        if (mbAddr >= 0 && static_cast<size_t>(mbAddr) < decisions_.size()) {
            *out = decisions_[static_cast<size_t>(mbAddr)];
            return 0;
        }
        *out = rvcMbDecisionRecord{};
        if (sliceType == 0) out->kind = rvcMbChoice::Skip;
        return 0;
    }

private:
    std::vector<rvcMbDecisionRecord> decisions_;
};

// The decision of a picture that repeats its reference: zero vectors on
// reference 0 without residual.
class rvcCRepeatDecision : public rvcIMbDecision {
public:
    ns_util::rvcResult Decide(int32_t, int32_t, rvcMbDecisionRecord* out) override {
        *out = rvcMbDecisionRecord{};
        out->kind = rvcMbChoice::Inter;
        out->noResidual = 1;
        return 0;
    }
};

}  // namespace ns_avc
