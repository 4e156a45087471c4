/*
 * Adds the rules for shared content on top of CEncodeController: several overrides run the base
 * version first and then correct or extend its outcome. Bandwidth updates and delivery reports
 * save the current selection, let the base choose a level, and may put the saved one back.
 * Delivery reports also move fpsLevel, which GetTemporalRates later turns into a scale on the
 * level's frame rate. The peer state is recomputed after a new level table, bandwidth or peer
 * maximum; together with the share flags it decides how a layer's frame rate is split into
 * temporal rates.
 */
#include "orrery/orrery/source/core/share_video_controller.h"

#include <algorithm>
#include <cmath>

namespace Orrery {

namespace {

// Indexed by fpsLevel, 0 to 5: a 10 fps level at fpsLevel 2 is planned as 7 fps.
constexpr float kFpsScale[6] = {1.0f, 0.85f, 0.7f, 0.55f, 0.45f, 0.3f};
constexpr uint32_t kFpsStepMs = 2000;
constexpr uint32_t kPeerHoldMs = 2000;
constexpr int32_t kExcessWindowMs = 3000;

// Zero and negative values give 0. A plannerInterval of 4 gives 3 temporal layers, 1 gives a
// single one.
int8_t BitLength(int32_t v) {
    int8_t n = 0;
    for (; v > 0; v >>= 1) ++n;
    return n;
}

}  // namespace

CShareVideoController::CShareVideoController() {
    ResetShareState();
}

CShareVideoController::~CShareVideoController() { excessWindow.clear(); }

void CShareVideoController::ResetShareState() {
    isShare = 1;
    rateWindowOn = 1;
    customRequestOn = 0;
    maxDropPerStep = 2;
    saved_ = {0, 0, 0, 0, -1, -1};
    excessWindow.clear();
    peerState = 0;
    peerOn = 0;
    fpsLevel = 0;
    lastFpsUpTime = lastFpsDownTime = 0;
    shareFlagA = shareFlagB = shareFlagC = 0;
    fill_reason_ = 1;
}

// The share values are set after the base Init so that they are the ones that stand.
bool CShareVideoController::Init(uint32_t mode) {
    CEncodeController::Init(mode);
    ResetShareState();
    utilisationPercent = 90;
    trimAllOnMax = 0;
    snapshot_ = Snapshot{};
    return true;
}

bool CShareVideoController::SetLevelTable(const EncodeLevel* levels, uint32_t count, const EncodeConfig* config) {
    if (!CEncodeController::SetLevelTable(levels, count, config)) return false;
    UpdatePeerState();
    return true;
}

bool CShareVideoController::IsConfiguredSize(uint32_t width, uint32_t height) const {
    return static_cast<int64_t>(width) == config_.width && static_cast<int64_t>(height) == config_.height;
}

bool CShareVideoController::SetCaptureFormat(uint32_t width, uint32_t height, float frame_rate) {
    // Odd sizes are rounded up to even before the comparison, so 1279x719 matches a configured
    // 1280x720.
    width = static_cast<uint32_t>((uint64_t{width} + 1) & ~uint64_t{1});
    height = static_cast<uint32_t>((uint64_t{height} + 1) & ~uint64_t{1});
    // A size other than the configured one is only remembered; the level stays as it is and the
    // caller gets false.
    if (!IsConfiguredSize(width, height)) {
        capture_width_ = width;
        capture_height_ = height;
        capture_frame_rate_ = frame_rate;
        return false;
    }
    // Taken before the base call, which may move currentLevel: Damp needs both the old and the new
    // level, and dirty below depends on the net change.
    const int32_t c = currentLevel;
    const bool ok = CEncodeController::SetCaptureFormat(width, height, frame_rate);
    snapshot_.reason = 1;
    if (!ok) return false;
    currentLevel = Damp(c, currentLevel, BandwidthLevel(), Now());
    if (currentLevel != c) dirty = 1;
    return true;
}

// There is one slot, so a second save overwrites the first. The dirty mark is part of it: a
// restore also takes back a mark set since the save.
void CShareVideoController::SaveSelection() {
    saved_ = {lastDownTime, lastUpTime, qos_boost_, dirty, targetLevel, currentLevel};
}

void CShareVideoController::RestoreSelection() {
    lastDownTime = saved_.lastDown;
    lastUpTime = saved_.lastUp;
    qos_boost_ = saved_.qosBoost;
    dirty = saved_.dirty;
    targetLevel = saved_.target;
    currentLevel = saved_.current;
}

void CShareVideoController::SetBandwidth(uint32_t bitrate, uint16_t metric, uint32_t selector) {
    SaveSelection();
    CEncodeController::SetBandwidth(bitrate, metric, selector);
    // Only a rise is undone, and it stands only when delivery is 100 percent, an active meter also
    // shows 100 and no frame-rate reduction is in force. A move from level 3 to 4 at 98 percent
    // goes back to 3; a move from 4 to 3 is kept.
    if (currentLevel > saved_.current &&
        (DeliveryPercent(2000, Now()) != 100 || (MeterActive() && passPercent != 100) || fpsLevel > 0)) {
        RestoreSelection();
    }
    // Runs after the possible restore, so a dirty mark set here is not overwritten by the saved
    // one.
    UpdatePeerState();
}

void CShareVideoController::SetPeerMaxBitrate(uint32_t bitrate) {
    CEncodeController::SetPeerMaxBitrate(bitrate);
    UpdatePeerState();
}

void CShareVideoController::GetStatus(uint32_t* out) {
    if (out == nullptr) return;
    CEncodeController::GetStatus(out);
    // Bits 24 to 26 of the second word belong to this class, so whatever the base left there is
    // cleared first. The caller's array needs at least two words.
    out[1] &= ~(7u << 24);
    out[1] |= (peerOn ? 1u : 0u) << 24 | (config_.isContent ? 1u : 0u) << 25 | (config_.peerLimited ? 1u : 0u) << 26;
}

// Answers 0 when the reduction grew, 1 when it shrank and 2 when it stayed. Quality from 80 to 99
// changes nothing. Each direction has its own timer and moves one step at a time, more than 2000
// ms after the last step the same way: quality 75 takes level 1 to 2, a scale of 0.85 to 0.7. The
// unsigned subtraction stays right when the clock wraps.
int CShareVideoController::UpdateFpsLevel(int32_t quality) {
    const uint32_t now = Now();
    int32_t l = fpsLevel;
    if (quality < 80) {
        if (now - lastFpsUpTime > kFpsStepMs) ++l;
    } else if (quality == 100) {
        if (now - lastFpsDownTime > kFpsStepMs) --l;
    }
    l = std::clamp(l, 0, 5);
    if (l == fpsLevel) return 2;
    const bool raised = l > fpsLevel;
    fpsLevel = l;
    dirty = 1;
    if (raised) {
        lastFpsUpTime = now;
        return 0;
    }
    lastFpsDownTime = now;
    return 1;
}

// Answers true when there is nothing to judge by: no valid level or no QP entry for the top layer.
// Otherwise the rate is not low only if the entry just before pos (wrapping round the ring) is at
// least 32 and the rate exceeds 120 percent of the bandwidth: at 1000 kbps, 1200 is still low and
// 1201 is not.
bool CShareVideoController::RateLooksLow(uint64_t rate, uint64_t kbps) const {
    if (!ValidLevel(currentLevel)) return true;
    const uint32_t top = std::min<uint32_t>(base_[currentLevel].layerCount, kMaxEncodeLayers) - 1;
    const QpStats& s = qp_[top];
    if (s.fill == 0) return true;
    if (s.history[(s.pos - 1 + kRingSize) % kRingSize] < 32) return true;
    return rate * 100 <= kbps * 120;
}

// Answers the drop limit, 1 to 4, or 2 when the selector's low byte is zero. The excesses in the
// window are summed, not averaged: at 1000 kbps, excesses of 50 and 150 make 20 percent, hence 20
// * 3 / 30 + 1 = 3. From 30 percent on the answer is 4.
int32_t CShareVideoController::RateExcess(uint32_t sent, uint32_t extra, uint32_t selector, uint8_t* out_below) {
    uint8_t below = 0;
    const uint64_t rate = extra == 0 ? 0 : uint64_t{sent} * 8 / extra;
    const uint64_t kbps = bandwidth_[0] / 1000;
    int32_t result;
    if ((selector & 0xFF) == 0) {
        result = 2;
    } else {
        rateLowFlag = RateLooksLow(rate, kbps) ? 1 : 0;
        const uint32_t now = Now();
        const int32_t key = static_cast<int32_t>(now);
        // Entries older than 3000 ms go, and so do those with a negative age, which a clock set
        // back would leave in the future.
        for (auto it = excessWindow.begin(); it != excessWindow.end();) {
            const int32_t age = static_cast<int32_t>(now - static_cast<uint32_t>(it->first));
            it = (age > kExcessWindowMs || age < 0) ? excessWindow.erase(it) : std::next(it);
        }
        const int64_t excess = static_cast<int64_t>(std::min<uint64_t>(rate, INT32_MAX)) - static_cast<int64_t>(kbps);
        // insert does not replace an existing key, so of several reports in one millisecond the
        // first counts.
        excessWindow.insert({key, static_cast<int32_t>(std::clamp<int64_t>(excess, INT32_MIN, INT32_MAX))});
        int64_t sum = 0;
        for (const auto& [time, value] : excessWindow) sum += value;
        if (sum < 0) {
            below = 1;
            result = 1;
        } else {
            // Below 1000 the divisor would be zero, so the largest percentage is assumed.
            const int64_t p = bandwidth_[0] < 1000 ? 30 : sum * 100 / (bandwidth_[0] / 1000);
            result = static_cast<int32_t>(std::min<int64_t>(p, 30) * 3 / 30 + 1);
        }
    }
    if (out_below) *out_below = below;
    return result;
}

void CShareVideoController::OnDeliveryReport(uint32_t sent, uint32_t delivered, uint32_t lost, uint32_t extra,
                                             uint32_t selector, uint8_t* out_below) {
    if (sent == 0) return;
    // Comes before the base call so that the new drop limit is in place when the base handles the
    // report.
    if (rateWindowOn) maxDropPerStep = RateExcess(sent, extra, selector, out_below);
    SaveSelection();
    CEncodeController::OnDeliveryReport(sent, delivered, lost, extra, selector);
    // A frame-rate reduction starts only if the level before this report was 0; once begun, it is
    // followed up at other levels too.
    if (saved_.current != 0 && fpsLevel <= 0) return;
    const int32_t q = DeliveryPercent(2000, Now());
    // With a reduction active, full delivery confirmed by the meter (if active) ends it at once
    // instead of step by step: fpsLevel 3 goes straight to 0. Reaching level 4 ends it as well.
    if ((q != 100 || (MeterActive() && passPercent != q) || fpsLevel <= 0) && currentLevel < 4) {
        UpdateFpsLevel(q);
        if (fpsLevel > 0 && trend == kTrendUp) RestoreSelection();
    } else {
        fpsLevel = 0;
    }
}

void CShareVideoController::UpdatePeerState() {
    if (!((config_.scenario == 0 || config_.scenario == 3) && config_.isContent)) {
        if (peerState != 0 || peerOn != 0) dirty = 1;
        peerState = 0;
        peerOn = 0;
        return;
    }
    const uint32_t now = Now();
    // A change holds for 2000 ms. Calls within that time are not queued; the next call after it
    // evaluates afresh. Zero means no change has happened yet.
    if (lastPeerChangeTime != 0 && now - lastPeerChangeTime < kPeerHoldMs) return;
    uint64_t a = bandwidth_[0];
    if (!base_.empty()) {
        const EncodeLevel& last = base_.back();
        a = std::min<uint64_t>(a, last.bitrate[std::min<uint32_t>(last.layerCount, kMaxEncodeLayers) - 1]);
    }
    // The threshold is 40 percent of the bandwidth, capped by the last level's top-layer bitrate,
    // with a 10 percent band against flapping. At 1,000,000 it is 400,000: state 2 becomes 3 below
    // 360,000, and 3 returns to 2 above 440,000. The first evaluation gives 2.
    const uint64_t e = a * 4 / 10;
    const uint64_t d = peerMaxBitrate;
    int32_t state;
    if (peerState == 0) {
        state = 2;
    } else if (peerState == 2) {
        state = d < e * 9 / 10 ? 3 : 2;
    } else {
        state = d <= e * 11 / 10 ? 3 : 2;
    }
    if (state != peerState || peerOn != 1) {
        lastPeerChangeTime = now;
        dirty = 1;
    }
    peerState = state;
    peerOn = 1;
}

uint32_t CShareVideoController::SetShareFlags(uint32_t length, const uint8_t* bytes) {
    // Starts from the current flags, so a null pointer changes nothing and a length of 1 changes
    // only the first. Bytes {1, 0, 0, 0, 7} give flags 1, 0, 1 and a sum of 2.
    uint8_t f[3] = {shareFlagA, shareFlagB, shareFlagC};
    if (bytes != nullptr) {
        if (length > 3) {
            f[0] = bytes[0];
            f[1] = bytes[1];
            f[2] = bytes[2];
            for (uint32_t i = 3; i < length; ++i) {
                if (bytes[i] != 0) f[2] = 1;
            }
        } else {
            for (uint32_t i = 0; i < length; ++i) f[i] = bytes[i];
        }
    }
    if (f[0] != shareFlagA || f[1] != shareFlagB || f[2] != shareFlagC) dirty = 1;
    shareFlagA = f[0];
    shareFlagB = f[1];
    shareFlagC = f[2];
    const uint32_t sum = uint32_t{f[0]} + f[1] + f[2];
    contentBlock = (sum > 1 && config_.isContent) ? 1 : 0;
    return sum;
}

bool CShareVideoController::GetTemporalRates(const EncodeLevel& level, EncodeLayerParams* layer_params, int32_t layer,
                                             float* out_rate, int8_t* out_count, float* outRates) {
    if (layer < 0 || layer >= kMaxEncodeLayers) return false;
    // The reduced level rate is capped by the capture rate; the temporal rates below are
    // cumulative, with the full rate last.
    const float e = std::min(level.frameRate[layer] * kFpsScale[std::clamp(fpsLevel, 0, 5)], capture_frame_rate_);
    float rates[4];
    int n = 0;
    const bool content_mode = config_.isContent && (shareFlagA || shareFlagB);
    if (!content_mode) {
        int count = config_.scenario == 4 ? 1 : plannerOn ? BitLength(plannerInterval) : peerState ? peerState : 2;
        if (peerOn && peerState == 3 && e > 4) {
            rates[n++] = 1;
            rates[n++] = e / 2;
            rates[n++] = e;
        } else {
            if (level.width[layer] > 1280 || level.height[layer] > 720) count = std::min(count, 2);
            // Splitting stops when the rate gets too small: with a count of 3, 15 fps gives 3.75,
            // 7.5 and 15, but 3 fps gives only 1.5 and 3.
            if (count <= 1 || e < 2) {
                rates[n++] = e;
            } else if (count == 2 || e < 4) {
                rates[n++] = e / 2;
                rates[n++] = e;
            } else {
                rates[n++] = e / 4;
                rates[n++] = e / 2;
                rates[n++] = e;
            }
        }
    } else {
        // Flags A, B and C ask for 1 fps, 5 fps and the full rate; all three at 15 fps give 1, 5
        // and 15. This mode requires A or B, so every branch writes at least one rate and rates[n
        // - 1] below is valid.
        if (e > 7.5f) {
            if (shareFlagA) rates[n++] = std::min(1.0f, e);
            if (shareFlagB) rates[n++] = std::min(5.0f, e);
            if (shareFlagC) rates[n++] = e;
        } else if (e > 1.5f) {
            if (shareFlagA) rates[n++] = std::min(1.0f, e);
            if (shareFlagB || shareFlagC) rates[n++] = e;
        } else {
            rates[n++] = e;
        }
        // Adds a lower first rate when the peer's maximum cannot carry the present one, taking
        // bitrate to grow with the square root of the rate. With only B set at 15 fps, bandwidth
        // 1,000,000 and peer maximum 400,000, the need is about 577,000, so 15 * 0.4 * 0.4 = 2.4
        // fps goes before 5. It must be over 25 percent lower to be worth a layer.
        if (!shareFlagA && n <= 2 && n > 0 && (config_.scenario == 0 || config_.scenario == 3) &&
            peerMaxBitrate != kUnsetBandwidth && bandwidth_[0] != 0 &&
            peerMaxBitrate < static_cast<uint64_t>(std::sqrt(rates[0] / 15.0) * bandwidth_[0])) {
            const double ratio = static_cast<double>(peerMaxBitrate) / bandwidth_[0];
            const float o = static_cast<float>(std::max(15.0 * ratio * ratio, 1.0));
            if (rates[0] * 0.75f > o) {
                for (int i = n; i > 0; --i) rates[i] = rates[i - 1];
                rates[0] = o;
                ++n;
            }
        }
    }
    // Must be read before out_count is written: AdjustFilledParams passes the address of this same
    // field as out_count.
    const int8_t previous = layer_params ? layer_params->nTemporalLayerNum : 0;
    if (outRates) {
        for (int i = 0; i < n; ++i) outRates[i] = rates[i];
    }
    if (out_count) *out_count = static_cast<int8_t>(n);
    if (out_rate) *out_rate = std::min(rates[n - 1], e);
    return n != previous;
}

void CShareVideoController::AdjustFilledParams(const EncodeLevel& level, EncodeParamSet* out) {
    out->nSourceLevel = 1;
    for (int32_t i = 0; i < out->nSpatialLayerNum; ++i) {
        EncodeLayerParams& lp = layers_[i];
        lp.nLayerComplexityLevel = 2;
        GetTemporalRates(level, &lp, i, &lp.nFrameRate, &lp.nTemporalLayerNum, lp.nTemporalFrameRate);
    }
}

}  // namespace Orrery
