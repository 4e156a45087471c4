/*
 * Works out the encoder parameters for a captured share from the peer's capabilities, the capture
 * format, a bitrate cap and a quality level. Setters store their input and raise flags: dirty asks
 * for a new parameter set, while capsDirty also asks for the size and rate limit to be worked out
 * again. GetEncodeParams does that work on demand and clears the flags once it succeeds. Quality
 * feedback moves the level, which scales bitrate and frame rate but not the picture size.
 */
#include "orrery/orrery/source/core/share_encode_adaptor.h"

#include <algorithm>

#include "compat/clock/clock.h"

namespace Orrery {

namespace {

struct Degradation {
    float bitrate;
    float rate;
};
// Indexed by quality level, where a higher level means less quality. Bitrate falls to half by
// level 7, and from there only the frame rate drops, to a tenth at level 14. Raising
// kMaxQualityLevel without adding rows would leave zero-filled ones, and so a bitrate of 0.
constexpr Degradation kDegradation[CShareEncodeAdaptor::kMaxQualityLevel + 1] = {
    {1.0f, 1.0f}, {0.9f, 1.0f}, {0.8f, 1.0f}, {0.8f, 0.9f}, {0.8f, 0.8f}, {0.7f, 0.8f}, {0.6f, 0.8f}, {0.5f, 0.8f},
    {0.5f, 0.7f}, {0.5f, 0.6f}, {0.5f, 0.5f}, {0.5f, 0.4f}, {0.5f, 0.3f}, {0.5f, 0.2f}, {0.5f, 0.1f},
};
constexpr uint32_t kQualityStepMs = 1000;

}  // namespace

bool CShareEncodeAdaptor::Init(uint32_t mode) {
    caps_.Reset();
    mode_ = mode;
    lowRate = limitToCapture = thirtyFps = 0;
    size_a_ = size_b_ = size_final_ = {};
    sizedRate = 0;
    finalRate = 1.0f;
    temporalCount = 1;
    forcedTemporalCount = 0;
    qualityLevel = 0;
    last_raise_time_ = last_drop_time_ = 0;
    overrideWidth = overrideHeight = 0;
    return true;
}

void CShareEncodeAdaptor::SetLowRate(bool b) {
    // An unchanged value must not raise the flags, or each repeated call would force the sizes to
    // be worked out again.
    if (lowRate == static_cast<uint8_t>(b)) return;
    lowRate = b;
    caps_.capsDirty = caps_.dirty = 1;
}

void CShareEncodeAdaptor::SetLimitToCapture(bool b) {
    if (limitToCapture == static_cast<uint8_t>(b)) return;
    limitToCapture = b;
    caps_.capsDirty = caps_.dirty = 1;
}

void CShareEncodeAdaptor::SetThirtyFps(bool b) {
    if (thirtyFps == static_cast<uint8_t>(b)) return;
    thirtyFps = b;
    caps_.capsDirty = caps_.dirty = 1;
}

void CShareEncodeAdaptor::SetOverrides(int32_t width, int32_t height) {
    overrideWidth = width;
    overrideHeight = height;
    // Overrides replace the size only when the layer is filled, so the computed size stays valid
    // and capsDirty is not needed.
    caps_.dirty = 1;
}

bool CShareEncodeAdaptor::SetCaptureFormat(uint32_t width, uint32_t height, float rate) {
    if (width != caps_.captureWidth || height != caps_.captureHeight) {
        caps_.captureWidth = width;
        caps_.captureHeight = height;
        caps_.capsDirty = 1;
    }
    // A new rate alone needs no resizing, because it is applied after sizedRate on each rebuild.
    caps_.dirty = 1;
    caps_.captureFrameRate = std::max(rate, 1.0f);
    return true;
}

void CShareEncodeAdaptor::SetBitrateCap(uint32_t bitrate) {
    caps_.bitrateCap = bitrate;
    caps_.effectiveMaxBitrate = caps_.EffectiveMaxBitrate();
    caps_.dirty = 1;
    caps_.UpdateHeadroomFlag();
}

bool CShareEncodeAdaptor::GetEncodeParams(const EncodeParamSet** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    // False also means that nothing has changed since the last set, so callers should keep using
    // the one they have.
    if (!caps_.dirty || caps_.captureWidth == 0 || caps_.captureHeight == 0 || caps_.captureFrameRate < 1) {
        return false;
    }
    if (caps_.profileIdc == 0 || caps_.levelIndex < 0) {
        // dirty stays set, so the next call tries again once a profile and level are known.
        caps_.paramsValid = 0;
        return false;
    }
    const int32_t cap = RateCap();
    const int32_t capture_w = static_cast<int32_t>(std::min<uint32_t>(caps_.captureWidth, INT32_MAX));
    const int32_t capture_h = static_cast<int32_t>(std::min<uint32_t>(caps_.captureHeight, INT32_MAX));
    if (caps_.capsDirty) {
        caps_.summary = CapabilitySummary{};
        GetShareCapabilitySummary(&caps_.raw, caps_.List(), caps_.ListCount(), lowRate, 0, thirtyFps, caps_.options,
                                  &caps_.summary);
        caps_.summaryValid = 1;
        ++caps_.summaryBuilds;
        // The one-frame option wins over thirtyFps, which wins over lowRate.
        const int32_t r = (caps_.options & kCapsOneFps) ? 1 : thirtyFps ? 30 : lowRate ? 5 : 10;
        EffectiveLimits limits = caps_.Limits();
        if (caps_.options & kCapsNoDpbLimit) limits.dpb = UINT64_MAX / 4;
        const int32_t rate_cap = static_cast<int32_t>(caps_.maxRate);
        uint64_t budget = 0;
        ShareEncodeSize(r, caps_.levelIndex, capture_w, capture_h, limits, rate_cap, caps_.List(), caps_.ListCount(),
                        &size_a_.width, &size_a_.height, &budget);
        ShareEncodeSize(r, caps_.levelIndex, capture_w, capture_h, limits, rate_cap, caps_.List(), caps_.ListCount(),
                        &size_b_.width, &size_b_.height, nullptr);
        size_final_ = size_a_;
        const uint64_t mbps = std::max<uint64_t>(caps_.maxMbps, caps_.Level().maxMbps);
        // Clamping applies only when caps_.sizes is empty; otherwise the result of ShareEncodeSize
        // stands.
        if (caps_.sizes.empty()) {
            // The division drops the remainder, so the last test needs an mbps of at least 40500
            // with lowRate and 81000 without.
            const bool full_hd =
                budget >= 8160 && (capture_w > 1440 || capture_h >= 901) && mbps / (lowRate ? 5 : 10) > 8099;
            ClampShareSize(limitToCapture != 0, full_hd, capture_w, capture_h, &size_final_.width, &size_final_.height);
            if (limitToCapture) {
                size_final_.width = std::min(size_final_.width, capture_w);
                size_final_.height = std::min(size_final_.height, capture_h);
            }
        }
        float sized = static_cast<float>(cap);
        if (!((caps_.options & kCapsOneFps) && caps_.maxSmbps != 0)) {
            // At least one macroblock: a peer's size under 16 pixels must not
            // divide by zero.
            const uint64_t mbs = std::max<uint64_t>(
                uint64_t(std::max(size_final_.width, 0) / 16) * uint64_t(std::max(size_final_.height, 0) / 16), 1);
            // At 1280 by 720 there are 80 * 45 = 3600 macroblocks, so an mbps of 40000 allows 11
            // frames a second.
            sized = std::min(sized, static_cast<float>(mbps / mbs));
        }
        // A maxRate of 0 sets no limit.
        if (caps_.maxRate > 0 && caps_.maxRate < sized) sized = caps_.maxRate;
        sizedRate = sized;
        caps_.capsDirty = 0;
    }
    // RateCap must give at least 1 here, since clamp needs its bounds in order.
    finalRate = std::clamp(std::min(sizedRate, caps_.captureFrameRate), 1.0f, static_cast<float>(cap));
    temporalCount = forcedTemporalCount != 0 ? forcedTemporalCount : 1;

    // The set and its layer live in caps_, so the next successful call overwrites what an earlier
    // *out points to.
    EncodeParamSet& set = caps_.set;
    set.nInputFrameRate = set.nActualFrameRate = caps_.captureFrameRate;
    set.nConnectMode = limitToCapture ? 0x3300 : 0x3000;
    set.nSourceLevel = 1;
    set.nPreprocLevel = 2;
    set.nSpatialLayerNum = 1;
    set.pLayers = caps_.layers;
    EncodeLayerParams& l = caps_.layers[0];
    const Degradation& d = kDegradation[std::clamp(qualityLevel, 0, kMaxQualityLevel)];
    l.stSize.width = overrideWidth > 0 ? overrideWidth : size_final_.width;
    l.stSize.height = overrideHeight > 0 ? overrideHeight : size_final_.height;
    // At level 8 a final rate of 10 becomes 7; at level 14 a rate of 5 would become 0.5 and is
    // held at 1.
    l.nFrameRate = std::max(1.0f, d.rate * finalRate);
    l.nTemporalFrameRate = caps_.rates[0];
    l.nTemporalFrameRate[0] = l.nFrameRate;
    const double bitrate = static_cast<double>(caps_.EffectiveMaxBitrate()) * d.bitrate;
    // Limited before the cast, because converting a double beyond the int32_t range is undefined.
    l.nBitrate = static_cast<int32_t>(std::min(bitrate, 2147483647.0));
    l.nTemporalLayerNum = 1;
    caps_.FillCapabilityFields(l);
    l.nLayerQosLevel = 1;
    l.stReferenceFrameCtrl = {static_cast<uint8_t>(temporalCount), temporalCount < 3 ? 1 : 0,
                              temporalCount > 2 ? 1 : 0};
    *out = &set;
    caps_.paramsValid = 1;
    caps_.dirty = 0;
    caps_.effectiveMaxBitrate = caps_.EffectiveMaxBitrate();
    caps_.UpdateHeadroomFlag();
    return true;
}

void CShareEncodeAdaptor::UpdateQualityLevel(bool force, uint32_t percent) {
    const uint32_t now = compat::tick_count();
    int32_t l = qualityLevel;
    // Below 80 percent the level goes up, at 100 it comes down, and from 80 to 99 it holds.
    if (force || percent < 80) {
        // Unsigned subtraction stays right when the tick counter wraps: from 4294967000 to 500 is
        // 796 ms, too soon for another step. Raises and drops are timed separately, so one does
        // not delay the other.
        if (now - last_raise_time_ > kQualityStepMs) ++l;
    } else if (percent == 100) {
        if (now - last_drop_time_ > kQualityStepMs) --l;
    }
    l = std::clamp(l, 0, kMaxQualityLevel);
    // At either end of the range the clamped level is unchanged, so no timer restarts and no new
    // set is requested.
    if (l == qualityLevel) return;
    if (l > qualityLevel) {
        last_raise_time_ = now;
    } else {
        last_drop_time_ = now;
    }
    qualityLevel = l;
    caps_.dirty = 1;
}

void CShareEncodeAdaptor::OnQualityRatio(uint32_t total, uint32_t good) {
    if (total == 0) return;  // no sample
    // The product is widened to 64 bits so it cannot overflow. Rounding down makes 199 of 200 give
    // 99, so a single miss is enough to keep the level from dropping.
    UpdateQualityLevel(false, static_cast<uint32_t>(uint64_t{good} * 100 / total));
}

}  // namespace Orrery
