// The encoder's transform and quantisation of one macroblock: forward
// transforms, dead-zone quantisation (flat or matrix tables), zigzag scans,
// the entropy coders' data (CABAC: last position and count; CAVLC: levels,
// runs, total zeros), dropping nearly empty blocks by coefficient cost, and
// the early-skip tests of the mode decision. The levels are reconstructed by
// the codec's reconstruction object exactly as a decoder scales and
// inverse-transforms them, so the encoder's picture never drifts from the
// decoder's.
//
// Records (owned by the macroblock encoder, borrowed here):
// - block records (rvcCoeffBlock): 17 luma (blocks 0..15 in coding order, 16
//   the luma DC), 5 per chroma plane (blocks 0..3, 4 the DC); the
//   coefficient arrays of blocks 0..15 lie back to back, 16 each, as do a
//   plane's four;
// - level records: the same numbering; the scanned-value buffers, level lists
//   and run lists of luma records 0..15 lie back to back (16 entries each),
//   so record 4q holds the 64 values of an 8x8 scan; rvcEncMbRecords lays
//   everything out this way;
// - the nonzero-count array: 16 luma counts in raster order of the 4x4
//   blocks, then 4 Cb and 4 Cr.
//
// Threads: one object per macroblock encoder, used from its slice thread.
#pragma once

#include <cstdint>

#include "codec/avc/coeff_block.h"
#include "codec/avc/reconstruction.h"
#include "codec/enc_analysis/transquant_kernels.h"
#include "codec/util/block_distortion.h"
#include "codec/util/result.h"

namespace ns_avc {

struct rvcLevelRecord {
    int16_t* scanned = nullptr;  // the zigzag-scanned values
    int16_t* levels = nullptr;   // CAVLC level list
    uint8_t* runs = nullptr;     // CAVLC run list
    uint8_t count = 0;
    uint8_t totalZeros = 0;
};

// A macroblock's coefficient, scan and level storage with its records laid
// out as rvcCEncTransQuant needs them.
struct rvcEncMbRecords {
    rvcEncMbRecords();
    rvcEncMbRecords(const rvcEncMbRecords&) = delete;
    rvcEncMbRecords& operator=(const rvcEncMbRecords&) = delete;

    alignas(32) int16_t lumaCoeffs[16 * 16];
    alignas(32) int16_t lumaDc[16];
    alignas(32) int16_t chromaCoeffs[2][64];
    alignas(32) int16_t chromaDc[2][4];
    alignas(32) int16_t scanned[17 + 10][16];
    int16_t levels[17 + 10][16];
    uint8_t runs[17 + 10][16];
    rvcCoeffBlock lumaBlocks[17];
    rvcCoeffBlock chromaBlocks[10];
    rvcLevelRecord lumaLevels[17];
    rvcLevelRecord chromaLevels[10];
    uint8_t nonzeroCounts[24];
    uint8_t* nonzeroHolder;
};

// What a slice hands to the object: the encoder's matrix quantisation block
// (rvc_build_matrix_quant_tables) and whether decimation is on.
struct rvcEncSliceQuantContext {
    const uint8_t* matrixBlock = nullptr;
    int32_t decimation = 0;
};

namespace tq_error {
inline constexpr ns_util::rvcResult kNoMatrixBlock = static_cast<ns_util::rvcResult>(0xFB1BFF9Du);
}

class rvcCEncTransQuant {
public:
    // The screen-content class when screenContent is 1; null when memory runs out.
    static rvcCEncTransQuant* Create(int32_t screenContent, uint32_t cpuFlags, rvcCoeffBlock* lumaBlocks,
                                     rvcCoeffBlock* chromaBlocks, rvcLevelRecord* lumaLevels,
                                     rvcLevelRecord* chromaLevels, uint8_t* const* nzHolder);

    rvcCEncTransQuant(ns_util::rvcResult* status, rvcCoeffBlock* lumaBlocks, rvcCoeffBlock* chromaBlocks,
                      rvcLevelRecord* lumaLevels, rvcLevelRecord* chromaLevels, uint8_t* const* nzHolder,
                      uint32_t cpuFlags);
    virtual ~rvcCEncTransQuant() = default;
    rvcCEncTransQuant(const rvcCEncTransQuant&) = delete;
    rvcCEncTransQuant& operator=(const rvcCEncTransQuant&) = delete;

    // The transform-free screen-content path; nothing in this class.
    virtual ns_util::rvcResult EncodeScLuma(uint8_t* cbp, const uint8_t* src, int64_t srcStride,
                                            const uint8_t* const predPtrs[4], const int64_t predStrides[4],
                                            int32_t qp);
    virtual ns_util::rvcResult EncodeScChroma(uint8_t* cbp, const uint8_t* src, int64_t srcStride,
                                              const uint8_t* pred, int64_t predStride, int32_t qp, int32_t plane);

    // Configuration (the macroblock encoder, per slice).
    void SetQuantTables(int32_t flat);
    ns_util::rvcResult BindMatrixTables(const rvcEncSliceQuantContext* slice);
    void SetEntropyMode(int32_t cabac) { cabac_ = cabac; }
    void AttachEmptyBlockFlag(int32_t* flag) { emptyFlag_ = flag; }
    void SetReconstruction(rvcCReconstruction* recon) { recon_ = recon; }

    // Macroblock operations.
    ns_util::rvcResult TransQuantLuma16x16(uint8_t* cbp, const uint8_t* src, uint8_t* pred, int64_t predStride,
                                           int32_t qp);
    ns_util::rvcResult TransQuantLumaInter(uint8_t* cbp, const uint8_t* src, const uint8_t* const predPtrs[4],
                                           const int64_t predStrides[4], uint8_t* recon, int64_t reconStride,
                                           int32_t qp, int32_t transform8x8, int32_t cabac);
    ns_util::rvcResult TransQuantChroma(int32_t* result, const uint8_t* src, const uint8_t* pred, int64_t predStride,
                                        int32_t qp, int32_t intra, int32_t plane);
    // Levels given instead of measured (a flat macroblock whose residual is
    // known exactly): Intra 16x16 with the single luma DC level `level` (the
    // first of the 16 DC values) and no AC level, reconstructed into pred as
    // TransQuantLuma16x16 does; and a chroma plane's four DC levels (raster
    // order) without AC levels, *result as TransQuantChroma gives it.
    void LumaDcLevel(int16_t level, uint8_t* pred, int64_t predStride, int32_t qp);
    void ChromaDcLevels(int32_t* result, const int16_t levels[4], int32_t plane);
    ns_util::rvcResult TransQuantIntra4x4(const uint8_t* src, const uint8_t* pred, int32_t block, int32_t qp,
                                          int32_t cost, uint32_t speed);
    ns_util::rvcResult TransQuantIntra8x8(uint8_t* cbp, const uint8_t* src, const uint8_t* pred, int32_t quadrant,
                                          int32_t qp, int32_t wholeScan);
    int32_t LumaSkipTest(const uint8_t* src, const uint8_t* pred, int64_t predStride, int32_t qp);
    int32_t ChromaSkipTest(const uint8_t* src, const uint8_t* pred, int64_t predStride, int32_t qp);

    void SaveResidualState();
    void SaveIntra8x8State();
    void RestoreResidualState();

    uint8_t kernel_level() const { return level_; }
    int32_t entropy_mode() const { return cabac_; }
    int32_t decimation() const { return decimation_; }
    const uint16_t* Mf4x4(int32_t inter, int32_t qp) const { return (inter ? q4inter_ : q4intra_)[qp].mf; }
    const uint16_t* Bias4x4(int32_t inter, int32_t qp) const { return (inter ? q4inter_ : q4intra_)[qp].bias; }

    // Intra-4x4 early-skip threshold by QP.
    static const int32_t kIntra4x4SkipThreshold[52];
    // Luma block number to its entry in the nonzero-count array.
    static const uint8_t kBlockPosition[16];
    static constexpr int32_t kSnapshotBytes = 1418;

protected:
    struct QuantPair {
        const uint16_t* mf;
        const uint16_t* bias;
    };
    // Extraction of one scanned block of n values (4, 15, 16 or 64) into a
    // level record, a block record and a nonzero-count entry (nz < 0: none).
    int32_t Extract(rvcLevelRecord* level, rvcCoeffBlock* block, int32_t nz, const int16_t* scanned, int32_t n,
                    int32_t lastPosBase);
    int32_t SelectedCost(const rvcLevelRecord* level, const int16_t* scanned, int32_t lastIndex) const;
    void ClearBlock(rvcCoeffBlock* block, rvcLevelRecord* level, int32_t nz) {
        block->numCoeffs = 0;
        block->lastPos = 0;
        level->count = 0;
        level->totalZeros = 0;
        if (nz >= 0) Nz()[nz] = 0;
    }
    uint8_t* Nz() const { return *nzHolder_; }

    const rvcTransQuantKernels& k_;
    uint8_t level_;
    QuantPair q4intra_[52], q4inter_[52], q8inter_[52], q8intra_[52];
    // Chroma residuals whose every level is 0, known from sums of absolute
    // differences: [inter][qp] = {largest 4x4 sum for every AC level 0,
    // largest 8x8 sum for every DC level 0}; -1 where not known (matrices).
    int32_t chromaZeroSad_[2][52][2] = {};
    // Likewise the largest 4x4 sum for which every level of an inter luma
    // 4x4 block is 0.
    int32_t lumaZeroSad_[52] = {};
    // Whether every 4x4 block of an 8x8 block has a sum of absolute
    // differences of at most ac (>= 0) and the whole block of at most all.
    bool SmallResidual8x8(const uint8_t* src, int64_t srcStride, const uint8_t* pred, int64_t predStride, int32_t ac,
                          int32_t all) const;
    ns_util::rvcPairKernel sad4x4_ = nullptr, sad8x8_ = nullptr;
    const uint16_t* matrix_[4] = {nullptr, nullptr, nullptr, nullptr};  // 4x4 bias, 4x4 mf, 8x8 bias, 8x8 mf
    rvcCoeffBlock* lumaBlocks_;
    rvcCoeffBlock* chromaBlocks_;
    rvcLevelRecord* lumaLevels_;
    rvcLevelRecord* chromaLevels_;
    uint8_t* const* nzHolder_;
    int32_t cabac_ = 0;
    int32_t decimation_ = 0;
    int32_t* emptyFlag_ = nullptr;
    rvcCReconstruction* recon_ = nullptr;
    uint8_t snapshot_[kSnapshotBytes] = {};
};

// The screen-content variant: adds the transform-free residual path.
class rvcCScEncTransQuant : public rvcCEncTransQuant {
public:
    using rvcCEncTransQuant::rvcCEncTransQuant;

    ns_util::rvcResult EncodeScLuma(uint8_t* cbp, const uint8_t* src, int64_t srcStride,
                                    const uint8_t* const predPtrs[4], const int64_t predStrides[4],
                                    int32_t qp) override;
    ns_util::rvcResult EncodeScChroma(uint8_t* cbp, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                      int64_t predStride, int32_t qp, int32_t plane) override;

    // The transform-free quantisation tables (one value for every position).
    static const uint16_t kMfSc[52];
    static const uint16_t kBiasSc[52];

private:
    int32_t ScQuadrant(uint8_t* cbp, int32_t q, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                       int64_t predStride, const uint16_t* mf, const uint16_t* bias);
};

}  // namespace ns_avc
