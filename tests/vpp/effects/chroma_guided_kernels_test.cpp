// The luma-guided chroma up-sampler's kernels: known answers of the
// activity test, the statistics, the prediction with its fit test and
// clamping, the merge and the replication, in every form.
#include "vpp/chroma_guided_kernels.h"

#include "common/platform/util/h/cpu_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace cg = ns_vpp::kernels::chroma_guided;

namespace {

template <class Check>
void each_form(Check check) {
    for (const auto& f : cg::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        SCOPED_TRACE(f.name);
        check(*f.fn);
    }
}

// Statistics and prediction of one sample from its 3x3 neighbourhoods (L of
// D, C of the chroma) and the four luma samples under it.
struct one_sample {
    uint16_t sl[64], sc[64];
    int32_t vl[64], ec[64], xlc[64];
    uint8_t out[4], flag;
    int32_t failed;
    one_sample(const cg::table& t, const uint8_t L[9], const uint8_t C[9], const uint8_t Y[4]) {
        t.statistics(L + 4, 3, C + 4, 3, sl, vl, sc, ec, xlc, 1, 1);
        failed = t.predict(vl, ec, xlc, sl, sc, 8, 1, 1, Y, 2, out, 2, &flag);
    }
};

}  // namespace

TEST(VppChromaGuidedKernels, ActivityAndReplication) {
    each_form([](const cg::table& t) {
        std::vector<uint8_t> flat(64, 200), narrow(64, 100), mid(64, 96);
        narrow[5] = 104;  // range 4: replicated
        mid[9] = 160;     // inside 96..160 with contrast: replicated
        EXPECT_EQ(t.activity(flat.data(), 8, 8, 8), 0);
        EXPECT_EQ(t.activity(narrow.data(), 8, 8, 8), 0);
        EXPECT_EQ(t.activity(mid.data(), 8, 8, 8), 0);
        mid[10] = 161;
        EXPECT_EQ(t.activity(mid.data(), 8, 8, 8), 1);
        narrow[6] = 105;  // range 5 with a sample below 96? no: 100..105 inside 96..160
        EXPECT_EQ(t.activity(narrow.data(), 8, 8, 8), 0);
        narrow[7] = 95;
        EXPECT_EQ(t.activity(narrow.data(), 8, 8, 8), 1);
        const uint8_t src[3] = {1, 2, 3};
        uint8_t out[12];
        t.replicate(out, 6, src, 3, 3, 1);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 12), (std::vector<uint8_t>{1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3}));
        const uint8_t two_rows[8] = {0, 4, 8, 12, 1, 1, 1, 2};
        uint8_t half[2];
        t.downsample(half, 2, two_rows, 4, 2, 1);
        EXPECT_EQ(half[0], (0 + 4 + 1 + 1 + 2) >> 2);
        EXPECT_EQ(half[1], (8 + 12 + 1 + 2 + 2) >> 2);
    });
}

TEST(VppChromaGuidedKernels, PredictionAndFitTest) {
    each_form([](const cg::table& t) {
        // Chroma exactly twice the luma minus 40: a perfect fit.
        const uint8_t L[9] = {60, 62, 64, 66, 68, 70, 72, 74, 76};
        uint8_t C[9];
        for (int i = 0; i < 9; ++i) C[i] = static_cast<uint8_t>(2 * L[i] - 40);
        const uint8_t Y[4] = {60, 70, 80, 90};
        one_sample s(t, L, C, Y);
        // SL, VL of the neighbourhood.
        EXPECT_EQ(s.sl[0], 612);
        EXPECT_EQ(s.vl[0], 9 * (60 * 60 + 62 * 62 + 64 * 64 + 66 * 66 + 68 * 68 + 70 * 70 + 72 * 72 + 74 * 74 + 76 * 76) - 612 * 612);
        // The slope is a little below 2 (the 105.3405 regularises it): the
        // prediction follows 2Y - 40 within a few levels and passes the fit.
        EXPECT_EQ(s.failed, 0);
        EXPECT_EQ(s.flag, 1);
        const double A = 9.0 * s.xlc[0] - static_cast<double>(s.sl[0]) * s.sc[0];
        const double a = A / (s.vl[0] + 105.3405), b = (s.sc[0] - a * s.sl[0]) / 9;
        for (int k = 0; k < 4; ++k) {
            const int y = Y[k];
            const long want = (std::lround(512 * a) * y + std::lround(512 * b) + 256) >> 9;
            EXPECT_EQ(s.out[k], want) << k;
            EXPECT_NEAR(s.out[k], 2 * y - 40, 3);
        }
        // Flat luma: the slope is 0, the fit passes, all four outputs are (Bs + 256) >> 9.
        const uint8_t flatL[9] = {80, 80, 80, 80, 80, 80, 80, 80, 80};
        const uint8_t noisyC[9] = {10, 200, 30, 180, 50, 160, 70, 140, 90};
        one_sample f(t, flatL, noisyC, Y);
        EXPECT_EQ(f.failed, 0);
        EXPECT_EQ(f.flag, 1);
        const long bs = std::lround(512.0 * (10 + 200 + 30 + 180 + 50 + 160 + 70 + 140 + 90) / 9);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(f.out[k], (bs + 256) >> 9);
        // Uncorrelated chroma over luma with a small spread: the fit fails.
        const uint8_t smallL[9] = {80, 90, 80, 90, 80, 90, 80, 90, 80};
        const uint8_t crossC[9] = {200, 10, 10, 200, 10, 200, 200, 10, 200};
        one_sample u(t, smallL, crossC, Y);
        EXPECT_LE(u.vl[0], 5625);
        EXPECT_NE(u.failed, 0);
        EXPECT_EQ(u.flag, 0);
        // A luma spread above 5625 passes whatever the chroma.
        const uint8_t wideL[9] = {0, 255, 0, 255, 0, 255, 0, 255, 0};
        one_sample w(t, wideL, crossC, Y);
        EXPECT_GT(w.vl[0], 5625);
        EXPECT_EQ(w.failed, 0);
        // A steep fit pushed out of range is clamped and flagged 0 without failing.
        const uint8_t steepL[9] = {100, 101, 102, 103, 104, 105, 106, 107, 108};
        uint8_t steepC[9];
        for (int i = 0; i < 9; ++i) steepC[i] = static_cast<uint8_t>(30 * (steepL[i] - 100));
        const uint8_t far[4] = {0, 255, 104, 104};
        one_sample c(t, steepL, steepC, far);
        EXPECT_EQ(c.failed, 0);
        EXPECT_EQ(c.flag, 0);
        EXPECT_EQ(c.out[0], 0);
        EXPECT_EQ(c.out[1], 255);
        // Merge: the tile's samples where the flag is 0.
        uint8_t dst[8] = {1, 1, 2, 2, 1, 1, 2, 2}, tile[32] = {};
        for (int i = 0; i < 32; ++i) tile[i] = static_cast<uint8_t>(100 + i);
        const uint8_t flags[2] = {0, 1};
        t.merge(dst, 4, tile, 16, flags, 2, 2, 1);
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + 8), (std::vector<uint8_t>{100, 101, 2, 2, 116, 117, 2, 2}));
    });
}
