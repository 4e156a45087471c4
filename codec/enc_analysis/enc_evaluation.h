// Judges how close a re-coded picture stays to an earlier coding of the same
// picture: a capped fidelity term from the mean squared error of the luma
// planes ((48.1308 - 10 log10 mse) / 38, at most 1) times the square of the
// share of the picture in macroblocks whose activity survived the re-coding;
// accepted above 0.65. The screen-content encoder uses it between passes of
// its first picture.
//
// Threads: immutable; any thread.
#pragma once

#include <cstdint>

#include "codec/util/picture_desc.h"
#include "codec/util/result.h"
#include "codec/util/yuv_picture.h"

namespace ns_avc {

// Per-macroblock sums of two planes with one stride: the SSE goes to *sse
// (64 bits: a 4096 x 2304 picture reaches 2^32 at a mean squared error of
// 456), the result counts macroblocks whose activities (sums of absolute
// deviations from the rounded means) lie within a ratio of 205/256 to 320/256.
using rvcEvaluationKernel = uint32_t (*)(const uint8_t* a, const uint8_t* b, int64_t stride, int32_t mbColumns,
                                         int32_t mbRows, uint64_t* sse);
uint32_t rvcCEncEvaluation_kernel_c(const uint8_t* a, const uint8_t* b, int64_t stride, int32_t mbColumns,
                                    int32_t mbRows, uint64_t* sse);
// The form a CPU word chooses (the SSE2 form with bit 0x1, else the plain one).
rvcEvaluationKernel rvcSelectEvaluationKernel(uint32_t cpuWord);

class rvcCEncEvaluation {
public:
    // flags: the CPU word.
    explicit rvcCEncEvaluation(uint32_t flags);
    virtual ~rvcCEncEvaluation() = default;
    static rvcCEncEvaluation* Create(uint32_t flags);

    // Always 0; writes both outputs.
    ns_util::rvcResult Evaluate(const ns_util::rvcCYuvPicBase* picture, const ns_util::rvcVppPicDesc* reference,
                                int32_t* accept, double* score) const;
    // The score of a count of accepted macroblocks and an SSE over w x h samples.
    static double Score(uint32_t count, uint64_t sse, int32_t width, int32_t height);

private:
    rvcEvaluationKernel kernel_;
};

}  // namespace ns_avc
