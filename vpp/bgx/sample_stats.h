// A quantity followed over time by background extraction's colour models:
// the last 128 samples in a ring with their running mean, two histograms
// with bounded totals (the values and their frame-to-frame changes), and
// how many samples in a row lay above or below their reference.
//
// Threads: owned by one algorithm object and used from its caller's thread.
#pragma once

#include "codec/util/result.h"

#include <cstdint>
#include <memory>

namespace ns_vpp::bgx {

class rvcBgxSampleStats {
public:
    static constexpr int32_t kWindow = 128;

    struct Histogram {
        std::unique_ptr<uint32_t[]> bins;
        int32_t capacity = 0;
        int32_t max_bin = -1;  // the last bin index
        uint32_t total = 0;    // samples counted
        int32_t weighted = 0;  // sum of the counted values
        int32_t max = 0;       // largest value counted
    };

    rvcBgxSampleStats();

    // Gives both histograms k + 1 cleared bins and restarts the window.
    // Returns 0, or -16 when bins cannot be allocated; the record then has
    // no bins and refuses samples until a Reset succeeds.
    ns_util::rvcResult Reset(int32_t k);
    // Adds sample a with reference b. Ignored while the record has no bins.
    void AddSample(int32_t a, int32_t b);

    bool ready() const { return val_.bins != nullptr && delta_.bins != nullptr; }
    int32_t count() const { return count_; }
    int32_t mean() const { return mean_; }
    int32_t sum() const { return sum_; }
    int32_t delta() const { return delta_value_; }
    int32_t trend() const { return trend_; }
    int32_t last() const { return ring_[cur_].value; }
    int32_t last_reference() const { return ring_[cur_].reference; }
    const Histogram& values() const { return val_; }
    const Histogram& deltas() const { return delta_; }

    // Counts one value (negative into bin 0, above the last bin into the
    // last one).
    static void AddToHistogram(Histogram& h, int32_t value);
    // Once the weighted sum passes 0x3f000000: every bin halved, rounding
    // up, and the totals recounted from the bins.
    static void HalveHistogram(Histogram& h);

private:
    struct Node {
        int32_t value = 0, reference = 0;
    };

    Node ring_[kWindow];
    int32_t cur_ = 0;
    int32_t count_ = 0, mean_ = 0, sum_ = 0, delta_value_ = 0, trend_ = 0;
    Histogram val_, delta_;
};

}  // namespace ns_vpp::bgx
