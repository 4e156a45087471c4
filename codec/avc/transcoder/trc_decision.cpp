/*
 * Decides how each output macroblock is coded, trying the cheapest way first: flat for margins,
 * then the guided set where the follow flag is up, else the searching set. Configure must succeed
 * before any slice begins, and BeginSlice opens both sets because one slice can mix their
 * macroblocks. The per-picture vectors steer the choice and must stay unchanged while slices are
 * decided. The free functions turn a decoded macroblock into a QP, a hint and a verdict on reusing
 * its motion.
 */
#include "codec/avc/transcoder/trc_decision.h"

#include <algorithm>
#include <new>

namespace ns_avc {

namespace {
// One of the two decision sets could not be allocated.
constexpr ns_util::rvcResult kDecisionNoMemory = static_cast<ns_util::rvcResult>(0xff84ffeeu);
}  // namespace

rvcCTrcDecision::rvcCTrcDecision(uint32_t cpuFlags)
    : guided_(new (std::nothrow) rvcCModeDecisionSet(cpuFlags)),
      search_(new (std::nothrow) rvcCModeDecisionSet(cpuFlags)) {}

// Reports a failed allocation from the constructor, which cannot return one. The guided set
// receives the address of hints_, so the vector may be refilled for each picture without another
// SetHints.
ns_util::rvcResult rvcCTrcDecision::Configure() {
    if (!guided_ || !search_) return kDecisionNoMemory;
    rvcModeDecisionConfig g;
    g.decisionLevel = 1;
    g.motionLevel = 1;
    if (ns_util::rvcResult r = guided_->Configure(g)) return r;
    rvcModeDecisionConfig s;
    s.decisionLevel = kSearchLevel;
    s.motionLevel = 2;
    if (ns_util::rvcResult r = search_->Configure(s)) return r;
    guided_->SetHints(&hints_);
    return 0;
}

int32_t rvcCTrcDecision::followedCount() const {
    return static_cast<int32_t>(std::count(follow_.begin(), follow_.end(), uint8_t(1)));
}

// The states pointer is kept, not copied: DecideInSlice reads earlier macroblocks' QPs through it,
// so the array must outlive the slice.
ns_util::rvcResult rvcCTrcDecision::BeginSlice(const rvcMbDecisionSlice& slice) {
    if (slice.slot >= 0 && slice.slot < rvcCModeDecisionSet::kSlots) {
        sliceFirst_[slice.slot] = slice.firstMb;
        sliceStates_[slice.slot] = slice.states;
    }
    if (ns_util::rvcResult r = search_->BeginSlice(slice)) return r;
    return guided_->BeginSlice(slice);
}

ns_util::rvcResult rvcCTrcDecision::Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) {
    return DecideInSlice(0, mbAddr, sliceType, out);
}

// Returns false with out untouched when the macroblock is no margin, so the caller goes on to a
// decision set.
bool rvcCTrcDecision::Flat(int32_t slot, int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) const {
    const size_t n = size_t(mbAddr);
    if (mbAddr < 0 || n >= marginNow_.size() || !marginNow_[n] || widthMbs_ <= 0) return false;
    *out = rvcMbDecisionRecord{};
    if (sliceType != 2 && !weightedRef_ && n < marginBefore_.size() && marginBefore_[n]) {
        // Black before and now: the last output's samples, without residual.
        out->kind = rvcMbChoice::Inter;
        out->noResidual = 1;
        return true;
    }
    // Prediction may not cross the slice start. With width 10 and a slice from 12, macroblock 21
    // cannot use 11 above it but can use 20 to its left.
    const int32_t first = slot >= 0 && slot < rvcCModeDecisionSet::kSlots ? sliceFirst_[slot] : 0;
    const bool top = mbAddr - widthMbs_ >= first && marginNow_[n - size_t(widthMbs_)];
    const bool left = mbAddr % widthMbs_ > 0 && mbAddr - 1 >= first && marginNow_[n - 1];
    // Intra 16x16 and chroma number their modes differently: vertical is 0 and 2, horizontal is 1
    // and 1.
    if (top) {
        out->i16Mode = 0;
        out->chromaMode = 2;
    } else if (left) {
        out->i16Mode = 1;
        out->chromaMode = 1;
    } else {
        out->kind = rvcMbChoice::Pcm;
    }
    return true;
}

ns_util::rvcResult rvcCTrcDecision::DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                                  rvcMbDecisionRecord* out) {
    if (Flat(slot, mbAddr, sliceType, out)) {
        // The QP of the macroblock before it in the slice, so no difference is coded.
        const bool inSlot = slot >= 0 && slot < rvcCModeDecisionSet::kSlots;
        const rvcEncMbState* states = inSlot ? sliceStates_[slot] : nullptr;
        // The first macroblock of a slice has no predecessor here and keeps the record's default
        // QP.
        if (states && mbAddr - 1 >= sliceFirst_[slot]) out->qp = static_cast<int8_t>(states[mbAddr - 1].qp);
        return 0;
    }
    const bool follow = mbAddr >= 0 && size_t(mbAddr) < follow_.size() && size_t(mbAddr) < hints_.size() &&
                        follow_[size_t(mbAddr)] != 0;
    const ns_util::rvcResult r = (follow ? guided_ : search_)->DecideInSlice(slot, mbAddr, sliceType, out);
    // Applied only after a successful decision; a negative entry leaves the QP the set chose.
    if (r == 0 && mbAddr >= 0 && size_t(mbAddr) < qps_.size() && qps_[size_t(mbAddr)] >= 0)
        out->qp = qps_[size_t(mbAddr)];
    return r;
}

// The test must match the one in DecideInSlice, or the skip would reach the set that did not
// decide this macroblock.
void rvcCTrcDecision::CodedAsSkip(int32_t slot, int32_t mbAddr) {
    const bool follow = mbAddr >= 0 && size_t(mbAddr) < follow_.size() && size_t(mbAddr) < hints_.size() &&
                        follow_[size_t(mbAddr)] != 0;
    rvcCModeDecisionSet* set = (follow ? guided_ : search_).get();
    if (set != nullptr) set->CodedAsSkip(slot, mbAddr);
}

// The text test comes first, so text gets 18 whatever its decoded QP. Otherwise a QP above 51, the
// H.264 maximum for 8-bit video, is cut to 51.
int32_t rvcTrcDecodedQp(const rvcTrcHintEntry& e, bool intraPicture, bool exact) {
    if (e.kind == mdkind::kText) return kTrcExactQp;
    if (intraPicture && exact) return kTrcExactQp;
    if (e.qp == 0) return kTrcExactQp;
    return std::min<int32_t>(e.qp, 51);
}

rvcMbHint rvcTrcHintOf(const rvcTrcHintEntry& e) {
    rvcMbHint h;
    h.kind = e.kind;
    h.i16Mode = e.i16Mode;
    h.chromaMode = e.chromaMode;
    for (int32_t b = 0; b < 16; ++b) {
        // A negative mode means none is available; 2 is DC prediction.
        h.intraModes[b] = static_cast<uint8_t>(e.intraModes[b] < 0 ? 2 : e.intraModes[b]);
        h.mvs[b][0] = e.mvs[b][0];
        h.mvs[b][1] = e.mvs[b][1];
    }
    h.refIdx = static_cast<int8_t>(e.refIdx[0]);
    return h;
}

bool rvcTrcMotionReusable(const rvcTrcHintEntry& e, int32_t col, int32_t row, const std::vector<uint32_t>& prevMap,
                          int32_t W, int32_t H, int32_t searchRange) {
    // The OR is zero only if all four indices are 0; a negative index also sets bits and is
    // refused.
    if ((e.refIdx[0] | e.refIdx[1] | e.refIdx[2] | e.refIdx[3]) != 0) return false;
    // |v| > 4 range for any component, without a branch per vector: v + 4
    // range lies above 8 range (or wraps below 0) exactly then.
    const uint32_t reach = 4u * static_cast<uint32_t>(searchRange);
    uint32_t outside = 0;
    for (int32_t b = 0; b < 16; ++b)
        for (int32_t k = 0; k < 2; ++k)
            outside |= static_cast<uint32_t>(static_cast<uint32_t>(e.mvs[b][k] + static_cast<int32_t>(reach)) > 2 * reach);
    if (outside != 0) return false;
    // The first 4x4 block of each 8x8 block in raster order; its vector stands for the whole 8x8
    // block.
    static constexpr int32_t kFirst[4] = {0, 2, 8, 10};
    for (int32_t n = 0; n < 4; ++n) {
        const int32_t bx = (n & 1) * 8, by = (n >> 1) * 8;
        const int32_t x = 16 * col + bx + (e.mvs[kFirst[n]][0] >> 2), y = 16 * row + by + (e.mvs[kFirst[n]][1] >> 2);
        // Vectors are in quarter samples. For col 2 and a horizontal vector of 5, x is 33 and the
        // span 30 to 44 touches columns 1 and 2. Fifteen samples never cover more than two
        // macroblocks, so the corners suffice. Clamping tests the edge macroblock for areas
        // outside the picture, whose samples repeat the edge.
        const int32_t c0 = std::clamp((x - 3) >> 4, 0, W - 1), c1 = std::clamp((x + 11) >> 4, 0, W - 1);
        const int32_t r0 = std::clamp((y - 3) >> 4, 0, H - 1), r1 = std::clamp((y + 11) >> 4, 0, H - 1);
        const int32_t cs[2] = {c0, c1}, rs[2] = {r0, r1};
        for (int32_t r : rs)
            for (int32_t c : cs)
                if ((prevMap[size_t(r) * W + c] & 15) >= 2) return false;
    }
    return true;
}

}  // namespace ns_avc
