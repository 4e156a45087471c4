// Reconstruction of 8-bit 4:2:0 macroblocks: scaling (dequantisation) of the
// parsed levels, the inverse transforms (4x4, 8x8, the Intra16x16 luma DC
// Hadamard and the 2x2 chroma DC transform), adding the residual to the
// prediction and clipping.
//
// Three classes share one set of operations:
// - rvcCReconstruction: flat scaling (no scaling matrices);
// - rvcCScReconstruction: flat scaling plus the screen-content residual mode,
//   whose scaled levels are added to the prediction without a transform;
// - rvcCReconstructionQm: the scaling matrices of the SPS or PPS.
//
// Levels arrive in rvcCoeffBlock descriptors owned by the macroblock decoder
// (levels column by column, storage index 4x + y); the operations scale them
// in place, so a block is reconstructed once. Blocks with no level cost a
// copy (nothing when reconstructing in place), blocks with only a DC a
// constant add; the others are scaled and transformed.
//
// Pointers: the luma operations take the block's (slot 2: the 4x4 block;
// slot 3: the 8x8 block; slots 5 and 15/16: the 8x8 quadrant) or the
// macroblock's (slots 4 and 6) top-left sample, of dst and of pred alike;
// the chroma operations an 8x8 plane block. dst may equal pred.
//
// Threads: an object belongs to one macroblock decoder or encoder on one
// slice thread; the constant tables are shared and read only.
#pragma once

#include <cstdint>

#include "codec/avc/coeff_block.h"
#include "codec/util/result.h"

namespace ns_avc {

// Constant tables (rows by QP 0..51).
// flat4[qp][k] = normAdjust4x4(qp % 6, k) << (qp / 6), k a storage index.
const uint16_t* rvcFlatScale4x4(int32_t qp);
// flat8[qp][k] = normAdjust8x8(qp % 6, k) << (qp / 6).
const uint16_t* rvcFlatScale8x8(int32_t qp);
// dc0(qp % 6) << (qp / 6) for qp 0..8, that >> 2 above.
uint16_t rvcLumaDcScale(int32_t qp);
// dc0(qp) for qp 0..5, dc0(qp % 6) << (qp / 6 - 1) above.
uint16_t rvcChromaDcScale(int32_t qp);
// Screen-content residual scale s(qp % 6) << (qp / 6), s = 13, 14, 16, 18, 20, 22.
uint16_t rvcScResidualScale(int32_t qp);

// The 4x4 transform of a block whose one non-zero level d sits at storage
// position p = 4fx + fy: output k = 4r + c (before (x + 32) >> 6) is
// ((sign ? -d : d) >> shift) + correction, the correction depending only on
// h = SingleLevelMask(p) & d (none for h = 0). Rows of 16 in row order; the
// sign row's entry 256 further on is its negation (0 or 1), the correction
// of the luma DC sign fill (whose signs are the same rows).
const int16_t* rvcSingleLevelSigns(int32_t p);
const int16_t* rvcSingleLevelShifts(int32_t p);
const int16_t* rvcSingleLevelCorrections(int32_t p, int32_t h);  // h 1..3
int32_t rvcSingleLevelMask(int32_t p);

// The plain kernels (reference forms), dst = clip(pred + residual).
namespace recon_kernels {
void Copy(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t n);
void AddConstant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value, int32_t n);
// The constant add of a DC-only block at its fixed sizes: a 4x4 block, an
// 8x8 block, and the four 4x4 quarters of an 8x8 area with their own values
// (value[0] top-left, [1] top-right, [2] bottom-left, [3] bottom-right).
void AddDc4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value);
void AddDc8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value);
void AddQuadDc8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int32_t* values);
// 4x4 and 8x8 inverse transforms of scaled levels (storage order), added.
void IdctAdd4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void IdctAdd8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
// Residual without transform: value[4 * row + column].
void AddResidual4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* values);
// Scaled levels are stored as int16 (truncated).
void Dequant4x4(int16_t* levels, const uint16_t* row);                          // c * T
void Dequant8x8(int16_t* levels, const uint16_t* row);                          // (c * T + 2) >> 2
void DequantQm4x4ByRange(int16_t* levels, const uint16_t* row, int32_t range);  // (cT + 8) >> 4; cT; cT << 4
void DequantQm8x8ByRange(int16_t* levels, const uint16_t* row, int32_t range);  // (cT + 32) >> 6; (cT + 4) >> 3; cT
void ScreenDequantQm4x4Shr4(int16_t* levels, const uint16_t* row);              // (c * T + 8) >> 4
// Luma DC: 4x4 Hadamard of the DC levels (storage order, 4 x blockColumn +
// blockRow), then (x * scale + round) >> shift, out raster (4 x blockRow + blockColumn).
void LumaDcTransform(int16_t* out, const int16_t* levels, int32_t scale, int32_t round, int32_t shift);
// Chroma DC: 2x2 transform of c0..c3 (raster), then (x * scale) >> shift.
void ChromaDcTransform(int16_t* out, const int16_t* levels, int32_t scale, int32_t shift);
// A quad: the four 4x4 blocks of an 8x8 area, levels 16 apart, top-left,
// top-right, bottom-left, bottom-right. The transform and add of each, and
// the scalings of each with the same 16 table entries.
void IdctAddQuad(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels);
void DequantQuad(int16_t* levels, const uint16_t* row);
void DequantQmQuadByRange(int16_t* levels, const uint16_t* row, int32_t range);
void ScreenDequantQmQuadShr4(int16_t* levels, const uint16_t* row);  // (c * T + 8) >> 4 on four blocks
// A luma DC block with one non-zero value: out[i] = +value or -value as
// signs[i] is 0 or -1 (16-bit results); the corrected form adds
// signs[kLumaDcCorrectionOffset + i].
constexpr int32_t kLumaDcCorrectionOffset = 256;
void LumaDcSingle(int16_t* out, const int16_t* signs, int32_t value);
void LumaDcSingleCorrected(int16_t* out, const int16_t* signs, int32_t value);
// A 16x16 working block (256 bytes, stride 16), in place: the quad transform
// and add on each 8x8 quarter (levels 64 apart, quarters in quad order), and
// clip(sample + ((dc[k] + 32) >> 6)) on its sixteen 4x4 blocks in row order.
void IdctAddInPlace16x16(uint8_t* block, const int16_t* levels);
void AddDcInPlace16x16(uint8_t* block, const int16_t* dc);
// A 4x4 block whose one non-zero level is not its DC, added as the transform
// of that level: for the sample at row r, column c (k = 4r + c, the tables
// in row order) t = ((v ^ signs[k]) - signs[k]) >> shifts[k], signs[k] 0 or
// -1, shifts[k] 0, 1 or 2, v's low 16 bits signed; dst = clip(pred +
// ((t + 32) >> 6)). The corrected form adds corrections[k] to t first.
void AddSingleCoef4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* signs,
                      const int16_t* shifts, int32_t value);
void AddSingleCoef4x4Corrected(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                               const int16_t* signs, const int16_t* shifts, int32_t value, const int16_t* corrections);
// Block copies: 4x4, 8x8, 16x16; a 16x16 block whose source rows are 32
// bytes apart; a 16x16 or 8x8 block gathered into 256 or 64 contiguous bytes.
void CopyBlock4x4(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
void CopyBlock8x8(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
void CopyBlock16x16(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
void CopyBlock16x16FromPitch32(uint8_t* dst, int64_t dstStride, const uint8_t* src);
void GatherBlock16x16(uint8_t* dst, const uint8_t* src, int64_t srcStride);
void GatherBlock8x8(uint8_t* dst, const uint8_t* src, int64_t srcStride);

// The variants that the table serves through one entry and an argument, by
// their own names (the scaling-matrix and screen-content operations, and the
// DC transforms by rounding): each is the plain kernel with its argument.
inline void DequantQm4x4Shr4(int16_t* c, const uint16_t* m) { DequantQm4x4ByRange(c, m, 0); }  // (c m + 8) >> 4
inline void DequantQm4x4Shl4(int16_t* c, const uint16_t* m) { DequantQm4x4ByRange(c, m, 2); }  // (c m) << 4
inline void DequantQmQuadShr4(int16_t* c, const uint16_t* m) { DequantQmQuadByRange(c, m, 0); }
inline void DequantQmQuadShl4(int16_t* c, const uint16_t* m) { DequantQmQuadByRange(c, m, 2); }
inline void DequantQm8x8Shr6(int16_t* c, const uint16_t* m) { DequantQm8x8ByRange(c, m, 0); }  // (c m + 32) >> 6
inline void DequantQm8x8Shr3(int16_t* c, const uint16_t* m) { DequantQm8x8ByRange(c, m, 1); }  // (c m + 4) >> 3
inline void DequantQm8x8(int16_t* c, const uint16_t* m) { DequantQm8x8ByRange(c, m, 2); }      // c m
inline void LumaDcInverseShr6(int16_t* out, const int16_t* in, int32_t scale) {
    LumaDcTransform(out, in, scale, 32, 6);
}
inline void LumaDcInverse(int16_t* out, const int16_t* in, int32_t scale) { LumaDcTransform(out, in, scale, 2, 2); }
inline void LumaDcInverseNoShift(int16_t* out, const int16_t* in, int32_t scale) {
    LumaDcTransform(out, in, scale, 0, 0);
}
inline void ChromaDcInverseShr5(int16_t* out, const int16_t* in, int32_t scale) {
    ChromaDcTransform(out, in, scale, 5);
}
inline void ChromaDcInverse(int16_t* out, const int16_t* in, int32_t scale) { ChromaDcTransform(out, in, scale, 1); }
inline void ChromaDcInverseNoShift(int16_t* out, const int16_t* in, int32_t scale) {
    ChromaDcTransform(out, in, scale, 0);
}
}  // namespace recon_kernels

// The level table `rvcReconstructionKernels`: 44 entries per row, in this
// order and with these call forms, each named by its operation (row 0 the
// plain kernels; row 1 SSE2 forms but for the chroma DC transforms (entries
// 21, 22, 38-40), which stay plain; row 2 is row 1 with AVX2 forms of the
// inverse transforms, the scalings but the flat and matrix 4x4 ones of a
// single block at the exact and shifted ranges, the luma DC transforms and
// single-value fills, the 16x16 working blocks and the screen-content
// scalings). Entries 27, 30, 36, 37, 39 and 40 hold the routines of 14, 15,
// 17, 18, 21 and 22 (a second name for the scaling-matrix class); 42 and 43
// are the screen-content class's own entries with the results of 29 and 26.
// The encoder's transform and mode decision index it through an object's
// level too.
using rvcReconCopyFn = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride);
using rvcReconFromPitchFn = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* src);
using rvcReconGatherFn = void (*)(uint8_t* dst, const uint8_t* src, int64_t srcStride);
using rvcReconConstantFn = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                    int32_t value, int32_t n);
using rvcReconSingleCorrectedFn = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                           const int16_t* signs, const int16_t* shifts, int32_t value,
                                           const int16_t* corrections);
using rvcReconSingleFn = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                  const int16_t* signs, const int16_t* shifts, int32_t value);
using rvcReconQuadDcFn = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                  const int32_t* values);
using rvcReconAddFn = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                               const int16_t* levels);
using rvcReconScaleFn = void (*)(int16_t* levels, const uint16_t* row);
using rvcReconDcFn = void (*)(int16_t* out, const int16_t* levels, int32_t scale);
using rvcReconSignFillFn = void (*)(int16_t* out, const int16_t* signs, int32_t value);
using rvcReconInPlaceFn = void (*)(uint8_t* block, const int16_t* levels);

struct rvcReconKernelRow {
    rvcReconCopyFn CopyBlock4x4;                          // 0
    rvcReconCopyFn CopyBlock8x8;                          // 1
    rvcReconCopyFn CopyBlock16x16;                        // 2
    rvcReconFromPitchFn CopyBlock16x16FromPitch32;        // 3: source rows 32 bytes apart
    rvcReconGatherFn GatherBlock16x16;                    // 4: into 256 contiguous bytes
    rvcReconGatherFn GatherBlock8x8;                      // 5: into 64 contiguous bytes
    rvcReconConstantFn AddDc4x4;                          // 6: clip(pred + value) on an n x n block, n = 4
    rvcReconConstantFn AddDc8x8;                          // 7: the same, n = 8
    rvcReconSingleCorrectedFn AddSingleCoef4x4Corrected;  // 8: one level, with its correction row
    rvcReconSingleFn AddSingleCoef4x4;                    // 9: one level
    rvcReconQuadDcFn AddQuadDc8x8;                        // 10: four constants on the quarters of 8x8
    rvcReconAddFn IdctAdd4x4;                             // 11
    rvcReconAddFn IdctAddQuad;                            // 12: four 4x4 blocks of an 8x8 area
    rvcReconAddFn IdctAdd8x8;                             // 13
    rvcReconScaleFn Dequant4x4;                           // 14: c x T
    rvcReconScaleFn DequantQuad;                          // 15: 64 levels, one 16-entry row
    rvcReconScaleFn Dequant8x8;                           // 16: (c x T + 2) >> 2
    rvcReconDcFn LumaDcInverse;                           // 17: Hadamard, (x s + 2) >> 2
    rvcReconDcFn LumaDcInverseNoShift;                    // 18: Hadamard, x s
    rvcReconSignFillFn LumaDcSingle;                      // 19: +value or -value by sign
    rvcReconSignFillFn LumaDcSingleCorrected;             // 20: the same, + 1 where negative
    rvcReconDcFn ChromaDcInverse;                         // 21: 2x2, (x s) >> 1
    rvcReconDcFn ChromaDcInverseNoShift;                  // 22: 2x2, x s
    rvcReconInPlaceFn IdctAddInPlace16x16;                // 23
    rvcReconInPlaceFn AddDcInPlace16x16;                  // 24
    rvcReconAddFn IdctAddQuadB;                           // 25: as entry 12
    rvcReconScaleFn DequantQm4x4Shr4;                     // 26: (c T + 8) >> 4
    rvcReconScaleFn QmDequant4x4;                         // 27: c T
    rvcReconScaleFn DequantQm4x4Shl4;                     // 28: (c T) << 4
    rvcReconScaleFn DequantQmQuadShr4;                    // 29
    rvcReconScaleFn QmDequantQuad;                        // 30
    rvcReconScaleFn DequantQmQuadShl4;                    // 31
    rvcReconScaleFn DequantQm8x8Shr6;                     // 32: (c T + 32) >> 6
    rvcReconScaleFn DequantQm8x8Shr3;                     // 33: (c T + 4) >> 3
    rvcReconScaleFn DequantQm8x8;                         // 34: c T
    rvcReconDcFn LumaDcInverseShr6;                       // 35: Hadamard, (x s + 32) >> 6
    rvcReconDcFn QmLumaDcInverse;                         // 36: (x s + 2) >> 2
    rvcReconDcFn QmLumaDcInverseNoShift;                  // 37: x s
    rvcReconDcFn ChromaDcInverseShr5;                     // 38: 2x2, (x s) >> 5
    rvcReconDcFn QmChromaDcInverse;                       // 39: (x s) >> 1
    rvcReconDcFn QmChromaDcInverseNoShift;                // 40: x s
    rvcReconAddFn AddResidual4x4;                         // 41: no transform
    rvcReconScaleFn ScreenDequantQmQuadShr4;              // 42: 64 levels, (c T + 8) >> 4
    rvcReconScaleFn ScreenDequantQm4x4Shr4;               // 43: (c T + 8) >> 4

    // The entries by their argument, for callers that hold the range or the
    // block size as a value: the DC-only adds (entries 6, 7), the matrix
    // scalings by range 0, 1, 2 (26-28, 29-31, 32-34), the luma DC
    // transforms by rounding and shift ((2, 2) entry 17, (0, 0) 18, (32, 6)
    // 35) and the chroma ones by shift (1: 21, 0: 22, 5: 38).
    void addDc4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value) const {
        AddDc4x4(dst, dstStride, pred, predStride, value, 4);
    }
    void addDc8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value) const {
        AddDc8x8(dst, dstStride, pred, predStride, value, 8);
    }
    void scaleMatrix4x4(int16_t* levels, const uint16_t* row, int32_t range) const {
        (range == 0 ? DequantQm4x4Shr4 : range == 1 ? QmDequant4x4 : DequantQm4x4Shl4)(levels, row);
    }
    void scaleMatrixQuad(int16_t* levels, const uint16_t* row, int32_t range) const {
        (range == 0 ? DequantQmQuadShr4 : range == 1 ? QmDequantQuad : DequantQmQuadShl4)(levels, row);
    }
    void scaleMatrix8x8(int16_t* levels, const uint16_t* row, int32_t range) const {
        (range == 0 ? DequantQm8x8Shr6 : range == 1 ? DequantQm8x8Shr3 : DequantQm8x8)(levels, row);
    }
    void lumaDcTransform(int16_t* out, const int16_t* levels, int32_t scale, int32_t round, int32_t shift) const;
    void chromaDcTransform(int16_t* out, const int16_t* levels, int32_t scale, int32_t shift) const;
};
static_assert(sizeof(rvcReconKernelRow) == 44 * sizeof(void*));
const rvcReconKernelRow& rvcReconstructionKernels(uint32_t level);

class rvcCReconstruction {
public:
    // Builds the class the arguments ask for (the matrix class when
    // scalingMatrices is non-zero, else the screen-content one when
    // screenContent is 1); null when construction fails.
    static rvcCReconstruction* Create(uint32_t allocTag, int32_t screenContent, uint32_t cpuWord,
                                      int32_t scalingMatrices, rvcCoeffBlock* lumaBlocks, rvcCoeffBlock* chromaBlocks);

    rvcCReconstruction(uint32_t allocTag, uint32_t cpuWord, rvcCoeffBlock* lumaBlocks, rvcCoeffBlock* chromaBlocks,
                       ns_util::rvcResult* result);
    virtual ~rvcCReconstruction();
    rvcCReconstruction(const rvcCReconstruction&) = delete;
    rvcCReconstruction& operator=(const rvcCReconstruction&) = delete;

    // Slot 1: the scaling-matrix class builds its tables; others do nothing.
    // lists4x4: six lists of 16 weights (intra Y, Cb, Cr, inter Y, Cb, Cr);
    // lists8x8: two of 64 (intra Y, inter Y). Every list is in the levels'
    // column-by-column storage order (rvcQmStorageLists turns the SPS's and
    // PPS's raster lists into it).
    virtual void SetScalingLists(ns_util::rvcResult* result, const uint8_t* const* lists4x4,
                                 const uint8_t* const* lists8x8);
    // Slot 2: Intra4x4 block blkIdx (H.264 block order).
    virtual void ReconLuma4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t blkIdx,
                              int32_t qp);
    // Slot 3: Intra8x8 block blk8Idx.
    virtual void ReconLuma8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t blk8Idx,
                              int32_t qp);
    // Slot 4: Intra16x16 luma (DC descriptor 16; acFlag = cbpLuma).
    virtual void ReconLuma16x16(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp,
                                int32_t acFlag);
    // Slot 5: one inter quadrant.
    virtual void ReconLumaQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                   int32_t blk8Idx, int32_t qp, int32_t transform8x8);
    // Slot 6: the quadrants whose cbpLuma bit is set; the others are copied when dst differs.
    virtual void ReconLumaByCbp(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp,
                                int32_t cbpLuma, int32_t transform8x8);
    // Slot 7: one chroma plane, planeBase 0 (Cb) or 5 (Cr).
    virtual void ReconChroma(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                             int32_t planeBase, int32_t qpC, int32_t cbpChroma, int32_t inter);
    // Slots 8-10: the screen-content residual (only rvcCScReconstruction acts).
    virtual void ScReconLumaByCbp(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp,
                                  int32_t cbpLuma);
    virtual void ScReconLumaQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                     int32_t blk8Idx, int32_t qp);
    virtual void ScReconChroma(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                               int32_t planeBase, int32_t qpC, int32_t cbpChroma);
    // Slot 11: scales 16 levels of a 4x4 block in place.
    virtual void Dequant4x4(int16_t* levels, int32_t qp);
    // Slot 12: the luma DC transform; the results become the sixteen blocks' DC levels.
    virtual void LumaDcTransform(rvcCoeffBlock* dcBlock, int32_t qp);
    // Slot 13: the chroma DC transform of a plane (its descriptors planeBlocks[0..4]).
    virtual void ChromaDcTransform(rvcCoeffBlock* planeBlocks, int32_t qpC);
    // Slot 14: the matrix class chooses its luma tables.
    virtual void SelectLumaTables(int32_t inter, int32_t transform8x8);
    // Slots 15, 16: four AC blocks whose DC is already scaled; four blocks with only that DC.
    virtual void ReconQuadrantWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                     rvcCoeffBlock* quadBlocks, int32_t qp);
    virtual void ReconQuadrantDcOnly(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                     rvcCoeffBlock* quadBlocks, int32_t qp);

    const int16_t* dcOut() const { return dcOut_; }
    const rvcReconKernelRow& Row() const { return rvcReconstructionKernels(level_); }
    uint8_t level() const { return level_; }

protected:
    // Scaling hooks: the flat rules here, the matrix rules in the matrix class.
    virtual void ScaleBlock4x4(int16_t* levels, int32_t qp);
    virtual void ScaleBlock8x8(int16_t* levels, int32_t qp);
    virtual int32_t ScaledDc4x4(int32_t level, int32_t qp);  // the scaled DC of a DC-only 4x4 block
    // The four blocks of a quadrant (64 levels, 16 apart) with one 16-entry row.
    virtual void ScaleQuad(int16_t* levels, int32_t qp);
    virtual bool Dc8x8Shortcut() const { return true; }
    // The luma DC Hadamard with its final scaling, into out (raster).
    virtual void LumaDcScaled(int16_t* out, const int16_t* levels, int32_t qp);
    // A luma DC block whose only level c is at one position: the scaled
    // magnitude v every output takes (as +v or -v), and whether the negated
    // outputs round one higher than -v (the sign fill with correction).
    virtual void LumaDcSingleValue(int32_t c, int32_t qp, int32_t* v, bool* corrected);
    virtual void ChromaDcScaled(int16_t* out, const int16_t* levels, int32_t qpC);

    // The per-block operations on `current_`.
    void BlockDispatch(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp);
    void AcBlockDispatch(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp);
    void ReconBlock8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp);
    void ReconBlockAcWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp);
    void ReconBlockFull(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp);
    void ReconBlockDcOnly(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp);
    void ReconBlockSingleCoeff(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp);
    // The quadrant at `current_` as one batch: its 64 levels scaled together,
    // then the four transforms; the second form keeps the four DC levels
    // (already scaled by a DC transform).
    void ReconQuadrantBatch(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp);
    void ReconQuadrantBatchWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp);
    void CopyWhenDiffers(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t n) const;
    void QuadrantWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                        rvcCoeffBlock* quadBlocks, int32_t qp);
    void QuadrantDcOnly(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                        rvcCoeffBlock* quadBlocks);
    void LumaQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t blk8Idx,
                      int32_t qp, int32_t transform8x8);
    void ChromaPlane(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t planeBase,
                     int32_t qpC, int32_t cbpChroma);
    void LumaDc(rvcCoeffBlock* dcBlock, int32_t qp);
    void ChromaDc(rvcCoeffBlock* planeBlocks, int32_t qpC);

    uint32_t allocTag_;
    uint8_t level_ = 0;
    rvcCoeffBlock* lumaBlocks_;
    rvcCoeffBlock* chromaBlocks_;
    rvcCoeffBlock* current_ = nullptr;
    int16_t* dcOut_ = nullptr;
};

class rvcCScReconstruction : public rvcCReconstruction {
public:
    using rvcCReconstruction::rvcCReconstruction;
    void ScReconLumaByCbp(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp,
                          int32_t cbpLuma) override;
    void ScReconLumaQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t blk8Idx,
                             int32_t qp) override;
    void ScReconChroma(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t planeBase,
                       int32_t qpC, int32_t cbpChroma) override;

private:
    void ScQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, rvcCoeffBlock* quadBlocks,
                    int32_t qp);
};

}  // namespace ns_avc
