// The block map helper's kernels: their known answers, identical in every
// form the machine runs (rows long enough for a vector step and a rest).
#include "vpp/blockmap_kernels.h"

#include "common/platform/util/h/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace bk = ns_vpp::kernels::blockmap;

namespace {

// Runs one test body on each kernel table this processor supports, so that the same fixed answers
// bind all of those forms. The tests call the table's functions directly on small planes whose
// results can be worked out by hand. Widths such as 17, 37 and 40 leave a rest after typical
// vector steps, and some destinations are prefilled with a marker that shows samples left
// unwritten.
template <typename F>
void each_form(F&& body) {
    for (const auto& f : bk::forms()) {
        // A form runs only if all its required feature bits are present; one missing bit skips it,
        // since its instructions could stop the process.
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        SCOPED_TRACE(f.name);
        body(*f.fn);
    }
}

// A plane of `w` x `h` of `value` with a one-sample border of the same value.
struct bordered {
    // The 3 x 3 filters read one sample past each side, and the border makes those reads land
    // inside the vector.
    int w, h;
    std::vector<uint8_t> p;
    bordered(int width, int height, uint8_t value) : w(width), h(height), p(static_cast<size_t>((w + 2) * (h + 2)), value) {}
    // Coordinates from -1 to w and from -1 to h are valid, the outer ones being the border.
    uint8_t& at(int x, int y) { return p[static_cast<size_t>((y + 1) * (w + 2) + x + 1)]; }
    // Skips the top border row of w + 2 samples and one left border sample, w + 3 in total.
    const uint8_t* origin() const { return p.data() + w + 3; }
    int64_t stride() const { return w + 2; }
};

}  // namespace

TEST(VppBlockMapKernels, DistanceToAConstant) {
    each_form([](const bk::table& t) {
        const uint8_t four[] = {0, 128, 255, 1};
        std::vector<uint8_t> src(40 * 2);
        for (size_t i = 0; i < src.size(); ++i) src[i] = four[i % 4];
        // 384 is 256 + 128, so both values must give the same distances.
        for (int value : {128, 384}) {  // only the low 8 bits count
            std::vector<int16_t> d(src.size(), -1);
            // The return value is the sum of distances: 128 + 0 + 127 + 127 = 382 per group of
            // four, and 80 samples make 20 groups. The destination stride counts 16-bit elements,
            // not bytes.
            EXPECT_EQ(t.abs_diff(d.data(), 40, src.data(), 40, value, 40, 2), 382u * 20);
            const int16_t want[] = {128, 0, 127, 127};
            for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(d[i], want[i % 4]) << i;
        }
        int16_t one = 5;
        // Zero width sums to 0 and must leave the destination alone.
        EXPECT_EQ(t.abs_diff(&one, 1, four, 1, 0, 0, 1), 0u);
        EXPECT_EQ(one, 5);
    });
}

TEST(VppBlockMapKernels, LinearModel) {
    struct model_case {
        float m[4];
        uint8_t want;
    } cases[] = {
        {{0.5f, 0.25f, 0.25f, 0.0f}, 115},     // 50 + 30 + 35
        {{0.5f, 0.25f, 0.25f, -110.0f}, 0},    // 5 is below 8
        {{2.0f, 1.0f, 1.0f, 0.0f}, 255},       // 460
        {{0.0f, 0.0f, 0.0f, 7.99f}, 0},
        {{0.0f, 0.0f, 0.0f, 8.5f}, 8},
        {{0.0f, 0.0f, 0.0f, 3.0e9f}, 0},       // outside the int32 range
        {{0.0f, 0.0f, 0.0f, -3.0e9f}, 0},
        {{0.0f, 0.0f, 0.0f, 70000.0f}, 255},
    };
    each_form([&](const bk::table& t) {
        const std::vector<uint8_t> y(40 * 3, 100), u(y.size(), 120), v(y.size(), 140);
        for (const auto& c : cases) {
            std::vector<uint8_t> d(y.size(), 1);
            // Only 37 of 40 columns are asked for, so the last three must keep their 1. The sum
            // covers the bytes written: for the first case 111 * 115 = 12765.
            const uint32_t sum = t.linear_model(d.data(), 40, y.data(), 40, u.data(), 40, v.data(), 40, c.m, 37, 3);
            EXPECT_EQ(sum, 37u * 3 * c.want) << c.m[0] << " " << c.m[3];
            for (int r = 0; r < 3; ++r)
                for (int x = 0; x < 40; ++x)
                    ASSERT_EQ(d[static_cast<size_t>(r * 40 + x)], x < 37 ? c.want : 1) << c.m[3] << " at " << x;
        }
    });
}

TEST(VppBlockMapKernels, SumsOfSquaresAndProducts) {
    each_form([](const bk::table& t) {
        const std::vector<uint8_t> full(4, 255), tens(4, 10), twenties(4, 20);
        EXPECT_EQ(t.sum_squares(full.data(), 2, 2, 2), 260100u);
        EXPECT_EQ(t.sum_products(tens.data(), 2, twenties.data(), 2, 2, 2), 800u);
        // A 1920 x 1080 plane of 255: 68,718,006,000 wraps modulo 2^32.
        const std::vector<uint8_t> big(1920 * 1080, 255);
        // Worked in 64 bits so that the product is exact before the cast keeps its low 32 bits.
        const uint64_t squares = 1920ull * 1080 * 255 * 255;
        EXPECT_EQ(t.sum_squares(big.data(), 1920, 1920, 1080), static_cast<uint32_t>(squares));
        EXPECT_EQ(t.sum_products(big.data(), 1920, big.data(), 1920, 1920, 1080), static_cast<uint32_t>(squares));
    });
}

TEST(VppBlockMapKernels, MinimumAndMeanFilters) {
    each_form([](const bk::table& t) {
        // One 0 in a plane of 200: a 3 x 3 square of 0 around it. Width 17 and
        // height 3 take the moved-back last step.
        for (int w : {17, 40, 70}) {
            // The border is 200 too, so the only minimum comes from the 0 at (9, 1). With three
            // rows, each row is within reach of it, and columns 8 to 10 turn 0 from top to bottom.
            bordered src(w, 3, 200);
            src.at(9, 1) = 0;
            std::vector<uint8_t> d(static_cast<size_t>(w * 3), 7);
            t.min3x3(d.data(), w, src.origin(), src.stride(), w, 3);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(d[static_cast<size_t>(y * w + x)], (x >= 8 && x <= 10) ? 0 : 200) << w << " at " << x;
        }
        // Means: nine 1 -> 1, eight 1 and one 0 -> 0, nine 255 -> 255, 100 -> 100.
        struct mean_case { uint8_t fill, odd, want; } cases[] = {{1, 1, 1}, {1, 0, 0}, {255, 255, 255}, {100, 100, 100}};
        // The weights of the helper's model, (28 s + s / 2) >> 8, agree: a sum of 9 gives 256 >> 8
        // = 1, and a sum of 8 gives 228 >> 8 = 0.
        for (const auto& c : cases) {
            bordered src(40, 2, c.fill);
            src.at(20, 0) = c.odd;
            std::vector<uint8_t> d(80, 7);
            t.mean3x3(d.data(), 40, src.origin(), src.stride(), 40, 2);
            EXPECT_EQ(d[20], c.want) << int{c.fill} << "/" << int{c.odd};
            // Sample (21, 1) touches the odd one diagonally, so its window holds the same nine
            // values. Sample 0 is too far away to see it.
            EXPECT_EQ(d[40 + 21], c.want);
            EXPECT_EQ(d[0], c.fill);
        }
    });
}

TEST(VppBlockMapKernels, HighlightLift) {
    each_form([](const bk::table& t) {
        const uint8_t in[] = {127, 160, 200, 224, 232, 233, 234, 255};
        const uint8_t want[] = {127, 162, 210, 242, 253, 254, 255, 255};
        std::vector<uint8_t> rows(17 * 8), rows40(40 * 8);
        // Each row holds one input value, so every column position, in a vector step or in the
        // rest, must give the same answer.
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = in[i / 17];
        for (size_t i = 0; i < rows40.size(); ++i) rows40[i] = in[i / 40];
        // The lift works in place. 127 is unchanged, 224 gains 18, and 234 and 255 both end at
        // 255.
        t.highlight_lift(rows.data(), 17, 17, 8);
        t.highlight_lift(rows40.data(), 40, 40, 8);
        for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], want[i / 17]) << int{in[i / 17]};
        for (size_t i = 0; i < rows40.size(); ++i) ASSERT_EQ(rows40[i], want[i / 40]) << int{in[i / 40]};
    });
}

TEST(VppBlockMapKernels, SharedPositionsComeFromTheirFamilies) {
    each_form([](const bk::table& t) {
        const uint8_t src[8] = {0, 4, 8, 12, 1, 2, 3, 5};  // 4 x 2 -> 2 x 1
        uint8_t d[2];
        t.downsample(src, 4, d, 2, 2, 1);
        EXPECT_EQ(d[0], 2);  // (0 + 4 + 1 + 2 + 2) >> 2
        EXPECT_EQ(d[1], 7);  // (8 + 12 + 3 + 5 + 2) >> 2
        const uint8_t four[4] = {0, 16, 32, 48};
        uint8_t big[16];
        // The four inner results weigh the nearest samples 9, 3, 3 and 1 over 16: (9 * 0 + 3 * 16
        // + 3 * 32 + 48) / 16 = 12. The corners repeat the source samples.
        t.upsample2x(big, 4, four, 2, 2, 2);
        EXPECT_EQ(std::vector<uint8_t>(big, big + 16),
                  (std::vector<uint8_t>{0, 0, 16, 16, 8, 12, 20, 24, 24, 28, 36, 40, 32, 32, 48, 48}));
        EXPECT_EQ(t.plane_sum(four, 2, 2, 2), 96u);
    });
}
