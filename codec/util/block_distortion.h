// The codec's table of block-comparison kernels: SAD, SATD, SA8D, SSD,
// equality, near-equality, maximum differences and neighbour SADs over the
// thirteen block sizes 4x4 .. 64x64.
//
// The object's kernel positions 0..147 are its fields in declaration order:
// ten arrays of 13 kernels in `BlockSizeIndex` order (Sad 0, SadAligned 13,
// SadCross 26, Satd 39, Sa8d 52, SatdAligned 65, Sa8dAligned 78, Ssd 91,
// SsdShort 104, SumSqShort 117), then the single kernels 130..147. Each entry
// holds a kernel named after its array and size (`SadAligned16x16`,
// `SatdAligned4x4`; block_distortion.cpp), and the vector forms carry the
// level as well (`SatdAligned8x8_avx2`; block_distortion_x86_*.cpp).
//
// The constructor installs the plain kernels, then the variants of each
// feature of the CPU word (SSE2, SSSE3, SSE4.1, AVX2; block_distortion_forms.h)
// and counts them in `isaLevelCount`. Every variant returns exactly what the
// plain kernel returns; the checker (tests/checkdsp) holds them to it. The
// variants load rows unaligned, so no entry needs the aligned rows its callers
// promise (the aligned arrays keep their callers' promise for the layout's
// sake only).
//
// Threads: a table is written only by its constructor; afterwards it and the
// kernels may be used from any number of threads.
#pragma once

#include <cstdint>

namespace ns_util {

inline constexpr int32_t rvcBlockSizes = 13;
// The order of the block sizes in every array (width x height).
enum BlockSizeIndex : int32_t {
    kBlock4x4 = 0,
    kBlock4x8 = 1,
    kBlock8x4 = 2,
    kBlock8x8 = 3,
    kBlock8x16 = 4,
    kBlock16x8 = 5,
    kBlock16x16 = 6,
    kBlock16x32 = 7,
    kBlock32x16 = 8,
    kBlock32x32 = 9,
    kBlock32x64 = 10,
    kBlock64x32 = 11,
    kBlock64x64 = 12,
};
// Width and height of each size index.
extern const int32_t rvcBlockWidth[rvcBlockSizes];
extern const int32_t rvcBlockHeight[rvcBlockSizes];

// The four-neighbour SAD record: the SADs against the reference moved one
// row up, one row down, one sample left and one sample right, in that order.
using CrossSad = uint32_t[4];
enum CrossSadSide : int32_t { kCrossSadUp = 0, kCrossSadDown = 1, kCrossSadLeft = 2, kCrossSadRight = 3 };
// The quarter-SAD record of a 16x16 pair: top-left, top-right, bottom-left,
// bottom-right 8x8 quarter.
using SadQuad = uint32_t[4];

using rvcPairKernel = uint32_t (*)(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb);
using rvcShortPairKernel = uint32_t (*)(const int16_t* a, int64_t sa, const int16_t* b, int64_t sb);
using rvcSumSqShortKernel = uint32_t (*)(const int16_t* a, int64_t sa);
using rvcSadCrossKernel = void (*)(const uint8_t* block, int64_t sb, const uint8_t* ref, int64_t sr, CrossSad out);
using rvcSadQuadKernel = void (*)(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, SadQuad out);

class rvcCDistortion {
public:
    explicit rvcCDistortion(uint32_t cpu_flags);
    virtual ~rvcCDistortion() = default;

    rvcPairKernel Sad[rvcBlockSizes];
    rvcPairKernel SadAligned[rvcBlockSizes];
    rvcSadCrossKernel SadCross[rvcBlockSizes];  // entry 0 (4x4) is null
    rvcPairKernel Satd[rvcBlockSizes];
    rvcPairKernel Sa8d[rvcBlockSizes];
    rvcPairKernel SatdAligned[rvcBlockSizes];
    rvcPairKernel Sa8dAligned[rvcBlockSizes];
    rvcPairKernel Ssd[rvcBlockSizes];
    rvcShortPairKernel SsdShort[rvcBlockSizes];
    rvcSumSqShortKernel SumSqShort[rvcBlockSizes];
    rvcPairKernel Same8x8, Same16x16, SameAligned16x16;
    rvcPairKernel DiffMask32x16, DiffMask16x8;
    rvcPairKernel Same8x8Tol1, Same8x8Tol2, Same16x16Tol1, Same16x16Tol2;
    rvcPairKernel DiffMask32x16Tol1, DiffMask32x16Tol2, DiffMask16x8Tol1, DiffMask16x8Tol2;
    rvcPairKernel MaxAbsDiff8x8, MaxAbsDiff16x16, MaxAbsDiffPair16x8, MaxAbsDiffPair32x16;
    rvcSadQuadKernel SadQuad16x16;
    // The number of feature levels the constructor applied (0..4); it picks
    // the row of rvc_distortion_level_table.
    uint8_t isaLevelCount;
};

// A new table for the given CPU word; the caller deletes it.
rvcCDistortion* rvcCreateDistortion(uint32_t cpu_flags);

}  // namespace ns_util

namespace ns_util {

// One row of the static level table `rvc_distortion_level_table`: the kernels
// an object that applied `isaLevelCount` levels holds, 105 entries in an
// order of their own (rvcDistortionLevelEntry gives each group's first entry k).
struct rvcDistortionLevelRow {
    rvcPairKernel Sad[rvcBlockSizes];
    rvcPairKernel SadAligned[rvcBlockSizes];
    rvcSadCrossKernel SadCross[rvcBlockSizes];  // the 4x4 entry is filled here
    rvcSadQuadKernel SadQuad16x16;
    rvcPairKernel Satd[rvcBlockSizes];
    rvcPairKernel SatdAligned[rvcBlockSizes];
    rvcPairKernel Sa8d[rvcBlockSizes];
    rvcPairKernel Sa8dAligned[rvcBlockSizes];
    rvcPairKernel same_tol[4];       // Same8x8Tol1, Same8x8Tol2, Same16x16Tol1, Same16x16Tol2
    rvcPairKernel diff_mask_tol[4];  // DiffMask16x8Tol1, DiffMask16x8Tol2, DiffMask32x16Tol1, DiffMask32x16Tol2
    rvcPairKernel same[3];           // Same8x8, Same16x16, SameAligned16x16
    rvcPairKernel diff_mask[2];      // DiffMask16x8, DiffMask32x16
};

// Entry k of a level-table row: the first entry of each group.
enum rvcDistortionLevelEntry : int32_t {
    kLevelSad = 0,
    kLevelSadAligned = 13,
    kLevelSadCross = 26,
    kLevelSadQuad16x16 = 39,
    kLevelSatd = 40,
    kLevelSatdAligned = 53,
    kLevelSa8d = 66,
    kLevelSa8dAligned = 79,
    kLevelSameTol = 92,      // + 2 x (16x16) + tolerance index - 1
    kLevelDiffMaskTol = 96,  // + 2 x (32x16) + tolerance index - 1
    kLevelSame8x8 = 100,
    kLevelSame16x16 = 101,
    kLevelSameAligned16x16 = 102,
    kLevelDiffMask16x8 = 103,
    kLevelDiffMask32x16 = 104,
    kLevelEntries = 105,
};

// Rows 0..4 by `isaLevelCount` (counts beyond 4 read row 4): row 0 the plain
// kernels, each further row the previous one with the next level's forms
// (SSE2, SSSE3, SSE4.1, AVX2). An object's own positions equal its row
// whenever the CPU word's levels nest, as on every real processor.
const rvcDistortionLevelRow& rvc_distortion_level_table(uint32_t isaLevelCount);

// Calls through the level table with an object's isaLevelCount.
uint32_t CallSad(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb);
uint32_t CallSadAligned(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b,
                        int64_t sb);
// Also the 4x4 size, whose object position is null.
void CallSadCross4(const rvcCDistortion& d, int32_t size, const uint8_t* block, int64_t sb, const uint8_t* ref,
                   int64_t sr, CrossSad out);
// The first block's stride is fixed at 16 (and the block 16-byte aligned).
void CallSadQuad(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb, SadQuad out);
uint32_t CallSatd(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb);
// The second SATD and SA8D arrays (SatdAligned, Sa8dAligned).
uint32_t CallSatdAligned(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b,
                         int64_t sb);
uint32_t CallSa8dAligned(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b,
                         int64_t sb);
// The near-equality tests (Same8x8Tol1 .. Same16x16Tol2) by the tolerance
// index of the compare sets: 1 or 2 allow that much difference per sample,
// 0 takes the exact test (Same8x8, Same16x16), any other index the widest
// tolerance; first block strides fixed at 8 and 16.
uint32_t CallNear8x8(const rvcCDistortion& d, int32_t tolerance_index, const uint8_t* a, const uint8_t* b, int64_t sb);
uint32_t CallNear16x16(const rvcCDistortion& d, int32_t tolerance_index, const uint8_t* a, const uint8_t* b,
                       int64_t sb);
// The equality tests Same8x8 and Same16x16, first block strides fixed at 8
// and 16.
uint32_t CallEqual8x8(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb);
uint32_t CallEqual16x16(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb);

}  // namespace ns_util
