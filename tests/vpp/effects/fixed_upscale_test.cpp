// The fixed-ratio up-scalers' known answers, in every form of the family:
// flat planes, a vertical step, the copied leading outputs and the repeated
// last row.
#include "vpp/fixed_upscale_kernels.h"

#include "common/platform/util/h/cpu_features.h"

#include <gtest/gtest.h>

#include <vector>

namespace fu = ns_vpp::kernels::fixed_upscale;

namespace {

// Runs `entry` of every form the machine runs on a w x h source.
template <class Check>
void each_form(fu::fn_t fu::table::*entry, const std::vector<uint8_t>& src, int w, int a, int b, int ow, int oh, Check check) {
    for (const auto& f : fu::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        std::vector<uint8_t> out(static_cast<size_t>(ow * oh), 7);
        (f.fn->*entry)(src.data(), w, out.data(), ow, a, b);
        SCOPED_TRACE(f.name);
        check(out);
    }
}

}  // namespace

TEST(VppFixedUpscale, FlatPlanes) {
    // 2.5x of 100: 99 where both weight pairs are tenths, 100 where either
    // axis is half-way (outputs 5m+2 on both axes).
    each_form(&fu::table::x2p5, std::vector<uint8_t>(16 * 4, 100), 16, 8, 2, 40, 10, [](const std::vector<uint8_t>& o) {
        for (int Y = 0; Y < 10; ++Y)
            for (int X = 0; X < 40; ++X) {
                const bool half = (X >= 1 && (X - 1) % 5 == 1) || (Y >= 1 && (Y - 1) % 5 == 1);
                ASSERT_EQ(o[static_cast<size_t>(Y * 40 + X)], half ? 100 : 99) << X << "," << Y;
            }
    });
    // 5x keeps a flat plane.
    each_form(&fu::table::x5, std::vector<uint8_t>(8 * 3, 200), 8, 8, 3, 40, 15, [](const std::vector<uint8_t>& o) {
        for (uint8_t v : o) ASSERT_EQ(v, 200);
    });
    // 7.5x: 255 becomes 254, 1 becomes 0.
    for (uint8_t v : {uint8_t{255}, uint8_t{1}})
        each_form(&fu::table::x7p5, std::vector<uint8_t>(16 * 4, v), 16, 8, 2, 120, 30, [v](const std::vector<uint8_t>& o) {
            for (uint8_t b : o) ASSERT_EQ(b, v == 255 ? 254 : 0);
        });
    // The single-pass 2.5x and 5x keep a flat plane.
    each_form(&fu::table::x2p5_single, std::vector<uint8_t>(16 * 4, 100), 16, 8, 2, 40, 10, [](const std::vector<uint8_t>& o) {
        for (uint8_t b : o) ASSERT_EQ(b, 100);
    });
    each_form(&fu::table::x5_single, std::vector<uint8_t>(8 * 3, 255), 8, 8, 3, 40, 15, [](const std::vector<uint8_t>& o) {
        for (uint8_t b : o) ASSERT_EQ(b, 255);
    });
}

TEST(VppFixedUpscale, StepsAndEdges) {
    // 5x on a vertical step 0 -> 255 between source rows 1 and 2: rows 7..11
    // (source row 1 at phases 0..4) are 0, 51, 102, 153, 204.
    std::vector<uint8_t> step(8 * 4, 0);
    for (int x = 0; x < 8; ++x) step[static_cast<size_t>(2 * 8 + x)] = step[static_cast<size_t>(3 * 8 + x)] = 255;
    each_form(&fu::table::x5, step, 8, 8, 4, 40, 20, [](const std::vector<uint8_t>& o) {
        const int want[5] = {0, 51, 102, 153, 204};
        for (int p = 0; p < 5; ++p)
            for (int X = 0; X < 40; ++X) ASSERT_EQ(o[static_cast<size_t>((7 + p) * 40 + X)], want[p]) << p;
        // Rows 0 and 1 copy row 2.
        for (int X = 0; X < 40; ++X) ASSERT_EQ(o[static_cast<size_t>(X)], o[static_cast<size_t>(2 * 40 + X)]);
    });
    // Leading outputs copy the first computed one: 2.5x output 0 is the
    // blend at phase 0.1 (9:1), not the first sample.
    std::vector<uint8_t> ramp(16 * 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 16; ++x) ramp[static_cast<size_t>(y * 16 + x)] = static_cast<uint8_t>(10 * x);
    each_form(&fu::table::x2p5, ramp, 16, 8, 1, 40, 5, [](const std::vector<uint8_t>& o) {
        // Row 0 copies row 1 (phase 0.1 between equal rows): (9*0 + 1*10) * 10 * 655 >> 16 = 0.
        EXPECT_EQ(o[0], o[1]);
        EXPECT_EQ(o[1], (100 * 655) >> 16);
        EXPECT_EQ(o[2], (10 * (0 + 10) * 3277) >> 16);  // half-way across (1:1), tenths down: 5
    });
    each_form(&fu::table::x7p5, ramp, 16, 8, 1, 120, 15, [](const std::vector<uint8_t>& o) {
        for (int X = 0; X < 4; ++X) EXPECT_EQ(o[static_cast<size_t>(X)], o[4]);
        // Output 4: 3/30 of the way from 0 to 10, halved, 17ths of equal rows.
        EXPECT_EQ(o[4], ((17 * ((27 * 0 + 3 * 10) >> 1)) * 257) >> 16);
    });
    // The single-pass 2.5x repeats its last row.
    std::vector<uint8_t> noise(16 * 4);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 53);
    each_form(&fu::table::x2p5_single, noise, 16, 8, 2, 40, 10, [](const std::vector<uint8_t>& o) {
        for (int X = 0; X < 40; ++X) ASSERT_EQ(o[static_cast<size_t>(9 * 40 + X)], o[static_cast<size_t>(8 * 40 + X)]);
    });
}

// The single-pass up-scalers divide through reciprocals that round up for
// some sums, and every form keeps that: 2.5x divides a weight total of 100 as
// x 656 >> 16, so 81 x 13 + 9 x 5 + 9 x 0 + 1 = 1099 gives 11 (1099 / 100
// truncated is 10); 5x divides 25 as x 2622 >> 16, so 16 x 255 + 4 x 255 +
// 4 x 255 + 254 = 6374 gives 255 (6374 / 25 truncated is 254).
TEST(VppFixedUpscale, SinglePassReciprocalsRoundUpForSomeSums) {
    struct reciprocal_case {
        const char* what;
        fu::fn_t fu::table::*entry;
        int w, h, a, b, ow, oh;
        uint8_t s00, s01, s10, s11;
        int out_x, out_y;
        uint8_t want;
    };
    // 2.5x: output 1 lies at 0.1 of the first source pair on both axes
    // (weights 9 : 1), and output 0 repeats output 1. 5x: output 3 lies at
    // phase 1 of the first source pair on both axes (weights 4 : 1).
    const reciprocal_case cases[] = {
        {"2.5x at (1, 1)", &fu::table::x2p5_single, 48, 4, 24, 2, 120, 10, 13, 5, 0, 1, 1, 1, 11},
        {"2.5x at (0, 0)", &fu::table::x2p5_single, 48, 4, 24, 2, 120, 10, 13, 5, 0, 1, 0, 0, 11},
        {"5x at (3, 3)", &fu::table::x5_single, 48, 2, 48, 2, 240, 10, 255, 255, 255, 254, 3, 3, 255},
    };
    for (const reciprocal_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> src(static_cast<size_t>(c.w * c.h), 0);
        src[0] = c.s00, src[1] = c.s01, src[static_cast<size_t>(c.w)] = c.s10,
        src[static_cast<size_t>(c.w) + 1] = c.s11;
        each_form(c.entry, src, c.w, c.a, c.b, c.ow, c.oh, [&](const std::vector<uint8_t>& o) {
            EXPECT_EQ(o[static_cast<size_t>(c.out_y * c.ow + c.out_x)], c.want);
        });
    }
}
