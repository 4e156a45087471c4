#include "codec/avc/transcoder/trc_mode_decision.h"

#include <algorithm>

namespace ns_avc {

namespace {
// The first 4x4 block (raster) of each 8x8 block.
constexpr int32_t kFirstOf8x8[4] = {0, 2, 8, 10};
}  // namespace

bool rvcCTrcScModeDecision::NeedsRedecision() const {
    const rvcTrcMbContext& c = *ctx_;
    if (!c.hintUsable || c.compositionWord == nullptr || (*c.compositionWord & 15) >= 2) return true;
    const bool inter = c.mbType <= mdkind::kSkip;
    if (inter) {
        const int32_t reach = 4 * cfg_.searchRange;
        for (const auto& mv : c.mvs)
            if (mv[0] < -reach || mv[0] > reach || mv[1] < -reach || mv[1] > reach) return true;
        // Every block with the six-tap filter's reach must lie inside the
        // padded reference: the macroblock encoder reads nothing beyond it.
        const rvcEncPicture* ref = slice_.refs != nullptr && !slice_.refs->empty() ? (*slice_.refs)[0] : nullptr;
        if (ref == nullptr) return true;
        const int32_t border = rvcEncPicture::kLumaBorder;
        for (int32_t b = 0; b < 16; ++b) {
            const int32_t x0 = 16 * mbX_ + 4 * (b & 3) + (c.mvs[b][0] >> 2);
            const int32_t y0 = 16 * mbY_ + 4 * (b >> 2) + (c.mvs[b][1] >> 2);
            if (x0 - 2 < -border || y0 - 2 < -border || x0 + 7 > ref->width() + border ||
                y0 + 7 > ref->height() + border)
                return true;
        }
    }
    // The area each 8x8 block reads (three samples around it for the
    // interpolation) must show in its picture what the decoder saw: no
    // macroblock of it under an overlay. An intra macroblock reads the
    // current picture's map, an inter one reference 0's.
    const uint32_t* own = inter ? c.prevCompositionWord : c.compositionWord;
    if (own == nullptr || c.widthMbs <= 0) return true;
    const int32_t rows = (c.heightPx + 15) >> 4;
    for (int32_t n = 0; n < 4; ++n) {
        const int32_t bx = 8 * (n & 1), by = 8 * (n >> 1);
        const int16_t* mv = c.mvs[kFirstOf8x8[n]];
        const int32_t x = 16 * mbX_ + bx + (mv[0] >> 2), y = 16 * mbY_ + by + (mv[1] >> 2);
        const int32_t cs[2] = {std::clamp((x - 3) >> 4, 0, c.widthMbs - 1),
                               std::clamp((x + 11) >> 4, 0, c.widthMbs - 1)};
        const int32_t rs[2] = {std::clamp((y - 3) >> 4, 0, rows - 1), std::clamp((y + 11) >> 4, 0, rows - 1)};
        for (const int32_t r : rs)
            for (const int32_t col : cs)
                if ((own[(r - mbY_) * c.widthMbs + (col - mbX_)] & 15) >= 2) return true;
    }
    return false;
}

ns_util::rvcResult rvcCTrcScModeDecision::DecideIntraGuided() {
    needIntraNeighbour_ = 0;
    intra4x4Done_ = 0;
    const rvcTrcMbContext& c = *ctx_;
    followed_ = c.redecide == 0 && c.hintUsable != 0 && c.mbType > mdkind::kSkip;
    return followed_ ? ApplyGuidedIntra() : DecideIntraL4();
}

ns_util::rvcResult rvcCTrcScModeDecision::DecideInterGuided() {
    needIntraNeighbour_ = 0;
    intra4x4Done_ = 0;
    mvDeviates_ = 0;
    earlySkip_ = 0;
    skipMvKnown_ = false;
    const uint8_t kind = ctx_->mbType;
    const bool known = kind <= mdkind::kSkip || (kind >= mdkind::kI4x4 && kind <= mdkind::kText);
    followed_ = known && ctx_->redecide == 0 && !NeedsRedecision();
    if (!followed_) return DecideInterL4();
    return kind >= mdkind::kI4x4 ? ApplyGuidedIntra() : ApplyGuidedInter();
}

ns_util::rvcResult rvcCTrcScModeDecision::ApplyGuidedIntra() {
    const rvcTrcMbContext& c = *ctx_;
    LoadIntraNeighbours();
    switch (c.mbType) {
        case mdkind::kI4x4:
            ApplyIntra4x4Modes(c.intraModes);
            bestKind_ = mdkind::kI4x4;
            PredictChromaFromHint(c.chromaPredMode);
            break;
        case mdkind::kI16x16:
            i16Mode_ = c.i16PredMode;
            PredictIntra16x16FromHint();
            bestKind_ = mdkind::kI16x16;
            PredictChromaFromHint(c.chromaPredMode);
            break;
        case mdkind::kI8x8:
            // The output has no 8x8 transform: the 4x4 modes are searched.
            SearchIntra4x4Fast();
            bestKind_ = mdkind::kI4x4;
            PredictChromaFromHint(c.chromaPredMode);
            break;
        case mdkind::kText:
            SearchIntra4x4Fast();
            bestKind_ = mdkind::kI4x4;
            SearchIntraChroma();
            break;
        default:  // I_PCM
            SearchIntra16x16();
            bestKind_ = mdkind::kI16x16;
            SearchIntraChroma();
            break;
    }
    t8_ = 0;
    return 0;
}

ns_util::rvcResult rvcCTrcScModeDecision::ApplyGuidedInter() {
    const rvcTrcMbContext& c = *ctx_;
    auto take = [&](rvcMeBlockCtx* r, int32_t raster) {
        r->best_mv_x = c.mvs[raster][0];
        r->best_mv_y = c.mvs[raster][1];
    };
    int32_t kind = c.mbType;
    switch (kind) {
        case mdkind::kSkip:
            ComputeSkipMv();
            if (skipMv_[0] == c.mvs[0][0] && skipMv_[1] == c.mvs[0][1]) break;
            // Our skip prediction differs (its neighbours were coded
            // otherwise): the decoded vector as P_L0_16x16 without residual.
            take(&result16x16_, 0);
            kind = mdkind::kP16x16;
            earlySkip_ = 1;
            break;
        case mdkind::kP16x16: take(&result16x16_, 0); break;
        case mdkind::kP16x8:
            take(&result16x8_[0], 0);
            take(&result16x8_[1], 8);
            break;
        case mdkind::kP8x16:
            take(&result8x16_[0], 0);
            take(&result8x16_[1], 2);
            break;
        default:  // P_8x8 and P_8x8ref0: each 8x8 block at its first vector
            for (int32_t q = 0; q < 4; ++q) take(&result8x8_[q], kFirstOf8x8[q]);
            kind = mdkind::kP8x8;
            break;
    }
    bestKind_ = kind;
    t8_ = 0;
    return 0;
}

void rvcCTrcScModeDecision::EncodeFlatMb(int32_t mbAddr, const uint32_t* map, int32_t lastQp,
                                         rvcMbDecisionRecord* out) const {
    *out = rvcMbDecisionRecord{};
    out->qp = static_cast<int8_t>(std::clamp(lastQp, 0, 51));
    const int32_t W = slice_.widthMbs;
    const rvcCMbEncoder* enc = slice_.encoder;
    const bool topAvailable = enc != nullptr && W > 0 && enc->Neighbour(mbAddr, 0, -1) != nullptr;
    const bool leftAvailable = enc != nullptr && enc->Neighbour(mbAddr, -1, 0) != nullptr;
    const bool repeatTop = topAvailable && (map[mbAddr - W] & 15) == 0;
    const bool repeatLeft = leftAvailable && (map[mbAddr - 1] & 15) == 0;
    if (repeatTop || repeatLeft) {
        // The row above (vertical) or the column to the left (horizontal)
        // repeated: no residual, no QP difference.
        out->i16Mode = repeatTop ? 0 : 1;
        out->chromaMode = repeatTop ? 2 : 1;
        return;
    }
    // Black from the DC prediction with DC levels alone.
    out->i16Mode = 2;
    out->chromaMode = 0;
    out->flatBlack = 1;
    out->qp = static_cast<int8_t>(topAvailable || leftAvailable ? 10 : 34);
}

}  // namespace ns_avc
