#include "vpp/bgx/sample_stats.h"

#include "vpp/bgx/bgx_codes.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ns_vpp::bgx {

rvcBgxSampleStats::rvcBgxSampleStats() = default;

ns_util::rvcResult rvcBgxSampleStats::Reset(int32_t k) {
    for (Histogram* h : {&val_, &delta_}) {
        if (h->capacity < k + 1 || !h->bins) {
            h->bins.reset();
            h->capacity = 0;
            h->bins.reset(new (std::nothrow) uint32_t[static_cast<size_t>(k) + 1]);
            if (!h->bins) {
                // Neither histogram keeps bins, so no sample is counted into
                // an array that does not exist.
                val_.bins.reset();
                val_.capacity = 0;
                delta_.bins.reset();
                delta_.capacity = 0;
                return kNoSampleBins;
            }
            h->capacity = k + 1;
        }
        std::memset(h->bins.get(), 0, sizeof(uint32_t) * static_cast<size_t>(h->capacity));
        h->total = 0;
        h->weighted = 0;
        h->max = 0;
        h->max_bin = k;
    }
    ring_[cur_] = {};
    count_ = mean_ = sum_ = delta_value_ = trend_ = 0;
    return 0;
}

void rvcBgxSampleStats::AddToHistogram(Histogram& h, int32_t value) {
    if (value > h.max) h.max = value;
    h.weighted += value;
    ++h.total;
    const int32_t bin = value < 0 ? 0 : (value > h.max_bin ? h.max_bin : value);
    ++h.bins[bin];
}

void rvcBgxSampleStats::HalveHistogram(Histogram& h) {
    if (h.weighted <= 0x3f000000) return;
    h.total = 0;
    h.weighted = 0;
    for (int32_t i = 0; i <= h.max_bin; ++i) {
        h.bins[i] = (h.bins[i] + 1) >> 1;
        h.total += h.bins[i];
        h.weighted += i * static_cast<int32_t>(h.bins[i]);
    }
}

void rvcBgxSampleStats::AddSample(int32_t a, int32_t b) {
    if (!ready()) return;
    const int32_t next = (cur_ + 1) % kWindow;
    const int32_t d = count_ == 0 ? 0 : a - ring_[cur_].value;
    if (count_ < kWindow) {
        ++count_;
        sum_ += a;
        mean_ = (sum_ + count_ / 2) / count_;
    } else {
        sum_ = sum_ - ring_[next].value + a;
        mean_ = (sum_ + 64) >> 7;
    }
    cur_ = next;
    AddToHistogram(val_, a);
    AddToHistogram(delta_, std::abs(d));
    HalveHistogram(val_);
    HalveHistogram(delta_);
    ring_[cur_] = {a, b};
    delta_value_ = d;
    if (b == a) trend_ = 0;
    else if (a > b) trend_ = trend_ < 0 ? 1 : trend_ + 1;
    else trend_ = trend_ > 0 ? -1 : trend_ - 1;
}

}  // namespace ns_vpp::bgx
