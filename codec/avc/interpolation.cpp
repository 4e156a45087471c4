/*
 * Builds prediction blocks from 8-bit reference samples: whole-sample copies, six-tap half
 * samples, averaged quarter samples and bilinear chroma. The templates and loops at the top are
 * the plain kernels, which MakePlainRow files into a table indexed by block width.
 * rvcInterPolateKernels layers the vector rows over that table, and an object picks its row once,
 * at construction, from the CPU word. LumaMc and ChromaMc then turn the fractional position into a
 * choice of kernel and call it through the row. Luma positions that need an intermediate block
 * share the object's single scratch buffer, so each call overwrites what the previous one left
 * there.
 */
#include "codec/avc/interpolation.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/interpolation_forms.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

namespace {

// The negative taps can push a filtered value outside the byte range. Samples 0, 0, 255, 255, 0, 0
// sum to 10200, and (10200 + 16) >> 5 is 319, which must become 255.
inline uint8_t Clip255(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// The six-tap sum E - 5F + 20G + 20H - 5I + J over samples p[-2 * step .. 3 * step].
template <class T>
inline int32_t Tap(const T* p, int64_t step) {
    // The weights add up to 32, hence the callers' + 16 and >> 5 after one pass and + 512 and >>
    // 10 after two. For 8-bit input the sum stays within -2550 .. 10710, so it fits the int16_t
    // intermediates, and a second pass over those fits int32_t.
    return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

// The stride counts bytes, not elements, and must be even so that each row starts on a whole
// int16_t.
inline int16_t* Row16(int16_t* base, int64_t strideBytes, int32_t row) {
    return reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(base) + row * strideBytes);
}

// Halves round up: 3 and 4 give 4. dst may be the same block as a with the same stride, because
// each sample is read before its own position is written; LumaMc relies on this.
template <int W>
void Average(const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride, uint8_t* dst, int64_t dstStride,
             int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int x = 0; x < W; ++x) dst[y * dstStride + x] = uint8_t((a[y * aStride + x] + b[y * bStride + x] + 1) >> 1);
}

// srcStride comes before dstStride here, unlike in the filter kernels, where each stride follows
// its pointer.
template <int W>
void Copy(uint8_t* dst, const uint8_t* src, int64_t srcStride, int64_t dstStride, int32_t h) {
    for (int32_t y = 0; y < h; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, W);
}

// Output x lies midway between source columns x and x + 1, so columns -2 .. w + 2 must be
// readable. dst must not overlap src, since later taps still read columns already passed.
void HalfH(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) dst[y * dstStride + x] = Clip255((Tap(src + y * srcStride + x, 1) + 16) >> 5);
}

// The same filter with the source stride as the tap step: output row y lies between source rows y
// and y + 1, and rows -2 .. h + 2 must be readable.
void HalfV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            dst[y * dstStride + x] = Clip255((Tap(src + y * srcStride + x, srcStride) + 16) >> 5);
}

// Filters horizontally into tmp, then vertically over tmp. The first pass stays unrounded and
// unclipped, so rounding happens once, at the end; rounding in between would change results. tmp
// needs h + 5 rows of w values.
void HalfHV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp, int64_t tmpStride,
            int32_t w, int32_t h) {
    // Horizontal sums of rows -2 .. h + 2; tmp row r holds block row r - 2.
    for (int32_t r = 0; r < h + 5; ++r)
        for (int32_t x = 0; x < w; ++x) Row16(tmp, tmpStride, r)[x] = int16_t(Tap(src + (r - 2) * srcStride + x, 1));
    // Tap steps in elements while tmpStride is in bytes, so 32 bytes become a step of 16.
    const int64_t step = tmpStride / int64_t(sizeof(int16_t));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            dst[y * dstStride + x] = Clip255((Tap(Row16(tmp, tmpStride, y + 2) + x, step) + 512) >> 10);
}

// Averages the centre half sample with the vertical half sample on its left (V = 0) or right (V =
// 1). Both come from one set of vertical sums, so the source is filtered vertically only once.
// Each tmp row holds w + 5 values, 21 for a width of 16.
template <int V>
void QuarterXHalfY(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp,
                   int64_t tmpStride, int32_t w, int32_t h) {
    // Vertical sums of columns -2 .. w + 2; tmp column c holds block column c - 2.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t c = 0; c < w + 5; ++c)
            Row16(tmp, tmpStride, y)[c] = int16_t(Tap(src + y * srcStride + c - 2, srcStride));
    for (int32_t y = 0; y < h; ++y) {
        // Skips the two extra left columns, so t[x] is the vertical sum at block column x and the
        // taps may reach back to t[-2].
        const int16_t* t = Row16(tmp, tmpStride, y) + 2;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t j = Clip255((Tap(t + x, 1) + 512) >> 10);
            // The single-pass sum is rounded with its own shift, then both clipped halves are
            // averaged; the raw sums differ in scale by 32 and cannot be mixed directly.
            const int32_t half = Clip255((t[x + V] + 16) >> 5);
            dst[y * dstStride + x] = uint8_t((half + j + 1) >> 1);
        }
    }
}

// The transposed counterpart of QuarterXHalfY: horizontal sums go to tmp first, and the centre
// sample is averaged with the horizontal half sample of block row y (V = 0) or y + 1 (V = 1).
template <int V>
void HalfXQuarterY(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int16_t* tmp,
                   int64_t tmpStride, int32_t w, int32_t h) {
    for (int32_t r = 0; r < h + 5; ++r)
        for (int32_t x = 0; x < w; ++x) Row16(tmp, tmpStride, r)[x] = int16_t(Tap(src + (r - 2) * srcStride + x, 1));
    const int64_t step = tmpStride / int64_t(sizeof(int16_t));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t j = Clip255((Tap(Row16(tmp, tmpStride, y + 2) + x, step) + 512) >> 10);
            // tmp row y + 2 holds block row y, so V = 1 picks the row below the centre sample.
            const int32_t half = Clip255((Row16(tmp, tmpStride, y + 2 + V)[x] + 16) >> 5);
            dst[y * dstStride + x] = uint8_t((half + j + 1) >> 1);
        }
}

// HalfHKeep and HalfHVFromKept must agree on this spacing, as no stride is passed between them. It
// also bounds the width, and the widest entry in their groups is 17.
constexpr int64_t kKeptRow = 32;  // int16 values per kept row

// Here src points three rows above the first output row: kept row r comes from source row r, and
// output row y is kept row y + 3. kept receives h + 6 rows of unrounded sums for HalfHVFromKept to
// reuse.
void HalfHKeep(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
               int16_t* kept) {
    for (int32_t r = 0; r < h + 6; ++r)
        for (int32_t x = 0; x < w; ++x) kept[r * kKeptRow + x] = int16_t(Tap(src + r * srcStride + x, 1));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) dst[y * dstStride + x] = Clip255((kept[(y + 3) * kKeptRow + x] + 16) >> 5);
}

// Must run after HalfHKeep has filled kept. Output row y uses kept rows y .. y + 5 and so lies
// half a sample above row y of HalfHKeep. With h one larger than in that call, it reads exactly
// the h + 6 rows stored.
void HalfHVFromKept(uint8_t* dst, int64_t dstStride, int32_t w, int32_t h, const int16_t* kept) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            dst[y * dstStride + x] = Clip255((Tap(kept + (y + 2) * kKeptRow + x, kKeptRow) + 512) >> 10);
}

// The weights are non-negative and add up to 8, so no clipping is needed. With xFrac 2, samples 10
// and 20 give (60 + 40 + 4) >> 3 = 13. Column w is read as well.
void ChromaH(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
             int32_t xFrac) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* s = src + y * srcStride + x;
            dst[y * dstStride + x] = uint8_t(((8 - xFrac) * s[0] + xFrac * s[1] + 4) >> 3);
        }
}

// Blends each sample with the one a row below, so row h of the source must be readable.
void ChromaV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h,
             int32_t yFrac) {
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* s = src + y * srcStride + x;
            dst[y * dstStride + x] = uint8_t(((8 - yFrac) * s[0] + yFrac * s[srcStride] + 4) >> 3);
        }
}

// Takes its four weights packed in one word, lowest byte first: current, right, below, below
// right. The unnamed fractions are there only to match the table's signature. Row h and column w
// are both read.
void ChromaHV(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w, int32_t h, int32_t,
              int32_t, uint32_t weights) {
    const int32_t a = weights & 0xff, b = (weights >> 8) & 0xff, c = (weights >> 16) & 0xff, d = weights >> 24;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* s = src + y * srcStride + x;
            dst[y * dstStride + x] = uint8_t((a * s[0] + b * s[1] + c * s[srcStride] + d * s[srcStride + 1] + 32) >> 6);
        }
}

// The plain kernels by group and width (the quarter groups by side as
// well); one routine serves the widths of a group.
constexpr rvcMcAverage AvgBlock4 = &Average<4>;
constexpr rvcMcAverage AvgBlock8 = &Average<8>;
constexpr rvcMcAverage AvgBlock16 = &Average<16>;
constexpr rvcMcCopy CopyBlock2 = &Copy<2>;
constexpr rvcMcCopy CopyBlock4 = &Copy<4>;
constexpr rvcMcCopy CopyBlock8 = &Copy<8>;
constexpr rvcMcCopy CopyBlock16 = &Copy<16>;
constexpr rvcMcHalf LumaHalfHor4 = &HalfH;
constexpr rvcMcHalf LumaHalfHor8 = &HalfH;
constexpr rvcMcHalf LumaHalfHor9 = &HalfH;
constexpr rvcMcHalf LumaHalfHor16 = &HalfH;
constexpr rvcMcHalf LumaHalfHor17 = &HalfH;
constexpr rvcMcHalf LumaHalfVer1 = &HalfV;
constexpr rvcMcHalf LumaHalfVer4 = &HalfV;
constexpr rvcMcHalf LumaHalfVer8 = &HalfV;
constexpr rvcMcHalf LumaHalfVer16 = &HalfV;
constexpr rvcMcHalfTmp LumaHalfCentre4 = &HalfHV;
constexpr rvcMcHalfTmp LumaHalfCentre8 = &HalfHV;
constexpr rvcMcHalfTmp LumaHalfCentre9 = &HalfHV;
constexpr rvcMcHalfTmp LumaHalfCentre16 = &HalfHV;
constexpr rvcMcHalfTmp LumaHalfCentre17 = &HalfHV;
constexpr rvcMcHalfKeep LumaHalfHorSave9 = &HalfHKeep;
constexpr rvcMcHalfKeep LumaHalfHorSave17 = &HalfHKeep;
constexpr rvcMcFromKept LumaHalfCentreUp9 = &HalfHVFromKept;
constexpr rvcMcFromKept LumaHalfCentreUp17 = &HalfHVFromKept;
constexpr rvcMcHalfTmp LumaQuarterCentreVer4Near = &QuarterXHalfY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer4Far = &QuarterXHalfY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer8Near = &QuarterXHalfY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer8Far = &QuarterXHalfY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer16Near = &QuarterXHalfY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreVer16Far = &QuarterXHalfY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor4Near = &HalfXQuarterY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor4Far = &HalfXQuarterY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor8Near = &HalfXQuarterY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor8Far = &HalfXQuarterY<1>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor16Near = &HalfXQuarterY<0>;
constexpr rvcMcHalfTmp LumaQuarterCentreHor16Far = &HalfXQuarterY<1>;
constexpr rvcMcChroma1 ChromaHor2 = &ChromaH;
constexpr rvcMcChroma1 ChromaHor4 = &ChromaH;
constexpr rvcMcChroma1 ChromaHor8 = &ChromaH;
constexpr rvcMcChroma1 ChromaVer2 = &ChromaV;
constexpr rvcMcChroma1 ChromaVer4 = &ChromaV;
constexpr rvcMcChroma1 ChromaVer8 = &ChromaV;
constexpr rvcMcChroma2 ChromaBoth2 = &ChromaHV;
constexpr rvcMcChroma2 ChromaBoth4 = &ChromaHV;
constexpr rvcMcChroma2 ChromaBoth8 = &ChromaHV;

// Value initialization makes every slot null, and only the supported widths are filled. The width
// is the index itself, so a width without a kernel would call through a null pointer.
rvcMcKernelRow MakePlainRow() {
    rvcMcKernelRow row{};
    row.AvgBlock[4] = AvgBlock4;
    row.AvgBlock[8] = AvgBlock8;
    row.AvgBlock[16] = AvgBlock16;
    row.CopyBlock[2] = CopyBlock2;
    row.CopyBlock[4] = CopyBlock4;
    row.CopyBlock[8] = CopyBlock8;
    row.CopyBlock[16] = CopyBlock16;
    row.LumaHalfHor[4] = LumaHalfHor4;
    row.LumaHalfHor[8] = LumaHalfHor8;
    row.LumaHalfHor[9] = LumaHalfHor9;
    row.LumaHalfHor[16] = LumaHalfHor16;
    row.LumaHalfHor[17] = LumaHalfHor17;
    row.LumaHalfVer[1] = LumaHalfVer1;
    row.LumaHalfVer[4] = LumaHalfVer4;
    row.LumaHalfVer[8] = LumaHalfVer8;
    row.LumaHalfVer[16] = LumaHalfVer16;
    row.LumaHalfCentre[4] = LumaHalfCentre4;
    row.LumaHalfCentre[8] = LumaHalfCentre8;
    row.LumaHalfCentre[9] = LumaHalfCentre9;
    row.LumaHalfCentre[16] = LumaHalfCentre16;
    row.LumaHalfCentre[17] = LumaHalfCentre17;
    row.LumaHalfHorSave[9] = LumaHalfHorSave9;
    row.LumaHalfHorSave[17] = LumaHalfHorSave17;
    row.LumaHalfCentreUp[9] = LumaHalfCentreUp9;
    row.LumaHalfCentreUp[17] = LumaHalfCentreUp17;
    // Two slots per width keep both sides adjacent: width 16 uses entries 32 and 33, the last of
    // the 34.
    row.LumaQuarterCentreVer[2 * 4 + kMcNear] = LumaQuarterCentreVer4Near;
    row.LumaQuarterCentreVer[2 * 4 + kMcFar] = LumaQuarterCentreVer4Far;
    row.LumaQuarterCentreVer[2 * 8 + kMcNear] = LumaQuarterCentreVer8Near;
    row.LumaQuarterCentreVer[2 * 8 + kMcFar] = LumaQuarterCentreVer8Far;
    row.LumaQuarterCentreVer[2 * 16 + kMcNear] = LumaQuarterCentreVer16Near;
    row.LumaQuarterCentreVer[2 * 16 + kMcFar] = LumaQuarterCentreVer16Far;
    row.LumaQuarterCentreHor[2 * 4 + kMcNear] = LumaQuarterCentreHor4Near;
    row.LumaQuarterCentreHor[2 * 4 + kMcFar] = LumaQuarterCentreHor4Far;
    row.LumaQuarterCentreHor[2 * 8 + kMcNear] = LumaQuarterCentreHor8Near;
    row.LumaQuarterCentreHor[2 * 8 + kMcFar] = LumaQuarterCentreHor8Far;
    row.LumaQuarterCentreHor[2 * 16 + kMcNear] = LumaQuarterCentreHor16Near;
    row.LumaQuarterCentreHor[2 * 16 + kMcFar] = LumaQuarterCentreHor16Far;
    row.ChromaHor[2] = ChromaHor2;
    row.ChromaHor[4] = ChromaHor4;
    row.ChromaHor[8] = ChromaHor8;
    row.ChromaVer[2] = ChromaVer2;
    row.ChromaVer[4] = ChromaVer4;
    row.ChromaVer[8] = ChromaVer8;
    row.ChromaBoth[2] = ChromaBoth2;
    row.ChromaBoth[4] = ChromaBoth4;
    row.ChromaBoth[8] = ChromaBoth8;
    return row;
}

}  // namespace

// Returns a reference to a function-local static, so it stays valid while the program runs and
// concurrent first calls build a row only once. Levels above 2 get the AVX2 row; on other
// processor families every level gets the plain row.
const rvcMcKernelRow& rvcInterPolateKernels(uint32_t level) {
    static const rvcMcKernelRow plain = MakePlainRow();
#if defined(__x86_64__)
    // Row 1 (SSE2) and row 2 (row 1 with the AVX2 kernels), each made on its
    // first use: the install routines are compiled with their instruction
    // sets' flags and must not run on a processor that lacks them.
    if (level >= 2) {
        static const rvcMcKernelRow avx2 = [] {
            // Copies the finished level 1 row first, so entries InstallAvx2 leaves alone keep
            // their SSE2 or plain kernel. The nested call initializes a different static, so it
            // does not re-enter this one.
            rvcMcKernelRow r = rvcInterPolateKernels(1);
            mc_forms::InstallAvx2(r);
            return r;
        }();
        return avx2;
    }
    if (level == 1) {
        static const rvcMcKernelRow sse2 = [] {
            rvcMcKernelRow r = MakePlainRow();
            mc_forms::InstallSse2(r);
            return r;
        }();
        return sse2;
    }
#else
    (void)level;
#endif
    return plain;
}

// AVX2 counts only together with SSE2, because row 2 is built on row 1. A word with the AVX2 bit
// alone gives level 0.
uint8_t rvcMcLevel(uint32_t cpuWord) {
    uint8_t level = 0;
    if (cpuWord & ns_util::cpuflag::sse2) {
        ++level;
        if (cpuWord & ns_util::cpuflag::avx2) ++level;
    }
    return level;
}

// Positions beyond an edge repeat the nearest edge sample. Both plane dimensions must be at least
// 1, or the clamp bounds would cross.
int32_t rvcPadReferenceBlock(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t width,
                             int32_t height, int32_t x, int32_t y, int32_t planeWidth, int32_t planeHeight) {
    // The plane's origin, reached through integers: src may lie outside the plane.
    const uint8_t* origin = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(src) -
                                                             uintptr_t(int64_t(y) * srcStride + x));
    for (int32_t j = 0; j < height; ++j) {
        // With y = -3, rows j = 0 .. 3 all read plane row 0 and j = 4 reads row 1. The sum is
        // 64-bit so that it cannot overflow near the int32_t limits.
        const int64_t py = std::clamp<int64_t>(int64_t(y) + j, 0, planeHeight - 1);
        const uint8_t* row = origin + py * srcStride;
        for (int32_t i = 0; i < width; ++i)
            dst[j * dstStride + i] = row[std::clamp<int64_t>(int64_t(x) + i, 0, planeWidth - 1)];
    }
    return 0;
}

// row_ is looked up from level_, so level_ must stay declared before it in the class. The
// constructor reports failure through result only; Create turns that into a null pointer.
rvcCInterPolate::rvcCInterPolate(uint32_t allocTag, ns_util::rvcResult* result, int32_t maxWidth, uint32_t cpuWord)
    : allocTag_(allocTag), level_(rvcMcLevel(cpuWord)), row_(&rvcInterPolateKernels(level_)) {
    if (result) *result = 0;
    // Each weight is at most 64 and fits a byte, and the four add up to 64. For xf = 2, yf = 4
    // they are 24, 8, 24, 8, packed as 0x08180818 at index 34.
    for (int yf = 0; yf < 8; ++yf)
        for (int xf = 0; xf < 8; ++xf)
            chromaWeights_[yf * 8 + xf] = uint32_t((8 - xf) * (8 - yf)) | uint32_t(xf * (8 - yf)) << 8 |
                                          uint32_t((8 - xf) * yf) << 16 | uint32_t(xf * yf) << 24;
    // Rounds up to a multiple of 16, with 16 as the minimum: 0 gives 16, 17 gives 32.
    scratchStride_ = uint32_t((std::max(maxWidth, 1) + 15) & ~15);
    // With stride S this is S rows of 2 * S + 16 bytes, exactly what the widened stride in LumaMc
    // needs for S rows. For S = 16 that is 768 bytes, which also covers the 21 rows of 32 bytes
    // used by the centre filter.
    scratch_ = static_cast<int16_t*>(ns_util::rvcAlignedMalloc(
        2 * size_t(scratchStride_) * (scratchStride_ + 8), ns_util::rvcTag(0x274, allocTag_)));
    // Two areas of 441 bytes: 21 x 21 luma fills the first, and Cr starts at the second. Since Cb
    // reuses the first, padded luma must be consumed before Cb is padded.
    padArea_ = static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(882, ns_util::rvcTag(0x275, allocTag_)));
    // If either allocation fails, both are released and cleared, so the object never keeps just
    // one buffer and the destructor cannot free one twice.
    if (!scratch_ || !padArea_) {
        ns_util::rvcAlignedFree(scratch_);
        ns_util::rvcAlignedFree(padArea_);
        scratch_ = nullptr;
        padArea_ = nullptr;
        if (result) *result = interp_error::kBufferAlloc;
    }
}

rvcCInterPolate::~rvcCInterPolate() {
    ns_util::rvcAlignedFree(scratch_);
    ns_util::rvcAlignedFree(padArea_);
}

// Works on a local result, so failure is detected even when the caller passes no result pointer.
// The caller owns the returned object.
rvcCInterPolate* rvcCInterPolate::Create(uint32_t allocTag, ns_util::rvcResult* result, int32_t maxWidth,
                                         uint32_t cpuWord) {
    ns_util::rvcResult r = 0;
    auto* p = new (std::nothrow) rvcCInterPolate(allocTag, &r, maxWidth, cpuWord);
    if (!p) {
        if (result) *result = interp_error::kObjectAlloc;
        return nullptr;
    }
    if (result) *result = r;
    // Only the low 16 bits decide failure; for kBufferAlloc they are 0xFFEF.
    if ((r & 0xffff) != 0) {
        delete p;
        return nullptr;
    }
    return p;
}

void rvcCInterPolate::AverageBlock(int32_t w, const uint8_t* a, const uint8_t* b, int64_t aStride, int64_t bStride,
                                   uint8_t* dst, int64_t dstStride, int32_t h) const {
    Row().AvgBlock[w](a, b, aStride, bStride, dst, dstStride, h);
}

// Fractions count quarter samples, 0 .. 3. Half positions come straight from one kernel, and
// quarter positions average the two nearest whole or half samples. Apart from the whole-sample
// copy, the source must be readable beyond the block, up to 2 samples before and 3 after.
int32_t rvcCInterPolate::LumaMc(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride,
                                int32_t xFrac, int32_t yFrac, uint64_t size) {
    const int32_t w = int32_t(size & 0xffffffff), h = int32_t(size >> 32);
    const rvcMcKernelRow& k = Row();
    const int64_t tmpStride = int64_t(scratchStride_) * int64_t(sizeof(int16_t));
    if (xFrac == 0 && yFrac == 0) {
        k.CopyBlock[w](dst, src, srcStride, dstStride, h);
    } else if (xFrac == 0) {
        k.LumaHalfVer[w](dst, dstStride, src, srcStride, w, h);
        // The half-sample block already in dst is averaged in place with whole samples: the same
        // row for yFrac 1, the row below for yFrac 3.
        if (yFrac != 2) AverageBlock(w, dst, src + (yFrac == 3 ? srcStride : 0), dstStride, srcStride, dst, dstStride, h);
    } else if (yFrac == 0) {
        k.LumaHalfHor[w](dst, dstStride, src, srcStride, w, h);
        if (xFrac != 2) AverageBlock(w, dst, src + (xFrac == 3 ? 1 : 0), dstStride, srcStride, dst, dstStride, h);
    } else if (xFrac == 2 && yFrac == 2) {
        k.LumaHalfCentre[w](dst, dstStride, src, srcStride, scratch_, tmpStride, w, h);
    } else if (yFrac == 2) {
        // The 16 extra bytes add eight values per row, since this kernel stores w + 5 columns. At
        // a scratch stride of 16, a row then holds 24 values, enough for the 21 needed.
        k.LumaQuarterCentreVer[2 * w + (xFrac == 3 ? 1 : 0)](dst, dstStride, src, srcStride, scratch_, tmpStride + 16,
                                                             w, h);
    } else if (xFrac == 2) {
        k.LumaQuarterCentreHor[2 * w + (yFrac == 3 ? 1 : 0)](dst, dstStride, src, srcStride, scratch_, tmpStride, w, h);
    } else {
        // Both fractions are odd here, so a horizontal and a vertical half sample are averaged.
        // The scratch area serves as plain bytes, with scratchStride_ as a byte stride. For xFrac
        // 3, yFrac 1 the horizontal half comes from the current row and the vertical half from the
        // column to the right.
        uint8_t* half = reinterpret_cast<uint8_t*>(scratch_);
        k.LumaHalfHor[w](half, scratchStride_, src + (yFrac == 3 ? srcStride : 0), srcStride, w, h);
        k.LumaHalfVer[w](dst, dstStride, src + (xFrac == 3 ? 1 : 0), srcStride, w, h);
        AverageBlock(w, dst, half, dstStride, scratchStride_, dst, dstStride, h);
    }
    return 0;
}

// Fractions count eighths, 0 .. 7. A zero fraction gets its own path, so the extra column or row
// in that direction is not read; ChromaBoth would fetch it even with zero weight.
int32_t rvcCInterPolate::ChromaMc(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride,
                                  int32_t xFrac, int32_t yFrac, uint64_t size) {
    const int32_t w = int32_t(size & 0xffffffff), h = int32_t(size >> 32);
    const rvcMcKernelRow& k = Row();
    if (xFrac == 0 && yFrac == 0)
        k.CopyBlock[w](dst, src, srcStride, dstStride, h);
    else if (yFrac == 0)
        k.ChromaHor[w](dst, dstStride, src, srcStride, w, h, xFrac);
    else if (xFrac == 0)
        k.ChromaVer[w](dst, dstStride, src, srcStride, w, h, yFrac);
    else
        k.ChromaBoth[w](dst, dstStride, src, srcStride, w, h, xFrac, yFrac, chromaWeights_[yFrac * 8 + xFrac]);
    return 0;
}

}  // namespace ns_avc
