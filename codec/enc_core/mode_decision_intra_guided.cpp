// The guided Intra 4x4 mode choice: every block takes the cheapest mode of
// its candidate list by distortion and mode bits alone (no running total,
// no early stop against other kinds), for macroblocks whose kind a hint
// already fixed.
#include <climits>
#include <cstring>

#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/mode_decision.h"

namespace ns_avc {

namespace {

// The 4x4 candidates by the block's neighbours, as intra predictor kernels
// in the order they are tried (9 DC from the left, 10 DC from the top, 11
// DC without neighbours).
struct FastIntra4x4List {
    uint8_t modes[9];
    int32_t count;
};

FastIntra4x4List FastIntra4x4Candidates(bool top, bool left, bool topLeft) {
    if (top && left)
        return topLeft ? FastIntra4x4List{{2, 1, 0, 8, 3, 7, 4, 5, 6}, 9} : FastIntra4x4List{{2, 1, 0, 8, 3, 7}, 6};
    if (top) return {{10, 0, 3, 7}, 4};
    if (left) return {{9, 1, 8}, 3};
    return {{11}, 1};
}

uint8_t FastIntra4x4Standard(uint8_t kernel) { return kernel >= 9 ? 2 : kernel; }

}  // namespace

void rvcCModeDecision::SearchIntra4x4Fast() {
    intra4x4Done_ = 1;
    uint8_t rasterToBlk[16];
    for (int32_t b = 0; b < 16; ++b) rasterToBlk[rvcCEncTransQuant::kBlockPosition[b]] = static_cast<uint8_t>(b);
    const rvcIntra4x4NineFn nine = !nine4x4_             ? nullptr
                                   : useSecondKernelSet_ ? dist_->slots.Intra4x4NineSatd
                                                         : dist_->slots.Intra4x4NineSad;
    const rvcIntra4x4FourFn four = useSecondKernelSet_ ? dist_->slots.Intra4x4FourSatd : dist_->slots.Intra4x4FourSad;
    for (int32_t b = 0; b < 16; ++b) {
        const int32_t raster = rvcCEncTransQuant::kBlockPosition[b];
        const int32_t bx = raster % 4, by = raster / 4;
        const bool top = by > 0 || top_;
        const bool left = bx > 0 || left_;
        const bool topLeft = (bx > 0 && by > 0) || (bx == 0 && by > 0 && left_) || (by == 0 && bx > 0 && top_) ||
                             (bx == 0 && by == 0 && topLeft_);
        bool topRight;
        if (by == 0)
            topRight = bx < 3 ? top_ : topRight_;
        else
            topRight = bx < 3 && rasterToBlk[raster - 3] < b;
        uint8_t* at = ws_ + 33 + 32 * 4 * by + 4 * bx;
        // The block's neighbours in the kernels' layout, above-right replaced
        // by the last sample above where it is not available.
        std::memset(work_, 0, 32 * 5);
        if (top) {
            std::memcpy(work_ + 1, at - 32, 4);
            if (topRight)
                std::memcpy(work_ + 5, at - 32 + 4, 4);
            else
                std::memset(work_ + 5, at[-32 + 3], 4);
        }
        if (left)
            for (int32_t y = 0; y < 4; ++y) work_[32 + 32 * y] = at[32 * y - 1];
        if (topLeft) work_[0] = at[-33];
        const uint8_t predMode = PredictedMode(raster);
        const FastIntra4x4List list = FastIntra4x4Candidates(top, left, topLeft);
        const uint8_t* src = srcY_ + 4 * by * 16 + 4 * bx;
        // Mode bits: lambda for the predicted mode, 4 lambda for any other.
        auto bits = [&](uint8_t kernel) { return FastIntra4x4Standard(kernel) == predMode ? lambda_ : 4 * lambda_; };
        int32_t best = INT_MAX, bestMode = list.modes[0], slot = 0;
        if (nine != nullptr && list.count == 9) {
            // All nine in one call; it answers the winner's list position.
            int32_t rates[9];
            for (int32_t k = 0; k < 9; ++k) rates[k] = bits(kIntraNineModeOrder[k]);
            alignas(16) uint8_t scratch[9 * 16];
            const uint32_t r = nine(work_ + 33, src, rates, scratch, pred4_[slot ^ 1]);
            bestMode = kIntraNineModeOrder[r >> 16];
            slot ^= 1;
            ++combined_.nine4x4;
        } else {
            for (int32_t i = 0; i < list.count && best >= 0;) {
                int32_t c = 0, m = 0;
                uint8_t* pred = pred4_[slot ^ 1];
                if (list.count - i >= 4 && list.modes[i + 3] == 8 && four != nullptr) {
                    // DC, horizontal, vertical and horizontal-up in one call: cost and bits above, the mode below.
                    const int32_t rates[4] = {bits(list.modes[i]), bits(list.modes[i + 1]), bits(list.modes[i + 2]),
                                              bits(list.modes[i + 3])};
                    const uint32_t r = four(pred, work_ + 33, src, rates);
                    c = static_cast<int32_t>(r >> 16) - 4 * lambda_;
                    m = static_cast<int32_t>(r & 0xFF);
                    i += 4;
                    ++combined_.four4x4;
                } else {
                    m = list.modes[i];
                    intraPred_->Predict4x4(static_cast<uint8_t>(m), pred, work_ + 33);
                    c = useSecondKernelSet_ ? static_cast<int32_t>(ns_util::CallSatd(*dist_, 0, src, 16, pred, 4))
                                            : static_cast<int32_t>(ns_util::CallSad(*dist_, 0, src, 16, pred, 4));
                    if (FastIntra4x4Standard(static_cast<uint8_t>(m)) == predMode) c -= 3 * lambda_;
                    i += 1;
                }
                if (c < best) {
                    best = c;
                    bestMode = m;
                    slot ^= 1;
                }
            }
        }
        const uint8_t mode = FastIntra4x4Standard(static_cast<uint8_t>(bestMode));
        i4Modes_[b] = mode;
        i4Raster_[raster] = mode;
        ReconstructIntra4x4Block(b, src, pred4_[slot], at);
    }
}

}  // namespace ns_avc
