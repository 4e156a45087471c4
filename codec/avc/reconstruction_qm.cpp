/*
 * Builds per-QP scaling tables from weight lists and steers the base class's reconstruction
 * through them. SetScalingLists multiplies the weights into two table blocks. Each Recon operation
 * then points the active-table members at the tables of its block kind before running the
 * inherited algorithm, which comes back through the scaling hooks here to read them. The hooks
 * therefore depend on the most recent choice, and use the flat rules while it is null. Table rows
 * repeat instead of growing with QP, so the QP limits used to fill a table and those in the hook
 * that reads it must agree.
 */
#include "codec/avc/reconstruction_qm.h"

#include "codec/util/aligned_memory.h"

namespace ns_avc {

namespace {
constexpr size_t kQmBytes = (6 * 52 * 16 + 5 * 52) * sizeof(uint16_t);  // 10 504
constexpr size_t kQm8Bytes = 2 * 52 * 64 * sizeof(uint16_t);            // 13 312
// Counted in uint16_t entries, not bytes: the DC values start at entry 4992, right behind the six
// 4x4 tables.
constexpr size_t kDcBase = 6 * 52 * 16;

// A raster list's entry for storage index k: 4 (k & 3) + (k >> 2), or
// 8 (k & 7) + (k >> 3) for the 8x8 lists.
constexpr int RasterOf4x4(int k) { return 4 * (k & 3) + (k >> 2); }
// A transpose, so applying it twice gives k back: k = 10 reads raster entry 17, and 17 maps to 10.
constexpr int RasterOf8x8(int k) { return 8 * (k & 7) + (k >> 3); }
}  // namespace

// The pointer arrays refer to this object's own l4 and l8, so the lists it hands out last only as
// long as the object. SetScalingLists reads them during the call and keeps no pointer to them.
rvcQmStorageLists::rvcQmStorageLists(const uint8_t* const* raster4x4, const uint8_t* const* raster8x8) {
    if (raster4x4) {
        has4x4 = true;
        for (int l = 0; l < 6; ++l) {
            // The pointer stays null for a missing list. SetScalingLists fails on that for a 4x4
            // list but skips a missing 8x8 one.
            if (!raster4x4[l]) continue;
            for (int k = 0; k < 16; ++k) l4[l][k] = raster4x4[l][RasterOf4x4(k)];
            p4[l] = l4[l];
        }
    }
    if (raster8x8) {
        has8x8 = true;
        for (int l = 0; l < 2; ++l) {
            if (!raster8x8[l]) continue;
            for (int k = 0; k < 64; ++k) l8[l][k] = raster8x8[l][RasterOf8x8(k)];
            p8[l] = l8[l];
        }
    }
}

rvcCReconstructionQm::~rvcCReconstructionQm() {
    ns_util::rvcAlignedFree(qmTables_);
    ns_util::rvcAlignedFree(qm8Tables_);
}

// Neither argument is checked: list must be 0..5 and qp 0..51. List 3 at QP 10 starts at entry (3
// x 52 + 10) x 16 = 2656.
const uint16_t* rvcCReconstructionQm::Table4x4(int32_t list, int32_t qp) const {
    return qmTables_ ? qmTables_ + (size_t(list) * 52 + size_t(qp)) * 16 : nullptr;
}
const uint16_t* rvcCReconstructionQm::Table8x8(int32_t list, int32_t qp) const {
    return qm8Tables_ ? qm8Tables_ + (size_t(list) * 52 + size_t(qp)) * 64 : nullptr;
}
// DC values lie one per QP, so the hooks index the result with the QP itself, where a 4x4 row
// needs qp x 16.
const uint16_t* rvcCReconstructionQm::DcTable(int32_t list) const {
    return qmTables_ ? qmTables_ + kDcBase + size_t(list) * 52 : nullptr;
}

// Tables are rewritten in place, so active pointers chosen earlier stay valid and see the new
// values. A null outer pointer leaves its group of tables untouched.
void rvcCReconstructionQm::SetScalingLists(ns_util::rvcResult* result, const uint8_t* const* lists4x4,
                                           const uint8_t* const* lists8x8) {
    auto fail = [&](uint32_t code) {
        if (result) *result = static_cast<ns_util::rvcResult>(code);
    };
    if (!qmTables_) {
        qmTables_ = static_cast<uint16_t*>(ns_util::rvcAlignedCalloc(kQmBytes, ns_util::rvcTag(0xC27, allocTag_)));
        if (!qmTables_) return fail(0xF3D7FFEF);
    }
    if (!qm8Tables_) {
        qm8Tables_ = static_cast<uint16_t*>(ns_util::rvcAlignedCalloc(kQm8Bytes, ns_util::rvcTag(0xC3A, allocTag_)));
        if (!qm8Tables_) {
            // Undoing the first allocation keeps the rule that both blocks exist or neither does.
            // The table getters go on returning null, the flat rules stay in force, and a later
            // call can try both allocations again.
            ns_util::rvcAlignedFree(qmTables_);
            qmTables_ = nullptr;
            return fail(0xF3C0FFEF);
        }
    }
    if (lists4x4) {
        for (int list = 0; list < 6; ++list) {
            const uint8_t* w = lists4x4[list];
            // Leaves before the DC and 8x8 tables are reached: those keep their earlier contents,
            // while the 4x4 lists before this one are already replaced.
            if (!w) return fail(0xF3B4FFBF);
            uint16_t* t = qmTables_ + size_t(list) * 52 * 16;
            for (int qp = 0; qp < 52; ++qp) {
                // The scale doubles every 6 QPs, so folding by 24 leaves out a factor of 16: QP 30
                // stores row 6 and QP 50 row 2. The range index ScaleBlock4x4 passes on tells the
                // kernel which power to make up.
                const int src = qp < 24 ? qp : qp < 48 ? qp - 24 : qp - 48;
                for (int k = 0; k < 16; ++k)
                    t[qp * 16 + k] = static_cast<uint16_t>(uint32_t(w[k]) * rvcFlatScale4x4(src)[k]);
            }
        }
        // DC tables from entry 0 of the 4x4 tables: luma from intra Y, chroma
        // from intra Cb, intra Cr, inter Cb, inter Cr.
        static constexpr int kDcSource[5] = {0, 1, 2, 4, 5};
        for (int d = 0; d < 5; ++d) {
            const uint16_t* t = qmTables_ + size_t(kDcSource[d]) * 52 * 16;
            uint16_t* dc = qmTables_ + kDcBase + size_t(d) * 52;
            for (int qp = 0; qp < 52; ++qp) {
                // DC folds at other points because its final shift differs. Luma shifts by 6 below
                // QP 24, by 2 up to 35 and not at all from 36 (see LumaDcSingleValue), so QP 36
                // can reuse row 0: 36 QPs are a factor of 64. Chroma folds at 30 instead, the
                // limit ChromaDcScaled tests.
                int src;
                if (d == 0)
                    src = qp < 24 ? qp : qp < 36 ? qp - 24 : qp - 36;
                else
                    src = qp < 24 ? qp : qp < 30 ? qp - 24 : qp - 30;
                // Reads the 4x4 rows filled just above, so this pass has to follow that loop.
                dc[qp] = t[src * 16];
            }
        }
    }
    if (lists8x8) {
        for (int list = 0; list < 2; ++list) {
            const uint8_t* w = lists8x8[list];
            if (!w) continue;
            uint16_t* t = qm8Tables_ + size_t(list) * 52 * 64;
            for (int qp = 0; qp < 52; ++qp) {
                // Folding by 18 leaves out a factor of 8: QP 40 uses source row 4. ScaleBlock8x8
                // tests the same limits, 18 and 36.
                const int src = qp < 18 ? qp : qp < 36 ? qp - 18 : qp - 36;
                for (int k = 0; k < 64; ++k)
                    t[qp * 64 + k] = static_cast<uint16_t>(uint32_t(w[k]) * rvcFlatScale8x8(src)[k]);
            }
        }
    }
}

// A negative dcList keeps the DC table of an earlier choice, for callers that need only the 4x4
// table.
void rvcCReconstructionQm::Choose4x4(int32_t list, int32_t dcList) {
    activeTable_ = Table4x4(list, 0);
    activeDcTable_ = dcList >= 0 ? DcTable(dcList) : activeDcTable_;
}
void rvcCReconstructionQm::Choose8x8(int32_t list) { activeTable8x8_ = Table8x8(list, 0); }

// The 8x8 branch leaves the 4x4 and DC choices as they were. Intra ignores transform8x8 here;
// ReconLuma8x8 picks the intra 8x8 table itself.
void rvcCReconstructionQm::SelectLumaTables(int32_t inter, int32_t transform8x8) {
    if (inter && transform8x8)
        Choose8x8(1);
    else if (inter)
        Choose4x4(3, -1);
    else
        Choose4x4(0, 0);
}

// Scaling hooks (three QP ranges per kind). Before any lists exist the flat
// rules apply.
void rvcCReconstructionQm::ScaleBlock4x4(int16_t* levels, int32_t qp) {
    if (!activeTable_) return rvcCReconstruction::ScaleBlock4x4(levels, qp);
    Row().scaleMatrix4x4(levels, activeTable_ + qp * 16, qp < 24 ? 0 : qp < 48 ? 1 : 2);
}
void rvcCReconstructionQm::ScaleQuad(int16_t* levels, int32_t qp) {
    if (!activeTable_) return rvcCReconstruction::ScaleQuad(levels, qp);
    Row().scaleMatrixQuad(levels, activeTable_ + qp * 16, qp < 24 ? 0 : qp < 48 ? 1 : 2);
}
void rvcCReconstructionQm::ScaleBlock8x8(int16_t* levels, int32_t qp) {
    if (!activeTable8x8_) return rvcCReconstruction::ScaleBlock8x8(levels, qp);
    Row().scaleMatrix8x8(levels, activeTable8x8_ + qp * 64, qp < 18 ? 0 : qp < 36 ? 1 : 2);
}
int32_t rvcCReconstructionQm::ScaledDc4x4(int32_t level, int32_t qp) {
    if (!activeTable_) return rvcCReconstruction::ScaledDc4x4(level, qp);
    const int32_t x = level * int32_t(activeTable_[qp * 16]);
    // QPs 0, 24 and 48 share a row, so one product x = 100 becomes 6, 100 and 1600. The left shift
    // is done unsigned so that a negative x is well defined.
    return static_cast<int16_t>(qp < 24 ? (x + 8) >> 4 : qp > 47 ? int32_t(uint32_t(x) << 4) : x);
}
void rvcCReconstructionQm::LumaDcScaled(int16_t* out, const int16_t* levels, int32_t qp) {
    if (!activeDcTable_) return rvcCReconstruction::LumaDcScaled(out, levels, qp);
    const int32_t s = activeDcTable_[qp];
    if (qp < 24)
        Row().LumaDcInverseShr6(out, levels, s);
    else if (qp < 36)
        Row().QmLumaDcInverse(out, levels, s);
    else
        Row().QmLumaDcInverseNoShift(out, levels, s);
}
void rvcCReconstructionQm::LumaDcSingleValue(int32_t c, int32_t qp, int32_t* v, bool* corrected) {
    if (!activeDcTable_) return rvcCReconstruction::LumaDcSingleValue(c, qp, v, corrected);
    // The three ranges of the Hadamard's final scaling; the negated outputs
    // round one higher where the bits below the shift are exactly the
    // rounding constant.
    const int32_t x = c * int32_t(activeDcTable_[qp]);
    const int32_t shift = qp < 24 ? 6 : qp < 36 ? 2 : 0;
    // With x = 96 and shift 6, v is 128 >> 6 = 2, but the negated output is (-96 + 32) >> 6 = -1,
    // not -2, hence the corrected flag. With shift 0 the masked bits and round are both 0, so the
    // shift test is what keeps the flag false.
    const int32_t round = shift ? 1 << (shift - 1) : 0;
    *v = (x + round) >> shift;
    *corrected = shift != 0 && (x & ((1 << shift) - 1)) == round;
}
void rvcCReconstructionQm::ChromaDcScaled(int16_t* out, const int16_t* levels, int32_t qpC) {
    if (!activeDcTable_) return rvcCReconstruction::ChromaDcScaled(out, levels, qpC);
    const int32_t s = activeDcTable_[qpC];
    if (qpC < 24)
        Row().ChromaDcInverseShr5(out, levels, s);
    else if (qpC < 30)
        Row().QmChromaDcInverse(out, levels, s);
    else
        Row().QmChromaDcInverseNoShift(out, levels, s);
}

// Operations: choose, then the flat class's algorithm.
void rvcCReconstructionQm::ReconLuma4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                        int32_t blkIdx, int32_t qp) {
    Choose4x4(0, -1);
    rvcCReconstruction::ReconLuma4x4(dst, dstStride, pred, predStride, blkIdx, qp);
}
void rvcCReconstructionQm::ReconLuma8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                        int32_t blk8Idx, int32_t qp) {
    Choose8x8(0);
    rvcCReconstruction::ReconLuma8x8(dst, dstStride, pred, predStride, blk8Idx, qp);
}
void rvcCReconstructionQm::ReconLuma16x16(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                          int32_t qp, int32_t acFlag) {
    Choose4x4(0, 0);
    rvcCReconstruction::ReconLuma16x16(dst, dstStride, pred, predStride, qp, acFlag);
}
void rvcCReconstructionQm::ReconLumaQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                             int64_t predStride, int32_t blk8Idx, int32_t qp, int32_t transform8x8) {
    SelectLumaTables(1, transform8x8);
    rvcCReconstruction::ReconLumaQuadrant(dst, dstStride, pred, predStride, blk8Idx, qp, transform8x8);
}
void rvcCReconstructionQm::ReconLumaByCbp(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                          int32_t qp, int32_t cbpLuma, int32_t transform8x8) {
    SelectLumaTables(1, transform8x8);
    rvcCReconstruction::ReconLumaByCbp(dst, dstStride, pred, predStride, qp, cbpLuma, transform8x8);
}
void rvcCReconstructionQm::ReconChroma(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                       int32_t planeBase, int32_t qpC, int32_t cbpChroma, int32_t inter) {
    // Inter with a nonzero planeBase gives 4x4 list 5 and DC list 4, which was itself built from
    // list 5.
    const int32_t plane = planeBase == 0 ? 0 : 1;
    Choose4x4((inter ? 3 : 0) + 1 + plane, 1 + (inter ? 2 : 0) + plane);
    ChromaPlane(dst, dstStride, pred, predStride, planeBase, qpC, cbpChroma);
}
void rvcCReconstructionQm::ReconQuadrantWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                               int64_t predStride, rvcCoeffBlock* quadBlocks, int32_t qp) {
    // Same tables as ReconLuma16x16. They are chosen again on each call, since another operation
    // may have moved the active pointers in between.
    Choose4x4(0, 0);
    rvcCReconstruction::ReconQuadrantWithDc(dst, dstStride, pred, predStride, quadBlocks, qp);
}
void rvcCReconstructionQm::ReconQuadrantDcOnly(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                               int64_t predStride, rvcCoeffBlock* quadBlocks, int32_t qp) {
    Choose4x4(0, 0);
    rvcCReconstruction::ReconQuadrantDcOnly(dst, dstStride, pred, predStride, quadBlocks, qp);
}

}  // namespace ns_avc
