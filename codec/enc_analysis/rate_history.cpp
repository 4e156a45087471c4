#include "codec/enc_analysis/rate_history.h"

#include <algorithm>
#include <cmath>

#include "compat/clock/clock.h"

namespace ns_avc {

const int32_t kRcWindowWeights[4][8] = {
    {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
    {600, 400, 600, 400, 600, 400, 600, 400},
    {400, 150, 300, 150, 400, 150, 300, 150},
    {250, 90, 120, 90, 150, 90, 120, 90},
};

uint64_t GetTickCount64() { return compat::monotonic_ms(); }

int64_t rvcCRateHistory::Clock() const {
    if (virtualClock_) return virtualValue_;
    return static_cast<int64_t>(GetTickCount64()) * 1000;
}

double rvcCRateHistory::AverageRate(const int64_t* times, size_t count) {
    if (count < 2) return 0.0;
    int64_t a = 0;
    for (size_t i = 1; i < count; ++i) a = a * 85 / 100 + (times[i] - times[i - 1]);
    const double m = static_cast<double>(count - 1);
    const double w = (1.0 - std::pow(0.85, m)) / 0.15;
    const auto step = static_cast<int64_t>(static_cast<double>(a) / w);
    return step != 0 ? 1000000.0 / static_cast<double>(step) : 0.0;
}

int32_t rvcCRateHistory::EstimateFrameRate() {
    const int64_t now = Clock();
    if (frameTimes_.empty() || now <= frameTimes_.back()) {
        frameTimes_.clear();
        frameTimes_.push_back(now);
        return 0;
    }
    std::vector<int64_t> kept;
    kept.reserve(frameTimes_.size() + 1);
    for (int64_t t : frameTimes_)
        if (!(now < t || now - t > 2000000)) kept.push_back(t);
    frameTimes_.swap(kept);
    if (frameTimes_.size() >= 2) {
        const auto r = static_cast<uint32_t>(AverageRate(frameTimes_.data(), frameTimes_.size()) * 1024.0);
        if (r != 0 && now - frameTimes_.back() >= int64_t{2048000000u / r}) frameTimes_.clear();
    }
    frameTimes_.push_back(now);
    if (frameTimes_.size() < 2) return 0;
    return static_cast<int32_t>(AverageRate(frameTimes_.data(), frameTimes_.size()) * 1024.0);
}

void rvcCRateHistory::DropNewestFrameTime() {
    if (!frameTimes_.empty()) frameTimes_.pop_back();
}

void rvcCRateHistory::RecordPicture(int32_t bits, uint32_t bitRate, uint32_t spanUs, int64_t frameBits) {
    const int64_t now = Clock();
    // A picture that opens the history only starts the window: its bits never
    // enter a window sum, so what it took beyond one frame's share is owed now.
    if (times_.empty()) carried_ = std::clamp<int64_t>(carried_ + bits - frameBits, 0, bitRate);
    times_.push_back(now);
    sizes_.push_back(bits);
    rates_.push_back(bitRate);
    uint32_t before = 0, beforeDrained = 0;
    SumWindow(&before, &beforeDrained);
    size_t i = 0;
    while (i < times_.size()) {
        if (times_.size() > kWindowLength || now < times_[i] || now - times_[i] > int64_t{spanUs}) {
            times_.erase(times_.begin() + static_cast<std::ptrdiff_t>(i));
            sizes_.erase(sizes_.begin() + static_cast<std::ptrdiff_t>(i));
            rates_.erase(rates_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    uint32_t after = 0, afterDrained = 0;
    SumWindow(&after, &afterDrained);
    const int64_t left = (int64_t{before} - beforeDrained) - (int64_t{after} - afterDrained);
    carried_ = std::clamp<int64_t>(carried_ + left, 0, bitRate);
}

void rvcCRateHistory::SumWindow(uint32_t* bits, uint32_t* drained) const {
    uint32_t b = 0;
    uint64_t d = 0;
    for (size_t i = 1; i < times_.size(); ++i) {
        if (times_[i] <= times_[i - 1]) continue;
        b += static_cast<uint32_t>(sizes_[i]);
        d += static_cast<uint64_t>(times_[i] - times_[i - 1]) * rates_[i] / 1000000u;
    }
    *bits = b;
    *drained = static_cast<uint32_t>(d);
}

int32_t rvcCRateHistory::OvershootLevel(uint32_t bits, uint32_t drained) {
    if (drained == 0 || 12u * bits / 10u < drained) return 0;
    const int32_t v = static_cast<int32_t>(10u * bits / drained) - 9;
    return v < 0 ? 0 : (v > 3 ? 3 : v);
}

int32_t rvcCRateHistory::TimeBudget(int32_t k, int64_t lastPictureUs, uint32_t bitRate) const {
    const int64_t now = Clock();
    if (lastPictureUs == 0 || now <= lastPictureUs) return 0;
    const int64_t b = (now - lastPictureUs) * int64_t{bitRate} / 1000000;
    const uint32_t scaled = static_cast<uint32_t>(b) * static_cast<uint32_t>(k);
    return static_cast<int32_t>(scaled >> 10);
}

int32_t rvcCRateHistory::LowComplexityBudget(int32_t b, uint64_t perFrame, int32_t weight, int32_t temporalPeriod) {
    const int64_t e =
        static_cast<int64_t>(perFrame * static_cast<uint64_t>(weight) * static_cast<uint64_t>(temporalPeriod) / 1000u);
    if (b < e / 2) return static_cast<int32_t>(e / 2);
    return static_cast<int32_t>(std::min<int64_t>(b, 4 * e / 3));
}

int32_t rvcCRateHistory::DecideSkip(uint8_t avgQp, bool enabled, uint32_t bitRate, uint32_t frameRate,
                                    uint8_t threshold, bool highThreshold, int32_t* minQpRaise) const {
    if (!enabled || frameRate == 0 || threshold == 0) {
        *minQpRaise = 0;
        return 0;
    }
    uint32_t bits = 0, drained = 0;
    if (times_.size() > 2) SumWindow(&bits, &drained);
    const uint64_t perFrame = uint64_t{bitRate} * 1024u / frameRate;
    const int64_t over = int64_t{bits} - drained + carried_;
    int32_t skip = 0;
    if (perFrame != 0 && int64_t{over} > static_cast<int64_t>(perFrame * threshold)) {
        const auto frames = static_cast<uint32_t>(int64_t{over} / static_cast<int64_t>(perFrame));
        const uint32_t s = (frames + threshold / 2u) / threshold;
        skip = static_cast<int32_t>(s < 2 ? s : 2);
    }
    if (skip == 0) {
        *minQpRaise = 0;
        return 0;
    }
    if (*minQpRaise == 0) *minQpRaise = 2 * skip + 4;
    if (avgQp < (highThreshold ? 39 : 36)) return 0;
    return skip;
}

void rvcCRateHistory::AdvanceVirtualClock(int32_t configuredFrameRate, int32_t frames) {
    if (!virtualClock_) {
        virtualValue_ = 0;
        return;
    }
    if (configuredFrameRate <= 0) return;
    virtualValue_ += int64_t{1024000000 / configuredFrameRate} * frames;
}

}  // namespace ns_avc
