// The codec's table of block-comparison kernels: SAD, SATD, SA8D, SSD,
// equality, near-equality, maximum differences and neighbour SADs over the
// thirteen block sizes 4x4 .. 64x64.
//
// The constructor installs the plain kernels, then the variants of each
// feature of the CPU word (SSE2, SSSE3, SSE4.1, AVX2; block_distortion_forms.h)
// and counts them in `level`. Every variant returns exactly what the plain
// kernel returns; the checker (tests/checkdsp) holds them to it. The variants
// load rows unaligned, so no entry needs the aligned rows its callers promise.
//
// Threads: a table is written only by its constructor; afterwards it and the
// kernels may be used from any number of threads.
#pragma once

#include <cstdint>

namespace ns_util {

inline constexpr int32_t rvcBlockSizes = 13;
// Width and height of each size index: 4x4, 4x8, 8x4, 8x8, 8x16, 16x8, 16x16,
// 16x32, 32x16, 32x32, 32x64, 64x32, 64x64.
extern const int32_t rvcBlockWidth[rvcBlockSizes];
extern const int32_t rvcBlockHeight[rvcBlockSizes];

using rvcPairKernel = uint32_t (*)(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb);
using rvcPair16Kernel = uint32_t (*)(const int16_t* a, int64_t sa, const int16_t* b, int64_t sb);
using rvcEnergy16Kernel = uint32_t (*)(const int16_t* a, int64_t sa);
using rvcCross4Kernel = void (*)(const uint8_t* block, int64_t sb, const uint8_t* ref, int64_t sr, uint32_t out[4]);
using rvcQuadKernel = void (*)(const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb, uint32_t out[4]);

class rvcCDistortion {
public:
    explicit rvcCDistortion(uint32_t cpu_flags);
    virtual ~rvcCDistortion() = default;

    rvcPairKernel sad[rvcBlockSizes];
    rvcPairKernel sad_aligned[rvcBlockSizes];
    rvcCross4Kernel sad_cross4[rvcBlockSizes];  // entry 0 (4x4) is null
    rvcPairKernel satd[rvcBlockSizes];
    rvcPairKernel sa8d[rvcBlockSizes];
    rvcPairKernel satd_b[rvcBlockSizes];
    rvcPairKernel sa8d_b[rvcBlockSizes];
    rvcPairKernel ssd[rvcBlockSizes];
    rvcPair16Kernel ssd16[rvcBlockSizes];
    rvcEnergy16Kernel energy16[rvcBlockSizes];
    rvcPairKernel equal8x8, equal16x16, equal16x16_b;
    rvcPairKernel differ_halves32x16, differ_halves16x8;
    rvcPairKernel near8x8_tol1, near8x8_tol2, near16x16_tol1, near16x16_tol2;
    rvcPairKernel far_halves32x16_tol1, far_halves32x16_tol2, far_halves16x8_tol1, far_halves16x8_tol2;
    rvcPairKernel maxdiff8x8, maxdiff16x16, maxdiff_halves16x8, maxdiff_halves32x16;
    rvcQuadKernel sad_quad16x16;
    uint8_t level;
};

// A new table for the given CPU word; the caller deletes it.
rvcCDistortion* rvcCreateDistortion(uint32_t cpu_flags);

}  // namespace ns_util

namespace ns_util {

// One row of the static level table: the kernels a table built with the
// first `level` feature levels holds, by column group.
struct rvcDistortionLevelRow {
    rvcPairKernel sad[rvcBlockSizes];
    rvcPairKernel sad_aligned[rvcBlockSizes];
    rvcCross4Kernel sad_cross4[rvcBlockSizes];  // the 4x4 entry is filled here
    rvcQuadKernel sad_quad16x16;
    rvcPairKernel satd[rvcBlockSizes];
    rvcPairKernel satd_b[rvcBlockSizes];
    rvcPairKernel sa8d[rvcBlockSizes];
    rvcPairKernel sa8d_b[rvcBlockSizes];
    rvcPairKernel near[4];        // 8x8 tol 1, 8x8 tol 2, 16x16 tol 1, 16x16 tol 2
    rvcPairKernel far_halves[4];  // 16x8 tol 1, 16x8 tol 2, 32x16 tol 1, 32x16 tol 2
    rvcPairKernel equal[3];       // 8x8, 16x16, 16x16_b
    rvcPairKernel differ[2];      // 16x8, 32x16
};

// Rows 0..4 (levels beyond 4 read row 4).
const rvcDistortionLevelRow& rvcDistortionLevelTable(uint32_t level);

// Calls through the level table with an object's level.
uint32_t CallSad(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb);
uint32_t CallSadAligned(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b,
                        int64_t sb);
void CallSadCross4(const rvcCDistortion& d, int32_t size, const uint8_t* block, int64_t sb, const uint8_t* ref,
                   int64_t sr, uint32_t out[4]);
// The first block's stride is fixed at 16.
void CallSadQuad(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb, uint32_t out[4]);
uint32_t CallSatd(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b, int64_t sb);
uint32_t CallSatdB(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b,
                   int64_t sb);
uint32_t CallSa8dB(const rvcCDistortion& d, int32_t size, const uint8_t* a, int64_t sa, const uint8_t* b,
                   int64_t sb);
// Tolerance index 0 for 1, 1 for 2; first block strides fixed at 8 and 16.
uint32_t CallNear8x8(const rvcCDistortion& d, int32_t tolerance_index, const uint8_t* a, const uint8_t* b, int64_t sb);
uint32_t CallNear16x16(const rvcCDistortion& d, int32_t tolerance_index, const uint8_t* a, const uint8_t* b,
                       int64_t sb);
uint32_t CallEqual8x8(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb);
uint32_t CallEqual16x16(const rvcCDistortion& d, const uint8_t* a, const uint8_t* b, int64_t sb);

}  // namespace ns_util
