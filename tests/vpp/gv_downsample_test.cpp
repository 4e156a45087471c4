// Gv down-sampling (algorithm 17): each route (two bilinear passes through
// 640 x 360, bilinear then cubic, cubic alone, one bilinear pass) gives the
// bytes of running the scalers directly in that order; empty crops and
// differing formats are refused with nothing written.
#include "vpp/gv_downsample.h"
#include "vpp/vpp_algo_base.h"

#include "tests/vpp/temporal_denoise_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

using namespace ns_vpp;
using namespace td_test;

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

picture random_picture(int w, int h, uint32_t seed) {
    picture p(w, h);
    std::mt19937 rng(seed);
    for (auto& plane : p.p)
        for (auto& v : plane) v = static_cast<uint8_t>(128 + static_cast<int>(rng() % 64) - 32 + (&v - plane.data()) % 50);
    return p;
}

TEST(GvDownsample, RoutesEqualTheScalersRunDirectly) {
    struct row {
        int iw, ih, ow, oh;
        const char* route;  // b = bilinear, c = cubic, m = through 640 x 360
    } rows[] = {
        {1280, 720, 480, 270, "mb"},  // two bilinear passes
        {1920, 1080, 480, 270, "b"},  // one bilinear pass
        {1920, 1080, 960, 540, "mc"}, // bilinear to 640 x 360, then cubic
        {640, 360, 1280, 720, "c"},   // cubic
        {800, 600, 400, 300, "b"},    // not 16:9
        {1280, 720, 320, 180, "mc"},
        {640, 360, 480, 270, "b"},
    };
    for (uint32_t word : {0u, 0xFFFFFFFFu}) {
        std::unique_ptr<rvcCGvdownsample> gv(rvcCGvdownsample::Create(word));
        ASSERT_TRUE(gv);
        for (const auto& r : rows) {
            const picture in = random_picture(r.iw, r.ih, static_cast<uint32_t>(r.iw + r.ow));
            picture ours(r.ow, r.oh, 9), theirs(r.ow, r.oh, 9), mid(640, 360, 0);
            ASSERT_EQ(gv->Process(&in.d, &ours.d), 0) << r.iw << " -> " << r.ow;
            std::unique_ptr<rvcCBilinear> bilinear(rvcCBilinear::Create(word));
            rvcCUpsample cubic(word);
            const rvcVppPicDesc* src = &in.d;
            std::string route = r.route;
            if (route[0] == 'm') {
                ASSERT_EQ(bilinear->Process(src, &mid.d), 0);
                src = &mid.d;
                route = route.substr(1);
            }
            ASSERT_EQ(route == "b" ? bilinear->Process(src, &theirs.d) : cubic.Process(src, &theirs.d), 0);
            EXPECT_TRUE(ours.crop() == theirs.crop()) << r.iw << "x" << r.ih << " -> " << r.ow << "x" << r.oh;
        }
    }
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(17));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id(), 17);
}

TEST(GvDownsample, RefusedPictures) {
    std::unique_ptr<rvcCGvdownsample> gv(rvcCGvdownsample::Create(0));
    picture in(1280, 720, 50), out(640, 360, 7);
    const picture before(out);
    in.d.cropWidth = 0;
    EXPECT_EQ(gv->Process(&in.d, &out.d), code(0xffb0ffbd));
    in.d.cropWidth = 1280;
    out.d.cropHeight = 0;
    EXPECT_EQ(gv->Process(&in.d, &out.d), code(0xffb0ffbd));
    out.d.cropHeight = 360;
    out.d.format = ns_util::VIDEOFMT_NV12;
    EXPECT_EQ(gv->Process(&in.d, &out.d), code(0xffadffbb));
    for (int q = 0; q < 3; ++q) EXPECT_EQ(out.p[q], before.p[q]);
    EXPECT_EQ(gv->intermediate().plane[0], nullptr);
}

}  // namespace
