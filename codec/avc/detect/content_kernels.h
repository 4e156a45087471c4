// Block kernels of the content detector (plain C++ forms): step statistics,
// distinct-value counts and line tests over 8x8 and 16x16 blocks.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>

namespace ns_codec {

// Steps between adjacent samples in one direction.
struct rvcStepStats {
    uint16_t sum = 0;   // sum of |step| over the counted steps
    uint8_t count = 0;  // counted steps
    uint8_t max = 0;    // largest |step| of all steps
};

namespace contk {

// Horizontal (h) and vertical (v) steps of a size x size block: every
// non-zero step counted and summed.
void GradientStatsAllC(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v);
// As GradientStatsAllC, but only steps larger than 1 are counted and summed.
void GradientStatsC(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v);
// Distinct values of a size x size block (256 wraps to 0).
uint8_t CountColoursC(const uint8_t* p, int64_t stride, int32_t size);
// Distinct values of each present block of a 2x2 group of size x size blocks
// (offsets[i] from p) and of their union; absent blocks count 0.
void CountColoursQuadC(const uint8_t* p, int64_t stride, int32_t size, const int64_t offsets[4],
                       const int32_t present[4], uint8_t counts[5]);
// Some row or column whose adjacent samples all differ by at most 1.
bool HasSmoothLineC(const uint8_t* p, int64_t stride, int32_t size);
// Some row or column whose samples are all equal.
bool HasConstantLineC(const uint8_t* p, int64_t stride, int32_t size);

// The kernel slots of a content detector: the plain forms, the vector line
// tests with SSE2 and the vector step statistics with SSE4.1 (the same
// results).
struct Kernels {
    void (*GradientStatsAll)(const uint8_t*, int64_t, int32_t, rvcStepStats*, rvcStepStats*) = GradientStatsAllC;
    void (*GradientStats)(const uint8_t*, int64_t, int32_t, rvcStepStats*, rvcStepStats*) = GradientStatsC;
    uint8_t (*CountColours)(const uint8_t*, int64_t, int32_t) = CountColoursC;
    void (*CountColoursQuad)(const uint8_t*, int64_t, int32_t, const int64_t[4], const int32_t[4],
                             uint8_t[5]) = CountColoursQuadC;
    bool (*HasSmoothLine)(const uint8_t*, int64_t, int32_t) = HasSmoothLineC;
    bool (*HasConstantLine)(const uint8_t*, int64_t, int32_t) = HasConstantLineC;
};
Kernels SelectKernels(uint32_t cpu_word);

}  // namespace contk
}  // namespace ns_codec
