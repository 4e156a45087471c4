// The encode controller: chooses, over time, which level of a ladder of
// simulcast configurations a video sender encodes, from bandwidth estimates,
// delivery and loss reports, per-layer quantiser statistics, processor load,
// encode times and a receiver's capability, and turns the chosen level into
// the encoder's parameter set. Its load adaptation, resolution ladder and
// capability meter are in encode_controller_load.cpp, parameter generation
// and the status record in encode_controller_params.cpp.
//
// No lock: every operation on one controller runs on its owner's thread (or
// under the owner's lock). Times are compat::tick_count() milliseconds
// compared through unsigned differences; a stored time of 0 means unset.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/util/encode_params.h"
#include "orrery/orrery/source/core/byte_bucket.h"
#include "orrery/orrery/source/core/encode_types.h"
#include "orrery/orrery/source/core/temporal_fec_planner.h"

namespace Orrery {

using ns_util::EncodeLayerParams;
using ns_util::EncodeParamSet;

// A 24-entry activity monitor: values with their time and whether they were
// over a high or under a low mark, evaluated with weights 0.8^k, newest first.
class active_monitor_t {
public:
    virtual ~active_monitor_t() = default;
    void Reset();
    // Values <= 0 are ignored.
    void Push(uint32_t now, int32_t value, int32_t high, int32_t low);
    // Over the newest 12 entries younger than 48 s: the weighted average and
    // the shares of over and under entries; all 0 with nothing counted.
    void Evaluate(uint32_t now, int32_t* average, float* over, float* under) const;

private:
    struct Entry {
        uint32_t time;
        uint32_t value;
        uint8_t over;
        uint8_t under;
    };
    int32_t pos_ = 0;
    int32_t fill_ = 0;
    Entry entries_[24] = {};
};

// A processor-load report; the controller reads the first five fields.
struct CpuReport {
    int32_t state;        // 0 may go up, 1 no change, 2 overloaded
    int32_t baseThreads;
    int32_t cpuTotal;     // percent
    int32_t cpuSelf;      // percent taken by this process
    int32_t type;         // threshold set, 0 = not given
    int32_t reserved[3];
};

// A receiver's capability; the controller reads the first six fields.
struct EncodeCapability {
    uint8_t enabled;
    uint32_t maxBitrate;
    char profile;         // 'B' baseline, 'M' main, 'd' high
    uint8_t level;
    uint16_t maxMbWidth;  // 16-pixel macroblocks
    uint16_t maxMbHeight;
    uint32_t reserved[2];
};

// One encoded layer's quantiser report.
struct LayerQpReport {
    uint32_t frame;
    uint8_t layer;
    uint8_t failed;
    uint8_t qp;
    uint8_t reserved;
};

class CEncodeController {
public:
    CEncodeController();
    virtual ~CEncodeController();
    CEncodeController(const CEncodeController&) = delete;
    CEncodeController& operator=(const CEncodeController&) = delete;

    virtual bool Init(uint32_t mode);
    virtual void Uninit();
    // Installs a table ordered cheapest first; true when anything changed.
    // Refused (false): a null or empty table, a null config, or a level with
    // no layer or more than five.
    virtual bool SetLevelTable(const EncodeLevel* levels, uint32_t count, const EncodeConfig* config);
    virtual bool SetMaxLevel(int32_t index);
    virtual bool SetCaptureFormat(uint32_t width, uint32_t height, float frame_rate);
    virtual void SetBandwidth(uint32_t bitrate, uint16_t metric, uint32_t selector);
    virtual void SetMaxBitrate(int32_t bitrate);
    virtual void OnTimer();
    // True with *out = the parameter set when a new set is due.
    virtual bool GetEncodeParams(const EncodeParamSet** out);
    virtual void OnLayerStats(const LayerQpReport* records, uint32_t count);
    virtual void SetPeerMaxBitrate(uint32_t bitrate);
    // Words 1 to 12 of a thirteen-word block; word 0 is left alone.
    virtual void GetStatus(uint32_t* out);
    virtual void FillEncodeParams(const EncodeLevel& level, EncodeParamSet* out);
    virtual void UpdateOutputSnapshot(uint8_t reason, int32_t level);
    virtual uint32_t Touch(bool force);
    virtual int32_t SelectLevelForBandwidth(int32_t max_level, const uint32_t bandwidth[2], const uint8_t loss[2]);
    virtual int32_t LevelForTopBitrate(uint64_t bitrate, int32_t max_level);
    virtual int32_t LevelForTotalBitrate(int32_t max_level, uint64_t bitrate);
    virtual int32_t InitComplexityLevels(uint32_t flag);
    virtual bool GetTemporalRates(const EncodeLevel& level, EncodeLayerParams* layer_params, int32_t layer,
                                  float* out_rate, int8_t* out_count, float* outRates);

    // Delivery of what was sent on a channel (selector 1: primary, 0: secondary).
    void OnDeliveryReport(uint32_t sent, uint32_t delivered, uint32_t lost, uint32_t extra, uint32_t selector);
    void OnCpuReport(const CpuReport& report);
    void OnEncodeTime(uint32_t ms);
    void OnFrameEncoded(uint32_t bytes);
    void SetCapability(const EncodeCapability& record);
    void GetLadderResolution(uint32_t* out_width, uint32_t* out_height) const;
    void SetMinResolutionForType(int32_t type);
    int32_t ForceLevel(int32_t index);
    bool GetCurrentParams(const EncodeParamSet** out);
    bool IsDirty() const { return dirty != 0; }
    void SetDirty(bool b) { dirty = b ? 1 : 0; }
    bool IsTrendDown() const { return trend == kTrendDown; }
    uint32_t GetSpareTopBitrate(const uint32_t bandwidth[2], const uint8_t loss[2]) const;
    bool QueryFixedRate(uint32_t* out) const;

    void SetComplexityGate(bool b);
    void SetFixedRateGate(bool b);
    void SetSourceBit(uint8_t v);
    void SetRandomAccess(bool b);
    void SetReportedFlag(bool b);
    void ClearTrimAllOnMax() { trimAllOnMax = 0; }
    void SetUtilisation90() { utilisationPercent = 90; }
    void SetSourceFlagA(bool b);
    void SetSourceFlagB(bool b);
    void SetSourceFlagC(bool b);
    void SetMainProfileSwitch(bool b);
    void SetModeSwitch(bool b);
    void SetLowComplexity(uint32_t on, uint32_t scope);
    uint32_t UpdateCodecModeBits(uint32_t set, uint32_t clear);

    // Temporal-layer planning (only with scenario 2).
    void SetDelayWindow(uint32_t ms);
    void SetLossLevel(uint16_t level);
    void SetFecSwitch(uint8_t on);
    void SetFecMode(uint32_t mode);
    const uint8_t* ClassCodes() const { return classCodes; }
    int32_t PlannerInterval() const { return plannerInterval; }

    // Read-outs for the owner and its tests.
    int32_t CurrentLevel() const { return currentLevel; }
    int32_t TargetLevel() const { return targetLevel; }
    int32_t LevelCap() const { return levelCap; }
    int32_t MaxLevel() const { return maxLevel; }
    int32_t CaptureLevel() const { return captureLevel; }
    int32_t LadderLevel() const { return ladderLevel; }
    int8_t Trim(int layer) const { return trim[layer]; }
    uint32_t WorkingBitrate(int32_t level, int layer) const { return work_[level].bitrate[layer]; }
    const std::vector<int32_t>& Ladder() const { return ladder; }
    int32_t LadderPos() const { return ladderPos; }
    int32_t CpuAverage() const { return cpuAverage; }
    int32_t ComplexityIndex() const { return complexityIndex; }
    int32_t Threads() const { return threads_; }
    uint32_t ShedBits() const { return shedBits; }
    int32_t PassPercent() const { return passPercent; }
    bool NoLevelFitsCapture() const { return noLevelFitsCapture != 0; }
    // The flag of a layer's hint (the top layer's says a lower rung is wanted).
    int32_t LayerHintFlag(int layer) const { return hints_[layer].flag; }
    // The working bitrate of a layer: (10 - trim) x base / 10 in single
    // precision, truncated.
    static uint32_t TrimmedBitrate(uint32_t base, int8_t trim);

    // Small numeric helpers of the level arithmetic.
    // The number of halvings while a > 1 (0 for 0 and 1).
    static int32_t Log2Floor(uint32_t a);
    // a rounded up to a multiple of the size alignment; a when none is set.
    uint64_t AlignUp(uint32_t a) const;
    // trunc(sqrt(min(x, 10000)) + 0.5); 0 for x <= 1e-6 and for NaN.
    static int32_t BoundedSqrt(double x);
    // How many levels a climb from a towards b may take at once, below
    // d = min(level cap, c): 1 when b is a or a + 1 or a is at d already,
    // else 2^(round(log2(d - a + 1)) - 1) kept within 1..4.
    int32_t ClimbStep(int32_t a, int32_t b, int32_t c) const;
    // The highest level <= max_level whose top layer fits width x height; 0
    // when none does.
    int32_t LevelFittingSize(int32_t max_level, uint32_t width, uint32_t height) const;

protected:
    static constexpr uint8_t kTrendUp = 0, kTrendDown = 1, kTrendHold = 2;
    static constexpr uint32_t kUnsetBandwidth = 512000;
    static constexpr int kRingSize = 20;

    struct DeliveryEntry {
        uint32_t sent;
        uint32_t delivered;
        uint32_t extra;
        uint32_t time;
    };
    struct DeliveryRing {
        DeliveryEntry entries[kRingSize];
        int32_t pos;
        int32_t fill;
        void Clear();
        void Append(const DeliveryEntry& e);
    };
    struct QpStats {
        uint32_t sum;
        uint32_t count;
        uint32_t start;
        uint8_t history[kRingSize];
        int32_t pos;
        int32_t fill;
    };
    struct Resolution {
        uint32_t width;
        uint32_t height;
    };
    struct MemoryRecord {
        int32_t fromWidth, fromHeight, toWidth, toHeight;
        uint32_t time;
    };
    struct LayerHint {
        int32_t flag;
        uint8_t kind;
        uint8_t value;
    };

    bool Active() const { return maxLevel >= 0 && !base_.empty(); }
    bool ValidLevel(int32_t l) const { return l >= 0 && l < static_cast<int32_t>(base_.size()); }
    int32_t Count() const { return static_cast<int32_t>(base_.size()); }
    Resolution ResolutionOf(int32_t level) const;
    bool SameResolution(int32_t a, int32_t b) const;
    uint64_t TotalBitrate(int32_t level) const;
    static uint32_t Now();
    void StampTimes(uint32_t now);
    int32_t BandwidthLevel() { return SelectLevelForBandwidth(levelCap, bandwidth_, lossPercent); }
    uint64_t UsableBandwidth(int channel) const;
    void RederiveWorking();
    void ClearQpStats();

    int32_t Damp(int32_t a, int32_t b, int32_t c, uint32_t now);
    int32_t DeliveryPercent(uint32_t window, uint32_t now) const;
    int32_t TrendWindow() const;
    void UpdateTrend(bool timer_tick);
    int32_t DropTarget(int32_t a, int32_t q);
    int32_t UpStep(int32_t a, int32_t l) const;
    bool UpdateTrims(int32_t& p, int32_t& q);
    bool Fits(int32_t level, const int8_t* trims) const;
    int32_t TrimFloor() const;
    bool lowFor5(int32_t level, int layer) const;
    bool highFor2(int32_t level, int layer) const;
    void ApplyTarget();
    bool MeterActive() const { return capability_.enabled != 0 && passPercent >= 0; }

    // Called by FillEncodeParams once the layers are filled, before the
    // planner codes and the snapshot; a derived controller adjusts them here.
    virtual void AdjustFilledParams(const EncodeLevel& level, EncodeParamSet* out) {
        (void)level;
        (void)out;
    }

    // Load adaptation, ladder and capability meter.
    void LoadThresholds(int32_t type, const EncodeConfig& config);
    void BuildLadder();
    int32_t LadderLevelFor(int32_t level);
    int32_t MemoryBound();
    void NoteLargest(int32_t level);
    void ResetBucket();
    int32_t CapabilityBound(int32_t level) const;
    int32_t CapabilityPass() const;
    uint32_t ComplexityFor(int layer, uint32_t width, uint32_t height) const;
    uint32_t QosLevel() const;
    bool AtTop() const;

    // Parameter generation.
    void UpdateLayerHints();
    bool CrossesTemporalBoundary(float new_rate);
    void Replan();
    void RefreshCodes();

    // Configuration and tables.
    uint32_t mode_ = 0;
    uint8_t isShare = 0;
    std::vector<EncodeLevel> base_;
    std::vector<EncodeLevel> work_;
    EncodeConfig config_{};
    bool has_config_ = false;

    EncodeParamSet params{};
    EncodeLayerParams layers_[kMaxEncodeLayers]{};
    float temporal_rates_[kMaxEncodeLayers][ns_util::kEncodeTemporalRates]{};
    uint8_t paramsReady = 0;
    uint8_t fill_reason_ = 0;  // output-snapshot reason of a parameter fill

    int32_t maxLevel = -1, captureLevel = -1, ladderLevel = -1, levelCap = -1;
    uint8_t limitsChanged = 0;
    uint32_t capture_width_ = 0, capture_height_ = 0;
    float capture_frame_rate_ = 0;

    uint32_t bandwidth_[2] = {kUnsetBandwidth, kUnsetBandwidth};
    uint16_t channelMetric[2] = {};
    uint8_t lossPercent[2] = {};
    DeliveryRing rings_[3]{};
    double recencyWeights[kRingSize]{};

    int32_t max_bitrate_ = -1;
    uint32_t peerMaxBitrate = kUnsetBandwidth;

    int32_t currentLevel = -1, targetLevel = -1;
    uint32_t lastUpTime = 0, lastDownTime = 0;
    uint8_t trend = kTrendHold;
    uint8_t dirty = 0, dirtyAtPoll = 0;
    uint32_t lastForcedDownTime = 0, lastResolutionChangeTime = 0;

    int32_t levelForBandwidth = -1, bandwidthLevel[2] = {-1, -1}, maxBitrateLevel = -1, peerLevel = -1,
            capabilityLevel = -1;
    std::vector<int32_t> groupTop;  // the highest level index of each resolution group
    int32_t groupCount = 0;         // groupTop.size()
    int32_t groupIndex = 0;

    uint8_t forcedLevelOn = 0;
    int32_t forcedLevel = -1, lastFilledLevel = -1;
    QpStats qp_[kMaxEncodeLayers]{};
    int8_t trim[kMaxEncodeLayers] = {};
    uint8_t noLevelFitsCapture = 0;
    EncodeLevel customLevel{};
    uint32_t customBitrate = 0;

    uint8_t sourceFlagA = 0, sourceFlagB = 0, sourceFlagC = 0;
    uint8_t complexityGate = 0, fixedRateGate = 0, sourceBit = 1, randomAccessOn = 0;
    uint8_t trimAllOnMax = 1;
    uint32_t utilisationPercent = 95;
    uint8_t reportedFlag = 0, customRequestOn = 1;
    int32_t maxDropPerStep = 4;
    uint8_t rateLowFlag = 0;
    uint32_t lastParamsTime = 0;
    uint32_t lowComplexityMode = 0, lowComplexityScope = 3;
    uint32_t codecModeBits = 0;
    uint32_t alignment_ = 0;
    uint8_t mainProfileSwitch = 0, modeSwitch = 0, contentBlock = 0;

    // Output snapshot and layer hints.
    struct Snapshot {
        uint8_t isContent;
        int32_t frameRate;
        uint32_t captureWidth, captureHeight, width, height;
        uint8_t reason;
        uint8_t changed;
    } snapshot_{};
    LayerHint hints_[kMaxEncodeLayers]{};
    uint8_t hints_changed_ = 0;
    uint32_t hints_layer_count_ = 0;

    // Planner.
    TemporalFecPlanner planner_;
    uint8_t plannerOn = 0;
    int32_t plannerInterval = 1;
    uint32_t delayFrames = 0;
    uint16_t lossLevel = 0;
    uint32_t fecMode = 1;
    uint8_t fecSwitch = 0;
    uint32_t lastBitrate = 0;
    double lastRate = 0;
    uint8_t classCodes[4] = {255, 255, 255, 255};
    uint8_t codesDirty = 0;

    // Load adaptation.
    active_monitor_t cpu_monitor_, own_monitor_, time_monitor_;
    CpuReport cpu_report_{};
    uint8_t thresholdsLoaded = 0;
    int32_t cpu_high_ = 55, cpu_low_ = 30, cpuLimit = 45;
    int32_t cpuAverage = 0;
    float overFraction = 0, underFraction = 0;
    uint8_t encode_time_started_ = 0;
    uint32_t lastEvaluation = 0, samples_ = 0, totalMs = 0, slowCount = 0, busyCount = 0;
    uint32_t overCount = 0, underCount = 0;
    uint8_t verdict_ = 2;
    uint8_t presets_[3] = {0, 1, 2};
    int32_t preset_count_ = 3;
    int32_t minIndex = 0, maxIndex = 2, complexityIndex = 2;
    uint32_t slowMs = 33, overMs = 28, busyMs = 18, underMs = 23;
    int32_t threads_ = 0;
    int32_t shedIndex = 2;
    uint32_t shedBits = 0;
    uint8_t qos_boost_ = 0, qosZero = 0, qosPending = 0, qosZeroWanted = 0;
    uint32_t lastChangeTime = 0;

    // Ladder.
    std::vector<int32_t> ladder;
    int32_t ladderPos = -1, ladderLast = -1, ladderFloor = 0, ladderCap = -1;
    Resolution minResolution{};
    uint32_t largestWidth = 0, largestHeight = 0;
    uint8_t largestSeen = 0;
    Resolution last_ladder_resolution_{};
    uint32_t last_ladder_time_ = 0;
    std::vector<MemoryRecord> memory_;

    // Capability meter.
    EncodeCapability capability_{};
    ByteBucket bucket_{};
    uint32_t meterTotal = 0, meterPassed = 0, meterStart = 0;
    int32_t passPercent = -1;
};

}  // namespace Orrery
