// Context-increment inputs that the CABAC syntax readers and writers take
// from the left (A) and top (B) macroblocks: both sides use these functions,
// so they select the same contexts by construction.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "codec/avc/mb_record.h"

namespace ns_avc::cabac_nb {

struct View {
    const rvcMbContext* ctx;
    const rvcMbCursor* cur;
    bool A() const { return ctx->neighbourAvail & avail::kLeft; }
    bool B() const { return ctx->neighbourAvail & avail::kTop; }
    int64_t W() const { return ctx->widthMbs; }
    uint8_t KindA() const { return cur->mbKind[-1]; }
    uint8_t KindB() const { return cur->mbKind[-W()]; }
};

// mb_skip_flag: neighbour available and not skipped.
inline int SkipInc(const View& v) {
    return (v.A() && v.KindA() != mbkind::kPSkip) + (v.B() && v.KindB() != mbkind::kPSkip);
}

// mb_type of I slices: neighbour available and not I_NxN.
inline int IntraTypeInc(const View& v) {
    auto c = [](uint8_t k) { return k != mbkind::kI4x4 && k != mbkind::kI8x8; };
    return (v.A() && c(v.KindA())) + (v.B() && c(v.KindB()));
}

// The screen-content type bin: neighbours of the screen-content type.
inline int ScTypeInc(const View& v) {
    return (v.A() && v.KindA() == mbkind::kScText) + (v.B() && v.KindB() == mbkind::kScText);
}

// transform_size_8x8_flag.
inline int Transform8x8Inc(const View& v) {
    return (v.A() && (v.cur->cbfBits[-1] >> 31)) + (v.B() && (v.cur->cbfBits[-v.W()] >> 31));
}

// intra_chroma_pred_mode: neighbour available, not I_PCM, mode not 0.
inline int ChromaModeInc(const View& v) {
    return (v.A() && v.KindA() != mbkind::kIPcm && v.cur->chromaMode[-1] != 0) +
           (v.B() && v.KindB() != mbkind::kIPcm && v.cur->chromaMode[-v.W()] != 0);
}

// Luma coded_block_pattern bin of 8x8 block b8, with the bits already known.
inline int CbpLumaInc(const View& v, int b8, uint32_t known) {
    int a, b;
    if (b8 & 1) {
        a = !((known >> (b8 - 1)) & 1);
    } else {
        a = v.A() && v.KindA() != mbkind::kIPcm && !((v.cur->cbp[-1] >> (b8 + 1)) & 1);
    }
    if (b8 & 2) {
        b = !((known >> (b8 - 2)) & 1);
    } else {
        b = v.B() && v.KindB() != mbkind::kIPcm && !((v.cur->cbp[-v.W()] >> (b8 + 2)) & 1);
    }
    return a + 2 * b;
}

inline int CbpChromaInc(const View& v, int bin) {
    auto c = [&](int32_t cbp) { return bin == 0 ? ((cbp >> 4) & 3) != 0 : ((cbp >> 5) & 1) != 0; };
    return (v.A() && c(v.cur->cbp[-1])) + 2 * (v.B() && c(v.cur->cbp[-v.W()]));
}

// ref_idx of 8x8 block blk8 (raster).
inline int RefIdxInc(const View& v, int blk8) {
    int a, b;
    if (blk8 & 1) {
        a = v.cur->refIdx[blk8 - 1] > 0;
    } else {
        a = v.A() && v.KindA() != mbkind::kPSkip && v.cur->refIdx[-4 + blk8 + 1] > 0;
    }
    if (blk8 & 2) {
        b = v.cur->refIdx[blk8 - 2] > 0;
    } else {
        b = v.B() && v.KindB() != mbkind::kPSkip && v.cur->refIdx[-4 * v.W() + blk8 + 2] > 0;
    }
    return a + 2 * b;
}

// Sum of the neighbouring motion-vector differences of component comp.
inline int MvdSum(const View& v, int blk4, int comp) {
    auto c = [comp](const rvcMv& m) { return std::abs(comp ? m.y : m.x); };
    int s = 0;
    if (blk4 & 3) {
        s += c(v.cur->mvds[blk4 - 1]);
    } else if (v.A()) {
        s += c(v.cur->mvds[-16 + blk4 + 3]);
    }
    if (blk4 >= 4) {
        s += c(v.cur->mvds[blk4 - 4]);
    } else if (v.B()) {
        s += c(v.cur->mvds[-16 * v.W() + blk4 + 12]);
    }
    return s;
}

// Neighbouring coded_block_flag bits of a block. cat 1/2: raster luma index;
// cat 4: 4 * component + raster index in the 2x2; cat 0, 3 use the DC bits.
// An unavailable neighbour macroblock counts `unavail`.
inline int CbfInc(const View& v, int cat, int blkIdx, int unavail) {
    const uint32_t cur = *v.cur->cbfBits;
    auto bitA = [&](int bit) { return v.A() ? static_cast<int>((v.cur->cbfBits[-1] >> bit) & 1) : unavail; };
    auto bitB = [&](int bit) { return v.B() ? static_cast<int>((v.cur->cbfBits[-v.W()] >> bit) & 1) : unavail; };
    int a, b;
    switch (cat) {
        case 0:
            a = bitA(24);
            b = bitB(24);
            break;
        case 3:
            a = bitA(25 + blkIdx);
            b = bitB(25 + blkIdx);
            break;
        case 4: {
            const int i = blkIdx & 3;
            a = (i & 1) ? static_cast<int>((cur >> (16 + blkIdx - 1)) & 1) : bitA(16 + blkIdx + 1);
            b = (i & 2) ? static_cast<int>((cur >> (16 + blkIdx - 2)) & 1) : bitB(16 + blkIdx + 2);
            break;
        }
        default:
            a = (blkIdx & 3) ? static_cast<int>((cur >> (blkIdx - 1)) & 1) : bitA(blkIdx + 3);
            b = (blkIdx >= 4) ? static_cast<int>((cur >> (blkIdx - 4)) & 1) : bitB(blkIdx + 12);
            break;
    }
    return a + 2 * b;
}

}  // namespace ns_avc::cabac_nb
