// The scaling-matrix, screen-content and DC-transform variants of the
// reconstruction kernels at their rounding edges: by their own names (the
// plain kernel with its argument) and through every row of the level table
// this processor can run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "codec/avc/reconstruction.h"
#include "codec/util/cpu_flags.h"

using namespace ns_avc;

namespace {

// The level-table rows this processor can run: 0 plain, 1 SSE2, 2 AVX2.
std::vector<uint32_t> Rows() {
    // AVX2 is looked at only once SSE2 is present, so the result is {0}, {0, 1} or {0, 1, 2}. Each
    // value equals its own index, and LevelRowsHoldTheirForms leans on that when it takes the size
    // of the list to mean which rows may be called.
    const uint32_t word = ns_util::rvc_cpu_flags();
    std::vector<uint32_t> rows{0};
    if (word & ns_util::cpuflag::sse2) {
        rows.push_back(1);
        if (word & ns_util::cpuflag::avx2) rows.push_back(2);
    }
    return rows;
}

// One scaling example. The name only labels a failure message; a whole block is filled with coef,
// its matrix with weight, and each output checked must equal want.
struct ScaleCase {
    const char* name;
    int16_t coef;
    uint16_t weight;
    int16_t want;
};

// Runs each rounding form through the kernel with the rounding in its name and through the table
// entry that selects it by argument. Blocks are uniform, so a single wrong lane in a vector
// routine shows up against the one expected value.
TEST(ReconstructionVariants, MatrixScalingRoundsAsItsNameSays) {
    // The form is (coef * weight + 8) >> 4 with an arithmetic shift, so halves round towards plus
    // infinity: -1 x 8 gives (-8 + 8) >> 4 = 0, -1 x 9 gives -1 >> 4 = -1, and 1 x 8 gives 16 >> 4
    // = 1.
    const ScaleCase shr4[] = {{"-1 x 8", -1, 8, 0}, {"-1 x 9", -1, 9, -1}, {"1 x 8", 1, 8, 1}, {"3 x 16", 3, 16, 3}};
    // Here it is (coef * weight + 4) >> 3: 3 x 1 gives 7 >> 3 = 0, 3 x 2 gives 10 >> 3 = 1, and -5
    // x 1 gives -1 >> 3 = -1.
    const ScaleCase shr3[] = {{"3 x 1", 3, 1, 0}, {"3 x 2", 3, 2, 1}, {"-4 x 1", -4, 1, 0}, {"-5 x 1", -5, 1, -1}};
    // With (coef * weight + 32) >> 6 the step from 0 to 1 lies between products 31 and 32, as 63
    // >> 6 = 0 and 64 >> 6 = 1.
    const ScaleCase shr6[] = {{"1 x 31", 1, 31, 0}, {"1 x 32", 1, 32, 1}, {"-1 x 33", -1, 33, -1}};
    // A left shift loses nothing, so there is no rounding term: 3 x 5 gives 15 * 16 = 240.
    const ScaleCase shl4[] = {{"3 x 5", 3, 5, 240}, {"-2 x 7", -2, 7, -224}};
    for (uint32_t level : Rows()) {
        const rvcReconKernelRow& row = rvcReconstructionKernels(level);
        const std::string at = "row " + std::to_string(level);
        for (const ScaleCase& c : shr4) {
            alignas(32) std::array<int16_t, 64> a{}, b{}, q{}, s{};
            alignas(32) std::array<uint16_t, 64> m{};
            m.fill(c.weight);
            a.fill(c.coef);
            // The kernels scale in place, so the copies have to be taken before the first call;
            // otherwise later kernels would start from scaled values.
            b = a, q = a, s = a;
            recon_kernels::DequantQm4x4Shr4(a.data(), m.data());
            row.scaleMatrix4x4(b.data(), m.data(), 0);
            row.scaleMatrixQuad(q.data(), m.data(), 0);
            row.ScreenDequantQm4x4Shr4(s.data(), m.data());  // the screen-content twin
            // The 4x4 kernels are judged on their 16 coefficients only, though the arrays have
            // room for 64. The quad kernel covers four such blocks, which is why q is checked to
            // its end.
            for (int k = 0; k < 16; ++k) {
                EXPECT_EQ(a[k], c.want) << c.name;
                EXPECT_EQ(b[k], c.want) << c.name << " " << at;
                EXPECT_EQ(s[k], c.want) << c.name << " " << at;
            }
            for (int16_t v : q) EXPECT_EQ(v, c.want) << c.name << " quad " << at;
        }
        for (const ScaleCase& c : shl4) {
            alignas(32) std::array<int16_t, 64> a{}, b{};
            alignas(32) std::array<uint16_t, 64> m{};
            m.fill(c.weight);
            a.fill(c.coef);
            b = a;
            recon_kernels::DequantQmQuadShl4(a.data(), m.data());
            // The last argument picks the form: 0 above had to match the + 8 >> 4 results, while 2
            // has to match DequantQmQuadShl4.
            row.scaleMatrixQuad(b.data(), m.data(), 2);
            for (int k = 0; k < 64; ++k) {
                EXPECT_EQ(a[k], c.want) << c.name;
                EXPECT_EQ(b[k], c.want) << c.name << " " << at;
            }
        }
        // 8x8 blocks: argument 1 the +4 >> 3 form, 0 the +32 >> 6 form.
        struct Set {
            // The range begin to end points into the case arrays at the top of the test, which
            // outlive each Set. The named kernel and the range argument in one Set must stand for
            // the same rounding.
            const ScaleCase* begin;
            const ScaleCase* end;
            int32_t range;
            void (*named)(int16_t*, const uint16_t*);
        };
        for (const Set& set : {Set{std::begin(shr3), std::end(shr3), 1, recon_kernels::DequantQm8x8Shr3},
                               Set{std::begin(shr6), std::end(shr6), 0, recon_kernels::DequantQm8x8Shr6}}) {
            for (const ScaleCase* c = set.begin; c != set.end; ++c) {
                alignas(32) std::array<int16_t, 64> a{}, b{};
                alignas(32) std::array<uint16_t, 64> m{};
                m.fill(c->weight);
                a.fill(c->coef);
                b = a;
                set.named(a.data(), m.data());
                row.scaleMatrix8x8(b.data(), m.data(), set.range);
                for (int k = 0; k < 64; ++k) {
                    EXPECT_EQ(a[k], c->want) << c->name;
                    EXPECT_EQ(b[k], c->want) << c->name << " " << at;
                }
            }
        }
    }
}

// With only in[0] set, a DC transform spreads that one value to all its outputs, so each expected
// number is just in[0] times the scale, then rounded and shifted.
TEST(ReconstructionVariants, DcTransformsByTheirRounding) {
    for (uint32_t level : Rows()) {
        const rvcReconKernelRow& row = rvcReconstructionKernels(level);
        alignas(32) std::array<int16_t, 16> in{}, out{}, named{};
        in[0] = 32;
        recon_kernels::ChromaDcInverseShr5(named.data(), in.data(), 1);
        // The table entry takes the scale and the shift as arguments, so 1 and 5 reproduce
        // ChromaDcInverseShr5: 32 * 1 >> 5 = 1.
        row.chromaDcTransform(out.data(), in.data(), 1, 5);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(named[i], 1) << i;
            EXPECT_EQ(out[i], 1) << i << " row " << level;
        }
        // The same input at scale 3 separates the two forms: 32 * 3 = 96 with no shift, and 96 >>
        // 1 = 48 for ChromaDcInverse below.
        recon_kernels::ChromaDcInverseNoShift(named.data(), in.data(), 3);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(named[i], 96) << i;
        recon_kernels::ChromaDcInverse(named.data(), in.data(), 3);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(named[i], 48) << i;
        // Only in[0] = 4 with scale 16: 16 everywhere; the other roundings of it.
        in.fill(0);
        in[0] = 4;
        recon_kernels::LumaDcInverse(named.data(), in.data(), 16);
        // The arguments after the input are scale, rounding term and shift: (4 * 16 + 2) >> 2 = 66
        // >> 2 = 16.
        row.lumaDcTransform(out.data(), in.data(), 16, 2, 2);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(named[i], 16) << i;
            EXPECT_EQ(out[i], 16) << i << " row " << level;
        }
        recon_kernels::LumaDcInverseNoShift(named.data(), in.data(), 16);
        for (int16_t v : named) EXPECT_EQ(v, 64);
        recon_kernels::LumaDcInverseShr6(named.data(), in.data(), 8);
        // The product 4 * 8 = 32 is exactly half of 64, so the result is 1 only if the rounding
        // term 32 is added before the shift; without it 32 >> 6 would be 0.
        row.lumaDcTransform(out.data(), in.data(), 8, 32, 6);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(named[i], 1) << i;  // (32 + 32) >> 6
            EXPECT_EQ(out[i], 1) << i << " row " << level;
        }
    }
}

// The sum of residual and prediction must be clamped to 0..255 from its true value. 32767 + 255 =
// 33022 does not fit 16 bits; wrapped, it would be negative and clip to 0 instead of 255.
TEST(ReconstructionVariants, ScreenResidualClipsInsteadOfWrapping) {
    for (uint32_t level : Rows()) {
        for (const auto& [residual, pred, want] : {std::tuple{300, 10, 255}, std::tuple{-300, 10, 0},
                                                   std::tuple{32767, 255, 255}, std::tuple{-32768, 0, 0}}) {
            alignas(32) std::array<int16_t, 16> res{};
            res.fill(int16_t(residual));
            std::array<uint8_t, 16> p{}, d{};
            p.fill(uint8_t(pred));
            rvcReconstructionKernels(level).AddResidual4x4(d.data(), 4, p.data(), 4, res.data());
            for (uint8_t v : d) EXPECT_EQ(v, want) << residual << " row " << level;
        }
    }
}

// Which positions of the SSE2 and AVX2 rows hold forms of their own: plain
// (row 0's routine), own, or (AVX2) the SSE2 row's routine; and the
// positions that hold another position's routine in every row.
TEST(ReconstructionVariants, LevelRowsHoldTheirForms) {
    // kPlain means the same pointer as row 0, kOwn a pointer that differs from the lower rows, and
    // kAsSse2, used only in the AVX2 column, the same pointer as row 1.
    enum Kind { kPlain, kOwn, kAsSse2 };
    struct Position {
        int pos;
        Kind sse2, avx2;
    };
    // Positions follow the order of the members in rvcReconKernelRow, so adding, removing or
    // moving a member there means renumbering this table and the pairs at the end of the test.
    std::vector<Position> table;
    for (int p = 0; p <= 10; ++p) table.push_back({p, kOwn, kAsSse2});
    for (int p : {11, 12, 13}) table.push_back({p, kOwn, kOwn});
    table.push_back({14, kOwn, kAsSse2});
    for (int p = 15; p <= 20; ++p) table.push_back({p, kOwn, kOwn});
    for (int p : {21, 22}) table.push_back({p, kPlain, kPlain});
    for (int p : {23, 24, 25, 26}) table.push_back({p, kOwn, kOwn});
    for (int p : {27, 28}) table.push_back({p, kOwn, kAsSse2});
    for (int p = 29; p <= 37; ++p) table.push_back({p, kOwn, kOwn});
    for (int p : {38, 39, 40}) table.push_back({p, kPlain, kPlain});
    table.push_back({41, kOwn, kAsSse2});
    for (int p : {42, 43}) table.push_back({p, kOwn, kOwn});
    // The entries above cover positions 0 to 43 once each; the count catches a range that was
    // edited without its neighbours.
    ASSERT_EQ(table.size(), 44u);
    const std::vector<uint32_t> rows = Rows();
    // Reads the row as an array of pointers, which relies on its members being pointers of one
    // size with nothing else between them.
    const auto entry = [](uint32_t level, int pos) {
        return reinterpret_cast<void* const*>(&rvcReconstructionKernels(level))[pos];
    };
    for (const Position& p : table) {
        // A null entry ends the test here, before pointers are compared, since two nulls would
        // otherwise pass as a shared routine.
        for (uint32_t level : rows) ASSERT_NE(entry(level, p.pos), nullptr) << p.pos << " row " << level;
        if (rows.size() > 1) {
            EXPECT_EQ(entry(1, p.pos) == entry(0, p.pos), p.sse2 == kPlain) << p.pos;
        }
        if (rows.size() > 2) {
            EXPECT_EQ(entry(2, p.pos) == entry(0, p.pos), p.avx2 == kPlain) << p.pos;
            // Equality with row 1 is expected for kPlain as well as kAsSse2. That holds because
            // each position marked kPlain for AVX2 is also kPlain for SSE2; a position with its
            // own SSE2 form and a plain AVX2 one would need another condition.
            EXPECT_EQ(entry(2, p.pos) == entry(1, p.pos), p.avx2 != kOwn) << p.pos;
        }
    }
    // Each pair must share one routine within a row, so replacing the routine at one position
    // means replacing it at its partner too.
    for (uint32_t level : rows)
        for (const auto& [a, b] : {std::pair{27, 14}, std::pair{30, 15}, std::pair{36, 17}, std::pair{37, 18},
                                   std::pair{39, 21}, std::pair{40, 22}})
            EXPECT_EQ(entry(level, a), entry(level, b)) << a << " and " << b << " row " << level;
}

// The inverse transforms as published for H.264 (rows first, then columns,
// on the column-by-column storage), written out here plainly.
void T4(const int32_t x[4], int32_t y[4]) {
    // One-dimensional four-point pass: e0 and e1 come from the even inputs, e2 and e3 from the odd
    // ones, and the outputs mirror them. The halving applies to single inputs before the sums, so
    // moving the shift would change results for odd values. An input of {64, 0, 0, 0} gives 64 in
    // all four outputs.
    const int32_t e0 = x[0] + x[2], e1 = x[0] - x[2], e2 = (x[1] >> 1) - x[3], e3 = x[1] + (x[3] >> 1);
    y[0] = e0 + e3;
    y[1] = e1 + e2;
    y[2] = e1 - e2;
    y[3] = e0 - e3;
}
// Eight-point pass in the same manner: the even inputs give b0, b2, b4 and b6, the odd ones b1,
// b3, b5 and b7, and outputs k and 7 - k are the sum and difference of the same pair.
void T8(const int32_t x[8], int32_t y[8]) {
    const int32_t a0 = x[0] + x[4], a4 = x[0] - x[4], a2 = (x[2] >> 1) - x[6], a6 = x[2] + (x[6] >> 1);
    const int32_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    const int32_t a1 = -x[3] + x[5] - x[7] - (x[7] >> 1), a3 = x[1] + x[7] - x[3] - (x[3] >> 1);
    const int32_t a5 = -x[1] + x[7] + x[5] + (x[5] >> 1), a7 = x[3] + x[5] + x[1] + (x[1] >> 1);
    const int32_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    const int32_t out[8] = {b0 + b7, b2 + b5, b4 + b3, b6 + b1, b6 - b1, b4 - b3, b2 - b5, b0 - b7};
    std::copy(std::begin(out), std::end(out), y);
}
// Reference for one block: 32-bit intermediates, one rounding after both passes, then the clamp.
// Prediction and destination share a stride. N must be 4 or 8, because any other size would fall
// through to T8.
template <int N>
void IdctAddFormula(uint8_t* dst, int64_t stride, const uint8_t* pred, const int16_t* coef) {
    int32_t f[N][N], x[N], y[N];
    for (int i = 0; i < N; ++i) {
        // Coefficient row i, column m lies at i + N * m, so this gathers a row from
        // column-by-column storage; for N = 4, row 1 comes from indices 1, 5, 9 and 13.
        for (int m = 0; m < N; ++m) x[m] = coef[i + N * m];
        // Both calls are compiled for both sizes, which works because the arrays decay to
        // pointers; only the one that fits N runs.
        N == 4 ? T4(x, y) : T8(x, y);
        for (int m = 0; m < N; ++m) f[i][m] = y[m];
    }
    for (int c = 0; c < N; ++c) {
        for (int r = 0; r < N; ++r) x[r] = f[r][c];
        N == 4 ? T4(x, y) : T8(x, y);
        for (int r = 0; r < N; ++r)
            dst[r * stride + c] = uint8_t(std::clamp(pred[r * stride + c] + ((y[r] + 32) >> 6), 0, 255));
    }
}

TEST(ReconstructionVariants, TransformsAndAddsAtEveryLevel) {
    // The fixed seed makes a failure repeatable. The generator runs on from one level to the next,
    // so the rows see different blocks.
    std::mt19937 rng(19203);
    for (uint32_t level : Rows()) {
        const rvcReconKernelRow& row = rvcReconstructionKernels(level);
        const std::string at = "row " + std::to_string(level);
        // Random blocks against the formulas; quads against four 4x4 blocks,
        // and the two quad positions alike.
        for (int round = 0; round < 200; ++round) {
            alignas(32) std::array<int16_t, 64> coef{};
            // The remainder 0..1024 less 512 gives coefficients from -512 to 512, both ends
            // included.
            for (auto& c : coef) c = int16_t(int(rng() % 1025) - 512);
            std::array<uint8_t, 16 * 8> pred{}, got{}, want{}, quadB{};
            for (auto& p : pred) p = uint8_t(rng());
            IdctAddFormula<4>(want.data(), 16, pred.data(), coef.data());
            row.IdctAdd4x4(got.data(), 16, pred.data(), 16, coef.data());
            // ASSERT stops at the first wrong sample, so a broken kernel does not report every
            // sample of 200 rounds.
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) ASSERT_EQ(got[size_t(16 * r + c)], want[size_t(16 * r + c)]) << at;
            IdctAddFormula<8>(want.data(), 16, pred.data(), coef.data());
            row.IdctAdd8x8(got.data(), 16, pred.data(), 16, coef.data());
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) ASSERT_EQ(got[size_t(16 * r + c)], want[size_t(16 * r + c)]) << at;
            for (int q = 0; q < 4; ++q) {
                // Block q sits at column 4 * (q & 1) and row 4 * (q >> 1) of the 16-wide buffer: q
                // = 3 gives 4 + 64 = 68, and its coefficients start at 48.
                const int64_t off = 4 * (q & 1) + 4 * 16 * (q >> 1);
                IdctAddFormula<4>(want.data() + off, 16, pred.data() + off, coef.data() + 16 * q);
            }
            row.IdctAddQuad(got.data(), 16, pred.data(), 16, coef.data());
            // This call gets the same coefficients after IdctAddQuad has used them, so the
            // comparison also needs that kernel to leave them unchanged.
            row.IdctAddQuadB(quadB.data(), 16, pred.data(), 16, coef.data());
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) {
                    ASSERT_EQ(got[size_t(16 * r + c)], want[size_t(16 * r + c)]) << "quad " << at;
                    ASSERT_EQ(quadB[size_t(16 * r + c)], want[size_t(16 * r + c)]) << "quad B " << at;
                }
        }
        // A DC of 32767 gives h = 32767 at every sample: + 512, so a
        // prediction of 0 becomes 255 (a 16-bit h + 32 would wrap to -512).
        {
            alignas(32) std::array<int16_t, 64> coef{};
            coef[0] = 32767;
            std::array<uint8_t, 8 * 8> zero{}, out{};
            row.IdctAdd4x4(out.data(), 8, zero.data(), 8, coef.data());
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) EXPECT_EQ(out[size_t(8 * r + c)], 255) << "4x4 " << at;
            row.IdctAdd8x8(out.data(), 8, zero.data(), 8, coef.data());
            for (uint8_t v : out) EXPECT_EQ(v, 255) << "8x8 " << at;
        }
        // DC-only adds at the ends of their range.
        for (const auto& [dc, p, want] : {std::tuple{-512, 255, 0}, std::tuple{512, 0, 255}, std::tuple{-3, 100, 97}}) {
            // The dc here is in sample units and is added as it stands, with no further shift: 100
            // - 3 = 97, while 255 - 512 clamps to 0.
            std::array<uint8_t, 8 * 8> pred{}, out{};
            pred.fill(uint8_t(p));
            row.AddDc4x4(out.data(), 8, pred.data(), 8, dc, 4);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) EXPECT_EQ(out[size_t(8 * r + c)], want) << dc << " 4x4 " << at;
            row.AddDc8x8(out.data(), 8, pred.data(), 8, dc, 8);
            for (uint8_t v : out) EXPECT_EQ(v, want) << dc << " 8x8 " << at;
        }
        // Each quarter by its own value.
        {
            std::array<uint8_t, 8 * 8> pred{}, out{};
            pred.fill(100);
            const int32_t dc[4] = {1, -1, 2, -2};
            row.AddQuadDc8x8(out.data(), 8, pred.data(), 8, dc);
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) EXPECT_EQ(out[size_t(8 * r + c)], 100 + dc[(r / 4) * 2 + c / 4]) << at;
        }
        // The 8x8 flat scaling rounds half up: 1 x 2 -> 1, 1 x 1 -> 0, -1 x 2 -> 0.
        for (const auto& [c, m, want] : {std::tuple{1, 2, 1}, std::tuple{1, 1, 0}, std::tuple{-1, 2, 0}}) {
            alignas(32) std::array<int16_t, 64> coef{};
            alignas(32) std::array<uint16_t, 64> scale{};
            coef.fill(int16_t(c));
            scale.fill(uint16_t(m));
            // Works in place, and the three results are those of (c * m + 2) >> 2: 4 >> 2 = 1, 3
            // >> 2 = 0 and 0 >> 2 = 0.
            row.Dequant8x8(coef.data(), scale.data());
            for (int16_t v : coef) EXPECT_EQ(v, want) << c << " x " << m << " " << at;
        }
    }
}

}  // namespace
