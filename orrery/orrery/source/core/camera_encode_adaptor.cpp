/*
 * Merges the receiver's limits held in caps_ with the level picked by controller_ into one
 * single-layer parameter set. Setters and reports mostly store values and mark the state dirty;
 * GetEncodeParams does the building when asked and answers false while nothing is dirty. The
 * capsDirty flag requests the larger step, where the encode size is chosen anew and, if it
 * changed, ConfigureLevels replaces the controller's level table. Capture format, maximum frame
 * rate, profile and level must all be known before a set comes out.
 */
#include "orrery/orrery/source/core/camera_encode_adaptor.h"

#include <algorithm>
#include <cstring>

namespace Orrery {

namespace {

struct AnchorRow {
    uint32_t width, height;
    float rate, q, low, high, min_rate, max_rate;
};

EncodeAnchor MakeAnchor(const AnchorRow& r) {
    EncodeAnchor a{};
    a.layerCount = 1;
    a.width[0] = r.width;
    a.height[0] = r.height;
    a.frameRate[0] = r.rate;
    a.qualityFactor[0] = r.q;
    a.lowFactor[0] = r.low;
    a.highFactor[0] = r.high;
    a.minFrameRate[0] = r.min_rate;
    a.maxFrameRate[0] = r.max_rate;
    return a;
}

constexpr AnchorRow kCif[] = {{352, 288, 15, 1.0f, 0.2f, 1.5f, 9, 15}};
constexpr AnchorRow k720p[] = {{1280, 720, 6, 0.3f, 0.2f, 0.4f, 6, 12},
                               {1280, 720, 12, 0.4f, 0.65f, 0.6f, 12, 15},
                               {1280, 720, 24, 0.6f, 0.75f, 0.8f, 15, 24},
                               {1280, 720, 30, 0.8f, 0.75f, 1.35f, 24, 30}};
constexpr AnchorRow k1080p[] = {{1920, 1080, 6, 0.3f, 0.2f, 0.4f, 6, 12},
                                {1920, 1080, 12, 0.4f, 0.65f, 0.6f, 12, 15},
                                {1920, 1080, 24, 0.6f, 0.75f, 0.8f, 15, 24},
                                {1920, 1080, 30, 0.8f, 0.75f, 1.35f, 24, 30}};
// The last row is 1280x720, so this table reaches beyond 640x360; GetEncodeParams limits the
// controller to levels that fit the chosen size.
constexpr AnchorRow k360p[] = {{640, 360, 6, 0.5f, 0.2f, 0.9f, 6, 12},
                               {640, 360, 12, 0.6f, 0.65f, 1.2f, 12, 15},
                               {640, 360, 24, 0.6f, 0.8f, 1.2f, 21, 24},
                               {1280, 720, 30, 0.8f, 1.1f, 1.5f, 21, 30}};

bool IsStandardSize(int32_t w, int32_t h) {
    return (w == 640 && h == 360) || (w == 1280 && h == 720) || (w == 1920 && h == 1080);
}

}  // namespace

bool CCameraEncodeAdaptor::Init(uint32_t mode) {
    caps_.Reset();
    mode_ = mode;
    flagA = allow1080p = 0;
    max_frame_rate_ = 0;
    chosen_width_ = chosen_height_ = 0;
    overrideWidth = overrideHeight = overrideBitrate = 0;
    overrideRate = 0;
    aspectRow = 0;
    controller_.Init(mode);
    // Gives the controller the 720p table to start with, since no capabilities are known yet; it
    // must follow controller_.Init.
    ConfigureLevels(nullptr, 0, 1280, 720);
    caps_.SetSizeList(nullptr, 0);
    caps_.options = 0;
    return true;
}

void CCameraEncodeAdaptor::Uninit() {
    caps_.SetSizeList(nullptr, 0);
    controller_.Uninit();
}

// Picks the anchor rows for a size and hands the controller the level table built from them.
// Without allow1080p, 1920x1080 falls to the 720p rows. A non-standard size such as 800x600 gets
// its own single row if a size list is given, and the 360p rows otherwise.
void CCameraEncodeAdaptor::ConfigureLevels(const SizeEntry* list, uint32_t count, int32_t width, int32_t height) {
    const AnchorRow* rows;
    size_t n;
    // Lives at function scope because rows may point at it until the anchors are made.
    AnchorRow custom{0, 0, 30, 1.0f, 0.2f, 1.5f, 6, 30};
    auto pick = [&](const AnchorRow* r, size_t c) {
        rows = r;
        n = c;
    };
    if (list != nullptr && count > 0 && !IsStandardSize(width, height)) {
        // The requested size at the CIF row's factors, 6 to 30 frames/s.
        custom.width = static_cast<uint32_t>(std::max(width, 0));
        custom.height = static_cast<uint32_t>(std::max(height, 0));
        pick(&custom, 1);
    } else if (allow1080p && width >= 1920) {
        if (height >= 1080) {
            pick(k1080p, std::size(k1080p));
        } else if (height > 719) {
            pick(k720p, std::size(k720p));
        } else if (height > 359) {
            pick(k360p, std::size(k360p));
        } else {
            pick(kCif, std::size(kCif));
        }
    } else if (width >= 1280) {
        if (height > 719) {
            pick(k720p, std::size(k720p));
        } else if (height > 359) {
            pick(k360p, std::size(k360p));
        } else {
            pick(kCif, std::size(kCif));
        }
    } else if (width < 640 || height < 360) {
        pick(kCif, std::size(kCif));
    } else {
        pick(k360p, std::size(k360p));
    }
    // Four entries match the longest row table; a longer table needs this array and anchorLevel
    // enlarged with it.
    EncodeAnchor anchors[4];
    for (size_t i = 0; i < n; ++i) anchors[i] = MakeAnchor(rows[i]);
    std::fill(std::begin(anchorLevel), std::end(anchorLevel), -1);
    level_count_ = 0;
    if (BuildLevelTable(anchors, static_cast<uint8_t>(n), 0, 1, anchorLevel, levels_, &level_count_) != err::ok) {
        // A failed build leaves an empty table instead of a partly filled one.
        level_count_ = 0;
    }
    EncodeConfig config{};
    config.scenario = 2;
    config.lowLatency = 1;
    config.auxFlag = 1;
    config.dualChannel = 0;
    config.auxValues[0] = config.auxValues[1] = config.auxValues[2] = -1;
    controller_.SetLevelTable(levels_, level_count_, &config);
    controller_.ClearTrimAllOnMax();
}

void CCameraEncodeAdaptor::SetFlagA(bool b) {
    if (flagA == static_cast<uint8_t>(b)) return;
    flagA = b;
    // capsDirty makes the next GetEncodeParams redo the summary and the size choice; dirty alone
    // would merely refresh the parameters.
    caps_.capsDirty = caps_.dirty = 1;
}

void CCameraEncodeAdaptor::SetAllow1080p(bool b) {
    if (allow1080p == static_cast<uint8_t>(b)) return;
    allow1080p = b;
    caps_.capsDirty = caps_.dirty = 1;
}

// A value of zero or less means no override for that field, leaving the controller's choice in
// place.
void CCameraEncodeAdaptor::SetOverrides(int32_t width, int32_t height, int32_t bitrate, float rate) {
    overrideWidth = width;
    overrideHeight = height;
    overrideBitrate = bitrate;
    overrideRate = rate;
    caps_.dirty = 1;
}

// An override replaces the controller's rate but stays under nActualFrameRate, so that field must
// be current before the call: with capture at 30, a maximum of 15 and an override of 24, the layer
// gets 15. Without an override, the capability's maxRate is the bound, if it is set.
float CCameraEncodeAdaptor::LayerRate(float controller_rate) const {
    if (overrideRate > 0) return std::min(overrideRate, caps_.set.nActualFrameRate);
    return caps_.maxRate > 0 ? std::min(controller_rate, caps_.maxRate) : controller_rate;
}

bool CCameraEncodeAdaptor::SetCaptureFormat(uint32_t width, uint32_t height, float rate) {
    caps_.captureWidth = width;
    caps_.captureHeight = height;
    caps_.captureFrameRate = rate;
    caps_.dirty = 1;
    // The controller is told the chosen encode size once there is one. Before that it gets the
    // capture size raised to at least 640x360, so 320x240 is reported as 640x360.
    const uint32_t w = chosen_width_ > 0 ? static_cast<uint32_t>(chosen_width_) : std::max<uint32_t>(width, 640);
    const uint32_t h = chosen_height_ > 0 ? static_cast<uint32_t>(chosen_height_) : std::max<uint32_t>(height, 360);
    controller_.SetCaptureFormat(w, h, rate);
    const EncodeParamSet* theirs = nullptr;
    if (controller_.GetCurrentParams(&theirs)) {
        caps_.set.nInputFrameRate = theirs->nInputFrameRate;
        // The existing set is patched in place. This rate can only fall here; GetEncodeParams
        // computes it afresh and may raise it again.
        caps_.set.nActualFrameRate = std::min(caps_.set.nActualFrameRate, theirs->nInputFrameRate);
        for (int i = 0; i < caps_.set.nSpatialLayerNum && i < theirs->nSpatialLayerNum; ++i) {
            caps_.layers[i].nFrameRate = LayerRate(theirs->pLayers[i].nFrameRate);
        }
    }
    return true;
}

void CCameraEncodeAdaptor::SetMaxFrameRate(float rate) {
    max_frame_rate_ = rate;
    const EncodeParamSet* theirs = nullptr;
    if (controller_.GetCurrentParams(&theirs)) caps_.set.nActualFrameRate = std::min(rate, theirs->nInputFrameRate);
}

void CCameraEncodeAdaptor::SetCapabilityItem(uint32_t item, uint32_t value) {
    caps_.ApplyItem(item, value, false);
    if (item == EncodeAdaptorCaps::kMaxBr) {
        // The effective maximum is 64 bits wide, so it is clamped before narrowing; a plain cast
        // could turn a huge limit into a tiny one.
        controller_.SetBandwidth(static_cast<uint32_t>(std::min<uint64_t>(caps_.EffectiveMaxBitrate(), UINT32_MAX)), 0,
                                 1);
    }
}

void CCameraEncodeAdaptor::SetBitrateCap(uint32_t bitrate) {
    caps_.bitrateCap = bitrate;
    caps_.effectiveMaxBitrate = caps_.EffectiveMaxBitrate();
    controller_.SetBandwidth(static_cast<uint32_t>(std::min<uint64_t>(caps_.effectiveMaxBitrate, UINT32_MAX)), 0, 1);
    caps_.dirty = 1;
    caps_.UpdateHeadroomFlag();
}

void CCameraEncodeAdaptor::SetDirty(bool b) {
    caps_.dirty = b;
    controller_.SetDirty(b);
}

// On success the caller receives a pointer into caps_, not a copy, so later calls on this object
// change what it points to.
bool CCameraEncodeAdaptor::GetEncodeParams(const EncodeParamSet** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (!caps_.dirty || caps_.captureWidth == 0 || caps_.captureHeight == 0 || caps_.captureFrameRate == 0 ||
        max_frame_rate_ == 0) {
        return false;
    }
    if (caps_.profileIdc == 0 || caps_.levelIndex < 0) {
        caps_.paramsValid = 0;
        // dirty stays set here, so the next call tries again once profile and level have arrived.
        return false;
    }
    if (caps_.capsDirty) {
        caps_.summary = CapabilitySummary{};
        GetCameraCapabilitySummary(&caps_.raw, caps_.List(), caps_.ListCount(), 0, caps_.options, allow1080p,
                                   &caps_.summary);
        caps_.summaryValid = 1;
        ++caps_.summaryBuilds;
        int32_t w = 0, h = 0;
        CameraEncodeSize(caps_.levelIndex, aspectRow, caps_.Limits(), static_cast<int32_t>(caps_.maxRate),
                         caps_.options, allow1080p != 0, caps_.List(), caps_.ListCount(), &w, &h);
        // The table is rebuilt just when the size really changes; otherwise the controller keeps
        // its present table.
        if (w > 0 && h > 0 && (w != chosen_width_ || h != chosen_height_)) {
            chosen_width_ = w;
            chosen_height_ = h;
            controller_.SetCaptureFormat(static_cast<uint32_t>(w), static_cast<uint32_t>(h), caps_.captureFrameRate);
            ConfigureLevels(caps_.List(), caps_.ListCount(), w, h);
            // Searches from the highest level down for the first that fits the chosen size both
            // ways. For 640x360 this passes over the 1280x720 levels; if none fits, the first
            // anchor's level is used.
            int32_t max_level = anchorLevel[0];
            for (int32_t l = static_cast<int32_t>(level_count_) - 1; l >= 0; --l) {
                if (levels_[l].width[0] <= static_cast<uint32_t>(w) && levels_[l].height[0] <= static_cast<uint32_t>(h)) {
                    max_level = l;
                    break;
                }
            }
            controller_.SetMaxLevel(max_level);
            controller_.SetBandwidth(static_cast<uint32_t>(std::min<uint64_t>(caps_.EffectiveMaxBitrate(), UINT32_MAX)),
                                     0, 1);
        }
        caps_.capsDirty = 0;
    }
    const EncodeParamSet* theirs = nullptr;
    if (!controller_.GetEncodeParams(&theirs) || theirs == nullptr) {
        // With nothing from the controller, dirty is cleared, and calls return early until a
        // setter or report marks a change.
        caps_.dirty = 0;
        return false;
    }
    EncodeParamSet& set = caps_.set;
    EncodeLayerParams& l = caps_.layers[0];
    l = theirs->pLayers[0];  // the temporal-rate array is the controller's
    set.nInputFrameRate = caps_.captureFrameRate;
    // Has to be set before LayerRate below, which reads it when a rate override is active.
    set.nActualFrameRate = std::min(caps_.captureFrameRate, max_frame_rate_);
    set.nConnectMode = 0x3000;
    set.nSourceLevel = 1;
    set.nPreprocLevel = 2;
    set.nSpatialLayerNum = 1;
    set.pLayers = caps_.layers;
    // Overrides go on after the controller's layer was copied, or the copy would wipe them out.
    if (overrideWidth > 0) l.stSize.width = overrideWidth;
    if (overrideHeight > 0) l.stSize.height = overrideHeight;
    if (overrideBitrate > 0) l.nBitrate = overrideBitrate;
    l.nFrameRate = LayerRate(theirs->pLayers[0].nFrameRate);
    l.nTemporalLayerNum = 1;
    caps_.FillCapabilityFields(l);
    l.nLayerQosLevel = 2;
    l.stReferenceFrameCtrl = {1, 1, 0};
    *out = &set;
    caps_.paramsValid = 1;
    caps_.dirty = 0;
    caps_.effectiveMaxBitrate = caps_.EffectiveMaxBitrate();
    caps_.UpdateHeadroomFlag();
    return true;
}

void CCameraEncodeAdaptor::OnDeliveryReport(uint32_t sent, uint32_t delivered, uint32_t lost, uint32_t extra,
                                            uint32_t selector, uint8_t* outDown) {
    controller_.OnDeliveryReport(sent, delivered, lost, extra, selector);
    caps_.dirty = controller_.IsDirty();
    // Reports a downward trend only together with a pending parameter change.
    if (outDown) *outDown = controller_.IsTrendDown() && controller_.IsDirty();
}

void CCameraEncodeAdaptor::OnLayerStats(const EncoderLayerReport* records, uint32_t count) {
    if (records == nullptr) return;
    // Keeps the loop within the fixed reports array; records beyond the fifth are ignored.
    count = std::min(count, kMaxLayerReports);
    LayerQpReport reports[kMaxLayerReports]{};
    for (uint32_t i = 0; i < count; ++i) {
        reports[i].failed = records[i].failed;
        reports[i].layer = records[i].layer;
        reports[i].qp = records[i].qp;
    }
    controller_.OnLayerStats(reports, count);
    // The controller decides whether these statistics call for new parameters, and its answer
    // replaces the adaptor's own flag.
    caps_.dirty = controller_.IsDirty();
}

void CCameraEncodeAdaptor::OnCpuReport(const CpuReport& report) {
    controller_.OnCpuReport(report);
    caps_.dirty = controller_.IsDirty();
}

}  // namespace Orrery
