// In-loop deblocking of 8-bit 4:2:0 frame macroblocks (P and I slices).
//
// Two phases: while a slice is decoded (or encoded) the boundary strengths of
// each macroblock's eight luma edges are computed and stored per macroblock
// (CalcMbStrength, repaired at slice boundaries by CalcRowStrength when
// slices ran concurrently); then macroblock rows are filtered from those
// strengths, the per-macroblock QPs and the per-macroblock slice settings.
//
// Fixed choices: boundary strength 1 compares the arrays' refPics (the
// slice's first list index naming each picture, so weighted duplicates of one
// picture count as that picture) or, without them, reference indices; and the screen-content intra macroblock is filtered
// like any intra macroblock.
//
// Strength record of a macroblock (32 bytes): vertical edges 0-3, then
// horizontal edges 0-3, each four 4-sample segments (top to bottom / left to
// right). Edge 0 is the macroblock edge; chroma edge 0 follows luma edge 0 and
// the internal chroma edge luma edge 2.
//
// Threads: the slice threads write the strengths and settings of their own
// macroblocks. Run (the row job) may filter consecutive rows on different
// threads: a row waits (std::atomic wait, no polling) until the row above is
// far enough ahead; Stop() releases every waiting row.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "codec/avc/mb_record.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

// Strength kernels: (strength record, current nz/mv/ref [, neighbour nz/mv/ref]).
using rvcBsInternalKernel = void (*)(uint8_t* strength, const uint8_t* nz, const rvcMv* mv, const int8_t* ref);
using rvcBsEdgeKernel = void (*)(uint8_t* edge, const uint8_t* nz, const rvcMv* mv, const int8_t* ref,
                                 const uint8_t* nzN, const rvcMv* mvN, const int8_t* refN);
// Luma filters of one 16-line edge: pix is q0 of the first line.
using rvcLumaStrongKernel = void (*)(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta);
using rvcLumaNormalKernel = void (*)(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0);
// Chroma filters of one 8-line edge of both planes.
using rvcChromaStrongKernel = void (*)(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta);
using rvcChromaNormalKernel = void (*)(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta,
                                       const uint8_t* tc0);

// The kernel row (slot order 0-11).
struct rvcDeblockKernelRow {
    rvcBsInternalKernel internal16x16;  // 0: coefficients only
    rvcBsInternalKernel internalInter;  // 1: coefficients, references, vectors
    rvcLumaStrongKernel lumaStrongV;    // 2
    rvcLumaStrongKernel lumaStrongH;    // 3
    rvcLumaNormalKernel lumaNormalV;    // 4
    rvcLumaNormalKernel lumaNormalH;    // 5
    rvcChromaStrongKernel chromaStrongV;  // 6
    rvcChromaStrongKernel chromaStrongH;  // 7
    rvcChromaNormalKernel chromaNormalV;  // 8
    rvcChromaNormalKernel chromaNormalH;  // 9
    rvcBsEdgeKernel leftEdge;           // 10
    rvcBsEdgeKernel topEdge;            // 11
};

// Rows by level: 0 plain, 1 SSE2 (every slot).
const rvcDeblockKernelRow& rvcDeblockKernelTable(uint32_t level);

// The standard's tables: alpha' and beta' by index, tC0 by index and bS
// (entry 0 is 255: bS 0 is not filtered), and Clip3(0, 51, i - 12).
extern const uint8_t kDeblockAlpha[52];
extern const uint8_t kDeblockBeta[52];
extern const uint8_t kDeblockTc0[52][4];
extern const uint8_t kDeblockIndexClip[76];

class rvcCDeblock : public ns_util::rvcIThreadRoutine {
public:
    // A row job for Run.
    struct Job {
        int32_t row = 0;
        uint8_t* luma = nullptr;
        uint8_t* cb = nullptr;
        uint8_t* cr = nullptr;
        const uint8_t* qpY = nullptr;
        const uint8_t* qpC = nullptr;
        const uint8_t* mbType = nullptr;
    };

    static rvcCDeblock* Create(uint32_t allocTag, uint32_t cpuFlags, void* owner);
    rvcCDeblock(uint32_t allocTag, uint32_t cpuFlags, void* owner);
    ~rvcCDeblock() override;
    rvcCDeblock(const rvcCDeblock&) = delete;
    rvcCDeblock& operator=(const rvcCDeblock&) = delete;

    void SetGeometry(int64_t lumaStride, int64_t chromaStride, int32_t widthMbs);
    // 0 off; on: 1 (whole picture afterwards) with parallel slices, else 2 (per row).
    void SetFilterMode(int32_t on);
    void SetParallelSlices(int32_t on) { parallelSlices_ = on; }
    int32_t filterMode() const { return filterMode_; }

    // Per-macroblock arrays; 0xFECAFFEF when an allocation fails (all freed).
    ns_util::rvcResult Alloc(int32_t mbCount);
    void Free();
    // Row backups for the encoder; 0xFEB1FFEF when an allocation fails.
    ns_util::rvcResult AllocRowBackup(int32_t rows);
    void FreeRowBackup();

    // A slice's settings for macroblocks first .. first + count - 1.
    void SetSliceParams(int32_t first, int32_t count, int32_t disableIdc, int32_t alphaOffsetDiv2,
                        int32_t betaOffsetDiv2);

    // The strengths of macroblock n (cursor at n); leftFlag: mbX > 0; topFlag: mbY > 0.
    void CalcMbStrength(const rvcMbCursor* cursor, int32_t n, uint8_t transform8x8, int32_t leftFlag,
                        int32_t topFlag);
    // Recomputes the macroblock edges of a run whose neighbours in earlier
    // slices may have been incomplete; 0xFE3DFFF1 for a run outside the arrays.
    ns_util::rvcResult CalcRowStrength(const rvcMbInfoArrays* base, int32_t first, int32_t count);
    // Filters one macroblock row (pointers at the row's first macroblock;
    // qpY, qpC and mbType hold the row's entries, the row above at -widthMbs).
    ns_util::rvcResult FilterRow(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qpY, const uint8_t* qpC,
                                 const uint8_t* mbType, int32_t firstAddr);
    ns_util::rvcResult FilterRows(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qpY, const uint8_t* qpC,
                                  const uint8_t* mbType, int32_t rows);
    // The row job: filters job->row behind the row above (null job 0xFDC8FFBF,
    // stopped 0xFDA7FEFE). ResetProgress before a picture's jobs.
    ns_util::rvcResult Run(void* job) override;
    void ResetProgress();
    void Stop();
    // Bit 1: left edge filtered, bit 0: top edge, after idc 2's same-slice test.
    static int32_t EdgeFlags(int32_t leftFlag, int32_t topFlag, const uint32_t* sliceNum, int32_t idc,
                             int32_t widthMbs);

    const uint8_t* Strength(int32_t n) const { return strength_.get() + 32 * size_t(n); }
    uint8_t level() const { return level_; }
    // The kernel row chosen at construction (a copy of the table's row).
    const rvcDeblockKernelRow& kernels() const { return kernels_; }
    // Row job records for the owner's use with Run (zeroed at construction).
    static constexpr int kJobCount = 9;
    Job* Jobs() { return jobs_; }

private:
    void FilterMb(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qpY, const uint8_t* qpC,
                  const uint8_t* mbType, int32_t i, int32_t addr);
    const rvcDeblockKernelRow& Row() const { return rvcDeblockKernelTable(level_); }

    rvcDeblockKernelRow kernels_;
    uint32_t allocTag_;
    uint8_t level_ = 0;
    Job jobs_[kJobCount] = {};
    [[maybe_unused]] void* owner_;  // the decoder that made it (kept for its callers; not read here)
    std::atomic<int32_t> stop_{0};
    int32_t wholePicture_ = 0;
    int32_t parallelSlices_ = 0;
    int32_t filterMode_ = 0;
    int64_t lumaStride_ = 0, chromaStride_ = 0;
    int32_t widthMbs_ = 0;
    int32_t mbCount_ = 0;
    struct AlignedFree {
        void operator()(void* p) const;
    };
    std::unique_ptr<uint8_t[], AlignedFree> strength_, filterIdc_, alphaIndex_, betaIndex_;
    std::unique_ptr<std::atomic<int32_t>[], AlignedFree> rowProgress_;  // one per macroblock row
    int32_t rows_ = 0;
    std::unique_ptr<uint8_t[], AlignedFree> rowBackupY_, rowBackupCb_, rowBackupCr_;
    int64_t rowBackupSize_ = 0;
};

}  // namespace ns_avc
