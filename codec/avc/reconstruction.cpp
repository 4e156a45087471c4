/*
 * Rebuilds H.264 blocks by scaling quantised levels, inverse transforming them and adding the
 * result to a prediction. Compile-time tables hold flat scales and shortcut data for lone
 * coefficients, and a kernel row chosen from the CPU flags supplies plain, SSE2 or AVX2 routines.
 * The class walks from macroblock to quadrant to block and picks a route by the number of levels.
 * Per-block methods work on current_, which must be set first; DC transforms go through the shared
 * dcOut_ and must run before AC work. Levels are mostly scaled in place. Screen content skips the
 * transform.
 */
#include "codec/avc/reconstruction.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "codec/avc/reconstruction_forms.h"
#include "codec/avc/reconstruction_qm.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/aligned_memory.h"

namespace ns_avc {

namespace {

inline uint8_t Clip255(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// normAdjust of the 4x4 transform by position class (both even, both odd, mixed).
constexpr int32_t kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr int32_t kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                  {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// k splits into its two frequencies, and the three classes are symmetric in them, so transposed
// storage makes no difference. k = 5 is (1, 1), both odd, so with m = 0 it gives 16; k = 1 is
// mixed and gives 13.
constexpr int32_t Norm4(int m, int k) {
    const int x = k >> 2, y = k & 3;
    if ((x & 1) == 0 && (y & 1) == 0) return kNorm4[m][0];
    if ((x & 1) == 1 && (y & 1) == 1) return kNorm4[m][1];
    return kNorm4[m][2];
}

// The tests sort the two frequencies by their remainder mod 4. With m = 0, k = 0 gives 20, k = 9
// (1, 1) gives 18, k = 18 (2, 2) gives 32 and k = 1 (0, 1) gives 19. What is left for the final
// return is one odd frequency paired with one that is 2 mod 4, such as k = 10, which gives 24.
constexpr int32_t Norm8(int m, int k) {
    const int i = k >> 3, j = k & 7;
    if (i % 4 == 0 && j % 4 == 0) return kNorm8[m][0];
    if (i % 2 == 1 && j % 2 == 1) return kNorm8[m][1];
    if (i % 4 == 2 && j % 4 == 2) return kNorm8[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return kNorm8[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return kNorm8[m][4];
    return kNorm8[m][5];
}

// Scales for qp 0 to 51 with the shift by qp / 6 built in, so a kernel needs one multiplication
// per level. The largest entry is 45 << 8 = 11520, so uint16_t holds them.
struct Tables {
    uint16_t flat4[52][16];
    uint16_t flat8[52][64];
    uint16_t lumaDc[52];
    uint16_t chromaDc[52];
    uint16_t sc[52];
};

// For qp = 28, m is 4 and q is 4: flat4 at position 0 is 16 << 4 = 256, lumaDc is 256 >> 2 = 64,
// chromaDc is 16 << 3 = 128 and sc is 20 << 4 = 320.
constexpr Tables MakeTables() {
    Tables t{};
    constexpr int32_t kSc[6] = {13, 14, 16, 18, 20, 22};
    for (int qp = 0; qp < 52; ++qp) {
        const int m = qp % 6, q = qp / 6;
        for (int k = 0; k < 16; ++k) t.flat4[qp][k] = static_cast<uint16_t>(Norm4(m, k) << q);
        for (int k = 0; k < 64; ++k) t.flat8[qp][k] = static_cast<uint16_t>(Norm8(m, k) << q);
        const int32_t dc = kNorm4[m][0] << q;
        // Up to qp 8 the division by 4 is left to the kernel, which rounds; at qp 8 the scale is
        // 26. From 9 on it is exact, as in 28 >> 2 = 7. LumaDcScaled uses the same limit and must
        // change with it.
        t.lumaDc[qp] = static_cast<uint16_t>(qp <= 8 ? dc : dc >> 2);
        // The same split for the halving of chroma DC: below 6 the kernel shifts right by 1, from
        // 6 on the table already holds the half. This also keeps q - 1 from going negative.
        // ChromaDcScaled tests the same limit.
        t.chromaDc[qp] = static_cast<uint16_t>(qp < 6 ? kNorm4[qp][0] : kNorm4[m][0] << (q - 1));
        t.sc[qp] = static_cast<uint16_t>(kSc[m] << q);
    }
    return t;
}

constexpr Tables kTables = MakeTables();

// The one-dimensional inverse transform of a single value v at frequency u,
// output t.
constexpr int32_t Single1d(int32_t u, int32_t v, int32_t t) {
    switch (u) {
        case 0: return v;
        // Odd frequencies halve v with a floor shift before negating: for v = 5, -(v >> 1) is -2
        // while (-v) >> 1 would be -3. The correction table exists for this gap.
        case 1: {
            const int32_t o[4] = {v, v >> 1, -(v >> 1), -v};
            return o[t];
        }
        case 2: {
            const int32_t o[4] = {v, -v, -v, v};
            return o[t];
        }
        default: {
            const int32_t o[4] = {v >> 1, -v, v, -(v >> 1)};
            return o[t];
        }
    }
}
// Output k = 4r + c of the 4x4 transform of d at storage position p: rows
// first (frequency fx along the columns), then columns (fy along the rows).
constexpr int32_t SingleLevelOutput(int32_t p, int32_t k, int32_t d) {
    // p >> 2 is the horizontal frequency and p & 3 the vertical one, since levels are stored
    // column by column. For p = 4 and d = 64 each output row is 64, 32, -32, -64.
    return Single1d(p & 3, Single1d(p >> 2, d, k & 3), k >> 2);
}
// The low bits of a scaled level that halving can drop: none when both frequencies are even, bit 0
// when one is odd, bits 0 and 1 when both are.
constexpr int32_t kSingleMask[16] = {0, 1, 0, 1, 1, 3, 1, 3, 0, 1, 0, 1, 1, 3, 1, 3};

struct SingleLevelTables {
    int16_t signs[2][16][16];  // [0] sign rows (0 or -1), [1] their negation (0 or 1)
    int16_t shifts[16][16];
    int16_t corrections[16][4][16];  // by h; row 0 unused
};

constexpr SingleLevelTables MakeSingleLevelTables() {
    SingleLevelTables t{};
    for (int p = 0; p < 16; ++p)
        for (int k = 0; k < 16; ++k) {
            // A large multiple of 4 shows the sign and the shift exactly.
            const int32_t g = SingleLevelOutput(p, k, 1024);
            const bool negative = g < 0;
            const int32_t mag = negative ? -g : g;
            // With 1024 as input the output magnitude is 1024, 512 or 256, which reads directly as
            // a shift of 0, 1 or 2.
            const int shift = mag == 1024 ? 0 : mag == 512 ? 1 : 2;
            t.signs[0][p][k] = negative ? -1 : 0;
            t.signs[1][p][k] = negative ? 1 : 0;
            t.shifts[p][k] = static_cast<int16_t>(shift);
            for (int h = 1; h < 4; ++h) {
                // 64 is a multiple of 4, so 64 + h stands for any level with low bits h. For p =
                // 4, k = 2 and h = 1 the true output is -(65 >> 1) = -32, while -65 >> 1 is -33,
                // so the correction is 1.
                const int32_t d = 64 + h;
                t.corrections[p][h][k] =
                    static_cast<int16_t>(SingleLevelOutput(p, k, d) - ((negative ? -d : d) >> shift));
            }
        }
    return t;
}

constexpr SingleLevelTables kSingle = MakeSingleLevelTables();

// Quadrant and block offsets (H.264 block order) in samples.
inline int64_t QuadOffset(int32_t q, int64_t stride) { return 8 * (q & 1) + 8 * (q >> 1) * stride; }
inline int64_t SubOffset(int32_t i, int64_t stride) { return 4 * (i & 1) + 4 * (i >> 1) * stride; }

// A quadrant is done as a batch when two or more of its blocks have more
// than one level (and its four blocks' levels lie in one array, as the batch
// kernels read them).
bool IsBatch(const rvcCoeffBlock* q) {
    // Blocks with counts 2, 0, 5, 1 go as a batch (n = 2); 9, 1, 1, 1 do not (n = 1), so the lone
    // levels keep their shorter routes. Failing the layout test is no error, it just sends the
    // blocks one by one.
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        if (q[i].coeffs != q[0].coeffs + 16 * i) return false;
        n += q[i].numCoeffs > 1 ? 1 : 0;
    }
    return n >= 2;
}

}  // namespace

// These accessors index the tables without a range check, so qp must be 0 to 51. The pointers lead
// into static storage that callers must not free.
const uint16_t* rvcFlatScale4x4(int32_t qp) { return kTables.flat4[qp]; }
const uint16_t* rvcFlatScale8x8(int32_t qp) { return kTables.flat8[qp]; }
uint16_t rvcLumaDcScale(int32_t qp) { return kTables.lumaDc[qp]; }
uint16_t rvcChromaDcScale(int32_t qp) { return kTables.chromaDc[qp]; }
uint16_t rvcScResidualScale(int32_t qp) { return kTables.sc[qp]; }
const int16_t* rvcSingleLevelSigns(int32_t p) { return kSingle.signs[0][p]; }
const int16_t* rvcSingleLevelShifts(int32_t p) { return kSingle.shifts[p]; }
const int16_t* rvcSingleLevelCorrections(int32_t p, int32_t h) { return kSingle.corrections[p][h]; }
int32_t rvcSingleLevelMask(int32_t p) { return kSingleMask[p]; }

// ---------------------------------------------------------------- kernels

namespace recon_kernels {

void Copy(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t n) {
    for (int32_t y = 0; y < n; ++y) std::memmove(dst + y * dstStride, src + y * srcStride, size_t(n));
}

// value is already rounded to sample scale. The sum is made in int32_t and clipped, so 250 + 10
// gives 255. In-place use works, since a prediction sample is read before the same position is
// written.
void AddConstant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value,
                 int32_t n) {
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) dst[y * dstStride + x] = Clip255(pred[y * predStride + x] + value);
}

void AddDc4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value) {
    AddConstant(dst, dstStride, pred, predStride, value, 4);
}

void AddDc8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value) {
    AddConstant(dst, dstStride, pred, predStride, value, 8);
}

// values are in block order, left to right and then down, so values[2] goes to the lower left 4x4
// block.
void AddQuadDc8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int32_t* values) {
    for (int32_t i = 0; i < 4; ++i)
        AddConstant(dst + 4 * (i & 1) + 4 * (i >> 1) * dstStride, dstStride,
                    pred + 4 * (i & 1) + 4 * (i >> 1) * predStride, predStride, values[i], 4);
}

// levels[4 * x + y] holds horizontal frequency x of row y. Rows go first, then columns; the
// halvings drop bits, so swapping the passes could change results. Rounding by 32 and >> 6 comes
// once at the end: a lone levels[0] = 64 yields (64 + 32) >> 6 = 1 for all 16 samples.
void IdctAdd4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    int32_t f[4][4];  // [row][column]
    for (int r = 0; r < 4; ++r) {  // each row: the horizontal frequencies of row r
        const int32_t d0 = levels[0 + r], d1 = levels[4 + r], d2 = levels[8 + r], d3 = levels[12 + r];
        const int32_t e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
        f[r][0] = e0 + e3;
        f[r][1] = e1 + e2;
        f[r][2] = e1 - e2;
        f[r][3] = e0 - e3;
    }
    for (int c = 0; c < 4; ++c) {
        const int32_t g0 = f[0][c], g1 = f[1][c], g2 = f[2][c], g3 = f[3][c];
        const int32_t e0 = g0 + g2, e1 = g0 - g2, e2 = (g1 >> 1) - g3, e3 = g1 + (g3 >> 1);
        const int32_t h[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
        for (int r = 0; r < 4; ++r) dst[r * dstStride + c] = Clip255(pred[r * predStride + c] + ((h[r] + 32) >> 6));
    }
}

namespace {
// Eight-point butterfly: a0, a2, a4 and a6 come from the even frequencies, a1, a3, a5 and a7 from
// the odd ones. Outputs t and 7 - t are the sum and difference of one even and one odd part, as in
// out[0] = b0 + b7 and out[7] = b0 - b7.
void Idct8(const int32_t* d, int32_t* out) {
    const int32_t a0 = d[0] + d[4], a4 = d[0] - d[4];
    const int32_t a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
    const int32_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    const int32_t a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
    const int32_t a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    const int32_t a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
    const int32_t a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    const int32_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    out[0] = b0 + b7;
    out[1] = b2 + b5;
    out[2] = b4 + b3;
    out[3] = b6 + b1;
    out[4] = b6 - b1;
    out[5] = b4 - b3;
    out[6] = b2 - b5;
    out[7] = b0 - b7;
}
}  // namespace

// Same pass order and final rounding as the 4x4 form, with levels[8 * x + r] holding horizontal
// frequency x of row r. Levels must arrive already scaled.
void IdctAdd8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, const int16_t* levels) {
    int32_t f[8][8];
    for (int r = 0; r < 8; ++r) {
        int32_t d[8];
        for (int x = 0; x < 8; ++x) d[x] = levels[8 * x + r];
        Idct8(d, f[r]);
    }
    for (int c = 0; c < 8; ++c) {
        int32_t g[8], h[8];
        for (int r = 0; r < 8; ++r) g[r] = f[r][c];
        Idct8(g, h);
        for (int r = 0; r < 8; ++r) dst[r * dstStride + c] = Clip255(pred[r * predStride + c] + ((h[r] + 32) >> 6));
    }
}

// values is in raster order, 4 * r + c, unlike the column order of the transform kernels, and is
// added without rounding or shift.
void AddResidual4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                    const int16_t* values) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) dst[r * dstStride + c] = Clip255(pred[r * predStride + c] + values[4 * r + c]);
}

// The flat rows already include the shift by qp / 6. The product is narrowed to 16 bits, so it
// must fit int16_t to keep its value.
void Dequant4x4(int16_t* levels, const uint16_t* row) {
    for (int k = 0; k < 16; ++k) levels[k] = static_cast<int16_t>(levels[k] * int32_t(row[k]));
}

// flat8 carries a factor of 4 over the transform's input scale, removed here with rounding: level
// 3 with scale 18 gives (54 + 2) >> 2 = 14.
void Dequant8x8(int16_t* levels, const uint16_t* row) {
    for (int k = 0; k < 64; ++k) levels[k] = static_cast<int16_t>((levels[k] * int32_t(row[k]) + 2) >> 2);
}

// range picks how the product is brought to transform scale: 0 divides by 16 with rounding, 1
// leaves it, other values multiply by 16. For x = 320 that gives 20, 320 and 5120. The left shift
// goes through uint32_t because shifting a negative int is undefined before C++20.
void DequantQm4x4ByRange(int16_t* levels, const uint16_t* row, int32_t range) {
    for (int k = 0; k < 16; ++k) {
        const int32_t x = levels[k] * int32_t(row[k]);
        levels[k] = static_cast<int16_t>(range == 0 ? (x + 8) >> 4 : range == 1 ? x : int32_t(uint32_t(x) << 4));
    }
}

// The ranges divide by 64, by 8 or not at all, the first two with rounding: x = 320 gives 5, 40
// and 320. Range 2 means no shift here, while in the 4x4 form it means << 4.
void DequantQm8x8ByRange(int16_t* levels, const uint16_t* row, int32_t range) {
    for (int k = 0; k < 64; ++k) {
        const int32_t x = levels[k] * int32_t(row[k]);
        levels[k] = static_cast<int16_t>(range == 0 ? (x + 32) >> 6 : range == 1 ? (x + 4) >> 3 : x);
    }
}

// Rounded division by 16 for the untransformed path: level 3 with scale 13 gives (39 + 8) >> 4 =
// 2.
void ScreenDequantQm4x4Shr4(int16_t* levels, const uint16_t* row) {
    for (int k = 0; k < 16; ++k) levels[k] = static_cast<int16_t>((levels[k] * int32_t(row[k]) + 8) >> 4);
}

// A 4x4 Hadamard transform over rows, then columns. levels is column-ordered (4 * k + r) while out
// is raster over the blocks (4 * r + k), so the transposition happens on reading. Scaling comes
// after the transform: a lone level 1 at position 0 with scale 10, round 2 and shift 2 gives 3 in
// each output.
void LumaDcTransform(int16_t* out, const int16_t* levels, int32_t scale, int32_t round, int32_t shift) {
    int32_t c[4][4], f[4][4];  // [blockRow][blockColumn]
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) c[r][k] = levels[4 * k + r];
    for (int r = 0; r < 4; ++r) {
        const int32_t s0 = c[r][0] + c[r][1], s1 = c[r][0] - c[r][1], s2 = c[r][2] + c[r][3], s3 = c[r][2] - c[r][3];
        f[r][0] = s0 + s2;
        f[r][1] = s0 - s2;
        f[r][2] = s1 - s3;
        f[r][3] = s1 + s3;
    }
    for (int k = 0; k < 4; ++k) {
        const int32_t s0 = f[0][k] + f[1][k], s1 = f[0][k] - f[1][k], s2 = f[2][k] + f[3][k], s3 = f[2][k] - f[3][k];
        const int32_t g[4] = {s0 + s2, s0 - s2, s1 - s3, s1 + s3};
        for (int r = 0; r < 4; ++r) out[4 * r + k] = static_cast<int16_t>((g[r] * scale + round) >> shift);
    }
}

// A 2x2 Hadamard transform whose outputs are the blocks in raster order. There is no rounding
// term. Levels 3, 1, 0, 0 with scale 10 and shift 1 give sums 4, 2, 4, 2 and outputs 20, 10, 20,
// 10.
void ChromaDcTransform(int16_t* out, const int16_t* levels, int32_t scale, int32_t shift) {
    const int32_t c0 = levels[0], c1 = levels[1], c2 = levels[2], c3 = levels[3];
    const int32_t f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    for (int i = 0; i < 4; ++i) out[i] = static_cast<int16_t>((f[i] * scale) >> shift);
}

}  // namespace recon_kernels

namespace {

// The fixed-argument entries over the kernels that take their range, shift
// or size as an argument.
using RangedScale = void (*)(int16_t*, const uint16_t*, int32_t);
template <RangedScale F, int Range>
void Ranged(int16_t* levels, const uint16_t* row) {
    F(levels, row, Range);
}
using LumaDcKernel = void (*)(int16_t*, const int16_t*, int32_t, int32_t, int32_t);
// Round and Shift must belong together: 2 with 2, 32 with 6, 0 with 0, since Round is half of the
// divisor.
template <LumaDcKernel F, int Round, int Shift>
void LumaDcForm(int16_t* out, const int16_t* levels, int32_t scale) {
    F(out, levels, scale, Round, Shift);
}
#if defined(__x86_64__)
using SizedDc = void (*)(uint8_t*, int64_t, const uint8_t*, int64_t, int32_t);
// The vector DC adds have one size each; another size takes the plain kernel.
template <SizedDc F4, SizedDc F8>
void AddConstantForm(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride, int32_t value,
                     int32_t n) {
    if (n == 4)
        F4(dst, dstStride, pred, predStride, value);
    else if (n == 8)
        F8(dst, dstStride, pred, predStride, value);
    else
        recon_kernels::AddConstant(dst, dstStride, pred, predStride, value, n);
}
#endif

}  // namespace

// shift alone selects the entry; the vector forms bind their own rounding, so round has no effect
// here. Shifts other than 6 and 2 take the unshifted form.
void rvcReconKernelRow::lumaDcTransform(int16_t* out, const int16_t* levels, int32_t scale, int32_t round,
                                        int32_t shift) const {
    if (shift == 6)
        LumaDcInverseShr6(out, levels, scale);
    else if (shift == 2)
        LumaDcInverse(out, levels, scale);
    else
        LumaDcInverseNoShift(out, levels, scale);
    (void)round;
}

void rvcReconKernelRow::chromaDcTransform(int16_t* out, const int16_t* levels, int32_t scale, int32_t shift) const {
    if (shift == 5)
        ChromaDcInverseShr5(out, levels, scale);
    else if (shift == 1)
        ChromaDcInverse(out, levels, scale);
    else
        ChromaDcInverseNoShift(out, levels, scale);
}

// Entries that one routine serves with a fixed argument, by the name of
// their position and level.
namespace {
constexpr rvcReconAddFn IdctAddQuadB = &recon_kernels::IdctAddQuad;
#if defined(__x86_64__)
// One function serves both entries and chooses the 4 or 8 sample kernel from n, so callers must
// pass the n that matches the block.
constexpr rvcReconConstantFn AddDc4x4_sse2 = &AddConstantForm<recon_forms::AddDc4x4_sse2, recon_forms::AddDc8x8_sse2>;
constexpr rvcReconConstantFn AddDc8x8_sse2 = AddDc4x4_sse2;
constexpr rvcReconAddFn IdctAddQuadB_sse2 = &recon_forms::IdctAddQuad_sse2;
constexpr rvcReconAddFn IdctAddQuadB_avx2 = &recon_forms::IdctAddQuad_avx2;
// The template arguments are round, then shift: 2, 2 for low qp, 0, 0 for exact scales and 32, 6
// for the Shr6 entry.
constexpr rvcReconDcFn LumaDcInverse_sse2 = &LumaDcForm<recon_forms::LumaDcInverseByShift_sse2, 2, 2>;
constexpr rvcReconDcFn LumaDcInverseNoShift_sse2 = &LumaDcForm<recon_forms::LumaDcInverseByShift_sse2, 0, 0>;
constexpr rvcReconDcFn LumaDcInverseShr6_sse2 = &LumaDcForm<recon_forms::LumaDcInverseByShift_sse2, 32, 6>;
constexpr rvcReconDcFn LumaDcInverse_avx2 = &LumaDcForm<recon_forms::LumaDcInverseByShift_avx2, 2, 2>;
constexpr rvcReconDcFn LumaDcInverseNoShift_avx2 = &LumaDcForm<recon_forms::LumaDcInverseByShift_avx2, 0, 0>;
constexpr rvcReconDcFn LumaDcInverseShr6_avx2 = &LumaDcForm<recon_forms::LumaDcInverseByShift_avx2, 32, 6>;
// Range 0 is the >> 4 form and 2 the << 4 form. Range 1 needs no alias here, because it is the
// plain product and the rows use Dequant4x4 or DequantQuad for it.
constexpr rvcReconScaleFn DequantQm4x4Shr4_sse2 = &Ranged<recon_forms::DequantQm4x4ByRange_sse2, 0>;
constexpr rvcReconScaleFn DequantQm4x4Shl4_sse2 = &Ranged<recon_forms::DequantQm4x4ByRange_sse2, 2>;
constexpr rvcReconScaleFn DequantQm4x4Shr4_avx2 = &Ranged<recon_forms::DequantQm4x4ByRange_avx2, 0>;
constexpr rvcReconScaleFn DequantQmQuadShr4_sse2 = &Ranged<recon_forms::DequantQmQuadByRange_sse2, 0>;
constexpr rvcReconScaleFn DequantQmQuadShl4_sse2 = &Ranged<recon_forms::DequantQmQuadByRange_sse2, 2>;
constexpr rvcReconScaleFn DequantQmQuadShr4_avx2 = &Ranged<recon_forms::DequantQmQuadByRange_avx2, 0>;
constexpr rvcReconScaleFn DequantQmQuadShl4_avx2 = &Ranged<recon_forms::DequantQmQuadByRange_avx2, 2>;
constexpr rvcReconScaleFn DequantQm8x8Shr6_sse2 = &Ranged<recon_forms::DequantQm8x8ByRange_sse2, 0>;
constexpr rvcReconScaleFn DequantQm8x8Shr3_sse2 = &Ranged<recon_forms::DequantQm8x8ByRange_sse2, 1>;
constexpr rvcReconScaleFn DequantQm8x8_sse2 = &Ranged<recon_forms::DequantQm8x8ByRange_sse2, 2>;
constexpr rvcReconScaleFn DequantQm8x8Shr6_avx2 = &Ranged<recon_forms::DequantQm8x8ByRange_avx2, 0>;
constexpr rvcReconScaleFn DequantQm8x8Shr3_avx2 = &Ranged<recon_forms::DequantQm8x8ByRange_avx2, 1>;
constexpr rvcReconScaleFn DequantQm8x8_avx2 = &Ranged<recon_forms::DequantQm8x8ByRange_avx2, 2>;
#endif
}  // namespace

// Returns a static row, so the reference stays valid. The initialisers are positional: an entry in
// the wrong place compiles as long as its type fits, so a new entry must go to the same position
// in each row.
const rvcReconKernelRow& rvcReconstructionKernels(uint32_t level) {
    namespace k = recon_kernels;
#if defined(__x86_64__)
    namespace f = recon_forms;
#endif
    // Positions 27, 30, 36, 37, 39 and 40 hold the routines of 14, 15, 17,
    // 18, 21 and 22 in every row; the chroma DC transforms stay plain.
    static constexpr rvcReconKernelRow kPlain = {&k::CopyBlock4x4,
                                                 &k::CopyBlock8x8,
                                                 &k::CopyBlock16x16,
                                                 &k::CopyBlock16x16FromPitch32,
                                                 &k::GatherBlock16x16,
                                                 &k::GatherBlock8x8,
                                                 &k::AddConstant,
                                                 &k::AddConstant,
                                                 &k::AddSingleCoef4x4Corrected,
                                                 &k::AddSingleCoef4x4,
                                                 &k::AddQuadDc8x8,
                                                 &k::IdctAdd4x4,
                                                 &k::IdctAddQuad,
                                                 &k::IdctAdd8x8,
                                                 &k::Dequant4x4,
                                                 &k::DequantQuad,
                                                 &k::Dequant8x8,
                                                 &k::LumaDcInverse,
                                                 &k::LumaDcInverseNoShift,
                                                 &k::LumaDcSingle,
                                                 &k::LumaDcSingleCorrected,
                                                 &k::ChromaDcInverse,
                                                 &k::ChromaDcInverseNoShift,
                                                 &k::IdctAddInPlace16x16,
                                                 &k::AddDcInPlace16x16,
                                                 IdctAddQuadB,
                                                 &k::DequantQm4x4Shr4,
                                                 &k::Dequant4x4,
                                                 &k::DequantQm4x4Shl4,
                                                 &k::DequantQmQuadShr4,
                                                 &k::DequantQuad,
                                                 &k::DequantQmQuadShl4,
                                                 &k::DequantQm8x8Shr6,
                                                 &k::DequantQm8x8Shr3,
                                                 &k::DequantQm8x8,
                                                 &k::LumaDcInverseShr6,
                                                 &k::LumaDcInverse,
                                                 &k::LumaDcInverseNoShift,
                                                 &k::ChromaDcInverseShr5,
                                                 &k::ChromaDcInverse,
                                                 &k::ChromaDcInverseNoShift,
                                                 &k::AddResidual4x4,
                                                 &k::ScreenDequantQmQuadShr4,
                                                 &k::ScreenDequantQm4x4Shr4};
#if defined(__x86_64__)
    static constexpr rvcReconKernelRow kSse2 = {&f::CopyBlock4x4_sse2,
                                                &f::CopyBlock8x8_sse2,
                                                &f::CopyBlock16x16_sse2,
                                                &f::CopyBlock16x16FromPitch32_sse2,
                                                &f::GatherBlock16x16_sse2,
                                                &f::GatherBlock8x8_sse2,
                                                AddDc4x4_sse2,
                                                AddDc8x8_sse2,
                                                &f::AddSingleCoef4x4Corrected_sse2,
                                                &f::AddSingleCoef4x4_sse2,
                                                &f::AddQuadDc8x8_sse2,
                                                &f::IdctAdd4x4_sse2,
                                                &f::IdctAddQuad_sse2,
                                                &f::IdctAdd8x8_sse2,
                                                &f::Dequant4x4_sse2,
                                                &f::DequantQuad_sse2,
                                                &f::Dequant8x8_sse2,
                                                LumaDcInverse_sse2,
                                                LumaDcInverseNoShift_sse2,
                                                &f::LumaDcSingle_sse2,
                                                &f::LumaDcSingleCorrected_sse2,
                                                &k::ChromaDcInverse,
                                                &k::ChromaDcInverseNoShift,
                                                &f::IdctAddInPlace16x16_sse2,
                                                &f::AddDcInPlace16x16_sse2,
                                                IdctAddQuadB_sse2,
                                                DequantQm4x4Shr4_sse2,
                                                &f::Dequant4x4_sse2,
                                                DequantQm4x4Shl4_sse2,
                                                DequantQmQuadShr4_sse2,
                                                &f::DequantQuad_sse2,
                                                DequantQmQuadShl4_sse2,
                                                DequantQm8x8Shr6_sse2,
                                                DequantQm8x8Shr3_sse2,
                                                DequantQm8x8_sse2,
                                                LumaDcInverseShr6_sse2,
                                                LumaDcInverse_sse2,
                                                LumaDcInverseNoShift_sse2,
                                                &k::ChromaDcInverseShr5,
                                                &k::ChromaDcInverse,
                                                &k::ChromaDcInverseNoShift,
                                                &f::AddResidual4x4_sse2,
                                                &f::ScreenDequantQmQuadShr4_sse2,
                                                &f::ScreenDequantQm4x4Shr4_sse2};
    // This row still uses SSE2 routines for copies, gathers, constant adds, lone coefficients and
    // single-block flat scaling, so it needs SSE2 as well; the constructor grants level 2 just
    // when both CPU flags are set.
    static constexpr rvcReconKernelRow kAvx2 = {&f::CopyBlock4x4_sse2,
                                                &f::CopyBlock8x8_sse2,
                                                &f::CopyBlock16x16_sse2,
                                                &f::CopyBlock16x16FromPitch32_sse2,
                                                &f::GatherBlock16x16_sse2,
                                                &f::GatherBlock8x8_sse2,
                                                AddDc4x4_sse2,
                                                AddDc8x8_sse2,
                                                &f::AddSingleCoef4x4Corrected_sse2,
                                                &f::AddSingleCoef4x4_sse2,
                                                &f::AddQuadDc8x8_sse2,
                                                &f::IdctAdd4x4_avx2,
                                                &f::IdctAddQuad_avx2,
                                                &f::IdctAdd8x8_avx2,
                                                &f::Dequant4x4_sse2,
                                                &f::DequantQuad_avx2,
                                                &f::Dequant8x8_avx2,
                                                LumaDcInverse_avx2,
                                                LumaDcInverseNoShift_avx2,
                                                &f::LumaDcSingle_avx2,
                                                &f::LumaDcSingleCorrected_avx2,
                                                &k::ChromaDcInverse,
                                                &k::ChromaDcInverseNoShift,
                                                &f::IdctAddInPlace16x16_avx2,
                                                &f::AddDcInPlace16x16_avx2,
                                                IdctAddQuadB_avx2,
                                                DequantQm4x4Shr4_avx2,
                                                &f::Dequant4x4_sse2,
                                                DequantQm4x4Shl4_sse2,
                                                DequantQmQuadShr4_avx2,
                                                &f::DequantQuad_avx2,
                                                DequantQmQuadShl4_avx2,
                                                DequantQm8x8Shr6_avx2,
                                                DequantQm8x8Shr3_avx2,
                                                DequantQm8x8_avx2,
                                                LumaDcInverseShr6_avx2,
                                                LumaDcInverse_avx2,
                                                LumaDcInverseNoShift_avx2,
                                                &k::ChromaDcInverseShr5,
                                                &k::ChromaDcInverse,
                                                &k::ChromaDcInverseNoShift,
                                                &f::AddResidual4x4_sse2,
                                                &f::ScreenDequantQmQuadShr4_avx2,
                                                &f::ScreenDequantQm4x4Shr4_avx2};
    if (level >= 2) return kAvx2;
    if (level >= 1) return kSse2;
#else
    (void)level;
#endif
    return kPlain;
}

// ---------------------------------------------------------------- objects

rvcCReconstruction::rvcCReconstruction(uint32_t allocTag, uint32_t cpuWord, rvcCoeffBlock* lumaBlocks,
                                       rvcCoeffBlock* chromaBlocks, ns_util::rvcResult* result)
    : allocTag_(allocTag),
      level_(uint8_t((cpuWord & ns_util::cpuflag::sse2) ? 1 + ((cpuWord & ns_util::cpuflag::avx2) ? 1 : 0) : 0)),
      lumaBlocks_(lumaBlocks),
      chromaBlocks_(chromaBlocks) {
    // Sixteen values: room for a macroblock's luma DC outputs, reused for the four chroma ones. If
    // allocation fails, the error's low 16 bits are non-zero, which is what Create tests.
    dcOut_ = static_cast<int16_t*>(ns_util::rvcAlignedCalloc(16 * sizeof(int16_t), ns_util::rvcTag(0x2D7, allocTag)));
    if (result) *result = dcOut_ ? 0 : static_cast<ns_util::rvcResult>(0xFD22FFEF);
}

// Frees just dcOut_; the block descriptor arrays passed to the constructor stay with the caller.
rvcCReconstruction::~rvcCReconstruction() { ns_util::rvcAlignedFree(dcOut_); }

// Returns an object the caller owns, or null when allocation or construction fails.
rvcCReconstruction* rvcCReconstruction::Create(uint32_t allocTag, int32_t screenContent, uint32_t cpuWord,
                                               int32_t scalingMatrices, rvcCoeffBlock* lumaBlocks,
                                               rvcCoeffBlock* chromaBlocks) {
    ns_util::rvcResult result = 0;
    rvcCReconstruction* r = nullptr;
    // Scaling matrices take precedence: with both options set the matrix class is built, not the
    // screen-content one.
    if (scalingMatrices)
        r = new (std::nothrow) rvcCReconstructionQm(allocTag, cpuWord, lumaBlocks, chromaBlocks, &result);
    else if (screenContent == 1)
        r = new (std::nothrow) rvcCScReconstruction(allocTag, cpuWord, lumaBlocks, chromaBlocks, &result);
    else
        r = new (std::nothrow) rvcCReconstruction(allocTag, cpuWord, lumaBlocks, chromaBlocks, &result);
    if (!r) return nullptr;
    if ((result & 0xffff) != 0) {
        delete r;
        return nullptr;
    }
    return r;
}

// Base versions do nothing: flat scaling has no lists to load, and the screen-content calls leave
// dst untouched unless the subclass handles them.
void rvcCReconstruction::SetScalingLists(ns_util::rvcResult*, const uint8_t* const*, const uint8_t* const*) {}
void rvcCReconstruction::SelectLumaTables(int32_t, int32_t) {}
void rvcCReconstruction::ScReconLumaByCbp(uint8_t*, int64_t, const uint8_t*, int64_t, int32_t, int32_t) {}
void rvcCReconstruction::ScReconLumaQuadrant(uint8_t*, int64_t, const uint8_t*, int64_t, int32_t, int32_t) {}
void rvcCReconstruction::ScReconChroma(uint8_t*, int64_t, const uint8_t*, int64_t, int32_t, int32_t, int32_t) {}

// Scaling hooks (flat).
void rvcCReconstruction::ScaleBlock4x4(int16_t* levels, int32_t qp) { Row().Dequant4x4(levels, kTables.flat4[qp]); }
// One 16-entry row serves the four blocks, as flat scaling depends on the position within a block
// and not on the block.
void rvcCReconstruction::ScaleQuad(int16_t* levels, int32_t qp) { Row().DequantQuad(levels, kTables.flat4[qp]); }
void rvcCReconstruction::ScaleBlock8x8(int16_t* levels, int32_t qp) { Row().Dequant8x8(levels, kTables.flat8[qp]); }
// Narrowed as Dequant4x4 would do it, so the DC shortcut gives the same value as the full route.
int32_t rvcCReconstruction::ScaledDc4x4(int32_t level, int32_t qp) {
    return static_cast<int16_t>(level * int32_t(kTables.flat4[qp][0]));
}
void rvcCReconstruction::LumaDcScaled(int16_t* out, const int16_t* levels, int32_t qp) {
    // Rounded form while the scale is not a multiple of 4 (qp <= 8).
    if (qp <= 8)
        Row().LumaDcInverse(out, levels, kTables.lumaDc[qp]);
    else
        Row().LumaDcInverseNoShift(out, levels, kTables.lumaDc[qp]);
}
// For c = 1 at qp 0, d is 10 and v is (10 + 2) >> 2 = 3. corrected is true, because outputs with a
// negative sign must be (-10 + 2) >> 2 = -2 and not -3.
void rvcCReconstruction::LumaDcSingleValue(int32_t c, int32_t qp, int32_t* v, bool* corrected) {
    // (d + 2) >> 2 of the one level d: exact for qp >= 9, where d is a
    // multiple of 4; where d & 3 is 2, -d rounds one higher than -v.
    const int32_t d = c * int32_t(kTables.flat4[qp][0]);
    *v = (d + 2) >> 2;
    *corrected = (d & 3) == 2;
}
void rvcCReconstruction::ChromaDcScaled(int16_t* out, const int16_t* levels, int32_t qpC) {
    if (qpC < 6)
        Row().ChromaDcInverse(out, levels, kTables.chromaDc[qpC]);
    else
        Row().ChromaDcInverseNoShift(out, levels, kTables.chromaDc[qpC]);
}

void rvcCReconstruction::Dequant4x4(int16_t* levels, int32_t qp) { ScaleBlock4x4(levels, qp); }

void rvcCReconstruction::CopyWhenDiffers(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                         int32_t n) const {
    // Equal pointers mean the prediction is already in place, which also assumes equal strides.
    // Sizes other than 4 and 8 are copied as 16x16.
    if (dst == pred) return;
    if (n == 4)
        Row().CopyBlock4x4(dst, dstStride, pred, predStride);
    else if (n == 8)
        Row().CopyBlock8x8(dst, dstStride, pred, predStride);
    else
        Row().CopyBlock16x16(dst, dstStride, pred, predStride);
}

// Per-block operations.
void rvcCReconstruction::ReconBlockFull(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                        int32_t qp) {
    // The levels are overwritten with scaled ones; a second call on the same block would scale
    // twice.
    ScaleBlock4x4(current_->coeffs, qp);
    Row().IdctAdd4x4(dst, dstStride, pred, predStride, current_->coeffs);
}

void rvcCReconstruction::ReconBlockAcWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                            int64_t predStride, int32_t qp) {
    // LumaDc or ChromaDc has already put a fully scaled value at position 0. Scaling works on all
    // 16 positions, so the DC is saved and put back, or it would be multiplied again.
    const int16_t dc = current_->coeffs[0];
    ScaleBlock4x4(current_->coeffs, qp);
    current_->coeffs[0] = dc;
    Row().IdctAdd4x4(dst, dstStride, pred, predStride, current_->coeffs);
}

void rvcCReconstruction::ReconBlockDcOnly(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                          int32_t qp) {
    // A lone DC makes all 16 outputs equal, so one rounded constant replaces the transform. Level
    // 3 with the flat scale of qp 28: 3 * 256 = 768, then (768 + 32) >> 6 = 12.
    const int32_t d = ScaledDc4x4(current_->coeffs[0], qp);
    Row().AddDc4x4(dst, dstStride, pred, predStride, (d + 32) >> 6, 4);
}

void rvcCReconstruction::ReconBlockSingleCoeff(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                               int64_t predStride, int32_t qp) {
    // One level at lastPos, scaled (stored back), then added as the transform
    // of that single value: sign and shift per output, and the correction of
    // the value's low bits where the transform halves it.
    const int p = current_->lastPos & 15;
    // Scaling a zeroed copy lets the 16-position hook be reused while just the one level is stored
    // back to coeffs.
    int16_t block[16] = {};
    block[p] = current_->coeffs[p];
    ScaleBlock4x4(block, qp);
    const int16_t d = block[p];
    current_->coeffs[p] = d;
    // A non-zero h means a halving loses bits of d. At p = 5 the mask is 3: d = 10 gives h = 2 and
    // takes the corrected kernel, d = 8 gives 0 and takes the plain one.
    const int32_t h = kSingleMask[p] & d;
    if (h != 0)
        Row().AddSingleCoef4x4Corrected(dst, dstStride, pred, predStride, kSingle.signs[0][p], kSingle.shifts[p], d,
                                        kSingle.corrections[p][h]);
    else
        Row().AddSingleCoef4x4(dst, dstStride, pred, predStride, kSingle.signs[0][p], kSingle.shifts[p], d);
}

void rvcCReconstruction::ReconQuadrantBatch(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                            int32_t qp) {
    // current_ points at the first of four blocks whose 64 levels are contiguous; IsBatch checked
    // that. Blocks without levels go through as well, so their entries must be zero.
    ScaleQuad(current_->coeffs, qp);
    Row().IdctAddQuad(dst, dstStride, pred, predStride, current_->coeffs);
}

void rvcCReconstruction::ReconQuadrantBatchWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                                  int64_t predStride, int32_t qp) {
    int16_t* c = current_->coeffs;
    const int16_t dc[4] = {c[0], c[16], c[32], c[48]};
    ScaleQuad(c, qp);
    for (int i = 0; i < 4; ++i) c[16 * i] = dc[i];
    Row().IdctAddQuad(dst, dstStride, pred, predStride, c);
}

void rvcCReconstruction::ReconBlock8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                       int32_t qp) {
    int16_t* c = current_->coeffs;
    // The 64 levels belong to one transform but are counted over four descriptors. They are read
    // through the first one's pointer, so they must be contiguous.
    const int n = current_[0].numCoeffs + current_[1].numCoeffs + current_[2].numCoeffs + current_[3].numCoeffs;
    // With one level and a non-zero c[0], that level is the DC. Level 4 at qp 28 uses 32 << 4 =
    // 512: (2048 + 2) >> 2 = 512, then (512 + 32) >> 6 = 8 is added to the 64 samples. The hook
    // has to allow this, because the flat table is used directly.
    if (Dc8x8Shortcut() && n == 1 && c[0] != 0) {
        c[0] = static_cast<int16_t>((c[0] * int32_t(kTables.flat8[qp][0]) + 2) >> 2);
        Row().AddDc8x8(dst, dstStride, pred, predStride, (c[0] + 32) >> 6, 8);
        return;
    }
    if (n == 0) {
        CopyWhenDiffers(dst, dstStride, pred, predStride, 8);
        return;
    }
    ScaleBlock8x8(c, qp);
    Row().IdctAdd8x8(dst, dstStride, pred, predStride, c);
}

void rvcCReconstruction::BlockDispatch(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                       int32_t qp) {
    // Chooses by level count: copy, lone DC, lone other level, or full transform. A count of 1
    // with coeffs[0] zero means the level sits at lastPos, which must then be right.
    const int n = current_->numCoeffs;
    if (n == 0)
        CopyWhenDiffers(dst, dstStride, pred, predStride, 4);
    else if (n == 1 && current_->coeffs[0] != 0)
        ReconBlockDcOnly(dst, dstStride, pred, predStride, qp);
    else if (n == 1)
        ReconBlockSingleCoeff(dst, dstStride, pred, predStride, qp);
    else
        ReconBlockFull(dst, dstStride, pred, predStride, qp);
}

void rvcCReconstruction::AcBlockDispatch(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                         int32_t qp) {
    // numCoeffs counts AC levels here, and the DC was stored separately by the DC transform, so it
    // is added to the count. A block with one AC level and a DC has n = 2 and takes the full
    // route; a lone DC is added as it is, without scaling.
    const int16_t dc = current_->coeffs[0];
    const int n = current_->numCoeffs + (dc != 0 ? 1 : 0);
    if (n == 0)
        CopyWhenDiffers(dst, dstStride, pred, predStride, 4);
    else if (n == 1 && dc != 0)
        Row().AddDc4x4(dst, dstStride, pred, predStride, (dc + 32) >> 6, 4);
    else if (n == 1)
        ReconBlockSingleCoeff(dst, dstStride, pred, predStride, qp);
    else
        ReconBlockAcWithDc(dst, dstStride, pred, predStride, qp);
}

void rvcCReconstruction::QuadrantWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                        rvcCoeffBlock* quadBlocks, int32_t qp) {
    current_ = quadBlocks;
    // The batch test sees AC counts, as the DC values are not in numCoeffs. On both routes
    // coeffs[0] is taken as already scaled.
    if (IsBatch(quadBlocks)) {
        ReconQuadrantBatchWithDc(dst, dstStride, pred, predStride, qp);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        current_ = quadBlocks + i;
        AcBlockDispatch(dst + SubOffset(i, dstStride), dstStride, pred + SubOffset(i, predStride), predStride, qp);
    }
}

void rvcCReconstruction::QuadrantDcOnly(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                        rvcCoeffBlock* quadBlocks) {
    int32_t values[4];
    int nonZero = 0;
    for (int i = 0; i < 4; ++i) {
        // Rounding first shows which blocks really change: a DC of 20 gives (20 + 32) >> 6 = 0.
        // With two or more non-zero values one joint call handles the four blocks, zero values
        // included.
        values[i] = (quadBlocks[i].coeffs[0] + 32) >> 6;
        nonZero += values[i] != 0 ? 1 : 0;
    }
    current_ = quadBlocks;
    if (nonZero >= 2) {
        Row().AddQuadDc8x8(dst, dstStride, pred, predStride, values);
        return;
    }
    // Block by block: a block with a DC level adds its value; one without is
    // copied when dst differs (untouched in place).
    for (int i = 0; i < 4; ++i) {
        current_ = quadBlocks + i;
        uint8_t* d = dst + SubOffset(i, dstStride);
        const uint8_t* p = pred + SubOffset(i, predStride);
        if (quadBlocks[i].coeffs[0] != 0)
            Row().AddDc4x4(d, dstStride, p, predStride, values[i], 4);
        else
            CopyWhenDiffers(d, dstStride, p, predStride, 4);
    }
}

void rvcCReconstruction::LumaQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                      int32_t blk8Idx, int32_t qp, int32_t transform8x8) {
    rvcCoeffBlock* q = lumaBlocks_ + 4 * blk8Idx;
    current_ = q;
    // Checked before the batch test, since with the 8x8 transform the four descriptors make up one
    // block.
    if (transform8x8) {
        ReconBlock8x8(dst, dstStride, pred, predStride, qp);
        return;
    }
    if (IsBatch(q)) {
        ReconQuadrantBatch(dst, dstStride, pred, predStride, qp);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        current_ = q + i;
        BlockDispatch(dst + SubOffset(i, dstStride), dstStride, pred + SubOffset(i, predStride), predStride, qp);
    }
}

void rvcCReconstruction::LumaDc(rvcCoeffBlock* dcBlock, int32_t qp) {
    // A lone level skips the Hadamard transform: its outputs differ just in sign, and the signs
    // for position p match those of the 4x4 inverse transform, so kSingle.signs is reused.
    if (dcBlock->numCoeffs == 1) {
        const int p = dcBlock->lastPos & 15;
        int32_t v = 0;
        bool corrected = false;
        LumaDcSingleValue(dcBlock->coeffs[p], qp, &v, &corrected);
        if (p == 0) {
            // Every output of a lone DC level is the same value.
            for (int i = 0; i < 16; ++i) dcOut_[i] = static_cast<int16_t>(v);
        } else if (corrected) {
            Row().LumaDcSingleCorrected(dcOut_, kSingle.signs[0][p], v);
        } else {
            Row().LumaDcSingle(dcOut_, kSingle.signs[0][p], v);
        }
    } else {
        LumaDcScaled(dcOut_, dcBlock->coeffs, qp);
    }
    // dcOut is raster over the blocks; descriptors are in H.264 block order.
    for (int blk = 0; blk < 16; ++blk) {
        // Block 4 starts the upper right quadrant: row 0, column 2, so dcOut_[2]. Block 2 is row
        // 1, column 0, so dcOut_[4]. numCoeffs is left alone, which is why the AC route counts the
        // DC itself.
        const int row = 2 * ((blk >> 2) >> 1) + ((blk & 3) >> 1);
        const int col = 2 * ((blk >> 2) & 1) + (blk & 1);
        lumaBlocks_[blk].coeffs[0] = dcOut_[4 * row + col];
    }
}

void rvcCReconstruction::ChromaDc(rvcCoeffBlock* planeBlocks, int32_t qpC) {
    // Descriptor 4 of a plane holds its four DC levels; results go to position 0 of descriptors 0
    // to 3. dcOut_ is overwritten, so luma results must have been spread to their blocks before,
    // as LumaDc does.
    ChromaDcScaled(dcOut_, planeBlocks[4].coeffs, qpC);
    for (int i = 0; i < 4; ++i) planeBlocks[i].coeffs[0] = dcOut_[i];
}

void rvcCReconstruction::ChromaPlane(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                     int32_t planeBase, int32_t qpC, int32_t cbpChroma) {
    if (cbpChroma == 0) {
        CopyWhenDiffers(dst, dstStride, pred, predStride, 8);
        return;
    }
    rvcCoeffBlock* plane = chromaBlocks_ + planeBase;
    current_ = plane;
    // The DC step must precede the quadrant calls, which read coeffs[0]. Without DC levels it is
    // skipped and those positions are used as they stand, so they must be zero.
    if (plane[4].numCoeffs > 0) ChromaDc(plane, qpC);
    if (cbpChroma & 2)
        QuadrantWithDc(dst, dstStride, pred, predStride, plane, qpC);
    else
        QuadrantDcOnly(dst, dstStride, pred, predStride, plane);
}

// Virtual operations.
void rvcCReconstruction::ReconLuma4x4(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                      int32_t blkIdx, int32_t qp) {
    current_ = lumaBlocks_ + blkIdx;
    BlockDispatch(dst, dstStride, pred, predStride, qp);
}

void rvcCReconstruction::ReconLuma8x8(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                      int32_t blk8Idx, int32_t qp) {
    current_ = lumaBlocks_ + 4 * blk8Idx;
    ReconBlock8x8(dst, dstStride, pred, predStride, qp);
}

void rvcCReconstruction::ReconLuma16x16(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                        int32_t qp, int32_t acFlag) {
    // Descriptor 16 holds the DC levels of the macroblock. LumaDc must come first, because it
    // fills coeffs[0] of the 16 blocks that the quadrant calls read.
    const bool dc = lumaBlocks_[16].numCoeffs > 0;
    if (dc) LumaDc(lumaBlocks_ + 16, qp);
    if (!acFlag && !dc) {
        CopyWhenDiffers(dst, dstStride, pred, predStride, 16);
        return;
    }
    for (int q = 0; q < 4; ++q) {
        uint8_t* d = dst + QuadOffset(q, dstStride);
        const uint8_t* p = pred + QuadOffset(q, predStride);
        if (acFlag)
            QuadrantWithDc(d, dstStride, p, predStride, lumaBlocks_ + 4 * q, qp);
        else
            QuadrantDcOnly(d, dstStride, p, predStride, lumaBlocks_ + 4 * q);
    }
}

void rvcCReconstruction::ReconLumaQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                           int64_t predStride, int32_t blk8Idx, int32_t qp, int32_t transform8x8) {
    LumaQuadrant(dst, dstStride, pred, predStride, blk8Idx, qp, transform8x8);
}

void rvcCReconstruction::ReconLumaByCbp(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                        int32_t qp, int32_t cbpLuma, int32_t transform8x8) {
    for (int q = 0; q < 4; ++q) {
        uint8_t* d = dst + QuadOffset(q, dstStride);
        const uint8_t* p = pred + QuadOffset(q, predStride);
        // Bit q covers quadrant q: cbpLuma 5 reconstructs the two left quadrants and takes the
        // prediction for the two right ones.
        if (cbpLuma & (1 << q))
            ReconLumaQuadrant(d, dstStride, p, predStride, q, qp, transform8x8);
        else
            CopyWhenDiffers(d, dstStride, p, predStride, 8);
    }
}

void rvcCReconstruction::ReconChroma(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                     int32_t planeBase, int32_t qpC, int32_t cbpChroma, int32_t /*inter*/) {
    ChromaPlane(dst, dstStride, pred, predStride, planeBase, qpC, cbpChroma);
}

void rvcCReconstruction::LumaDcTransform(rvcCoeffBlock* dcBlock, int32_t qp) { LumaDc(dcBlock, qp); }

void rvcCReconstruction::ChromaDcTransform(rvcCoeffBlock* planeBlocks, int32_t qpC) { ChromaDc(planeBlocks, qpC); }

void rvcCReconstruction::ReconQuadrantWithDc(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                             int64_t predStride, rvcCoeffBlock* quadBlocks, int32_t qp) {
    QuadrantWithDc(dst, dstStride, pred, predStride, quadBlocks, qp);
}

// The unnamed QP is unused, because the DC values were already scaled by the DC transform.
void rvcCReconstruction::ReconQuadrantDcOnly(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                             int64_t predStride, rvcCoeffBlock* quadBlocks, int32_t) {
    QuadrantDcOnly(dst, dstStride, pred, predStride, quadBlocks);
}

// ---------------------------------------------------------------- screen content

void rvcCScReconstruction::ScQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                      rvcCoeffBlock* quadBlocks, int32_t qp) {
    // One scale fills the 16 positions: without a transform there are no frequencies to weight. At
    // qp 28 the row holds 320, so level 2 becomes (640 + 8) >> 4 = 40.
    uint16_t row[16];
    std::fill(std::begin(row), std::end(row), kTables.sc[qp]);
    current_ = quadBlocks;
    if (IsBatch(quadBlocks)) {
        // The batch joins just the scaling; adding is still done per block. Blocks without levels
        // add their zeros, which amounts to copying the prediction.
        Row().ScreenDequantQmQuadShr4(quadBlocks[0].coeffs, row);
        for (int i = 0; i < 4; ++i)
            Row().AddResidual4x4(dst + SubOffset(i, dstStride), dstStride, pred + SubOffset(i, predStride), predStride,
                                 quadBlocks[0].coeffs + 16 * i);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        current_ = quadBlocks + i;
        uint8_t* d = dst + SubOffset(i, dstStride);
        const uint8_t* p = pred + SubOffset(i, predStride);
        if (quadBlocks[i].numCoeffs == 0) {
            CopyWhenDiffers(d, dstStride, p, predStride, 4);
            continue;
        }
        Row().ScreenDequantQm4x4Shr4(quadBlocks[i].coeffs, row);
        Row().AddResidual4x4(d, dstStride, p, predStride, quadBlocks[i].coeffs);
    }
}

void rvcCScReconstruction::ScReconLumaQuadrant(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                               int64_t predStride, int32_t blk8Idx, int32_t qp) {
    ScQuadrant(dst, dstStride, pred, predStride, lumaBlocks_ + 4 * blk8Idx, qp);
}

void rvcCScReconstruction::ScReconLumaByCbp(uint8_t* dst, int64_t dstStride, const uint8_t* pred,
                                            int64_t predStride, int32_t qp, int32_t cbpLuma) {
    for (int q = 0; q < 4; ++q) {
        uint8_t* d = dst + QuadOffset(q, dstStride);
        const uint8_t* p = pred + QuadOffset(q, predStride);
        if (cbpLuma & (1 << q))
            ScReconLumaQuadrant(d, dstStride, p, predStride, q, qp);
        else
            CopyWhenDiffers(d, dstStride, p, predStride, 8);
    }
}

void rvcCScReconstruction::ScReconChroma(uint8_t* dst, int64_t dstStride, const uint8_t* pred, int64_t predStride,
                                         int32_t planeBase, int32_t qpC, int32_t cbpChroma) {
    if (cbpChroma == 0) {
        CopyWhenDiffers(dst, dstStride, pred, predStride, 8);
        return;
    }
    // Descriptor 4 is not read here: chroma has no separate DC step on this path, and non-zero
    // values of cbpChroma are treated alike.
    ScQuadrant(dst, dstStride, pred, predStride, chromaBlocks_ + planeBase, qpC);
}

}  // namespace ns_avc
