// Directional cubic conversion against libyuv's bilinear enlargement (its C
// path): ffmpeg's moving testsrc2 pattern is halved and brought back to full
// size by both; ours must come at least as close to the original (PSNR of
// the luma). The conversion keeps source samples at even output positions,
// so the half-size picture is taken on that grid: every second sample after
// a 1-2-1 filter. Printed beside: libyuv on its own grid (a 2x2 box half),
// where its centred sampling fits the halving exactly.
#include "vpp/dcc.h"

#include "codec/util/picture_quality.h"
#include "tests/support/child_process.h"

#include <libyuv/cpu_id.h>
#include <libyuv/scale.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

using namespace ns_vpp;

namespace {

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

}  // namespace

TEST(VppDccPeers, RestoresTestsrc2BetterThanLibyuvBilinear) {
    const int W = 640, H = 352, frames = 3;
    test_support::run_options o;
    const auto r = test_support::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                              "testsrc2=size=640x352:rate=25", "-frames:v", std::to_string(frames),
                                              "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"},
                                             o);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), static_cast<size_t>(frames * W * H * 3 / 2));
    libyuv::MaskCpuFlags(1);
    int64_t clock = 0;
    rvcDccHost host;
    host.now_us = [&clock] { return clock; };
    rvcCDCC dcc(0xFFFFFFFFu, host);
    for (int f = 0; f < frames; ++f) {
        const auto* frame = reinterpret_cast<const uint8_t*>(r.out.data()) + static_cast<size_t>(f) * W * H * 3 / 2;
        std::vector<uint8_t> original(frame, frame + W * H);
        // Half size: every second sample for ours, the 2x2 box for libyuv.
        std::vector<uint8_t> small(W / 2 * H / 2 * 3 / 2, 128), boxed(W / 2 * H / 2);
        for (int y = 0; y < H / 2; ++y)
            for (int x = 0; x < W / 2; ++x) {
                // 1-2-1 in both directions around sample (2y, 2x), edges repeated.
                auto at = [&](int yy, int xx) {
                    yy = std::clamp(yy, 0, H - 1), xx = std::clamp(xx, 0, W - 1);
                    return int{frame[yy * W + xx]};
                };
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) sum += (2 - std::abs(dy)) * (2 - std::abs(dx)) * at(2 * y + dy, 2 * x + dx);
                small[static_cast<size_t>(y * W / 2 + x)] = static_cast<uint8_t>((sum + 8) >> 4);
            }
        libyuv::ScalePlane(frame, W, W, H, boxed.data(), W / 2, W / 2, H / 2, libyuv::kFilterBox);
        std::vector<uint8_t> ours(static_cast<size_t>(W * H * 3 / 2)), peer(static_cast<size_t>(W * H));
        rvcVppPicDesc in, out;
        in.plane[0] = small.data(), in.plane[1] = small.data() + W / 2 * H / 2, in.plane[2] = in.plane[1] + W / 4 * H / 4;
        in.stride[0] = W / 2, in.stride[1] = in.stride[2] = W / 4;
        in.width = in.cropWidth = W / 2, in.height = in.cropHeight = H / 2, in.format = ns_util::VIDEOFMT_I420;
        out.plane[0] = ours.data(), out.plane[1] = ours.data() + W * H, out.plane[2] = out.plane[1] + W / 2 * H / 2;
        out.stride[0] = W, out.stride[1] = out.stride[2] = W / 2;
        out.width = out.cropWidth = W, out.height = out.cropHeight = H, out.format = ns_util::VIDEOFMT_I420;
        ASSERT_EQ(dcc.Process(&in, &out), 0);
        libyuv::ScalePlane(boxed.data(), W / 2, W / 2, H / 2, peer.data(), W, W, H, libyuv::kFilterBilinear);
        ours.resize(static_cast<size_t>(W * H));
        std::vector<uint8_t> same(static_cast<size_t>(W * H));
        libyuv::ScalePlane(small.data(), W / 2, W / 2, H / 2, same.data(), W, W, H, libyuv::kFilterBilinear);
        const double p_ours = psnr(original, ours), p_same = psnr(original, same), p_box = psnr(original, peer);
        EXPECT_GE(p_ours, p_same) << "frame " << f;
        std::printf("frame %d: DCC %.2f dB, libyuv bilinear %.2f dB (from a box half: %.2f dB)\n", f, p_ours, p_same, p_box);
    }
    libyuv::MaskCpuFlags(-1);
}
