// The mode decision's intra searches: Intra 16x16, 4x4, 8x8 and chroma
// candidates by the neighbours' availability, rate-distortion costs, and the
// trial reconstruction of 4x4 and 8x8 blocks so that later blocks predict
// from reconstructed samples.
#include <algorithm>
#include <cstring>

#include "codec/avc/mb_record.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/mode_decision.h"

namespace ns_avc {

namespace {

// ue(v) lengths of the standard Intra 16x16 and chroma codes 0..3.
constexpr int32_t kModeBits[4] = {1, 3, 3, 5};

// Kernel mode numbers in the order they are tried. The order matters: the searches replace the
// best only on a strictly lower cost, so of equal candidates the earlier one is kept. Only the
// first count entries are meaningful.
struct CandidateList {
    uint8_t modes[9];
    int32_t count;
};

// 16x16 (internal modes: 4 DC left, 5 DC top, 6 DC none).
CandidateList Candidates16x16(bool top, bool left, bool topLeft) {
    // Plane (3) reads the corner sample as well as both edges, so it is offered only when the
    // top-left neighbour exists too.
    if (top && left) return topLeft ? CandidateList{{0, 1, 2, 3}, 4} : CandidateList{{0, 1, 2}, 3};
    if (top) return {{5, 0}, 2};
    if (left) return {{4, 1}, 2};
    return {{6}, 1};
}

// Chroma (internal modes: 0 DC, 1 H, 2 V, 3 plane, 4/5/6 the DC variants).
CandidateList CandidatesChroma(bool top, bool left, bool topLeft) {
    // Vertical and horizontal come before DC here, so a tie goes to a directional mode although DC
    // has the shortest code.
    if (top && left) return topLeft ? CandidateList{{2, 1, 0, 3}, 4} : CandidateList{{2, 1, 0}, 3};
    if (top) return {{5, 2}, 2};
    if (left) return {{4, 1}, 2};
    return {{6}, 1};
}

// 4x4 and 8x8 (internal modes 9 DC left, 10 DC top, 11 DC none).
CandidateList CandidatesNxN(bool top, bool left, bool topLeft) {
    if (top && left)
        return topLeft ? CandidateList{{2, 1, 0, 8, 3, 7, 4, 5, 6}, 9} : CandidateList{{2, 1, 0, 8, 3, 7}, 6};
    // With only the row above, the directional modes left are those that read nothing from the
    // left: vertical, diagonal-down-left and vertical-left. The mirror case below keeps horizontal
    // and horizontal-up.
    if (top) return {{10, 0, 3, 7}, 4};
    if (left) return {{9, 1, 8}, 3};
    return {{11}, 1};
}

// The DC variants exist only to tell the predictor which edges to average. Rates, mode prediction
// and the stored result need the standard number, so 16x16 modes 4, 5 and 6 all become 2. The next
// two functions do the same for chroma (DC is 0) and NxN (DC is 2).
uint8_t Standard16(uint8_t m) { return m >= 4 ? 2 : m; }
uint8_t StandardChroma(uint8_t m) { return m >= 4 ? 0 : m; }
uint8_t StandardNxN(uint8_t m) { return m >= 9 ? 2 : m; }

}  // namespace

// Packs the macroblock's source samples into srcY_ with a stride of 16 and srcC_ with a stride of
// 8. The searches below pass these strides to the distortion functions, so the two must change
// together.
void rvcCModeDecision::LoadSourceMb() {
    const rvcEncPicture& s = *slice_.source;
    const uint8_t* y = s.y() + 16 * mbY_ * s.stride_y() + 16 * mbX_;
    for (int32_t r = 0; r < 16; ++r) std::memcpy(srcY_ + 16 * r, y + r * s.stride_y(), 16);
    const uint8_t* planes[2] = {s.u(), s.v()};
    for (int32_t p = 0; p < 2; ++p) {
        const uint8_t* c = planes[p] + 8 * mbY_ * s.stride_c() + 8 * mbX_;
        for (int32_t r = 0; r < 8; ++r) std::memcpy(srcC_[p] + 8 * r, c + r * s.stride_c(), 8);
    }
    // The next macroblock of the row is decided next: its source rows are
    // fetched now, while this one is decided and coded (the caller wrote the
    // whole picture before, so they are rarely in the near caches).
    if (mbX_ + 1 < slice_.widthMbs) {
        for (int32_t r = 0; r < 16; ++r) __builtin_prefetch(y + 16 + r * s.stride_y());
        for (int32_t p = 0; p < 2; ++p) {
            const uint8_t* c = planes[p] + 8 * mbY_ * s.stride_c() + 8 * mbX_ + 8;
            for (int32_t r = 0; r < 8; ++r) __builtin_prefetch(c + r * s.stride_c());
        }
    }
}

// Builds a bordered copy of the macroblock with a stride of 32: row 0 holds the samples above,
// column 0 those to the left, and sample (x, y) sits at ws_[33 + 32 * y + x]. The inside starts as
// zeros and is filled by the 4x4 and 8x8 trials as they reconstruct blocks.
void rvcCModeDecision::LoadIntraNeighbours() {
    const rvcEncPicture& rc = *slice_.recon;
    std::memset(ws_, 0, sizeof ws_);
    const int64_t sy = rc.stride_y();
    const uint8_t* at = rc.y() + 16 * mbY_ * sy + 16 * mbX_;
    if (top_) {
        std::memcpy(ws_ + 1, at - sy, 16);
        // Eight samples past the macroblock's width are enough for the top-right 8x8 block, the
        // widest reader of this part of the row. Without that neighbour, the last sample above is
        // repeated.
        if (topRight_)
            std::memcpy(ws_ + 17, at - sy + 16, 8);
        else
            std::memset(ws_ + 17, at[-sy + 15], 8);
    }
    if (left_)
        for (int32_t y = 0; y < 16; ++y) ws_[32 * (y + 1)] = at[y * sy - 1];
    if (topLeft_) ws_[0] = at[-sy - 1];
    const int64_t sc = rc.stride_c();
    const uint8_t* planes[2] = {rc.u(), rc.v()};
    // Each chroma plane gets the same layout, again with a stride of 32, so its first inside
    // sample is also at offset 33. No above-right samples are loaded, as no chroma candidate uses
    // them.
    for (int32_t p = 0; p < 2; ++p) {
        uint8_t* w = wsC_[p];
        std::memset(w, 0, sizeof wsC_[p]);
        const uint8_t* c = planes[p] + 8 * mbY_ * sc + 8 * mbX_;
        if (top_) std::memcpy(w + 1, c - sc, 8);
        if (left_)
            for (int32_t y = 0; y < 8; ++y) w[32 * (y + 1)] = c[y * sc - 1];
        if (topLeft_) w[0] = c[-sc - 1];
    }
}

// Fills the availability flags of the four 8x8 blocks, which SearchIntra8x8 reads. Neighbours
// outside the macroblock follow top_, left_, topLeft_ and topRight_; those inside depend on coding
// order.
void rvcCModeDecision::SetIntra16Avail() {
    const auto bits = [](bool top, bool left, bool topLeft, bool topRight) {
        return static_cast<uint8_t>((top ? avail::kTop : 0) | (left ? avail::kLeft : 0) |
                                    (topLeft ? avail::kTopLeft : 0) | (topRight ? avail::kTopRight : 0));
    };
    // The bottom-right block has its top, left and top-left neighbours
    // inside the macroblock and its top-right one not yet coded.
    blockAvail8x8_[0] = bits(top_, left_, topLeft_, top_);
    // The top-right block has block 0 on its left, while its top-left sample belongs to the
    // macroblock above, hence top_ for both the top and the top-left.
    blockAvail8x8_[1] = bits(top_, true, top_, topRight_);
    // For the bottom-left block the top-left sample lies in the left macroblock, and the
    // above-right samples are block 1, which is already reconstructed.
    blockAvail8x8_[2] = bits(true, left_, left_, true);
    blockAvail8x8_[3] = bits(true, true, true, false);
}

// Fills blockAvail4x4_ by block index, not raster position. It has to run before
// SetUpIntra4x4Block, which takes its edge decisions from these flags.
void rvcCModeDecision::SetIntra4x4Avail() {
    uint8_t rasterToBlk[16];
    // Inverts the block order table, so that the test for above-right below can ask when the block
    // at a given raster position is coded.
    for (int32_t b = 0; b < 16; ++b) rasterToBlk[rvcCEncTransQuant::kBlockPosition[b]] = static_cast<uint8_t>(b);
    for (int32_t b = 0; b < 16; ++b) {
        const int32_t raster = rvcCEncTransQuant::kBlockPosition[b];
        const int32_t bx = raster % 4, by = raster / 4;
        const bool top = by > 0 || top_;
        const bool left = bx > 0 || left_;
        // Four cases for the corner sample: inside the macroblock, in the left macroblock, in the
        // one above, or in the diagonal one for the first block only.
        const bool topLeft = (bx > 0 && by > 0) || (bx == 0 && by > 0 && left_) || (by == 0 && bx > 0 && top_) ||
                             (bx == 0 && by == 0 && topLeft_);
        // Above-right: the macroblock above (or above-right) in the top row;
        // inside, a block coded earlier in block order.
        const bool topRight = by == 0 ? (bx < 3 ? top_ : topRight_) : bx < 3 && rasterToBlk[raster - 3] < b;
        blockAvail4x4_[b] = static_cast<uint8_t>((top ? avail::kTop : 0) | (left ? avail::kLeft : 0) |
                                                 (topLeft ? avail::kTopLeft : 0) | (topRight ? avail::kTopRight : 0));
    }
}

// Keeps two prediction buffers: pred16_[slot] holds the best so far and pred16_[slot ^ 1] takes
// the next trial. A win flips slot instead of copying 256 samples, and best16_ finally tells which
// buffer holds the winner.
void rvcCModeDecision::SearchIntra16x16() {
    const CandidateList list = Candidates16x16(top_, left_, topLeft_);
    i16Count_ = list.count;
    int32_t best = INT_MAX;
    int32_t bestMode = list.modes[0];
    int32_t slot = 0;
    int32_t i = 0;
    // Vertical, horizontal and DC in one call where the distortion object
    // has the combined search (same predictions, measures, rate terms and
    // ties: the first of equal costs in that order wins).
    const rvcIntra16x16Fn three = intraSearchKernels_.luma16x16Three;
    // The combined search answers an index that is used directly as the mode, which holds only
    // because the list begins 0, 1, 2. Lists for a missing edge fail this test and go through the
    // loop.
    if (three != nullptr && list.count >= 3 && list.modes[0] == 0 && list.modes[1] == 1 && list.modes[2] == 2) {
        // The array goes in holding each mode's rate and is read back as the full cost, so
        // costs[w] already includes lambda. Plane, if listed, is still tried by the loop from
        // index 3.
        int32_t costs[3] = {lambda_ * kModeBits[0], lambda_ * kModeBits[1], lambda_ * kModeBits[2]};
        const auto w = static_cast<int32_t>(three(pred16_[slot ^ 1], ws_ + 33, srcY_, costs));
        best = costs[w];
        bestMode = w;
        slot ^= 1;
        i = 3;
        ++combined_.threeMode;
    }
    for (; i < list.count; ++i) {
        const uint8_t m = list.modes[i];
        uint8_t* pred = pred16_[slot ^ 1];
        intraPred_->Predict16x16(m, pred, ws_ + 33);
        const int32_t dist = useSecondKernelSet_
                                 ? static_cast<int32_t>(ns_util::CallSatd(*dist_, 6, srcY_, 16, pred, 16))
                                 : static_cast<int32_t>(ns_util::CallSad(*dist_, 6, srcY_, 16, pred, 16));
        // The rate is taken from the standard number, since that is what gets coded. With lambda_
        // 4, DC without neighbours (6) maps to 2 and adds 3 * 4 = 12.
        const int32_t c = dist + lambda_ * kModeBits[Standard16(m)];
        if (c < best) {
            best = c;
            bestMode = m;
            slot ^= 1;
        }
    }
    best16_ = slot;
    i16Mode_ = Standard16(static_cast<uint8_t>(bestMode));
    // At these levels the winner is measured again with SATD, so its cost does not depend on which
    // measure the search used; the search's own figure is kept in searchCost_. The mode is not
    // reconsidered. At higher levels the search cost serves directly and searchCost_ is 0.
    if (cfg_.motionLevel <= 3) {
        searchCost_[mdkind::kI16x16] = best;
        const int32_t c = static_cast<int32_t>(ns_util::CallSatd(*dist_, 6, srcY_, 16, pred16_[slot], 16)) +
                          lambda_ * kModeBits[i16Mode_];
        cost_[mdkind::kI16x16] = cmpCost_[mdkind::kI16x16] = c;
    } else {
        searchCost_[mdkind::kI16x16] = 0;
        cost_[mdkind::kI16x16] = cmpCost_[mdkind::kI16x16] = best;
    }
}

// Chooses one mode for both chroma planes, with the same buffer flipping as the 16x16 search. Only
// the mode and the winning buffer are kept; no cost is recorded for comparing macroblock kinds.
void rvcCModeDecision::SearchIntraChroma() {
    const CandidateList list = CandidatesChroma(top_, left_, topLeft_);
    int32_t best = INT_MAX;
    int32_t bestMode = list.modes[0];
    int32_t slot = 0;
    int32_t i = 0;
    // Vertical, horizontal and DC over both planes in one call where the
    // distortion object has the combined search (same ties: vertical, then
    // horizontal, then DC).
    const rvcIntraChromaFn three = intraSearchKernels_.chromaThree;
    if (three != nullptr && list.count >= 3 && list.modes[0] == 2 && list.modes[1] == 1 && list.modes[2] == 0) {
        // Rates are indexed by chroma mode number, not by list position: DC (0) costs one lambda,
        // while horizontal (1) and vertical (2) cost three each. The answer w is likewise a mode
        // number.
        int32_t costs[4] = {lambda_ * kModeBits[0], lambda_ * kModeBits[1], lambda_ * kModeBits[2], 0};
        const auto w = static_cast<int32_t>(three(predC_[slot ^ 1][0], wsC_[0] + 33, wsC_[1] + 33, srcC_[0],
                                                  srcC_[1], costs));
        best = costs[w];
        bestMode = w;
        slot ^= 1;
        i = 3;
        ++combined_.threeMode;
    }
    for (; i < list.count; ++i) {
        const uint8_t m = list.modes[i];
        uint8_t(*pred)[64] = predC_[slot ^ 1];
        int32_t dist = 0;
        // The two planes share a single coded mode, so their distortions are summed before the
        // rate is added once.
        for (int32_t p = 0; p < 2; ++p) {
            intraPred_->PredictChroma(m, pred[p], wsC_[p] + 33);
            dist += useSecondKernelSet_ ? static_cast<int32_t>(ns_util::CallSatd(*dist_, 3, srcC_[p], 8, pred[p], 8))
                                        : static_cast<int32_t>(ns_util::CallSad(*dist_, 3, srcC_[p], 8, pred[p], 8));
        }
        const int32_t c = dist + lambda_ * kModeBits[StandardChroma(m)];
        if (c < best) {
            best = c;
            bestMode = m;
            slot ^= 1;
        }
    }
    bestC_ = slot;
    chromaMode_ = StandardChroma(static_cast<uint8_t>(bestMode));
}

// The mode predicted for a block is the smaller of the left and upper blocks' modes, as in H.264.
// Neighbours inside the macroblock come from i4Raster_, so earlier blocks must have stored their
// modes there first. The 8x8 search calls this with the raster position of its block's top-left
// 4x4.
uint8_t rvcCModeDecision::PredictedMode(int32_t raster) const {
    const int32_t bx = raster % 4, by = raster / 4;
    const rvcEncMbState* left = bx > 0 ? nullptr : slice_.encoder->Neighbour(mbAddr_, -1, 0);
    const rvcEncMbState* top = by > 0 ? nullptr : slice_.encoder->Neighbour(mbAddr_, 0, -1);
    // One missing macroblock makes the prediction DC (2) at once, whatever the other side holds.
    if ((bx == 0 && left == nullptr) || (by == 0 && top == nullptr)) return 2;
    auto outside = [](const rvcEncMbState* m, int32_t r) -> int32_t {
        // A neighbour coded as another kind has no NxN modes and counts as DC, but the minimum is
        // still taken. With such a left neighbour and mode 1 above, the result is 1.
        if (m->kind != mbkind::kI4x4 && m->kind != mbkind::kI8x8) return 2;
        return m->modes[r];
    };
    // Going left from column 0 lands in column 3 of the same row of the left macroblock (raster +
    // 3); going up from row 0 lands in the bottom row of the one above (raster + 12). Raster 4,
    // for example, reads entry 7 of the left macroblock and i4Raster_[0].
    const int32_t a = bx > 0 ? i4Raster_[raster - 1] : outside(left, raster + 3);
    const int32_t b = by > 0 ? i4Raster_[raster - 4] : outside(top, raster + 12);
    return static_cast<uint8_t>(std::min(a, b));
}

// Transforms and quantises the residual, then writes the reconstruction into ws_ (stride 32),
// where the next blocks find their edges. SearchIntra4x4 refreshes block4x4Cost_ before the call
// when motionLevel is 3 or lower.
void rvcCModeDecision::ReconstructIntra4x4Block(int32_t b, const uint8_t* src, const uint8_t* pred, uint8_t* at) {
    transQuant_->TransQuantIntra4x4(src, pred, b, qp_, block4x4Cost_, cfg_.motionLevel);
    recon_->ReconLuma4x4(at, 32, pred, 4, b, qp_);
}

void rvcCModeDecision::ReconstructIntra8x8Block(int32_t b, const uint8_t* src, const uint8_t* pred, uint8_t* at) {
    uint8_t coded = 0;
    transQuant_->TransQuantIntra8x8(&coded, src, pred, b, qp_, 0);
    // Without coded coefficients the reconstruction equals the prediction, so it is copied and the
    // inverse transform is skipped.
    if (coded)
        recon_->ReconLuma8x8(at, 32, pred, 8, b, qp_);
    else
        for (int32_t r = 0; r < 8; ++r) std::memcpy(at + 32 * r, pred + 8 * r, 8);
}

// Gathers what a 4x4 search needs for block b: its edges in work_, its place in ws_ and its
// predicted mode. Calls must go in block order, each after the previous block's mode and
// reconstruction are stored, because both are read here.
rvcCModeDecision::Intra4x4Block rvcCModeDecision::SetUpIntra4x4Block(int32_t b) {
    const int32_t raster = rvcCEncTransQuant::kBlockPosition[b];
    const int32_t bx = raster % 4, by = raster / 4;
    const uint8_t avail = blockAvail4x4_[b];
    const bool top = (avail & avail::kTop) != 0, left = (avail & avail::kLeft) != 0;
    const bool topLeft = (avail & avail::kTopLeft) != 0, topRight = (avail & avail::kTopRight) != 0;
    // Raster 6, for example, gives bx 2 and by 1, so the block starts at 33 + 128 + 8 = 169.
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
    const uint8_t* src = srcY_ + 4 * by * 16 + 4 * bx;
    return Intra4x4Block{raster, top, left, topLeft, at, src, PredictedMode(raster)};
}

// Finds a mode for each block and adds up the macroblock's cost, giving up once the sum can no
// longer compete. Unless intra4x4AgainstBest_ is set, it reads the 16x16 cost, so SearchIntra16x16
// must have run for this macroblock.
void rvcCModeDecision::SearchIntra4x4() {
    intra4x4Done_ = 1;
    int64_t total = 40 * int64_t{lambda_}, searchTotal = total;
    SetIntra4x4Avail();
    bool stopped = false;
    int32_t done = 0;
    for (int32_t b = 0; b < 16 && !stopped; ++b) {
        const Intra4x4Block k = SetUpIntra4x4Block(b);
        const int32_t raster = k.raster, bx = raster % 4, by = raster / 4;
        const bool top = k.top, left = k.left, topLeft = k.topLeft;
        uint8_t* at = k.at;
        const uint8_t predMode = k.predMode;
        const CandidateList list = CandidatesNxN(top, left, topLeft);
        const uint8_t* src = srcY_ + 4 * by * 16 + 4 * bx;
        int32_t best = INT_MAX, bestMode = list.modes[0], slot = 0;
        int32_t i = 0;
        // Several candidates in one call where the distortion object has the
        // combined search: every mode gets the bonus as a rate of 0 against
        // 3 lambda for the others (the same order and ties as one by one; a
        // cost below zero can only be the predicted mode's, which nothing
        // after it beats, so measuring the rest changes no choice).
        const rvcIntra4x4NineFn nine = nine4x4_ ? intraSearchKernels_.luma4x4Nine : nullptr;
        const rvcIntra4x4FourFn four = intraSearchKernels_.luma4x4Four;
        if (nine != nullptr && list.count == 9) {
            int32_t rates[9];
            for (int32_t k = 0; k < 9; ++k) rates[k] = kIntraNineModeOrder[k] == predMode ? 0 : 3 * lambda_;
            alignas(16) uint8_t scratch[9 * 16];
            const uint32_t r = nine(work_ + 33, src, rates, scratch, pred4_[slot ^ 1]);
            // The low half is the cost and the high half a position in kIntraNineModeOrder.
            // Subtracting 3 lambda returns to the loop's scale, where the predicted mode has a
            // bonus. With lambda_ 4, a predicted mode of distortion 100 comes back as 100 and
            // becomes 88; another of distortion 95 comes back as 107 and becomes 95.
            best = static_cast<int32_t>(r & 0xFFFF) - 3 * lambda_;
            bestMode = kIntraNineModeOrder[r >> 16];
            slot ^= 1;
            i = 9;
            ++combined_.nine4x4;
        } else if (four != nullptr && list.count >= 4 && list.modes[0] == 2 && list.modes[1] == 1 &&
                   list.modes[2] == 0 && list.modes[3] == 8) {
            const int32_t rates[4] = {predMode == 2 ? 0 : 3 * lambda_, predMode == 1 ? 0 : 3 * lambda_,
                                      predMode == 0 ? 0 : 3 * lambda_, predMode == 8 ? 0 : 3 * lambda_};
            const uint32_t r = four(pred4_[slot ^ 1], work_ + 33, src, rates);
            // This kernel packs its answer the other way round: cost in the high half, and in the
            // low half the mode itself rather than a position.
            best = static_cast<int32_t>(r >> 16) - 3 * lambda_;
            bestMode = static_cast<int32_t>(r & 0xFFFF);
            slot ^= 1;
            i = 4;
            ++combined_.four4x4;
        }
        // Distortion is not negative, so a best below zero means the predicted mode won through
        // its bonus and the remaining candidates can be skipped. After a combined call, i resumes
        // behind the candidates already measured.
        for (; i < list.count && best >= 0; ++i) {
            const uint8_t m = list.modes[i];
            uint8_t* pred = pred4_[slot ^ 1];
            intraPred_->Predict4x4(m, pred, work_ + 33);
            int32_t c = useSecondKernelSet_ ? static_cast<int32_t>(ns_util::CallSatd(*dist_, 0, src, 16, pred, 4))
                                            : static_cast<int32_t>(ns_util::CallSad(*dist_, 0, src, 16, pred, 4));
            if (StandardNxN(m) == predMode) c -= 3 * lambda_;
            if (c < best) {
                best = c;
                bestMode = m;
                slot ^= 1;
            }
        }
        const uint8_t mode = StandardNxN(static_cast<uint8_t>(bestMode));
        int32_t blockCost = best;
        if (cfg_.motionLevel <= 3) {
            // The search cost (without the predicted mode's bonus) is what the
            // trial's transform weighs the block's residual against.
            block4x4Cost_ = best + (mode == predMode ? 3 * lambda_ : 0);
            searchTotal += best + 3 * lambda_;
            blockCost = static_cast<int32_t>(ns_util::CallSatd(*dist_, 0, src, 16, pred4_[slot], 4)) -
                        (mode == predMode ? 3 * lambda_ : 0);
        }
        // Adding 3 lambda turns the bonus back into a rate: the predicted mode contributes its
        // distortion alone, any other mode its distortion plus 3 lambda.
        total += blockCost + 3 * lambda_;
        // The mode is stored twice: by block order as the result, and by raster position for
        // PredictedMode of the following blocks.
        i4Modes_[b] = mode;
        i4Raster_[raster] = mode;
        // Against the best kind, reaching its cost is enough to stop. Otherwise the trial may run
        // up to a quarter above it, as long as it does not exceed the 16x16 cost: with bestCost_
        // 1000, the first test stops at 1251, since 5004 > 5000.
        if (intra4x4AgainstBest_) {
            if (total >= bestCost_) stopped = true;
        } else if (4 * total > 5 * int64_t{bestCost_} || total > cost_[mdkind::kI16x16]) {
            stopped = true;
        }
        // The last block's reconstruction serves no later block of the trial.
        if (b < 15) ReconstructIntra4x4Block(b, src, pred4_[slot], at);
        ++done;
    }
    // Blocks after an early stop keep a mode every block can use (the total
    // already rules the kind out).
    for (int32_t b = done; b < 16; ++b) i4Modes_[b] = 2;
    // The sum is kept in 64 bits and clamped to fit the cost tables. After an early stop it covers
    // only the blocks searched, which is still enough to lie at or beyond the limit that ended the
    // trial.
    const int32_t t = static_cast<int32_t>(std::min<int64_t>(total, INT_MAX));
    cost_[mdkind::kI4x4] = cmpCost_[mdkind::kI4x4] = t;
    searchCost_[mdkind::kI4x4] =
        cfg_.motionLevel <= 3 ? static_cast<int32_t>(std::min<int64_t>(searchTotal, INT_MAX)) : 0;
}

// The Intra 4x4 modes of a macroblock whose kind a hint fixed: every block
// takes the cheapest candidate by distortion and mode bits alone (no running
// total, no early stop against other kinds).
void rvcCModeDecision::SearchIntra4x4Fast() {
    // Marks the 4x4 modes as searched, although this path leaves the cost tables untouched.
    intra4x4Done_ = 1;
    SetIntra4x4Avail();
    const rvcIntra4x4NineFn nine = !nine4x4_             ? nullptr
                                   : useSecondKernelSet_ ? dist_->slots.Intra4x4NineSatd
                                                         : dist_->slots.Intra4x4NineSad;
    const rvcIntra4x4FourFn four = useSecondKernelSet_ ? dist_->slots.Intra4x4FourSatd : dist_->slots.Intra4x4FourSad;
    for (int32_t b = 0; b < 16; ++b) {
        const Intra4x4Block k = SetUpIntra4x4Block(b);
        const uint8_t predMode = k.predMode;
        const uint8_t* src = k.src;
        const CandidateList list = CandidatesNxN(k.top, k.left, k.topLeft);
        // Mode bits: lambda for the predicted mode, 4 lambda for any other.
        auto bits = [&](uint8_t kernel) { return StandardNxN(kernel) == predMode ? lambda_ : 4 * lambda_; };
        int32_t best = INT_MAX, bestMode = list.modes[0], slot = 0;
        if (nine != nullptr && list.count == 9) {
            // All nine in one call; it answers the winner's list position.
            int32_t rates[9];
            for (int32_t j = 0; j < 9; ++j) rates[j] = bits(kIntraNineModeOrder[j]);
            alignas(16) uint8_t scratch[9 * 16];
            // Only the position in the upper half is used. No total is kept here, so the cost in
            // the answer is not needed.
            const uint32_t r = nine(work_ + 33, src, rates, scratch, pred4_[slot ^ 1]);
            bestMode = kIntraNineModeOrder[r >> 16];
            slot ^= 1;
            ++combined_.nine4x4;
        } else {
            for (int32_t i = 0; i < list.count && best >= 0;) {
                int32_t c = 0, m = 0;
                uint8_t* pred = pred4_[slot ^ 1];
                // Horizontal-up (8) stands fourth only in the lists with both edges, so the
                // combined call can happen only at i = 0; the rest go one at a time.
                if (list.count - i >= 4 && list.modes[i + 3] == 8 && four != nullptr) {
                    // DC, horizontal, vertical and horizontal-up in one call: cost and bits above, the mode below.
                    const int32_t rates[4] = {bits(list.modes[i]), bits(list.modes[i + 1]), bits(list.modes[i + 2]),
                                              bits(list.modes[i + 3])};
                    const uint32_t r = four(pred, work_ + 33, src, rates);
                    // Taking off 4 lambda puts this cost on the same scale as the single
                    // candidates. With lambda_ 4 and a predicted mode of distortion 50, the kernel
                    // returns 54 and c is 38, the same as 50 - 12 in the other branch.
                    c = static_cast<int32_t>(r >> 16) - 4 * lambda_;
                    m = static_cast<int32_t>(r & 0xFF);
                    i += 4;
                    ++combined_.four4x4;
                } else {
                    m = list.modes[i];
                    intraPred_->Predict4x4(static_cast<uint8_t>(m), pred, work_ + 33);
                    c = useSecondKernelSet_ ? static_cast<int32_t>(ns_util::CallSatd(*dist_, 0, src, 16, pred, 4))
                                            : static_cast<int32_t>(ns_util::CallSad(*dist_, 0, src, 16, pred, 4));
                    if (StandardNxN(static_cast<uint8_t>(m)) == predMode) c -= 3 * lambda_;
                    i += 1;
                }
                if (c < best) {
                    best = c;
                    bestMode = m;
                    slot ^= 1;
                }
            }
        }
        const uint8_t mode = StandardNxN(static_cast<uint8_t>(bestMode));
        i4Modes_[b] = mode;
        i4Raster_[k.raster] = mode;
        // Block 15 is reconstructed too, unlike in SearchIntra4x4, where the last block is left
        // out.
        ReconstructIntra4x4Block(b, src, pred4_[slot], k.at);
    }
}

// Works like the 4x4 search on four 8x8 blocks, with i4Raster_ borrowed to hold the trial's modes
// for PredictedMode. The array is saved first and put back at the end. The early stop may read the
// 16x16 cost, so that search has to come first.
void rvcCModeDecision::SearchIntra8x8() {
    SetIntra16Avail();
    intra8x8Done_ = 1;
    int64_t total = 4 * int64_t{lambda_}, searchTotal = total;
    bool stopped = false;
    int32_t done = 0;
    uint8_t saved[16];
    std::memcpy(saved, i4Raster_, sizeof saved);
    for (int32_t q = 0; q < 4 && !stopped; ++q) {
        const int32_t qx = q % 2, qy = q / 2;
        // Position of the block's top-left 4x4 in the raster of 16; the fourth block (q = 3) gives
        // 8 + 2 = 10.
        const int32_t raster = 8 * qy + 2 * qx;
        const uint8_t avail = blockAvail8x8_[q];
        const bool top = (avail & avail::kTop) != 0;
        const bool left = (avail & avail::kLeft) != 0;
        const bool topLeft = (avail & avail::kTopLeft) != 0;
        const bool topRight = (avail & avail::kTopRight) != 0;
        uint8_t* at = ws_ + 33 + 32 * 8 * qy + 8 * qx;
        std::memset(work_, 0, 32 * 9);
        uint8_t* edge = work_ + 33;
        if (topLeft) edge[-33] = at[-33];
        // Missing above-right samples are left at zero here rather than repeated, and the flags
        // passed to the predictor say whether they are valid.
        if (top) std::memcpy(edge - 32, at - 32, topRight ? 16 : 8);
        if (left)
            for (int32_t y = 0; y < 8; ++y) edge[32 * y - 1] = at[32 * y - 1];
        // The two lowest bits stand for top and left; the loop below reuses them to pick the DC
        // variant.
        const uint32_t flags = (top ? 1u : 0u) | (left ? 2u : 0u) | (topLeft ? intraflag::kTopLeft : 0u) |
                               (topRight ? intraflag::kTopRight : 0u);
        const uint8_t predMode = PredictedMode(raster);
        const CandidateList list = CandidatesNxN(top, left, topLeft);
        const uint8_t* src = srcY_ + 8 * qy * 16 + 8 * qx;
        int32_t best = INT_MAX, bestMode = list.modes[0], slot = 0;
        int32_t i = 0;
        // Combined searches as for 4x4 (on the block's filtered references).
        const rvcIntra8x8NineFn nine = intraSearchKernels_.luma8x8Nine;
        const rvcIntra8x8ThreeFn three = intraSearchKernels_.luma8x8Three;
        const bool useNine = nine != nullptr && list.count == 9;
        if (useNine || (three != nullptr && list.count >= 3 && list.modes[0] == 2 && list.modes[1] == 1 &&
                        list.modes[2] == 0)) {
            alignas(16) uint8_t refs[33] = {};
            // The combined kernels take references that are already filtered, so filtering is done
            // once for all their candidates. The loop below instead hands the raw edge and the
            // flags to Predict8x8Filtered for each mode.
            intraPred_->FilterRefs8x8(topLeft ? 4 : 3, refs, flags, edge);
            if (useNine) {
                int32_t rates[9];
                for (int32_t k = 0; k < 9; ++k) rates[k] = kIntraNineModeOrder[k] == predMode ? 0 : 3 * lambda_;
                alignas(16) uint8_t scratch[9 * 64];
                const uint32_t r = nine(pred8_[slot ^ 1], src, refs, scratch, rates);
                best = static_cast<int32_t>(r & 0xFFFF) - 3 * lambda_;
                bestMode = kIntraNineModeOrder[r >> 16];
                i = 9;
                ++combined_.nine8x8;
            } else {
                const int32_t rates[3] = {predMode == 2 ? 0 : 3 * lambda_, predMode == 1 ? 0 : 3 * lambda_,
                                          predMode == 0 ? 0 : 3 * lambda_};
                const uint32_t r = three(pred8_[slot ^ 1], refs, src, rates);
                best = static_cast<int32_t>(r & 0xFFFF) - 3 * lambda_;
                // Both 8x8 kernels return the cost in the low half, but the high half differs:
                // here it is the mode itself, while the nine-mode kernel answers a position in
                // kIntraNineModeOrder.
                bestMode = static_cast<int32_t>(r >> 16);
                i = 3;
                ++combined_.three8x8;
            }
            slot ^= 1;
        }
        for (; i < list.count && best >= 0; ++i) {
            const uint8_t m = list.modes[i];
            uint8_t* pred = pred8_[slot ^ 1];
            // DC variants 9 to 11 are list numbers; the predictor's own slot for them is derived
            // from the top and left bits.
            intraPred_->Predict8x8Filtered(pred, flags, m >= 9 ? rvcIntraDc4x4Slot(flags & 3) : m, edge);
            int32_t c = useSecondKernelSet_ ? static_cast<int32_t>(dist_->Sa8dBySize[3](src, 16, pred, 8))
                                            : static_cast<int32_t>(dist_->SadBySize[3](src, 16, pred, 8));
            if (StandardNxN(m) == predMode) c -= 3 * lambda_;
            if (c < best) {
                best = c;
                bestMode = m;
                slot ^= 1;
            }
        }
        const uint8_t mode = StandardNxN(static_cast<uint8_t>(bestMode));
        int32_t blockCost = best;
        if (cfg_.motionLevel <= 3) {
            searchTotal += best + 3 * lambda_;
            blockCost = static_cast<int32_t>(dist_->Sa8dBySize[3](src, 16, pred8_[slot], 8)) -
                        (mode == predMode ? 3 * lambda_ : 0);
        }
        total += blockCost + 3 * lambda_;
        // Outside the comparison with the best kind, the trial ends once it reaches four fifths of
        // the 16x16 cost: with that cost at 1000, a total of 800 stops it (4000 >= 4000).
        if (intra8x8AgainstBest_) {
            if (total >= bestCost_) stopped = true;
        } else if (5 * total >= 4 * int64_t{cost_[mdkind::kI16x16]}) {
            stopped = true;
        }
        i8Modes_[q] = mode;
        // The mode covers all four 4x4 positions, so the next blocks find it at raster - 1 or
        // raster - 4. Block 1 at raster 2, for instance, reads entry 1, which block 0 wrote.
        for (int32_t r : {raster, raster + 1, raster + 4, raster + 5}) i4Raster_[r] = mode;
        // The last block's reconstruction serves no later block of the trial.
        if (q < 3) ReconstructIntra8x8Block(q, src, pred8_[slot], at);
        ++done;
    }
    // Blocks not reached after an early stop get DC, which is valid with any set of neighbours.
    for (int32_t q = done; q < 4; ++q) i8Modes_[q] = 2;
    // A later Intra 4x4 search starts from its own modes.
    std::memcpy(i4Raster_, saved, sizeof saved);
    const int32_t t = static_cast<int32_t>(std::min<int64_t>(total, INT_MAX));
    cost_[mdkind::kI8x8] = cmpCost_[mdkind::kI8x8] = t;
    searchCost_[mdkind::kI8x8] =
        cfg_.motionLevel <= 3 ? static_cast<int32_t>(std::min<int64_t>(searchTotal, INT_MAX)) : 0;
}

}  // namespace ns_avc
