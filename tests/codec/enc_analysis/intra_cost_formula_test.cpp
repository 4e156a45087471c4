// The intra-cost operations of every table row this processor runs (and
// their plain forms) against predictions, measures and selection rules
// written out here from the H.264 equations and the plain definitions (SAD;
// SATD the halved sum of the 4x4 Hadamard coefficients of the difference;
// SA8D (sum of the 8x8 Hadamard coefficients + 2) >> 2), on random, narrow
// (ties) and extreme blocks with random and equal bit costs.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/enc_analysis/enc_distortion.h"
#include "codec/util/cpu_flags.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_avc;
namespace cf = ns_util::cpuflag;

// ---------------------------------------------------------------- measures

// Rows of the Sylvester Hadamard matrix of size n (n = 4 or 8).
int HadamardSign(int n, int r, int c) {
    // The sign is -1 when r and c share an odd number of set bits. For n = 4, r = 3 and c = 1
    // share one bit and give -1, while r = 3 and c = 3 share two and give +1. An index below n
    // needs fewer than n bits, so the loop to n covers it.
    int bits = r & c, parity = 0;
    for (int k = 0; k < n; ++k) parity ^= (bits >> k) & 1;
    return parity != 0 ? -1 : 1;
}

// Sum of |H d H| over an n x n block of differences.
uint32_t HadamardAbsSum(int n, const int* d) {
    // Works straight from the double sum, with no butterflies, so that it shares no shortcut with
    // the code it checks. The matrix is symmetric, so the same signs serve on both sides, and the
    // row order does not matter because absolute values are summed.
    uint32_t sum = 0;
    for (int u = 0; u < n; ++u)
        for (int v = 0; v < n; ++v) {
            int c = 0;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) c += HadamardSign(n, u, y) * d[n * y + x] * HadamardSign(n, v, x);
            sum += static_cast<uint32_t>(std::abs(c));
        }
    return sum;
}

// Satd works in 4x4 blocks and Sa8d in 8x8 blocks, so Measure needs sizes that divide by 4 or 8
// for them; Sad takes any size.
enum class M { Sad, Satd, Sa8d };

// The measure of a w x h source block (its pitch) against a packed prediction.
uint32_t Measure(M m, const uint8_t* src, int pitch, const uint8_t* pred, int w, int h) {
    // The two operands step differently: the source by its own pitch, the prediction by w because
    // it is packed.
    if (m == M::Sad) {
        uint32_t s = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) s += static_cast<uint32_t>(std::abs(src[pitch * y + x] - pred[w * y + x]));
        return s;
    }
    const int n = m == M::Satd ? 4 : 8;
    uint32_t total = 0;
    for (int by = 0; by < h; by += n)
        for (int bx = 0; bx < w; bx += n) {
            // Sized for the 8x8 case; with n = 4 the first 16 entries are used, packed at a pitch
            // of 4.
            int d[64];
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) d[n * y + x] = src[pitch * (by + y) + bx + x] - pred[w * (by + y) + bx + x];
            const uint32_t s = HadamardAbsSum(n, d);
            // Scaling happens per block, before the sum, so the SA8D rounding is applied once per
            // 8x8 block. A constant difference of 1 leaves just the DC coefficient: 16 / 2 = 8 for
            // a 4x4 block, (64 + 2) >> 2 = 16 for an 8x8 one. The 16 coefficients of a 4x4 block
            // share one parity, so their sum is even and the halving is exact.
            total += n == 4 ? s / 2 : (s + 2) >> 2;
        }
    return total;
}

// ---------------------------------------------------------------- predictions

// The neighbours of an n x n block: top[-1] is the corner, top[0..2n-1] the
// row above (above-right included), left[0..n-1] the column to the left.
struct Neighbours {
    // The arrays are sized for n = 8; with n = 4 the upper halves stay zero and Predict does not
    // reach them.
    int n = 4;
    int corner = 0;
    int top[16] = {};
    int left[8] = {};
    int P(int x, int y) const {  // p[x, y] of the equations
        if (y == -1) return x == -1 ? corner : top[x];
        // x is ignored once y is 0 or more, so a caller must pass x = -1 there; asking for a
        // sample inside the block would quietly return a left neighbour.
        return left[y];
    }
};

// H.264 Intra_4x4 / Intra_8x8 prediction `mode` (0-8), all neighbours available.
void Predict(const Neighbours& nb, int mode, uint8_t* out) {
    // One set of equations serves both sizes, with limits written in terms of n. The neighbours
    // are used as given: no smoothing of the 8x8 reference samples happens here, so the caller
    // supplies the samples to predict from.
    const int n = nb.n;
    auto P = [&nb](int x, int y) { return nb.P(x, y); };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int v = 0;
            switch (mode) {
                case 0: v = P(x, -1); break;
                case 1: v = P(-1, y); break;
                case 2: {
                    int s = 0;
                    for (int k = 0; k < n; ++k) s += P(k, -1) + P(-1, k);
                    // Adding n, half of the 2n samples, rounds to nearest: (s + 4) / 8 for n = 4
                    // and (s + 8) / 16 for n = 8.
                    v = (s + n) / (2 * n);
                    break;
                }
                case 3:
                    // The bottom-right sample would need top[2n], one past the row, so the last
                    // neighbour is counted three times instead. For n = 4 at x = y = 3 this is
                    // top[6] + 3 * top[7].
                    v = (x == n - 1 && y == n - 1) ? (P(2 * n - 2, -1) + 3 * P(2 * n - 1, -1) + 2) >> 2
                                                   : (P(x + y, -1) + 2 * P(x + y + 1, -1) + P(x + y + 2, -1) + 2) >> 2;
                    break;
                case 4:
                    // The sign of x - y tells whether the diagonal meets the top row, the left
                    // column or the corner. One step off the main diagonal an index becomes -1,
                    // which P turns into the corner: x = 1, y = 0 gives corner + 2 * top[0] +
                    // top[1].
                    if (x > y)
                        v = (P(x - y - 2, -1) + 2 * P(x - y - 1, -1) + P(x - y, -1) + 2) >> 2;
                    else if (x < y)
                        v = (P(-1, y - x - 2) + 2 * P(-1, y - x - 1) + P(-1, y - x) + 2) >> 2;
                    else
                        v = (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
                    break;
                case 5: {
                    // z picks the filter: even values from 0 up average two top samples, odd ones
                    // filter three, -1 is centred on the corner, and lower values run down the
                    // left column. With n = 4 the last case occurs just at x = 0; with n = 8 the 2
                    // * x term matters, as at x = 2, y = 7, where z = -3 and left[2], left[1] and
                    // left[0] are filtered.
                    const int z = 2 * x - y;
                    if (z >= 0 && z % 2 == 0)
                        v = (P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 1) >> 1;
                    else if (z >= 0)
                        v = (P(x - (y >> 1) - 2, -1) + 2 * P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 2) >> 2;
                    else if (z == -1)
                        v = (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
                    else
                        v = (P(-1, y - 2 * x - 1) + 2 * P(-1, y - 2 * x - 2) + P(-1, y - 2 * x - 3) + 2) >> 2;
                    break;
                }
                case 6: {
                    // The mirror image of mode 5, with x and y, and so top and left, exchanged. A
                    // change to one case should be matched in the other.
                    const int z = 2 * y - x;
                    if (z >= 0 && z % 2 == 0)
                        v = (P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 1) >> 1;
                    else if (z >= 0)
                        v = (P(-1, y - (x >> 1) - 2) + 2 * P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 2) >> 2;
                    else if (z == -1)
                        v = (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
                    else
                        v = (P(x - 2 * y - 1, -1) + 2 * P(x - 2 * y - 2, -1) + P(x - 2 * y - 3, -1) + 2) >> 2;
                    break;
                }
                case 7:
                    // Even rows average two samples and odd rows filter three, moving one sample
                    // right every two rows. The furthest read for n = 8 is top[12], at x = y = 7,
                    // so the row above-right is needed but not to its end.
                    v = y % 2 == 0
                            ? (P(x + (y >> 1), -1) + P(x + (y >> 1) + 1, -1) + 1) >> 1
                            : (P(x + (y >> 1), -1) + 2 * P(x + (y >> 1) + 1, -1) + P(x + (y >> 1) + 2, -1) + 2) >> 2;
                    break;
                default: {
                    // z measures how far down the left column the sample points. At 2n - 3 the
                    // three-tap filter would need left[n], so the last sample is weighted three
                    // times; beyond that the value is flat. For n = 4 the turning point is z = 5,
                    // as at x = 1, y = 2.
                    const int z = x + 2 * y;
                    if (z < 2 * n - 3 && z % 2 == 0)
                        v = (P(-1, y + (x >> 1)) + P(-1, y + (x >> 1) + 1) + 1) >> 1;
                    else if (z < 2 * n - 3)
                        v = (P(-1, y + (x >> 1)) + 2 * P(-1, y + (x >> 1) + 1) + P(-1, y + (x >> 1) + 2) + 2) >> 2;
                    else if (z == 2 * n - 3)
                        v = (P(-1, n - 2) + 3 * P(-1, n - 1) + 2) >> 2;
                    else
                        v = P(-1, n - 1);
                }
            }
            out[n * y + x] = static_cast<uint8_t>(v);
        }
}

// Vertical (0), horizontal (1) or DC (2) of a 16x16 block, or of an 8x8
// chroma block (DC per 4x4 quarter).
void PredictVhd(int size, const uint8_t* window, int mode, uint8_t* out) {
    // window points at the block's first sample inside a larger picture with a pitch of 32, so the
    // row above lies at -32 and the left column at 32 * y - 1. The output is packed at the block
    // size.
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int v;
            if (mode == 0) {
                v = window[-32 + x];
            } else if (mode == 1) {
                v = window[32 * y - 1];
            } else if (size == 16) {
                int s = 0;
                for (int k = 0; k < 16; ++k) s += window[-32 + k] + window[32 * k - 1];
                v = (s + 16) >> 5;
            } else {
                // The four sums are the above-left, above-right, upper-left-column and
                // lower-left-column groups of four neighbours.
                int s[4] = {};
                for (int k = 0; k < 4; ++k) {
                    s[0] += window[-32 + k];
                    s[1] += window[-32 + 4 + k];
                    s[2] += window[32 * k - 1];
                    s[3] += window[32 * (4 + k) - 1];
                }
                const int qx = x / 4, qy = y / 4;
                // The two quarters on the diagonal average eight samples from both sides. The
                // top-right one uses just the row above it and the bottom-left one just the column
                // beside it, four samples each, hence the different rounding and shift.
                v = qx == 0 && qy == 0   ? (s[0] + s[2] + 4) >> 3
                    : qx == 1 && qy == 0 ? (s[1] + 2) >> 2
                    : qx == 0            ? (s[3] + 2) >> 2
                                         : (s[1] + s[3] + 4) >> 3;
            }
            out[size * y + x] = static_cast<uint8_t>(v);
        }
}

// Maps a position in the cost array to an H.264 mode number. The nine-mode searches are expected
// to return the position, not the mode, so position 3 means mode 8. The order also settles ties,
// with DC first.
constexpr int kNineModes[9] = {2, 1, 0, 8, 3, 7, 4, 5, 6};

// The lowest total, the lowest index on ties.
int Lowest(const uint32_t* totals, int count) {
    int best = 0;
    // The strict comparison is what keeps the earlier index on equal totals.
    for (int i = 1; i < count; ++i)
        if (totals[i] < totals[best]) best = i;
    return best;
}

// ---------------------------------------------------------------- inputs

struct Block {
    alignas(32) std::array<uint8_t, 32 * 20> window{};  // pitch 32, block at row 2, column 8
    // Read at a pitch of 16 for luma and 8 for chroma U, where the first 64 bytes are enough.
    alignas(32) std::array<uint8_t, 256> src{};
    alignas(32) std::array<uint8_t, 64> vsrc{};
    alignas(32) std::array<uint8_t, 32 * 20> vwindow{};
    // Neighbours of the 8x8 block in one run: the left column from bottom to top in 7 to 14, the
    // corner at 15, the row above from 16 to 31.
    alignas(32) std::array<uint8_t, 32> edge{};
    // 64 skips two rows of 32 and 8 skips the columns, which leaves room for the corner, the row
    // above and the left column. A 16x16 block then covers rows 2 to 17 of the 20.
    uint8_t* At() { return window.data() + 64 + 8; }
    uint8_t* VAt() { return vwindow.data() + 64 + 8; }
};

// Kinds: 0 random, 1 two neighbouring values (many ties), 2 source 255 on
// neighbours 0, 3 the reverse, 4 flat and equal.
void Fill(Block& b, int kind, std::mt19937& rng) {
    // The argument tells the side: 1 for neighbours, 0 for source. It matters in kinds 2 and 3
    // alone, which push the differences to 255 in either direction.
    auto pick = [&](int i) -> uint8_t {
        switch (kind) {
            case 0: return static_cast<uint8_t>(rng());
            case 1: return static_cast<uint8_t>(100 + (rng() & 1));
            case 2: return i == 0 ? 255 : 0;
            case 3: return i == 0 ? 0 : 255;
            default: return 77;
        }
    };
    for (auto& v : b.window) v = pick(1);
    for (auto& v : b.vwindow) v = pick(1);
    for (auto& v : b.edge) v = pick(1);
    for (auto& v : b.src) v = pick(0);
    for (auto& v : b.vsrc) v = pick(0);
}

void FillCosts(int32_t* c, int count, int costKind, std::mt19937& rng) {
    // Kind 0 gives costs of 0 to 199 that can change the winner, kind 1 equal costs so that the
    // measures decide, and the last one costs above 65535, so a search that compared totals in 16
    // bits would be working on cut-off values.
    for (int i = 0; i < count; ++i)
        c[i] = costKind == 0   ? static_cast<int32_t>(rng() % 200)
               : costKind == 1 ? 6
                               : static_cast<int32_t>(70000 + rng() % 3);
}

// The rows this processor runs, with their names; the plain forms as row "plain".
struct Row {
    std::string name;
    rvcIntraCostRow ops;
};

std::vector<Row> Rows() {
    namespace p = intra_cost_plain;
    // The initialiser is positional, so its entries must follow the member order of
    // rvcIntraCostRow. The group of four null pointers fills a member that these tests do not
    // call.
    std::vector<Row> rows{{"plain",
                           {p::Intra4x4NineSatd,
                            p::Intra4x4NineSad,
                            p::Intra4x4FourSatd,
                            p::Intra4x4FourSad,
                            {nullptr, nullptr, nullptr, nullptr},
                            p::Intra16x16Satd,
                            p::Intra16x16Sad,
                            p::Intra8x8NineSa8d,
                            p::Intra8x8NineSad,
                            p::Intra8x8ThreeSa8d,
                            p::Intra8x8ThreeSad,
                            p::IntraChromaSatd,
                            p::IntraChromaSad}}};
    // The level comes from the running processor's flags, and the loop stops there, so a row above
    // that level is not called. At level 0 just the plain row remains.
    const uint32_t level = rvcCEncDistortion(ns_util::rvc_cpu_flags()).isa_level;
    for (uint32_t l = 1; l <= level; ++l) rows.push_back({"row " + std::to_string(l), rvcIntraCostTable(l)});
    return rows;
}

// ---------------------------------------------------------------- tests

TEST(IntraCostFormulas, EveryRowRunsHere) {
    // The other tests loop over Rows() and would pass with fewer rows, so the reduced coverage is
    // reported here.
    if (rvcCEncDistortion(ns_util::rvc_cpu_flags()).isa_level < 4) {
        VANTOR_SKIP_OR_FAIL()
            << "the processor lacks a level of the intra-cost table; only the lower rows were checked";
    }
}

TEST(IntraCostFormulas, NineModeSearches) {
    // The fixed seed makes a run repeatable. The generator carries on from row to row, so rows see
    // different random blocks and adding a row changes the data of those after it.
    std::mt19937 rng(91);
    for (const Row& row : Rows()) {
        // One pointer stands for the whole nine-mode group: a row that has it must also have the
        // other three searches, since they are called without a check.
        if (row.ops.Intra4x4NineSad == nullptr) continue;
        // Kinds 0 and 1 draw random samples and are repeated 12 times; the others have fixed
        // samples and run once. With three cost kinds that makes 81 blocks per row.
        for (int kind = 0; kind < 5; ++kind)
            for (int costKind = 0; costKind < 3; ++costKind)
                for (int rep = 0; rep < (kind < 2 ? 12 : 1); ++rep) {
                    SCOPED_TRACE(row.name + " kind " + std::to_string(kind) + " costs " + std::to_string(costKind));
                    Block b;
                    Fill(b, kind, rng);
                    int32_t costs[9];
                    FillCosts(costs, 9, costKind, rng);
                    // 4x4 from the window.
                    Neighbours nb4;
                    nb4.n = 4;
                    nb4.corner = b.At()[-33];
                    for (int x = 0; x < 8; ++x) nb4.top[x] = b.At()[-32 + x];
                    for (int y = 0; y < 4; ++y) nb4.left[y] = b.At()[32 * y - 1];
                    // 8x8 from the edge array.
                    Neighbours nb8;
                    nb8.n = 8;
                    nb8.corner = b.edge[15];
                    for (int x = 0; x < 16; ++x) nb8.top[x] = b.edge[16 + x];
                    // The left column is stored upwards, so left[0] is edge[14], next to the
                    // corner, and left[7] is edge[7].
                    for (int y = 0; y < 8; ++y) nb8.left[y] = b.edge[14 - y];
                    for (M m : {M::Sad, M::Satd}) {
                        uint8_t pred[9][16];
                        uint32_t totals[9];
                        for (int i = 0; i < 9; ++i) {
                            Predict(nb4, kNineModes[i], pred[i]);
                            totals[i] = Measure(m, b.src.data(), 16, pred[i], 4, 4) + static_cast<uint32_t>(costs[i]);
                        }
                        const int win = Lowest(totals, 9);
                        alignas(16) uint8_t scratch[160], out[16];
                        const auto fn = m == M::Sad ? row.ops.Intra4x4NineSad : row.ops.Intra4x4NineSatd;
                        // The position goes in the upper half and the low 16 bits of the total in
                        // the lower. With position 3 and a total of 70001 the result is (3 << 16)
                        // | 4465. The winner is still chosen on the full totals.
                        EXPECT_EQ(fn(b.At(), b.src.data(), costs, scratch, out),
                                  (static_cast<uint32_t>(win) << 16) | (totals[win] & 0xFFFF))
                            << (m == M::Sad ? "4x4 sad" : "4x4 satd");
                        EXPECT_EQ(std::memcmp(out, pred[win], 16), 0);
                    }
                    for (M m : {M::Sad, M::Sa8d}) {
                        uint8_t pred[9][64];
                        uint32_t totals[9];
                        for (int i = 0; i < 9; ++i) {
                            Predict(nb8, kNineModes[i], pred[i]);
                            totals[i] = Measure(m, b.src.data(), 16, pred[i], 8, 8) + static_cast<uint32_t>(costs[i]);
                        }
                        const int win = Lowest(totals, 9);
                        alignas(16) uint8_t scratch[640], out[64];
                        const auto fn = m == M::Sad ? row.ops.Intra8x8NineSad : row.ops.Intra8x8NineSa8d;
                        // The argument order differs from the 4x4 searches: output first, the edge
                        // array in place of the window, and costs last.
                        EXPECT_EQ(fn(out, b.src.data(), b.edge.data(), scratch, costs),
                                  (static_cast<uint32_t>(win) << 16) | (totals[win] & 0xFFFF))
                            << (m == M::Sad ? "8x8 sad" : "8x8 sa8d");
                        EXPECT_EQ(std::memcmp(out, pred[win], 64), 0);
                    }
                }
    }
}

TEST(IntraCostFormulas, NineModeTiesAcrossEveryPosition) {
    // A flat source on flat neighbours: every measure 0, so the totals are
    // the costs. The cheapest index k (and a tie of k with a later one) must
    // come back for every k, whichever of the eight packed positions it holds.
    std::mt19937 rng(5);
    for (const Row& row : Rows()) {
        if (row.ops.Intra4x4NineSad == nullptr) continue;
        // Kind 4 draws nothing from the generator, so one block per row serves all 45 pairs.
        Block b;
        Fill(b, 4, rng);
        for (int k = 0; k < 9; ++k)
            for (int tieWith = k; tieWith < 9; ++tieWith) {
                SCOPED_TRACE(row.name + " k " + std::to_string(k) + " tie " + std::to_string(tieWith));
                int32_t costs[9];
                for (int i = 0; i < 9; ++i) costs[i] = 900 + 10 * i;
                // With k = 2 and tieWith = 5 both cost 500 while the rest stay at 900 or more, so
                // position 2 must win and the result is (2 << 16) | 500. When the two are equal
                // there is a single cheapest entry.
                costs[k] = costs[tieWith] = 500;
                const uint32_t want = (static_cast<uint32_t>(k) << 16) | 500u;
                // Sized for the 8x8 searches and shared with the 4x4 ones, which use 16 bytes of
                // output.
                alignas(16) uint8_t scratch[640], out[64];
                EXPECT_EQ(row.ops.Intra4x4NineSad(b.At(), b.src.data(), costs, scratch, out), want);
                EXPECT_EQ(row.ops.Intra4x4NineSatd(b.At(), b.src.data(), costs, scratch, out), want);
                EXPECT_EQ(row.ops.Intra8x8NineSad(out, b.src.data(), b.edge.data(), scratch, costs), want);
                EXPECT_EQ(row.ops.Intra8x8NineSa8d(out, b.src.data(), b.edge.data(), scratch, costs), want);
            }
    }
}

TEST(IntraCostFormulas, ThreeAndFourModeSearches) {
    std::mt19937 rng(17);
    for (const Row& row : Rows()) {
        for (int kind = 0; kind < 5; ++kind)
            for (int costKind = 0; costKind < 2; ++costKind)
                for (int rep = 0; rep < (kind < 2 ? 12 : 1); ++rep) {
                    SCOPED_TRACE(row.name + " kind " + std::to_string(kind) + " costs " + std::to_string(costKind));
                    Block b;
                    Fill(b, kind, rng);
                    // Kept unchanged through the iteration as the common starting costs; searches
                    // that write totals back get a copy, or the next measure would start from
                    // altered costs.
                    int32_t base[4];
                    FillCosts(base, 4, costKind, rng);
                    // Four-mode 4x4: DC, horizontal, vertical, horizontal-up.
                    Neighbours nb4;
                    nb4.corner = b.At()[-33];
                    for (int x = 0; x < 8; ++x) nb4.top[x] = b.At()[-32 + x];
                    for (int y = 0; y < 4; ++y) nb4.left[y] = b.At()[32 * y - 1];
                    for (M m : {M::Sad, M::Satd}) {
                        const int modes[4] = {2, 1, 0, 8};
                        uint8_t pred[4][16];
                        uint32_t totals[4];
                        for (int i = 0; i < 4; ++i) {
                            Predict(nb4, modes[i], pred[i]);
                            totals[i] = Measure(m, b.src.data(), 16, pred[i], 4, 4) + static_cast<uint32_t>(base[i]);
                        }
                        const int win = Lowest(totals, 4);
                        uint8_t out[16];
                        const auto fn = m == M::Sad ? row.ops.Intra4x4FourSad : row.ops.Intra4x4FourSatd;
                        // Skips just this measure, so a row may offer one of the two searches
                        // without the other. The same check guards the groups below.
                        if (fn == nullptr) continue;
                        // The packing is the reverse of the nine-mode one: total in the upper
                        // half, and the H.264 mode number rather than the position in the lower. A
                        // total of 50 won by position 3 gives (50 << 16) | 8.
                        EXPECT_EQ(fn(out, b.At(), b.src.data(), base),
                                  (totals[win] << 16) | static_cast<uint32_t>(modes[win]));
                        EXPECT_EQ(std::memcmp(out, pred[win], 16), 0);
                    }
                    // Three-mode 16x16: costs vertical, horizontal, DC, totals written back.
                    for (M m : {M::Sad, M::Satd}) {
                        const auto fn = m == M::Sad ? row.ops.Intra16x16Sad : row.ops.Intra16x16Satd;
                        if (fn == nullptr) continue;
                        uint8_t pred[3][256];
                        int32_t want[3];
                        for (int i = 0; i < 3; ++i) {
                            PredictVhd(16, b.At(), i, pred[i]);
                            want[i] = base[i] + static_cast<int32_t>(Measure(m, b.src.data(), 16, pred[i], 16, 16));
                        }
                        // Ties go to the lowest index: totals 300, 300, 310 give 0, the vertical
                        // mode.
                        const int win = want[0] <= want[1] && want[0] <= want[2] ? 0 : want[1] <= want[2] ? 1 : 2;
                        int32_t costs[3] = {base[0], base[1], base[2]};
                        alignas(16) uint8_t out[256];
                        EXPECT_EQ(fn(out, b.At(), b.src.data(), costs), static_cast<uint32_t>(win));
                        // The return value carries the mode alone, so the totals are checked
                        // through the cost array, losers included.
                        EXPECT_EQ(std::memcmp(costs, want, sizeof want), 0);
                        EXPECT_EQ(std::memcmp(out, pred[win], 256), 0);
                    }
                    // Chroma: costs DC, horizontal, vertical (+ spare); U then V.
                    for (M m : {M::Sad, M::Satd}) {
                        const auto fn = m == M::Sad ? row.ops.IntraChromaSad : row.ops.IntraChromaSatd;
                        if (fn == nullptr) continue;
                        uint8_t pu[3][64], pv[3][64];
                        int32_t want[3];
                        const int vhd[3] = {2, 1, 0};  // chroma mode 0 DC, 1 horizontal, 2 vertical
                        for (int i = 0; i < 3; ++i) {
                            PredictVhd(8, b.At(), vhd[i], pu[i]);
                            PredictVhd(8, b.VAt(), vhd[i], pv[i]);
                            // U and V share one mode, so their measures are added and the mode
                            // cost is counted once.
                            want[i] = base[i] + static_cast<int32_t>(Measure(m, b.src.data(), 8, pu[i], 8, 8) +
                                                                     Measure(m, b.vsrc.data(), 8, pv[i], 8, 8));
                        }
                        // Ties go to the highest index here, unlike the other searches. The order
                        // of modes is reversed too, so vertical still beats horizontal and
                        // horizontal beats DC, as in the 16x16 search. Using Lowest would wrongly
                        // favour DC.
                        const int win = want[2] <= want[1] && want[2] <= want[0] ? 2 : want[1] <= want[0] ? 1 : 0;
                        int32_t costs[4] = {base[0], base[1], base[2], base[3]};
                        alignas(16) uint8_t out[128];
                        EXPECT_EQ(fn(out, b.At(), b.VAt(), b.src.data(), b.vsrc.data(), costs),
                                  static_cast<uint32_t>(win));
                        // Compares three entries; the spare fourth cost is passed in but its value
                        // afterwards is not checked.
                        EXPECT_EQ(std::memcmp(costs, want, sizeof want), 0);
                        EXPECT_EQ(std::memcmp(out, pu[win], 64), 0);
                        EXPECT_EQ(std::memcmp(out + 64, pv[win], 64), 0);
                    }
                    // Three-mode 8x8 on the edge array: costs DC, horizontal, vertical (read only).
                    Neighbours nb8;
                    nb8.n = 8;
                    nb8.corner = b.edge[15];
                    for (int x = 0; x < 16; ++x) nb8.top[x] = b.edge[16 + x];
                    for (int y = 0; y < 8; ++y) nb8.left[y] = b.edge[14 - y];
                    for (M m : {M::Sad, M::Sa8d}) {
                        const auto fn = m == M::Sad ? row.ops.Intra8x8ThreeSad : row.ops.Intra8x8ThreeSa8d;
                        if (fn == nullptr) continue;
                        const int modes[3] = {2, 1, 0};
                        uint8_t pred[3][64];
                        uint32_t totals[3];
                        for (int i = 0; i < 3; ++i) {
                            Predict(nb8, modes[i], pred[i]);
                            totals[i] = Measure(m, b.src.data(), 16, pred[i], 8, 8) + static_cast<uint32_t>(base[i]);
                        }
                        const int win = Lowest(totals, 3);
                        int32_t costs[3] = {base[0], base[1], base[2]};
                        alignas(16) uint8_t out[64];
                        // The mode number is in the upper half and the total is added below it.
                        // The sum stays clear of the upper half because costs are below 200 in
                        // this test and, for example, an 8x8 SAD is at most 64 * 255 = 16320.
                        EXPECT_EQ(fn(out, b.edge.data(), b.src.data(), costs),
                                  (static_cast<uint32_t>(modes[win]) << 16) + totals[win]);
                        // Unlike the 16x16 and chroma searches, this one must leave the caller's
                        // costs as they were.
                        EXPECT_EQ(std::memcmp(costs, base, sizeof costs), 0);
                        EXPECT_EQ(std::memcmp(out, pred[win], 64), 0);
                    }
                }
    }
}

}  // namespace
