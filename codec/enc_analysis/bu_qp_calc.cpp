/*
 * Turns picture statistics into one complexity per run of macroblocks, then turns a slice's bit
 * budget into a QP for each such unit. Complexities and records are indexed by unit number counted
 * from the grid origin. SetupSlice lays out the records, StartSliceBudget fills the budget, and
 * then BuQp and Update alternate for each macroblock, so that the bits booked by one steer the
 * next answer of the other. Rows coded out of order use PlanRowUnit and RowMbQp instead, which
 * change no member, and AccountUnit books their results later. Both routes share PlanUnit and the
 * clamps, which is why those take the current QP and remaining bits as arguments.
 */
#include "codec/enc_analysis/bu_qp_calc.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_instructions.h"

namespace ns_avc {

namespace {
// Comparisons with NaN are false, so a NaN passes through unchanged; PlanUnit catches it
// afterwards.
double Limit(double x, double a, double b) { return x < a ? a : (x > b ? b : x); }
// The lower bound is tested first, so it wins for a value below it even if the bounds cross.
int32_t LimitInt(int32_t x, int32_t a, int32_t b) { return x < a ? a : (x > b ? b : x); }
}  // namespace

// ---- Unit complexities ---------------------------------------------------------

rvcCSliceBuInfo::~rvcCSliceBuInfo() { ns_util::rvcAlignedFree(units_); }

// Uses unitSize_, so Measure stores that first. The range is inclusive and last < first gives no
// units.
ns_util::rvcResult rvcCSliceBuInfo::Resize(int32_t first, int32_t last) {
    first_ = first;
    last_ = last;
    mbCount_ = last - first + 1 > 0 ? last - first + 1 : 0;
    // Rounds up so that a short last unit is counted: 100 macroblocks in units of 30 give (99 +
    // 30) / 30 = 4.
    unitCount_ = mbCount_ > 0 ? (mbCount_ - 1 + unitSize_) / unitSize_ : 0;
    if (unitCount_ > unitCapacity_) {
        // The old values need not be kept, because Measure rewrites every unit after a resize.
        ns_util::rvcAlignedFree(units_);
        units_ = static_cast<uint32_t*>(ns_util::rvcAlignedMalloc(sizeof(uint32_t) * size_t(unitCount_),
                                                                  ns_util::rvcTag(0x9D8, uint32_t(instanceId_))));
        // With capacity and count back at zero, the next call allocates again and nobody walks a
        // null array.
        if (units_ == nullptr) {
            unitCapacity_ = 0;
            unitCount_ = 0;
            return bu_error::kUnitArray;
        }
        unitCapacity_ = unitCount_;
    }
    return 0;
}

ns_util::rvcResult rvcCSliceBuInfo::Measure(int32_t first, int32_t last, int32_t unitSize) {
    unitSize_ = unitSize > 0 ? unitSize : 1;
    const ns_util::rvcResult r = Resize(first, last);
    if (ns_util::rvcFailed(r)) return r;
    // The average stays 1 for an empty range.
    average_ = 1;
    if (unitCount_ == 0) return 0;
    if (!intra_) {
        // Predicted pictures: complexity is the SAD per luma sample in 1/1024 units. Missing
        // statistics leave each unit at 0 and the average at 1.
        uint64_t total = 0;
        for (int32_t u = 0; u < unitCount_; ++u) {
            const int32_t start = first + u * unitSize_;
            // The last unit is cut at the end of the range, and its divisor shrinks with it.
            const int32_t end = start + unitSize_ < last + 1 ? start + unitSize_ : last + 1;
            uint64_t sum = 0;
            if (stats_ != nullptr && stats_->sad8x8 != nullptr)
                for (int32_t mb = start; mb < end; ++mb) sum += MbSad(stats_->sad8x8 + 4 * mb);
            // Two macroblocks with a SAD sum of 1024 give 1024 * 1024 / 512 = 2048, which is 2.0
            // per sample. The 64-bit sum keeps the product from overflowing.
            units_[u] = static_cast<uint32_t>(sum * 1024 / (uint64_t(end - start) * 256));
            total += sum;
        }
        // Taken from the total, so a short unit weighs only as much as its macroblocks, unlike the
        // intra average below.
        const uint64_t avg = total * 1024 / (uint64_t(mbCount_) * 256);
        average_ = avg < 1 ? 1 : static_cast<int32_t>(avg);
        return 0;
    }
    uint64_t all = 0;
    for (int32_t u = 0; u < unitCount_; ++u) {
        const int32_t start = first + u * unitSize_;
        const int32_t end = start + unitSize_ < last + 1 ? start + unitSize_ : last + 1;
        int64_t s = 0, q = 0;
        if (stats_ != nullptr && stats_->sum != nullptr && stats_->sum_sq != nullptr)
            for (int32_t mb = start; mb < end; ++mb) {
                s += stats_->sum[mb];
                q += stats_->sum_sq[mb];
            }
        const int64_t n = int64_t(end - start) * 256;
        if (n > 0) {
            const int64_t mean = s / n;
            // Variance as mean square less squared mean, in whole numbers: a sum of 2560 and a
            // square sum of 28160 over 256 samples give 110 - 100 = 10. Values below 1 are raised
            // to 1 before the root.
            const auto variance = static_cast<int32_t>(q / n - mean * mean);
            units_[u] = static_cast<uint32_t>(ComplexityFactor(std::sqrt(double(variance > 1 ? variance : 1))) * 1024);
        } else {
            units_[u] = 1;
        }
        all += units_[u];
    }
    // A plain mean over units, whatever their length.
    average_ = static_cast<int32_t>(all / uint64_t(unitCount_));
    return 0;
}

// ---- Basic-unit QPs --------------------------------------------------------------

rvcCBuQpCalcNew::rvcCBuQpCalcNew(int32_t instanceId, const rvcRcQpLimits* limits)
    : instanceId_(instanceId), limits_(limits), currentLambda_(LambdaFromQp(0)) {}

rvcCBuQpCalcNew::~rvcCBuQpCalcNew() { Release(); }

// With no records in use, BuQp answers the picture QP and Update only counts bits, until
// SetupSlice runs again.
void rvcCBuQpCalcNew::Release() {
    ns_util::rvcAlignedFree(records_);
    records_ = nullptr;
    recordCapacity_ = recordsInUse_ = 0;
}

// Closes the QP window, so SetWideWindow has an effect only when called after this.
void rvcCBuQpCalcNew::SetPictureType(int32_t intra) {
    intra_ = intra;
    windowLow_ = windowHigh_ = 0;
}

ns_util::rvcResult rvcCBuQpCalcNew::SetupSlice(int32_t first, int32_t last, int32_t unitSize) {
    first_ = first;
    last_ = last;
    unitSize_ = unitSize > 0 ? unitSize : 1;
    firstUnit_ = (first - origin_) / unitSize_;
    lastUnit_ = (last - origin_) / unitSize_;
    currentUnit_ = firstUnit_;
    // Only a range starting at the origin sizes and clears the records. A later range reuses them
    // and must fit: after macroblocks 0 to 119 in units of 40 there are three records, and a range
    // reaching macroblock 120 is refused.
    if (first == origin_) {
        const int32_t n = lastUnit_ - firstUnit_ + 1;
        if (n > recordCapacity_) {
            auto* grown = static_cast<rvcRcUnitRecord*>(ns_util::rvcAlignedCalloc(
                sizeof(rvcRcUnitRecord) * size_t(n), ns_util::rvcTag(0xAE2, uint32_t(instanceId_))));
            // The old array is released only after the new one exists, so a failed allocation
            // leaves records_ and its capacity valid.
            if (grown == nullptr) return bu_error::kUnitRecords;
            ns_util::rvcAlignedFree(records_);
            records_ = grown;
            recordCapacity_ = n;
        }
        recordsInUse_ = n;
        // The sums start again; targets, lambdas and sizes are set as the
        // slice's units are planned.
        for (int32_t i = 0; i < n; ++i) {
            records_[i].coded = 0;
            records_[i].lambdaSum = 0;
            records_[i].qpSum = 0;
            records_[i].count = 0;
        }
    }
    if (lastUnit_ >= recordsInUse_ || firstUnit_ < 0) return bu_error::kUnitRecords;  // a range beyond the records
    unitCount_ = lastUnit_ - firstUnit_ + 1;
    // A range inside one unit holds its own macroblocks only (also when it
    // restarts inside the unit and ends before the unit does).
    if (recordsInUse_ == 1 || firstUnit_ == lastUnit_) {
        records_[firstUnit_].mbNum = last - first + 1;
    } else {
        // Units follow the origin's grid, not the slice start. With origin 0, unit size 40 and
        // macroblocks 50 to 129, the units hold 30, 40 and 10, together the 80 of the range.
        records_[firstUnit_].mbNum = unitSize_ - (first - origin_) % unitSize_;
        for (int32_t u = firstUnit_ + 1; u <= lastUnit_; ++u) records_[u].mbNum = unitSize_;
        const int32_t tail = (last - origin_ + 1) % unitSize_;
        if (tail != 0) records_[lastUnit_].mbNum = tail;
    }
    return 0;
}

// Needs SetupSlice before it, for the range and the unit numbers. sliceRemaining_ then runs down
// with the bookings, while sliceBudget_ stays fixed for PlanRowUnit.
void rvcCBuQpCalcNew::StartSliceBudget(int32_t target) {
    sliceRemaining_ = target;
    sliceBudget_ = target;
    const int64_t mbs = last_ - first_ + 1 > 0 ? last_ - first_ + 1 : 1;
    // The share of a full-size unit: 12000 bits over 120 macroblocks in units of 40 give 4000.
    unitTarget_ = static_cast<int32_t>(uint64_t(uint32_t(target)) * uint64_t(unitSize_) / uint64_t(mbs));
    if (records_ == nullptr || complexities_ == nullptr) return;
    AllocateBudget(rvcBudgetLevel::Unit, records_ + firstUnit_, model_, complexities_ + firstUnit_, unitCount_, target,
                   pictureLambda_, pictureComplexity_);
}

uint8_t rvcCBuQpCalcNew::ClampBuQp(int32_t intra, int32_t q, int32_t span, int32_t endsPicture) const {
    return ClampWith(intra, q, span, endsPicture, currentQp_, sliceRemaining_);
}

uint8_t rvcCBuQpCalcNew::ClampWith(int32_t intra, int32_t q, int32_t span, int32_t endsPicture, int32_t current,
                                   int32_t remaining) const {
    return intra ? ClampIntra(q, span, endsPicture, current) : ClampPredicted(q, span, endsPicture, current, remaining);
}

uint8_t rvcCBuQpCalcNew::ClampBuQpPredicted(int32_t q, int32_t span, int32_t endsPicture) const {
    return ClampPredicted(q, span, endsPicture, currentQp_, sliceRemaining_);
}

// Limits apply in turn and the later ones win: the step from the current QP, the spread around the
// picture QP, then the span or the configured range. With picture QP 30, current 32, step 2,
// spread 6 and span 3, a wish of 40 becomes 34, stays 34, and ends at 33 if the slice does not end
// the picture.
uint8_t rvcCBuQpCalcNew::ClampPredicted(int32_t q, int32_t span, int32_t endsPicture, int32_t current,
                                        int32_t remaining) const {
    const int32_t p = pictureQp_;
    q = LimitInt(q, current - limits_->bu_step, current + limits_->bu_step);
    q = LimitInt(q, p + windowLow_ - limits_->bu_spread, p + windowHigh_ + limits_->bu_spread);
    int32_t lo, hi;
    // Once the slice is overspent, a QP below the reference may not go under the picture QP, even
    // where the slice ends the picture.
    if (remaining < 0 && q < referenceQp_) {
        lo = p;
        hi = p + span < limits_->max_qp ? p + span : limits_->max_qp;
    } else if (!endsPicture) {
        lo = p - span > limits_->min_qp ? p - span : limits_->min_qp;
        hi = p + span < limits_->max_qp ? p + span : limits_->max_qp;
    } else {
        lo = limits_->min_qp;
        hi = limits_->max_qp;
    }
    return static_cast<uint8_t>(LimitInt(LimitInt(q, lo, hi), 0, 51));
}

uint8_t rvcCBuQpCalcNew::ClampBuQpIntra(int32_t q, int32_t span, int32_t endsPicture) const {
    return ClampIntra(q, span, endsPicture, currentQp_);
}

// Same order as ClampPredicted but with the intra limits, and remaining bits play no part.
uint8_t rvcCBuQpCalcNew::ClampIntra(int32_t q, int32_t span, int32_t endsPicture, int32_t current) const {
    const int32_t p = pictureQp_;
    q = LimitInt(q, current - limits_->bu_step, current + limits_->bu_step);
    q = LimitInt(q, p + windowLow_ - limits_->bu_spread, p + windowHigh_ + limits_->bu_spread);
    int32_t lo = limits_->min_intra_qp, hi = limits_->max_intra_qp;
    if (!endsPicture) {
        lo = p - span > lo ? p - span : lo;
        hi = p + span < hi ? p + span : hi;
    }
    return static_cast<uint8_t>(LimitInt(LimitInt(q, lo, hi), 0, 51));
}

uint8_t rvcCBuQpCalcNew::BuQp(int32_t mb) {
    ns_util::rvc_emms();
    const int32_t u = (mb - origin_) / unitSize_;
    const int32_t r = (mb - origin_) % unitSize_;
    if (records_ == nullptr || u < 0 || u >= recordsInUse_) return pictureQp_;
    currentUnit_ = u;
    rvcRcUnitRecord& rec = records_[u];
    // The allowed distance from the picture QP shrinks as units run out and is 1 at the last
    // record.
    const auto span = static_cast<int32_t>(static_cast<uint8_t>(recordsInUse_ - u));
    // The slice's first macroblock takes the picture QP unclamped, also when the slice starts
    // inside a unit, and restarts the unit's bit count.
    if (mb == first_) {
        currentQp_ = pictureQp_;
        unitBits_ = 0;
        currentLambda_ = LambdaFromQp(pictureQp_);
        rec.lambda = currentLambda_;
        rec.aTarget = rec.target;
        return pictureQp_;
    }
    const uint32_t complexity = complexities_ != nullptr ? complexities_[u] : 0;
    if (r != 0) {
        // The raised QP is not stored in currentQp_, so repeated escapes stay 5 above the unit's
        // QP instead of climbing.
        if (unitBits_ > rec.aTarget && (complexity < 512 || overrunEscape_))
            return static_cast<uint8_t>(LimitInt(currentQp_ + 5, limits_->min_qp, limits_->max_qp));
        // Clamped again for each macroblock because the remaining bits change: with current QP 26,
        // picture QP 28 and reference 30, the answer rises to 28 once the slice is overspent, if
        // the step and spread allow 26.
        return ClampBuQp(intra_, currentQp_, span, endsPicture_);
    }
    unitBits_ = 0;
    double lambda = 0, t = 0;
    const uint8_t q = PlanUnit(u, mb, sliceRemaining_, currentQp_, PreviousLambda(u), &lambda, &t);
    currentQp_ = q;
    currentLambda_ = LambdaFromQp(q);
    rec.lambda = currentLambda_;
    rec.aTarget = t;
    return q;
}

// Steps over units without a lambda and may reach back into units before this slice. Zero tells
// PlanUnit to skip the limit against a neighbour.
double rvcCBuQpCalcNew::PreviousLambda(int32_t u) const {
    for (int32_t i = u - 1; i >= 0; --i)
        if (records_[i].lambda > 0) return records_[i].lambda;
    return 0;
}

// Goes from bits to a target, to bits per sample, to lambda, to a clamped QP, reading only target
// and mbNum from the records.
uint8_t rvcCBuQpCalcNew::PlanUnit(int32_t u, int32_t mb, int32_t rem, int32_t current, double previousLambda,
                                  double* lambdaOut, double* targetOut) const {
    const rvcRcUnitRecord& rec = records_[u];
    const auto span = static_cast<int32_t>(static_cast<uint8_t>(recordsInUse_ - u));
    const uint32_t complexity = complexities_ != nullptr ? complexities_[u] : 0;
    const int32_t m = rec.mbNum > 0 ? rec.mbNum : 1;
    double t;
    if (rem < 0) {
        // Overspent: half the unit's proportional share. 20 macroblocks with a 4000-bit target per
        // 40 get 1000.
        t = static_cast<double>(int64_t{m} * unitTarget_ / unitSize_ / 2);
    } else if (u == recordsInUse_ - 1) {
        // The last unit takes whatever is left, but at least 100 bits so the rate model gets a
        // positive rate.
        t = rem > 100 ? rem : 100;
    } else {
        double s = 0;
        for (int32_t i = u; i < recordsInUse_; ++i) s += records_[i].target;
        // The gap between planned targets and remaining bits is spread over at most four units.
        // Five units of 1000 with 4600 bits left give 1000 - 400 / 4 = 900.
        const int32_t k = recordsInUse_ - u < 4 ? recordsInUse_ - u : 4;
        const double tp = std::trunc(rec.target - (s - rem) / k + 0.5);
        const int32_t left = last_ - mb + 1 > 0 ? last_ - mb + 1 : 1;
        const double base = rem > 0 ? static_cast<double>(int64_t{rem} * m / left) : unitTarget_ / 2;
        // Keeps the target within half to one and a half times the unit's even share of the
        // remaining bits; in the example of 900 that share is 920, so the range is 460 to 1380.
        t = Limit(tp, base / 2, 3 * base / 2);
    }
    const double f = ComplexityFactor(pictureComplexity_);
    // The unit's complexity relative to the picture's, where 1024 means equal.
    const double g = SadFactor(complexity * 1024.0 / (pictureComplexity_ > 0 ? pictureComplexity_ : 1));
    const double bpp = t / (m * 256.0);
    // With a negative beta, fewer bits per sample give a larger lambda; at -0.6, halving the rate
    // raises it about 1.5 times.
    double lambda = model_.alpha * std::pow(bpp / (g * f), model_.beta);
    if (previousLambda > 0) lambda = Limit(lambda, previousLambda / 4, 4 * previousLambda);
    // Applied after the neighbour limit, so the picture's bounds win where the two conflict.
    lambda = pictureLambda_ > 0 ? Limit(lambda, pictureLambda_ / 8, 8 * pictureLambda_) : Limit(lambda, 10, 1000);
    // Written as a negation so that a NaN is replaced too.
    if (!(lambda >= 0.1)) lambda = 0.1;
    const uint8_t q = ClampWith(intra_, QpFromLambda(lambda), span, endsPicture_, current, rem);
    *lambdaOut = LambdaFromQp(q);
    *targetOut = t;
    return q;
}

// Replays the slice from its fixed budget, carrying QP and lambda in locals. spent needs an entry
// for each unit from the slice's first up to the row's own.
ns_util::rvcResult rvcCBuQpCalcNew::PlanRowUnit(int32_t rowFirstMb, const int32_t* spent, rvcRcRowUnit* out) const {
    *out = rvcRcRowUnit{};
    out->qp = pictureQp_;
    if (records_ == nullptr || rowFirstMb < first_ || rowFirstMb > last_) return bu_error::kUnitRecords;
    const int32_t target = (rowFirstMb - origin_) / unitSize_;
    if (target < firstUnit_ || target >= recordsInUse_) return bu_error::kUnitRecords;
    // The units from the slice's first on, each planned as BuQp plans it at
    // its first macroblock, with the bits the caller knows were spent before it.
    uint8_t qp = pictureQp_;
    double lambda = LambdaFromQp(pictureQp_), t = records_[firstUnit_].target;
    int32_t rem = sliceBudget_;
    for (int32_t u = firstUnit_; u <= target; ++u) {
        rem = sliceBudget_ - spent[u - firstUnit_];
        if (u == firstUnit_) continue;  // the slice's first unit keeps the picture QP
        double l = 0, tu = 0;
        qp = PlanUnit(u, origin_ + u * unitSize_, rem, qp, lambda, &l, &tu);
        lambda = l;
        t = tu;
    }
    out->unit = target;
    out->qp = qp;
    out->lambda = lambda;
    out->unitTarget = t;
    out->remaining = rem;
    out->span = static_cast<int32_t>(static_cast<uint8_t>(recordsInUse_ - target));
    const uint32_t complexity = complexities_ != nullptr ? complexities_[target] : 0;
    // The same condition as in BuQp, settled here once for the whole row.
    out->escape = complexity < 512 || overrunEscape_ ? 1 : 0;
    out->escapeQp = static_cast<uint8_t>(LimitInt(qp + 5, limits_->min_qp, limits_->max_qp));
    out->model = 1;
    return 0;
}

uint8_t rvcCBuQpCalcNew::RowMbQp(const rvcRcRowUnit& row, int32_t rowMbs, int32_t rowBits) const {
    // A row overrunning its share of the unit's target escapes upwards, as a
    // unit overrunning its target does.
    const int32_t m = records_ != nullptr && row.unit < recordsInUse_ && records_[row.unit].mbNum > 0
                          ? records_[row.unit].mbNum
                          : 1;
    // With a 4000-bit target for 40 macroblocks, a row of 20 escapes beyond 2000 bits.
    if (row.escape && rowBits > row.unitTarget * rowMbs / m) return row.escapeQp;
    // The row's own bits come off the remaining count, so an overspend inside the row already
    // raises the lower QP bound.
    return ClampWith(intra_, row.qp, row.span, endsPicture_, row.qp, row.remaining - rowBits);
}

// Weights lambda and QP by the macroblock count, matching that many Update calls with the same
// values. The slice's bits are booked even when the unit has no record.
void rvcCBuQpCalcNew::AccountUnit(const rvcRcRowUnit& row, int32_t bits, int32_t mbs) {
    sliceRemaining_ -= bits;
    if (records_ == nullptr || row.unit < 0 || row.unit >= recordsInUse_) return;
    currentUnit_ = row.unit;
    currentQp_ = row.qp;
    currentLambda_ = row.lambda;
    rvcRcUnitRecord& rec = records_[row.unit];
    rec.lambda = row.lambda;
    rec.aTarget = row.unitTarget;
    rec.coded += bits;
    rec.lambdaSum += row.lambda * mbs;
    rec.qpSum += int32_t{row.qp} * mbs;
    rec.count += mbs;
}

// Books into the unit that BuQp last selected, so it must follow BuQp for the same macroblock. The
// sums take the unit's stored QP and lambda, not the argument.
void rvcCBuQpCalcNew::Update(int32_t bits, uint8_t /*qp*/) {
    sliceRemaining_ -= bits;
    unitBits_ += bits;
    if (records_ == nullptr || currentUnit_ < 0 || currentUnit_ >= recordsInUse_) return;
    rvcRcUnitRecord& rec = records_[currentUnit_];
    rec.coded += bits;
    rec.lambdaSum += currentLambda_;
    rec.qpSum += currentQp_;
    rec.count += 1;
}

void rvcCBuQpCalcNew::PrintBuRcInfo() const {
    int32_t start = first_;
    // Stops at the current unit, as later ones have not been planned yet.
    for (int32_t u = 0; u <= currentUnit_ && u < recordsInUse_; ++u) {
        const rvcRcUnitRecord& r = records_[u];
        const uint32_t c = complexities_ != nullptr ? complexities_[u] : 0;
        std::printf(
            "rvcCBuQpCalcNew::PrintBuRcInfo, BuIndex=%u, StartMb=%5u, EndMb=%5u, MbNum=%5d, Target=%6u, ATarget = "
            "%6u, Coded=%6d, dLambda=%4.2f, iQp=%2d, SADbpp=%3.2f\n",
            unsigned(u), unsigned(start), unsigned(start + r.mbNum - 1), r.mbNum, unsigned(r.target),
            unsigned(r.aTarget), r.coded, r.count ? r.lambdaSum / r.count : 0.0, r.count ? r.qpSum / r.count : 0,
            c / 1024.0);
        start += r.mbNum;
    }
}

}  // namespace ns_avc
