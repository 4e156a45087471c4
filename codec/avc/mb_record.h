// Macroblock records shared by the slice decoders, the macroblock decoders and
// encoders, the syntax readers and writers, the neighbour access and the
// deblocking filter.
//
// - rvcMbInfoArrays: the picture's per-macroblock arrays, one element per
//   macroblock address mbY * widthMbs + mbX; written when a macroblock is
//   finished and read by later macroblocks of the same slice.
// - rvcMbCursor: pointers to the current macroblock's element of each array;
//   neighbours are reached by negative indexing (left -1, top -widthMbs,
//   top-left -widthMbs - 1, top-right -widthMbs + 1).
// - rvcMbContext: the working record of one macroblock decoder or encoder.
// - rvcMbNeighbourCache: the motion, reference and intra-mode caches that the
//   neighbour access fills for the current macroblock.
//
// Slices of one picture may be decoded on several threads over the same
// arrays; each thread reads only macroblocks whose slice id equals its own,
// which are finished, and writes only its own macroblocks. A context, cursor
// and cache belong to one macroblock decoder or encoder on one thread.
#pragma once

#include <cstdint>

namespace ns_avc {

// Macroblock kind codes (one byte, in the arrays and the neighbour caches).
namespace mbkind {
inline constexpr uint8_t kP16x16 = 0;
inline constexpr uint8_t kP16x8 = 1;
inline constexpr uint8_t kP8x16 = 2;
inline constexpr uint8_t kP8x8 = 3;
inline constexpr uint8_t kP8x8Ref0 = 4;
inline constexpr uint8_t kPSkip = 5;
inline constexpr uint8_t kI4x4 = 8;       // I_NxN with the 4x4 transform
inline constexpr uint8_t kI16x16 = 9;
inline constexpr uint8_t kIPcm = 10;
inline constexpr uint8_t kI8x8 = 11;      // I_NxN with the 8x8 transform
inline constexpr uint8_t kScText = 12;    // screen-content text macroblock
inline constexpr uint8_t kSkipLike = 13;  // the transcoder's skip-like macroblock
inline constexpr uint8_t kUnavailable = 14;
}  // namespace mbkind

constexpr bool rvcIsIntraKind(uint8_t kind) { return static_cast<uint8_t>(kind - 8) <= 4; }

// Availability bits of a macroblock or of one 8x8 / 4x4 block.
namespace avail {
inline constexpr uint8_t kTop = 0x01;
inline constexpr uint8_t kLeft = 0x02;
inline constexpr uint8_t kTopLeft = 0x10;
inline constexpr uint8_t kTopRight = 0x20;
}  // namespace avail

// Reference-index markers of the neighbour caches.
inline constexpr uint8_t kRefUnavailable = 254;
inline constexpr uint8_t kRefIntra = 255;

// Count of a neighbour block that is not available (coefficient-count cache).
inline constexpr uint8_t kCountUnavailable = 64;

// blkIdx (8x8 quadrants first) -> raster 4x4 index (4 * row + column).
inline constexpr uint8_t kBlkIdxToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
// blkIdx -> byte of the 8-wide coefficient-count cache.
inline constexpr uint8_t kBlkIdxToCountCache[16] = {12, 13, 20, 21, 14, 15, 22, 23,
                                                   28, 29, 36, 37, 30, 31, 38, 39};

// A motion vector in quarter samples.
struct rvcMv {
    int16_t x = 0;
    int16_t y = 0;
    friend bool operator==(const rvcMv&, const rvcMv&) = default;
    bool IsZero() const { return x == 0 && y == 0; }
};

// Bits of cbfBits (coded_block_flag of every block of a macroblock).
namespace cbf {
inline constexpr uint32_t kLumaDc = 1u << 24;
inline constexpr uint32_t kCbDc = 1u << 25;
inline constexpr uint32_t kCrDc = 1u << 26;
inline constexpr uint32_t kTransform8x8 = 1u << 31;
inline constexpr uint32_t kPcm = 0x0fffffffu;
}  // namespace cbf

// Per-picture arrays; each pointer addresses macroblock 0 of its array.
struct rvcMbInfoArrays {
    uint32_t* sliceIds = nullptr;        // 0: not yet decoded in this picture
    uint8_t* mbKinds = nullptr;
    int8_t (*intraModes)[16] = nullptr;  // blkIdx order; 2 for every non-NxN kind
    uint8_t (*edgeModes)[8] = nullptr;   // bottom row 0-3, right column rows 0-2 at 4-6
    uint8_t* qps = nullptr;
    uint8_t* chromaQps = nullptr;
    rvcMv (*mvs)[16] = nullptr;          // raster order
    int8_t (*refIdx)[4] = nullptr;       // per quadrant; -1 for intra kinds
    // Per quadrant, the picture refIdx names, as the slice's first list index
    // naming that picture (a list may name one picture several times, each
    // with its own weights). Deblocking compares these; null: refIdx.
    int8_t (*refPics)[4] = nullptr;
    uint8_t (*nzCounts)[24] = nullptr;   // 16 luma raster, 4 Cb, 4 Cr
    uint32_t* mbCosts = nullptr;         // the encoder's per-macroblock cost
    int32_t* cbps = nullptr;             // 63 for I_PCM
    uint32_t* cbfBits = nullptr;         // cbf:: bits; 0x0fffffff for I_PCM
    rvcMv (*mvds)[16] = nullptr;         // CABAC motion-vector differences, raster
    uint8_t* chromaModes = nullptr;      // intra_chroma_pred_mode
    uint8_t* i16Modes = nullptr;         // Intra16x16PredMode
};

// The current macroblock's element of each array, in the same order.
struct rvcMbCursor {
    uint32_t* sliceId = nullptr;
    uint8_t* mbKind = nullptr;
    int8_t* intraModes = nullptr;  // 16
    uint8_t* edgeModes = nullptr;  // 8
    uint8_t* qp = nullptr;
    uint8_t* chromaQp = nullptr;
    rvcMv* mvs = nullptr;          // 16
    int8_t* refIdx = nullptr;      // 4
    int8_t* refPic = nullptr;      // 4, or null
    uint8_t* nzCounts = nullptr;   // 24
    uint32_t* mbCost = nullptr;
    int32_t* cbp = nullptr;
    uint32_t* cbfBits = nullptr;
    rvcMv* mvds = nullptr;         // 16
    uint8_t* chromaMode = nullptr;
    uint8_t* i16Mode = nullptr;
};

// Points every entry of the cursor at macroblock n of the arrays.
inline void rvcSeekMbCursor(rvcMbCursor* c, const rvcMbInfoArrays& a, uint32_t n) {
    c->sliceId = a.sliceIds ? a.sliceIds + n : nullptr;
    c->mbKind = a.mbKinds ? a.mbKinds + n : nullptr;
    c->intraModes = a.intraModes ? a.intraModes[n] : nullptr;
    c->edgeModes = a.edgeModes ? a.edgeModes[n] : nullptr;
    c->qp = a.qps ? a.qps + n : nullptr;
    c->chromaQp = a.chromaQps ? a.chromaQps + n : nullptr;
    c->mvs = a.mvs ? a.mvs[n] : nullptr;
    c->refIdx = a.refIdx ? a.refIdx[n] : nullptr;
    c->refPic = a.refPics ? a.refPics[n] : nullptr;
    c->nzCounts = a.nzCounts ? a.nzCounts[n] : nullptr;
    c->mbCost = a.mbCosts ? a.mbCosts + n : nullptr;
    c->cbp = a.cbps ? a.cbps + n : nullptr;
    c->cbfBits = a.cbfBits ? a.cbfBits + n : nullptr;
    c->mvds = a.mvds ? a.mvds[n] : nullptr;
    c->chromaMode = a.chromaModes ? a.chromaModes + n : nullptr;
    c->i16Mode = a.i16Modes ? a.i16Modes + n : nullptr;
}

struct rvcMbHint;  // the encoder's per-macroblock hint (enc_mb_decision.h)

// Working record of one macroblock decoder or encoder (zeroed when created).
struct alignas(32) rvcMbContext {
    // Coefficient counts in an 8-byte-wide grid: luma at rows 1-4, columns
    // 4-7, its top neighbours at 4-7 and left at 11/19/27/35; Cb at 9, 10, 17,
    // 18 (top 1, 2; left 8, 16); Cr at 33, 34, 41, 42 (top 25, 26; left 32,
    // 40). kCountUnavailable marks a neighbour that is not available.
    uint8_t nzCache[48] = {};
    uint16_t widthPx = 0;
    uint16_t heightPx = 0;
    uint16_t widthMbs = 0;
    uint8_t constrainedIntraPred = 0;
    uint8_t transform8x8Mode = 0;
    int32_t chromaQpOffset = 0;
    uint32_t sliceId = 0;  // first_mb_in_slice + 1 of the current slice
    uint8_t refCount = 0;
    const void* weightTable = nullptr;
    uint32_t mbAddr = 0;
    uint16_t mbX = 0;
    uint16_t mbY = 0;
    uint8_t qp = 0;  // QP_Y of the last macroblock (SliceQP at the slice start)
    uint8_t* refPlanes[3][16] = {};
    uint8_t refStates[16] = {};
    uint8_t refSideFlags[16] = {};
    uint32_t* refSideMaps[16] = {};
    uint8_t* lumaSamples = nullptr;
    uint8_t* cbSamples = nullptr;
    uint8_t* crSamples = nullptr;
    int64_t lumaStride = 0;  // chroma planes use half of it
    uint8_t mbType = 0;      // mb_type as read (intra types of P slices less 5)
    uint8_t subMbTypes[4] = {};
    int32_t skipRun = -1;
    uint32_t* sideMap = nullptr;
    uint8_t neighbourAvail = 0;  // avail:: bits of the neighbours in this slice
    uint8_t mbAvail = 0;         // the same, for intra prediction
    uint8_t blockAvail8x8[4] = {};
    uint8_t blockAvail4x4[16] = {};  // blkIdx order
    uint8_t i16PredMode = 0;
    uint8_t chromaPredMode = 0;
    uint8_t cbp = 0;
    uint8_t cbpLuma = 0;
    uint8_t cbpChroma = 0;
    uint8_t transform8x8 = 0;
    uint8_t* nzRowSlot = nullptr;  // this column's entry of the CAVLC count row
    uint8_t leftIsText = 0;
    uint8_t topIsText = 0;
    void* textBuffer = nullptr;
    uint32_t scResidual = 0;
    uint32_t blockCopy = 0;
    // Parse state of the entropy layer: the previous macroblock's mb_qp_delta
    // was not zero (cleared at slice start, by a skipped macroblock and by a
    // coded_block_pattern of 0).
    uint32_t lastQpDeltaNonZero = 0;
    // 1 when any neighbour kind is intra (set with the intra availability).
    int32_t nbAnyIntra = 0;
    // Encoder only: the current macroblock's entries of the per-macroblock
    // mode map (5 skip, 13 skip-like, else the chosen kind), QP map and skip
    // cost map (neighbours at -1, -widthMbs, ...), and the neighbour classes
    // derived from them (avail:: bits).
    uint8_t* modeMap = nullptr;
    uint8_t* qpMap = nullptr;
    uint32_t* skipCostMap = nullptr;
    uint8_t nbSkipMask = 0;
    uint8_t nbSkipLikeMask = 0;
    int32_t nbAllSkip = 0;
    // Encoder only: the macroblock encoder's and its decision's view of the
    // current macroblock. Map pointers address the macroblock's entry of a
    // per-picture array of the slice's owner (null: not kept); StartMb
    // clears the per-macroblock values and the words behind mvOut and
    // skipDistOut.
    uint8_t* qpOut = nullptr;          // QP array for the rate control (I_PCM: 0)
    const uint8_t* srcLuma = nullptr;  // the source picture at the macroblock
    const uint8_t* srcCb = nullptr;
    const uint8_t* srcCr = nullptr;
    int64_t srcStride = 0;                   // luma; chroma uses half of it
    const uint8_t* analysisRef = nullptr;    // the screen analysis' reference choice
    uint8_t refIdxHint = 0;                  // a suggested reference index (hint or screen analysis)
    const uint8_t* analysisKind = nullptr;   // 5 static, 12 text, 13 prediction only; else nothing imposed
    uint32_t skipped = 0;                    // FinishMb: the analysis kind was 5 or 13
    const uint8_t* staticFromRef = nullptr;  // 1: the static flag is the reference's
    const uint32_t* earlySkipQpGuard = nullptr;
    // Prediction blocks: inter luma per 8x8 quadrant, chroma, and the 16x16
    // intra luma; then their strides in the same order.
    const uint8_t* predQuadrant[4] = {};
    const uint8_t* predCb = nullptr;
    const uint8_t* predCr = nullptr;
    uint8_t* predLuma = nullptr;
    int64_t predQuadrantStride[4] = {};
    int64_t predCbStride = 0;
    int64_t predCrStride = 0;
    int64_t predLumaStride = 0;
    int32_t predIntraModes[16] = {};  // predicted Intra 4x4/8x8 modes, blkIdx order (8x8: 0, 4, 8, 12)
    uint8_t cbCoded = 0;              // chroma result per plane: 0 nothing, 1 DC only, 2 AC
    uint8_t crCoded = 0;
    uint32_t intraInWorkspace = 0;  // the final intra luma is in the decision's 4x4 workspace
    // The 8x8-transform permissions StartMb derives from the slice type, the
    // macroblock's QP and the PPS's transform_8x8_mode_flag.
    uint32_t allowI8x8ISlice = 0;
    uint32_t allowI8x8PSlice = 0;
    uint32_t allowInter8x8 = 0;
    uint32_t* mvOut = nullptr;        // the P_Skip vector (y << 16 | x)
    uint32_t mvd[16] = {};            // vector differences per 4x4 block, raster, y << 16 | x
    uint32_t* skipDistOut = nullptr;  // the skip distortion (0 for every other decision)
    uint32_t hintRefUnusable = 0;     // 1: the hint's reference index is not offered
    const rvcMbHint* hint = nullptr;  // the macroblock's hint record (null: none)
};

// The neighbour access's caches for the current macroblock.
struct rvcMbNeighbourCache {
    // 5 rows of 8 vectors. Row 0: D at column 0, B (the top macroblock's
    // bottom row) at 1-4, C (the top-right macroblock's block 12) at 5; rows
    // 1-4: A (the left macroblock's right column) at column 0, the current
    // blocks at 1-4. The 4x4 block (x4, y4) sits at 9 + x4 + 8 * y4; with
    // i = x4 + 8 * y4 its D is i, B i + 1, C i + width / 4 + 1, A i + 8.
    rvcMv mvCache[40] = {};
    // 3 rows of 4 references: row 0 D, B0, B1, C; rows 1-2 A and the current
    // quadrants; column 3 of rows 1-2 is always kRefUnavailable. Quadrant
    // (x8, y8) sits at 5 + x8 + 4 * y8; with j = x8 + 4 * y8 its D is j, B
    // j + 1, C j + width / 8 + 1, A j + 4.
    uint8_t refCache[12] = {};
    uint8_t nbType[4] = {};  // kinds of the left, top, top-left, top-right macroblocks
    // Intra 4x4 modes, 8 wide: top row at 4-7, left column at 11/19/27/35,
    // current blocks at kBlkIdxToCountCache positions; -1 when not available.
    int8_t modeCache[40] = {};
};

}  // namespace ns_avc
