// Motion estimation of one luma block against one reference picture: the
// vector with the lowest cost J = D + R, D the SAD (the SATD in the quarter
// stage of methods 4 and 5) of the source block against the prediction, R
// the lambda-weighted bit length of the vector difference. The caller strings
// the stages together: candidates, full-sample descent, half-sample and
// quarter-sample refinement; screen content uses the line search instead.
//
// Operation names and the candidate stop rule are the encoder's own:
// TryCandidates (candidates with an early stop), SearchCandidates (with
// de-duplication and the full-sample descent), SearchLines (horizontal and
// vertical lines through the zero vector), RefineFullPel, RefineHalfPel,
// RefineHalfPelOnPlanes, RefineQuarterPel4 and RefineQuarterPel8, Init.
//
// The estimator owns no picture: the request record carries the source block,
// the padded reference and the results; the half-sample planes and the
// quarter-sample block buffers are the caller's (SetHalfPlanes,
// SetQuarterBuffers). Candidates must lie in the window and vector
// differences within the cost table's range; the full-sample descent may
// move 16 samples beyond the best candidate and the sub-sample stages read 3
// samples beyond the block, so the caller keeps the window 19 samples inside
// the reference's padded area.
//
// Threads: one estimator per mode decision, used by its thread only; the
// cost tables and routine tables are shared read-only.
#pragma once

#include <cstdint>

#include "codec/avc/interpolation.h"
#include "codec/enc_analysis/enc_distortion.h"
#include "codec/util/result.h"

namespace ns_avc {

struct rvcMeBlockCtx {
    int32_t reserved = 0;
    uint32_t best_cost = 0xFFFFFFFFu;
    int32_t best_dist = 0;
    int16_t best_mv_x = 0, best_mv_y = 0;  // quarter samples
    int16_t pred_mv_x = 0, pred_mv_y = 0;
    const uint8_t* best_fullpel = nullptr;
    int64_t best_fullpel_stride = 0;
    int32_t half_code = 0, half_eight = 0;
    const uint8_t* best_block = nullptr;
    int64_t best_block_stride = 0;
    uint32_t size = 6;  // block-size index
    int32_t qp = 0;
    const uint8_t* src = nullptr;  // 16-byte aligned
    int64_t src_stride = 16;
    const uint8_t* ref = nullptr;  // the reference at the block's own position
    int64_t ref_stride = 0;
    uint32_t threshold = 0;
    int16_t win_min_x = 0, win_max_x = 0, win_min_y = 0, win_max_y = 0;  // full samples
    uint32_t width = 16, height = 16;
    int16_t cand_x[7] = {}, cand_y[7] = {};  // full samples
    uint32_t cand_count = 0;
};

// The motion part of the encoder configuration.
struct rvcMeConfig {
    uint32_t method = 0;              // 1..5
    int32_t cost_range = 8344;        // vector differences -range..+range
    const uint16_t* cost_tables = nullptr;  // 52 tables of 2 x range + 1 entries, QP 0 first
};

// lambda(qp) = max(1, floor(2^((qp - 12) / 6) + 0.5)).
uint32_t rvcMvLambda(int32_t qp);
// Fills 52 x (2 x range + 1) entries: lambda(qp) x the bit length of the
// signed Exp-Golomb code of d, d = -range..range.
void rvcFillMvCostTables(uint16_t* tables, int32_t range);

namespace me_error {
inline constexpr ns_util::rvcResult kNoInterpBuffer = static_cast<ns_util::rvcResult>(0xFF3BFFEFu);
inline constexpr ns_util::rvcResult kNoLineBuffer = static_cast<ns_util::rvcResult>(0xFF32FFEFu);
inline constexpr ns_util::rvcResult kNoObject = static_cast<ns_util::rvcResult>(0xFF64FFEEu);
inline constexpr ns_util::rvcResult kBadMethod = static_cast<ns_util::rvcResult>(0xFE97FF9Du);
inline constexpr ns_util::rvcResult kNoCostTable = static_cast<ns_util::rvcResult>(0xFE93FF9Du);
inline constexpr ns_util::rvcResult kLineSize = static_cast<ns_util::rvcResult>(0xFD6BFFF5u);
inline constexpr ns_util::rvcResult kHalfCode4 = static_cast<ns_util::rvcResult>(0xF9C8FFF5u);
inline constexpr ns_util::rvcResult kHalfCode8 = static_cast<ns_util::rvcResult>(0xFA91FFF5u);
}  // namespace me_error

// Line routines: best (in and out) and the offset of the best position.
using rvcLineSearchFn = void (*)(int32_t n, const uint8_t* src, int64_t srcStride, const uint8_t* ref,
                                 int64_t refStride, ns_util::rvcPairKernel sad, const uint16_t* cost,
                                 int32_t negPredX, int32_t negPredY, uint32_t* best, int32_t* offset,
                                 uint8_t* work);
// The plain line routines (the reference of the vector forms): kernel0 the
// horizontal line, kernel1 the vertical line.
void rvcCMotionEstimate_kernel1_c(int32_t n, const uint8_t* src, int64_t srcStride, const uint8_t* ref,
                                  int64_t refStride, ns_util::rvcPairKernel sad, const uint16_t* cost, int32_t negPredX,
                                  int32_t negPredY, uint32_t* best, int32_t* offset, uint8_t* work);
void rvcCMotionEstimate_kernel0_c(int32_t n, const uint8_t* src, int64_t srcStride, const uint8_t* ref,
                                  int64_t refStride, ns_util::rvcPairKernel sad, const uint16_t* cost, int32_t negPredX,
                                  int32_t negPredY, uint32_t* best, int32_t* offset, uint8_t* work);

// The line routines of a line-search level (0 plain; 1 the SSE4.1
// horizontal form; 2 also the AVX2 vertical form).
struct rvcLineSearchRow {
    rvcLineSearchFn horizontal;
    rvcLineSearchFn vertical;
};
const rvcLineSearchRow& rvcLineSearchTable(uint32_t level);
// The horizontal routine SearchLines runs for a block of this QP: the row's,
// or the plain one above QP 40 (where the sums of SAD and cost outgrow the
// 16-bit lanes a vector form may keep them in).
rvcLineSearchFn rvcLineSearchHorizontal(uint32_t level, int32_t qp);

class rvcCMotionEstimate {
public:
    rvcCMotionEstimate(int32_t tag, ns_util::rvcResult* error, const rvcCEncDistortion* distortion,
                       rvcCInterPolate* interp, uint32_t flags);
    virtual ~rvcCMotionEstimate();
    rvcCMotionEstimate(const rvcCMotionEstimate&) = delete;
    rvcCMotionEstimate& operator=(const rvcCMotionEstimate&) = delete;

    virtual ns_util::rvcResult TryCandidates(rvcMeBlockCtx* req);

    ns_util::rvcResult Init(const rvcMeConfig* config);
    ns_util::rvcResult SearchCandidates(rvcMeBlockCtx* req);
    ns_util::rvcResult RefineFullPel(rvcMeBlockCtx* req);
    ns_util::rvcResult RefineHalfPel(rvcMeBlockCtx* req);
    ns_util::rvcResult RefineHalfPelOnPlanes(rvcMeBlockCtx* req);
    ns_util::rvcResult RefineQuarterPel4(rvcMeBlockCtx* req);
    ns_util::rvcResult RefineQuarterPel8(rvcMeBlockCtx* req);
    ns_util::rvcResult SearchLines(rvcMeBlockCtx* req);

    // The cost table of the macroblock's QP (set once per macroblock).
    void SetCostQp(int32_t qp) { cost_ = perQp_[qp]; }
    // Half-sample planes H (horizontal), V (vertical), C (centre), one pitch;
    // at least (width + 1) x (height + 1) samples each.
    void SetHalfPlanes(uint8_t* h, uint8_t* v, uint8_t* c, int64_t pitch) {
        planeH_ = h;
        planeV_ = v;
        planeC_ = c;
        planePitch_ = pitch;
    }
    // Quarter-sample block buffers (swapped as candidates win).
    void SetQuarterBuffers(uint8_t* best, uint8_t* scratch, int64_t pitch) {
        qBest_ = best;
        qScratch_ = scratch;
        qPitch_ = pitch;
    }

    uint32_t method() const { return method_; }
    uint8_t half_level() const { return halfLevel_; }
    uint8_t quarter_level() const { return quarterLevel_; }
    int32_t quarter_satd() const { return quarterSatd_; }
    bool has_interp_buffer() const { return interpWork_ != nullptr; }
    uint8_t line_level() const { return lineLevel_; }
    const uint16_t* cost_table(int32_t qp) const { return perQp_[qp]; }
    // Candidate positions the last candidate stage measured (for tests).
    uint32_t candidates_measured() const { return measured_; }
    uint32_t fullpel_moves() const { return moves_; }

private:
    // Differences beyond the table's range cost what its last entry costs,
    // so a far prediction never reads outside the table.
    uint32_t Cost(int32_t d) const { return cost_[d < -costRange_ ? -costRange_ : (d > costRange_ ? costRange_ : d)]; }
    uint32_t MvCost(int32_t mvx, int32_t mvy, const rvcMeBlockCtx* req) const {
        return Cost(mvx - req->pred_mv_x) + Cost(mvy - req->pred_mv_y);
    }
    uint32_t Sad(const rvcMeBlockCtx* req, const uint8_t* p, int64_t stride, bool aligned) const;
    void FinishFull(rvcMeBlockCtx* req);
    ns_util::rvcResult HalfOnPlanes(rvcMeBlockCtx* req, bool aligned);
    ns_util::rvcResult Quarter(rvcMeBlockCtx* req, int32_t points);
    void FillHalfPlanes(const rvcMeBlockCtx* req, bool centre);

    int32_t tag_;
    const rvcCEncDistortion* dist_;
    rvcCInterPolate* interp_;
    uint8_t lineLevel_ = 0;
    uint32_t method_ = 0;
    uint8_t halfLevel_ = 0, quarterLevel_ = 0;
    int32_t halfSatd_ = 0, quarterSatd_ = 0;
    const uint8_t* savedFullpel_ = nullptr;
    int64_t savedStride_ = 0;
    int32_t halfCode_ = 0, halfEight_ = 0;
    uint8_t *planeH_ = nullptr, *planeV_ = nullptr, *planeC_ = nullptr;
    int64_t planePitch_ = 32;
    uint8_t *qBest_ = nullptr, *qScratch_ = nullptr;
    int64_t qPitch_ = 32;
    int16_t* interpWork_ = nullptr;  // 1,536 bytes
    uint8_t* lineWork_ = nullptr;    // 4,864 bytes
    const uint16_t* perQp_[52] = {};
    const uint16_t* cost_ = nullptr;
    int32_t costRange_ = 0;
    uint32_t measured_ = 0;
    uint32_t moves_ = 0;
};

}  // namespace ns_avc
