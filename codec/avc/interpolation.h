// Inter prediction samples of one block from a reference picture: luma at
// quarter-sample positions (six-tap half samples, averaged for the quarter
// positions) and chroma at eighth-sample positions (bilinear), 8-bit 4:2:0;
// and the edge-replicated copy of a reference area for vectors that reach
// beyond the picture's replicated border.
//
// The sample kernels sit in a static table with one row per instruction-set
// level; the groups below keep the table's entry order (group start + width,
// or + 2 x width + variant for the two quarter groups), which the motion
// estimator relies on. The object records its row, owns the scratch areas
// and dispatches a block; one object serves one slice thread.
#pragma once

#include <cstdint>

#include "codec/util/result.h"

namespace ns_avc {

using rvcMcAverage = void (*)(const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride, uint8_t* dst,
                              int64_t dstStride, int32_t h);
using rvcMcCopy = void (*)(uint8_t* dst, const uint8_t* src, int64_t srcStride, int64_t dstStride, int32_t h);
using rvcMcHalf = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w,
                           int32_t h);
using rvcMcHalfTmp = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp,
                              int64_t tmpStride, int32_t w, int32_t h);
using rvcMcHalfKeep = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w,
                               int32_t h, int16_t* kept);
using rvcMcFromKept = void (*)(uint8_t* dst, int64_t dstStride, int32_t w, int32_t h, const int16_t* kept);
using rvcMcChroma1 = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w,
                              int32_t h, int32_t frac);
using rvcMcChroma2 = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w,
                              int32_t h, int32_t xFrac, int32_t yFrac, uint32_t weights);

// One row of the kernel table `rvcInterPolateKernels` (218 entries; empty
// entries are null), its twelve groups at their bases. The plain kernels are
// named after group and width (LumaHalfHor8, LumaQuarterCentreVer16Far;
// interpolation.cpp), the vector forms after the level as well
// (LumaHalfHor8_sse2, LumaQuarterCentreVer16Far_avx2).
struct rvcMcKernelRow {
    rvcMcAverage AvgBlock[17];              // 0: widths 4, 8, 16
    rvcMcCopy CopyBlock[17];                // 17: 2, 4, 8, 16
    rvcMcHalf LumaHalfHor[18];              // 34: b; 4, 8, 9, 16, 17
    rvcMcHalf LumaHalfVer[17];              // 52: h; 1, 4, 8, 16
    rvcMcHalfTmp LumaHalfCentre[18];        // 69: j; 4, 8, 9, 16, 17
    rvcMcHalfKeep LumaHalfHorSave[18];      // 87: 9, 17
    rvcMcFromKept LumaHalfCentreUp[18];     // 105: 9, 17
    rvcMcHalfTmp LumaQuarterCentreVer[34];  // 123: i (near, 0), k (far, 1); 4, 8, 16
    rvcMcHalfTmp LumaQuarterCentreHor[34];  // 157: f (near, 0), q (far, 1); 4, 8, 16
    rvcMcChroma1 ChromaHor[9];              // 191: 2, 4, 8
    rvcMcChroma1 ChromaVer[9];              // 200: 2, 4, 8
    rvcMcChroma2 ChromaBoth[9];             // 209: 2, 4, 8
};
static_assert(sizeof(rvcMcKernelRow) == 218 * sizeof(void*));

// Rows by level: 0 plain, 1 SSE2, 2 AVX2 (row 1 with its own 16-wide kernels).
const rvcMcKernelRow& rvcInterPolateKernels(uint32_t level);
// The side of the two quarter groups: entry base + 2 x width + side.
inline constexpr int32_t kMcNear = 0;
inline constexpr int32_t kMcFar = 1;
// The level a codec CPU word selects (SSE2 adds 1, AVX2 one more).
uint8_t rvcMcLevel(uint32_t cpuWord);

// Fills a width x height area at dst with the reference samples around (x, y)
// of a planeWidth x planeHeight plane, coordinates clamped to the plane; src
// is the address of (x, y) computed from the plane's origin (it may lie
// outside the plane; only samples inside are read).
int32_t rvcPadReferenceBlock(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t width,
                             int32_t height, int32_t x, int32_t y, int32_t planeWidth, int32_t planeHeight);

// Size argument of LumaMc / ChromaMc: width in the low 32 bits, height in the high.
constexpr uint64_t rvcMcSize(uint32_t w, uint32_t h) { return uint64_t(w) | uint64_t(h) << 32; }

namespace interp_error {
// A work buffer of the interpolation object cannot be allocated.
inline constexpr ns_util::rvcResult kBufferAlloc = static_cast<ns_util::rvcResult>(0xFD84FFEFu);
// The interpolation object itself cannot be allocated.
inline constexpr ns_util::rvcResult kObjectAlloc = static_cast<ns_util::rvcResult>(0xFE69FFEEu);
}  // namespace interp_error

class rvcCInterPolate {
public:
    // Null on failure: result interp_error::kBufferAlloc when a buffer cannot
    // be allocated, kObjectAlloc when the object itself cannot.
    static rvcCInterPolate* Create(uint32_t allocTag, ns_util::rvcResult* result, int32_t maxWidth, uint32_t cpuWord);
    rvcCInterPolate(uint32_t allocTag, ns_util::rvcResult* result, int32_t maxWidth, uint32_t cpuWord);
    virtual ~rvcCInterPolate();
    rvcCInterPolate(const rvcCInterPolate&) = delete;
    rvcCInterPolate& operator=(const rvcCInterPolate&) = delete;

    // Luma prediction: src is the reference sample at the vector's integer
    // part, xFrac / yFrac = mv & 3; w and h 4, 8 or 16.
    int32_t LumaMc(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, int32_t xFrac,
                   int32_t yFrac, uint64_t size);
    // Chroma prediction of one plane: xFrac / yFrac = mv & 7; w and h 2, 4 or 8.
    int32_t ChromaMc(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, int32_t xFrac,
                     int32_t yFrac, uint64_t size);
    void AverageBlock(int32_t w, const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride, uint8_t* dst,
                      int64_t dstStride, int32_t h) const;

    // One forwarder per kernel group: the current row's entry for the width
    // (2 x width + variant for the quarter groups), arguments unchanged.
    void Copy(int32_t w, uint8_t* dst, const uint8_t* src, int64_t srcStride, int64_t dstStride, int32_t h) const {
        Row().CopyBlock[w](dst, src, srcStride, dstStride, h);
    }
    void HalfH(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h) const {
        Row().LumaHalfHor[w](dst, dstStride, src, srcStride, w, h);
    }
    void HalfV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h) const {
        Row().LumaHalfVer[w](dst, dstStride, src, srcStride, w, h);
    }
    void HalfHV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp, int64_t tmpStride,
                int32_t w, int32_t h) const {
        Row().LumaHalfCentre[w](dst, dstStride, src, srcStride, tmp, tmpStride, w, h);
    }
    void HalfHKeep(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
                   int16_t* kept) const {
        Row().LumaHalfHorSave[w](dst, dstStride, src, srcStride, w, h, kept);
    }
    void HalfHVFromKept(uint8_t* dst, int64_t dstStride, int32_t w, int32_t h, const int16_t* kept) const {
        Row().LumaHalfCentreUp[w](dst, dstStride, w, h, kept);
    }
    // variant 0: xFrac 1 (i), 1: xFrac 3 (k).
    void QuarterXHalfY(int32_t variant, uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                       int16_t* tmp, int64_t tmpStride, int32_t w, int32_t h) const {
        Row().LumaQuarterCentreVer[2 * w + variant](dst, dstStride, src, srcStride, tmp, tmpStride, w, h);
    }
    // variant 0: yFrac 1 (f), 1: yFrac 3 (q).
    void HalfXQuarterY(int32_t variant, uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                       int16_t* tmp, int64_t tmpStride, int32_t w, int32_t h) const {
        Row().LumaQuarterCentreHor[2 * w + variant](dst, dstStride, src, srcStride, tmp, tmpStride, w, h);
    }
    void ChromaH(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
                 int32_t xFrac) const {
        Row().ChromaHor[w](dst, dstStride, src, srcStride, w, h, xFrac);
    }
    void ChromaV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
                 int32_t yFrac) const {
        Row().ChromaVer[w](dst, dstStride, src, srcStride, w, h, yFrac);
    }
    void ChromaHV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
                  int32_t xFrac, int32_t yFrac, uint32_t weights) const {
        Row().ChromaBoth[w](dst, dstStride, src, srcStride, w, h, xFrac, yFrac, weights);
    }

    // The padded areas: luma 21 x 21 (stride 21), Cb and Cr 9 x 9 (stride 9);
    // the luma area shares its bytes with Cb.
    uint8_t* lumaPad() { return padArea_; }
    uint8_t* cbPad() { return padArea_; }
    uint8_t* crPad() { return padArea_ + 441; }
    static constexpr int64_t kLumaPadStride = 21;
    static constexpr int64_t kChromaPadStride = 9;

    uint8_t level() const { return level_; }
    int16_t* scratch() { return scratch_; }
    uint32_t scratchStride() const { return scratchStride_; }
    uint32_t chromaWeights(int32_t xFrac, int32_t yFrac) const { return chromaWeights_[yFrac * 8 + xFrac]; }

private:
    const rvcMcKernelRow& Row() const { return *row_; }

    uint32_t allocTag_;
    uint8_t level_ = 0;
    // The level's kernel row, looked up once (every block calls through it).
    const rvcMcKernelRow* row_ = nullptr;
    uint32_t chromaWeights_[64];
    int16_t* scratch_ = nullptr;
    uint32_t scratchStride_ = 16;
    uint8_t* padArea_ = nullptr;
};

}  // namespace ns_avc
