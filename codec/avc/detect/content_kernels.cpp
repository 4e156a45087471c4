/*
 * Measures blocks sample by sample with plain loops: step sums, distinct values and line tests,
 * none of which keep state between calls. SelectKernels starts from a table whose slots point at
 * these functions and, on x86-64, swaps in vector forms according to the CPU feature bits. The
 * vector forms hand sizes other than 8 and 16 back to these loops, so a changed result here must
 * be matched there. The two colour-count slots keep the plain loops on every CPU.
 */
#include "codec/avc/detect/content_kernels.h"

#include "codec/avc/detect/content_forms.h"
#include "codec/util/cpu_flags.h"

#include <algorithm>
#include <cstdlib>

namespace ns_codec::contk {

namespace {

// The threshold is a template argument: 1 counts every non-zero step, 2 drops steps of 1, while
// the maximum still sees them all. Results fit their narrow fields up to 16x16: 16 * 15 = 240
// steps per direction fit the 8-bit count, and 240 * 255 = 61200 fits the 16-bit sum. A larger
// block could wrap both.
template <int kMinStep>
void Stats(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v) {
    uint32_t hs = 0, hc = 0, hm = 0, vs = 0, vc = 0, vm = 0;
    for (int32_t y = 0; y < size; ++y) {
        const uint8_t* row = p + y * stride;
        for (int32_t x = 0; x + 1 < size; ++x) {
            const uint32_t d = uint32_t(std::abs(int(row[x + 1]) - int(row[x])));
            hm = std::max(hm, d);
            if (d >= kMinStep) {
                hs += d;
                ++hc;
            }
        }
        // The last row has no partner inside the block, so the row below it is not read.
        if (y + 1 < size) {
            const uint8_t* next = row + stride;
            for (int32_t x = 0; x < size; ++x) {
                const uint32_t d = uint32_t(std::abs(int(next[x]) - int(row[x])));
                vm = std::max(vm, d);
                if (d >= kMinStep) {
                    vs += d;
                    ++vc;
                }
            }
        }
    }
    *h = rvcStepStats{uint16_t(hs), uint8_t(hc), uint8_t(hm)};
    *v = rvcStepStats{uint16_t(vs), uint8_t(vc), uint8_t(vm)};
}

}  // namespace

void GradientStatsAllC(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v) {
    Stats<1>(p, stride, size, h, v);
}

void GradientStatsC(const uint8_t* p, int64_t stride, int32_t size, rvcStepStats* h, rvcStepStats* v) {
    Stats<2>(p, stride, size, h, v);
}

uint8_t CountColoursC(const uint8_t* p, int64_t stride, int32_t size) {
    bool seen[256] = {};
    uint32_t n = 0;
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) {
            const uint8_t s = p[y * stride + x];
            n += seen[s] ? 0 : 1;
            seen[s] = true;
        }
    return uint8_t(n);
}

void CountColoursQuadC(const uint8_t* p, int64_t stride, int32_t size, const int64_t offsets[4],
                       const int32_t present[4], uint8_t counts[5]) {
    // Kept across the blocks, whereas `seen` restarts for each one. Blocks holding {10, 20} and
    // {20, 30} give counts of 2 and 2 but a union of 3.
    bool all[256] = {};
    uint32_t union_count = 0;
    for (int i = 0; i < 4; ++i) {
        // Written before the presence test, so an absent block does not leave the caller's old
        // value in place.
        counts[i] = 0;
        if (!present[i]) continue;
        bool seen[256] = {};
        uint32_t n = 0;
        const uint8_t* b = p + offsets[i];
        for (int32_t y = 0; y < size; ++y)
            for (int32_t x = 0; x < size; ++x) {
                const uint8_t s = b[y * stride + x];
                n += seen[s] ? 0 : 1;
                seen[s] = true;
                union_count += all[s] ? 0 : 1;
                all[s] = true;
            }
        counts[i] = uint8_t(n);
    }
    counts[4] = uint8_t(union_count);
}

bool HasSmoothLineC(const uint8_t* p, int64_t stride, int32_t size) {
    for (int32_t y = 0; y < size; ++y) {
        const uint8_t* row = p + y * stride;
        bool smooth = true;
        // Only neighbours are compared: 10, 11, 12, 13 passes although its ends differ by 3. The
        // scan stops at the first larger step.
        for (int32_t x = 0; x + 1 < size && smooth; ++x) smooth = std::abs(int(row[x + 1]) - int(row[x])) <= 1;
        if (smooth) return true;
    }
    for (int32_t x = 0; x < size; ++x) {
        bool smooth = true;
        for (int32_t y = 0; y + 1 < size && smooth; ++y)
            smooth = std::abs(int(p[(y + 1) * stride + x]) - int(p[y * stride + x])) <= 1;
        if (smooth) return true;
    }
    return false;
}

bool HasConstantLineC(const uint8_t* p, int64_t stride, int32_t size) {
    for (int32_t y = 0; y < size; ++y) {
        const uint8_t* row = p + y * stride;
        if (std::all_of(row, row + size, [&](uint8_t s) { return s == row[0]; })) return true;
    }
    for (int32_t x = 0; x < size; ++x) {
        bool constant = true;
        // Comparing with the top sample is equivalent to requiring every vertical step to be 0,
        // which is what the vector form tests.
        for (int32_t y = 1; y < size && constant; ++y) constant = p[y * stride + x] == p[x];
        if (constant) return true;
    }
    return false;
}

Kernels SelectKernels(uint32_t cpu_word) {
    Kernels k;
#if defined(__x86_64__)
    // Two groups, each on its own bit: the line tests with SSE2, the step
    // statistics with SSE4.1 (their forms use SSE2 instructions only).
    if (cpu_word & ns_util::cpuflag::sse2) {
        k.HasSmoothLine = contk_forms::HasSmoothLineSse2;
        k.HasConstantLine = contk_forms::HasConstantLineSse2;
    }
    if (cpu_word & ns_util::cpuflag::sse41) {
        k.GradientStatsAll = contk_forms::GradientStatsAllSse2;
        k.GradientStats = contk_forms::GradientStatsSse2;
    }
#else
    (void)cpu_word;
#endif
    return k;
}

}  // namespace ns_codec::contk
