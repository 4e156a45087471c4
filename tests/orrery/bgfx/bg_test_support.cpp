/*
 * Makes test pictures, compares them and brackets a test with the runtime. Pictures come from an
 * ffmpeg run or are computed as masks, and a mask can be joined to an I420 picture as its alpha
 * plane. Everything passes as tightly packed bytes without dimensions, so callers must keep sizes
 * matched.
 */
#include "tests/orrery/bgfx/bg_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orrery/orrery/source/core/factory.h"
#include "tests/support/child_process.h"

namespace bg_test {

Bytes LavfiPicture(const std::string& source, int w, int h, const std::string& pix_fmt) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // A bare "testsrc2" at 320 x 180 becomes "testsrc2=size=320x180". A source containing "="
    // passes unchanged, and -s still sets the output size.
    const std::string graph = source.find('=') == std::string::npos ? source + "=size=" + size : source;
    test_support::run_options options;
    options.capture_err = true;
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", graph,
                                              "-frames:v", "1", "-s", size, "-pix_fmt", pix_fmt, "-f", "rawvideo", "-"},
                                             options);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return {};
    return Bytes(r.out.begin(), r.out.end());
}

Bytes EllipseMask(int w, int h, int rx, int ry) {
    Bytes mask(static_cast<size_t>(w) * h, 0);
    const double cx = w / 2.0, cy = h / 2.0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Adding 0.5 measures from pixel centres, which keeps the mask symmetric: at w = 4,
            // columns 0 and 3 lie at -1.5 and 1.5. Both radii must be nonzero.
            const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
            if (dx * dx + dy * dy <= 1.0) mask[static_cast<size_t>(y) * w + x] = 255;
        }
    }
    return mask;
}

Bytes SoftEllipseMask(int w, int h, int rx, int ry) {
    Bytes mask(static_cast<size_t>(w) * h, 0);
    const double cx = w / 2.0, cy = h / 2.0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
            const double r = std::sqrt(dx * dx + dy * dy);
            // At r = 0.95 this gives 0.25, stored as 64.
            const double a = r <= 0.8 ? 1.0 : r >= 1.0 ? 0.0 : (1.0 - r) / 0.2;
            mask[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::lround(a * 255));
        }
    }
    return mask;
}

Bytes WithAlpha(const Bytes& i420, const Bytes& alpha) {
    Bytes out = i420;
    out.insert(out.end(), alpha.begin(), alpha.end());
    return out;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    // Avoids dividing by zero, and also answers 99 for n = 0.
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

Runtime::Runtime() { EXPECT_EQ(Orrery::CContent::Instance(0)->Init(), Orrery::err::ok); }
Runtime::~Runtime() { Orrery::CContent::Instance(0)->Uninit(); }

}  // namespace bg_test
