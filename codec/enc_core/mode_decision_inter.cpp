// The mode decision's per-macroblock start, the P_Skip tests, the motion
// searches of the four partitionings, the refinement of the chosen one and
// the decisions that follow a hint (level 1).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/avc/mb_record.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/md_helpers.h"
#include "codec/enc_core/mode_decision.h"

namespace ns_avc {

using md_detail::BitsOf;
using md_detail::Clamp;
using md_detail::CodedMask;
using md_detail::PackMv;
using md_detail::TowardZero4;

// ---- Start ---------------------------------------------------------------------------------------------------

namespace {

// Half of INT_MAX marks a kind that was not evaluated: it loses to ordinary measured costs, yet
// two such values can still be added without overflowing int32_t. Search costs start at 0 instead,
// so a 0 there does not mean a cheap search.
void ResetCosts(int32_t* cost, int32_t* cmp, int32_t* search) {
    for (int32_t k = 0; k < mdkind::kCount; ++k) {
        cost[k] = cmp[k] = INT_MAX / 2;
        search[k] = 0;
    }
}

}  // namespace

// Clears the state that one macroblock's decision leaves behind, so it has to run before any
// search or skip test of the next. It relies on mbAddr_ already naming the macroblock.
// StartInterMb calls it first and then adds the motion state.
ns_util::rvcResult rvcCModeDecision::StartIntraMb() {
    bestCost_ = INT_MAX;
    // A negative forced QP means none is forced, so that side only needs the upper cap, while the
    // slice QP is clamped at both ends. For example, forced 60 gives 51, and forced -1 with slice
    // QP 30 gives 30.
    qp_ = forcedQp_ >= 0 ? std::min(forcedQp_, 51) : std::clamp(slice_.sliceQp, 0, 51);
    lambda_ = rvcMdLambda(qp_);
    const rvcCMbEncoder& enc = *slice_.encoder;
    const rvcEncMbState* l = enc.Neighbour(mbAddr_, -1, 0);
    const rvcEncMbState* t = enc.Neighbour(mbAddr_, 0, -1);
    const rvcEncMbState* tl = enc.Neighbour(mbAddr_, -1, -1);
    const rvcEncMbState* tr = enc.Neighbour(mbAddr_, 1, -1);
    left_ = l != nullptr;
    top_ = t != nullptr;
    topLeft_ = tl != nullptr;
    topRight_ = tr != nullptr;
    // One intra macroblock among the four available neighbours is enough to set this. A missing
    // neighbour does not count as intra, so a macroblock with no neighbours keeps 0.
    intraNeighbour_ = 0;
    for (const rvcEncMbState* m : {l, t, tl, tr})
        if (m != nullptr && m->intra) intraNeighbour_ = 1;
    allowI8x8ISlice_ = allowI8x8PSlice_ = cfg_.allowIntra8x8 && slice_.transform8x8 ? 1 : 0;
    LoadSourceMb();
    ResetCosts(cost_, cmpCost_, searchCost_);
    intra4x4AgainstBest_ = 1;
    intra8x8AgainstBest_ = 1;
    needIntraNeighbour_ = 0;
    intra4x4Done_ = intra8x8Done_ = 0;
    textureKnown_ = 0;
    block4x4Cost_ = INT_MAX;
    mvOutlier_ = mvDeviates_ = 0;
    skipAccepted_ = skipTested_ = 0;
    skipSad_ = 0;
    skipMvKnown_ = false;
    earlySkip_ = 0;
    t8_ = 0;
    chromaMode_ = 0;
    // Mode 2 is DC for both Intra 16x16 and Intra 4x4, the one luma mode that needs no
    // neighbouring samples. It is therefore a valid starting value at any picture position, like
    // chroma mode 0 above.
    i16Mode_ = 2;
    std::fill(std::begin(i4Raster_), std::end(i4Raster_), uint8_t{2});
    return 0;
}

// The intra start runs first because the steps below use its qp_ and overwrite none of its
// neighbour flags. With no usable reference the method returns before the window, the reference
// pointer and the skip flags are set, so the caller must not go on to motion searches after
// kNoReference.
ns_util::rvcResult rvcCModeDecision::StartInterMb() {
    StartIntraMb();
    // -1 stands for no predicted cost. The searches turn it into threshold 0, and it stays that
    // way unless SearchInter16x16 derives a value from the neighbours.
    mvPredRef_ = -1;
    planes16Valid_ = false;
    mvOut_ = curMap_ != nullptr && static_cast<size_t>(mbAddr_) < curMap_->mv.size()
                 ? &curMap_->mv[static_cast<size_t>(mbAddr_)]
                 : nullptr;
    // The reference of the macroblock: list 0's first entry, which must exist.
    refIdx_ = 0;
    if (slice_.refs == nullptr || slice_.refs->empty() || (*slice_.refs)[0] == nullptr ||
        (*slice_.refs)[0]->y() == nullptr)
        return md_error::kNoReference;
    const rvcEncPicture& ref = *(*slice_.refs)[static_cast<size_t>(refIdx_)];
    refStride_ = ref.stride_y();
    PrefetchNextReference(ref);
    refY_ = ref.y() + 16 * mbY_ * refStride_ + 16 * mbX_;
    // The vectors of the previous macroblock must not remain here, because MvPredictor reads cur_
    // for the partitions already decided. Every block then gets the one reference this path uses.
    cur_ = rvcEncMbState{};
    for (auto& r : cur_.refs) r = static_cast<int8_t>(refIdx_);
    // The search window, 19 samples inside the reference's border so that
    // the whole-sample descent and the interpolation stay inside it.
    const int32_t range = cfg_.searchRange;
    const int32_t widthPx = 16 * slice_.widthMbs, heightPx = 16 * slice_.heightMbs;
    // The window holds whole-sample offsets from the macroblock's own position. In column 0 with
    // range 64 the lower bound is max(-64, -32) + 19 = -13; in the last column the upper bound is
    // min(64, 32) - 19 = 13. A range of at least 19 is needed, since below that the minimum would
    // exceed the maximum.
    window_[0] = std::max(-range, -16 * (mbX_ + 2)) + 19;
    window_[1] = std::min(range, widthPx - 16 * mbX_ + 16) - 19;
    window_[2] = std::max(-range, -16 * (mbY_ + 2)) + 19;
    window_[3] = std::min(range, heightPx - 16 * mbY_ + 16) - 19;
    // The reference's co-located vectors span the temporal layers between
    // it and this picture (a base-layer picture takes them as they are).
    coShift_ = 0;
    // A picture in temporal layer 2 with a reference map of layer 0 gets shift 2, so a stored
    // vector component of 12 is used as 3. A negative layer difference is clamped to 0, which
    // keeps the later right shift valid.
    if (slice_.temporalId != 0 && refMap_ != nullptr)
        coShift_ = std::clamp(slice_.temporalId - refMap_->temporalId, 0, 15);
    me_->SetCostQp(qp_);
    // Skipped neighbours allow the skip test; three of them force the skip.
    const rvcCMbEncoder& enc = *slice_.encoder;
    const rvcEncMbState* l = enc.Neighbour(mbAddr_, -1, 0);
    const rvcEncMbState* t = enc.Neighbour(mbAddr_, 0, -1);
    const rvcEncMbState* tl = enc.Neighbour(mbAddr_, -1, -1);
    const rvcEncMbState* tr = enc.Neighbour(mbAddr_, 1, -1);
    NeighbourView& v = *nbView_;
    const rvcEncMbState* around[4] = {tl, t, tr, l};  // mode map positions 0 to 3
    // A missing neighbour is entered as 0, which is also a valid kind index, so the mode map alone
    // cannot tell the two apart. The availability mask below carries that difference, and both
    // must be filled before ClassifyNeighbours runs.
    for (int32_t k = 0; k < 4; ++k) v.modes[k] = around[k] != nullptr ? around[k]->kind : 0;
    v.ctx.neighbourAvail = static_cast<uint8_t>((t ? avail::kTop : 0) | (l ? avail::kLeft : 0) |
                                                (tl ? avail::kTopLeft : 0) | (tr ? avail::kTopRight : 0));
    access_->ClassifyNeighbours();
    // Skipped and skip-like neighbours allow the skip test (the macroblock
    // encoder records coded skips as P_Skip, so no neighbour is skip-like yet).
    skipTestFlag_ = v.ctx.nbSkipLikeMask;
    forcedSkip_ = v.ctx.nbAllSkip;
    return 0;
}

// ---- Helpers ---------------------------------------------------------------------------------------------------

void rvcCModeDecision::PrefetchNextReference(const rvcEncPicture& ref) const {
    const int32_t next = mbAddr_ + 1;
    // The last column is left out because address + 1 is then the first macroblock of the next
    // row, while the positions below assume the block to the right. Leaving early costs only
    // speed, as nothing here changes a decision.
    if (hints_ == nullptr || mbX_ + 1 >= slice_.widthMbs || static_cast<size_t>(next) >= hints_->size()) return;
    const rvcMbHint& h = (*hints_)[static_cast<size_t>(next)];
    if (h.kind >= mdkind::kI4x4) return;
    // The block with its six-tap reach, kept inside the padded picture.
    const int32_t border = rvcEncPicture::kLumaBorder;
    // Vectors are in quarter samples, and the six-tap filter reads two samples before the block
    // and three after it, hence the start at -2 and 16 + 5 = 21 rows. In column 0 a hinted x of 10
    // gives 16 + 2 - 2 = 16. The upper limit of border - 24 keeps the second touch, at x + 23, on
    // the last padded column.
    const int32_t x = std::clamp(16 * (mbX_ + 1) + (h.mvs[0][0] >> 2) - 2, -border, ref.width() + border - 24);
    const int32_t y = std::clamp(16 * mbY_ + (h.mvs[0][1] >> 2) - 2, -border, ref.height() + border - 21);
    const uint8_t* luma = ref.y() + y * ref.stride_y() + x;
    for (int32_t r = 0; r < 21; ++r) {
        __builtin_prefetch(luma + r * ref.stride_y());
        __builtin_prefetch(luma + r * ref.stride_y() + 23);
    }
    const int32_t cborder = rvcEncPicture::kChromaBorder;
    // The same vector counts eighths of a chroma sample, so the whole part is taken with a shift
    // of 3. Bilinear interpolation needs one extra row and column, which makes the block 9x9 and
    // explains the limit of border - 9.
    const int32_t cx = std::clamp(8 * (mbX_ + 1) + (h.mvs[0][0] >> 3), -cborder, ref.width() / 2 + cborder - 9);
    const int32_t cy = std::clamp(8 * mbY_ + (h.mvs[0][1] >> 3), -cborder, ref.height() / 2 + cborder - 9);
    for (const uint8_t* plane : {ref.u(), ref.v()}) {
        const uint8_t* c = plane + cy * ref.stride_c() + cx;
        for (int32_t r = 0; r < 9; ++r) {
            __builtin_prefetch(c + r * ref.stride_c());
            __builtin_prefetch(c + r * ref.stride_c() + 8);
        }
    }
}

// Position and width are in 4x4 blocks. The coded mask tells the predictor which blocks of cur_
// already hold this macroblock's vectors, so callers must write a partition with WriteCurMotion
// before they include it in the mask for the next one. The intra flag is cleared because cur_
// stands for an inter candidate here.
void rvcCModeDecision::MvPredictor(uint32_t coded, int32_t x, int32_t y, int32_t w, int32_t shape, int32_t part,
                                   int32_t mvp[2]) {
    cur_.intra = 0;
    slice_.encoder->PredictMv(mbAddr_, cur_, coded, x, y, w, shape, part, refIdx_, mvp);
}

// Rounds a quarter-sample vector to the nearest whole sample, ties going upwards, and then clamps
// it to the search window. For example, 5 gives 1, 6 gives 2, -6 gives -1 and -7 gives -2.
void rvcCModeDecision::RoundCandidate(int32_t vx, int32_t vy, int16_t* cx, int16_t* cy) const {
    *cx = static_cast<int16_t>(Clamp((vx + 2) >> 2, window_[0], window_[1]));
    *cy = static_cast<int16_t>(Clamp((vy + 2) >> 2, window_[2], window_[3]));
}

// Offsets and sizes are in luma samples here, unlike the 4x4-block units of MvPredictor and
// WriteCurMotion. The whole request is cleared first, so the predicted vector, threshold and
// candidates must be set after this call. The size index is 6 for 16x16, 5 for 16x8, 4 for 8x16
// and 3 for 8x8.
void rvcCModeDecision::SetupRequest(rvcMeBlockCtx* req, int32_t bx, int32_t by, int32_t w, int32_t h,
                                    int32_t size) const {
    *req = rvcMeBlockCtx{};
    req->size = static_cast<uint32_t>(size);
    req->qp = qp_;
    req->src = srcY_ + by * 16 + bx;
    req->src_stride = 16;
    req->ref = refY_ + by * refStride_ + bx;
    req->ref_stride = refStride_;
    req->win_min_x = static_cast<int16_t>(window_[0]);
    req->win_max_x = static_cast<int16_t>(window_[1]);
    req->win_min_y = static_cast<int16_t>(window_[2]);
    req->win_max_y = static_cast<int16_t>(window_[3]);
    req->width = static_cast<uint32_t>(w);
    req->height = static_cast<uint32_t>(h);
}

// Arguments are in 4x4 blocks and the vectors are stored in raster order. The lower 16x8
// partition, with by = 2 and h = 2, fills entries 8 to 15. Each shape's search overwrites what the
// previous shape left, so cur_ reflects the latest shape written and not necessarily the best one.
void rvcCModeDecision::WriteCurMotion(int32_t bx, int32_t by, int32_t w, int32_t h, int32_t mvx, int32_t mvy) {
    for (int32_t y = by; y < by + h; ++y)
        for (int32_t x = bx; x < bx + w; ++x) {
            cur_.mvs[4 * y + x][0] = static_cast<int16_t>(mvx);
            cur_.mvs[4 * y + x][1] = static_cast<int16_t>(mvy);
        }
}


// Measures whatever best_block points to at the moment of the call, so it has to follow the
// refinement whose result is wanted. The vector's bits are not included; callers add them.
int32_t rvcCModeDecision::PartitionSatd(const rvcMeBlockCtx& req) const {
    return static_cast<int32_t>(ns_util::CallSatd(*dist_, static_cast<int32_t>(req.size), req.src, req.src_stride,
                                                  req.best_block, req.best_block_stride));
}

// ---- Motion searches -------------------------------------------------------------------------------------------


void rvcCModeDecision::SearchInter16x16() {
    // The partition searches build on what this one leaves: the predicted cost in mvPredRef_, the
    // whole-sample vector in bestMv16_ and the half-sample planes in set 0. If it has not run for
    // this macroblock, they work with threshold 0 and interpolate their own planes.
    rvcMeBlockCtx& r = result16x16_;
    SetupRequest(&r, 0, 0, 16, 16, 6);
    // The neighbours' search costs predict this one's (the early stop of the search).
    if (predictMvEarly_) mvPredRef_ = static_cast<int32_t>(std::min<uint32_t>(PredictFromNeighbours(refIdx_), INT32_MAX));
    // No prediction: the whole-sample search always runs.
    r.threshold = mvPredRef_ < 0 ? 0u : static_cast<uint32_t>(mvPredRef_);
    int32_t mvp[2];
    MvPredictor(0, 0, 0, 4, 0, 0, mvp);
    r.pred_mv_x = static_cast<int16_t>(mvp[0]);
    r.pred_mv_y = static_cast<int16_t>(mvp[1]);
    uint32_t n = 0;
    RoundCandidate(mvp[0], mvp[1], &r.cand_x[n], &r.cand_y[n]);
    ++n;
    // The zero vector is written into the next slot but counted only if it differs from the
    // rounded predictor. A predictor of (1, -1) rounds to (0, 0), so n stays 1 and the next
    // candidate overwrites the slot. With two neighbours and two co-located vectors to follow, up
    // to six slots are used.
    r.cand_x[n] = static_cast<int16_t>(Clamp(0, window_[0], window_[1]));
    r.cand_y[n] = static_cast<int16_t>(Clamp(0, window_[2], window_[3]));
    if (r.cand_x[n] != r.cand_x[0] || r.cand_y[n] != r.cand_y[0]) ++n;
    const rvcEncMbState* l = slice_.encoder->Neighbour(mbAddr_, -1, 0);
    const rvcEncMbState* t = slice_.encoder->Neighbour(mbAddr_, 0, -1);
    for (const rvcEncMbState* m : {l, t}) {
        if (m == nullptr) continue;
        RoundCandidate(m->mvs[0][0], m->mvs[0][1], &r.cand_x[n], &r.cand_y[n]);
        ++n;
    }
    if (refMap_ != nullptr && (refMap_->pictureType == 0 || refMap_->pictureType == 4)) {
        // The reference's motion right of and below this macroblock (a P
        // picture's; an intra picture has none).
        auto colocated = [&](int32_t addr) {
            // A stored vector packs x in the low 16 bits and y in the high 16 bits, and the cast
            // restores the sign of x. For example, 0x0008FFF4 is (-12, 8); with coShift_ 1 it
            // becomes (-6, 4), which rounds to the candidate (-1, 1).
            const int32_t v = refMap_->mv[static_cast<size_t>(addr)];
            RoundCandidate(static_cast<int16_t>(v & 0xFFFF) >> coShift_, v >> 16 >> coShift_, &r.cand_x[n],
                           &r.cand_y[n]);
            ++n;
        };
        // The macroblocks to the right and below come later in raster order and have no vectors in
        // the current picture yet, so the reference's motion stands in for them. The last column
        // and the last row skip the neighbour that would lie outside the picture.
        if (mbX_ < slice_.widthMbs - 1) colocated(mbAddr_ + 1);
        if (mbY_ < slice_.heightMbs - 1) colocated(mbAddr_ + slice_.widthMbs);
    }
    r.cand_count = n;
    me_->SearchCandidates(&r);
    // Saved before the half-sample refinement, because the planes of set 0 are built around this
    // whole-sample position. If refinement moved x from 8 to 6, the shift by 2 in SearchPartition
    // would give 1 instead of 2 and every borrowed plane would be read one sample off.
    bestMv16_[0] = r.best_mv_x;
    bestMv16_[1] = r.best_mv_y;
    searchCost_[mdkind::kP16x16] = static_cast<int32_t>(r.best_cost);
    // Above motion level 2 the half-sample step belongs to the search, so the shapes are compared
    // at half-sample precision. At the lower levels FinishPartition does it, for the chosen shape
    // only.
    if (cfg_.motionLevel > 2) {
        uint8_t* p = PlaneSet(0);
        me_->SetHalfPlanes(p, p + 1024, p + 2048, 32);
        // The partitions inside this block read their half samples from these planes.
        planes16Valid_ = true;
        me_->RefineHalfPel(&r);
    }
    const uint16_t* row = me_->cost_table(qp_);
    int32_t d = PartitionSatd(r);
    // From level 4 on the request carries the Hadamard measure in place of the search's own.
    // best_dist takes it before the vector bits are added, since StorePartition later sums
    // best_dist as pure distortion; best_cost takes it with the bits.
    if (cfg_.motionLevel >= 4) r.best_dist = d;
    d += static_cast<int32_t>(BitsOf(row, r.best_mv_x - r.pred_mv_x) + BitsOf(row, r.best_mv_y - r.pred_mv_y));
    if (cfg_.motionLevel >= 4) r.best_cost = static_cast<uint32_t>(d);
    cost_[mdkind::kP16x16] = cmpCost_[mdkind::kP16x16] = d;
    if (mvOut_ != nullptr) *mvOut_ = PackMv(r.best_mv_x, r.best_mv_y);
    WriteCurMotion(0, 0, 4, 4, r.best_mv_x, r.best_mv_y);
}

// Expects a request that has been through SetupRequest and has its predicted vector filled in.
// Only the rounded predictor and the zero vector are tried as starting points, the latter dropped
// when both are the same. The offsets ox and oy are in luma samples within the macroblock.
void rvcCModeDecision::SearchPartition(rvcMeBlockCtx* req, int32_t ox, int32_t oy, uint32_t threshold,
                                       uint8_t* planes) {
    req->threshold = threshold;
    uint32_t n = 0;
    RoundCandidate(req->pred_mv_x, req->pred_mv_y, &req->cand_x[n], &req->cand_y[n]);
    ++n;
    req->cand_x[n] = static_cast<int16_t>(Clamp(0, window_[0], window_[1]));
    req->cand_y[n] = static_cast<int16_t>(Clamp(0, window_[2], window_[3]));
    if (req->cand_x[n] != req->cand_x[0] || req->cand_y[n] != req->cand_y[0]) ++n;
    req->cand_count = n;
    me_->SearchCandidates(req);
    if (cfg_.motionLevel > 2) {
        // A partition (origin ox, oy) whose whole-sample block lies inside
        // the 16x16 search's block takes its half samples from that search's
        // planes (the same samples); any other partition is interpolated
        // into its own planes.
        const int32_t dx = ox + (req->best_mv_x >> 2) - (bestMv16_[0] >> 2);
        const int32_t dy = oy + (req->best_mv_y >> 2) - (bestMv16_[1] >> 2);
        const auto w = static_cast<int32_t>(req->width), h = static_cast<int32_t>(req->height);
        // Say the 16x16 search ended at y = 8, two whole samples. A lower 16x8 partition that also
        // ends at 8 has dy = 8 + 2 - 2 = 8 and fits, since 8 + 8 = 16. If it ends at 12, dy is 9
        // and 9 + 8 = 17 leaves the block, so it needs planes of its own.
        if (planes16Valid_ && dx >= 0 && dy >= 0 && dx + w <= 16 && dy + h <= 16) {
            // Each set holds three planes of 1024 bytes, that is 32 rows at stride 32. Moving the
            // base by dy rows and dx columns therefore shifts all three planes alike.
            // RefineHalfPelOnPlanes then works on samples that are already there.
            uint8_t* p = PlaneSet(0) + dy * 32 + dx;
            me_->SetHalfPlanes(p, p + 1024, p + 2048, 32);
            me_->RefineHalfPelOnPlanes(req);
            ++planesReused_;
        } else {
            me_->SetHalfPlanes(planes, planes + 1024, planes + 2048, 32);
            me_->RefineHalfPel(req);
        }
    }
}

void rvcCModeDecision::SearchInter16x8() {
    // The threshold predicts the cost of a whole macroblock, so each half gets half of it: 1001
    // becomes 500. The sign is tested first because -1 cast to unsigned would become a huge
    // threshold.
    const uint32_t thr = mvPredRef_ < 0 ? 0u : static_cast<uint32_t>(mvPredRef_) >> 1;
    const uint16_t* row = me_->cost_table(qp_);
    int32_t total = 0, search = 0;
    for (int32_t i = 0; i < 2; ++i) {
        rvcMeBlockCtx& r = result16x8_[i];
        SetupRequest(&r, 0, 8 * i, 16, 8, 5);
        int32_t mvp[2];
        // The upper partition is predicted from neighbouring macroblocks alone. The lower one also
        // sees the upper, which works only because WriteCurMotion at the end of the first pass has
        // already stored that vector.
        MvPredictor(i == 0 ? 0u : CodedMask(0, 0, 4, 2), 0, 2 * i, 4, 1, i, mvp);
        r.pred_mv_x = static_cast<int16_t>(mvp[0]);
        r.pred_mv_y = static_cast<int16_t>(mvp[1]);
        // Plane sets are numbered so that no two partitions share one: 0 for 16x16, 1 and 2 for
        // 16x8, 3 and 4 for 8x16, 5 to 8 for 8x8. One shape's half samples thus survive the
        // searches of the others.
        SearchPartition(&r, 0, 8 * i, thr, PlaneSet(1 + i));
        // Added up before best_cost is replaced below at level 4 and higher, so this sum stays in
        // the search's own measure while total is in the Hadamard measure.
        search += static_cast<int32_t>(r.best_cost);
        int32_t s = PartitionSatd(r);
        if (cfg_.motionLevel >= 4) r.best_dist = s;
        s += static_cast<int32_t>(BitsOf(row, r.best_mv_x - r.pred_mv_x) + BitsOf(row, r.best_mv_y - r.pred_mv_y));
        if (cfg_.motionLevel >= 4) r.best_cost = static_cast<uint32_t>(s);
        total += s;
        WriteCurMotion(0, 2 * i, 4, 2, r.best_mv_x, r.best_mv_y);
    }
    searchCost_[mdkind::kP16x8] = search;
    cost_[mdkind::kP16x8] = cmpCost_[mdkind::kP16x8] = total;
}

// Follows the same steps as SearchInter16x8 with the macroblock split into columns: the right
// partition is predicted with the left one, blocks (0, 0) to (1, 3), marked as coded. Shape code 2
// selects the prediction rule for this split.
void rvcCModeDecision::SearchInter8x16() {
    const uint32_t thr = mvPredRef_ < 0 ? 0u : static_cast<uint32_t>(mvPredRef_) >> 1;
    const uint16_t* row = me_->cost_table(qp_);
    int32_t total = 0, search = 0;
    for (int32_t i = 0; i < 2; ++i) {
        rvcMeBlockCtx& r = result8x16_[i];
        SetupRequest(&r, 8 * i, 0, 8, 16, 4);
        int32_t mvp[2];
        MvPredictor(i == 0 ? 0u : CodedMask(0, 0, 2, 4), 2 * i, 0, 2, 2, i, mvp);
        r.pred_mv_x = static_cast<int16_t>(mvp[0]);
        r.pred_mv_y = static_cast<int16_t>(mvp[1]);
        SearchPartition(&r, 8 * i, 0, thr, PlaneSet(3 + i));
        search += static_cast<int32_t>(r.best_cost);
        int32_t s = PartitionSatd(r);
        if (cfg_.motionLevel >= 4) r.best_dist = s;
        s += static_cast<int32_t>(BitsOf(row, r.best_mv_x - r.pred_mv_x) + BitsOf(row, r.best_mv_y - r.pred_mv_y));
        if (cfg_.motionLevel >= 4) r.best_cost = static_cast<uint32_t>(s);
        total += s;
        WriteCurMotion(2 * i, 0, 2, 4, r.best_mv_x, r.best_mv_y);
    }
    searchCost_[mdkind::kP8x16] = search;
    cost_[mdkind::kP8x16] = cmpCost_[mdkind::kP8x16] = total;
}

void rvcCModeDecision::SearchInter8x8() {
    const uint32_t thr = mvPredRef_ < 0 ? 0u : static_cast<uint32_t>(mvPredRef_) >> 2;
    const uint16_t* row = me_->cost_table(qp_);
    int32_t total = 0, search = 0;
    uint32_t coded = 0;
    for (int32_t i = 0; i < 4; ++i) {
        // Indices 0 to 3 map to block positions (0, 0), (2, 0), (0, 2) and (2, 2). The coded mask
        // grows after each one, so the last quarter is predicted with the other three known. Each
        // quarter gets a fourth of the predicted cost as its threshold: 1000 becomes 250.
        const int32_t bx = 2 * (i & 1), by = 2 * (i >> 1);
        rvcMeBlockCtx& r = result8x8_[i];
        SetupRequest(&r, 4 * bx, 4 * by, 8, 8, 3);
        int32_t mvp[2];
        MvPredictor(coded, bx, by, 2, 0, i, mvp);
        r.pred_mv_x = static_cast<int16_t>(mvp[0]);
        r.pred_mv_y = static_cast<int16_t>(mvp[1]);
        SearchPartition(&r, 4 * bx, 4 * by, thr, PlaneSet(5 + i));
        search += static_cast<int32_t>(r.best_cost);
        int32_t s = PartitionSatd(r);
        if (cfg_.motionLevel >= 4) r.best_dist = s;
        s += static_cast<int32_t>(BitsOf(row, r.best_mv_x - r.pred_mv_x) + BitsOf(row, r.best_mv_y - r.pred_mv_y));
        if (cfg_.motionLevel >= 4) r.best_cost = static_cast<uint32_t>(s);
        total += s;
        WriteCurMotion(bx, by, 2, 2, r.best_mv_x, r.best_mv_y);
        coded |= CodedMask(bx, by, 2, 2);
    }
    searchCost_[mdkind::kP8x8] = search;
    cost_[mdkind::kP8x8] = cmpCost_[mdkind::kP8x8] = total;
}

// ---- The chosen partitioning -----------------------------------------------------------------------------------

ns_util::rvcResult rvcCModeDecision::FinishInter() {
    // StorePartition only adds to these three, so they must be cleared before the first partition.
    // Leftovers from another macroblock would distort both the vector prediction and the choice of
    // transform.
    finishCoded_ = 0;
    finishSa8d_ = finishOther_ = 0;
    switch (bestKind_) {
        case mdkind::kP16x16: FinishInter16x16(); break;
        case mdkind::kP16x8:
            for (int32_t i = 0; i < 2; ++i) FinishPartition16x8(i);
            Finish16x8();
            break;
        case mdkind::kP8x16:
            for (int32_t i = 0; i < 2; ++i) FinishPartition8x16(i);
            Finish8x16();
            break;
        default:
            for (int32_t i = 0; i < 4; ++i) FinishPartition8x8(i);
            Finish8x8();
            break;
    }
    // A 16x16 result on reference 0 at the P_Skip vector whose residual
    // quantises to nothing is coded as P_Skip.
    if (bestKind_ == mdkind::kP16x16 && refIdx_ == 0) {
        // The skip check waits until the quarter-sample refinement is over, because only then is
        // the vector final. The two vectors are compared before TestSkip so that its prediction
        // and residual tests run only for a vector that could be coded as a skip. The transform
        // flag is cleared with the change of kind, as a skip carries no residual.
        ComputeSkipMv();
        if (result16x16_.best_mv_x == skipMv_[0] && result16x16_.best_mv_y == skipMv_[1] && TestSkip()) {
            bestKind_ = mdkind::kSkip;
            t8_ = 0;
        }
    }
    return 0;
}

void rvcCModeDecision::FinishInter16x16() {
    FinishPartition(result16x16_, 0, 0, 0, 4, 4, 0, 0);
    ChooseInterTransform(&result16x16_, 1);
}

// All partitions must have gone through StorePartition first, because the transform choice
// compares the sums gathered there. The same holds for the 8x16 and 8x8 versions.
void rvcCModeDecision::Finish16x8() { ChooseInterTransform(result16x8_, 2); }

void rvcCModeDecision::Finish8x16() { ChooseInterTransform(result8x16_, 2); }

// This may change bestKind_, so code that needs the kind used to look up the request array has to
// read it beforehand, as FinishGuidedInter does with its local copy.
void rvcCModeDecision::Finish8x8() {
    // P_8x8ref0 exists only with CAVLC.
    bestKind_ = refIdx_ != 0 || cfg_.cabac ? mdkind::kP8x8 : mdkind::kP8x8Ref0;
    ChooseInterTransform(result8x8_, 4);
}

void rvcCModeDecision::ChooseInterTransform(rvcMeBlockCtx* parts, int32_t count) {
    // The 8x8 Hadamard against the 4x4 one (or the search's own measure),
    // summed over the partitions; the choice is kept in every partition result.
    const int32_t flag = slice_.transform8x8 && cfg_.allowInter8x8 && finishSa8d_ < finishOther_ ? 1 : 0;
    // The comparison is strict, so equal sums such as 900 and 900 keep the 4x4 transform. Each
    // partition gets the same flag, which is why reading the first one is enough for t8_.
    for (int32_t k = 0; k < count; ++k) parts[k].reserved = flag;
    t8_ = parts[0].reserved;
}

void rvcCModeDecision::FinishPartition(rvcMeBlockCtx& r, int32_t i, int32_t bx, int32_t by, int32_t w, int32_t h,
                                       int32_t shape, int32_t planes) {
    if (i > 0) {
        // Earlier partitions may have moved: predict again from their refined vectors.
        int32_t mvp[2];
        MvPredictor(finishCoded_, bx, by, w, shape, i, mvp);
        r.pred_mv_x = static_cast<int16_t>(mvp[0]);
        r.pred_mv_y = static_cast<int16_t>(mvp[1]);
    }
    // Half samples were not searched at these levels, so they are refined here before the quarter
    // samples. Writing into set 0 replaces the planes that SearchPartition may borrow, hence the
    // flag is dropped first.
    if (cfg_.motionLevel <= 2) {
        if (planes == 0) planes16Valid_ = false;
        uint8_t* p = PlaneSet(planes);
        me_->SetHalfPlanes(p, p + 1024, p + 2048, 32);
        me_->RefineHalfPel(&r);
    }
    // Every partition is given the same pair of quarter-sample buffers. StorePartition therefore
    // follows directly and measures the block before the next partition's refinement can write
    // there.
    me_->SetQuarterBuffers(QuarterPair(0), QuarterPair(1), 32);
    if (cfg_.motionLevel == 5)
        me_->RefineQuarterPel8(&r);
    else
        me_->RefineQuarterPel4(&r);
    StorePartition(r, bx, by, w, h);
}

// The refined vector is written before its blocks join finishCoded_, so the next partition's
// prediction never sees a block marked as coded with an old vector. It also adds the partition's
// distortion to both sums that ChooseInterTransform compares.
void rvcCModeDecision::StorePartition(const rvcMeBlockCtx& r, int32_t bx, int32_t by, int32_t w, int32_t h) {
    WriteCurMotion(bx, by, w, h, r.best_mv_x, r.best_mv_y);
    finishCoded_ |= CodedMask(bx, by, w, h);
    const auto size = static_cast<int32_t>(r.size);
    finishSa8d_ += dist_->Sa8dBySize[size](r.src, 16, r.best_block, r.best_block_stride);
    finishOther_ +=
        cfg_.motionLevel > 3
            ? r.best_dist
            : static_cast<int64_t>(ns_util::CallSatd(*dist_, size, r.src, 16, r.best_block, r.best_block_stride));
}

// ---- P_Skip ----------------------------------------------------------------------------------------------------

void rvcCModeDecision::ComputeSkipMv() {
    // The vector depends on the macroblock's neighbours and is worked out at most once per
    // macroblock. StartIntraMb clears the flag; without that, the previous macroblock's skip
    // vector would be used again.
    if (skipMvKnown_) return;
    slice_.encoder->SkipMv(mbAddr_, skipMv_);
    skipMvKnown_ = true;
}

// Limits the whole-sample start of the block to between 29 samples before the picture and 12 past
// its end, regardless of the search range. In column 0 an x of -116 gives -29 and passes, while
// -117 rounds down to -30 and fails. It must be checked before the reference is read at the skip
// vector.
bool rvcCModeDecision::SkipInRange(int32_t mvx, int32_t mvy) const {
    const int32_t x = 16 * mbX_ + (mvx >> 2), y = 16 * mbY_ + (mvy >> 2);
    return x >= -29 && x <= 16 * slice_.widthMbs + 12 && y >= -29 && y <= 16 * slice_.heightMbs + 12;
}

// The arithmetic shift rounds down, so the fraction taken with & 3 is always a positive step from
// this sample. An x of -5 points to sample -2 with fraction 3, and -2 + 3/4 is -1.25.
const uint8_t* rvcCModeDecision::SkipRefLuma(const int32_t mv[2]) const {
    const rvcEncPicture& ref = *(*slice_.refs)[0];
    return ref.y() + (16 * mbY_ + (mv[1] >> 2)) * ref.stride_y() + 16 * mbX_ + (mv[0] >> 2);
}

const uint8_t* rvcCModeDecision::SkipRefChroma(int32_t plane, const int32_t mv[2]) const {
    const rvcEncPicture& ref = *(*slice_.refs)[0];
    return (plane == 0 ? ref.u() : ref.v()) + (8 * mbY_ + (mv[1] >> 3)) * ref.stride_c() + 8 * mbX_ + (mv[0] >> 3);
}

void rvcCModeDecision::PredictSkipMb(const int32_t mv[2]) {
    const rvcEncPicture& ref = *(*slice_.refs)[0];
    interp_->LumaMc(SkipRefLuma(mv), ref.stride_y(), skipPred_, 16, mv[0] & 3, mv[1] & 3, rvcMcSize(16, 16));
    for (int32_t p = 0; p < 2; ++p)
        interp_->ChromaMc(SkipRefChroma(p, mv), ref.stride_c(), skipPredC_[p], 8, mv[0] & 7, mv[1] & 7,
                          rvcMcSize(8, 8));
}

bool rvcCModeDecision::EvaluateSkipMv(const int32_t mv[2]) {
    const rvcEncPicture& ref = *(*slice_.refs)[0];
    const int64_t sy = ref.stride_y(), sc = ref.stride_c();
    const bool lumaFraction = ((mv[0] | mv[1]) & 3) != 0;
    const uint8_t* luma = SkipRefLuma(mv);
    if (lumaFraction) {
        interp_->LumaMc(luma, sy, skipPred_, 16, mv[0] & 3, mv[1] & 3, rvcMcSize(16, 16));
        if (!transQuant_->LumaSkipTest(srcY_, skipPred_, 16, qp_)) return false;
    } else if (!transQuant_->LumaSkipTest(srcY_, luma, sy, qp_)) {
        return false;
    }
    const int32_t qpc = rvcChromaQp(qp_);
    // A vector can be whole in luma and still fractional in chroma, which has half the resolution:
    // (4, 0) moves luma by one sample and chroma by half of one. That is why this mask is 7 where
    // the luma mask is 3.
    const bool chromaFraction = ((mv[0] | mv[1]) & 7) != 0;
    for (int32_t p = 0; p < 2; ++p) {
        const uint8_t* chroma = SkipRefChroma(p, mv);
        if (chromaFraction) {
            interp_->ChromaMc(chroma, sc, skipPredC_[p], 8, mv[0] & 7, mv[1] & 7, rvcMcSize(8, 8));
            if (!transQuant_->ChromaSkipTest(srcC_[p], skipPredC_[p], 8, qpc)) return false;
        } else if (!transQuant_->ChromaSkipTest(srcC_[p], chroma, sc, qpc)) {
            return false;
        }
    }
    // Passed: the parts tested in place become the prediction too.
    if (!lumaFraction) interp_->LumaMc(luma, sy, skipPred_, 16, 0, 0, rvcMcSize(16, 16));
    if (!chromaFraction)
        for (int32_t p = 0; p < 2; ++p)
            interp_->ChromaMc(SkipRefChroma(p, mv), sc, skipPredC_[p], 8, 0, 0, rvcMcSize(8, 8));
    // Only a true result guarantees that skipPred_ and both skipPredC_ blocks are complete. A
    // failed test returns at once and may leave them partly filled or holding older data.
    return true;
}

void rvcCModeDecision::SetSkipSearchCost() {
    if ((skipMv_[0] | skipMv_[1]) & 3) {
        // The whole-sample block the vector starts from, and the bits of its fraction.
        const uint16_t* row = me_->cost_table(qp_);
        const int64_t sy = (*slice_.refs)[0]->stride_y();
        // The bits are those of the step from the skip vector back to its whole-sample start. For
        // (5, -3) the start is (4, -4), so both differences are -1. When the vector is already
        // whole, skipSad_ is this very SAD, and it must have been set before the call.
        searchCost_[mdkind::kSkip] =
            static_cast<int32_t>(ns_util::CallSad(*dist_, 6, srcY_, 16, SkipRefLuma(skipMv_), sy) +
                                 BitsOf(row, -(skipMv_[1] & 3)) + BitsOf(row, -(skipMv_[0] & 3)));
    } else {
        searchCost_[mdkind::kSkip] = static_cast<int32_t>(skipSad_);
    }
}

bool rvcCModeDecision::TestSkip() {
    ComputeSkipMv();
    if (!SkipInRange(skipMv_[0], skipMv_[1])) return false;
    skipTested_ = 1;
    if (!EvaluateSkipMv(skipMv_)) return false;
    if (mvOut_ != nullptr) *mvOut_ = PackMv(skipMv_[0], skipMv_[1]);
    // The SADs below serve only adaptive QP and the neighbours' cost prediction. With neither in
    // use the test ends here, and skipSad_ and skipDist_ keep their earlier values.
    if (!qpAdaptiveConfigured() && !predictMvEarly_) return true;
    skipSad_ = ns_util::CallSad(*dist_, 6, srcY_, 16, skipPred_, 16);
    if (qpAdaptiveConfigured())
        skipDist_ = skipSad_ + ns_util::CallSad(*dist_, 3, srcC_[0], 8, skipPredC_[0], 8) +
                    ns_util::CallSad(*dist_, 3, srcC_[1], 8, skipPredC_[1], 8);
    if (predictMvEarly_) SetSkipSearchCost();
    return true;
}

bool rvcCModeDecision::TestSkipFast() {
    ComputeSkipMv();
    if (!SkipInRange(skipMv_[0], skipMv_[1])) return false;
    skipTested_ = 1;
    // With a chroma fraction the prediction is built first; a whole-sample
    // skip is measured against the reference itself.
    const bool predicted = ((skipMv_[0] | skipMv_[1]) & 7) != 0;
    const int64_t sy = (*slice_.refs)[0]->stride_y(), sc = (*slice_.refs)[0]->stride_c();
    // Only addresses are chosen here; the prediction buffers are filled by PredictSkipMb below,
    // before the first SAD reads them. The mask of 7 also catches every luma fraction, so the
    // direct path always has whole samples in all three planes.
    const uint8_t* luma = predicted ? skipPred_ : SkipRefLuma(skipMv_);
    const uint8_t* chroma[2] = {predicted ? skipPredC_[0] : SkipRefChroma(0, skipMv_),
                                predicted ? skipPredC_[1] : SkipRefChroma(1, skipMv_)};
    const int64_t lumaStride = predicted ? 16 : sy, chromaStride = predicted ? 8 : sc;
    if (predicted) PredictSkipMb(skipMv_);
    skipSad_ = ns_util::CallSad(*dist_, 6, srcY_, 16, luma, lumaStride);
    const uint32_t t = skipSad_ + ns_util::CallSad(*dist_, 3, srcC_[0], 8, chroma[0], chromaStride) +
                       ns_util::CallSad(*dist_, 3, srcC_[1], 8, chroma[1], chromaStride);
    // The SAD alone decides when it is 0, below what the neighbours' skips
    // passed with, or below the co-located P_Skip's in a P reference.
    const size_t at = static_cast<size_t>(mbAddr_);
    // The distances are used only if the map has one for each macroblock, which the equal sizes
    // show; a map may hold kinds without them.
    const bool colocated = refMap_ != nullptr && (refMap_->pictureType == 0 || refMap_->pictureType == 4) &&
                           refMap_->skipDist.size() == refMap_->kind.size() && at < refMap_->kind.size() &&
                           refMap_->kind[at] == mdkind::kSkip && t < colocatedDist();
    // A threshold of 0 means that no neighbour qualifies, and an unsigned t is never below it.
    // With t = 300 and a threshold of 320 the skip is accepted without the quantisation tests;
    // with t = 320 they are run.
    const bool shortcut = t == 0 || t < NeighbourSkipThreshold() || colocated;
    if (shortcut) {
        ++skipShortcuts_;
    } else {
        const int32_t qpc = rvcChromaQp(qp_);
        if (!transQuant_->LumaSkipTest(srcY_, luma, lumaStride, qp_) ||
            !transQuant_->ChromaSkipTest(srcC_[0], chroma[0], chromaStride, qpc) ||
            !transQuant_->ChromaSkipTest(srcC_[1], chroma[1], chromaStride, qpc))
            return false;
    }
    if (mvOut_ != nullptr) *mvOut_ = PackMv(skipMv_[0], skipMv_[1]);
    skipDist_ = t;
    if (shortcut || predictMvEarly_) SetSkipSearchCost();
    // The whole-sample case was measured on the reference itself, so its prediction is built only
    // now that the skip is accepted. On return with true the buffers are filled in either case.
    if (!predicted) PredictSkipMb(skipMv_);
    return true;
}

uint32_t rvcCModeDecision::NeighbourSkipThreshold() const {
    if (curMap_ == nullptr || curMap_->skipDist.size() != curMap_->kind.size()) return 0;
    auto neighbour = [&](int32_t dx, int32_t dy) {
        rvcMdSkipNeighbour n;
        if (slice_.encoder->Neighbour(mbAddr_, dx, dy) == nullptr) return n;
        // Neighbour has confirmed that the macroblock exists before this index is formed. With 120
        // macroblocks per row, the top-right neighbour of address 250 is 250 - 120 + 1 = 131.
        const size_t at = static_cast<size_t>(mbAddr_ + dy * slice_.widthMbs + dx);
        n.available = true;
        n.skip = curMap_->kind[at] == mdkind::kSkip;
        n.qp = curMap_->qp[at];
        n.skipDist = curMap_->skipDist[at];
        return n;
    };
    return rvcMdSkipThreshold(neighbour(-1, 0), neighbour(0, -1), neighbour(1, -1), neighbour(-1, -1), qp_);
}

uint32_t rvcMdSkipThreshold(const rvcMdSkipNeighbour& left, const rvcMdSkipNeighbour& top,
                            const rvcMdSkipNeighbour& topRight, const rvcMdSkipNeighbour& topLeft, int32_t qp) {
    uint32_t threshold = 0;
    // Takes the smallest distance among left, top and top-right, with top-left standing in when
    // top-right is unavailable. A neighbour coded at a higher QP is left out. At QP 32, with left
    // 400 at QP 30, top 250 at QP 34 and top-right 500 at QP 28, the result is 400. A distance of
    // 0 is passed over because 0 means no threshold.
    for (const rvcMdSkipNeighbour* n : {&left, &top, topRight.available ? &topRight : &topLeft})
        if (n->available && n->skip && n->skipDist != 0 && n->qp <= qp && (threshold == 0 || n->skipDist < threshold))
            threshold = n->skipDist;
    return threshold;
}

// ---- Level 1: decisions from a hint ------------------------------------------------------------------------------

void rvcCModeDecision::ApplyIntra4x4Modes(const uint8_t* rasterModes) {
    // Each hinted mode the block's neighbours cannot serve becomes its first candidate (DC).
    SetIntra4x4Avail();
    // b counts blocks in coding order and kBlockPosition turns it into the raster position used by
    // the hint, so the result is kept in both orders. Modes 0, 3 and 7 predict from above, 1 and 8
    // from the left, and 4, 5 and 6 from both sides and the corner.
    for (int32_t b = 0; b < 16; ++b) {
        const int32_t raster = rvcCEncTransQuant::kBlockPosition[b];
        const bool top = (blockAvail4x4_[b] & avail::kTop) != 0;
        const bool left = (blockAvail4x4_[b] & avail::kLeft) != 0;
        const bool topLeft = (blockAvail4x4_[b] & avail::kTopLeft) != 0;
        uint8_t m = rasterModes[raster];
        const bool needTop = m == 0 || m == 3 || m == 7;
        const bool needLeft = m == 1 || m == 8;
        const bool needAll = m == 4 || m == 5 || m == 6;
        if (m > 8 || (needTop && !top) || (needLeft && !left) || (needAll && !(top && left && topLeft))) m = 2;
        i4Modes_[b] = m;
        i4Raster_[raster] = m;
    }
}

// Chroma numbers its modes 0 DC, 1 horizontal, 2 vertical and 3 plane. A hinted plane mode with
// top and left present but no corner becomes 2; with only one side present it becomes 0, which
// needs no neighbour.
void rvcCModeDecision::PredictChromaFromHint(uint8_t m) {
    if (m > 3 || (m == 2 && !top_) || (m == 1 && !left_) || (m == 3 && !(top_ && left_ && topLeft_))) {
        // Not available here: the first candidate the neighbours allow.
        m = top_ && left_ ? 2 : 0;
    }
    chromaMode_ = m;
}

// Intra 16x16 numbers its modes 0 vertical, 1 horizontal, 2 DC and 3 plane, so the tests differ
// from the chroma ones. The hinted mode must already be in i16Mode_. A vertical hint in the top
// row becomes DC.
ns_util::rvcResult rvcCModeDecision::PredictIntra16x16FromHint() {
    uint8_t m = i16Mode_;
    if (m > 3 || (m == 0 && !top_) || (m == 1 && !left_) || (m == 3 && !(top_ && left_ && topLeft_))) {
        // The first mode of the macroblock's candidate list.
        m = top_ && left_ ? 0 : 2;
    }
    i16Mode_ = m;
    return 0;
}

const rvcMbHint* rvcCModeDecision::Hint() const {
    if (hints_ == nullptr || static_cast<size_t>(mbAddr_) >= hints_->size()) return nullptr;
    return &(*hints_)[static_cast<size_t>(mbAddr_)];
}

ns_util::rvcResult rvcCModeDecision::DecideIntraGuided() {
    ranLevel_ = 1;
    return ApplyGuidedIntra();
}

ns_util::rvcResult rvcCModeDecision::ApplyGuidedIntra() {
    const rvcMbHint* hint = Hint();
    if (hint == nullptr) return md_error::kNoHint;
    const rvcMbHint& h = *hint;
    LoadIntraNeighbours();
    // A motion record's intra bits ask for the modes to be searched instead:
    // bit 0 the Intra 4x4 (and 8x8) modes, bit 1 the Intra 16x16 mode.
    const uint8_t intraBits = h.hasMotion ? h.motion.intraBits : 0;
    // An Intra 8x8 hint appears here although its luma is searched as Intra 4x4 below: its chroma
    // mode is still taken from the hint unless bit 0 asks for a search.
    const bool hintedChroma = (h.kind == mdkind::kI4x4 && !(intraBits & 1)) ||
                              (h.kind == mdkind::kI16x16 && !(intraBits & 2)) ||
                              (h.kind == mdkind::kI8x8 && !(intraBits & 1));
    if (h.kind == mdkind::kI4x4 && !(intraBits & 1)) {
        ApplyIntra4x4Modes(h.intraModes);
        bestKind_ = mdkind::kI4x4;
    } else if (h.kind == mdkind::kI16x16 && !(intraBits & 2)) {
        i16Mode_ = h.i16Mode;
        PredictIntra16x16FromHint();
        bestKind_ = mdkind::kI16x16;
    } else if (h.kind == mdkind::kI16x16) {
        SearchIntra16x16();
        bestKind_ = mdkind::kI16x16;
    } else if (h.kind >= mdkind::kI4x4 && h.kind <= mdkind::kText) {
        // Intra 4x4 searched; Intra 8x8, I_PCM and text macroblocks become
        // Intra 4x4 (an Intra 8x8 hint keeps its chroma mode).
        SearchIntra4x4Fast();
        bestKind_ = mdkind::kI4x4;
    } else {
        // An inter kind in an I slice: Intra 16x16 by search.
        SearchIntra16x16();
        bestKind_ = mdkind::kI16x16;
    }
    // The hint has settled the kind and a hinted mode is never measured, so there is no cost to
    // compare and 0 is stored.
    bestCost_ = 0;
    StoreIntraResult();
    if (!hintedChroma) {
        SearchIntraChroma();
        return 0;
    }
    PredictChromaFromHint(h.chromaMode);
    return 0;
}

ns_util::rvcResult rvcCModeDecision::DecideInterGuided() {
    ranLevel_ = 1;
    const rvcMbHint* hint = Hint();
    if (hint == nullptr) return md_error::kNoHint;
    const rvcMbHint& h = *hint;
    // The macroblock searches reference 0: a hint on another reference
    // cannot be a P_Skip.
    hintRefUnusable_ = h.refIdx != refIdx_ ? 1 : 0;
    // A record with cost or intra bits set leads to a real comparison of candidates. One with both
    // at zero falls through to the hinted kind, although its 16x16 vector can still be used there.
    if (h.hasMotion && (h.motion.costBits != 0 || h.motion.intraBits != 0)) return DecideGuidedRefined(h);
    if (h.kind >= mdkind::kI4x4 && h.kind <= mdkind::kText) return ApplyGuidedIntra();
    return ApplyGuidedInter();
}

ns_util::rvcResult rvcCModeDecision::ApplyGuidedInter() {
    const rvcMbHint* hint = Hint();
    if (hint == nullptr) return md_error::kNoHint;
    const rvcMbHint& h = *hint;
    int32_t kind = h.kind;
    if (kind == mdkind::kSkip) {
        ComputeSkipMv();
        // The hinted 16x16 vector: the motion record's, else the first block's.
        const int16_t* v = h.hasMotion ? h.motion.mv16x16 : h.mvs[0];
        // Division truncates towards zero, so -3 and 3 both count as whole sample 0, whereas a
        // shift would give -1 and 0. The skip vector may thus differ from the hint by a fraction
        // and still match.
        const bool sameWhole = skipMv_[0] / 4 == v[0] / 4 && skipMv_[1] / 4 == v[1] / 4;
        // The window is in whole samples and the vector in quarter samples, hence the factor of 4.
        // If any of these conditions fails, the macroblock is treated as 16x16 at the hinted
        // vector.
        const bool inWindow =
            v[0] >= 4 * window_[0] && v[0] <= 4 * window_[1] && v[1] >= 4 * window_[2] && v[1] <= 4 * window_[3];
        if (!hintRefUnusable_ && sameWhole && inWindow && SkipInRange(skipMv_[0], skipMv_[1])) {
            bestKind_ = mdkind::kSkip;
            return FinishSkip();
        }
        kind = mdkind::kP16x16;
    }
    switch (kind) {
        case mdkind::kP16x16: EvaluateGuided16x16(h); break;
        case mdkind::kP16x8: EvaluateGuided16x8(h); break;
        case mdkind::kP8x16: EvaluateGuided8x16(h); break;
        case mdkind::kP8x8:
        case mdkind::kP8x8Ref0:
            EvaluateGuided8x8(h);
            // Both 8x8 kinds share one cost slot and one set of requests under kP8x8.
            // GuidedRequests would otherwise fall to its default and return the 16x16 request.
            // Finish8x8 picks the final kind again.
            kind = mdkind::kP8x8;
            break;
        default:
            // Kinds without an inter meaning: Intra 16x16 by search.
            LoadIntraNeighbours();
            SearchIntra16x16();
            bestKind_ = mdkind::kI16x16;
            return StoreIntra();
    }
    // FinishGuidedInter takes the shape from bestKind_, so it has to be set before that call.
    bestKind_ = kind;
    bestCost_ = cost_[kind];
    FinishGuidedInter(h.motion);
    return 0;
}

}  // namespace ns_avc
