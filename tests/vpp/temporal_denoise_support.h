// Pictures and numpy-made sequences for the temporal denoise tests.
#pragma once

#include "codec/util/picture_desc.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace td_test {

using ns_util::rvcVppPicDesc;

// An I420 picture with its own planes; `pad` extra bytes a row, the crop at
// (cx, cy).
struct picture {
    std::vector<uint8_t> p[3];
    rvcVppPicDesc d;
    picture(int w, int h, uint8_t fill = 0, int pad = 0, int cx = 0, int cy = 0) {
        const int W = w + cx, H = h + cy;
        for (int i = 0; i < 3; ++i) {
            const int64_t stride = (i ? (W + 1) / 2 : W) + pad;
            p[i].assign(static_cast<size_t>(stride * (i ? (H + 1) / 2 : H)), fill);
            d.plane[i] = p[i].data();
            d.stride[i] = stride;
            d.planeSize[i] = static_cast<int32_t>(p[i].size());
        }
        d.width = W, d.height = H, d.cropX = cx, d.cropY = cy, d.cropWidth = w, d.cropHeight = h,
        d.format = ns_util::VIDEOFMT_I420;
    }
    picture(const picture& o) : d(o.d) {
        for (int i = 0; i < 3; ++i) p[i] = o.p[i], d.plane[i] = p[i].data();
    }
    uint8_t& at(int plane, int x, int y) {
        const int ox = plane ? d.cropX >> 1 : d.cropX, oy = plane ? d.cropY >> 1 : d.cropY;
        return p[plane][static_cast<size_t>((oy + y) * d.stride[plane] + ox + x)];
    }
    // The crop's bytes, plane after plane, rows without padding.
    std::string crop() {
        std::string s;
        for (int q = 0; q < 3; ++q) {
            const int w = q ? d.cropWidth >> 1 : d.cropWidth, h = q ? d.cropHeight >> 1 : d.cropHeight;
            for (int y = 0; y < h; ++y) s.append(reinterpret_cast<const char*>(&at(q, 0, y)), static_cast<size_t>(w));
        }
        return s;
    }
    // Fills the crop from packed I420 bytes (crop size).
    void load(const std::string& bytes, size_t at0 = 0) {
        size_t k = at0;
        for (int q = 0; q < 3; ++q) {
            const int w = q ? d.cropWidth >> 1 : d.cropWidth, h = q ? d.cropHeight >> 1 : d.cropHeight;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) at(q, x, y) = static_cast<uint8_t>(bytes[k++]);
        }
    }
};

inline size_t frame_bytes(int w, int h) { return static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w >> 1) * (h >> 1); }

// numpy: `frames` packed I420 frames of a smooth still scene (luma 60 .. 200,
// chroma near grey) with seeded normal noise of `sigma` rounded and clipped.
inline std::string noisy_still(int w, int h, double sigma, int frames, int seed) {
    const auto r = test_support::run_python(R"PY(
import sys
import numpy as np
W, H, F, seed = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[4]), int(sys.argv[5])
sigma = float(sys.argv[3])
rng = np.random.default_rng(seed)
y, x = np.mgrid[0:H, 0:W]
Y = 60 + 100.0 * x / W + 40.0 * y / H
cy, cx = np.mgrid[0:H // 2, 0:W // 2]
U = 110 + 20.0 * cx / (W // 2)
V = 140 - 20.0 * cy / (H // 2)
out = []
for f in range(F):
    for P in (Y, U, V):
        n = np.clip(np.rint(P + rng.normal(0.0, sigma, P.shape)), 0, 255).astype(np.uint8)
        out.append(n.tobytes())
sys.stdout.buffer.write(b"".join(out))
)PY",
                                            {std::to_string(w), std::to_string(h), std::to_string(sigma),
                                             std::to_string(frames), std::to_string(seed)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

}  // namespace td_test
