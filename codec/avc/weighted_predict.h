// Explicit weighted sample prediction of one prediction list (8-bit): each
// motion-compensated sample becomes clip(((w * s + r) >> logWD) + offset)
// with r = 2^(logWD - 1) (0 when logWD is 0), the shift rounding towards
// minus infinity on the signed product.
//
// The kernels are fixed per block width, so a 2-wide chroma block has its own
// kernel and never touches the samples beside it (slices decoded on other
// threads may own them). Kernels are chosen once, from the CPU word; the
// object holds nothing else and is used by its owner's slice thread.
#pragma once

#include <cstdint>

namespace ns_avc {

// (dst, dstStride, src, srcStride, height, logWD 0..7, weight, offset); dst may equal src.
using rvcWeightKernel = void (*)(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                                 int32_t height, int32_t logWD, int32_t weight, int32_t offset);

class rvcCWeightedPredict {
public:
    explicit rvcCWeightedPredict(uint32_t cpuWord);
    virtual ~rvcCWeightedPredict() = default;
    // Null when the object cannot be allocated.
    static rvcCWeightedPredict* Create(uint32_t cpuWord);

    // The kernel of a block width (2, 4, 8 or 16); null for any other width.
    rvcWeightKernel ForWidth(int32_t width) const;

    // Kernel number width >> 3: blocks 4, 8 and 16 samples wide.
    rvcWeightKernel WeightPredW4;
    rvcWeightKernel WeightPredW8;
    rvcWeightKernel WeightPredW16;
    // The chroma of 4-wide luma partitions: 2 samples wide, so that the two
    // samples beside the block (the next partition's, or the next
    // macroblock's, which another slice thread may own) are never rewritten.
    rvcWeightKernel WeightPredW2;
};

// The plain kernels (the reference forms).
void rvcWeightBlockC(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t width,
                     int32_t height, int32_t logWD, int32_t weight, int32_t offset);

}  // namespace ns_avc
