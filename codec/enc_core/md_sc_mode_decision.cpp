// The screen-content decision's ladders and its screen-content steps.
#include "codec/enc_core/md_sc_mode_decision.h"

#include <algorithm>
#include <climits>
#include <new>

#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/md_helpers.h"
#include "codec/enc_core/md_screen_content.h"

namespace ns_avc {

std::unique_ptr<rvcCModeDecision> CreateScModeDecision(ns_util::rvcResult* result, uint32_t cpuFlags) {
    std::unique_ptr<rvcCModeDecision> md(new (std::nothrow) rvcCScModeDecision(cpuFlags));
    ns_util::rvcResult r = md ? md->Open() : md_error::kCreateFailed;
    if (r != 0) md.reset();
    if (result) *result = r;
    return md;
}

ns_util::rvcResult rvcCScModeDecision::Open() {
    Close();
    ns_util::rvcResult r = rvcCModeDecision::Open();
    if (!ns_util::rvcFailed(r)) {
        textRecon_ = MakeTextAnalysis(&r);
        if (!textRecon_ && !ns_util::rvcFailed(r)) r = md_error::kCreateFailed;
    }
    if (!ns_util::rvcFailed(r)) return 0;
    Close();
    return r;
}

ns_util::rvcResult rvcCScModeDecision::Close() {
    rvcCModeDecision::Close();
    textRecon_.reset();
    return 0;
}

std::unique_ptr<rvcCEncTextQuantRecon> rvcCScModeDecision::MakeTextAnalysis(ns_util::rvcResult* result) {
    textContext_.blocks = textBlocks_;
    return std::unique_ptr<rvcCEncTextQuantRecon>(rvcCreateEncTextQuantRecon(0x5458, result, cpuFlags_, &textContext_));
}

void rvcCScModeDecision::AttachTextAnalysis(rvcMbDecisionRecord* d) {
    d->textAnalysis = textRecon_.get();
    d->textContext = &textContext_;
}

ns_util::rvcResult rvcCScModeDecision::SetConfig(const rvcModeDecisionConfig* config, int32_t sliceQp) {
    if (ns_util::rvcResult r = rvcCModeDecision::SetConfig(config, sliceQp)) return r;
    // Text edges: the 4x4 modes one by one, never the combined nine-mode search.
    nine4x4_ = false;
    // The 16x16 search always stops early at the cost its neighbours predict.
    predictMvEarly_ = 1;
    textInfoEnabled_ = cfg_.textInfo;
    staticQpMode_ = static_cast<uint32_t>(cfg_.staticRefine);
    nonStandardLevel_ = static_cast<uint8_t>(cfg_.MD_non_standard & 0xFF);
    copyHintsEnabled_ = cfg_.copyHints;
    matchTolerance_ = cfg_.matchTolerance;
    return 0;
}

void rvcCScModeDecision::ReadTextInfo(int32_t mbAddr) {
    textInfo_ = rvcScTextInfo{};
    if (slice_.textAllowed && slice_.textClass != nullptr && slice_.textMeasureA != nullptr &&
        slice_.textMeasureB != nullptr)
        textInfo_ = rvcScReadTextInfo(textInfoEnabled_, slice_.textClass + mbAddr, slice_.textMeasureA + mbAddr,
                                      slice_.textMeasureB + mbAddr);
}

bool rvcCScModeDecision::TryEarlySkip() {
    rvcScEarlySkipInput in;
    in.backgroundMode = cfg_.backgroundSkip ? 1 : 0;
    in.matchTolerance = matchTolerance_;
    in.staticFromRef = staticMap_ != nullptr && static_cast<size_t>(mbAddr_) < staticMap_->size() &&
                       ((*staticMap_)[static_cast<size_t>(mbAddr_)] & kStaticFromReference) != 0;
    in.staticRefine = 0;  // a planned refinement is coded before this runs
    int32_t inPlace = 0;
    return rvcScTryEarlySkip(in, &inPlace);
}

// ---- Ladders ------------------------------------------------------------------------------------------------

ns_util::rvcResult rvcCScModeDecision::DecideInterScreen(int32_t level) {
    if (PlanStaticRefinement()) return EncodeStaticRefinement();
    if (TryEarlySkip()) return EncodeEarlySkip();
    const bool copyFound = SearchCopyBlock();
    if (copyFound) return EncodeCopy(level);
    if (textInfo_.textClass != 0) return InterTextSearch(level);
    return InterClassZero();
}

ns_util::rvcResult rvcCScModeDecision::InterClassZero() {
    // The skip, or the 16x16 search.
    const bool skipOk = IsSkipTestAllowed() && TestSkip();
    skipAccepted_ = skipOk ? 1 : 0;
    if (skipOk) {
        bestKind_ = mdkind::kSkip;
        if (IsSkipForced()) return FinishSkip();
        ComputeSkipCost();
        bestCost_ = cost_[mdkind::kSkip];
    } else {
        SearchInter16x16();
        if (cost_[mdkind::kP16x16] < bestCost_) {
            bestKind_ = mdkind::kP16x16;
            bestCost_ = cost_[mdkind::kP16x16];
        }
    }
    // Intra 16x16 against it, then Intra 4x4 where intra wins, else the
    // partitions (none after a skip).
    needIntraNeighbour_ = 1;
    LoadIntraNeighbours();
    SearchIntra16x16();
    CheckMvDeviation(bestKind_);
    if (IntraBeatsInter(cmpCost_[mdkind::kI16x16], cmpCost_[bestKind_], false)) {
        bestKind_ = mdkind::kI16x16;
        bestCost_ = cost_[mdkind::kI16x16];
        TryIntra4x4();
        return StoreIntra();
    }
    if (!skipOk) SearchInterPartitions();
    return StoreInter();
}

ns_util::rvcResult rvcCScModeDecision::DecideIntraL5() {
    if (textInfo_.textClass != 0) return IntraTextWithHint();
    return rvcCModeDecision::DecideIntraL5();
}

ns_util::rvcResult rvcCScModeDecision::DecideIntraL4() {
    if (textInfo_.textClass != 0) return CodeAsText();
    return rvcCModeDecision::DecideIntraL5();
}

ns_util::rvcResult rvcCScModeDecision::DecideIntraL3() {
    if (textInfo_.textClass == 0) return rvcCModeDecision::DecideIntraL5();
    // Intra 8x8 (textured, where allowed) against nothing, then Intra 4x4
    // against it: the macroblock becomes one of the two.
    LoadIntraNeighbours();
    bestKind_ = mdkind::kI4x4;
    bestCost_ = INT_MAX;
    TryIntra8x8AndIntra4x4();
    return StoreIntra();
}

ns_util::rvcResult rvcCScModeDecision::InterTextSearch(int32_t level) {
    // The 16x16 result: the copy search's best candidate, or the 16x16
    // search's where that is not dearer.
    Evaluate16x16AtMv(copyBest_);
    if (cost_[mdkind::kP16x16] < bestCost_) {
        bestKind_ = mdkind::kP16x16;
        bestCost_ = cost_[mdkind::kP16x16];
    }
    savedSearch_ = {result16x16_, cost_[mdkind::kP16x16], cmpCost_[mdkind::kP16x16], searchCost_[mdkind::kP16x16]};
    SearchInter16x16();
    bool restored = false;
    if (bestCost_ < cost_[mdkind::kP16x16]) {
        result16x16_ = savedSearch_.request;
        cost_[mdkind::kP16x16] = savedSearch_.cost;
        cmpCost_[mdkind::kP16x16] = savedSearch_.cmpCost;
        searchCost_[mdkind::kP16x16] = savedSearch_.searchCost;
        WriteCurMotion(0, 0, 4, 4, result16x16_.best_mv_x, result16x16_.best_mv_y);
        restored = true;
    } else {
        bestKind_ = mdkind::kP16x16;
        bestCost_ = cost_[mdkind::kP16x16];
    }
    needIntraNeighbour_ = 1;
    if (level >= 4) {
        // Strong local differences, or an intra win: a text macroblock
        // (never Intra 16x16).
        if (IsInterResidualStrong()) {
            RestoreQp();
            return CodeAsText();
        }
        LoadIntraNeighbours();
        SearchIntra16x16();
        if (cost_[mdkind::kI16x16] < bestCost_) {
            RestoreQp();
            return CodeAsText();
        }
        SearchInterPartitions();
    } else {
        LoadIntraNeighbours();
        if (IsInterResidualStrong()) {
            // Strong local differences: the Intra 4x4 modes against the inter result.
            TryIntra4x4();
            if (bestKind_ < mdkind::kI4x4) SearchInterPartitions();
        } else {
            SearchIntra16x16();
            if (bestCost_ <= cost_[mdkind::kI16x16]) {
                SearchInterPartitions();
            } else {
                bestKind_ = mdkind::kI16x16;
                bestCost_ = cost_[mdkind::kI16x16];
                TryIntra4x4();
            }
        }
    }
    if (bestKind_ >= mdkind::kI4x4) return StoreIntra();
    if (bestKind_ == mdkind::kP16x16 && restored) {
        // The copy search's candidate: a whole-sample vector whose
        // prediction is already in place.
        t8_ = 0;
        return 0;
    }
    return StoreInter();
}

ns_util::rvcResult rvcCScModeDecision::CodeAsText() {
    bestKind_ = mdkind::kText;
    bestCost_ = 0;
    cost_[mdkind::kText] = 0;
    searchCost_[mdkind::kText] = 0;
    t8_ = 0;
    return 0;
}

ns_util::rvcResult rvcCScModeDecision::IntraTextWithHint() {
    const rvcMdCopyHint* hint = nullptr;
    if (copyHintsEnabled_ && copyHints_ != nullptr && static_cast<size_t>(mbAddr_) < copyHints_->size())
        hint = &(*copyHints_)[static_cast<size_t>(mbAddr_)];
    if (hint != nullptr && (hint->dx != 0 || hint->dy != 0)) {
        // A repeat of a block its slice has coded: copied without luma
        // residual. Where the core cannot copy it (no block copies, or a
        // block not yet coded) the macroblock is coded as text instead.
        const int32_t mvx = 4 * hint->dx, mvy = 4 * hint->dy;
        if (slice_.encoder != nullptr && slice_.encoder->CanBlockCopy(mbAddr_, mvx, mvy)) {
            hintedCopy_ = true;
            hintedMv_[0] = mvx;
            hintedMv_[1] = mvy;
            ++copies_;
            bestKind_ = mdkind::kText;  // stored like an intra result
            bestCost_ = 0;
            return 0;
        }
    }
    if (hint != nullptr && hint->qpOffset != 0) {
        const int32_t qp = rvcScCopyHintQp(qp_, hint->qpOffset);
        if (qp != qp_) {
            qp_ = qp;
            lambda_ = rvcMdLambda(qp_);
            qpChanged_ = true;
        }
    }
    return CodeAsText();
}

// ---- Screen-content steps -----------------------------------------------------------------------------------

bool rvcCScModeDecision::MatchedInPlace() const {
    if (refSource_ == nullptr || refSource_->y() == nullptr) return false;
    if (refSource_->width() < 16 * slice_.widthMbs || refSource_->height() < 16 * slice_.heightMbs) return false;
    const int64_t rs = refSource_->stride_y(), cs = refSource_->stride_c();
    const uint8_t* y = refSource_->y() + 16 * static_cast<int64_t>(mbY_) * rs + 16 * mbX_;
    const int64_t cOff = 8 * static_cast<int64_t>(mbY_) * cs + 8 * mbX_;
    const uint32_t sad = ns_util::CallSad(*dist_, 6, srcY_, 16, y, rs);
    const rvcScCopyBlock source{srcY_, 16, srcC_[0], srcC_[1], 8};
    const rvcScCopyBlock same{y, rs, refSource_->u() + cOff, refSource_->v() + cOff, cs};
    return rvcScCopyMatches(source, same, sad, 0);
}

uint8_t rvcCScModeDecision::ReferenceStaticEntry() const {
    if (slice_.refs == nullptr || slice_.refs->empty() || (*slice_.refs)[0] == nullptr) return 0;
    const std::vector<uint8_t>& exact = (*slice_.refs)[0]->exact;
    return static_cast<size_t>(mbAddr_) < exact.size() ? exact[static_cast<size_t>(mbAddr_)] : 0;
}

bool rvcCScModeDecision::PlanStaticRefinement() {
    savedQp_ = qp_;
    if (!staticQpMode_ || refMap_ == nullptr || refIdx_ != 0 || static_cast<size_t>(mbAddr_) >= refMap_->qp.size())
        return false;
    if (slice_.pictureType == 4 && !qualityEnhance_) return false;
    if (MatchedInPlace()) {
        // Below level 2, what the reference already codes exactly stays as it is.
        if (nonStandardLevel_ < 2 && ReferenceStaticEntry() != 0) return false;
    } else if (cfg_.backgroundSkip != 1 || !staticFromRef()) {
        return false;
    }
    int32_t refine = 0;
    const int32_t qp =
        rvcScStaticRefinementQp(refMap_->qp[static_cast<size_t>(mbAddr_)], slice_.encoder->last_qp(), qp_, &refine);
    if (!refine) return false;
    qp_ = qp;
    lambda_ = rvcMdLambda(qp_);
    me_->SetCostQp(qp_);
    qpChanged_ = true;
    return true;
}

ns_util::rvcResult rvcCScModeDecision::EncodeStaticRefinement() {
    // The zero vector with residual at the finer QP.
    earlySkip_ = 0;
    SetupRequest(&result16x16_, 0, 0, 16, 16, 6);
    result16x16_.best_mv_x = result16x16_.best_mv_y = 0;
    bestKind_ = mdkind::kP16x16;
    bestCost_ = 0;
    t8_ = 0;
    return 0;
}

bool rvcCScModeDecision::SearchCopyBlock() {
    // A block of the reference's source that the macroblock repeats: a few
    // candidates (the predicted vector, zero, the left and upper neighbours'
    // vectors, the reference's motion right of and below the macroblock),
    // and on the grid every purely vertical and horizontal displacement.
    copyBest_[0] = copyBest_[1] = 0;
    if (refSource_ == nullptr || refIdx_ != 0 || refSource_->y() == nullptr) return false;
    const int32_t widthPx = 16 * slice_.widthMbs, heightPx = 16 * slice_.heightMbs;
    if (refSource_->width() < widthPx || refSource_->height() < heightPx) return false;
    int32_t win[4];
    rvcScCopyWindow(mbX_, mbY_, widthPx, heightPx, cfg_.searchRange, win);
    if (win[0] > win[1] || win[2] > win[3]) return false;
    const int64_t rs = refSource_->stride_y();
    const uint8_t* base = refSource_->y() + 16 * static_cast<int64_t>(mbY_) * rs + 16 * mbX_;
    int32_t cand[8][2];
    int32_t n = 0;
    auto add = [&](int32_t x, int32_t y) {
        cand[n][0] = std::clamp(x, win[0], win[1]);
        cand[n][1] = std::clamp(y, win[2], win[3]);
        ++n;
    };
    auto rounded = [](int32_t q) { return (q + 2) >> 2; };
    int32_t mvp[2];
    MvPredictor(0, 0, 0, 4, 0, 0, mvp);
    add(rounded(mvp[0]), rounded(mvp[1]));
    if (cand[0][0] != 0 || cand[0][1] != 0) add(0, 0);
    const rvcCMbEncoder& enc = *slice_.encoder;
    for (const rvcEncMbState* m : {enc.Neighbour(mbAddr_, -1, 0), enc.Neighbour(mbAddr_, 0, -1)})
        if (m != nullptr && !m->intra) add(rounded(m->mvs[0][0]), rounded(m->mvs[0][1]));
    if (refMap_ != nullptr) {
        auto colocated = [&](int32_t addr) {
            const uint32_t packed = static_cast<uint32_t>(refMap_->mv[static_cast<size_t>(addr)]);
            add(rounded(static_cast<int16_t>(packed & 0xFFFF)), rounded(static_cast<int16_t>(packed >> 16)));
        };
        if (mbX_ < slice_.widthMbs - 1) colocated(mbAddr_ + 1);
        if (mbY_ < slice_.heightMbs - 1) colocated(mbAddr_ + slice_.widthMbs);
    }
    uint32_t bestSad = UINT32_MAX;
    int32_t best[2] = {0, 0};
    auto test = [&](int32_t x, int32_t y) {
        const uint32_t sad = ns_util::CallSad(*dist_, 6, srcY_, 16, base + y * rs + x, rs);
        if (sad < bestSad) {
            bestSad = sad;
            best[0] = x;
            best[1] = y;
        }
    };
    for (int32_t i = 0; i < n && bestSad != 0; ++i) test(cand[i][0], cand[i][1]);
    const int32_t step = std::max(1, cfg_.copyGridStep);
    if (bestSad != 0 && ((step - 1) & mbX_) == 0 && ((step - 1) & mbY_) == 0) {
        if (win[0] <= 0 && win[1] >= 0)
            for (int32_t y = win[2]; y <= win[3] && bestSad != 0; ++y) test(0, y);
        if (win[2] <= 0 && win[3] >= 0)
            for (int32_t x = win[0]; x <= win[1] && bestSad != 0; ++x) test(x, 0);
    }
    const int64_t cs = refSource_->stride_c();
    const int64_t cOff = (8 * static_cast<int64_t>(mbY_) + (best[1] >> 1)) * cs + 8 * mbX_ + (best[0] >> 1);
    const rvcScCopyBlock source{srcY_, 16, srcC_[0], srcC_[1], 8};
    const rvcScCopyBlock copy{base + best[1] * rs + best[0], rs, refSource_->u() + cOff, refSource_->v() + cOff, cs};
    copyBest_[0] = 4 * best[0];
    copyBest_[1] = 4 * best[1];
    if (!rvcScCopyMatches(source, copy, bestSad, matchTolerance_)) return false;
    savedMv_[0] = 4 * best[0];
    savedMv_[1] = 4 * best[1];
    return true;
}

ns_util::rvcResult rvcCScModeDecision::Evaluate16x16AtMv(const int32_t mv[2]) {
    rvcMeBlockCtx& r = result16x16_;
    SetupRequest(&r, 0, 0, 16, 16, 6);
    r.threshold = mvPredRef_ < 0 ? 0u : static_cast<uint32_t>(mvPredRef_);
    int32_t mvp[2];
    MvPredictor(0, 0, 0, 4, 0, 0, mvp);
    r.pred_mv_x = static_cast<int16_t>(mvp[0]);
    r.pred_mv_y = static_cast<int16_t>(mvp[1]);
    r.best_mv_x = static_cast<int16_t>(mv[0]);
    r.best_mv_y = static_cast<int16_t>(mv[1]);
    const uint8_t* at = refY_ + (mv[1] >> 2) * refStride_ + (mv[0] >> 2);
    r.best_fullpel = at;
    r.best_fullpel_stride = refStride_;
    const ns_util::rvcResult result =
        interp_->LumaMc(at, refStride_, workBuf_, 32, mv[0] & 3, mv[1] & 3, rvcMcSize(16, 16));
    r.best_block = workBuf_;
    r.best_block_stride = 32;
    const uint16_t* row = me_->cost_table(qp_);
    const auto bits =
        static_cast<int32_t>(md_detail::BitsOf(row, mv[0] - mvp[0]) + md_detail::BitsOf(row, mv[1] - mvp[1]));
    const auto sad = static_cast<int32_t>(ns_util::CallSad(*dist_, 6, srcY_, 16, workBuf_, 32));
    r.best_dist = sad;
    r.best_cost = static_cast<uint32_t>(sad + bits);
    searchCost_[mdkind::kP16x16] = sad + bits;
    int32_t d = PartitionSatd(r);
    if (cfg_.motionLevel >= 4) r.best_dist = d;
    d += bits;
    if (cfg_.motionLevel >= 4) r.best_cost = static_cast<uint32_t>(d);
    cost_[mdkind::kP16x16] = cmpCost_[mdkind::kP16x16] = d;
    WriteCurMotion(0, 0, 4, 4, mv[0], mv[1]);
    return result;
}

ns_util::rvcResult rvcCScModeDecision::EncodeCopy(int32_t level) {
    const int32_t* const mv = savedMv_;
    if (matchTolerance_ == 0) {
        // An exact copy is coded at once without residual (P_Skip where the
        // vector is the skip vector).
        ++copies_;
        earlySkip_ = 1;
        ComputeSkipMv();
        SetupRequest(&result16x16_, 0, 0, 16, 16, 6);
        result16x16_.best_mv_x = static_cast<int16_t>(mv[0]);
        result16x16_.best_mv_y = static_cast<int16_t>(mv[1]);
        bestKind_ = refIdx_ == 0 && skipMv_[0] == mv[0] && skipMv_[1] == mv[1] ? mdkind::kSkip : mdkind::kP16x16;
        t8_ = 0;
        return 0;
    }
    // A near copy keeps its residual, at level 5 in the screen-content
    // residual mode where the core codes it (samples quantised without a
    // transform, so the text's edges stay sharp) unless the difference is a
    // field of small changes on sparse, high-contrast text. At levels 3 and
    // 4 a near copy of text (classes 1..3) whose coded reference leaves
    // strong local differences is coded as text (level 4) or in the Intra
    // 4x4 modes (level 3) instead.
    earlySkip_ = 0;
    Evaluate16x16AtMv(mv);
    if (level <= 4 && textInfo_.textClass != 0 && IsInterResidualStrong()) {
        if (level == 4) {
            RestoreQp();
            return CodeAsText();
        }
        needIntraNeighbour_ = 1;
        LoadIntraNeighbours();
        TryIntra4x4();  // against no inter cost: nothing stops it early
        bestKind_ = mdkind::kI4x4;
        bestCost_ = cost_[mdkind::kI4x4];
        return StoreIntra();
    }
    ++copies_;
    if (level == 5 && slice_.encoder != nullptr && slice_.encoder->screen_content_level() >= 2)
        scResidual_ = !(textInfo_.textParamA >= 50 && textInfo_.textClass < 2 && IsNoisyCopy());
    bestKind_ = mdkind::kP16x16;
    bestCost_ = cost_[mdkind::kP16x16];
    t8_ = 0;
    return 0;
}

}  // namespace ns_avc
