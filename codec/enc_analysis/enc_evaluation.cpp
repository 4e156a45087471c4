/*
 * Scores one luma plane against another, macroblock by macroblock. The constructor fixes the
 * kernel from the CPU word; Evaluate runs it over the whole macroblocks to get a squared error and
 * a count of macroblocks with similar activity, and Score folds both into one number that is
 * compared with a fixed limit. Only the kernel pointer is kept, so calls do not depend on each
 * other.
 */
#include "codec/enc_analysis/enc_evaluation.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "codec/enc_analysis/enc_evaluation_forms.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/cpu_instructions.h"

namespace ns_avc {

uint32_t rvcCEncEvaluation_kernel_c(const uint8_t* a, const uint8_t* b, int64_t stride, int32_t mbColumns,
                                    int32_t mbRows, uint64_t* sse) {
    uint64_t total = 0;
    uint32_t count = 0;
    if (mbRows <= 0 || mbColumns <= 0) {
        *sse = 0;
        return 0;
    }
    for (int32_t r = 0; r < mbRows; ++r)
        for (int32_t c = 0; c < mbColumns; ++c) {
            const uint8_t* pa = a + int64_t{r} * 16 * stride + c * 16;
            const uint8_t* pb = b + int64_t{r} * 16 * stride + c * 16;
            uint32_t sa = 0, sb = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    sa += pa[y * stride + x];
                    sb += pb[y * stride + x];
                }
            const int32_t ma = static_cast<int32_t>((sa + 128) >> 8), mb = static_cast<int32_t>((sb + 128) >> 8);
            uint32_t actA = 0, actB = 0, block = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const int32_t va = pa[y * stride + x], vb = pb[y * stride + x];
                    actA += static_cast<uint32_t>(std::abs(va - ma));
                    actB += static_cast<uint32_t>(std::abs(vb - mb));
                    block += static_cast<uint32_t>((va - vb) * (va - vb));
                }
            total += block;
            // Adding 1 lets flat blocks match: with both activities 0 the test is 205 < 256 < 320.
            // With actB = 99 the bounds are 20500 and 32000, so actA + 1 must be 81 to 124.
            const uint64_t lhsA = 256ull * (actA + 1), lhsB = 205ull * (actB + 1), hiB = 320ull * (actB + 1);
            if (lhsB < lhsA && lhsA < hiB) ++count;
        }
    *sse = total;
    return count;
}

rvcEvaluationKernel rvcSelectEvaluationKernel(uint32_t cpuWord) {
#if defined(__x86_64__)
    if (cpuWord & ns_util::cpuflag::sse2) return eval_forms::rvcCEncEvaluation_kernel_sse2;
#else
    (void)cpuWord;
#endif
    return rvcCEncEvaluation_kernel_c;
}

rvcCEncEvaluation::rvcCEncEvaluation(uint32_t flags) : kernel_(rvcSelectEvaluationKernel(flags)) {}

rvcCEncEvaluation* rvcCEncEvaluation::Create(uint32_t flags) { return new (std::nothrow) rvcCEncEvaluation(flags); }

double rvcCEncEvaluation::Score(uint32_t count, uint64_t sse, int32_t width, int32_t height) {
    const auto n = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(width) * static_cast<uint32_t>(height)));
    // The count covers whole macroblocks but n the whole picture, so 1920 x 1080 reaches at most
    // 8040 * 256 / 2073600, about 0.993.
    const double fraction = static_cast<double>(int64_t{count} * 256) / n;
    const double mse = static_cast<double>(sse) / n;
    // An mse of 0 makes q plus infinity, which the cap turns into 1; the cap applies up to an mse
    // of about 10.3.
    double q = (48.1308 - 10.0 * std::log10(mse)) / 38.0;
    if (1.0 < q) q = 1.0;
    return q * fraction * fraction;
}

ns_util::rvcResult rvcCEncEvaluation::Evaluate(const ns_util::rvcCYuvPicBase* picture,
                                               const ns_util::rvcVppPicDesc* reference, int32_t* accept,
                                               double* score) const {
    const int32_t w = picture->width(), h = picture->height();
    uint64_t sse = 0;
    // One stride serves both planes, so the reference plane must use the picture's luma stride.
    const uint32_t count = kernel_(picture->plane_y(), reference->plane[0], picture->stride_y(), w >> 4, h >> 4, &sse);
    ns_util::rvc_emms();  // the kernel is done; the score below is floating point
    const double s = Score(count, sse, w, h);
    *score = s;
    *accept = s > 0.65 ? 1 : 0;
    return 0;
}

}  // namespace ns_avc
