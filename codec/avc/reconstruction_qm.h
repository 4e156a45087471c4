// Reconstruction with scaling matrices: the flat class's operations with
// LevelScale = weight x normAdjust. Per-QP tables are built from the slice's
// weight lists (SetScalingLists, called at the start of every slice that uses
// matrices); each operation first chooses the table of its block kind (intra
// or inter, plane, 4x4 or 8x8, DC). A table row holds weight x normAdjust x
// 2^k with rows repeating every 24 (4x4) or 18 (8x8) QPs, and three scaling
// rules per kind supply the missing power of two, so every value fits in 16
// bits (read as unsigned) and every result equals the standard's formula.
#pragma once

#include "codec/avc/reconstruction.h"

namespace ns_avc {

class rvcCReconstructionQm : public rvcCReconstruction {
public:
    using rvcCReconstruction::rvcCReconstruction;
    ~rvcCReconstructionQm() override;

    // Result written only on failure: 0xF3D7FFEF / 0xF3C0FFEF when a table
    // block cannot be allocated, 0xF3B4FFBF for a null 4x4 list (earlier
    // tables stay rebuilt). A null 8x8 list keeps its table.
    void SetScalingLists(ns_util::rvcResult* result, const uint8_t* const* lists4x4,
                         const uint8_t* const* lists8x8) override;

    void ReconLuma4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t blkIdx,
                      int32_t qp) override;
    void ReconLuma8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t blk8Idx,
                      int32_t qp) override;
    void ReconLuma16x16(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp,
                        int32_t acFlag) override;
    void ReconLumaQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                           int32_t blk8Idx, int32_t qp, int32_t transform8x8) override;
    void ReconLumaByCbp(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t qp,
                        int32_t cbpLuma, int32_t transform8x8) override;
    void ReconChroma(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t planeBase,
                     int32_t qpC, int32_t cbpChroma, int32_t inter) override;
    void SelectLumaTables(int32_t inter, int32_t transform8x8) override;
    void ReconQuadrantWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                             rvcCoeffBlock* quadBlocks, int32_t qp) override;
    void ReconQuadrantDcOnly(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                             rvcCoeffBlock* quadBlocks, int32_t qp) override;

    // Row qp of a 4x4 table (0..5: intra Y, Cb, Cr, inter Y, Cb, Cr), of an
    // 8x8 table (0 intra Y, 1 inter Y) and of a DC table (0 luma, 1..4 intra
    // Cb, intra Cr, inter Cb, inter Cr); null before the first SetScalingLists.
    const uint16_t* Table4x4(int32_t list, int32_t qp) const;
    const uint16_t* Table8x8(int32_t list, int32_t qp) const;
    const uint16_t* DcTable(int32_t list) const;

protected:
    void ScaleBlock4x4(int16_t* levels, int32_t qp) override;
    void ScaleQuad(int16_t* levels, int32_t qp) override;
    void ScaleBlock8x8(int16_t* levels, int32_t qp) override;
    int32_t ScaledDc4x4(int32_t level, int32_t qp) override;
    bool Dc8x8Shortcut() const override { return false; }
    void LumaDcScaled(int16_t* out, const int16_t* levels, int32_t qp) override;
    void LumaDcSingleValue(int32_t c, int32_t qp, int32_t* v, bool* corrected) override;
    void ChromaDcScaled(int16_t* out, const int16_t* levels, int32_t qpC) override;

private:
    void Choose4x4(int32_t list, int32_t dcList);
    void Choose8x8(int32_t list);

    uint16_t* qmTables_ = nullptr;   // 6 x 52 x 16, then 5 x 52 DC values
    uint16_t* qm8Tables_ = nullptr;  // 2 x 52 x 64
    const uint16_t* active4_ = nullptr;
    const uint16_t* active8_ = nullptr;
    const uint16_t* activeDc_ = nullptr;
};

}  // namespace ns_avc
