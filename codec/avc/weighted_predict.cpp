/*
 * Weights 8-bit prediction samples and selects a kernel by block width. The constructor first
 * points all four widths at portable templates over rvcWeightBlockC, then replaces widths 4, 8 and
 * 16 with SSE2 forms when the CPU word has that bit. Width 2 stays portable on any CPU.
 */
#include "codec/avc/weighted_predict.h"

#include "codec/avc/weighted_predict_forms.h"
#include "codec/util/cpu_flags.h"

#include <algorithm>
#include <new>

namespace ns_avc {

namespace {

inline uint8_t Clip255(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

template <int W>
void WeightPredW(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t height, int32_t logWD,
                 int32_t weight, int32_t offset) {
    rvcWeightBlockC(dst, dstStride, src, srcStride, W, height, logWD, weight, offset);
}

}  // namespace

void rvcWeightBlockC(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t width,
                     int32_t height, int32_t logWD, int32_t weight, int32_t offset) {
    // The guard avoids a shift by -1 when logWD is 0. With weight 3, logWD 1 and offset -4, a
    // sample of 101 gives (303 + 1) >> 1 = 152, then 148.
    const int32_t round = logWD >= 1 ? 1 << (logWD - 1) : 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x)
            dst[x] = Clip255(((weight * src[x] + round) >> logWD) + offset);
        dst += dstStride;
        src += srcStride;
    }
}

rvcCWeightedPredict::rvcCWeightedPredict(uint32_t cpuWord)
    : WeightPredW4(&WeightPredW<4>),
      WeightPredW8(&WeightPredW<8>),
      WeightPredW16(&WeightPredW<16>),
      WeightPredW2(&WeightPredW<2>) {
#if defined(__x86_64__)
    if (cpuWord & ns_util::cpuflag::sse2) {
        WeightPredW4 = &weight_forms::rvcCWeightedPredict_kernel0_sse2;
        WeightPredW8 = &weight_forms::rvcCWeightedPredict_kernel1_sse2;
        WeightPredW16 = &weight_forms::rvcCWeightedPredict_kernel2_sse2;
    }
#else
    (void)cpuWord;
#endif
}

// The caller owns the object; the nothrow form turns a failed allocation into null instead of an
// exception.
rvcCWeightedPredict* rvcCWeightedPredict::Create(uint32_t cpuWord) {
    return new (std::nothrow) rvcCWeightedPredict(cpuWord);
}

rvcWeightKernel rvcCWeightedPredict::ForWidth(int32_t width) const {
    switch (width) {
        case 2: return WeightPredW2;
        case 4: return WeightPredW4;
        case 8: return WeightPredW8;
        case 16: return WeightPredW16;
        default: return nullptr;
    }
}

}  // namespace ns_avc
