// The bilinear up-sampler (algorithm 25) against OpenCV's warpAffine
// (Debian's python3-opencv through /usr/bin/python3): the inverse map
// x / k, y / k from the top-left corner, bilinear, edges replicated, is the
// up-sampler's own grid. The two differ only in their arithmetic: ours cuts
// the position to 1/16 and truncates the result, OpenCV rounds the position
// to 1/32 and the result to the nearest level. So, for every output sample,
// ours - OpenCV lies in [-1.5 - D, 0.5 + D], D the value the position
// difference can move the interpolation by (the step between the two
// neighbouring samples in each direction times the fractions' distance);
// with factors 2 and 4 the fractions are exact in both and ours must be
// OpenCV's value or one level below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/picture_desc.h"
#include "tests/support/python.h"
#include "vpp/upsample_bilinear.h"
#include "vpp/vpp_algo_base.h"

namespace {

using namespace ns_vpp;
using ns_util::rvcVppPicDesc;

constexpr int32_t kGrey = 0xD00;

// A picture with a margin around its crop: random bytes, or a smooth scene
// (gradients, a slow wave and a few sharp edges).
struct Picture {
    Picture(int32_t format, int32_t cropWidth, int32_t cropHeight, uint32_t seed, bool smooth) {
        const bool i420 = format == ns_util::VIDEOFMT_I420;
        const int32_t planes = format == kGrey ? 1 : 3, margin = 4;
        d.format = format;
        d.width = cropWidth + 2 * margin, d.height = cropHeight + 2 * margin;
        d.cropX = d.cropY = margin;
        d.cropWidth = cropWidth, d.cropHeight = cropHeight;
        std::mt19937 rng(seed);
        for (int32_t p = 0; p < planes; ++p) {
            const int32_t s = p > 0 && i420 ? 1 : 0;
            const int64_t stride = (d.width >> s) + 3;
            bytes[p].resize(static_cast<size_t>(stride * (d.height >> s)));
            for (size_t i = 0; i < bytes[p].size(); ++i) {
                const double x = static_cast<double>(i % static_cast<size_t>(stride)), y = static_cast<double>(i / static_cast<size_t>(stride));
                const double v = 60 + 1.5 * x + 0.8 * y + 30 * std::sin(x / 5.0 + p) * std::cos(y / 7.0) +
                                 ((static_cast<int>(x) / 11 + static_cast<int>(y) / 9) % 3 == 0 ? 50 : 0);
                bytes[p][i] = smooth ? static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)) : static_cast<uint8_t>(rng());
            }
            d.plane[p] = bytes[p].data();
            d.stride[p] = stride;
        }
        if (planes == 3) d.stride[2] = d.stride[1];  // planes 1 and 2 share stride 1
    }
    std::string Crop(int32_t p) const {
        const int32_t s = p > 0 && d.format == ns_util::VIDEOFMT_I420 ? 1 : 0;
        std::string out;
        const int64_t stride = d.stride[p == 0 ? 0 : 1];
        for (int32_t y = 0; y < (d.cropHeight >> s); ++y)
            out.append(reinterpret_cast<const char*>(d.plane[p]) + ((d.cropY >> s) + y) * stride + (d.cropX >> s),
                       static_cast<size_t>(d.cropWidth >> s));
        return out;
    }
    rvcVppPicDesc d;
    std::vector<uint8_t> bytes[3];
};

// argv: w,h,W,H per plane; stdin: each plane's input, then ours. Prints per
// plane "samples outside worst_difference equal".
const char* kWarpAffine = R"(
import sys
from fractions import Fraction
import cv2, numpy as np
def axis(n, N, size):
    # Per output index: the cell's left index and how far the two fractions can lie apart.
    cell, spread = [], []
    for i in range(n):
        p = Fraction(i * size, N)
        ip = int(p)
        f16 = Fraction(int((p - ip) * 16), 16)
        e = (p - ip) - f16 + (0 if (p * 32).denominator == 1 else Fraction(1, 64) + Fraction(1, 2048))
        cell.append(ip)
        spread.append(float(e))
    return np.array(cell), np.array(spread)
data = sys.stdin.buffer.read()
at = 0
for item in sys.argv[1:]:
    w, h, W, H = map(int, item.split(','))
    src = np.frombuffer(data[at:at + w * h], np.uint8).reshape(h, w)
    at += w * h
    ours = np.frombuffer(data[at:at + W * H], np.uint8).reshape(H, W).astype(np.int64)
    at += W * H
    M = np.array([[w / W, 0, 0], [0, h / H, 0]], np.float64)
    cv = cv2.warpAffine(src, M, (W, H), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                        borderMode=cv2.BORDER_REPLICATE).astype(np.int64)
    cx, ex = axis(W, W, w)
    cy, ey = axis(H, H, h)
    pad = np.pad(src.astype(np.int64), ((0, 1), (0, 1)), mode='edge')
    x0, y0 = np.meshgrid(cx, cy)
    gx = np.maximum(abs(pad[y0, x0 + 1] - pad[y0, x0]), abs(pad[y0 + 1, x0 + 1] - pad[y0 + 1, x0]))
    gy = np.maximum(abs(pad[y0 + 1, x0] - pad[y0, x0]), abs(pad[y0 + 1, x0 + 1] - pad[y0, x0 + 1]))
    D = gx * ex[None, :] + gy * ey[:, None]
    diff = ours - cv
    slack = 0.05  # OpenCV's weights are rounded to 1/32768
    outside = int(np.sum((diff < -1.5 - D - slack) | (diff > 0.5 + D + slack)))
    print(W * H, outside, int(abs(diff).max()), int(np.sum(diff == 0)))
)";

struct Case {
    int32_t format, w, h, W, H;
};

}  // namespace

TEST(UpSampleBilinearOpenCv, EveryFactorAgainstWarpAffine) {
    const Case cases[] = {
        {kGrey, 64, 36, 128, 72},
        {kGrey, 64, 36, 192, 108},
        {kGrey, 64, 36, 256, 144},
        {kGrey, 64, 36, 320, 180},
        {kGrey, 64, 36, 96, 54},
        {kGrey, 64, 36, 160, 90},
        {kGrey, 64, 36, 320, 72},
        {kGrey, 40, 24, 100, 60},
        {ns_util::VIDEOFMT_I420, 64, 40, 128, 80},
        {ns_util::VIDEOFMT_I420, 64, 40, 96, 60},
        {ns_util::VIDEOFMT_I420, 32, 24, 160, 72},
        {ns_util::VIDEOFMT_I444, 32, 20, 96, 60},
        {ns_util::VIDEOFMT_RGB_PLANAR, 32, 20, 80, 100},
    };
    // Every plane of every case, then one OpenCV run for all of them.
    struct plane_item {
        std::string what;
        int32_t p, W, H;
        bool exact_fractions;
    };
    std::vector<plane_item> items;
    std::vector<std::string> args;
    test_support::run_options o;
    o.capture_err = true;
    for (bool smooth : {false, true})
        for (const Case& c : cases) {
            const std::string what = std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                     " -> " + std::to_string(c.W) + "x" + std::to_string(c.H) + (smooth ? " smooth" : " random");
            SCOPED_TRACE(what);
            Picture in(c.format, c.w, c.h, 3u + static_cast<uint32_t>(c.W), smooth), out(c.format, c.W, c.H, 5u, false);
            std::unique_ptr<rvcIVppAlgoBase> algo(rvcCreateVppAlgorithm(25));
            ASSERT_NE(algo, nullptr);
            ASSERT_EQ(algo->Process(&in.d, &out.d), 0);
            const int32_t planes = c.format == kGrey ? 1 : 3;
            for (int32_t p = 0; p < planes; ++p) {
                const int32_t s = p > 0 && c.format == ns_util::VIDEOFMT_I420 ? 1 : 0;
                o.input += in.Crop(p) + out.Crop(p);
                args.push_back(std::to_string(c.w >> s) + "," + std::to_string(c.h >> s) + "," + std::to_string(c.W >> s) +
                               "," + std::to_string(c.H >> s));
                const bool exact_fractions = (c.W == 2 * c.w || c.W == 4 * c.w) && c.H * c.w == c.W * c.h;
                items.push_back({what, p, c.W >> s, c.H >> s, exact_fractions});
            }
        }
    const auto r = test_support::run_python(kWarpAffine, args, o);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t pos = 0;
    for (const plane_item& it : items) {
        long samples = 0, outside = -1, worst = -1, exact = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + pos, "%ld %ld %ld %ld", &samples, &outside, &worst, &exact), 4) << r.out;
        pos = r.out.find('\n', pos) + 1;
        EXPECT_EQ(samples, static_cast<long>(it.W) * it.H) << it.what << " plane " << it.p;
        EXPECT_EQ(outside, 0) << it.what << " plane " << it.p << ": worst difference " << worst;
        if (it.exact_fractions) {
            EXPECT_LE(worst, 1) << it.what << " plane " << it.p;
        }
        std::printf("%s plane %d: %ld samples, worst difference %ld, %ld equal\n", it.what.c_str(), it.p, samples, worst,
                    exact);
    }
}
