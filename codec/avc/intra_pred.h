// Intra sample prediction of 8-bit 4:2:0 macroblocks: 4x4 and 8x8 luma (the
// 8x8 one on low-pass filtered reference samples), 16x16 luma and 8x8 chroma.
//
// Every kernel reads its neighbours from a work buffer of row stride 32
// bytes: `src` is the block's top-left sample, the row above starts at
// src - 32, the top-left neighbour is src - 33, the left column src - 1 + 32 y
// and the top-right samples follow the top row (src - 28 .. src - 25 for a 4x4
// block, src - 24 .. src - 17 for 8x8). Packed outputs are contiguous (4, 8
// or 16 bytes per row); strided kernels write row k at dst + k * stride.
//
// The kernel table keeps the 69 kernels in slot order, grouped by call form;
// mode numbers within a group are the standard's (the DC variants follow).
// Choosing the DC variant from the neighbour availability, filling a missing
// top-right and adding the residual are the caller's work.
//
// The 8x8 filtered reference array (33 bytes): index 14 - y the left sample of
// row y (y = 0..7), 6 repeats row 7, 15 the top-left, 16 + x the top samples
// x = 0..15 (8..15 the top-right), 32 repeats x = 15.
//
// Threads: kernels are reentrant; an object serves the thread of its owner.
#pragma once

#include <cstdint>

namespace ns_avc {

// The availability byte `IntraAvail` of a block's neighbours (the block
// masks of the neighbour access): the 8x8 kernels read its top-left and
// top-right bits, callers pick the DC and filter positions by the others.
using IntraAvail = uint32_t;
namespace intraflag {
inline constexpr IntraAvail kTop = 0x1;
inline constexpr IntraAvail kLeft = 0x2;
inline constexpr IntraAvail kTopLeft = 0x10;
inline constexpr IntraAvail kTopRight = 0x20;
}  // namespace intraflag

// The filtered 8x8 edge `IntraEdge8x8` (layout above); the vector forms read
// e[16..31] with one aligned load, so e[16] is 16-byte aligned.
inline constexpr int32_t kIntraEdge8x8Bytes = 33;
using IntraEdge8x8 = uint8_t[kIntraEdge8x8Bytes];

inline constexpr int64_t kIntraWorkStride = 32;

using rvcIntraPackedKernel = void (*)(uint8_t* dst, const uint8_t* src);
using rvcIntraRefsKernel = void (*)(uint8_t* dst, const uint8_t* refs);
using rvcIntraStridedKernel = void (*)(uint8_t* dst, int64_t stride, const uint8_t* src);
using rvcIntra8x8Kernel = void (*)(uint8_t* dst, uint8_t* scratch, uint32_t flags, const uint8_t* src);
using rvcIntraFilterKernel = void (*)(uint8_t* refs, uint32_t flags, const uint8_t* src);

// One row of kernels, in slot order 0..68.
struct rvcIntraKernelRow {
    // 0-11: Vertical, Horizontal, DC, Diagonal_Down_Left, Diagonal_Down_Right,
    // Vertical_Right, Horizontal_Down, Vertical_Left, Horizontal_Up, DC left
    // only, DC top only, DC 128 (16 bytes out).
    rvcIntraPackedKernel Pred4x4[12];
    // 12-23: the same twelve for 8x8 from a filtered reference array (64 bytes out).
    rvcIntraRefsKernel Pred8x8Edge[12];
    // 24-30: Vertical, Horizontal, DC, Plane, DC left only, DC top only, DC 128 (256 bytes).
    rvcIntraPackedKernel Pred16x16Blk[7];
    // 31-37: chroma DC, Horizontal, Vertical, Plane, DC left only, top only, 128 (64 bytes).
    rvcIntraPackedKernel PredChromaBlk[7];
    // 38-44 and 45-51: the same into a picture.
    rvcIntraStridedKernel Pred16x16[7];
    rvcIntraStridedKernel PredChroma[7];
    // 52-63: 8x8 filtering its own references (flags: top-left, top-right).
    rvcIntra8x8Kernel Pred8x8[12];
    // 64-68: filtering only: nothing, top (with top-right), left, left and
    // top, left and top and top-left.
    rvcIntraFilterKernel FilterEdge8x8[5];
};

// The level table `rvc_intra_level_table`, rows by isaLevelCount: 0 plain,
// 1 SSE2 (every slot but FilterEdge8x8None), 2 row 1 with the SSSE3 forms
// (intra_pred_forms.h), 3 row 2 with the AVX2 chroma block DC and plane
// kernels. The plain kernels are named after their array and mode
// (Pred16x16BlkPlane, Pred8x8EdgeHU, FilterEdge8x8BothCorner; intra_pred.cpp).
// The object takes the row its codec CPU word selects.
const rvcIntraKernelRow& rvc_intra_level_table(uint32_t isaLevelCount);
inline constexpr uint32_t kIntraKernelLevels = 4;
// isaLevelCount: 0 without SSE2, 1 SSE2, 2 with SSSE3 too, 3 with AVX2 as
// well. The levels are counted only while they nest (SSSE3 only with SSE2,
// AVX2 only with SSSE3), so a word never reaches a row whose instructions it
// lacks.
uint8_t rvcIntraLevel(uint32_t cpuFlags);

class rvcCIntraPred {
public:
    rvcCIntraPred(uint32_t allocTag, uint32_t cpuFlags);
    virtual ~rvcCIntraPred();
    static rvcCIntraPred* Create(uint32_t allocTag, uint32_t cpuFlags);
    rvcCIntraPred(const rvcCIntraPred&) = delete;
    rvcCIntraPred& operator=(const rvcCIntraPred&) = delete;

    void Predict4x4(int mode, uint8_t* dst, const uint8_t* src) const { Row().Pred4x4[mode](dst, src); }
    void Predict8x8FromRefs(int mode, uint8_t* dst, const uint8_t* refs) const { Row().Pred8x8Edge[mode](dst, refs); }
    void Predict16x16(int mode, uint8_t* dst, const uint8_t* src) const { Row().Pred16x16Blk[mode](dst, src); }
    void PredictChroma(int mode, uint8_t* dst, const uint8_t* src) const { Row().PredChromaBlk[mode](dst, src); }
    void Predict16x16Strided(int mode, uint8_t* dst, int64_t stride, const uint8_t* src) const {
        Row().Pred16x16[mode](dst, stride, src);
    }
    void PredictChromaStrided(int mode, uint8_t* dst, int64_t stride, const uint8_t* src) const {
        Row().PredChroma[mode](dst, stride, src);
    }
    void Predict8x8WithRefs(int mode, uint8_t* dst, uint8_t* scratch, uint32_t flags, const uint8_t* src) const {
        Row().Pred8x8[mode](dst, scratch, flags, src);
    }
    void FilterRefs8x8(int kind, uint8_t* refs, uint32_t flags, const uint8_t* src) const {
        Row().FilterEdge8x8[kind](refs, flags, src);
    }
    // The 8x8 kernels with the object's own scratch.
    void Predict8x8Filtered(uint8_t* dst, uint32_t flags, int mode, const uint8_t* src) {
        Row().Pred8x8[mode](dst, filterScratch_, flags, src);
    }

    uint8_t level() const { return isaLevelCount_; }
    const rvcIntraKernelRow& kernels() const { return kernels_; }

private:
    const rvcIntraKernelRow& Row() const { return rvc_intra_level_table(isaLevelCount_); }

    rvcIntraKernelRow kernels_;
    uint32_t allocTag_;
    uint8_t isaLevelCount_ = 0;
    // The plain Pred8x8 kernels' scratch (they keep their filtered samples on
    // the stack and leave it unused; the vector forms never touch it).
    uint8_t* filterScratch_ = nullptr;
};

// Caller rules for the DC variants: mask & 3 (top 1, left 2) -> the kernel
// index of 4x4 / 8x8 DC (2, 10, 9, 11), of 16x16 (2, 5, 4, 6) and of chroma (0, 5, 4, 6).
int rvcIntraDc4x4Slot(uint32_t mask);
int rvcIntraDc16x16Mode(uint32_t mask);
int rvcIntraDcChromaMode(uint32_t mask);

}  // namespace ns_avc
