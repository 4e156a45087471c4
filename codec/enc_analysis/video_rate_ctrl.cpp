/*
 * Turns a bit rate and frame rate into a budget for each picture and a quantiser for each
 * macroblock. Complexity has to be stored before StartPicture, which picks a mode, a target and
 * the picture QP; SetSliceLayout and StartSlice then divide the target over slices. Macroblocks go
 * through a QP query and an update, or whole rows through PlanRowWpp, RowMbQpWpp and
 * AccountRowWpp. EndPicture feeds the bits spent back into the history, the models and the
 * reference QP, which steer the next StartPicture. A held picture bypasses nearly all of this and
 * leaves the learned state alone.
 */
#include "codec/enc_analysis/video_rate_ctrl.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>
#include <new>

#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_instructions.h"

namespace ns_avc {

namespace {
// The lower bound is tested first, so if a exceeds b, an x below a yields a. Callers pass ordered
// bounds or order them beforehand, as StartPicture does for the QP limits.
int32_t LimitInt(int32_t x, int32_t a, int32_t b) { return x < a ? a : (x > b ? b : x); }
}  // namespace

rvcCVideoRateCtrl::rvcCVideoRateCtrl(int32_t instanceId, ns_util::rvcResult* result, int32_t mode)
    : rvcCRateCtrlBase(instanceId) {
    mode_ = mode;
    limits_.min_qp = 12;
    limits_.max_qp = 36;
    limits_.min_intra_qp = 24;
    limits_.max_intra_qp = 33;
    limits_.bu_step = 2;
    limits_.picture_step = 0;
    limits_.bu_spread = 0;
    limits_.window_low = limits_.window_high = 0;
    if (result != nullptr) *result = 0;
}

// The qualified call names this class's version, which is also the one that virtual dispatch would
// reach inside a destructor. The base's own state is released through it.
rvcCVideoRateCtrl::~rvcCVideoRateCtrl() { rvcCVideoRateCtrl::FreeSliceState(); }

// ---- Configuration ---------------------------------------------------------------

ns_util::rvcResult rvcCVideoRateCtrl::Configure(const rvcEncLayerConfig* config) {
    if (config == nullptr) return rc_error::kNoStatistics;
    mode_ = config->ratectrl_mode;
    // Restarting the phase and clearing both intraBegun_ and predCount_ makes the first intra
    // picture, and the first predicted picture of each temporal layer, take a starting QP instead
    // of one from a learned model.
    windowPhase_ = -1;
    intraBegun_ = 0;
    for (int32_t& c : predCount_) c = 0;
    wMbs_ = config->width >> 4;
    hMbs_ = config->height >> 4;
    mbs_ = wMbs_ * hMbs_;
    lastPictureTime_ = 0;
    ApplyMode(mode_);
    ns_util::rvcResult r = SetTemporalLayers(config->temporal_layer_num);
    if (ns_util::rvcFailed(r)) return r;
    uint32_t rate = 0;
    const float f = config->frame_rate * 1024.0f;
    if (f >= 1.0f && config->temporal_layer_num > 0) {
        // Rates are kept in 1/1024 frame per second, so 30 fps becomes 30720. The bound 4294967040
        // is the largest float below 2^32; converting a larger float to uint32_t would be
        // undefined behaviour.
        const auto configured = static_cast<uint32_t>(f < 4294967040.0f ? f : 4294967040.0f);
        const uint32_t layers = static_cast<uint32_t>(config->temporal_layer_num) * 1024u / 100u;
        rate = configured < layers ? configured : layers;
    }
    // The frame rate goes in before the bit rate because SetBitRate refuses to work while
    // frameRate_ is zero. A rate that ended up as 0 is reported here as an error.
    r = SetFrameRate(rate);
    if (ns_util::rvcFailed(r)) return r;
    return SetBitRate(config->bitrate);
}

void rvcCVideoRateCtrl::ApplyMode(int32_t mode) {
    int32_t k = 0;
    // k counts the width thresholds that the picture exceeds. A 1280 sample wide picture has 80
    // macroblocks per row and passes all three, so k is 3 and a unit spans 4 rows (320
    // macroblocks), or 2 rows in mode 2.
    for (int32_t w : {15, 30, 60}) k += w < wMbs_ ? 1 : 0;
    static const int32_t rows1[4] = {2, 2, 4, 4}, rows2[4] = {1, 1, 2, 2};
    int32_t rows = mode == 2 ? rows2[k] : rows1[k];
    if (lowComplexity_) rows = mode == 2 ? 1 : 2;
    buSize_ = wMbs_ * rows;
    // Calculators that already exist have to follow the new unit size. Those created later receive
    // it in AllocSliceState, and SetSliceLayout sets it again for every slice in use.
    if (calcs_ != nullptr)
        for (int32_t i = 0; i < slicesInUse_; ++i) calcs_[i]->SetUnitSize(buSize_);
    // Mode 2 lets the picture QP move by 5 from its reference where the other modes allow 3, and
    // gives the units inside a picture a spread of 9 instead of 3.
    if (mode == 2) {
        limits_.picture_step = 5;
        limits_.bu_spread = 9;
    } else {
        limits_.picture_step = 3;
        limits_.bu_spread = 3;
    }
}

// Zero is refused because the rate is a divisor in StartPicture. The value is in 1/1024 frame per
// second, so 3072 is 3 fps: below that the history span is two seconds instead of one, which keeps
// several pictures inside it.
ns_util::rvcResult rvcCVideoRateCtrl::SetFrameRate(uint32_t r) {
    if (r == 0) return vrc_error::kZeroFrameRate;
    frameRate_ = r;
    spanUs_ = r < 3072 ? 2000000u : 1000000u;
    return 0;
}

ns_util::rvcResult rvcCVideoRateCtrl::SetBitRate(uint32_t b) {
    if (frameRate_ == 0) return vrc_error::kNoFrameRateForBitRate;
    // The floor of 1000 keeps later divisions and budgets meaningful. The comparison uses the
    // floored value, so a configured rate of 500 reaches this method at every picture without
    // clearing the carried debt each time, because 1000 equals the stored rate.
    const uint32_t rate = b > 1000 ? b : 1000;
    if (rate != bitRate_) history_.ClearCarried();
    bitRate_ = rate;
    return 0;
}

// Needs a frame rate to be set already. The count is forced into 1 to 4, giving periods of 1, 2, 4
// or 8 pictures, and the budget window restarts because its weights depend on the top layer.
ns_util::rvcResult rvcCVideoRateCtrl::SetTemporalLayers(int32_t n) {
    if (frameRate_ == 0) return rc_error::kNoFrameRate;
    n = LimitInt(n, 1, 4);
    windowPos_ = -1;
    topTemporalLayer_ = static_cast<uint8_t>(n - 1);
    temporalPeriod_ = static_cast<uint8_t>(1 << (n - 1));
    return 0;
}

// A null pointer leaves the earlier statistics in place. For predicted pictures the pointer is
// merely stored, and complexity_ is left as it is; SetPictureSad can supply it. The object pointed
// to must stay valid until SetSliceLayout has measured the slices.
ns_util::rvcResult rvcCVideoRateCtrl::SetPictureStats(int32_t intra, const rvcPicStatsData* stats) {
    if (stats != nullptr) pictureStats_ = stats;
    if (!intra) return 0;
    ns_util::rvc_emms();
    const rvcPicStatsData* s = pictureStats_;
    // The value 1 stands for an unknown complexity: StartPicture and IntraQp test for a value
    // above 1 before they trust it. It stays when statistics are missing or the picture is
    // perfectly flat.
    complexity_ = 1;
    if (s == nullptr || s->sum == nullptr || s->sum_sq == nullptr || mbs_ <= 0) return 0;
    // Integer mean and variance per sample.
    int64_t sum = 0, sq = 0;
    for (int32_t m = 0; m < mbs_; ++m) {
        sum += s->sum[m];
        sq += s->sum_sq[m];
    }
    // Each macroblock contributes 256 samples. With an average sample of 100 and an average square
    // of 10400, the variance is 10400 - 100 * 100 = 400, and ComplexityFactor receives its root,
    // 20.
    const int64_t n = int64_t{mbs_} * 256;
    const int64_t mean = sum / n;
    const int64_t variance = sq / n - mean * mean;
    if (variance > 0) complexity_ = static_cast<int32_t>(ComplexityFactor(std::sqrt(double(variance))) * 1024);
    return 0;
}

// Yields the average absolute difference per sample in units of 1/1024. For a 1280x720 picture a
// sum of 921600 is one level per sample and gives 1024. The product is taken in 64 bits, as it
// would overflow 32 bits for sums above about four million.
void rvcCVideoRateCtrl::SetPictureSad(uint32_t sad) {
    if (wMbs_ <= 0 || hMbs_ <= 0) {
        complexity_ = 1;
        return;
    }
    complexity_ = static_cast<int32_t>(uint64_t{sad} * 1024 / uint64_t(wMbs_ * 16) / uint64_t(hMbs_ * 16));
}

// Decides whether the layer rates depart from plain doubling and, if so, derives one weight per
// layer. When every ratio is close to two, the fixed window weights in PredictedTarget are used
// instead.
void rvcCVideoRateCtrl::ComputeLayerWeights(const rvcEncLayerConfig* config) {
    const int32_t n = LimitInt(config->temporal_layer_num, 1, 4);
    const int32_t* r = layerRates_;
    layerWeightMode_ = 0;
    for (int32_t i = (n - 1 < 2 ? n - 1 : 2); i >= 1; --i) {
        if (r[i] > 0 && r[i - 1] > 0) {
            const int64_t ratio = int64_t{r[i]} * 1024 / r[i - 1];
            // Ratios are in 1/1024, so 2048 is an exact doubling and the band tolerates about half
            // a percent. Rates of 10 and 30 fps give 3072 and switch the weights on.
            if (ratio < 2038 || ratio > 2058) {
                layerWeightMode_ = 1;
                break;
            }
        }
    }
    if (!layerWeightMode_ || r[0] <= 0) {
        layerWeightMode_ = 0;
        return;
    }
    // Layer rates: 0, and the increments of the upper layers.
    const int32_t d[3] = {r[0], r[1] - r[0], n > 2 ? r[2] - r[1] : 0};
    // The base layer gains weight when the next rate is more than twice its own. With a ratio of
    // 3, x is 0.5, a quarter of it is 0.125, and the two-layer base weight becomes 600 * 1.125 =
    // 675 against 400 for the upper layer.
    double x = (r[1] / r[0]) * 0.5 - 1;
    x = (x * 0.25 > 0 ? x * 0.25 : 0) + 1;
    int32_t w[3] = {0, 0, 0};
    if (n == 2) {
        w[0] = static_cast<int32_t>(600 * x);
        w[1] = 400;
    } else {
        const double y = (r[1] > 0 ? (r[2] / r[1]) * 0.5 - 1 : -1) * 0.25 + 1;
        w[0] = static_cast<int32_t>(400 * x);
        w[1] = static_cast<int32_t>(300 * y);
        w[2] = 150;
    }
    // Normalises the weights by how often each layer occurs. For rates of 10240 and 30720 the sum
    // is 675 * 10240 + 400 * 20480 = 15104000. At 1000000 bits per second, PredictedTarget then
    // gives 45762 bits to a base picture and 27118 to an upper one, and ten of the first plus
    // twenty of the second use up the second.
    int64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
        sum += int64_t{w[i]} * d[i];
        layerWeights_[i] = w[i] * 1024;
    }
    weightSum_ = static_cast<int32_t>(sum);
    if (weightSum_ <= 0) layerWeightMode_ = 0;
}

// ---- Budgets and QPs ---------------------------------------------------------------

int32_t rvcCVideoRateCtrl::PredictedTarget(int32_t top, int32_t t, int32_t k) {
    // Despite the name, a positive debt is budget left unused and raises the target; a negative
    // one is overspending. With two or fewer recorded pictures it stays 0, and overshoot_ keeps
    // its previous level.
    int32_t debt = 0;
    if (history_.recorded() > 2) {
        uint32_t bits = 0, drained = 0;
        history_.SumWindow(&bits, &drained);
        // What the window allows less what it took and what earlier bursts
        // that left it still owe, paid back by at most a third of what the
        // window allows (the lower budget bound keeps two thirds of a frame's
        // share for every picture in any case).
        const int64_t owed = int64_t{drained} - bits - std::min<int64_t>(history_.carried(), drained / 3);
        // Halving the integer limits leaves headroom for the additions that follow.
        debt = static_cast<int32_t>(std::clamp<int64_t>(owed, INT32_MIN / 2, INT32_MAX / 2));
        const int64_t taken = int64_t{bits} + history_.carried();
        overshoot_ = rvcCRateHistory::OvershootLevel(static_cast<uint32_t>(std::min<int64_t>(taken, UINT32_MAX / 16)),
                                                     drained);
    }
    top = LimitInt(top, 0, 3);
    k = LimitInt(k, 0, 7);
    t = LimitInt(t, 0, 2);
    int64_t f, g;
    // With uneven layer rates the layer weight sets the fair share f, and the debt is spread over
    // the window positions still to come: position 0 takes an eighth of it, position 7 takes the
    // whole rest.
    if (layerWeightMode_ && weightSum_ > 0) {
        f = int64_t{bitRate_} * layerWeights_[t] / weightSum_;
        g = k < 8 ? f + debt / (8 - k) : f;
    } else {
        const int64_t perFrame = static_cast<int64_t>(PerFrame());
        const int64_t w = kRcWindowWeights[top][k];
        int64_t s = 0;
        for (int i = 0; i < 8; ++i) s += kRcWindowWeights[top][i];
        // The eight-picture window is treated as one pot, adjusted by the debt and divided by the
        // weight of this position. In contrast, f is the share without any debt and serves as the
        // centre of the bounds below.
        g = (8 * perFrame + debt) * w / s;
        f = int64_t{temporalPeriod_} * w * perFrame / weightScale_;
    }
    // Stored before the debt and the bounds come in, so that EndPicture can compare an intra
    // picture with what a base-layer picture would normally get.
    if (t == 0) baseBudget_ = static_cast<int32_t>(f);
    // The floor is counted in thirds of the fair share and the ceiling is one and a half times it.
    // With f at 30000 and lowerBound_ at 2, the target stays between 20000 and 45000 however large
    // the debt is.
    const int64_t low = (f / 3) * lowerBound_, high = (3 * f) / 2;
    if (g < low)
        g = low;
    else if (g > high)
        g = high;
    if (g < 1) g = 1;
    return static_cast<int32_t>(g > INT32_MAX ? INT32_MAX : g);
}

// When more than 90 percent is background, only the remaining share of the complexity counts: 4000
// at 95 percent becomes 200 and passes as static under the limit of 256, but not under the
// stricter 102 of the low-complexity setting.
bool rvcCVideoRateCtrl::IsStaticPicture(int32_t c) const {
    const int64_t v = backgroundShare_ <= 90 ? c : int64_t(100 - backgroundShare_) * c / 100;
    return v < (lowComplexity_ ? 102 : 256);
}

// Picks the learned model for a complexity from one row of four classes. An entry with complexity
// 0 has not been learned. The exact class wins, then the learned entry with the nearest
// complexity, then fixed defaults; in that last case *qp is left untouched, so the caller must
// initialise it.
void rvcCVideoRateCtrl::SelectModel(int32_t intra, int32_t c, const ModelEntry* row, rvcRcModel* model,
                                    int8_t* qp) const {
    const ModelEntry& own = row[ComplexityClass(c)];
    if (own.complexity != 0) {
        *model = own.model;
        *qp = static_cast<int8_t>(own.qp);
        return;
    }
    const ModelEntry* best = nullptr;
    int64_t dist = 0;
    for (int i = 0; i < 4; ++i) {
        if (row[i].complexity == 0) continue;
        const int64_t d = std::llabs(int64_t{row[i].complexity} - c);
        if (best == nullptr || d < dist) {
            best = &row[i];
            dist = d;
        }
    }
    if (best != nullptr) {
        *model = best->model;
        *qp = static_cast<int8_t>(best->qp);
    } else {
        *model = intra ? rvcRcModel{4.0, -1.2} : rvcRcModel{0.5, -0.6};
    }
}

// Gets the intra QP either from a table, when no learned model applies, or by solving the learned
// model for the target bits. Each return path sets pictureTarget_ and pictureRemaining_, which the
// slice budgets rely on. StartPicture must have set modelMode_ and intraBudgetFactor_ beforehand.
int32_t rvcCVideoRateCtrl::IntraQp(int32_t tau) {
    const uint64_t perFrame = PerFrame();
    int64_t target = int64_t{intraBudgetFactor_} * static_cast<int64_t>(perFrame);
    // Without a learned model the QP comes from the bits per pixel in units of 1/1024. The intra
    // model is then fitted to that QP's lambda and the target, which gives SetSliceLayout
    // parameters to hand on.
    if (modelMode_ == 0 && complexity_ > 1) {
        const uint64_t pixels = uint64_t(wMbs_ * 16) * uint64_t(hMbs_ * 16);
        const int32_t qp = frameQpCalc_.IntraQpFromTable(pixels, pixels ? perFrame * 1024 / pixels : 0);
        lastIntraLambda_ = LambdaFromQp(qp);
        estimator_.UpdateModel(&intraModel_, lastIntraLambda_, static_cast<int32_t>(target > 1 ? target : 1), W(),
                               Pixels());
        pictureTarget_ = pictureRemaining_ = static_cast<int32_t>(target);
        return qp;
    }
    const int32_t tb = TimeBudget(tau);
    int8_t mq = modelQp_;
    SelectModel(1, complexity_, intraTable_, &intraModel_, &mq);
    modelQp_ = mq;
    double lambda = 0;
    // First tries a budget of two frames' shares. The result is accepted if its QP is no higher
    // than the average of the last base-layer picture; otherwise the larger regular budget is used
    // below.
    if (intraLowQp_ && baseAvgQp_ > 0) {
        target = 2 * static_cast<int64_t>(perFrame);
        if (tau != 0 && 2 * int64_t{tb} > 0 && 2 * int64_t{tb} < 2 * static_cast<int64_t>(perFrame)) target = 2 * int64_t{tb};
        const int32_t q = QpFromModel(intraModel_, static_cast<int32_t>(target > 1 ? target : 1), W(), Pixels(),
                                      lastIntraLambda_, &lambda);
        if (q <= baseAvgQp_) {
            lastIntraLambda_ = lambda;
            pictureTarget_ = pictureRemaining_ = static_cast<int32_t>(target);
            return q;
        }
    }
    // A positive time budget can only lower the target here. Zero or negative values are ignored
    // rather than turned into a target.
    if (tau != 0 && intraBudgetFactor_ != 0) {
        const int64_t t2 = int64_t{intraBudgetFactor_} * tb;
        if (t2 > 0 && t2 < target) target = t2;
    }
    // The target is raised to at least 1 for the solver, while the unmodified value is what gets
    // stored as the picture's target.
    const int32_t q = QpFromModel(intraModel_, static_cast<int32_t>(target > 1 ? target : 1), W(), Pixels(),
                                  lastIntraLambda_, &lambda);
    lastIntraLambda_ = lambda;
    pictureTarget_ = pictureRemaining_ = static_cast<int32_t>(target);
    return q;
}

// Applies the QP rules by picture kind, ending in each path with the limits min_qp and max_qp, so
// nothing before that can push the result outside them. Even a forced QP passes through that last
// step.
uint8_t rvcCVideoRateCtrl::ClampQp(int32_t rangeFlag, int32_t q) {
    const rvcRcQpLimits& l = limits_;
    if (rangeFlag) {
        if (forcedQp_ < 128)
            q = forcedQp_;
        else
            q = LimitInt(q, l.min_intra_qp, l.max_intra_qp);
        return static_cast<uint8_t>(LimitInt(q, l.min_qp, l.max_qp));
    }
    if (intraPicture_) {
        q = LimitInt(q, l.min_intra_qp, l.max_intra_qp);
        return static_cast<uint8_t>(LimitInt(q, l.min_qp, l.max_qp));
    }
    // Fallback pictures skip the window around the reference, because StartPicture already moves
    // their QP in small steps from fallbackQp_.
    if (fallback_) return static_cast<uint8_t>(LimitInt(q, l.min_qp, l.max_qp));
    const int32_t s = l.picture_step;
    // modelQp_ is -1 when no learned entry supplied a QP, and the first window is then skipped.
    // The window around referenceQp_ comes second and so wins where the two disagree. With a
    // reference of 30 and a step of 3 the result lies in 27 to 33, or up to 36 when StartPicture
    // has set window_high to 3.
    if (modelQp_ > 0) q = LimitInt(q, modelQp_ + l.window_low - s, modelQp_ + l.window_high + s);
    q = LimitInt(q, referenceQp_ + l.window_low - s, referenceQp_ + l.window_high + s);
    // Owing 1.2 times what the window allows or more, a picture does not
    // spend its budget's floor on a lower QP than the last picture's: the
    // next costly picture could not climb out of the lowered window, and the
    // skip that the debt asks for stands only at the QP ceiling.
    if (overshoot_ >= 3 && q < referenceQp_) q = referenceQp_;
    return static_cast<uint8_t>(LimitInt(q, l.min_qp, l.max_qp));
}

// Prepares everything the slices read: limits, mode, window position, target and picture QP. The
// order matters, as the limits and the target must be known before ClampQp and the models are
// used, and complexity_ must already describe this picture.
ns_util::rvcResult rvcCVideoRateCtrl::StartPicture(const rvcEncLayerConfig* config, int32_t intra, int32_t hold,
                                                   int32_t type4, int32_t t, uint8_t referenceQp,
                                                   int32_t referenceIdr) {
    if (config == nullptr) return rc_error::kNoStatistics;
    // The model arithmetic runs in floating point after the vector analysis.
    ns_util::rvc_emms();
    StoreCommonSettings(config, intra, hold, referenceQp, referenceIdr);
    const int32_t layers = LimitInt(config->temporal_layer_num, 1, 4);
    ns_util::rvcResult r = 0;
    // The period is a power of two of the layer count, so comparing it detects a change without
    // storing the count. The call restarts the budget window and is avoided otherwise.
    if (temporalPeriod_ != (1 << (layers - 1))) r = SetTemporalLayers(layers);
    if (ns_util::rvcFailed(r)) return r;
    if (config->bitrate != bitRate_) r = SetBitRate(config->bitrate);
    if (ns_util::rvcFailed(r)) return r;
    if (config->temporal_layer_num > 1) {
        bool changed = false;
        for (int i = 0; i < 3; ++i) changed = changed || layerRates_[i] != config->layer_frame_rate[i];
        if (changed) {
            for (int i = 0; i < 3; ++i) layerRates_[i] = config->layer_frame_rate[i];
            ComputeLayerWeights(config);
        }
    }
    if (config->ratectrl_mode != mode_) {
        mode_ = config->ratectrl_mode;
        ApplyMode(mode_);
    }
    // QP limits.
    int32_t mn = config->min_qp_offset == 0 ? 12 + minQpRaise_ : (12 + (config->min_qp_offset & 0xFF)) & 0xFF;
    // Masking to a byte makes negative offsets work: -2 becomes 254, and 36 + 254 = 290 wraps to
    // 34. When min_qp_offset is 0, the lower limit includes minQpRaise_, which DecideSkip may
    // update at the end of a picture.
    int32_t mx = (36 + (config->max_qp_offset & 0xFF)) & 0xFF;
    // Negative overrides mean unset. The maximum can only be lowered and the minimum only raised,
    // and neither crosses the other: with limits 12 and 36, a maximum of 30 and a minimum of 32
    // give 30 for both.
    if (config->max_qp_override >= 0) mx = std::max(mn, std::min(mx, config->max_qp_override));
    if (config->min_qp_override >= 0) mn = std::min(mx, std::max(mn, config->min_qp_override));
    limits_.min_qp = static_cast<uint8_t>(LimitInt(mn, 0, 51));
    limits_.max_qp = static_cast<uint8_t>(LimitInt(mx, limits_.min_qp, 51));
    // Clears the widening that an earlier picture may have requested; the jump handling below sets
    // it again where it is needed.
    limits_.window_low = limits_.window_high = 0;
    const uint32_t flags = config->ratectrl_flags;
    frameSkipping_ = flags & 1u ? 1 : 0;
    lowComplexity_ = flags & 2u ? 1 : 0;
    history_.SetVirtualClock((flags & 4u) != 0);
    highSkip_ = flags & 8u ? 1 : 0;
    intraLowQp_ = flags & 16u ? 1 : 0;
    lowerBound_ = config->min_budget_thirds;
    skipThreshold_ = lowComplexity_ ? 4 : 2;
    // A held picture has its settings refreshed but gets no new target or QP here, and the window
    // and models do not advance.
    if (hold) return 0;
    modelQp_ = -1;
    // Frame rate.
    uint32_t rate = type4 ? 0 : static_cast<uint32_t>(history_.EstimateFrameRate());
    // Without an estimate from the history the configured rate is used, capped by max_frame_rate.
    // If both lead to 0, SetFrameRate fails and the picture is not started.
    if (type4 || rate == 0) {
        const float f = config->frame_rate * 1024.0f;
        const auto configured = f >= 1.0f ? static_cast<uint32_t>(f < 4294967040.0f ? f : 4294967040.0f) : 0u;
        rate = config->max_frame_rate < configured ? config->max_frame_rate : configured;
    }
    if (rate != frameRate_) {
        r = SetFrameRate(rate);
        if (ns_util::rvcFailed(r)) return r;
    }
    // Estimator steps.
    const double m = intra ? 4.0 : 1.0;
    // Bits per pixel of an average frame. At 1000000 bits per second, 30 fps and 921600 pixels
    // this is about 0.036, which selects steps of 0.05 and 0.025, or 0.2 and 0.1 for an intra
    // picture.
    const double bpp = Pixels() > 0 ? double(bitRate_) * 1024.0 / frameRate_ / Pixels() : 0.0;
    // The steps are left alone while both inputs stay within one percent of the values they were
    // last computed for, so small changes in the estimated frame rate do not keep altering them.
    if (!(bpp >= 0.99 * lastBpp_ && bpp <= 1.01 * lastBpp_ && m >= 0.99 * lastMult_ && m <= 1.01 * lastMult_)) {
        lastBpp_ = bpp;
        lastMult_ = m;
        double a = 0.2, b = 0.1;
        if (bpp < 0.03)
            a = 0.025, b = 0.0125;
        else if (bpp < 0.08)
            a = 0.05, b = 0.025;
        else if (bpp < 0.2)
            a = 0.1, b = 0.05;
        estimator_.SetSteps(a * m, b * m);
    }
    jump_ = 0;
    fallback_ = 0;
    type4_ = type4;
    if (intra) {
        // An intra model counts as learned only after an earlier intra picture. intraBegun_ is
        // incremented further down, so the first one still sees 0 here and takes the table path in
        // IntraQp if its complexity is known.
        modelMode_ = intraBegun_ > 0 && complexity_ > 1 ? 1 : 0;
        fallbackOvershoot_ = 0;
    } else if (type4 || IsStaticPicture(complexity_)) {
        // Static and type4 pictures do not use the model: their QP follows the fallback steps, and
        // EndPicture does not store their results in the tables. fallbackOvershoot_ is kept here,
        // so that a run of such pictures reacts to the previous one.
        modelMode_ = 0;
        fallback_ = 1;
    } else {
        modelMode_ = 1;
        fallbackOvershoot_ = 0;
    }
    // Budget window.
    if (!type4) {
        // The window has eight positions, 0 to 7, which index the weights in PredictedTarget. An
        // intra picture, a requested reset or a completed window starts it again.
        if (intra || config->window_reset == 1 || windowPos_ >= 7) {
            windowPos_ = 0;
            windowPhase_ = 0;
        } else if (t >= 1) {
            windowPos_ += 1;
        } else {
            // Counts base-layer pictures within the window. With a period of 4 the cycle is 2: one
            // base picture sits at position 0, the next at 4, and the one after restarts the
            // window. If upper-layer pictures were missing, the restart still falls on a base
            // picture.
            const int32_t cycle = 8 / (temporalPeriod_ ? temporalPeriod_ : 1);
            windowPhase_ = cycle > 0 ? (windowPhase_ + 1) % cycle : 0;
            if (windowPhase_ != 0) {
                windowPos_ += 1;
            } else {
                windowPos_ = 0;
                windowPhase_ = 0;
            }
        }
    }
    if (intra) {
        intraBegun_ += 1;
        intraBudgetFactor_ = 3;
        // An intra picture normally gets three frames' shares. The configured number replaces it
        // when earlier pictures overspent clearly or the low-QP setting is on.
        if (config->intra_budget_frames != 0 &&
            ((overshoot_ >= 2 && config->picture_wp_flag != 1) || intraLowQp_))
            intraBudgetFactor_ = static_cast<uint8_t>(config->intra_budget_frames);
        const int32_t e = config->picture_wp_flag == 1 ? 0 : config->intra_max_qp_extra;
        limits_.min_intra_qp = 24;
        limits_.max_intra_qp = static_cast<uint8_t>(LimitInt(e + 33 + config->intra_qp_offset, 0, 51));
        int32_t q = IntraQp(config->time_budget_factor);
        // Past overspending raises the intra QP in proportion to its level. With an extra of 7, no
        // offset and a level of 2, the addition is 7 * 2 / 3, cut to 4. The level stems from the
        // last PredictedTarget call, as intra pictures do not call it.
        if (overshoot_ > 0) {
            const int32_t eb = e & 0xFF;
            const int32_t o = modelMode_ == 0 ? (uint8_t(config->intra_qp_offset)) : 0;
            q = (q + static_cast<int32_t>((eb + o) * (overshoot_ / 3.0))) & 0xFF;
        }
        pictureQp_ = ClampQp(rangeMode_, q);
        // Without a learned model there is no meaningful reference yet, so this QP becomes the
        // centre for the following predicted pictures.
        if (modelMode_ == 0) referenceQp_ = pictureQp_;
    } else {
        int32_t target = PredictedTarget(topTemporalLayer_, t, windowPos_);
        // A time budget can shrink the target but not enlarge it, and a result of zero or less is
        // ignored.
        if (config->time_budget_factor > 0) {
            const int32_t tb = TimeBudget(config->time_budget_factor);
            if (tb > 0 && tb < target) target = tb;
        }
        pictureTarget_ = pictureRemaining_ = target;
        const int32_t layer = LimitInt(t, 0, 3);
        if (modelMode_) {
            int32_t q;
            // The first predicted picture of a layer has no learned lambda. Its QP is derived from
            // the reference, and the model is fitted so that the corresponding lambda meets the
            // target.
            const bool first = predCount_[layer] == 0;
            if (first) {
                predCount_[layer] = 1;
                q = frameQpCalc_.LayerStartQp(topTemporalLayer_ > 0 ? 1 : 0, t > 0 ? t : 0, referenceQp_);
                lastPredLambda_ = LambdaFromQp(q);
                estimator_.UpdateModel(&predModel_, lastPredLambda_, target > 1 ? target : 1, W(), Pixels());
            } else {
                const int32_t cls = ComplexityClass(complexity_);
                int32_t row = -1;
                // If this complexity class has been learned for the layer, its own row is used.
                // Otherwise the closest layer with any learned entry is taken, marked by the flag
                // in element 0 of its row; on equal distance the lower layer wins because the
                // comparison is strict.
                if (predTable_[layer][cls].complexity != 0) {
                    row = layer;
                } else {
                    int32_t bestDist = 99;
                    for (int32_t l = 0; l < 4; ++l)
                        if (predTable_[l][0].flag && std::abs(l - layer) < bestDist) {
                            bestDist = std::abs(l - layer);
                            row = l;
                        }
                }
                int8_t mq = modelQp_;
                if (row >= 0)
                    SelectModel(0, complexity_, predTable_[row], &predModel_, &mq);
                else
                    predModel_ = {0.5, -0.6};
                modelQp_ = mq;
                double lambda = 0;
                q = QpFromModel(predModel_, target > 1 ? target : 1, W(), Pixels(), lastPredLambda_, &lambda);
                lastPredLambda_ = lambda;
            }
            // A demand far above the reference opens the window upwards. With a step of 3 and a
            // reference of 28, a wanted QP of 35 differs by 7, more than 6, so ClampQp may go to
            // 28 + 3 + 3 = 34 instead of 31. jump_ also makes SetSliceLayout widen the unit
            // calculators' window.
            if (first || q - referenceQp_ > limits_.picture_step + 3) {
                limits_.window_low = 0;
                limits_.window_high = 3;
                jump_ = 1;
            }
            pictureQp_ = ClampQp(rangeMode_, q);
        } else {
            int32_t q = fallbackQp_;
            // After a fallback picture that met its target, the QP falls by 3 down to a floor of
            // 18: 30, 27, 24, 21, 18. After one that overran, it stays where it is, or rises to
            // 18.
            if (fallbackOvershoot_)
                q = q > 18 ? q : 18;
            else
                q = q > 21 ? q - 3 : 18;
            pictureQp_ = fallbackQp_ = ClampQp(rangeMode_, q);
        }
    }
    // Computed once per picture so that the row plans, which may run concurrently, can copy it
    // instead of calling ClampQp. It matches the raised QP that SliceMbQp uses.
    fallbackOverrunQp_ = ClampQp(rangeMode_, std::max(pictureQp_ + 9, 18));
    // Updated last because TimeBudget measures from this value; setting it earlier would make the
    // current picture's time budget start from itself.
    lastPictureTime_ = history_.Clock();
    lastMbQp_ = pictureQp_;
    return 0;
}

// ---- Slices ----------------------------------------------------------------------

namespace {
template <typename T>
T* SliceArray(int32_t count, uint32_t site, int32_t owner) {
    return static_cast<T*>(
        ns_util::rvcAlignedCalloc(sizeof(T) * static_cast<size_t>(count), ns_util::rvcTag(site, uint32_t(owner))));
}
}  // namespace

// Base state comes first, then the arrays of this class. Any failed allocation releases everything
// again, so the caller sees either a complete set or none.
ns_util::rvcResult rvcCVideoRateCtrl::AllocSliceState(int32_t count) {
    ns_util::rvcResult r = rvcCRateCtrlBase::AllocSliceState(count);
    if (ns_util::rvcFailed(r) || count <= 0) return r;
    sliceMbs_ = SliceArray<int32_t>(count, 0x75C, instanceId_);
    sliceTarget_ = SliceArray<int32_t>(count, 0x75F, instanceId_);
    sliceRemaining_ = SliceArray<int32_t>(count, 0x762, instanceId_);
    // The trailing parentheses set all pointers to null. FreeSliceState can then delete every
    // element even if creation stopped partway.
    measurers_ = new (std::nothrow) rvcCSliceBuInfo*[static_cast<size_t>(count)]();
    calcs_ = new (std::nothrow) rvcCBuQpCalcNew*[static_cast<size_t>(count)]();
    sliceBudget_ = SliceArray<rvcRcUnitRecord>(count, 0x774, instanceId_);
    sliceComplexity_ = SliceArray<uint32_t>(count, 0x777, instanceId_);
    qpSum_ = SliceArray<uint64_t>(count, 0x77A, instanceId_);
    mbCoded_ = SliceArray<uint64_t>(count, 0x77B, instanceId_);
    bool ok = sliceMbs_ != nullptr && sliceTarget_ != nullptr && sliceRemaining_ != nullptr && measurers_ != nullptr &&
              calcs_ != nullptr && sliceBudget_ != nullptr && sliceComplexity_ != nullptr && qpSum_ != nullptr &&
              mbCoded_ != nullptr;
    for (int32_t i = 0; ok && i < count; ++i) {
        measurers_[i] = new (std::nothrow) rvcCSliceBuInfo(instanceId_);
        calcs_[i] = new (std::nothrow) rvcCBuQpCalcNew(instanceId_, &limits_);
        ok = measurers_[i] != nullptr && calcs_[i] != nullptr;
    }
    if (!ok) {
        FreeSliceState();
        return rc_error::kSliceStateMemory;
    }
    for (int32_t i = 0; i < count; ++i) calcs_[i]->SetUnitSize(buSize_);
    return 0;
}

// Can run on partly built state and can run twice, since pointers are checked or nulled. The base
// release comes last because the loop above it still needs sliceCapacity_.
void rvcCVideoRateCtrl::FreeSliceState() {
    // The capacity is the base's; the arrays were allocated (or failed) for it.
    for (int32_t i = 0; i < sliceCapacity_; ++i) {
        if (measurers_ != nullptr) delete measurers_[i];
        if (calcs_ != nullptr) delete calcs_[i];
    }
    delete[] measurers_;
    delete[] calcs_;
    measurers_ = nullptr;
    calcs_ = nullptr;
    for (void* p : {static_cast<void*>(sliceMbs_), static_cast<void*>(sliceTarget_),
                    static_cast<void*>(sliceRemaining_), static_cast<void*>(sliceBudget_),
                    static_cast<void*>(sliceComplexity_), static_cast<void*>(qpSum_), static_cast<void*>(mbCoded_)})
        ns_util::rvcAlignedFree(p);
    sliceMbs_ = sliceTarget_ = sliceRemaining_ = nullptr;
    sliceBudget_ = nullptr;
    sliceComplexity_ = nullptr;
    qpSum_ = mbCoded_ = nullptr;
    rvcCRateCtrlBase::FreeSliceState();
}

// Expected after StartPicture, whose target, QP and models it distributes. Storage grows when
// needed and is not shrunk. The layout pointer is kept and read again in StartSlice, so it must
// remain valid until then.
ns_util::rvcResult rvcCVideoRateCtrl::SetSliceLayout(int32_t n, const ns_util::rvcCPairList* layout) {
    sliceLayout_ = layout;
    if (n > sliceCapacity_) {
        FreeSliceState();
        const ns_util::rvcResult r = AllocSliceState(n);
        if (ns_util::rvcFailed(r)) return r;
    }
    slicesInUse_ = n;
    // Pairs hold the first and last macroblock, both inclusive. Without a layout entry, slice 0
    // covers the whole picture and further slices start at mbs_, which gives them a length of
    // zero.
    auto firstOf = [&](int32_t i) -> int32_t {
        if (layout != nullptr && i < static_cast<int32_t>(layout->pairs().size()))
            return static_cast<int32_t>(layout->pairs()[size_t(i)].first);
        return i == 0 ? 0 : mbs_;
    };
    auto lastOf = [&](int32_t i) -> int32_t {
        if (layout != nullptr && i < static_cast<int32_t>(layout->pairs().size()))
            return static_cast<int32_t>(layout->pairs()[size_t(i)].second);
        return mbs_ - 1;
    };
    for (int32_t i = 0; i < n; ++i) {
        rvcCBuQpCalcNew& c = *calcs_[i];
        c.SetPictureType(intraPicture_);
        c.SetUnitSize(buSize_);
        qpSum_[i] = mbCoded_[i] = 0;
        sliceTarget_[i] = 0;
        if (intraPicture_) {
            c.SetWideWindow();
            c.SetPictureLambda(lastIntraLambda_);
            c.SetModel(intraModel_.alpha, intraModel_.beta);
            c.SetOverrunEscape(0);
        } else {
            c.SetPictureLambda(lastPredLambda_);
            c.SetReferenceQp(referenceQp_);
            c.SetModel(predModel_.alpha, predModel_.beta);
            c.SetOverrunEscape(referencePictureIdr_ || int8_t(referencePictureQp_) > modelQp_ || hold_ || fallback_);
            if (jump_) c.SetWideWindow();
        }
        c.SetGridOrigin(firstOf(i));
    }
    // Measured complexities serve the model only; the other modes divide the target by macroblock
    // count in StartSlice.
    if (!modelMode_ || hold_) return 0;
    ns_util::rvc_emms();
    for (int32_t i = 0; i < n; ++i) {
        const int32_t first = firstOf(i), last = lastOf(i);
        sliceMbs_[i] = last - first + 1;
        sliceBudget_[i].mbNum = sliceMbs_[i];
        rvcCSliceBuInfo& info = *measurers_[i];
        info.SetPictureType(intraPicture_);
        info.SetStatistics(pictureStats_);
        const ns_util::rvcResult r = info.Measure(first, last, buSize_ > 0 ? buSize_ : 1);
        if (ns_util::rvcFailed(r)) return r;
        sliceComplexity_[i] = static_cast<uint32_t>(info.average());
    }
    // A single slice takes the whole target. Several slices share it according to their measured
    // complexity, using the model and lambda that belong to the picture type.
    if (n == 1)
        sliceBudget_[0].target = pictureTarget_;
    else
        AllocateBudget(rvcBudgetLevel::Slice, sliceBudget_, intraPicture_ ? intraModel_ : predModel_, sliceComplexity_,
                       n, pictureTarget_, intraPicture_ ? lastIntraLambda_ : lastPredLambda_, complexity_);
    return 0;
}

ns_util::rvcResult rvcCVideoRateCtrl::StartSlice(int32_t, int32_t i, int32_t first, int32_t last,
                                                 const ns_base::rvcCEncBitstream* writer) {
    if (!SliceOk(i) || i >= slicesInUse_) return rc_error::kSliceIndex;
    // Recorded even for a held picture, because EndSlice subtracts it to get the slice size before
    // it checks hold_.
    sliceStart_[i] = static_cast<int32_t>(Position(writer));
    if (hold_) return 0;
    const int32_t m = last - first + 1;
    sliceMbs_[i] = m;
    int32_t& target = sliceTarget_[i];
    const int32_t mbs = mbs_ > 0 ? mbs_ : 1;
    const int32_t rem = pictureRemaining_;
    // Splits what is left of the picture by macroblocks: with 20000 bits left, 1800 macroblocks to
    // go and 900 in this slice, the share is 10000. The divisor is kept at 1 or more.
    auto share = [&](int64_t remaining) -> int32_t {
        const int32_t left = mbs_ - first > 0 ? mbs_ - first : 1;
        return static_cast<int32_t>(remaining * m / left);
    };
    if (modelMode_) {
        ns_util::rvc_emms();
        // With several slices the planned budget is used unchanged. Adjusting it to the bits left
        // would depend on which slices had finished, and EndSlice does not maintain
        // pictureRemaining_ in that case.
        if (sliceCount_ > 1 || slicesInUse_ > 1) {
            target = static_cast<int32_t>(sliceBudget_[i].target);
        } else if (rem < 0 && fallback_) {
            target = 0;
        } else {
            // Rescales the planned budget to the bits still left in the picture, but limits the
            // correction to between half and twice the plan. A plan of 40000 thus stays within
            // 20000 and 80000 even if the picture has already overspent.
            double total = 0;
            for (int32_t k = i; k < slicesInUse_; ++k) total += sliceBudget_[k].target;
            if (std::fabs(total) > 0.01) {
                const double rec = sliceBudget_[i].target;
                const auto t = static_cast<int32_t>(rem * rec / total);
                const auto lo = static_cast<int32_t>(rec / 2), hi = static_cast<int32_t>(2 * rec);
                target = t < lo ? lo : (t > hi ? hi : t);
            } else {
                target = rem < 0 ? static_cast<int32_t>(int64_t{pictureTarget_} * m / mbs / 2) : share(rem);
            }
        }
        sliceRemaining_[i] = target;
        const int32_t layoutFirst = sliceLayout_ != nullptr && i < static_cast<int32_t>(sliceLayout_->pairs().size())
                                        ? static_cast<int32_t>(sliceLayout_->pairs()[size_t(i)].first)
                                        : first;
        // If the slice begins elsewhere than the layout planned, the calculator receives just the
        // matching part of the target. The second test keeps the divisor from being zero.
        if (layoutFirst != first && last != layoutFirst)
            target = static_cast<int32_t>(int64_t{m} * target / (last - layoutFirst));
        rvcCBuQpCalcNew& c = *calcs_[i];
        // The unit complexities come from the measurement in SetSliceLayout. The calculator gets
        // them and its unit grid before the budget is handed out.
        c.SetUnitComplexities(measurers_[i]->units());
        c.SetPictureComplexity(complexity_);
        c.SetEndsPicture(last == mbs_ - 1 ? 1 : 0);
        const ns_util::rvcResult r = c.SetupSlice(first, last, buSize_ > 0 ? buSize_ : 1);
        if (ns_util::rvcFailed(r)) return r;
        c.StartSliceBudget(target);
        c.SetPictureQp(pictureQp_);
        return 0;
    }
    // Without the model the target goes by macroblock count. In an overspent single-slice picture
    // the slice still gets half its normal share, or 0 in fallback mode, which makes SliceMbQp use
    // the raised QP from the first macroblock.
    if (sliceCount_ > 1 || slicesInUse_ > 1)
        target = static_cast<int32_t>(int64_t{pictureTarget_} * m / mbs);
    else if (rem < 0)
        target = fallback_ ? 0 : static_cast<int32_t>(int64_t{pictureTarget_} * m / mbs / 2);
    else
        target = share(rem);
    sliceRemaining_[i] = target;
    return 0;
}

ns_util::rvcResult rvcCVideoRateCtrl::EndSlice(int32_t, int32_t i, const ns_base::rvcCEncBitstream* writer) {
    if (!SliceOk(i) || i >= slicesInUse_) return rc_error::kSliceIndex;
    sliceSize_[i] = static_cast<int32_t>(Position(writer)) - sliceStart_[i];
    if (hold_) return 0;
    // Kept for single-slice pictures only, as concurrent slices would otherwise modify the same
    // member.
    if (slicesInUse_ == 1) pictureRemaining_ -= sliceSize_[i];
    // Without unit records the picture QP times the coded macroblocks stands in for the QP sum
    // that EndPicture averages.
    if (!modelMode_) qpSum_[i] = uint64_t{pictureQp_} * mbCoded_[i];
    return 0;
}

ns_util::rvcResult rvcCVideoRateCtrl::GetMbQpWpp(int32_t i, int32_t mb, uint8_t* qp,
                                                 const ns_base::rvcCEncBitstream* writer) {
    const ns_util::rvcResult r = SliceMbQp(i, mb, qp, writer);
    if (r == 0 && !hold_) lastMbQp_ = *qp;
    return r;
}

// Shared by both QP queries. It notes the bit position before the macroblock, from which
// UpdateMbWpp gets the macroblock's size, so each query has to precede its update.
ns_util::rvcResult rvcCVideoRateCtrl::SliceMbQp(int32_t i, int32_t mb, uint8_t* qp,
                                                const ns_base::rvcCEncBitstream* writer) {
    if (!SliceOk(i) || i >= slicesInUse_ || qp == nullptr) return rc_error::kSliceIndex;
    mbStart_[i] = static_cast<int32_t>(Position(writer));
    if (hold_) {
        *qp = pictureQp_;
        return 0;
    }
    // In fallback mode the picture QP holds while the slice has bits left. Once the remainder
    // reaches zero, the QP goes up by 9, within the picture limits.
    if (fallback_)
        *qp = sliceRemaining_[i] > 0 ? pictureQp_ : ClampQp(rangeMode_, std::max(pictureQp_ + 9, 18));
    else if (modelMode_)
        *qp = calcs_[i]->BuQp(mb);
    else
        *qp = pictureQp_;
    return 0;
}

ns_util::rvcResult rvcCVideoRateCtrl::GetMbQp(int32_t i, int32_t mb, uint8_t* qp,
                                              const ns_base::rvcCEncBitstream* writer) {
    if (pictureQpOnly_) {
        if (qp != nullptr) *qp = lastMbQp_;
        return 0;
    }
    // Slices run concurrently: only the wavefront form keeps the last QP.
    return SliceMbQp(i, mb, qp, writer);
}

// Plans a row without changing any state. It uses the bits of rows more than kWppRowLag above, and
// returns kRowsUnknown if those are not all available, so the result does not depend on how far
// other rows have progressed.
ns_util::rvcResult rvcCVideoRateCtrl::PlanRowWpp(int32_t i, int32_t rowFirstMb, int32_t row, int32_t rowMbs,
                                                 const int32_t* rowBits, int32_t knownRows, rvcRcRowUnit* out) const {
    if (!SliceOk(i) || i >= slicesInUse_ || out == nullptr || row < 0 || rowMbs < 1) return rc_error::kSliceIndex;
    *out = rvcRcRowUnit{};
    out->qp = pictureQp_;
    if (pictureQpOnly_ || hold_) return 0;
    // The bits of the slice's first n rows.
    auto spentBefore = [&](int32_t n) -> int64_t {
        int64_t sum = 0;
        for (int32_t k = 0; k < n; ++k) sum += rowBits[k];
        return sum;
    };
    if (fallback_) {
        // The row's own lag: the slice's target against the rows well above it.
        const int32_t n = std::max(0, row - kWppRowLag);
        if (knownRows < n || (n > 0 && rowBits == nullptr)) return rc_error::kRowsUnknown;
        // Starts from the slice's fixed target rather than sliceRemaining_, which changes as rows
        // are accounted. RowMbQpWpp then subtracts the row's own bits and switches to escapeQp at
        // zero.
        out->remaining = static_cast<int32_t>(sliceTarget_[i] - spentBefore(n));
        out->escape = 1;
        out->escapeQp = fallbackOverrunQp_;
        return 0;
    }
    if (!modelMode_) return 0;
    const rvcCBuQpCalcNew& c = *calcs_[i];
    // With units of 160 macroblocks and rows of 80, a unit has 2 rows, so row 5 belongs to the
    // third unit and three entries are filled. The last covers the rows before row 4, less the
    // lag.
    const int32_t unitRows = std::max(1, c.unit_size() / rowMbs);
    const int32_t unitsToRow = row / unitRows + 1;
    // spent[k]: the bits before unit k of the slice, from the rows more than
    // kWppRowLag rows above its first row.
    std::vector<int32_t> spent(static_cast<size_t>(unitsToRow), 0);
    for (int32_t k = 0; k < unitsToRow; ++k) {
        const int32_t n = std::max(0, k * unitRows - kWppRowLag);
        if (knownRows < n || (n > 0 && rowBits == nullptr)) return rc_error::kRowsUnknown;
        spent[size_t(k)] = static_cast<int32_t>(spentBefore(n));
    }
    return c.PlanRowUnit(rowFirstMb, spent.data(), out);
}

uint8_t rvcCVideoRateCtrl::RowMbQpWpp(int32_t i, const rvcRcRowUnit& row, int32_t rowMbs, int32_t rowBits) const {
    // Rows planned without the model need no slice state: the row's own bits against its remainder
    // decide between the two prepared QPs.
    if (!row.model) return row.escape && row.remaining - rowBits <= 0 ? row.escapeQp : row.qp;
    if (!SliceOk(i) || i >= slicesInUse_) return row.qp;
    return calcs_[i]->RowMbQp(row, rowMbs, rowBits);
}

// Books a finished row in one step, doing for rows what UpdateMbWpp does per macroblock. The bits
// and macroblock counts end up in the same members, so EndSlice and EndPicture treat both ways
// alike.
ns_util::rvcResult rvcCVideoRateCtrl::AccountRowWpp(int32_t i, const rvcRcRowUnit& row, int32_t rowMbs, int32_t bits) {
    if (!SliceOk(i) || i >= slicesInUse_) return rc_error::kSliceIndex;
    if (hold_) return 0;
    sliceRemaining_[i] -= bits;
    mbCoded_[i] += static_cast<uint64_t>(rowMbs);
    if (modelMode_ && row.model) calcs_[i]->AccountUnit(row, bits, rowMbs);
    return 0;
}

ns_util::rvcResult rvcCVideoRateCtrl::UpdateMbWpp(int32_t, int32_t i, int32_t, uint8_t qp,
                                                  const ns_base::rvcCEncBitstream* writer) {
    if (!SliceOk(i) || i >= slicesInUse_) return rc_error::kSliceIndex;
    // Depends on the position stored by the preceding QP query for this slice; with a stale start
    // the size, and through it the remaining budget, would be wrong.
    mbSize_[i] = static_cast<int32_t>(Position(writer)) - mbStart_[i];
    if (hold_) return 0;
    sliceRemaining_[i] -= mbSize_[i];
    if (modelMode_) calcs_[i]->Update(mbSize_[i], qp);
    mbCoded_[i] += 1;
    return 0;
}

ns_util::rvcResult rvcCVideoRateCtrl::UpdateMb(int32_t sliceType, int32_t i, int32_t mb, uint8_t qp,
                                               const ns_base::rvcCEncBitstream* writer) {
    if (pictureQpOnly_) return 0;
    return UpdateMbWpp(sliceType, i, mb, qp, writer);
}

// Reads windowPos_ in the low-complexity case, so StartPicture has to advance the window before it
// asks for a time budget.
int32_t rvcCVideoRateCtrl::TimeBudget(int32_t k) const {
    const int32_t b = history_.TimeBudget(k, lastPictureTime_, bitRate_);
    if (!lowComplexity_) return b;
    const int32_t top = LimitInt(topTemporalLayer_, 0, 3), p = LimitInt(windowPos_, 0, 7);
    return rvcCRateHistory::LowComplexityBudget(b, PerFrame(), kRcWindowWeights[top][p], temporalPeriod_);
}

// ---- After the picture -------------------------------------------------------------

ns_util::rvcResult rvcCVideoRateCtrl::EndPicture(int32_t t, int32_t bits, int32_t* skipCount, int32_t* budgetFlag) {
    // Closes the loop: records the bits, averages QP and lambda, updates model and tables, then
    // decides on skipping. It has to run after the slices have ended, since it reads their sums
    // and unit records.
    ns_util::rvc_emms();
    if (budgetFlag != nullptr) *budgetFlag = 0;
    if (skipCount != nullptr) *skipCount = 0;
    lastPictureSize_ = bits;
    if (hold_) {
        // A held picture still takes up one frame of virtual time, but leaves the history, models
        // and reference QP unchanged.
        history_.AdvanceVirtualClock(configuredFrameRate_, 1);
        return 0;
    }
    if (!type4_) {
        // A static picture that used less than a fifth of its target has its time removed from the
        // history. The check for an empty list guards the removal.
        if (bits < pictureTarget_ / 5 && IsStaticPicture(complexity_) && !history_.frame_times().empty())
            history_.DropNewestFrameTime();
        if (pictureTarget_ != 0) history_.RecordPicture(bits, bitRate_, spanUs_, static_cast<int64_t>(PerFrame()));
    }
    const int32_t mbs = mbs_ > 0 ? mbs_ : 0;
    uint64_t qpTotal = 0;
    for (int32_t i = 0; i < slicesInUse_ && calcs_ != nullptr; ++i) qpTotal += qpSum_[i];
    int32_t avg = mbs > 0 ? static_cast<int32_t>(qpTotal / uint64_t(mbs)) : 28;
    avg = LimitInt(avg, limits_.min_qp, limits_.max_qp);
    if (modelMode_) {
        // Averages over units rather than macroblocks, so a short last unit weighs as much as a
        // full one. Adding n / 2 rounds to nearest: unit means of 28, 29 and 29 sum to 86, and 87
        // / 3 gives 29.
        int64_t sum = 0, n = 0;
        double logSum = 0;
        int64_t lambdaUnits = 0;
        for (int32_t i = 0; i < slicesInUse_ && calcs_ != nullptr; ++i) {
            const rvcCBuQpCalcNew& c = *calcs_[i];
            for (int32_t u = 0; u < c.records_in_use(); ++u) {
                const rvcRcUnitRecord& r = c.records()[u];
                if (r.qpSum >= 0 && r.count != 0) {
                    sum += r.qpSum / r.count;
                    ++n;
                }
                if (r.lambdaSum > 1e-6 && r.count >= 1) {
                    logSum += std::log(r.lambdaSum / r.count);
                    ++lambdaUnits;
                }
            }
        }
        avg = n > 0 ? static_cast<int32_t>((sum + n / 2) / n) : 28;
        avg = LimitInt(avg, limits_.min_qp, limits_.max_qp);
        // This average becomes the centre of the next predicted picture's window in ClampQp and
        // the starting point for a following fallback picture.
        referenceQp_ = fallbackQp_ = static_cast<uint8_t>(avg);
        // A geometric mean, as the logarithms are averaged: lambdas of 50 and 200 give about 100,
        // where a plain mean would give 125. Without any usable unit the value is -1.
        const double lambda = lambdaUnits > 0 ? std::pow(2.7183, logSum / double(lambdaUnits)) : -1.0;
        if (intraPicture_)
            lastIntraLambda_ = lambda;
        else
            lastPredLambda_ = lambda;
        estimator_.UpdateModel(intraPicture_ ? &intraModel_ : &predModel_, lambda, bits > 1 ? bits : 1, W(),
                               Pixels());
    } else {
        if (!fallback_) referenceQp_ = fallbackQp_ = pictureQp_;
        if (intraPicture_ && complexity_ > 1)
            estimator_.UpdateModel(&intraModel_, lastIntraLambda_, bits > 1 ? bits : 1, W(), Pixels());
    }
    // The two branches feed different paths: a fallback picture reports merely whether it overran,
    // which decides the next fallback step, while other pictures enter the learned tables.
    if (fallback_) {
        fallbackOvershoot_ = bits > pictureTarget_ ? 1 : 0;
    } else {
        if (t == 0) baseAvgQp_ = static_cast<int8_t>(avg);
        ModelEntry* e;
        const int32_t cls = ComplexityClass(complexity_);
        if (intraPicture_) {
            e = &intraTable_[cls];
            e->flag = 1;
        } else {
            const int32_t layer = LimitInt(t, 0, 4);
            predTable_[layer][0].flag = 1;
            e = &predTable_[layer][cls];
        }
        e->model = intraPicture_ ? intraModel_ : predModel_;
        e->qp = referenceQp_;
        // The first value is taken as it is; later ones count for a fifth, so 1000 followed by
        // 2000 gives 1200. A result of 0 is stored as 1, because SelectModel reads 0 as an entry
        // not yet learned.
        e->complexity = e->complexity == 0 ? complexity_ : (complexity_ + 4 * e->complexity) / 5;
        if (e->complexity == 0) e->complexity = 1;
    }
    // Besides the number of pictures to skip, this call can change minQpRaise_, which StartPicture
    // adds to the lower QP limit.
    const int32_t skip = history_.DecideSkip(static_cast<uint8_t>(avg), frameSkipping_ != 0, bitRate_, frameRate_,
                                             skipThreshold_, highSkip_ != 0, &minQpRaise_);
    if (skipCount != nullptr) *skipCount = skip;
    lastAverageQp_ = static_cast<uint8_t>(avg);
    // Virtual time moves on by this picture and the skipped ones, so a skip of 2 advances it by 3
    // frames.
    history_.AdvanceVirtualClock(configuredFrameRate_, skip + 1);
    // Set to 1 when an intra picture fitted into the undisturbed budget of a base-layer picture.
    // Before any such budget exists, the flag stays 0.
    if (intraPicture_ && baseBudget_ >= 1 && budgetFlag != nullptr) *budgetFlag = bits <= baseBudget_ ? 1 : 0;
    return 0;
}

}  // namespace ns_avc
