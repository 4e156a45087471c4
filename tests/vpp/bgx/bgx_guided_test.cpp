// The colour-guided filter of background extraction and its key-colour
// spill kernels: window and box sums against OpenCV's box filter, the
// block-model and per-sample solves against a double-precision guided
// filter in numpy, and the known answers of the apply, spill and
// classification kernels.
#include "vpp/bgx/bgx_kernels.h"

#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace bk = ns_vpp::kernels::bgx;

// Runs kernels from one function table on synthetic planes and checks them either against results
// from a Python script or against values worked out by hand. The oracle tests call the kernels,
// queue the same input bytes as jobs, then run the script and compare by position, so jobs and
// kept results must be added in the same order. Where windows reach past the output area, the
// planes carry a border as wide as the radius and the kernel gets a pointer to the first inner
// sample. Integer sums must match exactly, while float models and the alphas applied from them get
// a small tolerance.
const bk::table& K() { return bk::plain(); }

// Jobs for the oracle script, run together (one interpreter start).
struct Oracle {
    // Each job is a line of space-separated words followed directly by its raw bytes. Nothing
    // marks the end of the data, so its length has to follow from the words.
    std::string input;
    // Reply length of each job in bytes, in the order of the Add calls. Run has no other means of
    // splitting the output.
    std::vector<size_t> sizes;
    void Add(const std::vector<std::string>& words, const std::string& data, size_t result_bytes) {
        for (const auto& w : words) input += w + " ";
        input += "\n" + data;
        sizes.push_back(result_bytes);
    }
    std::vector<std::string> Run() const {
        test_support::run_options o;
        o.input = input;
        o.capture_err = true;
        const auto r = test_support::run_python_file(test_support::source_path("tests/vpp/bgx/guided_oracle.py"), {}, o);
        // A failed script is recorded with its error text, but the function still returns one
        // string per job.
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t n : sizes) {
            // A reply that is cut short becomes an empty string, so the caller's comparison fails
            // instead of substr throwing. With sizes 64 and 64 and 100 bytes of output, the first
            // job gets bytes 0 to 63 and the second gets nothing.
            out.push_back(at + n <= r.out.size() ? r.out.substr(at, n) : std::string());
            at += n;
        }
        return out;
    }
};

template <typename T>
std::vector<T> As(const std::string& bytes) {
    // The length rounds down to whole elements. The bytes are copied because a string's buffer
    // need not be aligned for T.
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// A smooth picture with noise: gradients that differ per plane, so that a
// window's colours span all three directions.
std::vector<uint8_t> Plane(int32_t w, int32_t h, uint32_t seed, int plane) {
    // The factor 7 keeps planes 0 to 3 of one seed apart from those of the next: seed 1 uses
    // generator seeds 7 to 10, seed 2 uses 14 to 17.
    std::mt19937 rng(seed * 7 + static_cast<uint32_t>(plane));
    std::uniform_int_distribution<int> noise(-12, 12);
    std::vector<uint8_t> p(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The wave stays within 38..218 and the noise adds at most 12 either way, so samples
            // lie in 26..230 and the limits below do not flatten the picture. Plane 3 has a y
            // factor of 0 and varies along x only, apart from the noise.
            const double v = 128 + 90 * std::sin(0.21 * x * (plane + 1) + 0.13 * y * (3 - plane) + seed);
            p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(v) + noise(rng), 0, 255));
        }
    return p;
}

TEST(BgxGuided, BoxSumsEqualOpenCvBoxFilter) {
    std::mt19937 rng(5);
    struct Case {
        int32_t w, h, r;
    };
    Oracle oracle;
    std::vector<std::vector<uint32_t>> ours;
    // The sizes include a single row, a height below the radius (3 against 7) and widths that are
    // not multiples of 8 (33 and 7), so row ends and short columns are covered too.
    for (const Case c : {Case{48, 9, 7}, Case{16, 1, 7}, Case{33, 20, 2}, Case{7, 13, 1}, Case{64, 3, 7}}) {
        const int32_t W = c.w + 2 * c.r, H = c.h + 2 * c.r;
        std::vector<uint8_t> p8(static_cast<size_t>(W) * H);
        std::vector<uint16_t> p16(p8.size());
        for (auto& v : p8) v = static_cast<uint8_t>(rng());
        // Products of two samples: the block model's 16-bit planes.
        for (auto& v : p16) v = static_cast<uint16_t>((rng() & 255) * (rng() & 255));
        std::vector<uint32_t> out8(static_cast<size_t>(c.w) * c.h), out16(out8.size());
        // Working space for column sums. At radius 7 a column of 8-bit samples sums to at most 15
        // * 255 = 3825, which fits 16 bits; a column of products reaches 15 * 65025 = 975375 and
        // needs the 32-bit buffer.
        std::vector<uint16_t> col16(static_cast<size_t>(W) + 16);
        std::vector<uint32_t> col32(static_cast<size_t>(W) + 16);
        // Index of the first inner sample, r rows down and r columns in. The windows around the
        // outermost outputs then end exactly at the edges of the W x H plane.
        const int64_t at = int64_t{c.r} * W + c.r;
        K().box_sums8(out8.data(), c.w, p8.data() + at, W, c.h, c.w, c.r, col16.data());
        K().box_sums16(out16.data(), c.w, p16.data() + at, W, c.h, c.w, c.r, col32.data());
        const auto words = [&](int depth) {
            return std::vector<std::string>{"box", std::to_string(c.w), std::to_string(c.h), std::to_string(c.r),
                                            std::to_string(depth)};
        };
        // The 8-bit job goes before the 16-bit one, matching the two push_back calls below. Each
        // output sum takes 4 bytes.
        oracle.Add(words(8), std::string(p8.begin(), p8.end()), out8.size() * 4);
        oracle.Add(words(16), std::string(reinterpret_cast<const char*>(p16.data()), p16.size() * 2), out16.size() * 4);
        ours.push_back(std::move(out8));
        ours.push_back(std::move(out16));
    }
    const auto theirs = oracle.Run();
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], As<uint32_t>(theirs[i])) << i;
}

TEST(BgxGuided, BlockWindowSumsEqualOpenCvBoxFilter) {
    // The 5 x 5 sums around a 4 x 4 block (slots 15, 16, 27) read rows and
    // columns -2..5: an 8 x 8 area.
    std::mt19937 rng(11);
    Oracle oracle;
    std::vector<std::vector<uint32_t>> ours;
    for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> a(64);
        std::vector<uint16_t> t(64);
        // The last round is all 255 to reach the largest sums: 25 * 255 = 6375 for samples, which
        // still fits the 16-bit counts, and 25 * 65025 = 1625625 for squares, which needs 32 bits.
        for (auto& v : a) v = static_cast<uint8_t>(round == 3 ? 255 : rng());
        for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint16_t>(a[i] * a[i]);
        std::vector<uint32_t> s15(16), s16(16), s27(16);
        uint16_t counts[16];
        // Offset 18 is row 2, column 2 of the 8 x 8 area (2 * 8 + 2), so the 5 x 5 windows of the
        // block's 16 samples stay inside it.
        K().window_sums8(s15.data(), 4, a.data() + 18, 8);
        K().window_sums16(s16.data(), 4, t.data() + 18, 8);
        K().window_counts(counts, 4, a.data() + 18, 8);
        // The counts are widened to 32 bits so that they can be compared with the same kind of
        // oracle reply as the other two sums.
        std::copy(counts, counts + 16, s27.begin());
        oracle.Add({"box", "4", "4", "2", "8"}, std::string(a.begin(), a.end()), 64);
        oracle.Add({"box", "4", "4", "2", "16"}, std::string(reinterpret_cast<const char*>(t.data()), t.size() * 2), 64);
        oracle.Add({"box", "4", "4", "2", "8"}, std::string(a.begin(), a.end()), 64);
        ours.push_back(std::move(s15));
        ours.push_back(std::move(s16));
        ours.push_back(std::move(s27));
    }
    const auto theirs = oracle.Run();
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], As<uint32_t>(theirs[i])) << i;
}

// The block model's chain over low-resolution planes: products (slot 11),
// box sums of radius 7 (19, 20) and the solve (17), against numpy.
TEST(BgxGuided, BlockModelSolveEqualsDoublePrecisionGuidedFilter) {
    constexpr int32_t w = 32, h = 12, r = 7, W = w + 2 * r, H = h + 2 * r;
    for (uint32_t seed : {1u, 2u}) {
        std::vector<uint8_t> planes[4];
        for (int k = 0; k < 4; ++k) planes[k] = Plane(W, H, seed, k);
        // An alpha that follows the colours loosely, as a mask would.
        for (size_t i = 0; i < planes[3].size(); ++i) planes[3][i] = planes[1][i] > 140 ? 255 : (planes[1][i] < 90 ? 0 : 128);
        const int64_t pitch = int64_t{w} * h;
        // Thirteen planes of w * h sums, one after the other: 0 to 2 for the colours, 3 for alpha
        // and 4 to 12 for the products in the order of the pairs table.
        std::vector<uint32_t> sums(static_cast<size_t>(13 * pitch));
        std::vector<uint16_t> prod(static_cast<size_t>(W) * H), col16(W + 16);
        std::vector<uint32_t> col32(W + 16);
        const int64_t at = int64_t{r} * W + r;
        for (int k = 0; k < 4; ++k) K().box_sums8(sums.data() + k * pitch, w, planes[k].data() + at, W, h, w, r, col16.data());
        // Plane 3 is alpha. The first six pairs give the symmetric 3 x 3 colour matrix, diagonal
        // first, and the last three give colour times alpha. Reordering them would put sums in the
        // wrong slots for the solve.
        const int pairs[9][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}};
        for (int t = 0; t < 9; ++t) {
            // The products cover the whole padded plane, border included, because the box sums of
            // the next call read r samples beyond each side.
            K().products(prod.data(), planes[pairs[t][0]].data(), planes[pairs[t][1]].data(), W, H, W);
            K().box_sums16(sums.data() + (4 + t) * pitch, w, prod.data() + at, W, h, w, r, col32.data());
        }
        std::vector<float> co(static_cast<size_t>(4 * pitch));
        // One over the 15 * 15 samples of a window, which turns sums into means.
        const float scale[8] = {1.0f / 225, 1.0f / 225, 1.0f / 225, 1.0f / 225, 1.0f / 225, 1.0f / 225, 1.0f / 225, 1.0f / 225};
        K().solve_planes(co.data(), co.data() + pitch, co.data() + 2 * pitch, co.data() + 3 * pitch, scale, sums.data(),
                         pitch, w, h, w);
        std::string input;
        for (const auto& p : planes) input.append(p.begin(), p.end());
        Oracle oracle;
        oracle.Add({"coeffs", std::to_string(w), std::to_string(h), std::to_string(r), "25"}, input,
                   static_cast<size_t>(4 * pitch * 8));
        const auto ref = As<double>(oracle.Run()[0]);
        ASSERT_EQ(ref.size(), static_cast<size_t>(4 * pitch));
        int32_t off_by_one = 0;
        for (int64_t i = 0; i < pitch; ++i) {
            // Only the three colour factors are compared directly. The offset is checked through
            // the applied alpha, where its error and theirs act together.
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(co[static_cast<size_t>(k * pitch + i)], ref[static_cast<size_t>(k * pitch + i)], 2e-3) << i;
            // The model applied to the window's centre colour (slot 18).
            const int64_t y = i / w, x = i % w, c = (y + r) * W + x + r;
            const float m[4] = {co[static_cast<size_t>(i)], co[static_cast<size_t>(pitch + i)],
                                co[static_cast<size_t>(2 * pitch + i)], co[static_cast<size_t>(3 * pitch + i)]};
            uint8_t alpha[16], edge[4];
            // Only sample 0 carries the centre colour and the other 15 are zero, so alpha[0] is
            // the one result looked at.
            const uint8_t R[16] = {planes[0][c]}, G[16] = {planes[1][c]}, B[16] = {planes[2][c]};
            K().apply_one(alpha, edge, m, R, G, B, 4);
            double exact = ref[static_cast<size_t>(3 * pitch + i)];
            for (int k = 0; k < 3; ++k) exact += ref[static_cast<size_t>(k * pitch + i)] * planes[k][c];
            // Rounds by adding a half and truncating, then limits to 0..255, as the kernel does:
            // 254.4 gives 254, 254.6 gives 255 and 255.6 comes down from 256 to 255.
            const int32_t want = static_cast<int32_t>(std::clamp(std::trunc(exact + 0.5), 0.0, 255.0));
            EXPECT_LE(std::abs(alpha[0] - want), 1) << i;
            off_by_one += alpha[0] != want;
        }
        // For 384 samples per seed this allows 7 results that differ by one, enough for values
        // that fall close to a rounding boundary.
        EXPECT_LE(off_by_one, pitch / 50) << "applied alphas one off the double-precision model";
    }
}

// The local filter of one block (slots 12, 15, 16, 13, 14) against numpy's
// guided filter with 5 x 5 windows.
TEST(BgxGuided, LocalFilterEqualsDoublePrecisionGuidedFilter) {
    std::mt19937 rng(3);
    struct Run {
        // Three colour planes, then alpha, each 8 x 8: the 4 x 4 block with a border of 2.
        std::vector<uint8_t> planes[4];
        // Sixteen values per coefficient: the three colour factors at 0, 16 and 32, the offset at
        // 48.
        float co[64];
        // Written with a pitch of 8, so the block's last sample is at 3 * 8 + 3 = 27.
        uint8_t alpha[32];
    };
    std::vector<Run> runs(12);
    Oracle oracle;
    for (uint32_t seed = 0; seed < runs.size(); ++seed) {
        Run& u = runs[seed];
        for (int k = 0; k < 4; ++k) u.planes[k] = Plane(8, 8, seed, k);
        // Every third run has pure noise as alpha, unrelated to the colours; the others have a
        // hard mask of 0 and 255, cut from the smooth plane at 128.
        for (auto& v : u.planes[3]) v = static_cast<uint8_t>(seed % 3 == 0 ? rng() : (v > 128 ? 255 : 0));
        uint16_t products[9 * 64];
        uint32_t sums[13 * 16];
        K().tiles(products, u.planes[0].data(), u.planes[1].data(), u.planes[2].data(), u.planes[3].data(), 8);
        for (int j = 0; j < 4; ++j) K().window_sums8(sums + 16 * j, 4, u.planes[j].data() + 18, 8);
        // The nine product tiles take 64 values each, so tile t starts at 64 * t. Their sums
        // follow the four sample sums, in slots 4 to 12.
        for (int t = 0; t < 9; ++t) K().window_sums16(sums + 16 * (4 + t), 4, products + 64 * t + 18, 8);
        const float scale[8] = {0.04f, 0.04f, 0.04f, 0.04f, 0.04f, 0.04f, 0.04f, 0.04f};
        // The largest sum is 25 * 65025 = 1625625, so reading the unsigned sums as signed values
        // does not change them.
        K().solve(u.co, reinterpret_cast<const int32_t*>(sums), scale);
        uint8_t edge[4];
        // Each of the 16 samples has its own model here, whereas apply_one uses a single model of
        // four values for the block.
        K().apply_each(u.alpha, edge, u.co, u.planes[0].data() + 18, u.planes[1].data() + 18, u.planes[2].data() + 18, 8);
        std::string input;
        for (const auto& p : u.planes) input.append(p.begin(), p.end());
        oracle.Add({"coeffs", "4", "4", "2", "25"}, input, 64 * 8);
    }
    const auto theirs = oracle.Run();
    int32_t off_by_one = 0, samples = 0;
    for (size_t seed = 0; seed < runs.size(); ++seed) {
        const Run& u = runs[seed];
        const auto ref = As<double>(theirs[seed]);
        ASSERT_EQ(ref.size(), 64u);
        for (int k = 0; k < 16; ++k) {
            const int y = k / 4, x = k % 4, c = (y + 2) * 8 + x + 2;
            double exact = ref[48 + k];
            for (int p = 0; p < 3; ++p) {
                EXPECT_NEAR(u.co[16 * p + k], ref[16 * p + k], 2e-3) << seed << "/" << k;
                exact += ref[16 * p + k] * u.planes[p][c];
            }
            const int32_t want = static_cast<int32_t>(std::clamp(std::trunc(exact + 0.5), 0.0, 255.0));
            const int32_t got = u.alpha[y * 8 + x];
            EXPECT_LE(std::abs(got - want), 1) << seed << "/" << k;
            off_by_one += got != want;
            ++samples;
        }
    }
    // With 12 runs of 16 samples, at most 9 of the 192 results may differ by one.
    EXPECT_LE(off_by_one, samples / 20);
}

TEST(BgxGuided, KnownAnswersOfTheApplyAndSolveKernels) {
    // A uniform colour: covariances 0, the alpha becomes the window's mean
    // coarse alpha, rounded; all-zero sums solve to zeros.
    uint8_t colour[64], a[64];
    std::fill(colour, colour + 64, 77);
    // Alpha runs from 0 to 190 without wrapping, and the extra 1 on odd samples makes the window
    // means differ from a plain ramp.
    for (int i = 0; i < 64; ++i) a[i] = static_cast<uint8_t>(i * 3 + (i & 1));
    uint16_t products[9 * 64];
    uint32_t sums[13 * 16];
    float co[64];
    K().tiles(products, colour, colour, colour, a, 8);
    for (int j = 0; j < 3; ++j) K().window_sums8(sums + 16 * j, 4, colour + 18, 8);
    K().window_sums8(sums + 48, 4, a + 18, 8);
    for (int t = 0; t < 9; ++t) K().window_sums16(sums + 16 * (4 + t), 4, products + 64 * t + 18, 8);
    const float scale[8] = {0.04f, 0.04f, 0.04f, 0.04f, 0.04f, 0.04f, 0.04f, 0.04f};
    K().solve(co, reinterpret_cast<const int32_t*>(sums), scale);
    uint8_t alpha[64], edge[4];
    K().apply_each(alpha, edge, co, colour + 18, colour + 18, colour + 18, 8);
    for (int k = 0; k < 16; ++k) {
        const int y = k / 4, x = k % 4;
        int32_t s = 0;
        for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i) s += a[(y + 2 + j) * 8 + x + 2 + i];
        // (0.04 is not exact in binary: the covariances come out near 0.)
        EXPECT_NEAR(co[k], 0.0f, 1e-4f);
        // A mean of 25 integers has a fraction in steps of 0.04, so the nearest it comes to a half
        // is 0.48 or 0.52. Small float errors in the model therefore cannot change the rounded
        // result.
        EXPECT_EQ(alpha[y * 8 + x], static_cast<int32_t>(s / 25.0 + 0.5)) << k;
    }
    const uint32_t zero[13] = {};
    float ar, ag, ab, b;
    // One sample with a plane pitch of 1, so the 13 sums lie side by side. All variances are 0,
    // and a division of 0 by 0 in the solve would give NaN and fail the comparisons below.
    K().solve_planes(&ar, &ag, &ab, &b, scale, zero, 1, 1, 1, 1);
    EXPECT_EQ(ar, 0.0f);
    EXPECT_EQ(ag, 0.0f);
    EXPECT_EQ(ab, 0.0f);
    EXPECT_EQ(b, 0.0f);

    // The half is added before truncation, then the clamp.
    const uint8_t zeros[16] = {};
    struct Case {
        float offset;
        int want;
    };
    // The colours and their factors are zero, so the offset alone decides the result. 3e9 is
    // beyond the range of a 32-bit integer and still has to end at 255, not wrap to a negative
    // value and then 0.
    for (const Case c : {Case{-0.3f, 0}, Case{255.6f, 255}, Case{254.6f, 255}, Case{254.4f, 254}, Case{-1e9f, 0},
                         Case{3e9f, 255}}) {
        const float m[4] = {0, 0, 0, c.offset};
        K().apply_one(alpha, edge, m, zeros, zeros, zeros, 4);
        EXPECT_EQ(alpha[0], c.want) << c.offset;
    }

    // Edge classes from the sums of the left column: 15 and 16, 1004 and
    // 1005 (per-sample offsets; the other sides stay 0).
    struct Edge {
        int sum, cls;
    };
    for (const Edge e : {Edge{15, 0}, Edge{16, 2}, Edge{1004, 2}, Edge{1005, 1}}) {
        float m[64] = {};
        // Spreads the sum over the four rows of column 0, the remainder going to the first rows:
        // 15 becomes 4, 4, 4, 3 and 1005 becomes 252, 251, 251, 251. With zero colours these
        // offsets are the alphas themselves.
        for (int y = 0; y < 4; ++y) m[48 + 4 * y] = static_cast<float>(e.sum / 4 + (y < e.sum % 4 ? 1 : 0));
        K().apply_each(alpha, edge, m, zeros, zeros, zeros, 4);
        EXPECT_EQ(edge[0], e.cls) << e.sum;
        EXPECT_EQ(edge[1], 0);
    }
}

TEST(BgxGuided, KnownAnswersOfTheSpillKernels) {
    // Spill weight (slot 29): a grey sample gives 0; with the mask at 255 a
    // deviation at right angles to the key vector gives
    // trunc(255 sqrt(r / (r + 1))).
    const int32_t key[4] = {100, -100, 0, 142};
    uint8_t weight[16], mask[16];
    std::fill(mask, mask + 16, 255);
    uint8_t r[16], g[16], b[16];
    std::fill(r, r + 16, 90);
    std::fill(g, g + 16, 90);
    std::fill(b, b + 16, 90);
    r[1] = 100, g[1] = 100, b[1] = 40;  // grey 80: (20, 20, -40), r = 2400
    K().key_weight(weight, 4, r, g, b, 4, mask, 4, key);
    EXPECT_EQ(weight[0], 0);
    // The product with the key vector is 20 * 100 - 20 * 100 - 40 * 0 = 0, so no part of the
    // deviation lies along the key. The expected weight is 254, as 254.95 is truncated.
    EXPECT_EQ(weight[1], static_cast<int>(255 * std::sqrt(2400.0 / 2401.0)));
    // Along the key colour with no alpha (mask 0): the key explains the
    // offset, weight 0; with full alpha the same colour is far: 255.
    r[2] = 190, g[2] = 10, b[2] = 100;  // grey 100: (90, -90, 0)
    mask[2] = 0;
    mask[3] = 255;
    r[3] = 190, g[3] = 10, b[3] = 100;
    K().key_weight(weight, 4, r, g, b, 4, mask, 4, key);
    EXPECT_EQ(weight[2], 0);
    EXPECT_EQ(weight[3], 255);

    // Spill removal (slot 30): mask and weights 255 leave luma and give
    // chroma ((U 255) >> 8) + 1; weight 0 gives neutral chroma.
    uint8_t y[256], u[64], v[64], m16[256], w8[64];
    // The 16 x 16 luma block holds each value from 0 to 255 once, so the comparison below covers
    // the whole range.
    for (int i = 0; i < 256; ++i) y[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 64; ++i) u[i] = v[i] = static_cast<uint8_t>(i * 4 + 3);
    // Both ends and the neutral value. 128 * 255 >> 8 is 127, and the added 1 brings it back to
    // 128, so neutral chroma stays neutral; 0 rises to 1 and 255 stays 255.
    u[0] = 0, u[1] = 128, u[2] = 255;
    std::fill(m16, m16 + 256, 255);
    std::fill(w8, w8 + 64, 255);
    const int32_t spill[3] = {17, -20, -30};
    uint8_t oy[256], ou[64], ov[64];
    K().remove_spill(oy, ou, ov, 16, y, u, v, 16, m16, 16, spill, w8);
    EXPECT_EQ(std::memcmp(oy, y, 256), 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(ou[i], ((u[i] * 255) >> 8) + 1) << i;
    EXPECT_EQ(ou[0], 1);
    EXPECT_EQ(ou[1], 128);
    EXPECT_EQ(ou[2], 255);
    std::fill(w8, w8 + 64, 0);
    std::fill(m16, m16 + 256, 0);
    // Output and input are the same buffers, so the kernel must read samples before it overwrites
    // them. Luma still holds y[i] = i at this point, which the expected values below depend on.
    K().remove_spill(y, u, v, 16, y, u, v, 16, m16, 16, spill, w8);  // in place
    for (int i = 0; i < 64; ++i) EXPECT_EQ(u[i], 128);
    // Mask 0 takes the key's luma share away: (-255 17) >> 7 = -34.
    EXPECT_EQ(y[100], 100 - 34);
    // 10 - 34 is below zero and has to stop at 0 instead of wrapping to 232.
    EXPECT_EQ(y[10], 0);
}

}  // namespace
