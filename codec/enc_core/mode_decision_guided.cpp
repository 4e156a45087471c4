// Level 1 with a hint motion record: the refined guided decision tries
// exactly the kinds the record names (P_Skip, 16x16, one rectangular or 8x8
// partitioning, Intra 16x16, Intra 4x4) at the hinted vectors, searching or
// measuring them as the record's bits ask, keeps the best and refines the
// chosen inter kind to half or quarter samples where asked.
#include <algorithm>
#include <climits>

#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/md_helpers.h"
#include "codec/enc_core/mode_decision.h"

namespace ns_avc {

using md_detail::BitsOf;
using md_detail::Clamp;
using md_detail::CodedMask;
using md_detail::TowardZero4;

namespace {

// One partition of a shape: position and size in 4x4 blocks, the
// block-size index, the shape code of the vector prediction and the raster
// block whose hinted vector it takes.
struct GuidedPart {
    int32_t bx, by, w, h, size, shape, raster;
};

constexpr GuidedPart kParts16x16[1] = {{0, 0, 4, 4, 6, 0, 0}};
constexpr GuidedPart kParts16x8[2] = {{0, 0, 4, 2, 5, 1, 0}, {0, 2, 4, 2, 5, 1, 8}};
constexpr GuidedPart kParts8x16[2] = {{0, 0, 2, 4, 4, 2, 0}, {2, 0, 2, 4, 4, 2, 2}};
constexpr GuidedPart kParts8x8[4] = {{0, 0, 2, 2, 3, 0, 0}, {2, 0, 2, 2, 3, 0, 2}, {0, 2, 2, 2, 3, 0, 8},
                                     {2, 2, 2, 2, 3, 0, 10}};

}  // namespace

rvcMeBlockCtx* rvcCModeDecision::GuidedRequests(int32_t kind, const void** parts, int32_t* count) {
    switch (kind) {
        case mdkind::kP16x8:
            *parts = kParts16x8;
            *count = 2;
            return result16x8_;
        case mdkind::kP8x16:
            *parts = kParts8x16;
            *count = 2;
            return result8x16_;
        case mdkind::kP8x8:
            *parts = kParts8x8;
            *count = 4;
            return result8x8_;
        default:
            *parts = kParts16x16;
            *count = 1;
            return &result16x16_;
    }
}

void rvcCModeDecision::EvaluateGuided(const rvcMbHint& h, int32_t kind) {
    const rvcMbHintMotion& m = h.motion;
    const uint32_t bit = 1u << kind;
    const uint16_t* row = me_->cost_table(qp_);
    const void* table = nullptr;
    int32_t count = 0;
    rvcMeBlockCtx* reqs = GuidedRequests(kind, &table, &count);
    const auto* parts = static_cast<const GuidedPart*>(table);
    // Exactly P_Skip and this shape: the shape costs nothing.
    const bool free = m.candidateKinds == (0x20 | bit);
    int64_t total = 0;
    uint32_t coded = 0;
    for (int32_t i = 0; i < count; ++i) {
        const GuidedPart& g = parts[i];
        rvcMeBlockCtx& r = reqs[i];
        SetupRequest(&r, 4 * g.bx, 4 * g.by, 4 * g.w, 4 * g.h, g.size);
        int32_t mvp[2];
        MvPredictor(coded, g.bx, g.by, g.w, g.shape, i, mvp);
        r.pred_mv_x = static_cast<int16_t>(mvp[0]);
        r.pred_mv_y = static_cast<int16_t>(mvp[1]);
        // 16x16: the motion record's vector (the first block's without a record).
        const int16_t* hinted = kind == mdkind::kP16x16 && h.hasMotion ? m.mv16x16 : h.mvs[g.raster];
        int32_t v[2] = {Clamp(hinted[0], 4 * window_[0], 4 * window_[1]),
                        Clamp(hinted[1], 4 * window_[2], 4 * window_[3])};
        if (((m.integerBits | m.integerBits2) & bit) || h.integerMv) {
            v[0] = TowardZero4(v[0]);
            v[1] = TowardZero4(v[1]);
        }
        if (m.refineBits & bit) {
            // The record's further candidates, then the predictor when it is not among them.
            uint32_t n = 0;
            const int32_t slot = std::min(i, 3);
            for (int32_t k = 0; k < std::min<int32_t>(m.extraCount[slot], 4); ++k) {
                r.cand_x[n] = static_cast<int16_t>(Clamp(m.extra[slot][k][0] >> 2, window_[0], window_[1]));
                r.cand_y[n] = static_cast<int16_t>(Clamp(m.extra[slot][k][1] >> 2, window_[2], window_[3]));
                ++n;
            }
            int16_t px = 0, py = 0;
            RoundCandidate(mvp[0], mvp[1], &px, &py);
            bool seen = false;
            for (uint32_t k = 0; k < n; ++k) seen |= r.cand_x[k] == px && r.cand_y[k] == py;
            if (!seen) {
                r.cand_x[n] = px;
                r.cand_y[n] = py;
                ++n;
            }
            r.cand_count = n;
            me_->SearchCandidates(&r);
        } else {
            r.best_mv_x = static_cast<int16_t>(v[0]);
            r.best_mv_y = static_cast<int16_t>(v[1]);
            const uint8_t* ref = r.ref + (v[1] >> 2) * refStride_ + (v[0] >> 2);
            // The whole-sample block the refinement steps start from.
            r.best_fullpel = ref;
            r.best_fullpel_stride = refStride_;
            if ((v[0] | v[1]) & 3) {
                uint8_t* pred = guidedPred_[kind] + 16 * 4 * g.by + 4 * g.bx;
                interp_->LumaMc(ref, refStride_, pred, 16, v[0] & 3, v[1] & 3, rvcMcSize(4 * g.w, 4 * g.h));
                r.best_block = pred;
                r.best_block_stride = 16;
            } else {
                r.best_block = ref;
                r.best_block_stride = refStride_;
            }
            const auto sad = static_cast<int32_t>(
                ns_util::CallSad(*dist_, g.size, r.src, r.src_stride, r.best_block, r.best_block_stride));
            r.best_dist = sad;
            r.best_cost = static_cast<uint32_t>(sad) + BitsOf(row, r.best_mv_x - mvp[0]) + BitsOf(row, r.best_mv_y - mvp[1]);
        }
        if ((m.costBits & bit) && !free)
            total += PartitionSatd(r) + BitsOf(row, r.best_mv_x - mvp[0]) + BitsOf(row, r.best_mv_y - mvp[1]);
        WriteCurMotion(g.bx, g.by, g.w, g.h, r.best_mv_x, r.best_mv_y);
        coded |= CodedMask(g.bx, g.by, g.w, g.h);
    }
    cost_[kind] = cmpCost_[kind] = static_cast<int32_t>(std::min<int64_t>(total, INT_MAX / 2));
}

void rvcCModeDecision::KeepGuided(const rvcMbHintMotion& m, int32_t kind) {
    // A kind that competes on cost must beat the best so far; any other is taken.
    if (!(m.costBits & (1u << kind)) || cost_[kind] < bestCost_) {
        bestKind_ = kind;
        bestCost_ = cost_[kind];
    }
}

void rvcCModeDecision::EvaluateGuidedRect(const rvcMbHint& h) {
    // One rectangular or 8x8 partitioning, in that order of preference.
    const uint16_t kinds = h.motion.candidateKinds;
    const int32_t rect = (kinds & 0x0002)   ? mdkind::kP16x8
                         : (kinds & 0x0004) ? mdkind::kP8x16
                         : (kinds & 0x0008) ? mdkind::kP8x8
                                            : -1;
    if (rect < 0) return;
    EvaluateGuided(h, rect);
    KeepGuided(h.motion, rect);
}

void rvcCModeDecision::FinishGuidedInter(const rvcMbHintMotion& m) {
    const int32_t kind = bestKind_;
    const uint32_t bit = 1u << kind;
    const bool half = ((m.integerBits | m.integerBits2) & bit) != 0;
    const bool quarter = (m.integerBits2 & bit) != 0;
    const void* table = nullptr;
    int32_t count = 0;
    rvcMeBlockCtx* reqs = GuidedRequests(kind, &table, &count);
    const auto* parts = static_cast<const GuidedPart*>(table);
    finishCoded_ = 0;
    finishSa8d_ = finishOther_ = 0;
    for (int32_t i = 0; i < count; ++i) {
        const GuidedPart& g = parts[i];
        rvcMeBlockCtx& r = reqs[i];
        if (half || quarter) {
            if (i > 0) {
                // Earlier partitions may have moved: predict again from their refined vectors.
                int32_t mvp[2];
                MvPredictor(finishCoded_, g.bx, g.by, g.w, g.shape, i, mvp);
                r.pred_mv_x = static_cast<int16_t>(mvp[0]);
                r.pred_mv_y = static_cast<int16_t>(mvp[1]);
            }
            // A 16x16 prediction that is already exact at its predicted vector stays as it is.
            const bool exact = kind == mdkind::kP16x16 && r.best_dist == 0 && r.best_mv_x == r.pred_mv_x &&
                               r.best_mv_y == r.pred_mv_y && !(m.refineBits & bit);
            if (!exact) {
                if (half) {
                    if (i == 0) planes16Valid_ = false;
                    uint8_t* p = PlaneSet(i);
                    me_->SetHalfPlanes(p, p + 1024, p + 2048, 32);
                    me_->RefineHalfPel(&r);
                }
                if (quarter) {
                    me_->SetQuarterBuffers(QuarterPair(0), QuarterPair(1), 32);
                    me_->RefineQuarterPel4(&r);
                }
            }
        }
        StorePartition(r, g.bx, g.by, g.w, g.h);
    }
    // The kind's completion: its transform size.
    switch (kind) {
        case mdkind::kP16x8: Finish16x8(); break;
        case mdkind::kP8x16: Finish8x16(); break;
        case mdkind::kP8x8: Finish8x8(); break;
        default: ChooseInterTransform(&result16x16_, 1); break;
    }
}

ns_util::rvcResult rvcCModeDecision::DecideGuidedRefined(const rvcMbHint& h) {
    const rvcMbHintMotion& m = h.motion;
    const uint16_t kinds = m.candidateKinds;
    bestKind_ = -1;
    bestCost_ = INT_MAX;
    if (kinds & 0x0020) {
        // P_Skip where its vector is the hinted one in whole samples (or the record says to test it anyway).
        ComputeSkipMv();
        const bool match = m.skipTest != 0 || (skipMv_[0] / 4 == m.mv16x16[0] / 4 && skipMv_[1] / 4 == m.mv16x16[1] / 4);
        skipTested_ = match && SkipInRange(skipMv_[0], skipMv_[1]) ? 1 : 0;
        if (skipTested_ && EvaluateSkipMv(skipMv_)) {
            if (mvOut_ != nullptr) *mvOut_ = md_detail::PackMv(skipMv_[0], skipMv_[1]);
            bestKind_ = mdkind::kSkip;
            t8_ = 0;
            return 0;
        }
    }
    if (kinds & 0x0001) {
        EvaluateGuided(h, mdkind::kP16x16);
        KeepGuided(m, mdkind::kP16x16);
    }
    if (kinds & 0x0b00) {
        LoadIntraNeighbours();
        if ((kinds & 0x0200) != 0) {
            SearchIntra16x16();
            if (cost_[mdkind::kI16x16] < bestCost_) {
                bestKind_ = mdkind::kI16x16;
                bestCost_ = cost_[mdkind::kI16x16];
            }
        }
        if ((kinds & 0x0900) != 0) {
            SearchIntra4x4();
            if (cost_[mdkind::kI4x4] < bestCost_) {
                bestKind_ = mdkind::kI4x4;
                bestCost_ = cost_[mdkind::kI4x4];
            }
        }
    }
    if (kinds & 0x000e) EvaluateGuidedRect(h);
    if (bestKind_ < 0) {
        // Nothing the record names could be tried: Intra 16x16 by search.
        LoadIntraNeighbours();
        SearchIntra16x16();
        bestKind_ = mdkind::kI16x16;
        bestCost_ = cost_[mdkind::kI16x16];
    }
    if (bestKind_ >= mdkind::kI4x4) return StoreIntra();
    FinishGuidedInter(m);
    return 0;
}

}  // namespace ns_avc
