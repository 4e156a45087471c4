// The special method's shared kernels against libyuv (its C path, pinned with
// MaskCpuFlags(1)): the 2x bilinear up-sampler equals ScalePlane's bilinear
// enlargement on every interior sample, and the alpha division is within 1
// of ARGBUnattenuate; in every form of the family.
#include "vpp/special_kernels.h"

#include "common/platform/util/h/cpu_features.h"

#include <libyuv/cpu_id.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace sk = ns_vpp::kernels::special;

namespace {

struct libyuv_c_path {
    libyuv_c_path() { libyuv::MaskCpuFlags(1); }
    ~libyuv_c_path() { libyuv::MaskCpuFlags(-1); }
};

}  // namespace

TEST(VppSpecialPeers, UpsamplerEqualsLibyuvBilinearInside) {
    libyuv_c_path pin;
    std::mt19937 rng(9);
    for (const auto& f : sk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        for (auto [w, h] : {std::pair{37, 21}, std::pair{160, 90}, std::pair{8, 8}}) {
            std::vector<uint8_t> src(static_cast<size_t>(w * h)), ours(static_cast<size_t>(4 * w * h)), peer(ours.size());
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            f.fn->upsample2x(ours.data(), 2 * w, src.data(), w, w, h);
            libyuv::ScalePlane(src.data(), w, w, h, peer.data(), 2 * w, 2 * w, 2 * h, libyuv::kFilterBilinear);
            int differ = 0;
            for (int y = 1; y < 2 * h - 1; ++y)
                for (int x = 1; x < 2 * w - 1; ++x) differ += ours[static_cast<size_t>(y * 2 * w + x)] != peer[static_cast<size_t>(y * 2 * w + x)];
            EXPECT_EQ(differ, 0) << f.name << " " << w << "x" << h;
        }
    }
}

TEST(VppSpecialPeers, UnpremultiplyWithinOneOfLibyuv) {
    libyuv_c_path pin;
    // Every premultiplied colour c <= alpha, for every alpha.
    std::vector<uint8_t> src;
    for (int a = 1; a < 256; ++a)
        for (int c = 0; c <= a; ++c) src.insert(src.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(a - c), static_cast<uint8_t>(c / 2), static_cast<uint8_t>(a)});
    const int pixels = static_cast<int>(src.size() / 4);
    std::vector<uint8_t> peer(src.size());
    libyuv::ARGBUnattenuate(src.data(), 0, peer.data(), 0, pixels, 1);
    for (const auto& f : sk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        std::vector<uint8_t> ours(src.size());
        f.fn->unpremultiply(ours.data(), 0, src.data(), 0, pixels, 1);
        int worst = 0;
        for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - peer[i]));
        EXPECT_LE(worst, 1) << f.name;
    }
}
