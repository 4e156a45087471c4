// Weighted prediction: every width's kernel against the oracle over weights
// -128..127, denominators 0..7 and offsets -128..127; the known answers; the
// 2-wide kernel leaves the samples beside its block alone.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/avc/weighted_predict.h"
#include "codec/util/cpu_flags.h"
#include "tests/codec/avc/pixel_oracle_support.h"

namespace {

using namespace ns_avc;

// Builds every case first, because the oracle works in one batch: Add queues an input and returns
// a handle, Run computes them together, and Answer takes the handle afterwards.
TEST(WeightedPredict, EveryWidthAgreesWithTheOracle) {
    // The seed is constant, so each run draws the same cases and a failure can be repeated.
    std::mt19937 rng(30142);
    rvcCWeightedPredict wp(0);
    struct Case {
        int width, height, logWD, weight, offset;
        std::vector<int> src;
        size_t answer;
    };
    std::vector<Case> cases;
    avc_test::PixelOracle oracle;
    for (int width : {2, 4, 8, 16})
        for (int logWD = 0; logWD < 8; ++logWD)
            for (int i = 0; i < 12; ++i) {
                // Heights are the even numbers 2 to 16. Braces evaluate left to right, so the
                // random draws keep their order.
                Case c{width, 2 + 2 * int(rng() % 8), logWD, int(rng() % 256) - 128, int(rng() % 256) - 128, {}, 0};
                if (i == 0) c.weight = -128;
                if (i == 1) c.weight = 127;
                // Identity weight: the block must come back as it was. At logWD 7 this is 128, one
                // more than the random draw can reach.
                if (i == 2) c.weight = 1 << logWD, c.offset = 0;
                c.src.resize(size_t(width) * c.height);
                for (int& s : c.src) s = (i == 3) ? 255 : (i == 4) ? 0 : int(rng() % 256);
                std::vector<int> v = {logWD, c.weight, c.offset};
                v.insert(v.end(), c.src.begin(), c.src.end());
                c.answer = oracle.Add("weight", v);
                cases.push_back(std::move(c));
            }
    ASSERT_TRUE(oracle.Run());
    for (const Case& c : cases) {
        // The block sits inside a wider picture row; the samples around it must stay.
        const int64_t stride = 24;
        // Each row is 2 guard bytes, the block, then the rest of the 24: 6 guard bytes at width
        // 16, 20 at width 2.
        std::vector<uint8_t> picture(size_t(stride) * c.height, 0x5A);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) picture[size_t(y * stride + 2 + x)] = uint8_t(c.src[size_t(y * c.width + x)]);
        // Source and destination are the same pointer, so the kernel must work in place.
        wp.ForWidth(c.width)(picture.data() + 2, stride, picture.data() + 2, stride, c.height, c.logWD, c.weight,
                             c.offset);
        const std::vector<int>& want = oracle.Answer(c.answer);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < stride; ++x) {
                const uint8_t got = picture[size_t(y * stride + x)];
                if (x >= 2 && x < 2 + c.width)
                    ASSERT_EQ(got, want[size_t(y * c.width + x - 2)])
                        << "w" << c.width << " logWD " << c.logWD << " weight " << c.weight << " offset " << c.offset;
                else
                    ASSERT_EQ(got, 0x5A) << "width " << c.width << " wrote outside its block at x " << x;
            }
    }
}

TEST(WeightedPredict, KnownAnswers) {
    struct Row {
        int logWD, weight, offset, sample, want;
    };
    // Above logWD 0 the product is rounded before the shift and the offset comes last: (255 * 33 +
    // 16) >> 5 is 263, clipped to 255, and ((-3 + 1) >> 1) + 10 is 9.
    const Row rows[] = {
        {0, 1, 0, 77, 77},        {5, 32, 0, 77, 77},   {5, 33, 0, 255, 255},   {0, -1, 127, 100, 27}, {1, -3, 0, 1, 0},
        {1, -3, 10, 1, 9},        {7, 127, -128, 0, 0}, {0, -128, 127, 255, 0},  // -32,640 + 127 clips to 0
        {7, 127, -128, 255, 125},                                                // ((32,385 + 64) >> 7) - 128
    };
    // Every width at the plain word and, where the processor has it, SSE2.
    for (uint32_t word : {0u, ns_util::rvc_detect_cpu_flags() & ns_util::cpuflag::sse2}) {
        // Without SSE2 the second word is 0 as well, and the plain kernels run twice.
        const rvcCWeightedPredict forms(word);
        for (int width : {2, 4, 8, 16}) {
            for (const Row& r : rows) {
                uint8_t block[16 * 3];
                std::fill(std::begin(block), std::end(block), uint8_t(r.sample));
                forms.ForWidth(width)(block, 16, block, 16, 3, r.logWD, r.weight, r.offset);
                for (int i = 0; i < 16 * 3; ++i) {
                    // Columns from width on must keep the sample; at width 16 the block fills the
                    // row and none are left to check.
                    ASSERT_EQ(block[i], i % 16 < width ? r.want : r.sample)
                        << "word " << word << " width " << width << ": " << r.logWD << " " << r.weight << " "
                        << r.offset;
                }
            }
        }
    }
    rvcCWeightedPredict wp(0);
    EXPECT_EQ(wp.ForWidth(4), wp.WeightPredW4);
    EXPECT_EQ(wp.ForWidth(8), wp.WeightPredW8);
    EXPECT_EQ(wp.ForWidth(16), wp.WeightPredW16);
    EXPECT_EQ(wp.ForWidth(2), wp.WeightPredW2);
    // A width with no kernel gives a null pointer.
    EXPECT_EQ(wp.ForWidth(3), nullptr);
}

}  // namespace
