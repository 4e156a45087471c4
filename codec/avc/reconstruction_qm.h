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

// The weight lists of a parameter set (raster order, row by row: entry
// 4 x row + column weighs vertical frequency row, horizontal frequency
// column) turned into the levels' storage order (4x + y, 8x + y) that
// SetScalingLists takes. Null lists stay null.
struct rvcQmStorageLists {
    rvcQmStorageLists(const uint8_t* const* raster4x4, const uint8_t* const* raster8x8);
    const uint8_t* const* lists4x4() const { return has4x4 ? p4 : nullptr; }
    const uint8_t* const* lists8x8() const { return has8x8 ? p8 : nullptr; }

    uint8_t l4[6][16] = {};
    uint8_t l8[2][64] = {};
    const uint8_t* p4[6] = {};
    const uint8_t* p8[2] = {};
    bool has4x4 = false, has8x8 = false;
};

class rvcCReconstructionQm : public rvcCReconstruction {
public:
    using rvcCReconstruction::rvcCReconstruction;
    ~rvcCReconstructionQm() override;

    // The lists in the levels' storage order (rvcQmStorageLists makes them
    // from a parameter set's). Result written only on failure: 0xF3D7FFEF /
    // 0xF3C0FFEF when a table block cannot be allocated, 0xF3B4FFBF for a
    // null 4x4 list (earlier tables stay rebuilt). A null 8x8 list keeps its
    // table.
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
    // The tables the current operation chose (row 0; null before the first
    // SetScalingLists, when the flat rules apply): the 4x4 one, the 8x8 one
    // (kept apart, so that a 4x4 scaling never reads an 8x8 table), the DC one.
    const uint16_t* activeTable_ = nullptr;
    const uint16_t* activeTable8x8_ = nullptr;
    const uint16_t* activeDcTable_ = nullptr;
};

}  // namespace ns_avc
