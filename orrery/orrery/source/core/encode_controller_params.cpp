// The encode controller's output: the encoder's parameter set built from a
// level, the layer hints, the output snapshot, the status record, and the
// temporal-layer planning that decides the temporal layer count.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orrery/orrery/source/core/encode_controller.h"

namespace Orrery {

namespace {

// The three source flags use separate high bits, clear of the base value 2 that FillEncodeParams
// adds them to, so the sum acts like an OR and a reader can test each bit alone.
constexpr uint64_t kSourceFlagABit = uint64_t{1} << 47;
constexpr uint64_t kSourceFlagBBit = uint64_t{1} << 52;
constexpr uint64_t kSourceFlagCBit = uint64_t{1} << 60;
constexpr uint8_t kLevelIdxFree = 255;
// In frames per second. A small layer at or above this rate gets three temporal layers instead of
// two when low latency is off, so crossing it changes the layer structure.
constexpr float kTemporalBoundary = 18.0f;

// An unrecognised letter falls to 0, the one profile index for which FillEncodeParams sets
// nEntropyCodingMode to 1.
uint8_t ProfileOfCapability(char c) {
    switch (c) {
        case 'M':
            return 1;
        case 'd':
            return 2;
        default:
            return 0;
    }
}

// Turns the planner's interval back into a layer count: 1, 2 and 4 give 1, 2 and 3. Zero and
// negative values give 0.
int8_t BitLength(int32_t v) {
    int8_t n = 0;
    while (v > 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Counts units of 64 kbps, rounded up after the bits are cut to whole kbps: 1,000,000 becomes
// 1000, then 1063 / 64 = 16.
uint32_t KbpsUnits(uint64_t bits) { return static_cast<uint32_t>((bits / 1000 + 63) / 64); }

}  // namespace

bool CEncodeController::GetTemporalRates(const EncodeLevel& level, EncodeLayerParams* layer_params, int32_t layer,
                                         float* out_rate, int8_t* out_count, float* outRates) {
    // An index outside the layer arrays returns before any output is touched. Past this check each
    // output pointer may be null, and null layer_params count as zero temporal layers.
    if (layer < 0 || layer >= kMaxEncodeLayers) return false;
    if (out_rate) *out_rate = std::min(level.frameRate[layer], capture_frame_rate_);
    const int8_t count = layer_params ? layer_params->nTemporalLayerNum : 0;
    if (out_count) *out_count = count;
    if (outRates) {
        for (int8_t j = 0; j < count && j < ns_util::kEncodeTemporalRates; ++j) outRates[j] = 0;
    }
    return false;
}

// With the planner on, a changed rate goes to the planner and Replan raises dirty if the interval
// moves, so the answer stays false. Otherwise the new rate, capped by the level, is compared with
// the rate of the last fill: 15 to 24 crosses the boundary, 20 to 30 does not.
bool CEncodeController::CrossesTemporalBoundary(float new_rate) {
    if (!ValidLevel(currentLevel)) return false;
    const EncodeLevel& level = work_[currentLevel];
    const uint32_t n = std::min<uint32_t>(level.layerCount, kMaxEncodeLayers);
    if (plannerOn) {
        for (uint32_t j = 0; j < n; ++j) {
            const float r = std::min(level.frameRate[j], new_rate);
            if (std::fabs(r - lastRate) >= 1e-6) {
                lastRate = r;
                planner_.SetFrameRate(r);
                Replan();
            }
        }
        return false;
    }
    for (uint32_t j = 0; j < n; ++j) {
        const float r = std::min(level.frameRate[j], new_rate);
        const float had = layers_[j].nFrameRate;
        if ((r >= kTemporalBoundary) != (had >= kTemporalBoundary)) return true;
    }
    return false;
}

void CEncodeController::FillEncodeParams(const EncodeLevel& level, EncodeParamSet* out) {
    if (out == nullptr) return;
    const int32_t n = static_cast<int32_t>(std::clamp<uint32_t>(level.layerCount, 1, kMaxEncodeLayers));
    // Taken before the loop below clears layers_, because the old count decides at the end whether
    // the class codes are stale.
    const int8_t old_count0 = layers_[0].nTemporalLayerNum;
    out->nConnectMode = (config_.scenario == 4 || config_.lowLatency) ? 2 : 3;
    out->nPreprocLevel = 2;
    out->nInputFrameRate = out->nActualFrameRate = capture_frame_rate_;
    out->nSpatialLayerNum = n;
    // The output borrows the controller's own arrays, here and through nTemporalFrameRate. It must
    // not outlive the controller, and the next fill overwrites what it points to.
    out->pLayers = layers_;
    if (sourceFlagA || sourceFlagB || sourceFlagC) {
        out->nSourceLevel = 2 + (sourceFlagA ? kSourceFlagABit : 0) + (sourceFlagB ? kSourceFlagBBit : 0) +
                            (sourceFlagC ? kSourceFlagCBit : 0);
    } else {
        // Both dimensions must exceed the limits: 1920x1080 gives 1, while 1280x720 does not by
        // its size. Flagged sources start at 2, so GetStatus can pick out this case by testing for
        // exactly 1.
        out->nSourceLevel =
            (sourceBit == 0 || (capture_width_ > 1280 && capture_height_ > 720) || (shedBits & 2u)) ? 1 : 0;
    }

    // This must come before the layer loop, which reads plannerInterval. The planner is fed from
    // layer 0, and it is run again only when the bitrate or the capped rate has changed.
    if (plannerOn) {
        const float r = std::min(level.frameRate[0], capture_frame_rate_);
        const uint32_t b = level.bitrate[0];
        if (b != lastBitrate || std::fabs(r - lastRate) >= 1e-6) {
            lastBitrate = b;
            lastRate = r;
            planner_.SetBitrate(b);
            planner_.SetFrameRate(r);
            Replan();
        }
    }

    const bool ltr = config_.scenario == 4 || config_.lowLatency;
    for (int32_t i = 0; i < n; ++i) {
        EncodeLayerParams& lp = layers_[i];
        float* rates = temporal_rates_[i];
        // Clears the rate pointer along with the rest, so the pointer has to be set again
        // afterwards.
        std::memset(&lp, 0, sizeof(lp));
        std::fill(rates, rates + ns_util::kEncodeTemporalRates, 0.0f);
        lp.nTemporalFrameRate = rates;
        lp.stSize.width = static_cast<int32_t>(level.width[i]);
        lp.stSize.height = static_cast<int32_t>(level.height[i]);
        lp.nFrameRate = std::min(level.frameRate[i], capture_frame_rate_);
        // Capped so that the signed field cannot turn negative.
        lp.nBitrate = static_cast<int32_t>(std::min<uint32_t>(level.bitrate[i], INT32_MAX));
        // One dimension over the limit is enough here, unlike the source-level test above, which
        // needs both.
        const bool large = level.width[i] > 1280 || level.height[i] > 720;
        // The order sets the priority: scenario 4 forces one temporal layer, then the planner
        // decides, and the size and rate rules apply when neither does. A 1920x1080 layer ignores
        // the frame rate and gets three layers only with option bit 0 in scenario 0 or 3.
        if (config_.scenario == 4) {
            lp.nTemporalLayerNum = 1;
        } else if (plannerOn) {
            lp.nTemporalLayerNum = BitLength(plannerInterval);
        } else if (large) {
            lp.nTemporalLayerNum = ((config_.options & 1) && (config_.scenario == 0 || config_.scenario == 3)) ? 3 : 2;
        } else {
            lp.nTemporalLayerNum = (config_.lowLatency == 0 && lp.nFrameRate >= kTemporalBoundary) ? 3 : 2;
        }
        lp.nFixQp = -1;
        lp.stRandomAccessCtrl = {randomAccessOn ? 30 : 0, 0, -1};
        lp.stReferenceFrameCtrl = {16, 1, ltr ? 1 : 0};
        // Layers of 640x360 or less get 0 instead of the thread count. Bit 1 of codecModeBits
        // zeroes just the first of the two slice arguments, and the same bit becomes nCodecMode
        // below.
        const int32_t o = (level.width[i] > 640 && level.height[i] > 360) ? threads_ : 0;
        lp.stSliceThreadInfoCtrl = {0, {(codecModeBits & 2u) ? 0 : o, o}};
        lp.nLayerComplexityLevel = ComplexityFor(i, level.width[i], level.height[i]);
        lp.nLayerQosLevel = QosLevel();
        if (config_.scenario == 4) {
            // The clamp keeps an out-of-range index inside the preset table. preset_count_ must be
            // at least 1, since std::clamp needs ordered bounds.
            lp.nLayerComplexityLevel = presets_[std::clamp(complexityIndex, 0, preset_count_ - 1)];
            lp.nLayerQosLevel = 2;
        }
        lp.nCodecMode = static_cast<uint16_t>((codecModeBits >> 1) & 1u);
        lp.nProfileIdx = 2;
        lp.nLevelIdx = kLevelIdxFree;
        lp.nMaxMbps = lp.nMaxStaticMbps = 0;
        lp.nToolsControlFlag = 0;
        // The capability governs the top layer alone and has to follow the general choices,
        // because it overrides the temporal count, reference settings, profile and level made
        // above.
        if (i == n - 1 && capability_.enabled) {
            lp.nProfileIdx = std::min<uint8_t>(2, ProfileOfCapability(capability_.profile));
            lp.nTemporalLayerNum = 1;
            lp.stReferenceFrameCtrl.nLtr = 0;
            lp.stReferenceFrameCtrl.nRefFrames = 1;
            lp.nLevelIdx = std::min<uint8_t>(capability_.level, 16);
            lp.nToolsControlFlag = 2;
        }
        // Derived from the final profile, so it must stay below the capability block.
        lp.nEntropyCodingMode = lp.nProfileIdx == 0 ? 1 : 0;
    }
    AdjustFilledParams(level, out);
    if (plannerOn) {
        // Compared after AdjustFilledParams, so a count changed there is noticed too. RefreshCodes
        // then rebuilds the codes if they are marked stale.
        if (layers_[0].nTemporalLayerNum != old_count0) codesDirty = 1;
        RefreshCodes();
    }
    UpdateOutputSnapshot(fill_reason_, Count() - 1);
    UpdateLayerHints();
    paramsReady = 1;
}

// The frame rate is cut to a whole number, so 29.2 to 29.9 is no change. The reason is not
// compared: the same picture with a new reason keeps the old record, and changed is not cleared
// here.
void CEncodeController::UpdateOutputSnapshot(uint8_t reason, int32_t level) {
    const Resolution top = ResolutionOf(level);
    const Snapshot now{static_cast<uint8_t>(config_.isContent ? 1 : 0),
                       static_cast<int32_t>(capture_frame_rate_),
                       capture_width_,
                       capture_height_,
                       top.width,
                       top.height,
                       0,
                       0};
    if (now.isContent != snapshot_.isContent || now.frameRate != snapshot_.frameRate ||
        now.captureWidth != snapshot_.captureWidth || now.captureHeight != snapshot_.captureHeight ||
        now.width != snapshot_.width || now.height != snapshot_.height) {
        snapshot_ = now;
        snapshot_.reason = reason;
        snapshot_.changed = 1;
    }
    paramsReady = 1;
}

void CEncodeController::UpdateLayerHints() {
    if (base_.empty()) return;
    const EncodeLevel& last = base_.back();
    const uint32_t layer_count = std::min<uint32_t>(last.layerCount, kMaxEncodeLayers);
    const int t = static_cast<int>(layer_count) - 1;
    // With two channels the weaker one sets the level whose total bitrate is compared with the
    // capability.
    int32_t bl = bandwidthLevel[0];
    if (config_.dualChannel) bl = std::min(bl, bandwidthLevel[1]);
    const uint64_t S = TotalBitrate(bl);
    const uint64_t B = capability_.maxBitrate;
    int32_t flag = hints_[t].flag;
    // With a capability the flag is set below 1.6 x S and held up to 1.8 x S;
    // past those marks (or without a capability) the ladder decides.
    const bool held_by_capability = capability_.enabled != 0 && (flag == 0 ? B < static_cast<uint64_t>(1.6 * S)
                                                                           : B <= static_cast<uint64_t>(1.8 * S));
    if (held_by_capability) {
        flag = 1;
    } else {
        flag = 0;
        if (ladderCap >= 1 && ladderCap - 1 < static_cast<int32_t>(ladder.size())) {
            const int32_t L = ladder[ladderCap - 1];
            // The unsigned comparison makes a bandwidth level of -1 a huge number, so an unknown
            // level does not count as below the ladder entry.
            if (L >= 1 && (trim[t] > 0 || static_cast<uint32_t>(bl) < static_cast<uint32_t>(L))) flag = 1;
        }
    }
    if (flag != hints_[t].flag || layer_count != hints_layer_count_) {
        hints_[t].flag = flag;
        hints_changed_ = 1;
        hints_layer_count_ = layer_count;
    }
    // Raises hints_changed_ only for a real difference, so repeated calls with the same state
    // report nothing new.
    auto write = [&](int i, uint8_t kind, uint8_t value) {
        if (hints_[i].kind == kind && hints_[i].value == value) return;
        hints_[i].kind = kind;
        hints_[i].value = value;
        hints_changed_ = 1;
    };
    // Content marks layer 0 only, and only when there are several layers; a single content layer
    // keeps its earlier hint. Other video resets the layers in use to 0, which undoes the 27.
    if (config_.isContent) {
        if (layer_count > 1) write(0, '3', 27);
    } else {
        for (uint32_t i = 0; i < layer_count; ++i) write(static_cast<int>(i), '3', 0);
    }
}

// Fills out[1] to out[12] and leaves out[0] alone, so the caller must supply at least 13 words.
void CEncodeController::GetStatus(uint32_t* out) {
    if (out == nullptr) return;
    // The cast to a byte keeps a negative value from spilling into its neighbours: -1 reads as
    // 255.
    auto b = [](int32_t v) { return static_cast<uint32_t>(static_cast<uint8_t>(v)); };
    uint32_t w1 = 0;
    // A flag's place in this list is its bit number, from 0 to 13, so inserting or reordering
    // entries changes the record's layout.
    const uint8_t low_bits[] = {isShare,        qos_boost_,   forcedLevelOn, noLevelFitsCapture, largestSeen,
                                plannerOn,      fecSwitch,    qosZero,       complexityGate,     fixedRateGate,
                                randomAccessOn, reportedFlag, rateLowFlag,   sourceFlagA};
    uint32_t bit = 1;
    for (const uint8_t flag : low_bits) {
        if (flag) w1 |= bit;
        bit <<= 1;
    }
    w1 |= (mainProfileSwitch ? 1u : 0u) << 16;
    w1 |= (modeSwitch ? 1u : 0u) << 17;
    w1 |= (contentBlock ? 1u : 0u) << 22;
    w1 |= (params.nSourceLevel == 1 ? 1u : 0u) << 23;
    w1 |= (config_.peerLimited ? 1u : 0u) << 26;
    w1 |= (sourceFlagB ? 1u : 0u) << 27;
    w1 |= (shedBits & 7u) << 29;
    out[1] = w1;
    out[2] = b(levelCap) | b(captureLevel) << 8 | b(maxLevel) << 16 | b(ladderLevel) << 24;
    out[3] = b(Count()) | b(config_.scenario) << 8 | b(currentLevel) << 16 | b(levelForBandwidth) << 24;
    // An unset rate reads as 255. Others keep the low byte of their count of 64 kbps units, so 256
    // units read as 0.
    auto rate_byte = [](uint32_t v, bool unset) { return unset ? 255u : (KbpsUnits(v) & 0xFF); };
    out[4] = rate_byte(bandwidth_[0], bandwidth_[0] == kUnsetBandwidth) |
             rate_byte(bandwidth_[1], bandwidth_[1] == kUnsetBandwidth) << 8 |
             rate_byte(peerMaxBitrate, peerMaxBitrate == kUnsetBandwidth) << 16 |
             rate_byte(static_cast<uint32_t>(max_bitrate_), max_bitrate_ == -1) << 24;
    out[5] = (bandwidthLevel[0] == -1 ? 255u : b(bandwidthLevel[0])) | b(bandwidthLevel[1]) << 8 | b(peerLevel) << 16 |
             b(maxBitrateLevel) << 24;
    out[6] = (channelMetric[0] / 10 & 0xFFu) | (channelMetric[1] / 10 & 0xFFu) << 8 | uint32_t{lossPercent[0]} << 16 |
             uint32_t{lossPercent[1]} << 24;
    out[7] = out[8] = out[9] = 0;
    // Four bytes fill a word, so the fifth layer is not reported. Sizes are in blocks of 16
    // pixels, rounded up: 1280 gives 80 and 1080 gives 68. Layers beyond the last fill's count
    // show what an earlier fill left.
    for (int i = 0; i < 4; ++i) {
        const EncodeLayerParams& lp = layers_[i];
        out[7] |= (KbpsUnits(static_cast<uint32_t>(lp.nBitrate)) & 0xFF) << (8 * i);
        out[8] |= ((static_cast<uint32_t>(lp.stSize.width) + 15) / 16 & 0xFF) << (8 * i);
        out[9] |= ((static_cast<uint32_t>(lp.stSize.height) + 15) / 16 & 0xFF) << (8 * i);
    }
    // These counters stop at 255 instead of wrapping, so a large count cannot look small.
    out[10] = std::min<uint32_t>(slowCount, 255) | std::min<uint32_t>(busyCount, 255) << 8 |
              std::min<uint32_t>(overCount, 255) << 16 | std::min<uint32_t>(underCount, 255) << 24;
    out[11] = 0;
    // Each field is masked to its width before shifting; an index of -1 therefore reads as 3 in a
    // two-bit field.
    out[12] = (static_cast<uint32_t>(minIndex) & 3) | (static_cast<uint32_t>(maxIndex) & 3) << 2 |
              (static_cast<uint32_t>(complexityIndex) & 3) << 4 | (verdict_ & 0xFu) << 6 |
              (static_cast<uint32_t>(threads_) & 0x3F) << 10 | 2u << 16 |
              (static_cast<uint32_t>(cpu_report_.state) & 3) << 18 | (static_cast<uint32_t>(ladderPos) & 0xF) << 20 |
              (static_cast<uint32_t>(ladderLast) & 0xF) << 24 | (qos_boost_ ? 1u : 0u) << 28;
}

// One, two or three layers give an interval of 1, 2 or 4, which BitLength reverses during the
// fill. A failed plan keeps the old interval, and dirty is raised only when the interval changes.
void CEncodeController::Replan() {
    uint32_t layers = 1, overhead = 0;
    if (!planner_.Plan(&layers, &overhead)) return;
    const int32_t interval = 1 << (std::clamp<uint32_t>(layers, 1, 3) - 1);
    if (interval != plannerInterval) {
        plannerInterval = interval;
        dirty = 1;
    }
}

void CEncodeController::RefreshCodes() {
    // When the planner is off or there are several spatial layers, codesDirty stays set, so a
    // later call can still do the work.
    if (!plannerOn || params.nSpatialLayerNum != 1 || !codesDirty) return;
    codesDirty = 0;
    const int c = std::clamp<int>(layers_[0].nTemporalLayerNum, 0, 4);
    for (int i = 0; i < c; ++i) {
        if (i == 0) {
            // The first code grows with the delay window: 1 to 3 frames give 0, 10 give 3, and 13
            // or more give 4. Zero is tested first because the unsigned subtraction would wrap and
            // yield 4.
            classCodes[0] = delayFrames == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>((delayFrames - 1) / 3, 4));
        } else if (i < c - 1) {
            classCodes[i] = 5;
        } else {
            classCodes[i] = 6;
        }
    }
}

void CEncodeController::SetDelayWindow(uint32_t ms) {
    if (!plannerOn || !ValidLevel(currentLevel)) return;
    const double f = std::min(work_[currentLevel].frameRate[0], capture_frame_rate_);
    // Adding 0.99999 rounds up without pushing whole results to the next frame: at 30 fps, 100 ms
    // gives 7.5 and so 8 frames, while 50 ms gives exactly 6.
    const double frames = f * (static_cast<double>(ms) + 150) / 1000 + 0.99999;
    // The bounds come before the cast because converting a double too large for uint32_t is
    // undefined.
    const uint32_t n = frames < 1 ? 1 : frames > 1e9 ? 1000000000u : static_cast<uint32_t>(frames);
    if (n == delayFrames) return;
    delayFrames = n;
    planner_.SetFramesInWindow(n);
    codesDirty = 1;
    Replan();
}

// While the planner is off the value is dropped, not remembered, so it must be sent again once the
// planner is on. SetFecSwitch and SetFecMode behave the same way.
void CEncodeController::SetLossLevel(uint16_t level) {
    if (!plannerOn || level == lossLevel) return;
    lossLevel = level;
    planner_.SetLossIndex(level);
    Replan();
}

void CEncodeController::SetFecSwitch(uint8_t on) {
    if (!plannerOn || on == fecSwitch) return;
    fecSwitch = on;
    // The planner needs the new input before Replan, or the plan would still rest on the old one.
    planner_.SetFecOn(on);
    Replan();
}

void CEncodeController::SetFecMode(uint32_t mode) {
    if (!plannerOn || mode == fecMode) return;
    fecMode = mode;
    planner_.SetTableMode(mode);
    Replan();
}

}  // namespace Orrery
