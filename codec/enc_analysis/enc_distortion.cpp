/*
 * Searches H.264 intra modes for one block: each candidate is predicted from the reconstructed
 * neighbours, measured against the source and charged the caller's mode cost, and the cheapest
 * prediction is copied out. The search functions take a kernel row and a measure, and the plain
 * entry points bind them to level 0. Two tables map a CPU level to function pointers, one for
 * windowed and one for strided input. The distortion object reads its level from the base class at
 * construction, and copies the matching row into its slots so that callers can test for null
 * before dispatching.
 */
#include "codec/enc_analysis/enc_distortion.h"

#include <cstring>
#include <new>

#include "codec/avc/intra_pred.h"
#include "codec/enc_analysis/intra_cost_forms.h"

namespace ns_avc {

// The nine-mode searches return a position in this list, not a mode number: position 3 means mode
// 8 and position 4 means mode 3. The caller's costs follow the same positions, and ties go to the
// earlier one, so reordering the list changes both the meaning of the costs and the winners.
const uint8_t kIntraNineModeOrder[9] = {2, 1, 0, 8, 3, 7, 4, 5, 6};

namespace {

// The kernels an operation composes: the intra predictions and the block
// measures of one level. The plain operations (the reference of the vector
// forms) use row 0 of both tables.
struct Kernels {
    // References into the level tables, so the rows must outlive this object. The measure arrays
    // are indexed by block size: 0 is 4x4, 3 is 8x8 and 6 is 16x16.
    const ns_util::rvcDistortionLevelRow& measure;
    const rvcIntraKernelRow& predict;
};

// Made at the first call of a level's operation (never before: making a
// vector row runs code built for its instruction set).
template <uint32_t Level>
const Kernels& KernelsAt() {
    // Five distortion levels map onto four intra rows: levels 2 and 3 share intra row 2, and level
    // 4 uses row 3.
    static constexpr uint32_t kIntraLevel[5] = {0, 1, 2, 2, 3};  // the intra table's level of the same word
    // A function-local static is initialised once per Level, even when several slice threads make
    // the first call together.
    static const Kernels k{ns_util::rvc_distortion_level_table(Level), rvc_intra_level_table(kIntraLevel[Level])};
    return k;
}

// Measures of a source block (its pitch) against a packed prediction.
enum class Measure { Sad, Satd, Sa8d };

uint32_t Measure4x4(const Kernels& k, Measure m, const uint8_t* src, int64_t pitch, const uint8_t* pred) {
    // Any measure other than SAD becomes SATD here, because an 8x8 transform does not fit a 4x4
    // block. The prediction's pitch is 4, as it is packed.
    return m == Measure::Sad ? k.measure.Sad[0](src, pitch, pred, 4) : k.measure.Satd[0](src, pitch, pred, 4);
}

uint32_t Measure8x8(const Kernels& k, Measure m, const uint8_t* src, int64_t pitch, const uint8_t* pred) {
    switch (m) {
        case Measure::Sad: return k.measure.Sad[3](src, pitch, pred, 8);
        case Measure::Satd: return k.measure.Satd[3](src, pitch, pred, 8);
        default: return k.measure.Sa8d[3](src, pitch, pred, 8);
    }
}

// Like the 4x4 measure, this knows only SAD and SATD. Both pitches are 16, so the source must
// already be packed or lie in a buffer of that pitch.
uint32_t Measure16x16(const Kernels& k, Measure m, const uint8_t* src, const uint8_t* pred) {
    return m == Measure::Sad ? k.measure.Sad[6](src, 16, pred, 16) : k.measure.Satd[6](src, 16, pred, 16);
}

// The edge array with the two repeated samples the 8x8 predictions may read.
void EdgeRefs(uint8_t refs[33], const uint8_t* edge) {
    std::memcpy(refs, edge, 32);
    // Byte 14 - y holds the left sample of row y, so byte 7 is row 7 and byte 6 would be the row
    // below it. That place takes a copy of row 7, and byte 32, past the last above-right sample,
    // takes a copy of byte 31. The caller's edge array therefore needs only 32 readable bytes, and
    // its byte 6 is ignored.
    refs[6] = refs[7];
    refs[32] = refs[31];
}

// Predicts all nine modes into scratch, which must hold 9 * 16 = 144 bytes, and keeps the position
// of the lowest total. The source pitch is fixed at 16.
uint32_t Nine4x4(const Kernels& k, Measure m, const uint8_t* window, const uint8_t* src, const int32_t* costs, uint8_t* scratch,
                 uint8_t* out) {
    uint32_t best = 0xFFFFFFFFu, index = 0;
    for (uint32_t i = 0; i < 9; ++i) {
        uint8_t* p = scratch + 16 * i;
        k.predict.Pred4x4[kIntraNineModeOrder[i]](p, window);
        const uint32_t total = Measure4x4(k, m, src, 16, p) + static_cast<uint32_t>(costs[i]);
        // Strictly less, so on equal totals the earlier position stays. The comparison is
        // unsigned: a negative cost larger than the distortion would wrap and rank as a very high
        // total.
        if (total < best) {
            best = total;
            index = i;
        }
    }
    std::memcpy(out, scratch + 16 * index, 16);
    // Position in the high half, total in the low half: position 3 with total 500 gives
    // 0x000301F4. Only the low 16 bits of the total are returned, although the search compared
    // full 32-bit values.
    return (index << 16) | (best & 0xFFFF);
}

// Tries the first four entries of the nine-mode order, with costs in that same sequence. The
// predictions live on the stack, so no scratch is needed.
uint32_t Four4x4(const Kernels& k, Measure m, uint8_t* out, const uint8_t* window, const uint8_t* src, const int32_t* costs) {
    static const uint8_t modes[4] = {2, 1, 0, 8};
    uint8_t pred[4][16];
    uint32_t best = 0, mode = 2, winner = 0;
    for (int i = 0; i < 4; ++i) {
        k.predict.Pred4x4[modes[i]](pred[i], window);
        const uint32_t total = Measure4x4(k, m, src, 16, pred[i]) + static_cast<uint32_t>(costs[i]);
        // The first candidate is taken unconditionally, so best needs no sentinel. Later ones must
        // be strictly cheaper, which leaves ties with the earlier mode.
        if (i == 0 || total < best) {
            best = total;
            mode = modes[i];
            winner = static_cast<uint32_t>(i);
        }
    }
    std::memcpy(out, pred[winner], 16);
    // The halves are the reverse of the nine-mode result, and the low one is a real mode number:
    // total 300 with mode 8 gives 0x012C0008. A total above 65535 would lose its upper bits in the
    // shift.
    return (best << 16) | mode;
}

// Vertical wins when not above either, else horizontal when not above DC, else DC.
int PickVhd(int32_t v, int32_t h, int32_t dc) {
    // Two tests are enough. If vertical fails only against DC, then h >= v > dc, so the next test
    // fails as well and DC is returned: (100, 100, 90) gives 2.
    if (v <= h && v <= dc) return 0;
    if (h <= dc) return 1;
    return 2;
}

// The costs come in as vertical, horizontal, DC and leave as totals, so the caller must refill the
// array before each block or the old distortion is counted again. The array index, the kernel slot
// and the returned mode are the same number.
uint32_t Three16x16(const Kernels& k, Measure m, uint8_t* out, const uint8_t* window, const uint8_t* src, int32_t* costs) {
    uint8_t pred[3][256];
    for (int mode = 0; mode < 3; ++mode) {
        k.predict.Pred16x16Blk[mode](pred[mode], window);
        costs[mode] += static_cast<int32_t>(Measure16x16(k, m, src, pred[mode]));
    }
    const int w = PickVhd(costs[0], costs[1], costs[2]);
    std::memcpy(out, pred[w], 256);
    return static_cast<uint32_t>(w);
}

// The 8x8 counterpart of Nine4x4, with the same tie rule and result packing. Scratch must hold 9 *
// 64 = 576 bytes, and the neighbours come from the edge array instead of the window.
uint32_t Nine8x8(const Kernels& k, Measure m, uint8_t* out, const uint8_t* src, const uint8_t* edge, uint8_t* scratch,
                 const int32_t* costs) {
    uint8_t refs[33];
    EdgeRefs(refs, edge);
    uint32_t best = 0xFFFFFFFFu, index = 0;
    for (uint32_t i = 0; i < 9; ++i) {
        uint8_t* p = scratch + 64 * i;
        // Predicts from the local copy, because the kernels may read the two repeated samples that
        // the caller's array does not supply.
        k.predict.Pred8x8Edge[kIntraNineModeOrder[i]](p, refs);
        const uint32_t total = Measure8x8(k, m, src, 16, p) + static_cast<uint32_t>(costs[i]);
        if (total < best) {
            best = total;
            index = i;
        }
    }
    std::memcpy(out, scratch + 64 * index, 64);
    return (index << 16) | (best & 0xFFFF);
}

// Unlike the 16x16 and chroma searches, this leaves the costs untouched and returns the winning
// total in the result.
uint32_t Three8x8(const Kernels& k, Measure m, uint8_t* out, const uint8_t* edge, const uint8_t* src, const int32_t* costs) {
    uint8_t refs[33];
    EdgeRefs(refs, edge);
    uint8_t pred[3][64];
    static const uint8_t modes[3] = {2, 1, 0};  // DC, horizontal, vertical
    uint32_t total[3];
    for (int i = 0; i < 3; ++i) {
        k.predict.Pred8x8Edge[modes[i]](pred[i], refs);
        total[i] = Measure8x8(k, m, src, 16, pred[i]) + static_cast<uint32_t>(costs[i]);
    }
    int w;
    // Both comparisons are strict, so ties go to DC, then horizontal, then vertical. Totals of 50,
    // 50, 49 pick vertical, while 50, 50, 50 picks DC. PickVhd orders ties the other way round, so
    // it cannot replace this.
    if (total[1] < total[0])
        w = total[2] < total[1] ? 2 : 1;
    else
        w = total[2] < total[0] ? 2 : 0;
    std::memcpy(out, pred[w], 64);
    // The total is added unmasked, so the mode can be read back from the high half only while the
    // total is below 65536. Vertical with total 49 returns just 49.
    return (uint32_t{modes[w]} << 16) + total[w];
}

// Chooses one mode for both planes: the U and V distortions are summed on top of a single cost per
// mode. As in Three16x16, the costs array is overwritten with totals and must be refilled for each
// block.
uint32_t ThreeChroma(const Kernels& k, Measure m, uint8_t* out, const uint8_t* uWindow, const uint8_t* vWindow, const uint8_t* uSrc,
                     const uint8_t* vSrc, int32_t* costs) {
    // Chroma kernel slots: 0 DC, 1 horizontal, 2 vertical.
    uint8_t pred[3][2][64];
    for (int mode = 0; mode < 3; ++mode) {
        k.predict.PredChromaBlk[mode](pred[mode][0], uWindow);
        k.predict.PredChromaBlk[mode](pred[mode][1], vWindow);
        costs[mode] += static_cast<int32_t>(Measure8x8(k, m, uSrc, 8, pred[mode][0]) +
                                            Measure8x8(k, m, vSrc, 8, pred[mode][1]));
    }
    // PickVhd wants vertical first, but the array starts with DC, so the arguments are reversed
    // here and the pick is mapped back below. Totals of DC 80, horizontal 70, vertical 70 give
    // pick 0, which is chroma mode 2.
    const int pick = PickVhd(costs[2], costs[1], costs[0]);  // 0 vertical, 1 horizontal, 2 DC
    const int mode = pick == 0 ? 2 : (pick == 1 ? 1 : 0);
    std::memcpy(out, pred[mode][0], 64);
    // V follows U directly, so out must hold 128 bytes.
    std::memcpy(out + 64, pred[mode][1], 64);
    return static_cast<uint32_t>(mode);
}

}  // namespace

namespace {

// The operations composed from the kernels of one level.
template <uint32_t L>
struct AtLevel {
    static uint32_t Intra4x4NineSatd(const uint8_t* w, const uint8_t* s, const int32_t* c, uint8_t* t, uint8_t* o) {
        return Nine4x4(KernelsAt<L>(), Measure::Satd, w, s, c, t, o);
    }
    static uint32_t Intra4x4NineSad(const uint8_t* w, const uint8_t* s, const int32_t* c, uint8_t* t, uint8_t* o) {
        return Nine4x4(KernelsAt<L>(), Measure::Sad, w, s, c, t, o);
    }
    static uint32_t Intra4x4FourSatd(uint8_t* o, const uint8_t* w, const uint8_t* s, const int32_t* c) {
        return Four4x4(KernelsAt<L>(), Measure::Satd, o, w, s, c);
    }
    static uint32_t Intra4x4FourSad(uint8_t* o, const uint8_t* w, const uint8_t* s, const int32_t* c) {
        return Four4x4(KernelsAt<L>(), Measure::Sad, o, w, s, c);
    }
    static uint32_t Intra16x16Satd(uint8_t* o, const uint8_t* w, const uint8_t* s, int32_t* c) {
        return Three16x16(KernelsAt<L>(), Measure::Satd, o, w, s, c);
    }
    static uint32_t Intra16x16Sad(uint8_t* o, const uint8_t* w, const uint8_t* s, int32_t* c) {
        return Three16x16(KernelsAt<L>(), Measure::Sad, o, w, s, c);
    }
    static uint32_t Intra8x8NineSa8d(uint8_t* o, const uint8_t* s, const uint8_t* e, uint8_t* t, const int32_t* c) {
        return Nine8x8(KernelsAt<L>(), Measure::Sa8d, o, s, e, t, c);
    }
    static uint32_t Intra8x8NineSad(uint8_t* o, const uint8_t* s, const uint8_t* e, uint8_t* t, const int32_t* c) {
        return Nine8x8(KernelsAt<L>(), Measure::Sad, o, s, e, t, c);
    }
    static uint32_t Intra8x8ThreeSa8d(uint8_t* o, const uint8_t* e, const uint8_t* s, const int32_t* c) {
        return Three8x8(KernelsAt<L>(), Measure::Sa8d, o, e, s, c);
    }
    static uint32_t Intra8x8ThreeSad(uint8_t* o, const uint8_t* e, const uint8_t* s, const int32_t* c) {
        return Three8x8(KernelsAt<L>(), Measure::Sad, o, e, s, c);
    }
    static uint32_t IntraChromaSatd(uint8_t* o, const uint8_t* uw, const uint8_t* vw, const uint8_t* us,
                                    const uint8_t* vs, int32_t* c) {
        return ThreeChroma(KernelsAt<L>(), Measure::Satd, o, uw, vw, us, vs, c);
    }
    static uint32_t IntraChromaSad(uint8_t* o, const uint8_t* uw, const uint8_t* vw, const uint8_t* us,
                                   const uint8_t* vs, int32_t* c) {
        return ThreeChroma(KernelsAt<L>(), Measure::Sad, o, uw, vw, us, vs, c);
    }
};

// Row `level`: the operations present at that level (the nine-mode ones and
// the SA8D three-mode one from level 2, the others from level 1). On x86
// each entry is the vector form of the highest instruction set of the level
// that has one (SSE2 row 1, SSSE3 row 2, SSE4.1 row 3, AVX2 row 4). The
// operations exist only as vector forms: row 0 (and every row off x86) is
// empty, and callers take their mode-by-mode path.
template <uint32_t L>
rvcIntraCostRow MakeRow() {
    // Value initialisation sets every entry to null, the reserved ones included, so whatever is
    // not assigned below reads as absent.
    rvcIntraCostRow r{};
#if defined(__x86_64__)
    namespace f = intra_cost_forms;
    // The blocks run upward and each overwrites entries of the one before, so their order decides
    // which form wins. At level 3, for example, the nine-mode entries end as SSE4.1,
    // Intra16x16Satd stays SSSE3 and Intra8x8ThreeSad stays SSE2.
    if (L >= 1) {
        r.Intra4x4FourSatd = f::rvcCEncDistortion_intra4x4_four_satd_sse2;
        r.Intra4x4FourSad = f::rvcCEncDistortion_intra4x4_four_sad_sse2;
        r.Intra16x16Satd = f::rvcCEncDistortion_intra16x16_satd_sse2;
        r.Intra16x16Sad = f::rvcCEncDistortion_intra16x16_sad_sse2;
        r.Intra8x8ThreeSad = f::rvcCEncDistortion_intra8x8_three_sad_sse2;
        r.IntraChromaSatd = f::rvcCEncDistortion_intra_chroma_satd_sse2;
        r.IntraChromaSad = f::rvcCEncDistortion_intra_chroma_sad_sse2;
    }
    if (L >= 2) {
        r.Intra4x4NineSatd = f::rvcCEncDistortion_intra4x4_nine_satd_ssse3;
        r.Intra4x4NineSad = f::rvcCEncDistortion_intra4x4_nine_sad_ssse3;
        r.Intra16x16Satd = f::rvcCEncDistortion_intra16x16_satd_ssse3;
        r.Intra16x16Sad = f::rvcCEncDistortion_intra16x16_sad_ssse3;
        r.Intra8x8NineSa8d = f::rvcCEncDistortion_intra8x8_nine_sa8d_ssse3;
        r.Intra8x8NineSad = f::rvcCEncDistortion_intra8x8_nine_sad_ssse3;
        r.Intra8x8ThreeSa8d = f::rvcCEncDistortion_intra8x8_three_sa8d_ssse3;
        r.IntraChromaSatd = f::rvcCEncDistortion_intra_chroma_satd_ssse3;
    }
    if (L >= 3) {
        r.Intra4x4NineSatd = f::rvcCEncDistortion_intra4x4_nine_satd_sse41;
        r.Intra4x4NineSad = f::rvcCEncDistortion_intra4x4_nine_sad_sse41;
        r.Intra8x8NineSa8d = f::rvcCEncDistortion_intra8x8_nine_sa8d_sse41;
        r.Intra8x8NineSad = f::rvcCEncDistortion_intra8x8_nine_sad_sse41;
    }
    if (L >= 4) {
        r.Intra16x16Satd = f::rvcCEncDistortion_intra16x16_satd_avx2;
        r.Intra16x16Sad = f::rvcCEncDistortion_intra16x16_sad_avx2;
        r.IntraChromaSatd = f::rvcCEncDistortion_intra_chroma_satd_avx2;
    }
#endif
    return r;
}

}  // namespace

namespace intra_cost_plain {
// These entry points fix the level at 0, so they give the same kernels on any CPU and stay
// callable where the table's row is empty. The scratch, cost and tie rules are those of the shared
// searches.
uint32_t Intra4x4NineSatd(const uint8_t* w, const uint8_t* s, const int32_t* c, uint8_t* t, uint8_t* o) {
    return AtLevel<0>::Intra4x4NineSatd(w, s, c, t, o);
}
uint32_t Intra4x4NineSad(const uint8_t* w, const uint8_t* s, const int32_t* c, uint8_t* t, uint8_t* o) {
    return AtLevel<0>::Intra4x4NineSad(w, s, c, t, o);
}
uint32_t Intra4x4FourSatd(uint8_t* o, const uint8_t* w, const uint8_t* s, const int32_t* c) {
    return AtLevel<0>::Intra4x4FourSatd(o, w, s, c);
}
uint32_t Intra4x4FourSad(uint8_t* o, const uint8_t* w, const uint8_t* s, const int32_t* c) {
    return AtLevel<0>::Intra4x4FourSad(o, w, s, c);
}
uint32_t Intra16x16Satd(uint8_t* o, const uint8_t* w, const uint8_t* s, int32_t* c) {
    return AtLevel<0>::Intra16x16Satd(o, w, s, c);
}
uint32_t Intra16x16Sad(uint8_t* o, const uint8_t* w, const uint8_t* s, int32_t* c) {
    return AtLevel<0>::Intra16x16Sad(o, w, s, c);
}
uint32_t Intra8x8NineSa8d(uint8_t* o, const uint8_t* s, const uint8_t* e, uint8_t* t, const int32_t* c) {
    return AtLevel<0>::Intra8x8NineSa8d(o, s, e, t, c);
}
uint32_t Intra8x8NineSad(uint8_t* o, const uint8_t* s, const uint8_t* e, uint8_t* t, const int32_t* c) {
    return AtLevel<0>::Intra8x8NineSad(o, s, e, t, c);
}
uint32_t Intra8x8ThreeSa8d(uint8_t* o, const uint8_t* e, const uint8_t* s, const int32_t* c) {
    return AtLevel<0>::Intra8x8ThreeSa8d(o, e, s, c);
}
uint32_t Intra8x8ThreeSad(uint8_t* o, const uint8_t* e, const uint8_t* s, const int32_t* c) {
    return AtLevel<0>::Intra8x8ThreeSad(o, e, s, c);
}
uint32_t IntraChromaSatd(uint8_t* o, const uint8_t* uw, const uint8_t* vw, const uint8_t* us, const uint8_t* vs,
                         int32_t* c) {
    return AtLevel<0>::IntraChromaSatd(o, uw, vw, us, vs, c);
}
uint32_t IntraChromaSad(uint8_t* o, const uint8_t* uw, const uint8_t* vw, const uint8_t* us, const uint8_t* vs,
                        int32_t* c) {
    return AtLevel<0>::IntraChromaSad(o, uw, vw, us, vs, c);
}

namespace {

// A plane's neighbours gathered into a reconstruction window (pitch 32, the
// row above and the left column in it) and its source packed at `pitch`.
template <int Size>
struct Gathered {
    // The corner at byte 0 stays zero because no caller passes one. That does no harm, as
    // vertical, horizontal and DC prediction do not use the corner.
    uint8_t window[32 * (Size + 1)] = {};
    uint8_t src[Size * Size];
    Gathered(const uint8_t* source, int64_t srcPitch, const uint8_t* left, int64_t leftPitch, const uint8_t* above) {
        std::memcpy(window + 1, above, Size);
        for (int y = 0; y < Size; ++y) {
            // Left samples go to column 0 of the rows below the above row, one step of leftPitch
            // per row. The pitches are signed 64-bit values, so bottom-up planes work too.
            window[32 * (y + 1)] = left[leftPitch * y];
            std::memcpy(src + Size * y, source + srcPitch * y, Size);
        }
    }
    // Byte 33 is row 1, column 1, the block's first sample. The above row then starts 32 bytes
    // earlier and the left sample of row y is at 32 * y - 1: for y = 2 that is 33 + 63 = 96, where
    // the constructor stored it.
    const uint8_t* At() const { return window + 33; }
};

uint32_t ChromaStrided(Measure m, uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                       int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                       int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs) {
    // Copies both planes into windows and packed 8x8 sources on the stack, so that the windowed
    // search can run unchanged and choose exactly as it does for windowed input.
    const Gathered<8> u(uSrc, uSrcPitch, uLeft, uLeftPitch, uAbove), v(vSrc, vSrcPitch, vLeft, vLeftPitch, vAbove);
    return ThreeChroma(KernelsAt<0>(), m, out, u.At(), v.At(), u.src, v.src, costs);
}

}  // namespace

uint32_t IntraChromaSatdStrided(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                                int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                                int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs) {
    return ChromaStrided(Measure::Satd, out, uSrc, uSrcPitch, vSrc, vSrcPitch, uLeft, uLeftPitch, vLeft, vLeftPitch,
                         uAbove, vAbove, costs);
}

uint32_t IntraChromaSadStrided(uint8_t* out, const uint8_t* uSrc, int64_t uSrcPitch, const uint8_t* vSrc,
                               int64_t vSrcPitch, const uint8_t* uLeft, int64_t uLeftPitch, const uint8_t* vLeft,
                               int64_t vLeftPitch, const uint8_t* uAbove, const uint8_t* vAbove, int32_t* costs) {
    return ChromaStrided(Measure::Sad, out, uSrc, uSrcPitch, vSrc, vSrcPitch, uLeft, uLeftPitch, vLeft, vLeftPitch,
                         uAbove, vAbove, costs);
}

uint32_t Intra16x16SatdStrided(uint8_t* out, int64_t outPitch, const uint8_t* src, int64_t srcPitch,
                               const uint8_t* left, int64_t leftPitch, const uint8_t* above, int32_t* costs) {
    const Gathered<16> g(src, srcPitch, left, leftPitch, above);
    // Three16x16 writes 256 contiguous bytes, so the winner is built here and then spread over the
    // caller's pitch row by row. Writing starts only after the search has finished, so in this
    // form out may overlap the source or neighbours.
    uint8_t packed[256];
    const uint32_t mode = Three16x16(KernelsAt<0>(), Measure::Satd, packed, g.At(), g.src, costs);
    for (int y = 0; y < 16; ++y) std::memcpy(out + outPitch * y, packed + 16 * y, 16);
    return mode;
}

}  // namespace intra_cost_plain

const rvcIntraCostStridedRow& rvcIntraCostStridedTable(uint32_t level) {
    namespace p = intra_cost_plain;
#if defined(__x86_64__)
    namespace f = intra_cost_forms;
    // Unlike the windowed table, no entry is null: a level without its own vector form repeats a
    // lower one or the plain function. Chroma SAD stays at SSE2 from level 1 up, and the 16x16
    // search is plain until level 4.
    static const rvcIntraCostStridedRow rows[kIntraCostLevels] = {
        {p::IntraChromaSatdStrided, p::IntraChromaSadStrided, p::Intra16x16SatdStrided},
        {f::rvcCEncDistortion_intra_chroma_satd_strided_sse2, f::rvcCEncDistortion_intra_chroma_sad_strided_sse2,
         p::Intra16x16SatdStrided},
        {f::rvcCEncDistortion_intra_chroma_satd_strided_ssse3, f::rvcCEncDistortion_intra_chroma_sad_strided_sse2,
         p::Intra16x16SatdStrided},
        {f::rvcCEncDistortion_intra_chroma_satd_strided_ssse3, f::rvcCEncDistortion_intra_chroma_sad_strided_sse2,
         p::Intra16x16SatdStrided},
        {f::rvcCEncDistortion_intra_chroma_satd_strided_avx2, f::rvcCEncDistortion_intra_chroma_sad_strided_sse2,
         f::rvcCEncDistortion_intra16x16_satd_strided_avx2}};
    return rows[level > 4 ? 4 : level];
#else
    // Without vector forms, one plain row serves every level.
    static const rvcIntraCostStridedRow row = {p::IntraChromaSatdStrided, p::IntraChromaSadStrided,
                                               p::Intra16x16SatdStrided};
    (void)level;
    return row;
#endif
}

const rvcIntraCostRow& rvcIntraCostTable(uint32_t level) {
    // Only function addresses: making the rows runs no kernel.
    static const rvcIntraCostRow rows[kIntraCostLevels] = {MakeRow<0>(), MakeRow<1>(), MakeRow<2>(), MakeRow<3>(),
                                                           MakeRow<4>()};
    // Clamps larger levels to the last row, so level 7 reads row 4. Off x86 all five rows are
    // empty, and callers must test an entry or slot for null before using it.
    return rows[level > 4 ? 4 : level];
}

rvcCEncDistortion::rvcCEncDistortion(uint32_t flags) : ns_util::rvcCDistortion(flags) {
    // Copies the kernels that the base constructor has already chosen. These are snapshots, so a
    // later change to the base arrays would not reach them.
    for (int i = 0; i < 7; ++i) {
        SadBySize[i] = SadAligned[i];
        SatdBySize[i] = Satd[i];
        Sa8dBySize[i] = i < 3 ? Satd[i] : Sa8d[i];  // the chosen SATD where no 8x8 block fits
        // The smallest size has no neighbour kernel, so code that indexes by block size must skip
        // 0 or test for null.
        NeighbourSadBySize[i] = i == 0 ? nullptr : SadCross[i];
    }
    // Must be set before the row is looked up: the default of 0 would fetch the empty row. The
    // dispatch methods look up their row by this same field, so a slot is non-null exactly when
    // the matching method can be called.
    isa_level = isaLevelCount;
    const rvcIntraCostRow& r = rvcIntraCostTable(isa_level);
    // Copied by name because the slots and the row are laid out in different orders. A new
    // operation needs a line here too, or its slot stays null and callers treat it as absent.
    slots.Intra4x4FourSatd = r.Intra4x4FourSatd;
    slots.Intra4x4FourSad = r.Intra4x4FourSad;
    slots.Intra16x16Sad = r.Intra16x16Sad;
    slots.Intra16x16Satd = r.Intra16x16Satd;
    slots.Intra4x4NineSatd = r.Intra4x4NineSatd;
    slots.Intra4x4NineSad = r.Intra4x4NineSad;
    slots.Intra8x8ThreeSa8d = r.Intra8x8ThreeSa8d;
    slots.Intra8x8ThreeSad = r.Intra8x8ThreeSad;
    slots.Intra8x8NineSa8d = r.Intra8x8NineSa8d;
    slots.Intra8x8NineSad = r.Intra8x8NineSad;
    slots.IntraChromaSatd = r.IntraChromaSatd;
    slots.IntraChromaSad = r.IntraChromaSad;
}

// The non-throwing new yields null when memory runs out, so the result must be checked. The caller
// owns the object and deletes it.
rvcCEncDistortion* rvcCreateEncDistortion(uint32_t flags) { return new (std::nothrow) rvcCEncDistortion(flags); }

}  // namespace ns_avc
