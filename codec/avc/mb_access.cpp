#include "codec/avc/mb_access.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

namespace ns_avc {

namespace {

rvcMv Decide(uint8_t refA, uint8_t refB, uint8_t refC, rvcMv a, rvcMv b, rvcMv c, uint8_t r) {
    if (refB == kRefUnavailable && refC == kRefUnavailable) {
        return refA == kRefUnavailable ? rvcMv{} : a;
    }
    const int matches = (refA == r) + (refB == r) + (refC == r);
    if (matches == 1) {
        if (refA == r) return a;
        if (refB == r) return b;
        return c;
    }
    return rvcMv{rvc_median3_s16(a.x, b.x, c.x), rvc_median3_s16(a.y, b.y, c.y)};
}

}  // namespace

rvcCMbAccess::rvcCMbAccess(rvcMbContext* ctx, rvcMbNeighbourCache* cache, rvcMbCursor** cursorRef,
                           ns_util::rvcResult* result)
    : ctx_(ctx), cache_(cache), cursorRef_(cursorRef) {
    if (result) *result = 0;
}

rvcCMbAccess* rvcCMbAccess::Create(rvcMbContext* ctx, rvcMbNeighbourCache* cache,
                                   rvcMbCursor** cursorRef, ns_util::rvcResult* result) {
    auto* p = new (std::nothrow) rvcCMbAccess(ctx, cache, cursorRef, result);
    if (!p && result) *result = static_cast<ns_util::rvcResult>(0xffb7ffeeu);
    return p;
}

void rvcCMbAccess::SetCurrentMb(const rvcMbInfoArrays* base, uint32_t n) {
    if (!base) return;
    rvcSeekMbCursor(Cursor(), *base, n);
}

void rvcCMbAccess::UpdateNeighbours() {
    const rvcMbCursor* c = Cursor();
    const uint32_t s = ctx_->sliceId;
    const int64_t w = ctx_->widthMbs;
    // Slice ids of neighbours in other slices may be written by another slice
    // thread meanwhile; they only ever differ from this slice's id.
    auto id = [c](int64_t offset) { return std::atomic_ref<uint32_t>(c->sliceId[offset]).load(std::memory_order_relaxed); };
    const bool left = ctx_->mbX > 0 && id(-1) == s;
    if (ctx_->mbY == 0) {
        ctx_->neighbourAvail = left ? avail::kLeft : 0;
        return;
    }
    const bool top = id(-w) == s;
    const bool topLeft = ctx_->mbX > 0 && id(-w - 1) == s;
    const bool topRight = ctx_->mbX + 1 < w && id(-w + 1) == s;
    ctx_->neighbourAvail = static_cast<uint8_t>((top ? avail::kTop : 0) | (left ? avail::kLeft : 0) |
                                                (topLeft ? avail::kTopLeft : 0) |
                                                (topRight ? avail::kTopRight : 0));
}

void rvcCMbAccess::UpdateIntraNeighbours(int32_t force) {
    ctx_->mbAvail = ctx_->neighbourAvail;
    if (force == 0 && ctx_->constrainedIntraPred == 0) return;
    const uint8_t* k = cache_->nbType;
    ctx_->nbAnyIntra = (rvcIsIntraKind(k[0]) || rvcIsIntraKind(k[1]) || rvcIsIntraKind(k[2]) ||
                        rvcIsIntraKind(k[3]))
                           ? 1
                           : 0;
    if (ctx_->constrainedIntraPred == 1) {
        ctx_->mbAvail = static_cast<uint8_t>(
            (rvcIsIntraKind(k[1]) ? avail::kTop : 0) | (rvcIsIntraKind(k[0]) ? avail::kLeft : 0) |
            (rvcIsIntraKind(k[2]) ? avail::kTopLeft : 0) | (rvcIsIntraKind(k[3]) ? avail::kTopRight : 0));
    }
}

void rvcCMbAccess::SetIntra8x8Avail() {
    const uint8_t f = ctx_->mbAvail;
    const bool top = f & avail::kTop;
    const bool left = f & avail::kLeft;
    ctx_->blockAvail8x8[0] = static_cast<uint8_t>((f & 0x12) | (top ? 0x21 : 0));
    ctx_->blockAvail8x8[1] = static_cast<uint8_t>((f & 0x20) | (top ? 0x11 : 0) | 2);
    ctx_->blockAvail8x8[2] = left ? 0x33 : 0x21;
    ctx_->blockAvail8x8[3] = 0x13;
}

void rvcCMbAccess::SetIntra4x4Avail() {
    const uint8_t f = ctx_->mbAvail;
    const bool t = f & avail::kTop, l = f & avail::kLeft, d = f & avail::kTopLeft, r = f & avail::kTopRight;
    uint8_t* m = ctx_->blockAvail4x4;
    m[0] = static_cast<uint8_t>((t ? 0x21 : 0) + (l ? 2 : 0) + (d ? 0x10 : 0));
    m[1] = t ? 0x33 : 0x02;
    m[2] = l ? 0x33 : 0x21;
    m[3] = 0x13;
    m[4] = t ? 0x33 : 0x02;
    m[5] = static_cast<uint8_t>((t ? 0x11 : 0) + 2 + (r ? 0x20 : 0));
    m[6] = 0x33;
    m[7] = 0x13;
    m[8] = l ? 0x33 : 0x21;
    m[9] = 0x33;
    m[10] = l ? 0x33 : 0x21;
    m[11] = 0x13;
    m[12] = 0x33;
    m[13] = 0x13;
    m[14] = 0x33;
    m[15] = 0x13;

    rvcMbCursor* c = Cursor();
    const int64_t w = ctx_->widthMbs;
    static constexpr uint8_t kLeftEdge[4] = {4, 5, 6, 3};
    for (int row = 0; row < 4; ++row) {
        cache_->modeCache[11 + 8 * row] = l ? static_cast<int8_t>(c->edgeModes[-8 + kLeftEdge[row]]) : int8_t{-1};
    }
    for (int col = 0; col < 4; ++col) {
        cache_->modeCache[4 + col] = t ? static_cast<int8_t>(c->edgeModes[-8 * w + col]) : int8_t{-1};
    }
    std::fill_n(c->edgeModes, 8, uint8_t{255});
}

void rvcCMbAccess::LoadNeighbourTypes() {
    rvcMbCursor* c = Cursor();
    const int64_t w = ctx_->widthMbs;
    const uint8_t a = ctx_->neighbourAvail;
    std::fill_n(cache_->nbType, 4, mbkind::kUnavailable);
    if (a & avail::kLeft) cache_->nbType[0] = c->mbKind[-1];
    if (a & avail::kTop) cache_->nbType[1] = c->mbKind[-w];
    if (a & avail::kTopLeft) cache_->nbType[2] = c->mbKind[-w - 1];
    if (a & avail::kTopRight) cache_->nbType[3] = c->mbKind[-w + 1];
}

void rvcCMbAccess::LoadLeftTopTypes() {
    rvcMbCursor* c = Cursor();
    const int64_t w = ctx_->widthMbs;
    const uint8_t a = ctx_->neighbourAvail;
    cache_->nbType[0] = (a & avail::kLeft) ? c->mbKind[-1] : mbkind::kUnavailable;
    cache_->nbType[1] = (a & avail::kTop) ? c->mbKind[-w] : mbkind::kUnavailable;
}

void rvcCMbAccess::LoadNeighbourMotion() {
    skipPredValid_ = 0;
    rvcMbCursor* c = Cursor();
    const int64_t w = ctx_->widthMbs;
    const uint8_t a = ctx_->neighbourAvail;
    rvcMv* mv = cache_->mvCache;
    uint8_t* ref = cache_->refCache;
    std::fill_n(cache_->nbType, 4, mbkind::kUnavailable);
    auto refOf = [](int8_t r) { return static_cast<uint8_t>(r); };

    // top-left: D
    if (a & avail::kTopLeft) {
        const uint8_t k = c->mbKind[-w - 1];
        cache_->nbType[2] = k;
        const bool intra = k > mbkind::kPSkip;
        mv[0] = intra ? rvcMv{} : c->mvs[-16 * w - 16 + 15];
        ref[0] = intra ? kRefIntra : refOf(c->refIdx[-4 * w - 4 + 3]);
    } else {
        mv[0] = {};
        ref[0] = kRefUnavailable;
    }
    // top: B
    if (a & avail::kTop) {
        const uint8_t k = c->mbKind[-w];
        cache_->nbType[1] = k;
        const bool intra = k > mbkind::kPSkip;
        for (int i = 0; i < 4; ++i) mv[1 + i] = intra ? rvcMv{} : c->mvs[-16 * w + 12 + i];
        ref[1] = intra ? kRefIntra : refOf(c->refIdx[-4 * w + 2]);
        ref[2] = intra ? kRefIntra : refOf(c->refIdx[-4 * w + 3]);
    } else {
        for (int i = 0; i < 4; ++i) mv[1 + i] = {};
        ref[1] = ref[2] = kRefUnavailable;
    }
    // top-right: C
    if (a & avail::kTopRight) {
        const uint8_t k = c->mbKind[-w + 1];
        cache_->nbType[3] = k;
        const bool intra = k > mbkind::kPSkip;
        mv[5] = intra ? rvcMv{} : c->mvs[-16 * w + 16 + 12];
        ref[3] = intra ? kRefIntra : refOf(c->refIdx[-4 * w + 4 + 2]);
    } else {
        mv[5] = {};
        ref[3] = kRefUnavailable;
    }
    // left: A
    if (a & avail::kLeft) {
        const uint8_t k = c->mbKind[-1];
        cache_->nbType[0] = k;
        const bool intra = k > mbkind::kPSkip;
        for (int row = 0; row < 4; ++row) mv[8 * (row + 1)] = intra ? rvcMv{} : c->mvs[-16 + 4 * row + 3];
        ref[4] = intra ? kRefIntra : refOf(c->refIdx[-4 + 1]);
        ref[8] = intra ? kRefIntra : refOf(c->refIdx[-4 + 3]);
    } else {
        for (int row = 0; row < 4; ++row) mv[8 * (row + 1)] = {};
        ref[4] = ref[8] = kRefUnavailable;
    }
    ref[5] = ref[6] = ref[9] = ref[10] = kRefUnavailable;
    ref[7] = ref[11] = kRefUnavailable;
}

int32_t rvcCMbAccess::PredIntraMode(int32_t k) const {
    const rvcMbCursor* c = Cursor();
    const int64_t w = ctx_->widthMbs;
    const bool left = ctx_->mbAvail & avail::kLeft;
    const bool top = ctx_->mbAvail & avail::kTop;
    int32_t a, b;
    switch (k) {
        case 0:
            a = left ? c->intraModes[-16 + 5] : -1;
            b = top ? c->intraModes[-16 * w + 10] : -1;
            break;
        case 1:
            a = c->intraModes[1];
            b = top ? c->intraModes[-16 * w + 14] : -1;
            break;
        case 2:
            a = left ? c->intraModes[-16 + 13] : -1;
            b = c->intraModes[2];
            break;
        case 3:
            a = c->intraModes[9];
            b = c->intraModes[6];
            break;
        default:
            return 2;
    }
    if (a == -1 || b == -1) return 2;
    return std::min(a, b);
}

int32_t rvcCMbAccess::PredIntra4x4Mode(int32_t blkIdx) const {
    const int p = kBlkIdxToCountCache[blkIdx & 15];
    const int32_t m = std::min<int32_t>(cache_->modeCache[p - 1], cache_->modeCache[p - 8]);
    return m < 0 ? 2 : m;
}

void rvcCMbAccess::PredictMv(int x, int y, int width, uint8_t ref, rvcMv* out) {
    const int i = x / 4 + 8 * (y / 4);
    const int j = x / 8 + 4 * (y / 8);
    const rvcMv* mv = cache_->mvCache;
    const uint8_t* r = cache_->refCache;
    uint8_t refC = r[j + width / 8 + 1];
    rvcMv c = mv[i + width / 4 + 1];
    if (refC == kRefUnavailable) {
        refC = r[j];
        c = mv[i];
    }
    *out = Decide(r[j + 4], r[j + 1], refC, mv[i + 8], mv[i + 1], c, ref);
}

void rvcCMbAccess::PredictMvSub(int x, int y, int width, uint8_t ref, rvcMv* out) {
    const int i = x / 4 + 8 * (y / 4);
    const int k = 5 + 4 * (y / 8);
    const int o = (y % 8 == 0) ? 4 : 0;
    const uint8_t* r = cache_->refCache;
    const rvcMv* mv = cache_->mvCache;
    const uint8_t refA = r[k - 1 + (x + 7) / 8];
    const uint8_t refB = r[k - o + x / 8];
    uint8_t refC = r[k - o + (x + width) / 8];
    rvcMv c = mv[i + width / 4 + 1];
    if (refC == kRefUnavailable) {
        refC = r[k - o + (x + 7) / 8 - 1];
        c = mv[i];
    }
    *out = Decide(refA, refB, refC, mv[i + 8], mv[i + 1], c, ref);
}

void rvcCMbAccess::PredictMvCached(int, int x, int y, int width, rvcMv* out) {
    const uint8_t e = cache_->refCache[5];
    if (skipPredValid_ == 0 || e != 0) {
        PredictMv(x, y, width, e, out);
        if (e == 0) {
            skipPred_ = *out;
            skipPredValid_ = 1;
        }
        return;
    }
    *out = skipPred_;
}

void rvcCMbAccess::PredictMv16x8(int partIdx, int x, int y, int width, rvcMv* out) {
    const uint8_t* r = cache_->refCache;
    if (partIdx == 0) {
        const uint8_t ref = r[5];
        if (r[1] == ref) {
            *out = cache_->mvCache[1];
        } else if (skipPredValid_ && ref == 0) {
            *out = skipPred_;
        } else {
            PredictMv(x, y, width, ref, out);
        }
        return;
    }
    const uint8_t ref = r[9];
    if (r[8] == ref) {
        *out = cache_->mvCache[24];
    } else {
        PredictMv(x, y, width, ref, out);
    }
}

void rvcCMbAccess::PredictMv8x16(int partIdx, int x, int y, int width, rvcMv* out) {
    const uint8_t* r = cache_->refCache;
    if (partIdx == 0) {
        const uint8_t ref = r[5];
        if (r[4] == ref) {
            *out = cache_->mvCache[8];
        } else {
            PredictMv(x, y, width, ref, out);
        }
        return;
    }
    const uint8_t ref = r[6];
    if (r[3] == kRefUnavailable) {
        if (r[1] != kRefUnavailable && r[1] == ref) {
            *out = cache_->mvCache[2];
            return;
        }
    } else if (r[3] == ref) {
        *out = cache_->mvCache[5];
        return;
    }
    PredictMv(x, y, width, ref, out);
}

void rvcCMbAccess::PredictSkipMv(int, int, int, int, rvcMv* out) {
    const uint8_t* r = cache_->refCache;
    const rvcMv* mv = cache_->mvCache;
    if (r[1] == kRefUnavailable || r[4] == kRefUnavailable || (r[1] == 0 && mv[1].IsZero()) ||
        (r[4] == 0 && mv[8].IsZero())) {
        *out = {};
        return;
    }
    if (skipPredValid_) {
        *out = skipPred_;
        return;
    }
    PredictMv(0, 0, 16, 0, out);
    skipPred_ = *out;
    skipPredValid_ = 1;
}

void rvcCMbAccess::FirstNeighbourMv(rvcMv* out) const {
    const rvcMbCursor* c = Cursor();
    const int64_t w = ctx_->widthMbs;
    const uint8_t a = ctx_->neighbourAvail;
    *out = {};
    if ((a & avail::kLeft) && !c->mvs[-16].IsZero()) {
        *out = c->mvs[-16];
    } else if ((a & avail::kTop) && !c->mvs[-16 * w].IsZero()) {
        *out = c->mvs[-16 * w];
    } else if ((a & avail::kTopRight) && !c->mvs[-16 * w + 16].IsZero()) {
        *out = c->mvs[-16 * w + 16];
    }
}

void rvcCMbAccess::StorePartitionMv(uint8_t kind, const rvcMv& v) {
    // Block (x4, y4) of the current macroblock sits at 9 + x4 + 8 * y4.
    if (kind == mbkind::kP16x8) {
        cache_->mvCache[9 + 0 + 8 * 1] = v;
        cache_->mvCache[9 + 1 + 8 * 1] = rvcMv{};
    } else if (kind == mbkind::kP8x16) {
        cache_->mvCache[9 + 1] = v;
        cache_->mvCache[9 + 2] = rvcMv{};
    }
}

void rvcCMbAccess::StoreSubPartitionMv(uint8_t subType, uint8_t quadrant, uint8_t subIdx, const rvcMv& v) {
    const int base = 9 + 2 * (quadrant & 1) + 16 * (quadrant >> 1);
    rvcMv* m = cache_->mvCache;
    switch (subType) {
        case 0: m[base] = m[base + 1] = m[base + 8] = m[base + 9] = v; break;
        case 1: m[base + 8 * subIdx] = m[base + 8 * subIdx + 1] = v; break;
        case 2: m[base + subIdx] = m[base + subIdx + 8] = v; break;
        case 3: m[base + (subIdx & 1) + 8 * (subIdx >> 1)] = v; break;
        default: break;
    }
}

void rvcCMbAccess::SelectMvPredictor(uint8_t kind) {
    switch (kind) {
        case mbkind::kP16x16: mvPredictor_ = &rvcCMbAccess::PredictMvCached; break;
        case mbkind::kP16x8: mvPredictor_ = &rvcCMbAccess::PredictMv16x8; break;
        case mbkind::kP8x16: mvPredictor_ = &rvcCMbAccess::PredictMv8x16; break;
        case mbkind::kPSkip: mvPredictor_ = &rvcCMbAccess::PredictSkipMv; break;
        default: mvPredictor_ = nullptr; break;
    }
}

void rvcCMbAccess::FlagScIntraNeighbours() {
    const uint8_t a = ctx_->neighbourAvail;
    ctx_->leftIsText = (a & avail::kLeft) && cache_->nbType[0] == mbkind::kScText ? 1 : 0;
    ctx_->topIsText = (a & avail::kTop) && cache_->nbType[1] == mbkind::kScText ? 1 : 0;
}

void rvcCMbAccess::ClassifyNeighbours() {
    const uint8_t a = ctx_->neighbourAvail;
    const uint8_t* m = ctx_->modeMap;
    const int64_t w = ctx_->widthMbs;
    uint8_t skip = 0, like = 0;
    auto classify = [&](uint8_t bit, int64_t offset) {
        if (!(a & bit)) return;
        if (m[offset] == mbkind::kPSkip) skip |= bit;
        if (m[offset] == mbkind::kSkipLike) like |= bit;
    };
    classify(avail::kLeft, -1);
    classify(avail::kTop, -w);
    classify(avail::kTopRight, -w + 1);
    ctx_->nbAllSkip = (skip & 0x23) == 0x23 ? 1 : 0;
    classify(avail::kTopLeft, -w - 1);
    ctx_->nbSkipMask = skip;
    ctx_->nbSkipLikeMask = uint8_t(skip | like);
}

uint32_t rvcCMbAccess::PredictFromNeighbours(uint8_t r) const {
    const rvcMbCursor* c = Cursor();
    const int64_t w = ctx_->widthMbs;
    const uint8_t* ref = cache_->refCache;
    const uint8_t refA = ref[4], refB = ref[1];
    uint8_t refC = ref[3];
    int64_t offsetC = -w + 1;
    if (refC == kRefUnavailable) {
        refC = ref[0];
        offsetC = -w - 1;
    }
    const uint32_t* cost = c->mbCost;
    auto costOf = [&](uint8_t rr, int64_t offset) {
        return (rr == kRefUnavailable || rr == kRefIntra) ? 0u : cost[offset];
    };
    const int matches = (refA == r ? 1 : 0) | (refB == r ? 2 : 0) | (refC == r ? 4 : 0);
    uint32_t v;
    if (matches == 1) {
        v = cost[-1];
    } else if (matches == 2) {
        v = cost[-w];
    } else if (matches == 4) {
        v = cost[offsetC];
    } else {
        const int m = (refA != kRefUnavailable ? 1 : 0) | (refB != kRefUnavailable ? 2 : 0) |
                      (refC != kRefUnavailable ? 4 : 0);
        if (m == 0) return 0;
        if (m == 1)
            v = cost[-1];
        else
            v = rvc_median3_u32(costOf(refA, -1), costOf(refB, -w), costOf(refC, offsetC));
    }
    return uint32_t((uint64_t(v) * 58 + 32) >> 6);
}

namespace {
// floor(1024 * 2^(d / 6)) for d = -52..52.
uint64_t QpCostFactor(int d) { return uint64_t(std::floor(1024.0 * std::exp2(d / 6.0))); }
}  // namespace

uint32_t rvcCMbAccess::PredictSkipCost(uint8_t r) const {
    const int64_t w = ctx_->widthMbs;
    const uint8_t mask = ctx_->nbSkipMask;
    const int q = *Cursor()->qp;
    auto value = [&](uint8_t bit, int64_t offset) -> uint32_t {
        if (!(mask & bit)) return 0;
        uint32_t v = ctx_->skipCostMap[offset];
        const int qp = ctx_->qpMap[offset];
        if (qp != q) v = uint32_t((uint64_t(v) * QpCostFactor(q - qp)) >> 10);
        return v;
    };
    const uint8_t* ref = cache_->refCache;
    const int8_t refA = int8_t(ref[4]), refB = int8_t(ref[1]);
    int8_t refC = int8_t(ref[3]);
    const uint32_t left = value(avail::kLeft, -1), top = value(avail::kTop, -w);
    uint32_t cValue;
    bool cSkip;
    if (ref[3] == kRefUnavailable) {
        cValue = value(avail::kTopLeft, -w - 1);
        refC = int8_t(ref[0]);
        cSkip = mask & avail::kTopLeft;
    } else {
        cValue = value(avail::kTopRight, -w + 1);
        cSkip = mask & avail::kTopRight;
    }
    if (refA >= 0 && refB < 0 && refC < 0) return left;
    const int matches = ((mask & avail::kLeft) && uint8_t(refA) == r ? 2 : 0) |
                        ((mask & avail::kTop) && uint8_t(refB) == r ? 1 : 0) | (cSkip && uint8_t(refC) == r ? 0x20 : 0);
    if (matches == 1) return top;
    if (matches == 2) return left;
    if (matches == 0x20) return cValue;
    return rvc_median3_u32(left, top, cValue);
}

void rvcCMbAccess::GatherMvCandidates(rvcMv* out) const {
    const uint8_t* ref = cache_->refCache;
    const rvcMv* mv = cache_->mvCache;
    const uint8_t r = ref[5];
    const uint8_t refA = ref[4], refB = ref[1];
    uint8_t refC = ref[3];
    rvcMv c = mv[5];
    if (refC == kRefUnavailable) {
        refC = ref[0];
        c = mv[0];
    }
    auto mag = [](int16_t v) { return int16_t(std::min(32767, std::abs(int32_t(v)))); };
    rvcMv candA{}, candB{};
    if (refA != kRefUnavailable)
        candA = {std::max(mag(mv[8].x), mag(mv[24].x)), std::max(mag(mv[8].y), mag(mv[24].y))};
    if (refB != kRefUnavailable)
        candB = {std::max(mag(mv[1].x), mag(mv[3].x)), std::max(mag(mv[1].y), mag(mv[3].y))};
    const rvcMv candC = refC != kRefUnavailable ? rvcMv{mag(c.x), mag(c.y)} : rvcMv{};
    const int matches = (refA == r ? 1 : 0) | (refB == r ? 2 : 0) | (refC == r ? 4 : 0);
    if (matches == 1) {
        *out = candA;
    } else if (matches == 2) {
        *out = candB;
    } else if (matches == 4) {
        *out = candC;
    } else if (refA == kRefUnavailable && refB == kRefUnavailable && refC == kRefUnavailable) {
        *out = {};
    } else if (refB == kRefUnavailable && refC == kRefUnavailable) {
        *out = candA;
    } else {
        *out = {std::max({candA.x, candB.x, candC.x}), std::max({candA.y, candB.y, candC.y})};
    }
}

namespace {
void Replicate(rvcMv* v, uint8_t subType, uint8_t quadrant, uint8_t subIdx) {
    static constexpr int kBase[4] = {0, 2, 8, 10};
    const int base = kBase[quadrant & 3];
    switch (subType) {
        case 0: v[base + 1] = v[base + 4] = v[base + 5] = v[base]; break;
        case 1: v[base + 4 * subIdx + 1] = v[base + 4 * subIdx]; break;
        case 2: v[base + subIdx + 4] = v[base + subIdx]; break;
        default: break;
    }
}
}  // namespace

void rvcCMbAccess::ReplicateMv(uint8_t subType, uint8_t quadrant, uint8_t subIdx) {
    Replicate(Cursor()->mvs, subType, quadrant, subIdx);
}

void rvcCMbAccess::ReplicateMvd(uint8_t subType, uint8_t quadrant, uint8_t subIdx) {
    Replicate(Cursor()->mvds, subType, quadrant, subIdx);
}

}  // namespace ns_avc
