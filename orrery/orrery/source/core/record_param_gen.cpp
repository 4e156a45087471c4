/*
 * Extends a caller's encoder parameter set by at most one spatial layer, placed on top. The
 * setters and OnQualitySample mainly store inputs and raise dirty_; GetParams does the work,
 * asking ChooseExtra for a mode (0 means no added layer) and writing the larger set into ownSet.
 * prevSet and lastSet remember earlier results so that layers whose size moved can be marked in
 * changed_, which TakeChangedLayers hands over and clears. The share variant keeps this flow but
 * takes its layer from a chain of target sizes worked out in SetStatus.
 */
#include "orrery/orrery/source/core/record_param_gen.h"

#include <algorithm>
#include <cstring>

#include "orrery/orrery/source/core/stream_levels.h"

namespace Orrery {

namespace {

constexpr uint64_t kLargeArea = 129600;  // 480x270
constexpr uint64_t kSmallArea = 57600;   // 320x180

// Negative sides count as 0, and the product is taken in 64 bits so large sizes cannot overflow.
uint64_t Area(int32_t w, int32_t h) { return uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0)); }

// The clamp keeps a caller's count within the five layers that Reset sets up.
int32_t LayerCount(const EncodeParamSet& s) { return std::clamp(s.nSpatialLayerNum, 0, 5); }

}  // namespace

void CRecordParamGen::OwnedSet::Reset() {
    set = EncodeParamSet{};
    std::memset(layers, 0, sizeof(layers));
    std::memset(rates, 0, sizeof(rates));
    // The clearing above wipes these pointers, so they must be linked afterwards.
    for (int i = 0; i < 5; ++i) layers[i].nTemporalFrameRate = rates[i];
    set.pLayers = layers;
}

void CRecordParamGen::CopyParamSet(EncodeParamSet* dst, const EncodeParamSet* src) {
    if (dst == nullptr || src == nullptr || dst->pLayers == nullptr) return;
    // The struct assignment replaces dst's layer pointer, so it is saved and put back. Copied
    // layers still carry the source's nTemporalFrameRate pointers: the rate arrays are shared, not
    // duplicated.
    EncodeLayerParams* layers = dst->pLayers;
    *dst = *src;
    dst->pLayers = layers;
    const int n = LayerCount(*src);
    dst->nSpatialLayerNum = n;
    for (int i = 0; i < n && src->pLayers != nullptr; ++i) layers[i] = src->pLayers[i];
}

bool CRecordParamGen::Init() {
    enabled_ = 0;
    source_ = nullptr;
    capture_width_ = capture_height_ = 0;
    capture_frame_rate_ = 0;
    quality_ = -1;
    ownSet.Reset();
    prevSet.Reset();
    lastSet.Reset();
    mode_ = 0;
    dirty_ = 0;
    std::memset(changed_, 0, sizeof(changed_));
    std::memset(status_, 0, sizeof(status_));
    return true;
}

bool CRecordParamGen::Uninit() {
    ownSet.Reset();
    prevSet.Reset();
    lastSet.Reset();
    return true;
}

void CRecordParamGen::SetEnabled(bool b) {
    if (enabled_ != static_cast<uint8_t>(b)) dirty_ = 1;
    enabled_ = b;
}

void CRecordParamGen::SetSource(const EncodeParamSet* set) {
    if (set == nullptr) return;
    // GetParams reads through this pointer later, so the caller's set must stay alive. Passing the
    // same pointer again still forces a rebuild.
    source_ = set;
    CopyParamSet(&ownSet.set, set);
    dirty_ = 1;
}

bool CRecordParamGen::SetStatus(const EncodeLevel*, uint32_t, const uint32_t* status) {
    // status must hold as many bytes as status_; null keeps the earlier values.
    if (status != nullptr) std::memcpy(status_, status, sizeof(status_));
    return true;
}

uint64_t CRecordParamGen::TopArea(const EncodeParamSet& s) {
    const int n = LayerCount(s);
    if (n == 0 || s.pLayers == nullptr) return 0;
    return Area(s.pLayers[n - 1].stSize.width, s.pLayers[n - 1].stSize.height);
}

bool CRecordParamGen::Eligible() const {
    return source_ != nullptr && capture_width_ > 0 && capture_height_ > 0 && enabled_ &&
           status_[0] != kRecordStateDisabled;
}

void CRecordParamGen::OnQualitySample(int32_t value) {
    // The first sample is taken whole and later ones weigh a quarter: 40 followed by 60 gives (60
    // + 120) / 4 = 45.
    quality_ = quality_ == -1 ? value : (value + 3 * quality_) / 4;
    if (!Eligible()) return;
    bool want = false;
    if (LayerCount(*source_) <= 2 && TopArea(*source_) < kLargeArea && Area(capture_width_, capture_height_) >= kLargeArea) {
        want = quality_ < QualityThreshold(mode_);
    }
    // Only asks for a rebuild; the mode itself changes in GetParams.
    if (static_cast<int32_t>(want) != mode_) dirty_ = 1;
}

bool CRecordParamGen::SetCaptureFormat(int32_t width, int32_t height, float rate) {
    if (width != capture_width_ || height != capture_height_) dirty_ = 1;
    capture_width_ = width;
    capture_height_ = height;
    capture_frame_rate_ = rate;
    const int n = LayerCount(ownSet.set);
    // A new rate alone does not raise dirty_, so the added layer, which is the last one, is
    // updated in place.
    if (mode_ != 0 && n > 0) ownSet.layers[n - 1].nFrameRate = std::min(rate, ExtraRateCap(mode_));
    return true;
}

int32_t CRecordParamGen::ChooseExtra(int32_t old_mode, Extra* extra) const {
    if (LayerCount(*source_) > 2 || TopArea(*source_) >= kLargeArea) return 0;
    const uint64_t capture = Area(capture_width_, capture_height_);
    // Small captures need no quality sample. A 424x240 capture covers 101760, so over a 160x90 top
    // layer it gets 320x180 in mode 2. Each side is capped on its own.
    if (capture < kLargeArea && TopArea(*source_) < kSmallArea) {
        *extra = {std::min(capture_width_, 320), std::min(capture_height_, 180), 220000,
                  std::min(capture_frame_rate_, 12.0f)};
        return 2;
    }
    // Quality -1 means no sample yet: no extra layer on a guess.
    if (capture >= kLargeArea && quality_ >= 0 && quality_ < QualityThreshold(old_mode)) {
        *extra = {std::min(capture_width_, 640), std::min(capture_height_, 360), 700000,
                  std::min(capture_frame_rate_, 24.0f)};
        // A 1280x720 capture over a 320x180 top layer ends here with 640x360 at up to 24 frames a
        // second.
        return 1;
    }
    return 0;
}

// Marks layers of the new set that take over a size from the old one. With flag set only the new
// top is tested, against the old layers in turn; without it the new layers are each tested against
// the old top. If the old top was 640x360 and layer 1 of the new set has that size, changed_[1]
// becomes 1.
void CRecordParamGen::MarkChanged(const EncodeParamSet& old_set, const EncodeParamSet& new_set, bool flag) {
    const int n = LayerCount(new_set);
    for (int i = 0; i < n; ++i) changed_[i] = 0;
    const int m = LayerCount(old_set);
    if (m == 0 || n == 0) return;
    const EncodeLayerParams& top = new_set.pLayers[n - 1];
    const EncodeLayerParams& old_top = old_set.pLayers[m - 1];
    if (flag) {
        for (int i = 0; i < m; ++i) {
            if (old_set.pLayers[i].stSize.width == top.stSize.width &&
                old_set.pLayers[i].stSize.height == top.stSize.height) {
                changed_[n - 1] = 1;
                break;
            }
        }
    } else {
        for (int i = 0; i < n; ++i) {
            if (new_set.pLayers[i].stSize.width == old_top.stSize.width &&
                new_set.pLayers[i].stSize.height == old_top.stSize.height) {
                changed_[i] = 1;
            }
        }
    }
}

void CRecordParamGen::MarkMove(const EncodeParamSet& old_set, const EncodeParamSet& new_set) {
    const int n = LayerCount(new_set), m = LayerCount(old_set);
    if (n == 0) return;
    const EncodeLayerParams& top = new_set.pLayers[n - 1];
    int i = 0;
    while (i < m && !(old_set.pLayers[i].stSize.width == top.stSize.width &&
                      old_set.pLayers[i].stSize.height == top.stSize.height)) {
        ++i;
    }
    // i reaches m when no old layer has the new top's size. Old layers 160x90 and 320x180 with a
    // new top of 640x360 give i = 2 against m - 1 = 1, so the top is marked.
    if (i != m - 1) changed_[n - 1] = 1;
}

bool CRecordParamGen::GetParams(const EncodeParamSet** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    // dirty_ is left as it is, so a pending rebuild still happens once the source and capture size
    // are there.
    if (source_ == nullptr || capture_width_ <= 0 || capture_height_ <= 0) {
        mode_ = 0;
        return false;
    }
    if (!dirty_) return false;
    const int32_t old_mode = mode_;
    if (!enabled_ || status_[0] == kRecordStateDisabled) {
        mode_ = 0;
        // Must run before the copies below, which overwrite the old set it compares with.
        if (old_mode != 0) MarkChanged(prevSet.set, *source_, false);
        CopyParamSet(&prevSet.set, source_);
        CopyParamSet(&lastSet.set, source_);
        dirty_ = 0;
        return old_mode != 0;
    }
    Extra extra{};
    mode_ = ChooseExtra(old_mode, &extra);
    const EncodeParamSet* result = source_;
    if (mode_ != 0) {
        // The own set keeps its own temporal-rate arrays: rates are copied.
        const int n = LayerCount(*source_);
        // This also copies the caller's layer pointer, so pLayers is pointed back at the own array
        // before any layer is written.
        ownSet.set = *source_;
        ownSet.set.pLayers = ownSet.layers;
        for (int i = 0; i < n; ++i) {
            ownSet.layers[i] = source_->pLayers[i];
            ownSet.layers[i].nTemporalFrameRate = ownSet.rates[i];
            if (source_->pLayers[i].nTemporalFrameRate != nullptr) {
                // A non-null source array must be at least as long as one row of ownSet.rates.
                std::memcpy(ownSet.rates[i], source_->pLayers[i].nTemporalFrameRate, sizeof(ownSet.rates[i]));
            }
        }
        // The last layer counts as the top one throughout, so the added layer goes after the n
        // copied ones.
        EncodeLayerParams& x = ownSet.layers[n];
        x = EncodeLayerParams{};
        x.nTemporalFrameRate = ownSet.rates[n];
        std::fill(std::begin(ownSet.rates[n]), std::end(ownSet.rates[n]), 0.0f);
        x.stSize = {extra.width, extra.height};
        x.nFrameRate = extra.rate;
        x.nBitrate = extra.bitrate;
        x.nTemporalLayerNum = 1;
        x.nCodecMode = 0;
        x.nProfileIdx = 2;
        x.nLevelIdx = 255;
        x.nToolsControlFlag = 0;
        x.nMaxMbps = x.nMaxStaticMbps = 0;
        x.nFixQp = -1;
        x.nLayerQosLevel = 2;
        x.nLayerComplexityLevel = 2;
        x.nEntropyCodingMode = 0;
        x.stRandomAccessCtrl = {30, 0, -1};
        x.stReferenceFrameCtrl = {16, 1, 0};
        x.stSliceThreadInfoCtrl = {0, {0, 0}};
        if (CapTemporalRates()) x.nTemporalFrameRate[0] = extra.rate;
        ownSet.set.nSpatialLayerNum = n + 1;

        if (ownSet.set.nConnectMode == 2) {
            ownSet.set.nConnectMode = 3;
            for (int i = 0; i <= n; ++i) ownSet.layers[i].stReferenceFrameCtrl.nLtr = 0;
        }
        const float floor = RateFloor();
        // header is never under the floor, so the range each layer is held to cannot be empty.
        // With a floor of 5 and a header of 15, a rate of 24 drops to 15 and a rate of 3 rises to
        // 5.
        const float header = std::max(ownSet.set.nInputFrameRate, floor);
        ownSet.set.nInputFrameRate = ownSet.set.nActualFrameRate = header;
        for (int i = 0; i <= n; ++i) {
            EncodeLayerParams& l = ownSet.layers[i];
            l.nFrameRate = std::min(header, std::max(l.nFrameRate, floor));
            if (CapTemporalRates()) {
                const float cap = std::max(l.nFrameRate, floor);
                // Works on the own rows, so the caller's rate arrays stay as they were.
                for (float& r : ownSet.rates[i]) r = std::min(r, cap);
            }
        }
        result = &ownSet.set;
        *out = &ownSet.set;
    }
    const bool mode_changed = mode_ != old_mode;
    // Needs prevSet before the next line replaces it. lastSet still holds the older result for
    // MarkMove; after Init it is empty, and that step is skipped.
    if (mode_changed) MarkChanged(prevSet.set, *result, mode_ != 0);
    CopyParamSet(&prevSet.set, result);
    if (LayerCount(lastSet.set) > 0) MarkMove(lastSet.set, prevSet.set);
    CopyParamSet(&lastSet.set, &prevSet.set);
    dirty_ = 0;
    // True with a null *out means the added layer has just gone and the source set applies
    // unchanged.
    return mode_ != 0 || mode_changed;
}

bool CRecordParamGen::IsTopLayer(int32_t i) const {
    if (mode_ != 0) return LayerCount(ownSet.set) == i + 1;
    return source_ != nullptr && LayerCount(*source_) == i + 1;
}

bool CRecordParamGen::IsAddedLayer(int32_t i) const { return mode_ != 0 && LayerCount(ownSet.set) == i + 1; }

void CRecordParamGen::TakeChangedLayers(uint8_t out[5]) {
    // Reading clears the marks, so each is handed over once; a null out discards them.
    if (out != nullptr) std::memcpy(out, changed_, sizeof(changed_));
    std::memset(changed_, 0, sizeof(changed_));
}

bool CShareVideoRecordParamGen::Init() {
    CRecordParamGen::Init();
    std::memset(targets_, 0, sizeof(targets_));
    chainLength = 0;
    std::memset(sizes_, 0, sizeof(sizes_));
    size_count_ = 0;
    return true;
}

void CShareVideoRecordParamGen::SetSizeList(const SizeRecord* list, uint32_t count) {
    // A null list empties the table, and records past kMaxSizeRecords are ignored. The targets
    // follow only at the next SetStatus.
    size_count_ = list == nullptr ? 0 : std::min(count, kMaxSizeRecords);
    for (uint32_t i = 0; i < size_count_; ++i) sizes_[i] = list[i];
}

bool CShareVideoRecordParamGen::SetStatus(const EncodeLevel* levels, uint32_t count, const uint32_t* status) {
    CRecordParamGen::SetStatus(levels, count, status);
    std::memset(targets_, 0, sizeof(targets_));
    chainLength = 0;
    // A size list takes precedence over the levels.
    if (size_count_ > 0) {
        for (uint32_t i = 0; i < 3 && i < size_count_; ++i) targets_[i] = {sizes_[i].width, sizes_[i].height};
    } else if (levels != nullptr) {
        const uint64_t wanted[3] = {57600, 230400, 921600};
        for (int t = 0; t < 3; ++t) {
            uint64_t best = UINT64_MAX;
            for (uint32_t l = 0; l < count; ++l) {
                // Clamping before the subtraction keeps a layerCount of 0 from wrapping.
                const uint32_t top = std::clamp<uint32_t>(levels[l].layerCount, 1, kMaxEncodeLayers) - 1;
                const uint64_t area = uint64_t{levels[l].width[top]} * levels[l].height[top];
                const uint64_t distance = area > wanted[t] ? area - wanted[t] : wanted[t] - area;
                // The level nearest in area wins, the first one on a tie. One level can serve
                // several targets: if 640x360 is the only one, all three get it.
                if (distance < best) {
                    best = distance;
                    targets_[t] = {static_cast<int32_t>(levels[l].width[top]), static_cast<int32_t>(levels[l].height[top])};
                }
            }
        }
    }
    // Counts the leading targets that grow in both width and height: 320x180, 640x360, 640x360
    // gives 2. The code below needs at least 2 because it uses targets_[1].
    if (targets_[0].width != 0 || targets_[0].height != 0) {
        chainLength = 1;
        while (chainLength < 3 && targets_[chainLength].width > targets_[chainLength - 1].width &&
               targets_[chainLength].height > targets_[chainLength - 1].height) {
            ++chainLength;
        }
    }
    return true;
}

void CShareVideoRecordParamGen::OnQualitySample(int32_t value) {
    quality_ = quality_ == -1 ? value : (value + 3 * quality_) / 4;
    if (!Eligible()) return;
    // Unlike the base class, this compares the top layer with the second target and not with the
    // capture area.
    const bool want = chainLength >= 2 && TopArea(*source_) < Area(targets_[1].width, targets_[1].height) &&
                      quality_ < QualityThreshold(mode_);
    if (static_cast<int32_t>(want) != mode_) dirty_ = 1;
}

int32_t CShareVideoRecordParamGen::ChooseExtra(int32_t old_mode, Extra* extra) const {
    if (chainLength >= 2 && TopArea(*source_) < Area(targets_[1].width, targets_[1].height) && quality_ >= 0 &&
        quality_ < QualityThreshold(old_mode)) {
        const float rate = std::min(capture_frame_rate_, 25.0f);
        // The bitrate follows the target's size and rate, where the base class uses fixed figures.
        const uint32_t bitrate = ModelBitrate(static_cast<uint32_t>(std::max(targets_[1].width, 0)),
                                              static_cast<uint32_t>(std::max(targets_[1].height, 0)), rate, 1.5f);
        *extra = {targets_[1].width, targets_[1].height, static_cast<int32_t>(std::min<uint32_t>(bitrate, INT32_MAX)),
                  rate};
        return 1;
    }
    return 0;
}

}  // namespace Orrery
