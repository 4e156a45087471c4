// Directional cubic conversion's chroma up-sampler (position 2) and the
// chroma up-sampler's position 1 share the 2x bilinear up-sampler: known
// answers in every form of both tables, and the bytes beside the output rows
// left alone.
#include "vpp/chroma_guided_kernels.h"
#include "vpp/dcc_kernels.h"

#include "common/platform/util/h/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace k = ns_vpp::kernels;

struct up_case {
    const char* what;
    int w, h;
    std::vector<uint8_t> src;   // w x h
    std::vector<uint8_t> want;  // 2w x 2h
};

// Rows 0 and 2h - 1 repeat the first and last source rows; the rows between
// blend a row pair 3:1 at the edge columns (+ 2 >> 2) and 9:3:3:1 inside (+ 8 >> 4).
const up_case kCases[] = {
    {"1x1", 1, 1, {77}, {77, 77, 77, 77}},
    {"2x2",
     2,
     2,
     {0, 16, 32, 48},
     {0, 0, 16, 16,  //
      8, 12, 20,
      24,  // (3 x 0 + 32 + 2) >> 2, (0 + 48 + 96 + 48 + 8) >> 4, (144 + 32 + 144 + 8) >> 4, (48 + 48 + 2) >> 2
      24, 28, 36, 40,  //
      32, 32, 48, 48}},
    {"one row of 3", 3, 1, {1, 2, 255}, {1, 1, 2, 2, 255, 255, 1, 1, 2, 2, 255, 255}},
};

void run_case(const up_case& c, k::special::resample_fn fn, const std::string& form) {
    const int64_t ds = 2 * c.w + 3;  // three bytes beside every output row
    std::vector<uint8_t> out(static_cast<size_t>(ds * 2 * c.h), 0xA5);
    fn(out.data(), ds, c.src.data(), c.w, c.w, c.h);
    for (int y = 0; y < 2 * c.h; ++y) {
        for (int x = 0; x < 2 * c.w; ++x)
            EXPECT_EQ(out[static_cast<size_t>(y * ds + x)], c.want[static_cast<size_t>(y * 2 * c.w + x)])
                << form << " " << c.what << " at " << x << "," << y;
        for (int x = 2 * c.w; x < ds; ++x)
            EXPECT_EQ(out[static_cast<size_t>(y * ds + x)], 0xA5) << form << " " << c.what;
    }
}

TEST(VppUpsample2x, KnownAnswersInEveryForm) {
    for (const up_case& c : kCases) {
        for (const auto& f : k::dcc::forms()) run_case(c, f.fn->upsample2x, std::string("dcc ") + f.name);
        for (const auto& f : k::chroma_guided::forms()) run_case(c, f.fn->upsample2x, std::string("chroma ") + f.name);
    }
}

// A wide row pair takes several 7-column steps of the vector form: every
// output against the blend written out here.
TEST(VppUpsample2x, WideRowPairsFollowTheBlend) {
    const int w = 37, h = 3;
    std::vector<uint8_t> src(static_cast<size_t>(w * h));
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 97 + 13) & 0xFF);
    auto s = [&](int r, int col) { return int{src[static_cast<size_t>(r * w + col)]}; };
    std::vector<uint8_t> want(static_cast<size_t>(4 * w * h));
    auto at = [&](int y, int x) -> uint8_t& { return want[static_cast<size_t>(y * 2 * w + x)]; };
    for (int x = 0; x < 2 * w; ++x)
        at(0, x) = static_cast<uint8_t>(s(0, x / 2)), at(2 * h - 1, x) = static_cast<uint8_t>(s(h - 1, x / 2));
    for (int r = 0; r + 1 < h; ++r) {
        for (int side = 0; side < 2; ++side) {
            const int near = side ? r + 1 : r, far = side ? r : r + 1, y = 2 * r + 1 + side;
            at(y, 0) = static_cast<uint8_t>((3 * s(near, 0) + s(far, 0) + 2) >> 2);
            at(y, 2 * w - 1) = static_cast<uint8_t>((3 * s(near, w - 1) + s(far, w - 1) + 2) >> 2);
            for (int c = 0; c + 1 < w; ++c) {
                at(y, 2 * c + 1) = static_cast<uint8_t>(
                    (9 * s(near, c) + 3 * s(near, c + 1) + 3 * s(far, c) + s(far, c + 1) + 8) >> 4);
                at(y, 2 * c + 2) = static_cast<uint8_t>(
                    (3 * s(near, c) + 9 * s(near, c + 1) + s(far, c) + 3 * s(far, c + 1) + 8) >> 4);
            }
        }
    }
    const up_case c{"37x3", w, h, src, want};
    for (const auto& f : k::dcc::forms()) run_case(c, f.fn->upsample2x, std::string("dcc ") + f.name);
}

}  // namespace
