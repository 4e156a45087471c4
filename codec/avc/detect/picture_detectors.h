// Picture analysers of the encoder's pre-processing that compare the current
// picture with the previous one: the scrolling detector (a vertical shift per
// changed region) and the scene-change detector (most 8x8 blocks changed,
// withdrawn when a global brightness scaling explains the change). The
// kernels have plain forms here and vector forms (detect_forms.h) that each
// object chooses once from its CPU word; every form gives the plain result.
//
// Threads: one object per encode session, used from its thread.
#pragma once

#include "codec/util/vpp_algo_base.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace ns_codec {

struct rvcRegion {
    int32_t x = 0, y = 0, width = 0, height = 0;
};
struct rvcMotionResult {
    int16_t dx = 0, dy = 0;
};
// The changed regions of a picture and the scrolling detector's results.
struct rvcRegionList {
    const rvcRegion* regions = nullptr;
    rvcMotionResult* results = nullptr;
    int32_t count = 0;
};

namespace detk {
// Blocks of an 8x8 grid (w/8 x h/8) whose sum of absolute differences exceeds 320.
int32_t CountChangedBlocksC(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w, int32_t h);
// The sum of all w x h samples (wider than 32 bits, so that no picture wraps).
uint64_t rvc_plane_sum_c(const uint8_t* p, int64_t stride, int32_t w, int32_t h);
// target = clamp(0, 255, (weight * source + 2^(shift-1)) >> shift) in 32-bit
// signed arithmetic, both planes with one stride, any width; shift 0 rounds by 0.
void rvc_weight_scale_c(uint8_t* dst, const uint8_t* src, int64_t stride, int32_t w, int32_t h, int32_t weight,
                        int32_t shift);
// The scrolling detector's row comparisons, one per tolerance index, each
// (current row, previous row, length) -> 1 or 0: all `length` byte pairs
// equal; or every pair of the first length & ~15 (a shorter row matches)
// differing by at most 1 or 2.
int32_t rvc_rows_equal_c(const uint8_t* cur, const uint8_t* prev, int32_t length);
int32_t rvc_rows_match_tol1_c(const uint8_t* cur, const uint8_t* prev, int32_t length);
int32_t rvc_rows_match_tol2_c(const uint8_t* cur, const uint8_t* prev, int32_t length);

// The forms a CPU word selects (SSE2 0x1, AVX2 0x100 for the count).
using CountFn = int32_t (*)(const uint8_t* a, int64_t as, const uint8_t* b, int64_t bs, int32_t w, int32_t h);
using SumFn = uint64_t (*)(const uint8_t* p, int64_t stride, int32_t w, int32_t h);
using ScaleFn = void (*)(uint8_t* dst, const uint8_t* src, int64_t stride, int32_t w, int32_t h, int32_t weight,
                         int32_t shift);
using RowsFn = int32_t (*)(const uint8_t* cur, const uint8_t* prev, int32_t length);
// The three row comparisons in tolerance order: the plain forms, with SSE2
// the two tolerance forms in SSE2 (the exact one stays plain).
struct RowKernels {
    RowsFn RowsEqual;
    RowsFn RowsMatchTol1;
    RowsFn RowsMatchTol2;
};
CountFn SelectCountChangedBlocks(uint32_t cpuWord);
SumFn SelectPixelSum(uint32_t cpuWord);
ScaleFn SelectWeightScale(uint32_t cpuWord);
RowKernels SelectRowKernels(uint32_t cpuWord);
}  // namespace detk

}  // namespace ns_codec

namespace ns_base {

// The luma sum and the weight scaling of a weighted-prediction decision:
// two kernel slots (the pixel sum and the weight scaling) chosen from the
// CPU word. The encoder's weighted-prediction decision derives from it.
class rvcCWeightedPredictDetect {
public:
    explicit rvcCWeightedPredictDetect(uint32_t cpuWord = 0)
        : PixelSum(ns_codec::detk::SelectPixelSum(cpuWord)), WeightScale(ns_codec::detk::SelectWeightScale(cpuWord)) {}
    virtual ~rvcCWeightedPredictDetect() = default;
    uint64_t Sum(const uint8_t* p, int64_t stride, int32_t w, int32_t h) const { return PixelSum(p, stride, w, h); }
    // Every sample of `in` becomes clamp(0, 255, (weight x sample + 16) >> 5) in `out`.
    void ApplyWeight(uint8_t* out, const uint8_t* in, int64_t stride, int32_t width, int32_t height,
                     int32_t weight) const {
        WeightScale(out, in, stride, width, height, weight, 5);
    }
    // The routines in the two kernel slots.
    ns_codec::detk::SumFn pixel_sum_slot() const { return PixelSum; }
    ns_codec::detk::ScaleFn weight_scale_slot() const { return WeightScale; }
    static bool IsNotUnity(int32_t weight) { return weight != 32; }

private:
    // The kernel slots: rvc_plane_sum_c and rvc_weight_scale_c, replaced by
    // rvc_block_pixel_sum_sse2 and rvc_block_weight_scale_sse2 on the SSE2 bit.
    ns_codec::detk::SumFn PixelSum;
    ns_codec::detk::ScaleFn WeightScale;
};

}  // namespace ns_base

namespace ns_codec {

using ns_base::rvcCWeightedPredictDetect;

class rvcCSceneChangeDetect final : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kAlgoId = 0x80005;
    explicit rvcCSceneChangeDetect(uint32_t cpu_word)
        : rvcIVppAlgoBase(kAlgoId),
          cpu_word_(cpu_word),
          CountChangedBlocks(detk::SelectCountChangedBlocks(cpu_word)),
          weights_(cpu_word) {}
    // 0 the previous picture, 1 the fade-test switch (int32).
    ns_util::rvcResult SetParam(int32_t id, const void* data) override;
    // 2 the scene-change flag (int32).
    ns_util::rvcResult GetParam(int32_t id, void* out) override;
    // Judges `current` against the previous picture (the second picture is
    // not used).
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc* current, ns_util::rvcVppPicDesc*) override;
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc* current) { return Process(current, nullptr); }
    int32_t last_weight() const { return weight_; }

private:
    uint32_t cpu_word_;
    detk::CountFn CountChangedBlocks;
    int32_t flag_ = 0;
    int32_t fade_test_ = 0;
    int32_t weight_ = 0;
    const ns_util::rvcVppPicDesc* previous_ = nullptr;
    rvcCWeightedPredictDetect weights_;
    // The previous luma scaled by the fade weight (32-byte aligned).
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> scaled_;
    size_t scaled_bytes_ = 0;
};

class rvcCScrollingDetect final : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kAlgoId = 6;
    explicit rvcCScrollingDetect(uint32_t cpu_word) : rvcIVppAlgoBase(kAlgoId), cpu_word_(cpu_word) {
        const detk::RowKernels k = detk::SelectRowKernels(cpu_word);
        rows_[0] = k.RowsEqual;
        rows_[1] = k.RowsMatchTol1;
        rows_[2] = k.RowsMatchTol2;
    }
    // 0 the previous picture, 1 the region list (copied), 2 the tolerance index.
    ns_util::rvcResult SetParam(int32_t id, const void* data) override;
    // Writes a shift per region of the list into its results (the second
    // picture is not used).
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc* current, ns_util::rvcVppPicDesc*) override;
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc* current) { return Process(current, nullptr); }

private:
    struct Strip {
        int32_t left, top, width, height;
    };
    bool RowMatch(const ns_util::rvcVppPicDesc& cur, int plane, const Strip& s, int32_t a, int32_t k) const;
    bool RowsAlign(const ns_util::rvcVppPicDesc& cur, const Strip& s, int32_t a, int32_t k) const;

    uint32_t cpu_word_;
    detk::RowsFn rows_[3];  // by tolerance index
    rvcRegionList list_;
    const ns_util::rvcVppPicDesc* previous_ = nullptr;
    int32_t tolerance_ = 0;
};

// The detectors for the CPU word (their kernels chosen from it); null when
// they cannot be made.
inline rvcCScrollingDetect* rvcCreateScrollingDetect(uint32_t cpu_word) {
    return new (std::nothrow) rvcCScrollingDetect(cpu_word);
}
inline rvcCSceneChangeDetect* rvcCreateSceneChangeDetect(uint32_t cpu_word) {
    return new (std::nothrow) rvcCSceneChangeDetect(cpu_word);
}
inline rvcCWeightedPredictDetect* rvcCreateWeightedPredictDetect(uint32_t cpu_word) {
    return new (std::nothrow) rvcCWeightedPredictDetect(cpu_word);
}

}  // namespace ns_codec
