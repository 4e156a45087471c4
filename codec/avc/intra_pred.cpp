/*
 * Predicts 4x4, 8x8 and 16x16 luma and 8x8 chroma blocks from their neighbouring samples with
 * scalar kernels, and builds the function pointer tables through which they are called. The 4x4,
 * 16x16 and chroma kernels read raw neighbours from the work buffer, while 8x8 luma first low-pass
 * filters them into a 33-byte array and predicts from that. Two small accessor structs hide this
 * difference, so one template serves both 4x4 and 8x8. The template instances form kPlainRow, and
 * each higher CPU level starts as a copy of the row below with vector kernels installed over it.
 * rvcCIntraPred derives its level once, at construction, and picks its row by it.
 */
#include "codec/avc/intra_pred.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/intra_pred_forms.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

namespace {

inline uint8_t Clip255(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }
// Rounded 1-2-1 filter: F3(10, 20, 30) = (10 + 40 + 30 + 2) >> 2 = 20. The weights sum to 4, so
// 8-bit inputs give a result within 0..255.
inline int32_t F3(int32_t a, int32_t b, int32_t c) { return (a + 2 * b + c + 2) >> 2; }
inline int32_t A2(int32_t a, int32_t b) { return (a + b + 1) >> 1; }

// Neighbour p[x, y] (x = -1 or y = -1) of a block in the work buffer.
struct WorkNeighbours {
    const uint8_t* src;
    // The stride constant is a signed 64-bit value, so y = -1 gives a proper negative offset to
    // the row above.
    int32_t operator()(int x, int y) const { return src[y * kIntraWorkStride + x]; }
};

// Neighbour p'[x, y] of an 8x8 block in the filtered reference array.
struct FilteredNeighbours {
    const uint8_t* refs;
    // Walks one continuous edge: (-1, 7) is refs[7], (-1, 0) is refs[14], the corner (-1, -1) is
    // refs[15] and (15, -1) is refs[31]. For y >= 0 the x argument is ignored, as the left column
    // is the only one stored.
    int32_t operator()(int x, int y) const { return y < 0 ? refs[16 + x] : refs[14 - y]; }
};

// The modes of the 4x4 and 8x8 blocks (N = 4 or 8), packed output.
template <int N, int Mode, class P>
void PredictNxN(uint8_t* dst, const P& p) {
    // kLog is log2 of N and serves as the DC shift. Mode is a template argument, so each instance
    // keeps just its own branch inside the pixel loop.
    constexpr int kLog = N == 4 ? 2 : 3;
    for (int y = 0; y < N; ++y) {
        for (int x = 0; x < N; ++x) {
            int32_t v = 0;
            if constexpr (Mode == 0) {
                v = p(x, -1);
            } else if constexpr (Mode == 1) {
                v = p(-1, y);
            } else if constexpr (Mode == 2 || Mode == 9 || Mode == 10) {
                int32_t sum = 0;
                for (int i = 0; i < N; ++i) {
                    if (Mode != 9) sum += p(i, -1);
                    if (Mode != 10) sum += p(-1, i);
                }
                // Two-sided DC averages 2N samples, one-sided DC N samples, each with half the
                // divisor added for rounding. For N = 4 with all top samples 100 and all left
                // samples 51, the sum is 604 and (604 + 4) >> 3 = 76.
                v = Mode == 2 ? (sum + N) >> (kLog + 1) : (sum + N / 2) >> kLog;
            } else if constexpr (Mode == 11) {
                v = 128;
            } else if constexpr (Mode == 3) {  // Diagonal_Down_Left
                // The last pixel would need p(2N, -1), one past the top-right samples, so the
                // final sample is counted three times instead. For N = 4 that is (p6 + 3 * p7 + 2)
                // >> 2.
                v = (x == N - 1 && y == N - 1) ? (p(2 * N - 2, -1) + 3 * p(2 * N - 1, -1) + 2) >> 2
                                               : F3(p(x + y, -1), p(x + y + 1, -1), p(x + y + 2, -1));
            } else if constexpr (Mode == 4) {  // Diagonal_Down_Right
                // The prediction is constant along each down-right diagonal. Pixels above the main
                // diagonal take top samples, those below it left samples, and the diagonal itself
                // is centred on the corner. One step off it, at x - y = 1, the first index is -1,
                // which is again the corner.
                if (x > y) v = F3(p(x - y - 2, -1), p(x - y - 1, -1), p(x - y, -1));
                else if (x < y) v = F3(p(-1, y - x - 2), p(-1, y - x - 1), p(-1, y - x));
                else v = F3(p(0, -1), p(-1, -1), p(-1, 0));
            } else if constexpr (Mode == 5) {  // Vertical_Right
                // z tells which edge the steep diagonal through the pixel meets. Even z >= 0 falls
                // between two top samples (A2), odd z >= 0 on one (F3), -1 on the corner, and
                // lower values run down the left column. For example x = 0, y = 2 gives z = -2 and
                // F3 of p(-1, 1), p(-1, 0) and the corner.
                const int z = 2 * x - y;
                if (z >= 0 && (z & 1) == 0) v = A2(p(x - (y >> 1) - 1, -1), p(x - (y >> 1), -1));
                else if (z >= 0) v = F3(p(x - (y >> 1) - 2, -1), p(x - (y >> 1) - 1, -1), p(x - (y >> 1), -1));
                else if (z == -1) v = F3(p(-1, 0), p(-1, -1), p(0, -1));
                else v = F3(p(-1, y - 2 * x - 1), p(-1, y - 2 * x - 2), p(-1, y - 2 * x - 3));
            } else if constexpr (Mode == 6) {  // Horizontal_Down
                // Mirror image of Vertical_Right with x and y, and so top and left, exchanged.
                const int z = 2 * y - x;
                if (z >= 0 && (z & 1) == 0) v = A2(p(-1, y - (x >> 1) - 1), p(-1, y - (x >> 1)));
                else if (z >= 0) v = F3(p(-1, y - (x >> 1) - 2), p(-1, y - (x >> 1) - 1), p(-1, y - (x >> 1)));
                else if (z == -1) v = F3(p(-1, 0), p(-1, -1), p(0, -1));
                else v = F3(p(x - 2 * y - 1, -1), p(x - 2 * y - 2, -1), p(x - 2 * y - 3, -1));
            } else if constexpr (Mode == 7) {  // Vertical_Left
                // Every second row moves one sample further along the top edge. The furthest read
                // is p(6, -1) for N = 4 and p(12, -1) for N = 8, so top-right samples are needed.
                const int i = x + (y >> 1);
                v = (y & 1) == 0 ? A2(p(i, -1), p(i + 1, -1)) : F3(p(i, -1), p(i + 1, -1), p(i + 2, -1));
            } else if constexpr (Mode == 8) {  // Horizontal_Up
                // z counts half-sample steps down the left column, which ends at row N - 1. For N
                // = 4, z up to 4 interpolates, z = 5 weights the last sample by three, and from z
                // = 6 on the last sample is repeated, so nothing below the block is read.
                const int z = x + 2 * y;
                const int i = y + (x >> 1);
                if (z < 2 * N - 3) v = (z & 1) == 0 ? A2(p(-1, i), p(-1, i + 1)) : F3(p(-1, i), p(-1, i + 1), p(-1, i + 2));
                else if (z == 2 * N - 3) v = (p(-1, N - 2) + 3 * p(-1, N - 1) + 2) >> 2;
                else v = p(-1, N - 1);
            }
            // No clipping is needed: each mode yields a sample, a rounded average of samples, or
            // 128.
            dst[y * N + x] = static_cast<uint8_t>(v);
        }
    }
}

// Takes no availability flags: modes 3 and 7 read p(4, -1) and beyond unconditionally, so the
// top-right samples must already be filled in the work buffer.
template <int Mode>
void Pred4x4(uint8_t* dst, const uint8_t* src) {
    PredictNxN<4, Mode>(dst, WorkNeighbours{src});
}

// Expects refs to hold the filtered samples its mode reads; kFilterOfMode lists the filter that
// writes them.
template <int Mode>
void Pred8x8Refs(uint8_t* dst, const uint8_t* refs) {
    PredictNxN<8, Mode>(dst, FilteredNeighbours{refs});
}

// Reference filtering of an 8x8 block: top (with top-right) and/or left, and
// the top-left sample (which needs both).
void FilterTop(uint8_t* refs, uint32_t flags, const uint8_t* src) {
    const uint8_t* top = src - kIntraWorkStride;
    // The raw samples are widened into t first, so the filter below works on one 16-entry row
    // whether or not the top-right exists.
    int32_t t[16];
    for (int x = 0; x < 8; ++x) t[x] = top[x];
    // Without kTopRight, top[7] stands in for all eight top-right samples and the buffer beyond it
    // is not read.
    for (int x = 8; x < 16; ++x) t[x] = (flags & intraflag::kTopRight) ? top[x] : top[7];
    // Without the top-left sample, t[0] takes over its weight: 1-2-1 becomes 3-1. The sample is
    // read only when its flag is set.
    refs[16] = static_cast<uint8_t>((flags & intraflag::kTopLeft) ? F3(top[-1], t[0], t[1]) : (3 * t[0] + t[1] + 2) >> 2);
    for (int x = 1; x < 15; ++x) refs[16 + x] = static_cast<uint8_t>(F3(t[x - 1], t[x], t[x + 1]));
    // The far end has no right neighbour, so t[15] takes the missing weight.
    refs[31] = static_cast<uint8_t>((t[14] + 3 * t[15] + 2) >> 2);
    // Padding entry: the scalar 8x8 kernels read no index above 31.
    refs[32] = refs[31];
}

void FilterLeft(uint8_t* refs, uint32_t flags, const uint8_t* src) {
    int32_t l[8];
    for (int y = 0; y < 8; ++y) l[y] = src[y * kIntraWorkStride - 1];
    // The corner is used only when flagged, as in FilterTop; otherwise l[0] counts three times.
    refs[14] = static_cast<uint8_t>((flags & intraflag::kTopLeft) ? F3(src[-kIntraWorkStride - 1], l[0], l[1])
                                                                 : (3 * l[0] + l[1] + 2) >> 2);
    // The index falls as y grows, so the left column is stored bottom to top and meets the corner
    // at index 15.
    for (int y = 1; y < 7; ++y) refs[14 - y] = static_cast<uint8_t>(F3(l[y - 1], l[y], l[y + 1]));
    refs[7] = static_cast<uint8_t>((l[6] + 3 * l[7] + 2) >> 2);
    // Padding entry at the lower end; the scalar 8x8 kernels stop at index 7.
    refs[6] = refs[7];
}

void FilterTopLeft(uint8_t* refs, const uint8_t* src) {
    // Takes no flags and reads the top, left and corner samples unconditionally, so all three must
    // be available for the modes that use it.
    refs[15] = static_cast<uint8_t>(F3(src[-kIntraWorkStride], src[-kIntraWorkStride - 1], src[-1]));
}

void FilterNone(uint8_t*, uint32_t, const uint8_t*) {}
void FilterTopOnly(uint8_t* refs, uint32_t flags, const uint8_t* src) { FilterTop(refs, flags, src); }
void FilterLeftOnly(uint8_t* refs, uint32_t flags, const uint8_t* src) { FilterLeft(refs, flags, src); }
// The order of the two calls does not matter: both read raw samples from src, and they write
// separate ranges, 6..14 and 16..32.
void FilterLeftTop(uint8_t* refs, uint32_t flags, const uint8_t* src) {
    FilterLeft(refs, flags, src);
    FilterTop(refs, flags, src);
}
void FilterAll(uint8_t* refs, uint32_t flags, const uint8_t* src) {
    FilterLeftTop(refs, flags, src);
    FilterTopLeft(refs, src);
}

// Which filtering each 8x8 mode needs.
constexpr rvcIntraFilterKernel kFilterOfMode[12] = {
    &FilterTopOnly, &FilterLeftOnly, &FilterLeftTop, &FilterTopOnly, &FilterAll,     &FilterAll,
    &FilterAll,     &FilterTopOnly,  &FilterLeftOnly, &FilterLeftOnly, &FilterTopOnly, &FilterNone};

template <int Mode>
void Pred8x8(uint8_t* dst, uint8_t* /*scratch*/, uint32_t flags, const uint8_t* src) {
    // Several filters fill just one side of this array; the matching mode reads only entries its
    // filter has written. Keeping it on the stack lets calls run concurrently.
    uint8_t refs[33] = {};
    kFilterOfMode[Mode](refs, flags, src);
    Pred8x8Refs<Mode>(dst, refs);
}

// 16x16 luma (N = 16) and 8x8 chroma (N = 8) into rows of `stride` bytes.
// Luma modes: 0 V, 1 H, 2 DC, 3 plane, 4 DC left, 5 DC top, 6 128.
template <int Mode>
void Pred16(uint8_t* dst, int64_t stride, const uint8_t* src) {
    // The output may have any row stride, but the neighbours are still read from the work buffer
    // at its fixed stride.
    const WorkNeighbours p{src};
    // Mode 6 has no neighbours to average and keeps this mid-grey value.
    int32_t dc = 128;
    if constexpr (Mode == 2 || Mode == 4 || Mode == 5) {
        int32_t sum = 0;
        for (int i = 0; i < 16; ++i) {
            if (Mode != 4) sum += p(i, -1);
            if (Mode != 5) sum += p(-1, i);
        }
        // 32 samples for two-sided DC, 16 for one side, each rounded to nearest.
        dc = Mode == 2 ? (sum + 16) >> 5 : (sum + 8) >> 4;
    }
    int32_t b = 0, c = 0, a = 0;
    if constexpr (Mode == 3) {
        int32_t h = 0, v = 0;
        for (int i = 0; i < 8; ++i) {
            // At i = 7 the second term is p(-1, -1), so plane mode needs the corner as well as
            // both edges.
            h += (i + 1) * (p(8 + i, -1) - p(6 - i, -1));
            v += (i + 1) * (p(-1, 8 + i) - p(-1, 6 - i));
        }
        // b and c are slopes in 1/32 sample per pixel. With corner 100 and a top row rising by 4
        // per column (104, 108, ...), h = 8 * 204 = 1632 and b = (8160 + 32) >> 6 = 128, which is
        // 4 per column.
        b = (5 * h + 32) >> 6;
        c = (5 * v + 32) >> 6;
        a = 16 * (p(-1, 15) + p(15, -1));
    }
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            int32_t s = dc;
            if constexpr (Mode == 0) s = p(x, -1);
            if constexpr (Mode == 1) s = p(-1, y);
            // The gradient is anchored at (7, 7). Continuing the example with a flat left column
            // of 100, a = 16 * (100 + 164) = 4224, so x = 15 gives (4224 + 1024 + 16) >> 5 = 164,
            // equal to the top sample there. Clipping is required because slopes in both
            // directions can add up beyond 0..255.
            if constexpr (Mode == 3) s = Clip255((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
            dst[y * stride + x] = static_cast<uint8_t>(s);
        }
}

// Chroma modes: 0 DC, 1 H, 2 V, 3 plane, 4 DC left, 5 DC top, 6 128.
template <int Mode>
void PredChroma(uint8_t* dst, int64_t stride, const uint8_t* src) {
    const WorkNeighbours p{src};
    // DC is worked out separately for each 4x4 quadrant; mode 6 keeps the initial 128 in all four.
    int32_t q[2][2] = {{128, 128}, {128, 128}};  // [row half][column half]
    if constexpr (Mode == 0 || Mode == 4 || Mode == 5) {
        int32_t top[2] = {0, 0}, left[2] = {0, 0};
        for (int i = 0; i < 4; ++i) {
            top[0] += p(i, -1);
            top[1] += p(4 + i, -1);
            left[0] += p(-1, i);
            left[1] += p(-1, 4 + i);
        }
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 2; ++k) {
                if (Mode == 4) q[r][k] = (left[r] + 2) >> 2;
                else if (Mode == 5) q[r][k] = (top[k] + 2) >> 2;
                else if (r == k) q[r][k] = (top[k] + left[r] + 4) >> 3;
                else if (r == 0) q[r][k] = (top[k] + 2) >> 2;  // top-right: its top samples
                else q[r][k] = (left[r] + 2) >> 2;            // bottom-left: its left samples
            }
    }
    int32_t a = 0, b = 0, c = 0;
    if constexpr (Mode == 3) {
        int32_t h = 0, v = 0;
        for (int i = 0; i < 4; ++i) {
            // At i = 3 the second term is the corner sample, which plane mode therefore needs.
            h += (i + 1) * (p(4 + i, -1) - p(2 - i, -1));
            v += (i + 1) * (p(-1, 4 + i) - p(-1, 2 - i));
        }
        // Same 1/32 units as the 16x16 plane, scaled for the shorter edge: a ramp of 4 per column
        // gives h = 8 * 30 = 240 and b = (4080 + 16) >> 5 = 128.
        b = (17 * h + 16) >> 5;
        c = (17 * v + 16) >> 5;
        a = 16 * (p(-1, 7) + p(7, -1));
    }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            int32_t s = q[y >> 2][x >> 2];
            if constexpr (Mode == 1) s = p(-1, y);
            if constexpr (Mode == 2) s = p(x, -1);
            if constexpr (Mode == 3) s = Clip255((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
            dst[y * stride + x] = static_cast<uint8_t>(s);
        }
}

// Packed output is the strided kernel with the stride set to the block width, so both forms give
// identical samples.
template <int Mode>
void Pred16Packed(uint8_t* dst, const uint8_t* src) {
    Pred16<Mode>(dst, 16, src);
}
template <int Mode>
void PredChromaPacked(uint8_t* dst, const uint8_t* src) {
    PredChroma<Mode>(dst, 8, src);
}

// The plain kernels by name, in position order (positions 0-68).
constexpr rvcIntraPackedKernel Pred4x4V = &Pred4x4<0>;
constexpr rvcIntraPackedKernel Pred4x4H = &Pred4x4<1>;
constexpr rvcIntraPackedKernel Pred4x4DC = &Pred4x4<2>;
constexpr rvcIntraPackedKernel Pred4x4DDL = &Pred4x4<3>;
constexpr rvcIntraPackedKernel Pred4x4DDR = &Pred4x4<4>;
constexpr rvcIntraPackedKernel Pred4x4VR = &Pred4x4<5>;
constexpr rvcIntraPackedKernel Pred4x4HD = &Pred4x4<6>;
constexpr rvcIntraPackedKernel Pred4x4VL = &Pred4x4<7>;
constexpr rvcIntraPackedKernel Pred4x4HU = &Pred4x4<8>;
constexpr rvcIntraPackedKernel Pred4x4DCLeft = &Pred4x4<9>;
constexpr rvcIntraPackedKernel Pred4x4DCTop = &Pred4x4<10>;
constexpr rvcIntraPackedKernel Pred4x4DC128 = &Pred4x4<11>;
// The Edge kernels predict from an already filtered array; the Pred8x8 kernels without Edge in
// their name filter for themselves.
constexpr rvcIntraRefsKernel Pred8x8EdgeV = &Pred8x8Refs<0>;
constexpr rvcIntraRefsKernel Pred8x8EdgeH = &Pred8x8Refs<1>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDC = &Pred8x8Refs<2>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDDL = &Pred8x8Refs<3>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDDR = &Pred8x8Refs<4>;
constexpr rvcIntraRefsKernel Pred8x8EdgeVR = &Pred8x8Refs<5>;
constexpr rvcIntraRefsKernel Pred8x8EdgeHD = &Pred8x8Refs<6>;
constexpr rvcIntraRefsKernel Pred8x8EdgeVL = &Pred8x8Refs<7>;
constexpr rvcIntraRefsKernel Pred8x8EdgeHU = &Pred8x8Refs<8>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDCLeft = &Pred8x8Refs<9>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDCTop = &Pred8x8Refs<10>;
constexpr rvcIntraRefsKernel Pred8x8EdgeDC128 = &Pred8x8Refs<11>;
constexpr rvcIntraPackedKernel Pred16x16BlkV = &Pred16Packed<0>;
constexpr rvcIntraPackedKernel Pred16x16BlkH = &Pred16Packed<1>;
constexpr rvcIntraPackedKernel Pred16x16BlkDC = &Pred16Packed<2>;
constexpr rvcIntraPackedKernel Pred16x16BlkPlane = &Pred16Packed<3>;
constexpr rvcIntraPackedKernel Pred16x16BlkDCLeft = &Pred16Packed<4>;
constexpr rvcIntraPackedKernel Pred16x16BlkDCTop = &Pred16Packed<5>;
constexpr rvcIntraPackedKernel Pred16x16BlkDC128 = &Pred16Packed<6>;
constexpr rvcIntraPackedKernel PredChromaBlkDC = &PredChromaPacked<0>;
constexpr rvcIntraPackedKernel PredChromaBlkH = &PredChromaPacked<1>;
constexpr rvcIntraPackedKernel PredChromaBlkV = &PredChromaPacked<2>;
constexpr rvcIntraPackedKernel PredChromaBlkPlane = &PredChromaPacked<3>;
constexpr rvcIntraPackedKernel PredChromaBlkDCLeft = &PredChromaPacked<4>;
constexpr rvcIntraPackedKernel PredChromaBlkDCTop = &PredChromaPacked<5>;
constexpr rvcIntraPackedKernel PredChromaBlkDC128 = &PredChromaPacked<6>;
constexpr rvcIntraStridedKernel Pred16x16V = &Pred16<0>;
constexpr rvcIntraStridedKernel Pred16x16H = &Pred16<1>;
constexpr rvcIntraStridedKernel Pred16x16DC = &Pred16<2>;
constexpr rvcIntraStridedKernel Pred16x16Plane = &Pred16<3>;
constexpr rvcIntraStridedKernel Pred16x16DCLeft = &Pred16<4>;
constexpr rvcIntraStridedKernel Pred16x16DCTop = &Pred16<5>;
constexpr rvcIntraStridedKernel Pred16x16DC128 = &Pred16<6>;
constexpr rvcIntraStridedKernel PredChromaDC = &PredChroma<0>;
constexpr rvcIntraStridedKernel PredChromaH = &PredChroma<1>;
constexpr rvcIntraStridedKernel PredChromaV = &PredChroma<2>;
constexpr rvcIntraStridedKernel PredChromaPlane = &PredChroma<3>;
constexpr rvcIntraStridedKernel PredChromaDCLeft = &PredChroma<4>;
constexpr rvcIntraStridedKernel PredChromaDCTop = &PredChroma<5>;
constexpr rvcIntraStridedKernel PredChromaDC128 = &PredChroma<6>;
constexpr rvcIntra8x8Kernel Pred8x8V = &Pred8x8<0>;
constexpr rvcIntra8x8Kernel Pred8x8H = &Pred8x8<1>;
constexpr rvcIntra8x8Kernel Pred8x8DC = &Pred8x8<2>;
constexpr rvcIntra8x8Kernel Pred8x8DDL = &Pred8x8<3>;
constexpr rvcIntra8x8Kernel Pred8x8DDR = &Pred8x8<4>;
constexpr rvcIntra8x8Kernel Pred8x8VR = &Pred8x8<5>;
constexpr rvcIntra8x8Kernel Pred8x8HD = &Pred8x8<6>;
constexpr rvcIntra8x8Kernel Pred8x8VL = &Pred8x8<7>;
constexpr rvcIntra8x8Kernel Pred8x8HU = &Pred8x8<8>;
constexpr rvcIntra8x8Kernel Pred8x8DCLeft = &Pred8x8<9>;
constexpr rvcIntra8x8Kernel Pred8x8DCTop = &Pred8x8<10>;
constexpr rvcIntra8x8Kernel Pred8x8DC128 = &Pred8x8<11>;
// The order of these five is the `kind` argument of FilterRefs8x8, not a prediction mode: modes 4
// to 6, for example, need kind 4.
constexpr rvcIntraFilterKernel FilterEdge8x8None = &FilterNone;
constexpr rvcIntraFilterKernel FilterEdge8x8Top = &FilterTopOnly;
constexpr rvcIntraFilterKernel FilterEdge8x8Left = &FilterLeftOnly;
constexpr rvcIntraFilterKernel FilterEdge8x8Both = &FilterLeftTop;
constexpr rvcIntraFilterKernel FilterEdge8x8BothCorner = &FilterAll;

// Initialised by position, so the order must follow the struct's fields and the mode numbers.
// Groups of the same type and size, such as Pred16x16Blk and PredChromaBlk, could be swapped
// without a compile error.
constexpr rvcIntraKernelRow kPlainRow = {
    {Pred4x4V, Pred4x4H, Pred4x4DC, Pred4x4DDL, Pred4x4DDR, Pred4x4VR, Pred4x4HD, Pred4x4VL, Pred4x4HU, Pred4x4DCLeft,
     Pred4x4DCTop, Pred4x4DC128},
    {Pred8x8EdgeV, Pred8x8EdgeH, Pred8x8EdgeDC, Pred8x8EdgeDDL, Pred8x8EdgeDDR, Pred8x8EdgeVR, Pred8x8EdgeHD,
     Pred8x8EdgeVL, Pred8x8EdgeHU, Pred8x8EdgeDCLeft, Pred8x8EdgeDCTop, Pred8x8EdgeDC128},
    {Pred16x16BlkV, Pred16x16BlkH, Pred16x16BlkDC, Pred16x16BlkPlane, Pred16x16BlkDCLeft, Pred16x16BlkDCTop,
     Pred16x16BlkDC128},
    {PredChromaBlkDC, PredChromaBlkH, PredChromaBlkV, PredChromaBlkPlane, PredChromaBlkDCLeft, PredChromaBlkDCTop,
     PredChromaBlkDC128},
    {Pred16x16V, Pred16x16H, Pred16x16DC, Pred16x16Plane, Pred16x16DCLeft, Pred16x16DCTop, Pred16x16DC128},
    {PredChromaDC, PredChromaH, PredChromaV, PredChromaPlane, PredChromaDCLeft, PredChromaDCTop, PredChromaDC128},
    {Pred8x8V, Pred8x8H, Pred8x8DC, Pred8x8DDL, Pred8x8DDR, Pred8x8VR, Pred8x8HD, Pred8x8VL, Pred8x8HU, Pred8x8DCLeft,
     Pred8x8DCTop, Pred8x8DC128},
    {FilterEdge8x8None, FilterEdge8x8Top, FilterEdge8x8Left, FilterEdge8x8Both, FilterEdge8x8BothCorner},
};

}  // namespace

// Returns a reference to a row with static storage, so callers need not copy it. Counts of 3 and
// above share the AVX2 row; builds for other processors get the plain row for every count.
const rvcIntraKernelRow& rvc_intra_level_table(uint32_t isaLevelCount) {
#if defined(__x86_64__)
    // Row 1 SSE2, row 2 row 1 with the SSSE3 forms, row 3 row 2 with the AVX2
    // forms. Each row is made on its first use: the install routines are
    // compiled with their instruction sets' flags and must not run on a
    // processor that lacks them.
    if (isaLevelCount >= 3) {
        static const rvcIntraKernelRow avx2 = [] {
            // The nested call asks for a lower level and so initialises a different static;
            // re-entering this one during its own initialisation would be undefined. The first use
            // of level 3 thus builds levels 1 and 2 as well.
            rvcIntraKernelRow r = rvc_intra_level_table(2);
            intra_forms::InstallAvx2(r);
            return r;
        }();
        return avx2;
    }
    if (isaLevelCount == 2) {
        static const rvcIntraKernelRow ssse3 = [] {
            rvcIntraKernelRow r = rvc_intra_level_table(1);
            // Overwrites only the slots that have an SSSE3 form; the rest keep the kernels of row
            // 1.
            intra_forms::InstallSsse3(r);
            return r;
        }();
        return ssse3;
    }
    if (isaLevelCount == 1) {
        static const rvcIntraKernelRow sse2 = [] {
            // Starting from a full plain row means a slot without an SSE2 form still holds a
            // callable kernel.
            rvcIntraKernelRow r = kPlainRow;
            intra_forms::InstallSse2(r);
            intra_forms::InstallDirectionalSse2(r);
            return r;
        }();
        return sse2;
    }
#else
    (void)isaLevelCount;
#endif
    return kPlainRow;
}

uint8_t rvcIntraLevel(uint32_t cpuFlags) {
    // Levels counted in order (SSSE3 only with SSE2, AVX2 only with SSSE3), so
    // that a word never reaches a row whose instructions it lacks.
    if (!(cpuFlags & ns_util::cpuflag::sse2)) return 0;
    // Stops at the first missing set, so a word with SSE2 and AVX2 but no SSSE3 gives level 1.
    if (!(cpuFlags & ns_util::cpuflag::ssse3)) return 1;
    return (cpuFlags & ns_util::cpuflag::avx2) ? 3 : 2;
}

rvcCIntraPred::rvcCIntraPred(uint32_t allocTag, uint32_t cpuFlags)
    : allocTag_(allocTag), isaLevelCount_(rvcIntraLevel(cpuFlags)) {
    // Assigned in the body because kernels_ is declared before isaLevelCount_: a member
    // initialiser would run before the level is set. This copy is what kernels() returns; the
    // Predict calls look up the shared row through Row() instead.
    kernels_ = rvc_intra_level_table(isaLevelCount_);
    filterScratch_ = static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(64, ns_util::rvcTag(0x18e, allocTag_)));
}

// The scratch buffer belongs to this object alone; copying is deleted, so it is freed once.
rvcCIntraPred::~rvcCIntraPred() { ns_util::rvcAlignedFree(filterScratch_); }

// Returns null when memory for the object itself cannot be obtained. The caller owns the result
// and must delete it.
rvcCIntraPred* rvcCIntraPred::Create(uint32_t allocTag, uint32_t cpuFlags) {
    return new (std::nothrow) rvcCIntraPred(allocTag, cpuFlags);
}

int rvcIntraDc4x4Slot(uint32_t mask) {
    static constexpr int kSlot[4] = {11, 10, 9, 2};
    // The mask drops the corner and top-right bits, so a whole IntraAvail value may be passed:
    // 0x31 (top, top-left, top-right) gives index 1 and slot 10, DC from the top only.
    return kSlot[mask & 3];
}
int rvcIntraDc16x16Mode(uint32_t mask) {
    static constexpr int kMode[4] = {6, 5, 4, 2};
    return kMode[mask & 3];
}
int rvcIntraDcChromaMode(uint32_t mask) {
    // Differs from the 16x16 table only in the last entry, since two-sided DC is mode 0 for
    // chroma; 2 would select vertical prediction here.
    static constexpr int kMode[4] = {6, 5, 4, 0};
    return kMode[mask & 3];
}

}  // namespace ns_avc
