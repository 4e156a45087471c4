// The transform-and-quantisation primitives: the quantisation tables and the
// matrix block against an oracle that derives them from H.264's scaling
// values and transform norms; the 4x4 core transform against the integer
// matrix product; the quantisers at every QP against the formula; the scans,
// extraction, cost and small-level tests on hand-worked blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/cavlc_tables.h"
#include "codec/enc_analysis/transquant_forms.h"
#include "codec/enc_analysis/transquant_kernels.h"
#include "codec/util/cpu_flags.h"
#include "tests/support/python.h"

namespace {

using namespace ns_avc;
// Checks the transform, quantisation, scan and cost primitives by calling them through a table of
// function pointers whose rows are indexed by processor level. K binds row 0, and the tests of the
// first namespace call their kernels through it. Larger checks gather their inputs into one text
// of requests, send it to a Python oracle and compare the replies by position; the others use
// blocks small enough to work by hand. The tests of the second namespace then compare the
// addresses stored in rows 1 to 5 with a written list, and run edge blocks on the rows this
// processor can execute.
const rvcTransQuantKernels& K = rvc_transquant_kernels[0];

// Extraction stops at the first token that is not an integer, so a malformed reply comes back
// short instead of raising an error here. The table and quantiser tests compare the length before
// they index the result.
std::vector<long> Numbers(const std::string& line) {
    std::istringstream in(line);
    std::vector<long> out;
    long v;
    while (in >> v) out.push_back(v);
    return out;
}

// Runs one Python process for the whole batch: requests go in on standard input and replies are
// split into lines. Callers pair reply n with request n, so requests must be sent in the same
// order as the results are stored.
std::vector<std::string> Oracle(const std::string& requests) {
    test_support::run_options o;
    o.input = requests;
    auto r = test_support::run_python_file(test_support::source_path("tests/codec/enc_analysis/tq_oracle.py"), {},
                                           o);
    // A function that returns a value cannot use a fatal ASSERT, so a failed script is recorded
    // here and execution goes on. Callers therefore assert the number of lines before they use
    // them.
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

TEST(TransQuantTables, KnownAnswers) {
    EXPECT_EQ(rvcFlatMf4x4(51)[0], 73);
    // One quantiser step at QP 51 is 65536 / 73, about 898, so an offset of 295 is roughly a third
    // of a step. The offset is added to the coefficient before the multiplication, not to the
    // product.
    EXPECT_EQ(rvcFlatBias4x4(0, 51)[0], 295);
    EXPECT_EQ(rvcFlatMf4x4(0)[0], 26214);
    EXPECT_EQ(rvcFlatBias4x4(1, 0)[0], 0);
    // The multiplier halves for each 6 QPs, so 12 QPs divide it by four: 26214 / 4 = 6553.5, which
    // is stored rounded up as 6554.
    EXPECT_EQ(rvcFlatMf4x4(12)[0], 6554);
    EXPECT_EQ(rvcFlatMf8x8(0)[0], 13107);
    std::vector<uint8_t> block(kMatrixQuantBlockBytes);
    rvc_build_matrix_quant_tables(block.data());
    // The block is one byte buffer holding several tables. Region constants are byte offsets, so
    // they are added to the byte pointer before the cast to 16-bit entries, not after it.
    auto mf4 = reinterpret_cast<const uint16_t*>(block.data() + kMatrixRegion4x4Mf);
    EXPECT_EQ(mf4[0], 26214);
    EXPECT_EQ(mf4[15], 3995);
    // The 8x8 multipliers take 2 x 52 x 64 entries of 2 bytes, 13312 bytes, and must end exactly
    // where the block ends. Adding a region behind them or resizing them breaks this equality.
    EXPECT_EQ(kMatrixRegion8x8Mf + 2 * 52 * 64 * 2, kMatrixQuantBlockBytes);
}

TEST(TransQuantTables, FlatAndMatrixTablesEqualTheOracle) {
    auto lines = Oracle("tables\nmatrix\n");
    ASSERT_EQ(lines.size(), 2u);
    auto t = Numbers(lines[0]);
    ASSERT_EQ(t.size(), size_t(52 * 16 * 3 + 52 * 64 * 3));
    // A single cursor walks the whole reply, so the loops below must keep the oracle's order: 4x4
    // multipliers, 4x4 offsets for both lists, then the same for 8x8. That is 2496 + 9984 = 12480
    // numbers; swapping two loops would shift what follows.
    size_t k = 0;
    for (int q = 0; q < 52; ++q)
        for (int i = 0; i < 16; ++i) ASSERT_EQ(rvcFlatMf4x4(q)[i], t[k++]) << "mf4 qp " << q << " i " << i;
    for (int l = 0; l < 2; ++l)
        for (int q = 0; q < 52; ++q)
            for (int i = 0; i < 16; ++i) ASSERT_EQ(rvcFlatBias4x4(l, q)[i], t[k++]) << "bias4 " << l << " " << q;
    for (int q = 0; q < 52; ++q)
        for (int i = 0; i < 64; ++i) ASSERT_EQ(rvcFlatMf8x8(q)[i], t[k++]) << "mf8 qp " << q << " i " << i;
    for (int l = 0; l < 2; ++l)
        for (int q = 0; q < 52; ++q)
            for (int i = 0; i < 64; ++i) ASSERT_EQ(rvcFlatBias8x8(l, q)[i], t[k++]) << "bias8 " << l << " " << q;

    std::vector<uint8_t> block(kMatrixQuantBlockBytes);
    rvc_build_matrix_quant_tables(block.data());
    auto m = Numbers(lines[1]);
    // The reply holds one number for each 16-bit word of the block, so the comparison covers the
    // placement of the regions as well as their values.
    ASSERT_EQ(m.size(), size_t(kMatrixQuantBlockBytes / 2));
    auto words = reinterpret_cast<const uint16_t*>(block.data());
    for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(words[i], m[i]) << "matrix word " << i;
}

TEST(TransQuantTables, ScansAreTheCodecsZigzagInCoefficientIndices) {
    for (int k = 0; k < 16; ++k) EXPECT_EQ(kTqZigzag4x4[k], kZigzag4x4Storage[k]);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(kTqZigzag8x8[k], kZigzag8x8Storage[k]);
    // The CAVLC scan deals the 64 zigzag positions out to four groups of 16 in turn. Group 2, slot
    // 1 is entry 33 of the scan and takes zigzag position 4 x 1 + 2 = 6.
    for (int g = 0; g < 4; ++g)
        for (int k = 0; k < 16; ++k) EXPECT_EQ(kTqZigzag8x8Cavlc[16 * g + k], kZigzag8x8Storage[4 * k + g]);
}

TEST(TransQuantKernels, SubDct4x4EqualsTheIntegerMatrixProduct) {
    std::mt19937 rng(37);
    std::uniform_int_distribution<int> px(0, 255);
    std::string req;
    std::vector<std::vector<int16_t>> ours;
    for (int n = 0; n < 200; ++n) {
        // The strides 9 and 6 differ from each other and from the block width, so a kernel that
        // swaps them or assumes packed rows picks up wrong samples and fails the comparison.
        uint8_t src[4 * 9], pred[4 * 6];
        for (auto& v : src) v = static_cast<uint8_t>(px(rng));
        // The first four blocks have a zero prediction, so their residual is the source itself.
        // Block 1 also gets a source of 255 throughout, which gives the largest positive DC, 16 x
        // 255 = 4080.
        for (auto& v : pred) v = static_cast<uint8_t>(n < 4 ? 0 : px(rng));
        if (n == 1)
            for (auto& v : src) v = 255;
        std::vector<int16_t> c(16);
        K.SubDct4x4(c.data(), src, 9, pred, 6);
        ours.push_back(c);
        // The oracle receives the residual row by row, not the two pictures, so the subtraction
        // under test is repeated here in plain integer arithmetic.
        req += "dct4";
        for (int r = 0; r < 4; ++r)
            for (int x = 0; x < 4; ++x) req += " " + std::to_string(src[r * 9 + x] - pred[r * 6 + x]);
        req += "\n";
    }
    auto lines = Oracle(req);
    ASSERT_EQ(lines.size(), ours.size());
    for (size_t n = 0; n < ours.size(); ++n) {
        auto want = Numbers(lines[n]);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(ours[n][i], want[i]) << "block " << n << " index " << i;
    }
}

TEST(TransQuantKernels, FlatResidualsGiveOnlyTheDc) {
    uint8_t ones[16 * 16], zeros[16 * 16] = {};
    std::fill(std::begin(ones), std::end(ones), 1);
    int16_t c[256];
    K.SubDct4x4(c, ones, 16, zeros, 16);
    // The forward transform is not normalised: the DC is the plain sum of the residual, 16 for a
    // 4x4 block of ones and 64 for an 8x8 block.
    EXPECT_EQ(c[0], 16);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(c[i], 0);
    K.SubDct8x8(c, ones, 16, zeros, 16);
    EXPECT_EQ(c[0], 64);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(c[i], 0);
    K.SubDct16x16As4x4(c, ones, zeros, 16);
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(c[16 * b], 16);
        for (int i = 1; i < 16; ++i) EXPECT_EQ(c[16 * b + i], 0);
    }
    // A residual that changes only along a row has only horizontal frequencies,
    // which sit at indices 8u + 0 in the column-major layout.
    uint8_t ramp[64];
    for (int r = 0; r < 8; ++r)
        for (int x = 0; x < 8; ++x) ramp[8 * r + x] = static_cast<uint8_t>(10 * x);
    K.SubDct8x8(c, ramp, 8, zeros, 8);
    for (int i = 0; i < 64; ++i)
        if (i % 8 != 0) {
            EXPECT_EQ(c[i], 0) << i;
        }
    // Without this check an all-zero output would pass the loop above. Index 8 is the first
    // horizontal frequency; a transposed layout would put it at index 1 and fail.
    EXPECT_NE(c[8], 0);
}

TEST(TransQuantKernels, SubDct16x16BlocksComeInCodingOrder) {
    uint8_t src[256], pred[16 * 20] = {};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) src[16 * y + x] = static_cast<uint8_t>(4 * y + x / 4);  // distinct per block
    int16_t all[256], one[16];
    // The stride argument belongs to the prediction; the source is read as a packed block 16
    // samples wide. Using 20 here, unlike the 16 of the source, tells the two apart.
    K.SubDct16x16As4x4(all, src, pred, 20);
    for (int blk = 0; blk < 16; ++blk) {
        // Coding order visits the 8x8 quarters and, inside each, its four 4x4 blocks. For block 6,
        // q = 1 and k = 2, which gives x = 8 and y = 4; its coefficients start at index 16 x 6 =
        // 96.
        const int q = blk >> 2, k = blk & 3;
        const int x = 8 * (q & 1) + 4 * (k & 1), y = 8 * (q >> 1) + 4 * (k >> 1);
        K.SubDct4x4(one, src + 16 * y + x, 16, pred + 20 * y + x, 20);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(all[16 * blk + i], one[i]) << blk;
    }
}

TEST(TransQuantKernels, QuantisersEqualTheFormulaAtEveryQp) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coef(-3000, 3000);
    std::string req;
    std::vector<std::vector<int16_t>> got;
    for (int list = 0; list < 2; ++list)
        for (int qp = 0; qp < 52; ++qp) {
            std::vector<int16_t> c4(16), c8(64);
            // For a third of the QPs the shift by 4 shrinks the range from +-3000 to -188..187, so
            // small coefficients that fall into the dead zone are tested as well as large levels.
            // The 8x8 block uses a different third.
            for (auto& v : c4) v = static_cast<int16_t>(coef(rng) >> (qp % 3 == 0 ? 4 : 0));
            for (auto& v : c8) v = static_cast<int16_t>(coef(rng) >> (qp % 3 == 1 ? 4 : 0));
            // The ends of the 16-bit range are forced in. The magnitude of -32768 is 32768, which
            // does not fit a signed 16-bit value, so a kernel that takes a signed absolute value
            // gets it wrong.
            c4[0] = static_cast<int16_t>(list ? -32768 : 32767);
            req += "quant4 " + std::to_string(list) + " " + std::to_string(qp);
            for (auto v : c4) req += " " + std::to_string(v);
            req += "\nquant8 " + std::to_string(list) + " " + std::to_string(qp);
            for (auto v : c8) req += " " + std::to_string(v);
            req += "\n";
            // Quantisation works in place, while the request text must carry the coefficients from
            // before it. The kernels therefore run on copies.
            std::vector<int16_t> q4 = c4, q8 = c8;
            const int nz4 = K.Quant4x4(q4.data(), rvcFlatMf4x4(qp), rvcFlatBias4x4(list, qp));
            const int nz8 = K.Quant8x8(q8.data(), rvcFlatMf8x8(qp), rvcFlatBias8x8(list, qp));
            EXPECT_EQ(nz4, std::any_of(q4.begin(), q4.end(), [](int16_t v) { return v != 0; }) ? 1 : 0);
            EXPECT_EQ(nz8, std::any_of(q8.begin(), q8.end(), [](int16_t v) { return v != 0; }) ? 1 : 0);
            // The 4x4 result is stored before the 8x8 one, matching the order of the two request
            // lines, so the oracle's reply n belongs to got[n].
            got.push_back(q4);
            got.push_back(q8);
        }
    auto lines = Oracle(req);
    ASSERT_EQ(lines.size(), got.size());
    for (size_t n = 0; n < got.size(); ++n) {
        auto want = Numbers(lines[n]);
        ASSERT_EQ(want.size(), got[n].size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[n][i], want[i]) << "request " << n << " index " << i;
    }
}

TEST(TransQuantKernels, FourBlockQuantisersReportPerBlock) {
    const uint16_t* mf = rvcFlatMf4x4(28);
    const uint16_t* bias = rvcFlatBias4x4(1, 28);
    int16_t c[64] = {};
    c[16 + 3] = 2000;  // block 1: a large level
    // (200 + offset) x 419 passes 65536 once, since 200 x 419 = 83800, but stays below 131072, so
    // the level is -1. The magnitude summary must report that as 1, without the sign.
    c[48 + 5] = -200;  // block 3: a level of 1 (multiplier 419 at that position)
    int16_t d[64];
    std::copy(std::begin(c), std::end(c), d);
    int32_t unused[4] = {};
    // Bit n of the result stands for block n. Blocks 1 and 3 hold levels, giving 2 + 8 = 0b1010.
    EXPECT_EQ(K.Quant4x4x4(d, unused, mf, bias), 0b1010);
    // The first call overwrote d with levels, so the coefficients are copied in again before the
    // second form runs.
    std::copy(std::begin(c), std::end(c), d);
    // Starting from -1 shows that the kernel writes a 0 for an empty block instead of leaving the
    // entry alone.
    int32_t mag[4] = {-1, -1, -1, -1};
    EXPECT_NE(K.Quant4x4x4Magnitudes(d, mag, mf, bias), 0);
    EXPECT_EQ(mag[0], 0);
    EXPECT_GT(mag[1], 1);
    EXPECT_EQ(mag[2], 0);
    EXPECT_EQ(mag[3], 1);
}

TEST(TransQuantKernels, DcStages) {
    // Luma DC at QP 0: multiplier 26214 >> 1 and offset 2 x bias.
    const int32_t m = rvcFlatMf4x4(0)[0] >> 1, b = 2 * rvcFlatBias4x4(0, 0)[0];
    EXPECT_EQ(m, 13107);
    EXPECT_EQ(b, 2);
    int16_t dc[16];
    std::fill(std::begin(dc), std::end(dc), 10);
    EXPECT_EQ(K.LumaDcHadamardQuant(dc, m, b), 1);
    // Only the DC term: (160 + 1) >> 1 = 80, ((80 + 2) * 13107) >> 16 = 16.
    EXPECT_EQ(dc[0], 16);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(dc[i], 0);
    // A full-scale block: sixteen DCs of 16 x 255 must not wrap.
    std::fill(std::begin(dc), std::end(dc), 4080);
    K.LumaDcHadamardQuant(dc, 65535, 0);
    EXPECT_EQ(dc[0], 32639);  // (65280 + 1) >> 1 = 32640, times 65535 >> 16
    // Chroma DC: raster order of the 2x2 transform, then the threshold test.
    int16_t cd[4] = {8, 4, 2, 0};
    // The test is strictly greater than: the largest sum is 8 + 4 + 2 + 0 = 14, which does not
    // exceed 14 but exceeds 13. It must also leave cd unchanged, because the quantiser below
    // starts from the same four values.
    EXPECT_EQ(K.ChromaDcOverThreshold(cd, 14), 0);  // sums 14, 6, 10, 2
    EXPECT_EQ(K.ChromaDcOverThreshold(cd, 13), 1);
    EXPECT_EQ(K.ChromaDcHadamardQuant(cd, 65535, 0), 1);
    // A multiplier of 65535 without offset takes one off each of these positive sums: (14 x 65535)
    // >> 16 = 13. The results 13, 5, 9, 1 thus also show the order of the outputs.
    EXPECT_EQ(cd[0], 13);
    EXPECT_EQ(cd[1], 5);
    EXPECT_EQ(cd[2], 9);
    EXPECT_EQ(cd[3], 1);
}

TEST(TransQuantKernels, ScansAndGroupFlags) {
    int16_t src[64], dst[64];
    // Filling the source with its own indices makes the output spell out the scan. The second
    // value is 4, not 1, because the 4x4 coefficients are stored column by column.
    for (int i = 0; i < 64; ++i) src[i] = static_cast<int16_t>(i);
    K.Zigzag4x4(dst, src);
    EXPECT_EQ(dst[1], 4);
    EXPECT_EQ(dst[2], 1);
    K.Zigzag8x8(dst, src);
    EXPECT_EQ(dst[1], 8);
    int16_t one[64] = {};
    one[kTqZigzag8x8[6]] = 3;  // zigzag position 6 lies in group 2
    int32_t flags[4] = {};
    K.Zigzag8x8Cavlc(dst, one, flags);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 0);
    EXPECT_NE(flags[2], 0);
    EXPECT_EQ(flags[3], 0);
    // Position 6 is slot 1 of group 2, so it lands at 2 x 16 + 1 = 33, and the flag of that group
    // alone is raised.
    EXPECT_EQ(dst[32 + 1], 3);
}

TEST(TransQuantKernels, LastAndCount) {
    struct Case {
        std::vector<int16_t> scanned;
        int32_t last, count;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 1},
        {{0, 1, 0, -2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 15, 3},
        {{0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6, 1},
    };
    for (const auto& c : cases) {
        // The preset shows that an empty block has its last position written as 0. That equals the
        // answer for a single level at position 0, so a caller must use the count to tell the two
        // apart.
        int32_t last = -5;
        EXPECT_EQ(K.LastAndCount16(&last, c.scanned.data()), c.count);
        EXPECT_EQ(last, c.last);
    }
    // The 15- and 4-value forms stop at their lengths.
    int16_t s[16] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    int32_t last = 0;
    // The 9 at index 15 lies one past the 15-value form; counting it would give 2 levels and a
    // last position of 15.
    EXPECT_EQ(K.LastAndCount15(&last, s), 1);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(K.LastAndCount4(&last, s), 1);
    EXPECT_EQ(last, 2);
    int16_t s64[64] = {};
    s64[63] = 1;
    s64[0] = -1;
    EXPECT_EQ(K.LastAndCount64(&last, s64), 2);
    EXPECT_EQ(last, 63);
}

TEST(TransQuantKernels, RunLevel) {
    int16_t levels[16];
    uint8_t runs[16];
    int32_t last = -1;
    // One level: levels[1] and levels[2] hold 2.
    int16_t a[16] = {0, 0, 0, 4};
    // The fill value shows which entries the kernel writes itself. Levels come out from the
    // highest scan position down, and the entries of the first three beyond the count are set to
    // 2, which cannot be mistaken for a level of +-1.
    std::fill(std::begin(levels), std::end(levels), 99);
    EXPECT_EQ(K.RunLevel16(levels, runs, &last, a), 1);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(levels[0], 4);
    EXPECT_EQ(levels[1], 2);
    EXPECT_EQ(levels[2], 2);
    EXPECT_EQ(runs[0], 3);
    // Two levels: levels[2] is 2; runs between them, then below the lowest.
    int16_t b[16] = {0, 1, 0, 0, 0, -3};
    std::fill(std::begin(levels), std::end(levels), 99);
    EXPECT_EQ(K.RunLevel16(levels, runs, &last, b), 2);
    EXPECT_EQ(last, 5);
    EXPECT_EQ(levels[0], -3);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(levels[2], 2);
    // Positions 2 to 4 lie between the two levels, giving a run of 3; position 0 lies below the
    // lower one, giving the final run of 1.
    EXPECT_EQ(runs[0], 3);
    EXPECT_EQ(runs[1], 1);
    // Nothing: 0, and nothing written.
    int16_t z[64] = {};
    // Unlike LastAndCount, the run-level forms leave their outputs alone when there is no level,
    // so a caller must check the returned count before it reads last, levels or runs.
    last = 77;
    levels[0] = 55;
    EXPECT_EQ(K.RunLevel16(levels, runs, &last, z), 0);
    EXPECT_EQ(K.RunLevel64(levels, runs, &last, z), 0);
    EXPECT_EQ(last, 77);
    EXPECT_EQ(levels[0], 55);
    // CAVLC total zeros from the result: last - count + 1.
    int16_t c[16] = {2, 0, 1, 1, 0, 0, 1};
    EXPECT_EQ(K.RunLevel16(levels, runs, &last, c), 4);
    // With last = 6 and 4 levels this gives 3, the zeros at positions 1, 4 and 5 that lie below
    // the last level.
    EXPECT_EQ(last - 4 + 1, 3);
    // Positions count from the pointer passed in, so skipping the first value moves the last level
    // from 6 to 5.
    EXPECT_EQ(K.RunLevel15(levels, runs, &last, c + 1), 3);  // AC part
    EXPECT_EQ(last, 5);
}

TEST(TransQuantKernels, CoefficientCostsAgreeAcrossForms) {
    // Levels at positions 0, 2, 6 and 15: zeros before them 0, 1, 3, 8 ->
    // 3 + 2 + 1 + 0 = 6.
    int16_t s[16] = {1, 0, -1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(K.BlockCost16(s), 6);
    EXPECT_EQ(K.BlockCost15(s + 1), 2 + 1 + 0);  // zeros 1 (position 1), 3, 8
    int16_t levels[16];
    uint8_t runs[16];
    int32_t last = 0;
    const int32_t count = K.RunLevel16(levels, runs, &last, s);
    // Here 15 - 4 + 1 = 12, the sum of the runs 0 + 1 + 3 + 8. Both run-cost forms take the same
    // arguments, so they can be compared directly with the block cost of 6.
    const int32_t totalZeros = last - count + 1;
    EXPECT_EQ(K.RunCostFromRuns(runs, count, totalZeros, kTqCoeffCost, s, last), 6);
    EXPECT_EQ(K.RunCostFromLevels(runs, count, totalZeros, kTqCoeffCost, s, last), 6);
    // A 64-value block with a run of 20 zeros before a level: that level costs 0.
    int16_t s64[64] = {};
    s64[0] = 1;
    s64[21] = 1;
    // With null runs and zero counts this form must find the cost from the scanned values and the
    // last position alone. The level at position 0 gives 3; the one after 20 zeros adds nothing.
    EXPECT_EQ(K.RunCostFromLevels(nullptr, 0, 0, kTqCoeffCost, s64, 21), 3);
    s64[21] = 0;
    s64[16] = 1;  // a run of exactly 15 is the table's last entry
    EXPECT_EQ(K.RunCostFromLevels(nullptr, 0, 0, kTqCoeffCost, s64, 16), 3);
}

TEST(TransQuantKernels, AllUnitLevels) {
    int16_t z[64] = {};
    // A block without levels answers 0, although it holds no level above 1. The answer 1 needs at
    // least one +-1 and nothing larger.
    EXPECT_EQ(K.AllUnitLevels16(z), 0);
    EXPECT_EQ(K.AllUnitLevels64(z), 0);
    z[9] = -1;
    EXPECT_EQ(K.AllUnitLevels16(z), 1);
    // Index 40 is outside the 16-value form and inside the 64-value one. The later change of index
    // 9 to 2 must turn both answers to 0, even though the +-1 at 40 remains.
    z[40] = 1;
    EXPECT_EQ(K.AllUnitLevels64(z), 1);
    z[9] = 2;
    EXPECT_EQ(K.AllUnitLevels16(z), 0);
    EXPECT_EQ(K.AllUnitLevels64(z), 0);
}

TEST(TransQuantKernels, ScreenResidualAndLevels) {
    uint8_t src[4 * 5], pred[4 * 7];
    for (int i = 0; i < 20; ++i) src[i] = static_cast<uint8_t>(100 + i);
    for (int i = 0; i < 28; ++i) pred[i] = 100;
    int16_t out[16];
    // The output is the difference times 4, stored row by row, unlike the column order of the
    // transforms. At y = 2, x = 3 the source is 113, so the result is 4 x 13 = 52.
    K.ScResidual4x4(out, src, 5, pred, 7);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out[4 * y + x], 4 * (5 * y + x));
    EXPECT_EQ(rvcTransQuantLevel(0), 0);
    // The level runs from 0 to 5 and is used as the row index of the kernel table, so it must not
    // exceed the last row.
    EXPECT_EQ(rvcTransQuantLevel(0x1 | 0x4 | 0x8 | 0x10 | 0x100 | 0x2 | 0x20 | 0x40), 5);
    EXPECT_EQ(rvcTransQuantLevel(0x100), 1);
}

}  // namespace

namespace {

using ns_avc::rvcTransQuantKernels;

constexpr int kEntries = 29;
// Entries copies the struct as raw memory, which works because it is exactly 29 pointers without
// padding. A new kernel requires a new count here and a new line at the same position in the
// expected list.
static_assert(sizeof(rvcTransQuantKernels) == kEntries * sizeof(void*));

// A row as its 29 entry addresses, in entry order.
std::vector<const void*> Entries(const rvcTransQuantKernels& row) {
    std::vector<const void*> out(kEntries);
    std::memcpy(out.data(), &row, sizeof row);
    return out;
}

// How many levels this processor can run.
uint8_t UsableLevels() { return ns_avc::rvcTransQuantLevel(ns_util::rvc_detect_cpu_flags()); }

#if defined(__x86_64__)
TEST(TransQuantKernelRows, EachLevelServesItsListedForm) {
    using namespace ns_avc::tq_forms;
    namespace plain = ns_avc::tq_plain;
    using Forms = std::vector<const void*>;
    const auto P = [](auto f) { return reinterpret_cast<const void*>(f); };
    // The form of an entry at levels 1..5 (SSE2, SSSE3, SSE4.1, SSE4.2,
    // AVX2), given where it changes: from level 1, and the level a later
    // form takes over.
    const auto From = [](std::initializer_list<std::pair<int, const void*>> changes) {
        // Each change fills its level and the ones above it, so a later change overwrites the tail
        // of an earlier one. {1, A}, {4, B} becomes A, A, A, B, B; the changes must be listed in
        // rising level order.
        Forms out(5, nullptr);
        for (const auto& [level, f] : changes)
            for (int l = level; l <= 5; ++l) out[size_t(l - 1)] = f;
        return out;
    };
    // The position in this list is the position of the entry in the struct. Putting a form on the
    // wrong line fails even if the kernel itself works.
    const std::vector<Forms> want = {
        From({{1, P(rvcCEncTransQuant_kernel0_sse2)}}),
        From({{1, P(rvcCEncTransQuant_kernel1_sse2)}}),
        From({{1, P(rvcCEncTransQuant_kernel2_sse2)}}),
        From({{1, P(rvcCEncTransQuant_kernel3_sse2)}}),
        From({{1, P(rvcCEncTransQuant_kernel4_sse2)}, {5, P(rvcCEncTransQuant_kernel4_avx2)}}),
        From({{1, P(rvcCEncTransQuant_kernel5_sse2)}, {5, P(rvcCEncTransQuant_kernel5_avx2)}}),
        From({{1, P(rvcCEncTransQuant_kernel6_sse2)}, {5, P(rvcCEncTransQuant_kernel6_avx2)}}),
        From({{1, P(rvcCEncTransQuant_kernel7_sse2)}, {5, P(rvcCEncTransQuant_kernel7_avx2)}}),
        From({{1, P(rvcCEncTransQuant_kernel8_sse2)}, {5, P(rvcCEncTransQuant_kernel8_avx2)}}),
        From({{1, P(rvcCEncTransQuant_kernel9_sse2)}, {5, P(rvcCEncTransQuant_kernel9_avx2)}}),
        From({{1, P(rvcCEncTransQuant_kernel10_sse2)},
              {2, P(rvcCEncTransQuant_kernel10_ssse3)},
              {5, P(rvcCEncTransQuant_kernel10_avx2)}}),
        From({{1, P(rvcCEncTransQuant_kernel11_sse2)},
              {2, P(rvcCEncTransQuant_kernel11_ssse3)},
              {3, P(rvcCEncTransQuant_kernel11_sse41)}}),
        From({{1, P(rvcCEncTransQuant_kernel12_sse2)}, {2, P(rvcCEncTransQuant_kernel12_ssse3)}}),
        From({{1, P(rvcCEncTransQuant_kernel13_sse2)}}),
        From({{1, P(rvcCEncTransQuant_kernel14_sse2)}}),
        From({{1, P(rvcCEncTransQuant_kernel15_sse2)}}),
        From({{1, P(rvcCEncTransQuant_kernel16_sse2)}}),
        From({{1, P(rvcCEncTransQuant_kernel17_sse2)}}),
        From({{1, P(plain::RunLevel4)}, {4, P(rvcCEncTransQuant_kernel18_sse42)}}),
        From({{1, P(rvcCEncTransQuant_kernel19_sse2)}, {4, P(rvcCEncTransQuant_kernel19_sse42)}}),
        From({{1, P(rvcCEncTransQuant_kernel20_sse2)}, {4, P(rvcCEncTransQuant_kernel20_sse42)}}),
        From({{1, P(plain::RunLevel64)}, {4, P(rvcCEncTransQuant_kernel21_sse42)}}),
        From({{1, P(rvcCEncTransQuant_kernel22_sse2)}}),
        From({{1, P(rvcCEncTransQuant_kernel23_sse2)}}),
        From({{1, P(plain::RunCostFromLevels)}}),
        From({{1, P(plain::RunCostFromRuns)}}),
        From({{1, P(rvcCEncTransQuant_kernel26_sse2)},
              {2, P(rvcCEncTransQuant_kernel26_ssse3)},
              {5, P(rvcCEncTransQuant_kernel26_avx2)}}),
        From({{1, P(rvcCEncTransQuant_kernel27_sse2)},
              {2, P(rvcCEncTransQuant_kernel27_ssse3)},
              {5, P(rvcCEncTransQuant_kernel27_avx2)}}),
        From({{1, P(rvcCScEncTransQuant_kernel_sse2)}}),
    };
    ASSERT_EQ(want.size(), size_t{kEntries});
    // Row 0 is not part of the list, so level 1 is column 0. Addresses are compared without
    // calling the kernels, so rows above this processor's level can be checked too.
    for (int level = 1; level <= 5; ++level) {
        const std::vector<const void*> got = Entries(ns_avc::rvc_transquant_kernels[level]);
        for (int e = 0; e < kEntries; ++e) EXPECT_EQ(got[e], want[e][level - 1]) << "level " << level << " entry " << e;
    }
}
#endif

// The hand-worked edge blocks on every row this processor runs: the rows
// must give row 0's answers, and row 0 the worked ones.
TEST(TransQuantKernelRows, EdgeBlocksGiveTheWorkedAnswersAtEveryLevel) {
    // Rows above the usable level are skipped, because running their instructions on a processor
    // without them would fault.
    for (int level = 0; level <= UsableLevels(); ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const rvcTransQuantKernels& k = ns_avc::rvc_transquant_kernels[level];
        alignas(32) int16_t zeros[80] = {};
        int32_t last = -1;
        EXPECT_EQ(k.LastAndCount4(&last, zeros), 0);
        EXPECT_EQ(last, 0);
        last = -1;
        // Starting one value in makes the pointer unaligned, as it is when the AC part of a block
        // is scanned behind its DC.
        EXPECT_EQ(k.LastAndCount15(&last, zeros + 1), 0);
        EXPECT_EQ(last, 0);
        last = -1;
        EXPECT_EQ(k.LastAndCount16(&last, zeros), 0);
        EXPECT_EQ(last, 0);
        last = -1;
        EXPECT_EQ(k.LastAndCount64(&last, zeros), 0);
        EXPECT_EQ(last, 0);

        // One level at scan position 5: levels 1 and 2 padded with 2; the run
        // below it is 5.
        alignas(32) int16_t one[16] = {0, 0, 0, 0, 0, -3};
        int16_t levels[16];
        uint8_t runs[16];
        std::fill(std::begin(levels), std::end(levels), int16_t{-9});
        EXPECT_EQ(k.RunLevel16(levels, runs, &last, one), 1);
        EXPECT_EQ(last, 5);
        EXPECT_EQ(levels[0], -3);
        EXPECT_EQ(levels[1], 2);
        EXPECT_EQ(levels[2], 2);
        EXPECT_EQ(runs[0], 5);
        // Two levels in a 4-value block: levels[2] holds 2.
        alignas(32) int16_t two4[4] = {0, 4, 0, -1};
        std::fill(std::begin(levels), std::end(levels), int16_t{-9});
        EXPECT_EQ(k.RunLevel4(levels, runs, &last, two4), 2);
        EXPECT_EQ(last, 3);
        EXPECT_EQ(levels[0], -1);
        EXPECT_EQ(levels[1], 4);
        EXPECT_EQ(levels[2], 2);
        EXPECT_EQ(runs[0], 1);
        EXPECT_EQ(runs[1], 1);
        // A 64-value block with levels at 0 and 63: one run of 62 zeros.
        alignas(32) int16_t ends[64] = {};
        ends[0] = 1;
        ends[63] = -1;
        EXPECT_EQ(k.RunLevel64(levels, runs, &last, ends), 2);
        EXPECT_EQ(last, 63);
        EXPECT_EQ(runs[0], 62);
        EXPECT_EQ(runs[1], 0);

        // Full-swing residuals: +255 and -255 everywhere give only a DC of
        // 16·255 (4x4) and 64·255 (8x8).
        uint8_t white[256], black[256];
        std::fill(std::begin(white), std::end(white), uint8_t{255});
        std::fill(std::begin(black), std::end(black), uint8_t{0});
        alignas(32) int16_t c[256];
        k.SubDct4x4(c, white, 16, black, 16);
        EXPECT_EQ(c[0], 4080);
        k.SubDct4x4(c, black, 16, white, 16);
        EXPECT_EQ(c[0], -4080);
        k.SubDct8x8(c, white, 16, black, 16);
        EXPECT_EQ(c[0], 16320);
        k.SubDct8x8(c, black, 16, white, 16);
        EXPECT_EQ(c[0], -16320);
        k.SubDct16x16As4x4(c, white, black, 16);
        for (int b = 0; b < 16; ++b) EXPECT_EQ(c[16 * b], 4080) << b;

        // The largest transform outputs quantised at QP 0 and 51 (intra
        // dead zone): the formula ((|c| + bias) · mf) >> 16 with the sign.
        for (int32_t qp : {0, 51}) {
            const uint16_t* mf = ns_avc::rvcFlatMf8x8(qp);
            const uint16_t* bias = ns_avc::rvcFlatBias8x8(0, qp);
            alignas(32) int16_t q[64];
            // Alternating signs put both extremes, 64 x 255 = 16320 and its negative, into the
            // same block.
            for (int i = 0; i < 64; ++i) q[i] = static_cast<int16_t>(i % 2 ? -16320 : 16320);
            EXPECT_EQ(k.Quant8x8(q, mf, bias), 1);
            for (int i = 0; i < 64; ++i) {
                const int32_t want = static_cast<int32_t>(((16320u + bias[i]) * mf[i]) >> 16);
                // The shift is applied to the magnitude and the sign put back afterwards, so both
                // signs round towards zero. Shifting a negative product instead would round it
                // down and give levels one too large in magnitude.
                EXPECT_EQ(q[i], i % 2 ? -want : want) << "qp " << qp << " index " << i;
            }
        }
        // Magnitude summaries: a block of levels 2 and 1 reads as above 1,
        // a block of +-1 as 1, an empty block as 0.
        {
            const uint16_t* mf = ns_avc::rvcFlatMf4x4(0);
            // For this list the offset at index 0 is 0 at QP 0, so the first coefficient of a
            // block needs a magnitude of 3 to reach level 1: 3 x 26214 = 78642 passes 65536, while
            // 2 x 26214 = 52428 does not.
            const uint16_t* bias = ns_avc::rvcFlatBias4x4(1, 0);
            alignas(32) int16_t q[64] = {};
            q[0] = 6;    // (6 · 26214) >> 16 = 2
            q[1] = 4;    // ((4 + 1) · 16132) >> 16 = 1
            q[16] = 3;   // (3 · 26214) >> 16 = 1
            q[32] = -3;  // -1
            int32_t out[4] = {-1, -1, -1, -1};
            EXPECT_NE(k.Quant4x4x4Magnitudes(q, out, mf, bias), 0);
            EXPECT_GT(out[0], 1);
            EXPECT_EQ(out[1], 1);
            EXPECT_EQ(out[2], 1);
            EXPECT_EQ(out[3], 0);
        }
    }
}

}  // namespace
