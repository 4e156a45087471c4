// The shared 2x bilinear up-sampler (the special method's, the block map
// helper's and the chroma-guided family's) against OpenCV's warpAffine
// through Debian's python3-opencv: the inverse map x / 2 - 1/4, y / 2 - 1/4
// (a centred grid), bilinear, edges replicated, is its grid, and at quarter
// fractions both weigh exactly and round halves up, so every sample of the
// inner rows must be OpenCV's, the first and last columns included. The
// first and last output rows repeat the first and last source rows, each
// sample twice, without the quarter-step blend OpenCV gives them. In every
// form of the family the CPU allows.
#include "vpp/special_kernels.h"

#include "common/platform/util/h/cpu_features.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace sk = ns_vpp::kernels::special;

namespace {

// argv: w,h per case; stdin: each case's source, then its doubled picture.
// Prints per case: samples that differ, the largest difference.
const char* kWarpAffine = R"(
import sys
import cv2, numpy as np
data = sys.stdin.buffer.read()
at = 0
for case in sys.argv[1:]:
    w, h = map(int, case.split(','))
    src = np.frombuffer(data[at:at + w * h], np.uint8).reshape(h, w)
    at += w * h
    ours = np.frombuffer(data[at:at + 4 * w * h], np.uint8).reshape(2 * h, 2 * w).astype(np.int32)
    at += 4 * w * h
    M = np.array([[0.5, 0, -0.25], [0, 0.5, -0.25]], np.float64)
    cv = cv2.warpAffine(src, M, (2 * w, 2 * h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                        borderMode=cv2.BORDER_REPLICATE).astype(np.int32)
    d = abs(ours - cv)[1:2 * h - 1]
    print(int(np.sum(d != 0)), int(d.max()) if d.size else 0)
)";

}  // namespace

TEST(VppSpecialOpenCv, InnerRowsEqualWarpAffineEdgeRowsRepeatTheSource) {
    std::mt19937 rng(21);
    const std::pair<int, int> sizes[] = {{37, 21}, {160, 90}, {8, 8}, {1, 1}, {2, 3}, {5, 1}, {64, 36}};
    for (const auto& f : sk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        test_support::run_options o;
        o.capture_err = true;
        std::vector<std::string> args;
        for (auto [w, h] : sizes) {
            std::vector<uint8_t> src(static_cast<size_t>(w * h)), ours(static_cast<size_t>(4 * w * h));
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            f.fn->upsample2x(ours.data(), 2 * w, src.data(), w, w, h);
            int edge_rows_off = 0;
            for (int x = 0; x < 2 * w; ++x)
                edge_rows_off += (ours[static_cast<size_t>(x)] != src[static_cast<size_t>(x / 2)]) +
                                 (ours[static_cast<size_t>((2 * h - 1) * 2 * w + x)] != src[static_cast<size_t>((h - 1) * w + x / 2)]);
            EXPECT_EQ(edge_rows_off, 0) << f.name << " " << w << "x" << h;
            o.input.append(src.begin(), src.end());
            o.input.append(ours.begin(), ours.end());
            args.push_back(std::to_string(w) + "," + std::to_string(h));
        }
        const auto r = test_support::run_python(kWarpAffine, args, o);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t line = 0, pos = 0;
        for (auto [w, h] : sizes) {
            const size_t end = r.out.find('\n', pos);
            ASSERT_NE(end, std::string::npos) << r.out;
            int differ = -1, worst = -1;
            ASSERT_EQ(std::sscanf(r.out.c_str() + pos, "%d %d", &differ, &worst), 2) << r.out;
            EXPECT_EQ(differ, 0) << f.name << " " << w << "x" << h << ": largest difference " << worst;
            pos = end + 1;
            ++line;
        }
        EXPECT_EQ(line, std::size(sizes));
    }
}
