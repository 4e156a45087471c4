/*
 * Chooses which entry of a table of encode levels the encoder should run at, and builds the
 * parameter set for it. SetLevelTable, SetMaxLevel and SetCaptureFormat settle levelCap, the
 * highest level allowed. Delivery reports, bandwidth, bitrate ceilings and the timer then propose
 * a targetLevel, which Damp bounds and slows before it becomes currentLevel. Changes only raise
 * dirty; the encoder side polls GetEncodeParams, which fills params and clears the flag. QP
 * reports feed per-layer trims that scale base_ into work_, the table used for bitrate decisions.
 * No lock is taken here, so calls must not overlap.
 */
#include "orrery/orrery/source/core/encode_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/stream_levels.h"

namespace Orrery {

namespace {

// After a change of picture size, nearby moves that would change it again are held back for this
// long.
constexpr uint32_t kResolutionHoldMs = 2000;
// Minimum time between two downward steps taken by UpdateTrend.
constexpr uint32_t kDownSettleMs = 500;
// How long SetBandwidth refrains from jumping up after UpdateTrend last stamped a forced drop.
constexpr uint32_t kForcedDropQuietMs = 3000;
// A jump up in SetBandwidth must add more than this to the total bitrate to be worth it.
constexpr uint64_t kClimbMinGain = 80000;

// Capped at the array size, so loops over a level's layers stay within its arrays.
uint32_t LayerCountOf(const EncodeLevel& l) { return std::min<uint32_t>(l.layerCount, kMaxEncodeLayers); }

}  // namespace

void CEncodeController::DeliveryRing::Clear() {
    std::memset(entries, 0, sizeof(entries));
    pos = 0;
    fill = 0;
}

// pos is the next slot to write, so the newest entry sits at pos - 1 and the oldest is overwritten
// once the ring is full.
void CEncodeController::DeliveryRing::Append(const DeliveryEntry& e) {
    entries[pos] = e;
    pos = (pos + 1) % kRingSize;
    fill = std::min(fill + 1, kRingSize);
}

CEncodeController::CEncodeController() {
    // Weights run 1, 0.8, 0.64 and so on; index 0 belongs to the newest delivery entry.
    double w = 1.0;
    for (double& r : recencyWeights) {
        r = w;
        w *= 0.8;
    }
    Init(0);
}

CEncodeController::~CEncodeController() {
    Uninit();
    memory_.clear();
}

uint32_t CEncodeController::Now() { return compat::tick_count(); }

// A trim counts tenths taken off the base: for 1,000,000 a trim of 4 gives 600,000 and -2 gives
// 1,200,000. The result is saturated before the cast, because converting an out-of-range float to
// an integer is undefined.
uint32_t CEncodeController::TrimmedBitrate(uint32_t base, int8_t trim) {
    const float v = static_cast<float>(10 - trim) * static_cast<float>(base) / 10.0f;
    return v <= 0 ? 0 : v >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(v);
}

bool CEncodeController::Init(uint32_t mode) {
    base_.clear();
    work_.clear();
    config_ = EncodeConfig{};
    has_config_ = false;
    mode_ = mode;
    isShare = 0;
    params = EncodeParamSet{};
    std::memset(layers_, 0, sizeof(layers_));
    std::memset(temporal_rates_, 0, sizeof(temporal_rates_));
    // The parameter set refers to arrays inside this object, so the pointers are set again after
    // the structures have been cleared.
    for (int i = 0; i < kMaxEncodeLayers; ++i) layers_[i].nTemporalFrameRate = temporal_rates_[i];
    params.pLayers = layers_;
    paramsReady = 0;

    maxLevel = captureLevel = ladderLevel = levelCap = -1;
    limitsChanged = 0;
    capture_width_ = capture_height_ = 0;
    capture_frame_rate_ = 0;
    bandwidth_[0] = bandwidth_[1] = kUnsetBandwidth;
    channelMetric[0] = channelMetric[1] = 0;
    lossPercent[0] = lossPercent[1] = 0;
    for (auto& r : rings_) r.Clear();
    max_bitrate_ = -1;
    peerMaxBitrate = kUnsetBandwidth;
    currentLevel = targetLevel = -1;
    // Zero means that no step has been timed yet; StampTimes replaces it with the time of first
    // use.
    lastUpTime = lastDownTime = 0;
    trend = kTrendHold;
    dirty = dirtyAtPoll = 0;
    lastForcedDownTime = lastResolutionChangeTime = 0;
    levelForBandwidth = maxBitrateLevel = peerLevel = capabilityLevel = -1;
    bandwidthLevel[0] = bandwidthLevel[1] = -1;
    groupTop.clear();
    groupCount = 0;
    groupIndex = 0;
    forcedLevelOn = 0;
    forcedLevel = lastFilledLevel = -1;
    ClearQpStats();
    std::memset(trim, 0, sizeof(trim));
    noLevelFitsCapture = 0;
    customLevel = EncodeLevel{};
    customBitrate = 0;

    sourceFlagA = sourceFlagB = sourceFlagC = 0;
    complexityGate = fixedRateGate = 0;
    sourceBit = 1;
    randomAccessOn = 0;
    trimAllOnMax = 1;
    utilisationPercent = 95;
    reportedFlag = 0;
    customRequestOn = 1;
    maxDropPerStep = 4;
    rateLowFlag = 0;
    lastParamsTime = 0;
    lowComplexityMode = 0;
    lowComplexityScope = 3;
    codecModeBits = 0;
    alignment_ = 0;
    mainProfileSwitch = modeSwitch = contentBlock = 0;
    snapshot_ = Snapshot{};
    std::memset(hints_, 0, sizeof(hints_));
    hints_changed_ = 0;
    hints_layer_count_ = 0;

    planner_.Init();
    planner_.SetClassCodes(classCodes);
    plannerOn = 0;
    plannerInterval = 1;
    delayFrames = 0;
    lossLevel = 0;
    fecMode = 1;
    fecSwitch = 0;
    lastBitrate = 0;
    lastRate = 0;
    std::memset(classCodes, 255, sizeof(classCodes));
    codesDirty = 0;

    cpu_monitor_.Reset();
    own_monitor_.Reset();
    time_monitor_.Reset();
    cpu_report_ = CpuReport{};
    thresholdsLoaded = 0;
    encode_time_started_ = 0;
    lastEvaluation = samples_ = totalMs = slowCount = busyCount = 0;
    overCount = underCount = 0;
    verdict_ = 2;
    threads_ = 0;
    shedIndex = 2;
    shedBits = 0;
    qos_boost_ = qosPending = qosZeroWanted = 0;
    qosZero = mode == 1 ? 1 : 0;
    lastChangeTime = 0;
    ladder.clear();
    ladderPos = ladderLast = ladderCap = -1;
    ladderFloor = 0;
    minResolution = {};
    largestWidth = largestHeight = 0;
    largestSeen = 0;
    last_ladder_resolution_ = {};
    last_ladder_time_ = 0;
    memory_.clear();
    capability_ = EncodeCapability{};
    bucket_.Init();
    bucket_.SetRate(0);
    meterTotal = meterPassed = meterStart = 0;
    passPercent = -1;

    LoadThresholds(0, config_);
    cpuLimit = 45;
    InitComplexityLevels(mode);
    return true;
}

void CEncodeController::Uninit() {
    base_.clear();
    // clear() alone keeps the capacity; this asks for the memory back as well.
    base_.shrink_to_fit();
    work_.clear();
    work_.shrink_to_fit();
    memory_.clear();
}

// The last layer of a level is its largest. An invalid level gives 0x0, so two invalid levels
// compare as the same size.
CEncodeController::Resolution CEncodeController::ResolutionOf(int32_t level) const {
    if (!ValidLevel(level)) return {0, 0};
    const EncodeLevel& l = base_[level];
    const uint32_t top = LayerCountOf(l) - 1;
    return {l.width[top], l.height[top]};
}

bool CEncodeController::SameResolution(int32_t a, int32_t b) const {
    const Resolution ra = ResolutionOf(a), rb = ResolutionOf(b);
    return ra.width == rb.width && ra.height == rb.height;
}

uint64_t CEncodeController::TotalBitrate(int32_t level) const {
    return ValidLevel(level) ? LevelTotalBitrate(work_[level]) : 0;
}

// Starts the waiting periods at the first event. Without it the time since tick 0 would count as
// already waited, and the first step could come at once.
void CEncodeController::StampTimes(uint32_t now) {
    if (lastUpTime == 0) lastUpTime = now;
    if (lastDownTime == 0) lastDownTime = now;
}

// One trim belongs to a layer index, not to a level, so changing it shifts that layer in every
// level. It starts from base_ each time, which keeps rounding from piling up.
void CEncodeController::RederiveWorking() {
    for (size_t l = 0; l < base_.size(); ++l) {
        for (uint32_t i = 0; i < LayerCountOf(base_[l]); ++i) {
            work_[l].bitrate[i] = TrimmedBitrate(base_[l].bitrate[i], trim[i]);
        }
    }
}

void CEncodeController::ClearQpStats() { std::memset(qp_, 0, sizeof(qp_)); }

bool CEncodeController::SetLevelTable(const EncodeLevel* levels, uint32_t count, const EncodeConfig* config) {
    if (config == nullptr) return false;
    if (config->peerLimited != config_.peerLimited) LoadThresholds(0, *config);
    if (levels == nullptr || count == 0 || count > 0x7FFFFFFF) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (levels[i].layerCount == 0 || levels[i].layerCount > kMaxEncodeLayers) return false;
    }
    // A table and config that compare byte for byte with the stored ones change nothing, so the
    // running level and its history survive.
    if (count == base_.size() && std::memcmp(levels, base_.data(), count * sizeof(EncodeLevel)) == 0 &&
        has_config_ && std::memcmp(config, &config_, sizeof(EncodeConfig)) == 0) {
        return false;
    }
    base_.assign(levels, levels + count);
    work_ = base_;
    RederiveWorking();
    config_ = *config;
    has_config_ = true;
    plannerOn = config_.scenario == 2 ? 1 : 0;
    // A single-channel setup leaves the second channel unlimited, so it cannot hold a level back.
    if (config_.dualChannel == 0) bandwidth_[1] = UINT32_MAX;

    // Old indices mean nothing in a new table. Level selection stays off until SetMaxLevel has
    // produced a levelCap again.
    captureLevel = maxLevel = levelCap = currentLevel = forcedLevel = lastFilledLevel = -1;
    ladderPos = ladderLast = -1;
    limitsChanged = 1;
    // Rounds up to even sizes, for example 641 to 642.
    config_.width = (config_.width + 1) & ~1;
    config_.height = (config_.height + 1) & ~1;
    noLevelFitsCapture = 0;
    customLevel = EncodeLevel{};
    customBitrate = 0;
    paramsReady = 0;
    forcedLevelOn = 0;
    if (config_.isContent == 0) contentBlock = 0;
    std::memset(classCodes, 255, sizeof(classCodes));

    // Collects the last index of each run of levels with equal picture size. Widths 320, 320, 640,
    // 1280 give {1, 2, 3}; the final level closes the last run, as it has no successor to differ
    // from.
    groupTop.clear();
    for (int32_t j = 0; j + 1 < Count(); ++j) {
        if (!SameResolution(j, j + 1)) groupTop.push_back(j);
    }
    groupTop.push_back(Count() - 1);
    groupCount = static_cast<int32_t>(groupTop.size());
    groupIndex = groupCount - 1;
    BuildLadder();
    ClearQpStats();
    return true;
}

// Sets the highest level that may be used, then derives the ladder bound and levelCap from it.
// Giving the same index again is a success without effect.
bool CEncodeController::SetMaxLevel(int32_t index) {
    if (index < 0 || index >= Count()) return false;
    if (index == maxLevel) return true;
    const uint32_t now = Now();
    limitsChanged = 1;
    maxLevel = index;
    // Starts every layer at 60 % of its base bitrate; UpdateTrims hands the rest back as
    // measurements allow.
    if (trimAllOnMax) std::fill(std::begin(trim), std::end(trim), int8_t{4});
    RederiveWorking();
    BuildLadder();
    // Replays the stored capture format. limitsChanged was raised above, so the fit is worked out
    // again even though the size is the same.
    if (capture_width_ != 0 || capture_height_ != 0) {
        SetCaptureFormat(capture_width_, capture_height_, capture_frame_rate_);
    }
    // Without a fitted capture the level goes straight to the bound. Otherwise the level in use is
    // kept as the starting point.
    if (captureLevel < 0) {
        const int32_t old_current = currentLevel;
        ladderLevel = LadderLevelFor(maxLevel);
        levelCap = currentLevel = targetLevel = std::min(maxLevel, ladderLevel);
        targetLevel = Damp(old_current, targetLevel, BandwidthLevel(), now);
    } else {
        const int32_t c = std::min(captureLevel, maxLevel);
        NoteLargest(c);
        ladderLevel = LadderLevelFor(c);
        levelCap = std::min(ladderLevel, c);
        StampTimes(now);
        const int32_t window = TrendWindow();
        // Climbs only when practically everything sent has been arriving and the meter, if active,
        // does not show drops.
        if (DeliveryPercent(window, now) >= 99 && !(MeterActive() && passPercent <= 98)) {
            const int32_t l = std::min(BandwidthLevel(), levelCap);
            if (currentLevel < l) targetLevel = l;
        }
        targetLevel = Damp(currentLevel, targetLevel, BandwidthLevel(), now);
        if (targetLevel == currentLevel) return true;
    }
    dirty = 1;
    currentLevel = targetLevel;
    return true;
}

// Finds the highest level whose picture is no larger than the capture. Before the controller is
// active it only remembers the format, which SetMaxLevel applies later.
bool CEncodeController::SetCaptureFormat(uint32_t width, uint32_t height, float frame_rate) {
    if (!Active()) {
        capture_width_ = width;
        capture_height_ = height;
        capture_frame_rate_ = frame_rate;
        return false;
    }
    const uint32_t now = Now();
    if (width != capture_width_ || height != capture_height_ || limitsChanged) {
        capture_width_ = width;
        capture_height_ = height;
        limitsChanged = 0;
        const uint64_t aw = AlignUp(width);
        const uint64_t ah = AlignUp(height);
        int32_t i = 0;
        // Stops at the first level that is too large, so the table must be ordered by size. With
        // 320x180, 640x360 and 1280x720 and a 640x360 capture, i ends at 2 and captureLevel is 1.
        while (i < Count()) {
            const Resolution r = ResolutionOf(i);
            if (r.width > aw || r.height > ah) break;
            ++i;
        }
        captureLevel = i - 1;
        // The unsigned comparison covers the case where nothing fits: i - 1 is then -1, reads as
        // the largest number, and maxLevel is used instead.
        const int32_t c = static_cast<uint32_t>(i - 1) < static_cast<uint32_t>(maxLevel) ? i - 1 : maxLevel;
        NoteLargest(c);
        ladderLevel = LadderLevelFor(c);
        levelCap = std::min(ladderLevel, c);
        // A smaller capture drops the level at once; the damping still sees
        // the move from the level in use, so it counts as a step down.
        const int32_t old_current = currentLevel;
        if (levelCap < currentLevel) currentLevel = targetLevel = levelCap;
        currentLevel = targetLevel = Damp(old_current, targetLevel, BandwidthLevel(), now);
        dirty = 1;
        noLevelFitsCapture = 0;
        // No level is small enough for this capture; GetEncodeParams then makes a custom level
        // from the capture size.
        if (i == 0) {
            noLevelFitsCapture = 1;
            capture_frame_rate_ = frame_rate;
            return false;
        }
    }
    const bool crosses = dirty == 0 && CrossesTemporalBoundary(frame_rate);
    capture_frame_rate_ = frame_rate;
    if (dirty == 0 && crosses) {
        currentLevel = targetLevel;
        dirty = 1;
    }
    // When only the frame rate moved, the current set is patched in place and no new poll is
    // triggered, unless GetTemporalRates asks for a complete refill.
    if (dirty == 0 && ValidLevel(currentLevel)) {
        params.nInputFrameRate = params.nActualFrameRate = capture_frame_rate_;
        const EncodeLevel& level = work_[currentLevel];
        // The smaller count is used, because params may have been filled for a level with a
        // different number of layers.
        const int32_t n = std::min<int32_t>(params.nSpatialLayerNum, static_cast<int32_t>(LayerCountOf(level)));
        for (int32_t i = 0; i < n; ++i) {
            EncodeLayerParams& lp = layers_[i];
            if (GetTemporalRates(level, &lp, i, &lp.nFrameRate, &lp.nTemporalLayerNum, lp.nTemporalFrameRate)) {
                dirty = 1;
                break;
            }
        }
    }
    if (paramsReady) {
        const Resolution top = ResolutionOf(Count() - 1);
        snapshot_.isContent = config_.isContent ? 1 : 0;
        snapshot_.frameRate = static_cast<int32_t>(capture_frame_rate_);
        snapshot_.captureWidth = capture_width_;
        snapshot_.captureHeight = capture_height_;
        snapshot_.width = top.width;
        snapshot_.height = top.height;
        snapshot_.reason = 0;
        snapshot_.changed = 1;
    }
    return true;
}

// Takes off the loss first, then the utilisation margin: 1,000,000 with 10 % loss and 95 %
// utilisation leaves 855,000. The arithmetic is 64-bit, so the products cannot overflow.
uint64_t CEncodeController::UsableBandwidth(int channel) const {
    const uint64_t loss = std::min<uint8_t>(lossPercent[channel], 100);
    return uint64_t{utilisationPercent} * ((100 - loss) * bandwidth_[channel] / 100) / 100;
}

// Compares the top layer alone, while LevelForTotalBitrate compares the sum of all layers; note
// that the two take their arguments in opposite order. Level 0 is the floor even when it does not
// fit.
int32_t CEncodeController::LevelForTopBitrate(uint64_t bitrate, int32_t max_level) {
    if (max_level < 0 || base_.empty()) return 0;
    for (int32_t l = std::min(max_level, Count() - 1); l >= 0; --l) {
        if (work_[l].bitrate[LayerCountOf(work_[l]) - 1] <= bitrate) return l;
    }
    return 0;
}

int32_t CEncodeController::LevelForTotalBitrate(int32_t max_level, uint64_t bitrate) {
    if (max_level < 0 || base_.empty()) return 0;
    for (int32_t l = std::min(max_level, Count() - 1); l >= 0; --l) {
        if (TotalBitrate(l) <= bitrate) return l;
    }
    return 0;
}

// Takes the lowest of several bounds: each channel's bandwidth, the own bitrate ceiling, the
// capability and the peer's ceiling. Each bound is also kept in its own member, with -1 for the
// optional ones that did not apply.
int32_t CEncodeController::SelectLevelForBandwidth(int32_t max_level, const uint32_t bandwidth[2],
                                                   const uint8_t loss[2]) {
    auto usable = [&](int ch) {
        const uint64_t lp = std::min<uint8_t>(loss[ch], 100);
        return uint64_t{utilisationPercent} * ((100 - lp) * bandwidth[ch] / 100) / 100;
    };
    bandwidthLevel[0] = LevelForTotalBitrate(max_level, usable(0));
    int32_t result = bandwidthLevel[0];
    if (config_.dualChannel) {
        bandwidthLevel[1] = LevelForTotalBitrate(max_level, usable(1));
        result = std::min(result, bandwidthLevel[1]);
    }
    // -1 stands for no ceiling.
    if (max_bitrate_ != -1) {
        maxBitrateLevel = LevelForTopBitrate(static_cast<uint32_t>(max_bitrate_), max_level);
        result = std::min(result, maxBitrateLevel);
    } else {
        maxBitrateLevel = -1;
    }
    capabilityLevel = CapabilityBound(max_level);
    result = std::min(result, capabilityLevel);
    const Resolution r = ResolutionOf(result);
    // The peer's ceiling counts only if the level found so far is at least 1280x720, so this test
    // has to follow the other bounds.
    if ((config_.scenario == 0 || config_.scenario == 3) && config_.peerRuleOff == 0 && config_.dualChannel == 0 &&
        config_.peerLimited && config_.isContent == 0 && r.width >= 1280 && r.height >= 720 &&
        peerMaxBitrate != kUnsetBandwidth) {
        peerLevel = LevelForTopBitrate(peerMaxBitrate, max_level);
        result = std::min(result, peerLevel);
    } else {
        peerLevel = -1;
    }
    levelForBandwidth = result;
    return result;
}

// Turns a wish into an allowed move: a is the level in use, b the wanted one and c the bandwidth
// bound. The result exceeds neither c nor levelCap. It also stamps the step times that UpdateTrend
// waits on, so each level change should pass through here.
int32_t CEncodeController::Damp(int32_t a, int32_t b, int32_t c, uint32_t now) {
    int32_t i = std::min({b, c, levelCap});
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
    const bool recent = lastResolutionChangeTime != 0 && now - lastResolutionChangeTime < kResolutionHoldMs;
    // Soon after a size change, a move of up to four levels is walked back until the picture size
    // matches again. From level 3 towards 5, where 4 still has the size of 3, the result is 4.
    // Larger jumps are let through.
    if (ValidLevel(a) && ValidLevel(i) && std::abs(i - a) <= 4 && recent && !SameResolution(i, a)) {
        if (i > a) {
            while (i > a && !SameResolution(i, a)) --i;
        } else {
            while (i < a && !SameResolution(i, a)) ++i;
        }
        // Walking back may have raised i, so the bounds are applied again; too little bandwidth
        // overrides the hold.
        i = std::min({i, c, levelCap});
    }
    if (i < a) {
        lastDownTime = now;
        dirty = 1;
    } else if (i > a) {
        lastUpTime = now;
        dirty = 1;
    }
    if (ValidLevel(a) && ValidLevel(i) && std::abs(i - a) <= 4 && !SameResolution(i, a)) {
        lastResolutionChangeTime = now;
    }
    return i;
}

// Gives the weighted share of sent data that was delivered within the window. Entries 100/90
// (newest) and 100/100 give 170/180, so 94. With two channels the ring figures are multiplied: 90
// and 90 make 81. A ring without recent data counts as 100, so silence is not taken for loss.
int32_t CEncodeController::DeliveryPercent(uint32_t window, uint32_t now) const {
    const int rings = config_.dualChannel ? 3 : 1;
    int64_t result = 100;
    for (int r = 0; r < rings; ++r) {
        const DeliveryRing& ring = rings_[r];
        double s = 0, d = 0;
        int counted = 0;
        for (int k = 0; k < ring.fill; ++k) {
            const DeliveryEntry& e = ring.entries[(ring.pos - 1 - k + 2 * kRingSize) % kRingSize];
            // Entries run from newest to oldest, so the first one that is too old ends the walk.
            if (now - e.time > window) break;
            s += e.sent * recencyWeights[k];
            d += e.delivered * recencyWeights[k];
            ++counted;
        }
        const int64_t figure = (counted == 0 || std::fabs(s) < 1e-6) ? 100 : static_cast<int64_t>(d / s * 100);
        result = r == 0 ? figure : result * figure / 100;
    }
    return static_cast<int32_t>(std::min<int64_t>(result, 100));
}

// A step that would enlarge the picture needs 5 seconds of good delivery, any other step 2.
int32_t CEncodeController::TrendWindow() const {
    return ValidLevel(currentLevel + 1) && ValidLevel(currentLevel) && !SameResolution(currentLevel + 1, currentLevel)
               ? 5000
               : 2000;
}

void CEncodeController::OnDeliveryReport(uint32_t sent, uint32_t delivered, uint32_t lost, uint32_t extra,
                                         uint32_t selector) {
    // Selector 1 is channel 0 and selector 0 is channel 1; anything else ends up above 1 and is
    // rejected.
    const uint32_t channel = selector ^ 1;
    // A report with nothing sent carries no ratio and would divide by zero below.
    if (channel > 1 || sent == 0) return;
    const uint32_t now = Now();
    rings_[channel].Append({sent, delivered, extra, now});
    // Capped before it is narrowed: a report of more lost than sent reads as
    // 85 %, never as a small figure wrapped around 8 bits.
    const uint64_t percent = uint64_t{lost} * 100 / sent;
    lossPercent[channel] = static_cast<uint8_t>(std::min<uint64_t>(percent, 85));
    if (Active() && levelCap >= 0) UpdateTrend(false);
}

// Scales the current total by q / 80 and takes the highest level that fits: 800,000 at quality 65
// gives 650,000. From 80 upwards nothing is dropped, and one call goes down by at most
// maxDropPerStep levels.
int32_t CEncodeController::DropTarget(int32_t a, int32_t q) {
    if (capability_.enabled) q = std::min(q, CapabilityPass());
    const uint64_t e = TotalBitrate(a);
    const int32_t f = LevelForTotalBitrate(levelCap, uint64_t(std::max(q, 0)) * e / 80);
    const int32_t drop = std::min(std::max(a - f, 0), maxDropPerStep);
    return a - drop;
}

// One level at a time near the bound, but from further away a jump to four below it. With a bound
// of 10, level 2 steps by 4 to level 6, and level 6 steps by 1.
int32_t CEncodeController::UpStep(int32_t a, int32_t l) const {
    const int32_t c = std::min(levelCap, l);
    if (a >= c) return 0;
    if (a < c - 4) return c - a - 4;
    return 1;
}

void CEncodeController::ApplyTarget() {
    if (targetLevel != currentLevel) {
        currentLevel = targetLevel;
        dirty = 1;
    }
}

// Decides between up, hold and down, either from delivery reports or, on a timer tick, as a forced
// step down. Up is tested first and down only if up was refused. The chosen target then passes
// through UpdateTrims and Damp before it is applied.
void CEncodeController::UpdateTrend(bool timer_tick) {
    const uint32_t now = Now();
    StampTimes(now);
    trend = kTrendHold;
    int32_t quality = 0;
    if (timer_tick) {
        if (now - lastDownTime > kDownSettleMs && currentLevel != 0) {
            // A tick has no measurement behind it, so a fixed quality stands in for one; it makes
            // DropTarget aim at 65/80 of the current total.
            quality = 65;
            trend = kTrendDown;
        }
        // Stamped on each tick, even when no drop follows, which also keeps SetBandwidth from
        // jumping up.
        lastForcedDownTime = now;
    } else {
        const uint32_t window = static_cast<uint32_t>(TrendWindow());
        if (now - lastUpTime > window && DeliveryPercent(window, now) > 98 && !(MeterActive() && passPercent <= 98)) {
            trend = kTrendUp;
        }
        if (trend == kTrendHold && now - lastDownTime > kDownSettleMs) {
            quality = DeliveryPercent(2000, now);
            if (quality < 75 || (MeterActive() && passPercent <= 74)) {
                trend = kTrendDown;
                lastForcedDownTime = now;
            }
        }
    }
    int32_t l = 0;
    switch (trend) {
        case kTrendDown: {
            const int32_t d = DropTarget(currentLevel, quality);
            l = BandwidthLevel();
            // Limits how deep a drop goes: if bandwidth allows level 20, the target stays at 8 or
            // above.
            targetLevel = std::max(d, l >= 13 ? l - 12 : 0);
            break;
        }
        case kTrendHold: targetLevel = currentLevel; break;
        default:
            l = BandwidthLevel();
            targetLevel = currentLevel + UpStep(currentLevel, l);
            break;
    }
    // Takes both levels by reference and may renumber them, because new trims change what each
    // level costs.
    const bool changed = UpdateTrims(currentLevel, targetLevel);
    // The bandwidth level depends on the trimmed bitrates, so it is recomputed after a change. In
    // the hold case l is still 0 here, and Damp would pull the level down to it.
    if (changed || trend != kTrendUp) l = BandwidthLevel();
    targetLevel = Damp(currentLevel, targetLevel, l, now);
    ApplyTarget();
}

// Follows a fall in bandwidth at once but is slow to follow a rise. It jumps up only when the
// allowed level is more than four higher, the gain is large enough and no forced drop is recent;
// smaller climbs are left to UpdateTrend.
void CEncodeController::SetBandwidth(uint32_t bitrate, uint16_t metric, uint32_t selector) {
    const uint32_t channel = selector ^ 1;
    if (channel > 1) return;
    bandwidth_[channel] = bitrate;
    channelMetric[channel] = metric;
    if (!Active() || levelCap < 0) return;
    const uint32_t now = Now();
    StampTimes(now);
    int32_t l = BandwidthLevel();
    int32_t e = currentLevel;
    if (l < e) e = l;
    if (l - e > 4) {
        const int32_t f = UpStep(e, l);
        // For example, from level 2 with level 10 allowed, UpStep gives 4, and level 6 is taken if
        // its total is more than 80,000 higher.
        if (TotalBitrate(e + f) > TotalBitrate(e) + kClimbMinGain && now - lastForcedDownTime > kForcedDropQuietMs) {
            e += f;
        }
    }
    targetLevel = e;
    const bool changed = UpdateTrims(currentLevel, targetLevel);
    if (changed) l = BandwidthLevel();
    targetLevel = Damp(currentLevel, targetLevel, l, now);
    if (changed || targetLevel != currentLevel) {
        currentLevel = targetLevel;
        dirty = 1;
    }
}

// Only bounds the existing target again. A raised ceiling therefore does not climb by itself;
// later reports do that.
void CEncodeController::SetMaxBitrate(int32_t bitrate) {
    max_bitrate_ = bitrate;
    if (!Active() || levelCap < 0) return;
    const uint32_t now = Now();
    StampTimes(now);
    targetLevel = Damp(currentLevel, targetLevel, BandwidthLevel(), now);
    ApplyTarget();
}

void CEncodeController::SetPeerMaxBitrate(uint32_t bitrate) {
    // Stored before the rule is checked, so the value is at hand if a later config makes it count.
    peerMaxBitrate = bitrate;
    if (config_.peerRuleOff || config_.dualChannel || !config_.peerLimited) return;
    if (!Active() || levelCap < 0) return;
    const uint32_t now = Now();
    StampTimes(now);
    const int32_t l = BandwidthLevel();
    // The minimum makes this a downward move only.
    targetLevel = Damp(currentLevel, std::min(currentLevel, l), l, now);
    ApplyTarget();
}

void CEncodeController::OnTimer() {
    // Init sets plannerInterval to 1, so ticks do nothing until it is changed.
    if (Active() && levelCap >= 0 && plannerInterval != 1) UpdateTrend(true);
}

// Gives the lowest trim allowed. A negative floor lets a layer go beyond its base bitrate: -5
// means up to 150 % and -2 up to 120 %. The peer limit is tested last and overrides the others
// with 0.
int32_t CEncodeController::TrimFloor() const {
    int32_t m;
    if (shedBits & 1u) {
        m = 0;
    } else if (config_.scenario == 1 || config_.scenario == 2) {
        m = -5;
    } else if (config_.lowLatency) {
        m = -2;
    } else {
        m = 0;
    }
    if (config_.peerRuleOff == 0 && config_.peerLimited) m = 0;
    return m;
}

// Tells whether a level with the given trims fits every channel and the capability's bitrate. It
// scales base_ itself, so trial trims can be tested without touching work_.
bool CEncodeController::Fits(int32_t level, const int8_t* trims) const {
    if (!ValidLevel(level)) return false;
    const EncodeLevel& b = base_[level];
    const uint32_t n = LayerCountOf(b);
    uint64_t needed = 0;
    uint64_t top = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(10 - trims[i]) / 10.0f * static_cast<float>(b.bitrate[i]);
        // After the loop this holds the top layer's bitrate, which the capability check below
        // relies on.
        top = v <= 0 ? 0 : static_cast<uint64_t>(v);
        needed += top;
    }
    const int channels = config_.dualChannel ? 2 : 1;
    for (int ch = 0; ch < channels; ++ch) {
        const uint64_t u = utilisationPercent;
        const uint64_t loss100 = uint64_t{lossPercent[ch]} * 100;
        // Bounds the loss so that the divisor below cannot reach zero. At 80 % utilisation a loss
        // of 85 gives 8500 / 80 = 106, so x becomes 7000, the quotient 87 and the divisor 13.
        const uint64_t x = loss100 / u < 100 ? loss100 : u * 100 - 1000;
        // Needs are raised to make up for loss: 900,000 at 10 % loss and 95 % utilisation gives
        // 1000 / 95 = 10, hence 900,000 * 100 / 90 = 1,000,000.
        const uint64_t required = needed * 100 / (100 - x / u);
        if (!(bandwidth_[ch] > required)) return false;
    }
    if (capability_.enabled && !(top < capability_.maxBitrate)) return false;
    return true;
}

namespace {
// Limits on averaged QP. LayerThresholds picks the *_set fields in low-latency mode and the
// *_clear fields otherwise; they are not the two ends of one hysteresis.
struct QpThresholds {
    uint8_t low_set, low_clear, high_set, high_clear;
};
// One row per picture-size class, smallest first.
constexpr QpThresholds kQpThresholds[3] = {{19, 19, 27, 27}, {20, 20, 27, 28}, {29, 26, 34, 32}};
}  // namespace

// Larger pictures get higher limits, and the lowered case tightens both by 6. A 1280x720 layer
// outside low latency has 26 and 32, or 20 and 26 when lowered.
static void LayerThresholds(const EncodeLevel& l, int layer, bool low_latency, bool lowered, int32_t* low,
                            int32_t* high) {
    const uint32_t w = l.width[layer], h = l.height[layer];
    const int cls = (w >= 320 && h >= 240) ? 2 : (w >= 320 && h >= 180) ? 1 : 0;
    *low = low_latency ? kQpThresholds[cls].low_set : kQpThresholds[cls].low_clear;
    *high = low_latency ? kQpThresholds[cls].high_set : kQpThresholds[cls].high_clear;
    if (lowered) {
        *low -= 6;
        *high -= 6;
    }
}

// True when the last five averages are all at or below the low limit, meaning the layer is
// quantised finely enough to spare bits. With fewer than five averages it answers false.
bool CEncodeController::lowFor5(int32_t level, int layer) const {
    if (!ValidLevel(level)) return false;
    const EncodeLevel& l = base_[level];
    const int top = static_cast<int>(LayerCountOf(l)) - 1;
    const Resolution r = ResolutionOf(level);
    int32_t low, high;
    LayerThresholds(l, layer, config_.lowLatency != 0,
                    config_.peerLimited && layer == top && r.width >= 960 && r.height >= 540, &low, &high);
    const QpStats& s = qp_[layer];
    if (s.fill < 5) return false;
    for (int k = 0; k < 5; ++k) {
        if (s.history[(s.pos - 1 - k + 2 * kRingSize) % kRingSize] > low) return false;
    }
    return true;
}

// Two coarse averages are enough here, against five fine ones in lowFor5, so a poor picture is
// noticed sooner than a surplus.
bool CEncodeController::highFor2(int32_t level, int layer) const {
    if (!ValidLevel(level)) return false;
    const EncodeLevel& l = base_[level];
    const int top = static_cast<int>(LayerCountOf(l)) - 1;
    const Resolution r = ResolutionOf(level);
    int32_t low, high;
    LayerThresholds(l, layer, config_.lowLatency != 0,
                    config_.peerLimited && layer == top && r.width >= 960 && r.height >= 540, &low, &high);
    const QpStats& s = qp_[layer];
    if (s.fill < 2) return false;
    for (int k = 0; k < 2; ++k) {
        if (s.history[(s.pos - 1 - k + 2 * kRingSize) % kRingSize] < high) return false;
    }
    return true;
}

// Shifts bitrate between layers by changing their trims; a higher trim means fewer bits. p is the
// level in use and q the target, and both may be rewritten. The answer is true only if a trim
// changed, in which case work_ has been derived again and bandwidth levels computed earlier are
// stale.
bool CEncodeController::UpdateTrims(int32_t& p, int32_t& q) {
    if (!ValidLevel(p)) return false;
    const int32_t m = TrimFloor();
    q = std::min(q, levelCap);
    int8_t saved[kMaxEncodeLayers];
    std::memcpy(saved, trim, sizeof(trim));
    const int n = static_cast<int>(LayerCountOf(base_[p]));

    // At the cap there is no higher level to climb to, so spare bandwidth goes into the layers
    // instead.
    if (p == q && q == levelCap) {
        for (int i = 0; i < n; ++i) {
            if (Fits(levelCap, trim)) {
                if (highFor2(p, i)) {
                    // A coarsely quantised layer gets another tenth of its base bitrate.
                    --trim[i];
                } else if (lowFor5(p, i)) {
                    const int8_t old = trim[i];
                    ++trim[i];
                    if (Fits(levelCap, trim)) trim[i] = old;
                }
            }
        }
        // Goes from the top layer down, so the largest picture is offered the spare bandwidth
        // first; each result counts when the next layer is tried.
        for (int i = n - 1; i >= 0; --i) {
            // In scenarios 1 and 2 a layer that just gained bits above is passed over. Elsewhere
            // only layers still below their base bitrate gain.
            const bool eligible = (config_.scenario == 1 || config_.scenario == 2) ? trim[i] >= saved[i] : trim[i] > 0;
            if (!eligible) continue;
            int8_t trial[kMaxEncodeLayers];
            std::memcpy(trial, trim, sizeof(trim));
            int32_t last_ok = trim[i];
            // Lowers the trim one tenth at a time until the level no longer fits. Starting from 4,
            // if 3 and 2 fit but 1 does not, the trim becomes 2.
            for (int32_t v = trim[i] - 1; v >= m; --v) {
                trial[i] = static_cast<int8_t>(v);
                if (!Fits(p, trial)) break;
                last_ok = v;
            }
            trim[i] = static_cast<int8_t>(last_ok);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            if (q < p || Fits(levelCap, trim)) {
                if (highFor2(p, i)) {
                    --trim[i];
                } else if (lowFor5(p, i)) {
                    const int8_t old = trim[i];
                    ++trim[i];
                    if (Fits(levelCap, trim)) trim[i] = old;
                }
            }
        }
    }
    // A trim of 7 leaves 30 % of the base bitrate as the least a layer can get.
    for (int i = 0; i < n; ++i) trim[i] = static_cast<int8_t>(std::clamp<int32_t>(trim[i], m, 7));
    if (std::memcmp(saved, trim, sizeof(trim)) == 0) return false;

    // Both totals must be read before RederiveWorking, as they record what the levels cost under
    // the old trims.
    const uint64_t T = TotalBitrate(q);
    const uint64_t C = TotalBitrate(p);
    bool reduced = false;
    if (!(p == q && q == levelCap)) {
        bool larger = true;
        // The highest layer that changed decides whether the bitrates count as lowered.
        for (int i = n - 1; i >= 0; --i) {
            if (trim[i] != saved[i]) {
                larger = trim[i] > saved[i];
                break;
            }
        }
        uint64_t new_total = 0;
        if (ValidLevel(maxLevel)) {
            const EncodeLevel& b = base_[maxLevel];
            for (uint32_t i = 0; i < LayerCountOf(b); ++i) new_total += TrimmedBitrate(b.bitrate[i], trim[i]);
        }
        reduced = larger && new_total >= C;
    }
    RederiveWorking();
    // With lower bitrates the same index costs less, so both levels are looked up again by their
    // old totals. If a level of 1,000,000 now costs 900,000, a higher index may fit the old
    // figure, and the encoder keeps about the same bitrate.
    if (reduced) {
        q = std::min(LevelForTotalBitrate(levelCap, T), levelCap);
        p = std::min(LevelForTotalBitrate(levelCap, C), levelCap);
    }
    // The next StampTimes restarts the climb timer, and the QP averages are dropped because they
    // were measured at the old bitrates.
    lastUpTime = 0;
    ClearQpStats();
    dirty = 1;
    return true;
}

// Averages QP per layer over periods of about a second for lowFor5 and highFor2.
void CEncodeController::OnLayerStats(const LayerQpReport* records, uint32_t count) {
    if (records == nullptr || count == 0 || !ValidLevel(currentLevel)) return;
    const uint32_t top = LayerCountOf(base_[currentLevel]) - 1;
    // If the last record lies outside the current level, the whole batch is dropped before
    // anything is counted.
    if (records[count - 1].layer > top) return;
    const uint32_t now = Now();
    for (uint32_t r = 0; r < count; ++r) {
        const LayerQpReport& rec = records[r];
        // H.264 QP ends at 51. A failed or out-of-range record ends the batch, but the records
        // before it stay counted.
        if (rec.failed != 0 || rec.qp > 51) break;
        if (rec.layer > top) continue;  // outside the current level: no layer to count it in
        QpStats& s = qp_[rec.layer];
        s.sum += rec.qp;
        ++s.count;
        if (s.start == 0) s.start = now;
        // The first sample after the period has passed is included and closes it: 24, 26 and 28
        // are stored as 26.
        if (now - s.start > 1000) {
            s.history[s.pos] = static_cast<uint8_t>(s.count ? s.sum / s.count : 24);
            s.pos = (s.pos + 1) % kRingSize;
            s.fill = std::min(s.fill + 1, kRingSize);
            s.sum = 0;
            s.count = 0;
            s.start = now;
        }
    }
}

// Takes effect at the next GetEncodeParams, and from then on dirty is not looked at there.
// SetLevelTable switches forcing off.
int32_t CEncodeController::ForceLevel(int32_t index) {
    forcedLevelOn = 1;
    forcedLevel = std::max(std::min(index, levelCap), int32_t{-1});
    return forcedLevel;
}

uint32_t CEncodeController::Touch(bool force) {
    const uint32_t now = Now();
    if (force || now - lastParamsTime > 4999) lastParamsTime = now;
    return now;
}

// Hands out the last filled set without consuming dirty. The pointer refers to a member, whose
// content later calls overwrite.
bool CEncodeController::GetCurrentParams(const EncodeParamSet** out) {
    Touch(false);
    if (out == nullptr) return false;
    *out = nullptr;
    if (levelCap < 0 || base_.empty() || paramsReady == 0) return false;
    *out = &params;
    return true;
}

// Answers true only when a new set has been filled; false means keep the one in use. The custom
// level comes before a forced level, and both come before the normal path driven by dirty.
bool CEncodeController::GetEncodeParams(const EncodeParamSet** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (levelCap < 0 || base_.empty()) return false;
    if (customRequestOn && noLevelFitsCapture) {
        uint64_t b = UsableBandwidth(0);
        if (config_.dualChannel) b = std::min(b, UsableBandwidth(1));
        // Avoids a new set for small swings: after 500,000 the bandwidth must fall below 450,000
        // or rise above 550,000.
        if (b >= 0.9 * customBitrate && b <= 1.1 * customBitrate) return false;
        uint32_t w = capture_width_, h = capture_height_;
        uint32_t g = ModelBitrate(w, h, 24, 1);
        if (g == 0) return false;  // an empty capture has no picture to encode
        // Halves both sides when the bandwidth is under 40 % of the modelled bitrate. If the model
        // asks 600,000 for 640x360, that happens below 240,000. Pictures under 43200 pixels are
        // not reduced further.
        if (uint64_t{w} * h > 43199 && b < g / 2.5) {
            w /= 2;
            h /= 2;
            g = ModelBitrate(w, h, 24, 1);
            if (g == 0) return false;
        }
        // More than 1.5 times the modelled bitrate is not used for such a picture.
        const uint32_t bitrate = static_cast<uint32_t>(std::min<uint64_t>(b, static_cast<uint64_t>(g * 1.5)));
        const double ratio = static_cast<double>(bitrate) / g;
        customLevel = EncodeLevel{};
        customLevel.layerCount = 1;
        customLevel.width[0] = w;
        customLevel.height[0] = h;
        // The frame rate falls with the square of the shortage: half the modelled bitrate gives 24
        // * 0.25 = 6 frames per second, with 3 as the lowest.
        customLevel.frameRate[0] = static_cast<float>(std::clamp(24.0 * ratio * ratio, 3.0, 24.0));
        customLevel.bitrate[0] = customLevel.bitrateB[0] = customLevel.bitrateC[0] = bitrate;
        customLevel.temporalHint[0] = 2;
        customBitrate = bitrate;
        FillEncodeParams(customLevel, &params);
    } else if (forcedLevelOn) {
        // A forced level is delivered once; later polls answer false until another one is forced.
        if (forcedLevel == currentLevel) return false;
        currentLevel = targetLevel = forcedLevel;
        if (!ValidLevel(forcedLevel)) return false;
        FillEncodeParams(work_[currentLevel], &params);
    } else {
        dirtyAtPoll = dirty;
        if (!dirty) return false;
        currentLevel = targetLevel;
        if (!ValidLevel(currentLevel)) return false;
        // QP averages taken at another picture size say nothing about the new one.
        if (!ValidLevel(lastFilledLevel) || !SameResolution(lastFilledLevel, currentLevel)) ClearQpStats();
        FillEncodeParams(work_[currentLevel], &params);
        paramsReady = 1;
        // Finds the first size group whose top lies above the current level; with tops {1, 2, 3}
        // level 1 gives 1. At the highest level it equals groupCount.
        groupIndex = 0;
        while (groupIndex < groupCount && groupTop[groupIndex] <= currentLevel) {
            ++groupIndex;
        }
        lastFilledLevel = currentLevel;
        dirty = 0;
    }
    Touch(true);
    *out = &params;
    return true;
}

// Tells how much is left for the top layer once the lower layers are paid for: 2,000,000 with 10 %
// loss and 300,000 below leaves 1,500,000. Unlike UsableBandwidth it keeps back no utilisation
// margin.
uint32_t CEncodeController::GetSpareTopBitrate(const uint32_t bandwidth[2], const uint8_t loss[2]) const {
    auto usable = [&](int ch) {
        const uint64_t lp = std::min<uint8_t>(loss[ch], 100);
        return uint64_t{bandwidth[ch]} * (100 - lp) / 100;
    };
    uint64_t u = usable(0);
    if (config_.dualChannel) u = std::min(u, usable(1));
    if ((config_.scenario == 0 || config_.scenario == 3) && config_.peerRuleOff == 0 && config_.dualChannel == 0 &&
        config_.peerLimited && peerMaxBitrate != kUnsetBandwidth) {
        u = std::min<uint64_t>(u, peerMaxBitrate);
    }
    if (!ValidLevel(currentLevel)) return 0;
    const EncodeLevel& l = work_[currentLevel];
    uint64_t lower = 0;
    for (uint32_t i = 0; i + 1 < LayerCountOf(l); ++i) lower += l.bitrate[i];
    return u > lower ? static_cast<uint32_t>(std::min<uint64_t>(u - lower, UINT32_MAX)) : 0;
}

bool CEncodeController::QueryFixedRate(uint32_t* out) const {
    if (out == nullptr) return false;
    *out = 0;
    if (maxLevel < 0 || base_.empty() || !fixedRateGate || !(config_.scenario == 1 || config_.scenario == 2)) {
        return false;
    }
    *out = 50000;
    return true;
}

namespace {
// Marks dirty only on a real change, so repeating a setting does not cause a new parameter set.
// The value is converted first, so that it is compared as it will be stored.
template <typename T, typename V>
void SetMarking(T& field, V value, uint8_t& dirty) {
    const T v = static_cast<T>(value);
    if (field != v) {
        field = v;
        dirty = 1;
    }
}
}  // namespace

void CEncodeController::SetComplexityGate(bool b) { SetMarking(complexityGate, b, dirty); }
void CEncodeController::SetFixedRateGate(bool b) { SetMarking(fixedRateGate, b, dirty); }
void CEncodeController::SetSourceBit(uint8_t v) { SetMarking(sourceBit, v, dirty); }
void CEncodeController::SetRandomAccess(bool b) {
    randomAccessOn = b ? 1 : 0;
    // Unlike the setters around it, this asks for a new set even when the value stays the same.
    dirty = 1;
}
void CEncodeController::SetReportedFlag(bool b) { SetMarking(reportedFlag, b, dirty); }
void CEncodeController::SetSourceFlagA(bool b) { SetMarking(sourceFlagA, b, dirty); }
void CEncodeController::SetSourceFlagB(bool b) { SetMarking(sourceFlagB, b, dirty); }
void CEncodeController::SetSourceFlagC(bool b) { SetMarking(sourceFlagC, b, dirty); }
void CEncodeController::SetMainProfileSwitch(bool b) { SetMarking(mainProfileSwitch, b, dirty); }
void CEncodeController::SetModeSwitch(bool b) { SetMarking(modeSwitch, b, dirty); }

// Switching off keeps the scope for the next time. A scope above 4 leaves the previous one in
// place, and other values of on are ignored.
void CEncodeController::SetLowComplexity(uint32_t on, uint32_t scope) {
    if (on == 0) {
        if (lowComplexityMode == 1) {
            lowComplexityMode = 0;
            dirty = 1;
        }
    } else if (on == 1) {
        lowComplexityMode = 1;
        if (scope <= 4 && scope != lowComplexityScope) {
            lowComplexityScope = scope;
            dirty = 1;
        }
    }
}

// Clear wins over set, but the answer shows the bits before clearing: with bit 1 stored, set 2 and
// clear 1 store 2 and return 3.
uint32_t CEncodeController::UpdateCodecModeBits(uint32_t set, uint32_t clear) {
    const uint32_t raised = codecModeBits | set;
    SetMarking(codecModeBits, raised & ~clear, dirty);
    return raised;
}

}  // namespace Orrery
