/*
 * Removes block edges from a picture in two stages that share one array of 32 strength bytes per
 * macroblock. CalcMbStrength fills it from coefficient counts, motion and intra state,
 * CalcRowStrength can redo edges facing earlier macroblocks, and FilterMb turns strengths and QPs
 * into thresholds for the kernels. SetGeometry must come before Alloc, which sizes everything from
 * the width, and SetSliceParams after it, because it writes into the allocated arrays. FilterRow
 * and FilterRows work in raster order on one thread, while Run filters a single row and follows
 * the row above through atomic progress counters.
 */
#include "codec/avc/deblock.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/deblock_forms.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

// Indexed by the clipped QP plus offset. Entries 0 to 15 are zero here and in kDeblockBeta, so at
// low QP no sample difference is below the threshold and FilterMb skips the kernel call.
const uint8_t kDeblockAlpha[52] = {0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   4,   4,
                                   5,  6,  7,  8,  9,  10, 12, 13,  15,  17,  20,  22,  25,  28,  32,  36,  40,  45,
                                   50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const uint8_t kDeblockBeta[52] = {0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  2,  2,
                                  2, 3, 3, 3, 3, 4, 4,  4,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
                                  11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// Indexed by the clipped QP plus offset, then by strength. Column 0 holds 255, which the normal
// filters take as "leave this segment alone"; a real limit never exceeds 25. There is no column
// for strength 4: it is written to whole edges only, and those take the strong filter. Index 30
// with strength 2 gives 1.
const uint8_t kDeblockTc0[52][4] = {
    {255, 0, 0, 0},  {255, 0, 0, 0},  {255, 0, 0, 0},  {255, 0, 0, 0},   {255, 0, 0, 0},   {255, 0, 0, 0},
    {255, 0, 0, 0},  {255, 0, 0, 0},  {255, 0, 0, 0},  {255, 0, 0, 0},   {255, 0, 0, 0},   {255, 0, 0, 0},
    {255, 0, 0, 0},  {255, 0, 0, 0},  {255, 0, 0, 0},  {255, 0, 0, 0},   {255, 0, 0, 0},   {255, 0, 0, 1},
    {255, 0, 0, 1},  {255, 0, 0, 1},  {255, 0, 0, 1},  {255, 0, 1, 1},   {255, 0, 1, 1},   {255, 1, 1, 1},
    {255, 1, 1, 1},  {255, 1, 1, 1},  {255, 1, 1, 1},  {255, 1, 1, 2},   {255, 1, 1, 2},   {255, 1, 1, 2},
    {255, 1, 1, 2},  {255, 1, 2, 3},  {255, 1, 2, 3},  {255, 2, 2, 3},   {255, 2, 2, 4},   {255, 2, 3, 4},
    {255, 2, 3, 4},  {255, 3, 3, 5},  {255, 3, 4, 6},  {255, 3, 4, 6},   {255, 4, 5, 7},   {255, 4, 5, 8},
    {255, 4, 6, 9},  {255, 5, 7, 10}, {255, 6, 8, 11}, {255, 6, 8, 13},  {255, 7, 10, 14}, {255, 8, 11, 16},
    {255, 9, 12, 18}, {255, 10, 13, 20}, {255, 11, 15, 23}, {255, 13, 17, 25}};

namespace {
// Wraps the array so that a constexpr function can return it.
struct IndexClip {
    uint8_t v[76];
};
constexpr IndexClip MakeIndexClip() {
    IndexClip t{};
    // The position is a QP of 0 to 51 plus an offset already biased by 12 (0 to 24), so 0 to 75
    // covers every sum without a branch. Position 75 means 63 before clipping and yields 51;
    // position 5 means -7 and yields 0.
    for (int i = 0; i < 76; ++i) t.v[i] = uint8_t(std::clamp(i - 12, 0, 51));
    return t;
}
constexpr IndexClip kIndexClip = MakeIndexClip();
}  // namespace

// A plain array cannot be initialised from another array, so the elements are listed one by one;
// each is a constant expression, so the table needs no start-up code.
const uint8_t kDeblockIndexClip[76] = {
#define R(i) kIndexClip.v[i]
    R(0),  R(1),  R(2),  R(3),  R(4),  R(5),  R(6),  R(7),  R(8),  R(9),  R(10), R(11), R(12), R(13), R(14), R(15),
    R(16), R(17), R(18), R(19), R(20), R(21), R(22), R(23), R(24), R(25), R(26), R(27), R(28), R(29), R(30), R(31),
    R(32), R(33), R(34), R(35), R(36), R(37), R(38), R(39), R(40), R(41), R(42), R(43), R(44), R(45), R(46), R(47),
    R(48), R(49), R(50), R(51), R(52), R(53), R(54), R(55), R(56), R(57), R(58), R(59), R(60), R(61), R(62), R(63),
    R(64), R(65), R(66), R(67), R(68), R(69), R(70), R(71), R(72), R(73), R(74), R(75)
#undef R
};

namespace {

inline uint8_t Clip255(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// ---------------------------------------------------------------- strengths

// Strength of one segment between 4x4 blocks p and q (raster indices).
inline uint8_t PairStrength(const uint8_t* nzP, const rvcMv* mvP, const int8_t* refP, int p, const uint8_t* nzQ,
                            const rvcMv* mvQ, const int8_t* refQ, int q) {
    // Coefficients on either side decide before motion is looked at, so the order of these tests
    // sets the result.
    if (nzP[p] != 0 || nzQ[q] != 0) return 2;
    // References are held per 8x8 quadrant: bit 1 is the lower half, bit 0 the right half. Block 6
    // (row 1, column 2) maps to quadrant 1, block 13 (row 3, column 1) to quadrant 2.
    const int quadP = ((p >> 3) << 1) | ((p & 3) >> 1), quadQ = ((q >> 3) << 1) | ((q & 3) >> 1);
    if (refP[quadP] != refQ[quadQ]) return 1;
    // Vectors are in quarter samples, so 4 is a displacement of one full sample. Either component
    // is enough.
    if (std::abs(mvP[p].x - mvQ[q].x) >= 4 || std::abs(mvP[p].y - mvQ[q].y) >= 4) return 1;
    return 0;
}

// For a macroblock with a single motion vector and reference: motion cannot differ inside it, so
// only coefficients count and strength 1 never occurs. Vertical edges go to s[4..15] and
// horizontal ones to s[20..31]; the outer edges at s[0..3] and s[16..19] are left for the edge
// kernels.
void Internal16x16(uint8_t* s, const uint8_t* nz, const rvcMv*, const int8_t*) {
    for (int e = 1; e < 4; ++e)
        for (int k = 0; k < 4; ++k) {
            s[4 * e + k] = (nz[4 * k + e - 1] || nz[4 * k + e]) ? 2 : 0;            // vertical edge e, row k
            s[16 + 4 * e + k] = (nz[4 * (e - 1) + k] || nz[4 * e + k]) ? 2 : 0;     // horizontal edge e, column k
        }
}

// Same layout as Internal16x16, but each pair is also compared for reference and motion, so
// partitions with different motion get strength 1.
void InternalInter(uint8_t* s, const uint8_t* nz, const rvcMv* mv, const int8_t* ref) {
    for (int e = 1; e < 4; ++e)
        for (int k = 0; k < 4; ++k) {
            s[4 * e + k] = PairStrength(nz, mv, ref, 4 * k + e - 1, nz, mv, ref, 4 * k + e);
            s[16 + 4 * e + k] = PairStrength(nz, mv, ref, 4 * (e - 1) + k, nz, mv, ref, 4 * e + k);
        }
}

// Pairs the right column of the neighbour (blocks 3, 7, 11, 15) with the left column of this
// macroblock (0, 4, 8, 12), top to bottom.
void LeftEdge(uint8_t* edge, const uint8_t* nz, const rvcMv* mv, const int8_t* ref, const uint8_t* nzN,
              const rvcMv* mvN, const int8_t* refN) {
    for (int k = 0; k < 4; ++k) edge[k] = PairStrength(nzN, mvN, refN, 4 * k + 3, nz, mv, ref, 4 * k);
}

// Pairs the bottom row of the neighbour (blocks 12 to 15) with the top row of this macroblock (0
// to 3).
void TopEdge(uint8_t* edge, const uint8_t* nz, const rvcMv* mv, const int8_t* ref, const uint8_t* nzN,
             const rvcMv* mvN, const int8_t* refN) {
    for (int k = 0; k < 4; ++k) edge[k] = PairStrength(nzN, mvN, refN, 12 + k, nz, mv, ref, k);
}

// ---------------------------------------------------------------- filters

// One line across an edge: p_i = pix[-(i + 1) * across], q_i = pix[i * across].
inline void LumaStrongLine(uint8_t* pix, int64_t across, int32_t alpha, int32_t beta) {
    // All eight samples are read before any is written, because both sides are computed from the
    // unfiltered values of the other.
    const int32_t p0 = pix[-across], p1 = pix[-2 * across], p2 = pix[-3 * across], p3 = pix[-4 * across];
    const int32_t q0 = pix[0], q1 = pix[across], q2 = pix[2 * across], q3 = pix[3 * across];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
    // The long filter is kept for small steps, since a larger one is more likely real picture
    // content. With alpha 40 the step must be below 12.
    const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    // Each side chooses for itself: a flat side has three samples rewritten, the other only the
    // one at the edge. The weights of every formula sum to its divisor, so the results stay within
    // 0 to 255 without clipping.
    if (std::abs(p2 - p0) < beta && small) {
        pix[-across] = uint8_t((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        pix[-2 * across] = uint8_t((p2 + p1 + p0 + q0 + 2) >> 2);
        pix[-3 * across] = uint8_t((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
        pix[-across] = uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (std::abs(q2 - q0) < beta && small) {
        pix[0] = uint8_t((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        pix[across] = uint8_t((p0 + q0 + q1 + q2 + 2) >> 2);
        pix[2 * across] = uint8_t((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
        pix[0] = uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

inline void LumaNormalLine(uint8_t* pix, int64_t across, int32_t alpha, int32_t beta, int32_t tc0) {
    const int32_t p0 = pix[-across], p1 = pix[-2 * across], p2 = pix[-3 * across];
    const int32_t q0 = pix[0], q1 = pix[across], q2 = pix[2 * across];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
    const int32_t ap = std::abs(p2 - p0) < beta ? 1 : 0, aq = std::abs(q2 - q0) < beta ? 1 : 0;
    // The limit for the edge samples grows by one for each flat side, so tc0 = 0 can still allow a
    // change of up to 2.
    const int32_t tc = tc0 + ap + aq;
    // With p1 = p0 = 60, q0 = q1 = 68, tc0 = 1 and both sides flat, the sum is 32 - 8 + 4 = 28,
    // delta is 3 and the limit 3, so the edge becomes 63 and 65.
    const int32_t delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
    pix[-across] = Clip255(p0 + delta);
    pix[0] = Clip255(q0 - delta);
    // Uses the original p0 and q0 held in the locals, not the samples just written, and is limited
    // by tc0 rather than tc. The result lies between p1 and the mean of its neighbours, so it
    // needs no clip to 8 bits.
    if (ap) pix[-2 * across] = uint8_t(p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1, -tc0, tc0));
    if (aq) pix[across] = uint8_t(q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1, -tc0, tc0));
}

inline void ChromaStrongLine(uint8_t* pix, int64_t across, int32_t alpha, int32_t beta) {
    // Chroma reads two samples on each side and changes only the nearest one.
    const int32_t p0 = pix[-across], p1 = pix[-2 * across], q0 = pix[0], q1 = pix[across];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
    pix[-across] = uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
    pix[0] = uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
}

inline void ChromaNormalLine(uint8_t* pix, int64_t across, int32_t alpha, int32_t beta, int32_t tc0) {
    const int32_t p0 = pix[-across], p1 = pix[-2 * across], q0 = pix[0], q1 = pix[across];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
    // There is no flatness test for chroma; the limit is always one more than tc0, so a tc0 of 0
    // still lets the edge move by 1.
    const int32_t tc = tc0 + 1;
    const int32_t delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
    pix[-across] = Clip255(p0 + delta);
    pix[0] = Clip255(q0 - delta);
}

// Vertical edges: lines run down (along = stride), across = 1; horizontal the reverse.
template <bool Vertical>
void LumaStrong(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta) {
    const int64_t along = Vertical ? stride : 1, across = Vertical ? 1 : stride;
    for (int l = 0; l < 16; ++l) LumaStrongLine(pix + l * along, across, alpha, beta);
}

// tc0 holds one limit per four lines. A segment marked 255 is skipped, which lets one call cover
// an edge of mixed strengths.
template <bool Vertical>
void LumaNormal(uint8_t* pix, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    const int64_t along = Vertical ? stride : 1, across = Vertical ? 1 : stride;
    for (int l = 0; l < 16; ++l)
        if (tc0[l >> 2] != 255) LumaNormalLine(pix + l * along, across, alpha, beta, tc0[l >> 2]);
}

template <bool Vertical>
void ChromaStrong(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta) {
    const int64_t along = Vertical ? stride : 1, across = Vertical ? 1 : stride;
    for (int l = 0; l < 8; ++l) {
        ChromaStrongLine(cb + l * along, across, alpha, beta);
        ChromaStrongLine(cr + l * along, across, alpha, beta);
    }
}

// The four strengths of a luma edge serve the 8 chroma lines, two lines each; Cb and Cr share
// limits and thresholds.
template <bool Vertical>
void ChromaNormal(uint8_t* cb, uint8_t* cr, int64_t stride, int32_t alpha, int32_t beta, const uint8_t* tc0) {
    const int64_t along = Vertical ? stride : 1, across = Vertical ? 1 : stride;
    for (int l = 0; l < 8; ++l) {
        if (tc0[l >> 1] == 255) continue;
        ChromaNormalLine(cb + l * along, across, alpha, beta, tc0[l >> 1]);
        ChromaNormalLine(cr + l * along, across, alpha, beta, tc0[l >> 1]);
    }
}

// Initialised by position, so the order must follow the members of rvcDeblockKernelRow. The V and
// H variants of a filter have the same type, and the compiler would not notice if they were
// swapped.
constexpr rvcDeblockKernelRow kPlainRow = {
    &Internal16x16,       &InternalInter,        &LumaStrong<true>,    &LumaStrong<false>,
    &LumaNormal<true>,    &LumaNormal<false>,    &ChromaStrong<true>,  &ChromaStrong<false>,
    &ChromaNormal<true>,  &ChromaNormal<false>,  &LeftEdge,            &TopEdge,
};

bool AllZero(const uint8_t* s) { return (s[0] | s[1] | s[2] | s[3]) == 0; }
// Selects the strong filter. Strength 4 is stored for four segments at once, so an edge is either
// all 4 or free of 4.
bool AllFour(const uint8_t* s) { return s[0] == 4 && s[1] == 4 && s[2] == 4 && s[3] == 4; }

// Gives raw memory without running constructors; it must be released through rvcAlignedFree, which
// is what the AlignedFree deleter does.
template <class T>
T* AllocTagged(size_t bytes, uint32_t site, uint32_t tag) {
    return static_cast<T*>(ns_util::rvcAlignedCalloc(bytes, ns_util::rvcTag(site, tag)));
}

}  // namespace

// Level 0 gives the portable kernels, level 1 and above the SSE2 ones on x86-64; other platforms
// ignore the level. Both rows have static storage, so the reference stays valid for the life of
// the program.
const rvcDeblockKernelRow& rvcDeblockKernelTable(uint32_t level) {
#if defined(__x86_64__)
    static constexpr rvcDeblockKernelRow kSse2Row = [] {
        // Starting from the plain row keeps each slot filled even if a kernel has no SSE2 form.
        rvcDeblockKernelRow r = kPlainRow;
        r.internal16x16 = &deblock_forms::Internal16x16Sse2;
        r.internalInter = &deblock_forms::InternalInterSse2;
        r.leftEdge = &deblock_forms::LeftEdgeSse2;
        r.topEdge = &deblock_forms::TopEdgeSse2;
        r.lumaStrongV = &deblock_forms::LumaStrongVSse2;
        r.lumaNormalV = &deblock_forms::LumaNormalVSse2;
        r.chromaStrongV = &deblock_forms::ChromaStrongVSse2;
        r.chromaNormalV = &deblock_forms::ChromaNormalVSse2;
        r.lumaStrongH = &deblock_forms::LumaStrongHSse2;
        r.lumaNormalH = &deblock_forms::LumaNormalHSse2;
        r.chromaStrongH = &deblock_forms::ChromaStrongHSse2;
        r.chromaNormalH = &deblock_forms::ChromaNormalHSse2;
        return r;
    }();
    if (level >= 1) return kSse2Row;
#else
    (void)level;
#endif
    return kPlainRow;
}

void rvcCDeblock::AlignedFree::operator()(void* p) const { ns_util::rvcAlignedFree(p); }

rvcCDeblock::rvcCDeblock(uint32_t allocTag, uint32_t cpuFlags, void* owner)
    : allocTag_(allocTag), level_((cpuFlags & ns_util::cpuflag::sse2) ? 1 : 0), owner_(owner) {
    kernels_ = rvcDeblockKernelTable(level_);
}

rvcCDeblock::~rvcCDeblock() {
    // Wakes rows waiting in Run before Free releases the counters they wait on. Stop signals but
    // does not wait for them to leave, so row jobs must have ended before the object is destroyed.
    Stop();
    Free();
    FreeRowBackup();
}

// Returns null when memory runs out; otherwise the caller owns the object.
rvcCDeblock* rvcCDeblock::Create(uint32_t allocTag, uint32_t cpuFlags, void* owner) {
    return new (std::nothrow) rvcCDeblock(allocTag, cpuFlags, owner);
}

// Only stores the values. A new width needs a new Alloc, because the number of row counters is
// derived from it.
void rvcCDeblock::SetGeometry(int64_t lumaStride, int64_t chromaStride, int32_t widthMbs) {
    lumaStride_ = lumaStride;
    chromaStride_ = chromaStride;
    widthMbs_ = widthMbs;
}

// Zero gives mode 0; any other value gives 1 with parallel slices and 2 without. parallelSlices_
// is read at this moment, so it has to be set beforehand.
void rvcCDeblock::SetFilterMode(int32_t on) { filterMode_ = on == 0 ? 0 : parallelSlices_ ? 1 : 2; }

ns_util::rvcResult rvcCDeblock::Alloc(int32_t mbCount) {
    // Old arrays go first, so a failed call leaves the object empty with mbCount_ at 0, and the
    // strength and slice calls then find no macroblock in range.
    Free();
    if (mbCount <= 0 || widthMbs_ <= 0) return static_cast<ns_util::rvcResult>(0xFECAFFEF);
    const size_t n = size_t(mbCount);
    // Per macroblock: 2 directions of 4 edges with 4 segments each. Vertical edges take bytes 0 to
    // 15, horizontal ones 16 to 31.
    strength_.reset(AllocTagged<uint8_t>(32 * n, 0x122, allocTag_));
    filterIdc_.reset(AllocTagged<uint8_t>(n, 0x125, allocTag_));
    alphaIndex_.reset(AllocTagged<uint8_t>(n, 0x128, allocTag_));
    betaIndex_.reset(AllocTagged<uint8_t>(n, 0x12b, allocTag_));
    // Rounded up so that an incomplete last row gets a counter too: 102 macroblocks at width 11
    // give 112 / 11 = 10 rows.
    rows_ = (mbCount + widthMbs_ - 1) / widthMbs_;
    if (auto* p = AllocTagged<std::atomic<int32_t>>(sizeof(std::atomic<int32_t>) * size_t(rows_), 0x12e, allocTag_)) {
        // The atomics are constructed in place, as the allocator hands out plain bytes.
        for (int32_t r = 0; r < rows_; ++r) new (p + r) std::atomic<int32_t>(0);
        rowProgress_.reset(p);
    }
    if (!strength_ || !filterIdc_ || !alphaIndex_ || !betaIndex_ || !rowProgress_) {
        Free();
        return static_cast<ns_util::rvcResult>(0xFECAFFEF);
    }
    // 12 stands for an offset of zero in the biased form that kDeblockIndexClip expects.
    for (size_t i = 0; i < n; ++i) alphaIndex_[i] = betaIndex_[i] = 12;
    ResetProgress();
    mbCount_ = mbCount;
    wholePicture_ = 1;
    return 0;
}

void rvcCDeblock::Free() {
    strength_.reset();
    filterIdc_.reset();
    alphaIndex_.reset();
    betaIndex_.reset();
    rowProgress_.reset();
    // With rows_ at 0 the loops in Stop and ResetProgress do not touch the released counters. The
    // row backup has its own lifetime and is freed separately.
    rows_ = 0;
    mbCount_ = 0;
}

ns_util::rvcResult rvcCDeblock::AllocRowBackup(int32_t rows) {
    // The buffers only grow: a request no larger than the recorded rows times luma stride keeps
    // the present ones.
    if (rowBackupSize_ >= int64_t(rows) * lumaStride_) return 0;
    FreeRowBackup();
    // Each row gets 32 luma lines, and 16 lines for each chroma plane. rowBackupSize_ leaves out
    // these factors and is compared in the same unit above.
    rowBackupY_.reset(AllocTagged<uint8_t>(size_t(rows) * size_t(lumaStride_) * 32, 0x13f, allocTag_));
    rowBackupCb_.reset(AllocTagged<uint8_t>(size_t(rows) * size_t(chromaStride_) * 16, 0x142, allocTag_));
    rowBackupCr_.reset(AllocTagged<uint8_t>(size_t(rows) * size_t(chromaStride_) * 16, 0x145, allocTag_));
    if (!rowBackupY_ || !rowBackupCb_ || !rowBackupCr_) {
        FreeRowBackup();
        return static_cast<ns_util::rvcResult>(0xFEB1FFEF);
    }
    rowBackupSize_ = int64_t(rows) * lumaStride_;
    return 0;
}

void rvcCDeblock::FreeRowBackup() {
    rowBackupY_.reset();
    rowBackupCb_.reset();
    rowBackupCr_.reset();
    rowBackupSize_ = 0;
}

void rvcCDeblock::SetSliceParams(int32_t first, int32_t count, int32_t disableIdc, int32_t alphaOffsetDiv2,
                                 int32_t betaOffsetDiv2) {
    // The range is cut to the picture at both ends, so a slice that claims too many macroblocks
    // does not write outside the arrays.
    const int32_t end = std::min(first + count, mbCount_);
    for (int32_t n = std::max(first, 0); n < end; ++n) {
        filterIdc_[size_t(n)] = uint8_t(disableIdc);
        // Stored doubled and biased by 12, which gives 0 to 24. An offset of -3 becomes 6; with QP
        // 30 the table position is 36, which maps to 24, that is 30 - 6.
        alphaIndex_[size_t(n)] = uint8_t(12 + 2 * std::clamp(alphaOffsetDiv2, -6, 6));
        betaIndex_[size_t(n)] = uint8_t(12 + 2 * std::clamp(betaOffsetDiv2, -6, 6));
    }
}

int32_t rvcCDeblock::EdgeFlags(int32_t leftFlag, int32_t topFlag, const uint32_t* sliceNum, int32_t idc,
                               int32_t widthMbs) {
    int32_t left = leftFlag ? 1 : 0, top = topFlag ? 1 : 0;
    // With idc 2 an edge between two slices is not filtered. A neighbour's slice number is read
    // only if its flag is set, so the first column and row do not read outside the array.
    if (idc == 2) {
        if (left && sliceNum[-1] != sliceNum[0]) left = 0;
        if (top && sliceNum[-widthMbs] != sliceNum[0]) top = 0;
    }
    // Bit 1 is the left edge, bit 0 the top edge.
    return left << 1 | top;
}

void rvcCDeblock::CalcMbStrength(const rvcMbCursor* c, int32_t n, uint8_t transform8x8, int32_t leftFlag,
                                 int32_t topFlag) {
    if (n < 0 || n >= mbCount_) return;
    const int32_t idc = filterIdc_[size_t(n)];
    // The strengths are left as they were; FilterMb tests the same idc and returns before reading
    // them.
    if (idc == 1) return;
    uint8_t* s = strength_.get() + 32 * size_t(n);
    const int32_t flags = EdgeFlags(leftFlag, topFlag, c->sliceId, idc, widthMbs_);
    const bool left = flags & 2, top = flags & 1;
    const uint8_t kind = *c->mbKind;
    const rvcDeblockKernelRow& k = Row();
    // Prefers the picture identity where it is present, since the same index can mean different
    // pictures in different slices.
    const int8_t* ref = c->refPic ? c->refPic : c->refIdx;
    // Intra macroblocks get 4 on their outer edges and 3 on all inner ones, with no look at
    // coefficients or motion.
    if (rvcIsIntraKind(kind)) {
        std::memset(s, left ? 4 : 0, 4);
        std::memset(s + 16, top ? 4 : 0, 4);
        std::memset(s + 4, 3, 12);
        std::memset(s + 20, 3, 12);
    } else {
        // A skipped macroblock has no coefficients and a single motion, so its inner edges are
        // zero without calling a kernel.
        if (kind == mbkind::kPSkip) {
            std::memset(s + 4, 0, 12);
            std::memset(s + 20, 0, 12);
        } else if (kind == mbkind::kP16x16) {
            k.internal16x16(s, c->nzCounts, c->mvs, ref);
        } else {
            k.internalInter(s, c->nzCounts, c->mvs, ref);
        }
        // An intra neighbour raises the shared edge to 4 even though this macroblock is inter. The
        // kernel reaches the neighbour by stepping back one macroblock: 24 counts, 16 vectors and
        // 4 references.
        if (!left)
            std::memset(s, 0, 4);
        else if (rvcIsIntraKind(c->mbKind[-1]))
            std::memset(s, 4, 4);
        else
            k.leftEdge(s, c->nzCounts, c->mvs, ref, c->nzCounts - 24, c->mvs - 16, ref - 4);
        const int64_t w = widthMbs_;
        // As for the left edge, but the neighbour lies a whole row of macroblocks back.
        if (!top)
            std::memset(s + 16, 0, 4);
        else if (rvcIsIntraKind(c->mbKind[-w]))
            std::memset(s + 16, 4, 4);
        else
            k.topEdge(s + 16, c->nzCounts, c->mvs, ref, c->nzCounts - 24 * w, c->mvs - 16 * w, ref - 4 * w);
    }
    // With the 8x8 transform edges 1 and 3 lie inside a transform block, so they are cleared in
    // both directions. This comes last because it overrides what the intra and inter branches
    // wrote.
    if (transform8x8) {
        std::memset(s + 4, 0, 4);
        std::memset(s + 12, 0, 4);
        std::memset(s + 20, 0, 4);
        std::memset(s + 28, 0, 4);
    }
}

ns_util::rvcResult rvcCDeblock::CalcRowStrength(const rvcMbInfoArrays* base, int32_t first, int32_t count) {
    // The sum is taken in 64 bits so that a large first plus count cannot wrap round and pass the
    // test.
    if (first < 0 || count < 0 || int64_t(first) + count > mbCount_) return static_cast<ns_util::rvcResult>(0xFE3DFFF1);
    const rvcDeblockKernelRow& k = Row();
    const int32_t w = widthMbs_;
    int8_t(*const refs)[4] = base->refPics ? base->refPics : base->refIdx;
    auto edge = [&](int32_t n, int32_t nb, uint8_t* out, rvcBsEdgeKernel kernel) {
        // Only idc 0 filters here. There is no comparison of slice numbers, so edges this function
        // visits are cleared for any other idc.
        if (filterIdc_[size_t(n)] != 0) {
            std::memset(out, 0, 4);
        } else if (rvcIsIntraKind(base->mbKinds[n]) || rvcIsIntraKind(base->mbKinds[nb])) {
            std::memset(out, 4, 4);
        } else {
            kernel(out, base->nzCounts[n], base->mvs[n], refs[n], base->nzCounts[nb], base->mvs[nb], refs[nb]);
        }
    };
    // Within a range only the first macroblock has a left neighbour outside it, so just that left
    // edge is redone, unless it starts a row. Inner edges keep the values from CalcMbStrength.
    if (count > 0 && first % w != 0) edge(first, first - 1, strength_.get() + 32 * size_t(first), k.leftEdge);
    for (int32_t n = first; n < first + count; ++n)
        if (n >= w) edge(n, n - w, strength_.get() + 32 * size_t(n) + 16, k.topEdge);
    return 0;
}

void rvcCDeblock::FilterMb(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qpY, const uint8_t* qpC,
                           const uint8_t* mbType, int32_t i, int32_t addr) {
    if (filterIdc_[size_t(addr)] == 1) return;
    const uint8_t* s = strength_.get() + 32 * size_t(addr);
    // Skipped macroblocks amid others of the same motion have no edge to filter.
    uint64_t any[4];
    // Copying into 64-bit words tests all 32 strengths at once without alignment or aliasing
    // trouble.
    std::memcpy(any, s, 32);
    if ((any[0] | any[1] | any[2] | any[3]) == 0) return;
    const rvcDeblockKernelRow& k = Row();
    const int32_t ai = alphaIndex_[size_t(addr)], bi = betaIndex_[size_t(addr)];
    uint8_t* y = luma + 16 * i;
    uint8_t* u = cb + 8 * i;
    uint8_t* v = cr + 8 * i;
    const int64_t w = widthMbs_;
    // The order matters: horizontal edges are filtered on samples that the vertical edges have
    // already changed.
    for (int dir = 0; dir < 2; ++dir) {  // vertical edges, then horizontal
        const bool vertical = dir == 0;
        const int64_t lumaStep = vertical ? 1 : lumaStride_, chromaStep = vertical ? 1 : chromaStride_;
        for (int e = 0; e < 4; ++e) {
            const uint8_t* bs = s + 16 * dir + 4 * e;
            if (AllZero(bs)) continue;
            const int32_t nb = vertical ? i - 1 : i - int32_t(w);
            // The outer edge uses the mean QP of both macroblocks, rounded up: 28 and 31 give 30.
            // The top neighbour is read at i - w, so qpY and qpC must point into arrays that hold
            // the previous row just before this one.
            const int32_t qpL = e == 0 ? (qpY[i] + qpY[nb] + 1) >> 1 : qpY[i];
            const int32_t qpCh = e == 0 ? (qpC[i] + qpC[nb] + 1) >> 1 : qpC[i];
            // Luma.
            {
                // With zero offsets (12) and QP 30 the position is 42, the index 30, alpha 25 and
                // beta 8.
                const int32_t indexA = kDeblockIndexClip[ai + qpL], indexB = kDeblockIndexClip[bi + qpL];
                const int32_t alpha = kDeblockAlpha[indexA], beta = kDeblockBeta[indexB];
                uint8_t* pix = y + 4 * e * lumaStep;
                if (alpha != 0 && beta != 0) {  // a zero threshold filters no sample
                    if (AllFour(bs)) {
                        (vertical ? k.lumaStrongV : k.lumaStrongH)(pix, lumaStride_, alpha, beta);
                    } else {
                        // Segments of strength 0 receive 255 from the table and are skipped by the
                        // kernel.
                        const uint8_t tc0[4] = {kDeblockTc0[indexA][bs[0]], kDeblockTc0[indexA][bs[1]],
                                                kDeblockTc0[indexA][bs[2]], kDeblockTc0[indexA][bs[3]]};
                        (vertical ? k.lumaNormalV : k.lumaNormalH)(pix, lumaStride_, alpha, beta, tc0);
                    }
                }
            }
            // Chroma edges 0 and 2 (the internal chroma edge at 4 samples).
            if (e == 0 || e == 2) {
                const int32_t indexA = kDeblockIndexClip[ai + qpCh], indexB = kDeblockIndexClip[bi + qpCh];
                const int32_t alpha = kDeblockAlpha[indexA], beta = kDeblockBeta[indexB];
                // Edge 2 lies 8 luma samples in, which is 4 chroma samples, and reuses the
                // strengths of that luma edge.
                const int64_t off = (e / 2) * 4 * chromaStep;
                if (alpha != 0 && beta != 0) {  // a zero threshold filters no sample
                    if (AllFour(bs)) {
                        (vertical ? k.chromaStrongV : k.chromaStrongH)(u + off, v + off, chromaStride_, alpha, beta);
                    } else {
                        const uint8_t tc0[4] = {kDeblockTc0[indexA][bs[0]], kDeblockTc0[indexA][bs[1]],
                                                kDeblockTc0[indexA][bs[2]], kDeblockTc0[indexA][bs[3]]};
                        (vertical ? k.chromaNormalV : k.chromaNormalH)(u + off, v + off, chromaStride_, alpha, beta,
                                                                      tc0);
                    }
                }
            }
        }
    }
    (void)mbType;
}

ns_util::rvcResult rvcCDeblock::FilterRow(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qpY,
                                          const uint8_t* qpC, const uint8_t* mbType, int32_t firstAddr) {
    // The second condition ends an incomplete last row at the last macroblock of the picture.
    for (int32_t i = 0; i < widthMbs_ && firstAddr + i < mbCount_; ++i)
        FilterMb(luma, cb, cr, qpY, qpC, mbType, i, firstAddr + i);
    return 0;
}

ns_util::rvcResult rvcCDeblock::FilterRows(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qpY,
                                           const uint8_t* qpC, const uint8_t* mbType, int32_t rows) {
    // Rows go top to bottom, because the top edge of a row changes samples that the row above must
    // have finished with.
    for (int32_t r = 0; r < rows; ++r)
        FilterRow(luma + 16 * r * lumaStride_, cb + 8 * r * chromaStride_, cr + 8 * r * chromaStride_,
                  qpY + r * widthMbs_, qpC + r * widthMbs_, mbType + r * widthMbs_, r * widthMbs_);
    return 0;
}

void rvcCDeblock::ResetProgress() {
    // -1 means that no macroblock is done, as 0 already stands for a finished first one. Call it
    // only while no row is running, since it also takes back a stop request.
    for (int32_t r = 0; r < rows_; ++r) rowProgress_[size_t(r)].store(-1, std::memory_order_relaxed);
    stop_.store(0, std::memory_order_release);
}

void rvcCDeblock::Stop() {
    // The flag is set before the counters change, so a row woken by the new value finds it set.
    stop_.store(1, std::memory_order_release);
    // A new value wakes a row that is about to wait as well as one waiting;
    // ResetProgress starts the next picture.
    for (int32_t r = 0; r < rows_; ++r) {
        rowProgress_[size_t(r)].store(INT32_MAX, std::memory_order_release);
        rowProgress_[size_t(r)].notify_all();
    }
}

ns_util::rvcResult rvcCDeblock::Run(void* arg) {
    auto* job = static_cast<Job*>(arg);
    if (!job) return static_cast<ns_util::rvcResult>(0xFDC8FFBF);
    const int32_t r = job->row, w = widthMbs_;
    if (r < 0 || r >= rows_) return static_cast<ns_util::rvcResult>(0xFDC8FFBF);
    // A row checks the one above only once every lag macroblocks, and wider pictures use longer
    // steps to wait and synchronise less often. A width of 120 macroblocks is 1920 samples and
    // gives 8.
    const int32_t lag = 16 * w < 640 ? 1 : 16 * w <= 1280 ? 4 : 16 * w <= 2560 ? 8 : 16;
    for (int32_t i = 0; i < w; ++i) {
        if (r > 0 && i % lag == 0) {
            std::atomic<int32_t>& above = rowProgress_[size_t(r - 1)];
            for (;;) {
                if (stop_.load(std::memory_order_acquire)) return static_cast<ns_util::rvcResult>(0xFDA7FEFE);
                const int32_t done = above.load(std::memory_order_acquire);
                // The counter holds the last finished index. For i = 8 and lag 8 it must reach 16,
                // one past the group 8 to 15, because filtering the left edge of macroblock 16
                // still changes samples of 15. Near the right end i + lag may never be reached, so
                // the final value w passes as well.
                if (done >= w || done >= i + lag) break;
                above.wait(done, std::memory_order_acquire);  // woken by the row above or by Stop
            }
            // Stop stores INT32_MAX, which also satisfies the loop's exit test, so the flag has to
            // be read again to tell a stop from real progress.
            if (stop_.load(std::memory_order_acquire)) return static_cast<ns_util::rvcResult>(0xFDA7FEFE);
        }
        FilterMb(job->luma, job->cb, job->cr, job->qpY, job->qpC, job->mbType, i, r * w + i);
        // The release store pairs with the acquire load in the row below, which makes the filtered
        // samples visible there before the new count is.
        rowProgress_[size_t(r)].store(i, std::memory_order_release);
        rowProgress_[size_t(r)].notify_all();
    }
    // Marks the whole row as done, which releases the last group of the row below.
    rowProgress_[size_t(r)].store(w, std::memory_order_release);
    rowProgress_[size_t(r)].notify_all();
    return 0;
}

}  // namespace ns_avc
