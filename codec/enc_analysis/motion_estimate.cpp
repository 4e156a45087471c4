/*
 * Searches motion in stages whose state lives in the request: the refining stages start from the
 * best_cost, vector and block left there and replace them only for a strictly lower cost. The
 * constructor allocates the work buffers and picks the line-search level, Init stores the method
 * and cost table pointers, and SetCostQp must then select a table, since MvCost reads through it.
 * A candidate stage resets best_cost and so comes first; half-sample refinement filters around
 * best_fullpel, and quarter-sample refinement steps from the vector and half_code it finds. The
 * free functions build the cost tables and walk the lines SearchLines asks for.
 */
#include "codec/enc_analysis/motion_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "codec/enc_analysis/motion_estimate_forms.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

namespace {

constexpr size_t kInterpWorkBytes = 1536;
constexpr size_t kLineWorkBytes = 4864;

// Sub-sample steps by position code (half: x2).
constexpr int32_t kStepX[9] = {0, -1, 0, 1, 0, -1, 1, 1, -1};
// Code 0 is the centre, 1 to 4 are left, down, right and up, and 5 to 8 the diagonals from
// down-left round to up-left. HalfOnPlanes pairs these codes with fixed plane offsets, so the
// order here and the offsets there must change together.
constexpr int32_t kStepY[9] = {0, 0, 1, 0, -1, 1, 1, -1, -1};

// Maps d to its unsigned code number (positive d to 2d - 1, others to -2d) and counts 2 *
// floor(log2(k + 1)) + 1 bits. So d = 0 takes 1 bit, d = 1 and -1 take 3, and d = 4 gives k = 7
// and 7 bits.
int32_t ExpGolombBits(int32_t d) {
    const int64_t k = d > 0 ? 2 * int64_t{d} - 1 : -2 * int64_t{d};
    int32_t log2 = 0;
    while ((k + 1) >> (log2 + 1)) ++log2;
    return 2 * log2 + 1;
}

template <class Fn>
Fn WidthEntry(const Fn* row, const Fn* plain, int32_t width, int32_t fallback) {
    // The width indexes the table directly, so the bound must come before the lookup. A width with
    // no entry in the chosen row runs the plain routine stored under the fallback width.
    if (width < 18 && row[width] != nullptr) return row[width];
    return plain[fallback];
}

}  // namespace

// Doubles every 6 QP steps: QP 12 gives 1, QP 18 gives 2 and QP 51 gives 91. At QP 0 the rounded
// value is 0, which the floor of 1 lifts so that vector bits still cost something.
uint32_t rvcMvLambda(int32_t qp) {
    const double v = std::floor(std::pow(2.0, (qp - 12) / 6.0) + 0.5);
    return v < 1.0 ? 1u : static_cast<uint32_t>(v);
}

void rvcFillMvCostTables(uint16_t* tables, int32_t range) {
    const int32_t n = 2 * range + 1;
    for (int32_t q = 0; q < 52; ++q) {
        const uint32_t lambda = rvcMvLambda(q);
        for (int32_t d = -range; d <= range; ++d) {
            const uint32_t c = lambda * static_cast<uint32_t>(ExpGolombBits(d));
            // Table q starts at q * n and its zero difference sits range entries further in, the
            // spot Init points perQp_ at. At range 8344 and QP 51 the largest entry is 91 * 29 =
            // 2639, well inside 16 bits.
            tables[q * n + d + range] = static_cast<uint16_t>(c > 0xFFFF ? 0xFFFF : c);
        }
    }
}

// ---- Line routines -------------------------------------------------------------

void rvcCMotionEstimate_kernel1_c(int32_t n, const uint8_t* src, int64_t srcStride, const uint8_t* ref,
                                  int64_t refStride, ns_util::rvcPairKernel sad, const uint16_t* cost, int32_t negPredX,
                                  int32_t negPredY, uint32_t* best, int32_t* offset, uint8_t* /*work*/) {
    // Walks from the zero vector to n inclusive, down for n >= 0 and up otherwise, so n = 0 still
    // measures one position. The incoming best is the bar to beat; if nothing is lower, it stays
    // and the offset is 0, which the caller can tell from a real hit only by comparing best.
    const int32_t step = n >= 0 ? 1 : -1;
    int32_t found = 0;
    for (int32_t t = 0;; t += step) {
        const uint32_t j = sad(src, srcStride, ref + t * refStride, refStride) + cost[negPredX] + cost[4 * t + negPredY];
        if (j < *best) {
            *best = j;
            found = t;
        }
        if (t == n) break;
    }
    *offset = found;
}

void rvcCMotionEstimate_kernel0_c(int32_t n, const uint8_t* src, int64_t srcStride, const uint8_t* ref,
                                  int64_t refStride, ns_util::rvcPairKernel sad, const uint16_t* cost, int32_t negPredX,
                                  int32_t negPredY, uint32_t* best, int32_t* offset, uint8_t* /*work*/) {
    // Unlike the vertical routine, this one ignores the incoming best and overwrites it. With n =
    // 0 no group runs and 0xFFFFFF comes back, so the caller has to compare the result with its
    // own best cost.
    uint32_t running = 0xFFFFFF;
    int32_t found = 0;
    auto group = [&](int32_t first) {
        uint32_t gBest = 0xFFFFFFFFu;
        int32_t gOff = first;
        for (int32_t t = first; t < first + 8; ++t) {
            const uint32_t j = sad(src, srcStride, ref + t, refStride) + cost[4 * t + negPredX] + cost[negPredY];
            if (j < gBest) {
                gBest = j;
                gOff = t;
            }
        }
        if (gBest < running) {
            running = gBest;
            found = gOff;
        }
    };
    // Only whole groups of eight are measured and position n itself is left out: n = 16 covers 0
    // to 15, n = -16 covers -15 to 0. On equal costs the group nearer zero wins, and inside a
    // group the leftmost position.
    if (n > 0)
        for (int32_t first = 0; first + 8 <= n; first += 8) group(first);
    else if (n < 0)
        for (int32_t last = 0; last - 7 > n; last -= 8) group(last - 7);
    *best = running;
    *offset = found;
}

const rvcLineSearchRow& rvcLineSearchTable(uint32_t level) {
    static constexpr rvcLineSearchRow kPlain = {rvcCMotionEstimate_kernel0_c, rvcCMotionEstimate_kernel1_c};
#if defined(__x86_64__)
    static constexpr rvcLineSearchRow kRows[2] = {
        {me_forms::rvcCMotionEstimate_kernel0_sse41, rvcCMotionEstimate_kernel1_c},
        {me_forms::rvcCMotionEstimate_kernel0_sse41, me_forms::rvcCMotionEstimate_kernel1_avx2}};
    // Levels above 2 share the last row. Level 1 pairs the SSE4.1 horizontal form with the plain
    // vertical one.
    if (level >= 1) return kRows[level >= 2 ? 1 : 0];
#else
    (void)level;
#endif
    return kPlain;
}

rvcLineSearchFn rvcLineSearchHorizontal(uint32_t level, int32_t qp) {
    return qp > 40 ? rvcCMotionEstimate_kernel0_c : rvcLineSearchTable(level).horizontal;
}

// ---- Estimator -------------------------------------------------------------------

rvcCMotionEstimate::rvcCMotionEstimate(int32_t tag, ns_util::rvcResult* error, const rvcCEncDistortion* distortion,
                                       rvcCInterPolate* interp, uint32_t flags)
    : tag_(tag), dist_(distortion), interp_(interp) {
    if (error != nullptr) *error = 0;
    const auto owner = static_cast<uint32_t>(tag);
    interpWork_ = static_cast<int16_t*>(ns_util::rvcAlignedMalloc(kInterpWorkBytes, ns_util::rvcTag(0xBF, owner)));
    // A constructor has no return value, so failure is reported through error. Returning here
    // leaves lineWork_ null and lineLevel_ at 0, the plain routines.
    if (interpWork_ == nullptr) {
        if (error != nullptr) *error = me_error::kNoInterpBuffer;
        return;
    }
    lineWork_ = static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(kLineWorkBytes, ns_util::rvcTag(0xC8, owner)));
    if (lineWork_ == nullptr) {
        if (error != nullptr) *error = me_error::kNoLineBuffer;
        return;
    }
    // Counted in order (AVX2 only with SSE4.1), so that a word without SSE4.1
    // never reaches a row with the SSE4.1 form.
    lineLevel_ = static_cast<uint8_t>((flags & ns_util::cpuflag::sse41) ? 1 + ((flags & ns_util::cpuflag::avx2) ? 1 : 0)
                                                                        : 0);
}

rvcCMotionEstimate::~rvcCMotionEstimate() {
    ns_util::rvcAlignedFree(interpWork_);
    ns_util::rvcAlignedFree(lineWork_);
}

ns_util::rvcResult rvcCMotionEstimate::Init(const rvcMeConfig* config) {
    if (config == nullptr || config->method == 0 || config->method > 5) return me_error::kBadMethod;
    if (config->cost_tables == nullptr) return me_error::kNoCostTable;
    method_ = config->method;
    costRange_ = config->cost_range > 0 ? config->cost_range : 0;
    const int64_t n = 2 * int64_t{config->cost_range} + 1;
    // Each pointer aims at the zero-difference entry, so negative differences index backwards from
    // it. With range 8344 a table has 16689 entries and QP 1's pointer is at 16689 + 8344 = 25033.
    // The tables are not copied and must outlive their use here; SetCostQp has to be called after
    // Init to pick up the new pointers.
    for (int q = 0; q < 52; ++q) perQp_[q] = config->cost_tables + q * n + config->cost_range;
    halfLevel_ = quarterLevel_ = method_ == 5 ? 8 : 4;
    halfSatd_ = 0;
    quarterSatd_ = method_ >= 4 ? 1 : 0;
    // Only the centre plane needs this buffer, and only method 5 reaches half level 8. If a later
    // Init switches back to method 5, the buffer stays gone and FillHalfPlanes borrows the
    // interpolator's scratch instead.
    if (halfLevel_ <= 4) {
        ns_util::rvcAlignedFree(interpWork_);
        interpWork_ = nullptr;
    }
    return 0;
}

uint32_t rvcCMotionEstimate::Sad(const rvcMeBlockCtx* req, const uint8_t* p, int64_t stride, bool aligned) const {
    const auto size = static_cast<int32_t>(req->size);
    return aligned ? ns_util::CallSadAligned(*dist_, size, req->src, req->src_stride, p, stride)
                   : ns_util::CallSad(*dist_, size, req->src, req->src_stride, p, stride);
}

void rvcCMotionEstimate::FinishFull(rvcMeBlockCtx* req) {
    req->best_block_stride = req->ref_stride;
    // The searches keep only the total cost, so the distortion is recovered by subtracting the
    // vector cost. That holds only while best_cost and best_mv belong to the same position and
    // were priced with the current table.
    req->best_dist = static_cast<int32_t>(req->best_cost - MvCost(req->best_mv_x, req->best_mv_y, req));
    req->best_fullpel = req->best_block;
    req->best_fullpel_stride = req->ref_stride;
}

// Needs at least one candidate: with none, best_block and the vector keep whatever the request
// held. Of equal costs the earlier candidate wins.
ns_util::rvcResult rvcCMotionEstimate::SearchCandidates(rvcMeBlockCtx* req) {
    req->best_cost = 0xFFFFFFFFu;
    measured_ = 0;
    for (uint32_t i = 0; i < req->cand_count && i < 7; ++i) {
        const int32_t x = req->cand_x[i], y = req->cand_y[i];
        if (i == 1 && x == req->cand_x[0] && y == req->cand_y[0]) continue;
        // Later candidates are compared with candidate 1 only, so one that equals candidate 0 is
        // measured again. That affects the measured count but not the result, as an equal cost
        // never replaces the best.
        if (i >= 2 && x == req->cand_x[1] && y == req->cand_y[1]) continue;
        const uint8_t* p = req->ref + y * req->ref_stride + x;
        const uint32_t j = Sad(req, p, req->ref_stride, true) + MvCost(4 * x, 4 * y, req);
        ++measured_;
        if (j < req->best_cost) {
            req->best_cost = j;
            req->best_mv_x = static_cast<int16_t>(4 * x);
            req->best_mv_y = static_cast<int16_t>(4 * y);
            req->best_block = p;
        }
    }
    FinishFull(req);
    // Methods 3 to 5 always descend; methods 1 and 2 skip the descent once the best candidate is
    // below the threshold.
    if (method_ > 2 || req->best_cost >= req->threshold) return RefineFullPel(req);
    return 0;
}

ns_util::rvcResult rvcCMotionEstimate::TryCandidates(rvcMeBlockCtx* req) {
    req->best_cost = 0xFFFFFFFFu;
    measured_ = 0;
    for (uint32_t i = 0; i < req->cand_count && i < 7; ++i) {
        const int32_t x = req->cand_x[i], y = req->cand_y[i];
        const uint8_t* p = req->ref + y * req->ref_stride + x;
        const uint32_t j = Sad(req, p, req->ref_stride, true) + MvCost(4 * x, 4 * y, req);
        ++measured_;
        if (j < req->best_cost) {
            req->best_cost = j;
            req->best_mv_x = static_cast<int16_t>(4 * x);
            req->best_mv_y = static_cast<int16_t>(4 * y);
            req->best_block = p;
        }
        // Stops at the first candidate that is good enough, so the order of the candidates decides
        // which one is taken. Here a cost equal to the threshold counts as good enough, whereas
        // SearchCandidates still refines at equality.
        if (req->best_cost <= req->threshold) break;
    }
    FinishFull(req);
    return 0;
}

ns_util::rvcResult rvcCMotionEstimate::RefineFullPel(rvcMeBlockCtx* req) {
    const auto size = static_cast<int32_t>(req->size);
    const int64_t s = req->ref_stride;
    const uint8_t* at = req->best_block;
    int32_t mvx = req->best_mv_x, mvy = req->best_mv_y;
    // Costs are scaled by 16 to leave the low four bits for a direction code, so one minimum gives
    // both cost and direction. The centre has code 0 and wins ties: at cost 100 it is 1600 and an
    // equal upper neighbour 1601. With down and left both at 99, 1587 beats 1588 and down is
    // taken. Costs must stay below 2^27 to fit the signed value.
    int32_t current = static_cast<int32_t>(req->best_cost) * 16;
    moves_ = 0;
    // Each move shifts one sample, so the cap of 16 is what bounds how far beyond the candidate
    // the descent can read. Raising it means widening the caller's margin.
    while (moves_ < 16) {
        uint32_t sads[4];
        ns_util::CallSadCross4(*dist_, size, req->src, req->src_stride, at, s, sads);
        // Up, down, left, right, with their direction codes.
        const int32_t cand[4] = {
            static_cast<int32_t>(sads[0] + MvCost(mvx, mvy - 4, req)) * 16 + 1,
            static_cast<int32_t>(sads[1] + MvCost(mvx, mvy + 4, req)) * 16 + 3,
            static_cast<int32_t>(sads[2] + MvCost(mvx - 4, mvy, req)) * 16 + 4,
            static_cast<int32_t>(sads[3] + MvCost(mvx + 4, mvy, req)) * 16 + 12,
        };
        int32_t best = current;
        for (int32_t c : cand)
            if (c < best) best = c;
        const int32_t code = best & 15;
        if (code == 0) break;
        switch (code) {
            case 1: at -= s, mvy -= 4; break;
            case 3: at += s, mvy += 4; break;
            case 4: at -= 1, mvx -= 4; break;
            default: at += 1, mvx += 4; break;
        }
        // The code is cleared so that the new centre again wins ties; otherwise its leftover code
        // would be read as another move.
        current = best & ~15;
        ++moves_;
    }
    req->best_cost = static_cast<uint32_t>(current >> 4);
    req->best_mv_x = static_cast<int16_t>(mvx);
    req->best_mv_y = static_cast<int16_t>(mvy);
    req->best_block = at;
    FinishFull(req);
    return 0;
}

void rvcCMotionEstimate::FillHalfPlanes(const rvcMeBlockCtx* req, bool centre) {
    const rvcMcKernelRow& row = rvcInterPolateKernels(interp_ != nullptr ? interp_->level() : 0);
    const rvcMcKernelRow& plain = rvcInterPolateKernels(0);
    const auto w = static_cast<int32_t>(req->width), h = static_cast<int32_t>(req->height);
    const uint8_t* bf = req->best_fullpel;
    const int64_t s = req->best_fullpel_stride;
    if (!centre) {
        // One pass w + 1 wide, started a sample to the left, holds both horizontal neighbours: the
        // left one at planeH_ + pitch, the right one a sample further. The one-row offset gives
        // all three planes the same origin, one sample up and left of the block.
        WidthEntry(row.LumaHalfHor, plain.LumaHalfHor, w + 1, 17)(planeH_ + planePitch_, planePitch_, bf - 1, s, w + 1,
                                                                  h);
        // Likewise h + 1 rows from one row above hold the upper neighbour at planeV_ + 1 and the
        // lower one a pitch below.
        WidthEntry(row.LumaHalfVer, plain.LumaHalfVer, w, 16)(planeV_ + 1, planePitch_, bf - s, s, w, h + 1);
        return;
    }
    int16_t* tmp = interpWork_;
    int64_t tmpStride = 64;  // bytes: 32 values a row, 22 rows fit the work buffer
    if (tmp == nullptr && interp_ != nullptr) {
        tmp = interp_->scratch();
        tmpStride = int64_t{interp_->scratchStride()} * 2;
    }
    // The (w + 1) x (h + 1) centre plane holds all four diagonal neighbours, at offsets 0, 1,
    // pitch and pitch + 1.
    WidthEntry(row.LumaHalfCentre, plain.LumaHalfCentre, w + 1, 17)(planeC_, planePitch_, bf - s - 1, s, tmp, tmpStride,
                                                                    w + 1, h + 1);
}

ns_util::rvcResult rvcCMotionEstimate::HalfOnPlanes(rvcMeBlockCtx* req, bool aligned) {
    const int64_t p = planePitch_;
    const int32_t bx = req->best_mv_x, by = req->best_mv_y;
    int32_t code = 0;
    // Steps are taken from the saved starting vector, not from the latest winner, so the order of
    // the calls matters only for ties.
    auto tryAt = [&](int32_t k, const uint8_t* block) {
        const uint32_t d = Sad(req, block, p, aligned);
        const uint32_t j = d + MvCost(bx + 2 * kStepX[k], by + 2 * kStepY[k], req);
        if (j < req->best_cost) {
            req->best_cost = j;
            req->best_dist = static_cast<int32_t>(d);
            req->best_block = block;
            code = k;
        }
    };
    tryAt(1, planeH_ + p);
    tryAt(2, planeV_ + p + 1);
    tryAt(3, planeH_ + p + 1);
    tryAt(4, planeV_ + 1);
    if (code != 0) req->best_block_stride = p;
    if (halfLevel_ > 4) {
        halfEight_ = 1;
        // The centre plane is filled only when the diagonals are tried. RefineHalfPelOnPlanes
        // passes false, so at this level its caller must have filled planeC_ already, along with
        // the other two planes.
        if (aligned) FillHalfPlanes(req, true);
        const int32_t before = code;
        tryAt(5, planeC_ + p);
        tryAt(6, planeC_ + p + 1);
        tryAt(7, planeC_ + 1);
        tryAt(8, planeC_);
        if (code != before) req->best_block_stride = p;
    }
    halfCode_ = code;
    // Half-sample steps are two quarter units: from (8, -4), code 6 gives (10, -2). Code 0 keeps
    // the full-sample vector and block.
    req->best_mv_x = static_cast<int16_t>(bx + 2 * kStepX[code]);
    req->best_mv_y = static_cast<int16_t>(by + 2 * kStepY[code]);
    req->half_code = halfCode_;
    req->half_eight = halfEight_;
    return 0;
}

ns_util::rvcResult rvcCMotionEstimate::RefineHalfPel(rvcMeBlockCtx* req) {
    if (halfLevel_ == 0) return 0;
    halfCode_ = halfEight_ = 0;
    savedFullpel_ = req->best_fullpel;
    savedStride_ = req->best_fullpel_stride;
    FillHalfPlanes(req, false);
    return HalfOnPlanes(req, true);
}

ns_util::rvcResult rvcCMotionEstimate::RefineHalfPelOnPlanes(rvcMeBlockCtx* req) {
    if (halfLevel_ == 0) return 0;
    halfCode_ = halfEight_ = 0;
    return HalfOnPlanes(req, false);
}

ns_util::rvcResult rvcCMotionEstimate::Quarter(rvcMeBlockCtx* req, int32_t points) {
    if (quarterLevel_ == 0) return 0;
    // The four-point form refuses a diagonal half-sample winner, which half level 8 can produce;
    // such a block has to go through RefineQuarterPel8.
    if (points == 4 && req->half_code > 4) return me_error::kHalfCode4;
    if (req->half_code < 0 || req->half_code > 8) return me_error::kHalfCode8;
    savedFullpel_ = req->best_fullpel;
    savedStride_ = req->best_fullpel_stride;
    halfCode_ = req->half_code;
    halfEight_ = req->half_eight;
    const int32_t bx = req->best_mv_x, by = req->best_mv_y;
    const int64_t s = req->ref_stride;
    const auto size = rvcMcSize(req->width, req->height);
    int32_t code = 0;
    for (int32_t k = 1; k <= points; ++k) {
        const int32_t mx = bx + kStepX[k], my = by + kStepY[k];
        // The arithmetic shift rounds down and the mask gives the matching fraction, also for
        // negative vectors: -3 becomes sample -1 plus 1/4, that is -0.75.
        const uint8_t* base = req->ref + (my >> 2) * s + (mx >> 2);
        interp_->LumaMc(base, s, qScratch_, qPitch_, mx & 3, my & 3, size);
        const uint32_t d = quarterSatd_ ? ns_util::CallSatd(*dist_, static_cast<int32_t>(req->size), req->src,
                                                            req->src_stride, qScratch_, qPitch_)
                                        : Sad(req, qScratch_, qPitch_, true);
        const uint32_t j = d + MvCost(mx, my, req);
        if (j < req->best_cost) {
            // Swapping keeps the winner without a copy while the next point overwrites the loser.
            // The members stay swapped after the call, so the caller must find the prediction
            // through best_block rather than its own buffer names, and use it before another
            // quarter stage writes there.
            std::swap(qBest_, qScratch_);
            req->best_cost = j;
            req->best_dist = static_cast<int32_t>(d);
            code = k;
        }
    }
    if (code != 0) {
        req->best_block = qBest_;
        req->best_block_stride = qPitch_;
        req->best_mv_x = static_cast<int16_t>(bx + kStepX[code]);
        req->best_mv_y = static_cast<int16_t>(by + kStepY[code]);
    }
    return 0;
}

ns_util::rvcResult rvcCMotionEstimate::RefineQuarterPel4(rvcMeBlockCtx* req) { return Quarter(req, 4); }

ns_util::rvcResult rvcCMotionEstimate::RefineQuarterPel8(rvcMeBlockCtx* req) { return Quarter(req, 8); }

ns_util::rvcResult rvcCMotionEstimate::SearchLines(rvcMeBlockCtx* req) {
    if (req->size != 6) return me_error::kLineSize;
    TryCandidates(req);
    if (req->best_cost <= req->threshold) return 0;
    // The lines reach 128 samples (512 quarter samples) from the zero vector;
    // a prediction that would take their costs outside the table skips them.
    if (std::abs(int32_t{req->pred_mv_x}) + 512 > costRange_ || std::abs(int32_t{req->pred_mv_y}) + 512 > costRange_)
        return 0;
    const ns_util::rvcPairKernel sad = dist_->SadBySize[6];
    // The line routines price vectors with the table for req->qp, while MvCost uses the one chosen
    // by SetCostQp. Both must be the same QP, or candidate and line costs are not comparable and
    // best_dist comes out wrong.
    const uint16_t* cost = perQp_[req->qp];
    // Negated so the routines can add: with a prediction of 12, offset 5 looks up 4 * 5 - 12 = 8.
    const int32_t npx = -req->pred_mv_x, npy = -req->pred_mv_y;
    const int64_t s = req->ref_stride;
    // Searches from the zero vector, not from the best candidate. A true result means the
    // threshold is met and ends the chain of lines.
    auto vertical = [&](int32_t n) {
        uint32_t best = req->best_cost;
        int32_t off = 0;
        rvcLineSearchTable(lineLevel_).vertical(n, req->src, req->src_stride, req->ref, s, sad, cost, npx, npy, &best,
                                                &off, lineWork_);
        if (best < req->best_cost) {
            req->best_cost = best;
            req->best_mv_x = 0;
            req->best_mv_y = static_cast<int16_t>(4 * off);
            req->best_block = req->ref + off * s;
            req->best_block_stride = s;
        }
        return req->best_cost <= req->threshold;
    };
    auto horizontal = [&](int32_t n) {
        uint32_t best = 0;
        int32_t off = 0;
        rvcLineSearchHorizontal(lineLevel_, req->qp)(n, req->src, req->src_stride, req->ref, s, sad, cost, npx, npy,
                                                     &best, &off, lineWork_);
        if (best < req->best_cost) {
            req->best_cost = best;
            req->best_mv_x = static_cast<int16_t>(4 * off);
            req->best_mv_y = 0;
            req->best_block = req->ref + off;
            req->best_block_stride = s;
        }
        return req->best_cost <= req->threshold;
    };
    // Each line keeps to its own side of the zero vector.
    const int32_t down = std::clamp<int32_t>(req->win_max_y, 0, 128);
    const int32_t up = std::clamp<int32_t>(req->win_min_y, -128, 0);
    const int32_t right = std::clamp<int32_t>(req->win_max_x, 0, 128) & ~7;
    // Both horizontal ends round towards zero to multiples of eight, as the routine works in whole
    // groups. A window of -13 to 13 gives -8 and 8, which measure -7 to 7.
    const int32_t left = (std::clamp<int32_t>(req->win_min_x, -128, 0) + 7) & ~7;
    if (!vertical(down) && !vertical(up) && !horizontal(right)) horizontal(left);
    req->best_dist = static_cast<int32_t>(req->best_cost - MvCost(req->best_mv_x, req->best_mv_y, req));
    req->best_fullpel = req->best_block;
    req->best_fullpel_stride = req->best_block_stride;
    return 0;
}

}  // namespace ns_avc
