#include "codec/util/plane_copy.h"

#include "codec/util/yuv_frame_ops.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

using namespace ns_util;

// Copies touch exactly the rectangle: width x height of luma, and the halves
// (rounded down) of chroma; the bytes of the row gaps stay.
TEST(CodecPlaneCopy, YuvPlanesCopyExactlyTheirRectangles) {
    const struct {
        int32_t w, h;
    } sizes[] = {{1, 1}, {2, 2}, {5, 3}, {33, 17}, {64, 2}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        const int64_t ss = s.w + 3, ds = s.w + 7, sc = s.w / 2 + 1, dc = s.w / 2 + 5;
        std::vector<uint8_t> y(ss * s.h), u(sc * (s.h / 2 + 1)), v(sc * (s.h / 2 + 1));
        std::iota(y.begin(), y.end(), 1);
        std::iota(u.begin(), u.end(), 101);
        std::iota(v.begin(), v.end(), 181);
        std::vector<uint8_t> dy(ds * s.h, 0xEE), du(dc * (s.h / 2 + 1), 0xEE), dv(dc * (s.h / 2 + 1), 0xEE);
        rvcCopyYuvPlanes(dy.data(), du.data(), dv.data(), ds, dc, y.data(), u.data(), v.data(), ss, sc, s.w, s.h);
        auto check = [](const std::vector<uint8_t>& d, const std::vector<uint8_t>& src, int64_t dstride,
                        int64_t sstride, int32_t w, int32_t h) {
            for (size_t i = 0; i < d.size(); ++i) {
                const int64_t r = static_cast<int64_t>(i) / dstride, x = static_cast<int64_t>(i) % dstride;
                const uint8_t want = (r < h && x < w) ? src[r * sstride + x] : 0xEE;
                if (d[i] != want) return ::testing::AssertionFailure() << "byte " << i;
            }
            return ::testing::AssertionSuccess();
        };
        EXPECT_TRUE(check(dy, y, ds, ss, s.w, s.h));
        EXPECT_TRUE(check(du, u, dc, sc, s.w / 2, s.h / 2));
        EXPECT_TRUE(check(dv, v, dc, sc, s.w / 2, s.h / 2));
    }
    // Nothing for null planes or empty sizes.
    uint8_t byte = 5;
    rvcCopyPlane(nullptr, 1, &byte, 1, 1, 1);
    rvcCopyPlane(&byte, 1, nullptr, 1, 1, 1);
    rvcCopyPlane(&byte, 1, &byte, 1, 0, 1);
    EXPECT_EQ(byte, 5);
}

// A 3 x 2 plane widened by 2 columns and 2 rows: the columns take each row's
// last sample, and the new rows repeat the last widened row.
TEST(CodecPlaneCopy, ExtendRightThenDownKnownAnswer) {
    const int64_t stride = 6;
    std::vector<uint8_t> plane = {
        1, 2, 3, 0, 0, 9,  //
        4, 5, 6, 0, 0, 9,  //
        0, 0, 0, 0, 0, 9,  //
        0, 0, 0, 0, 0, 9,  //
        7, 7, 7, 7, 7, 7,  //
    };
    rvcExtendRightThenDown(plane.data(), 3, 2, stride, 2, 2);
    const std::vector<uint8_t> want = {
        1, 2, 3, 3, 3, 9,  //
        4, 5, 6, 6, 6, 9,  //
        4, 5, 6, 6, 6, 9,  //
        4, 5, 6, 6, 6, 9,  //
        7, 7, 7, 7, 7, 7,  //
    };
    EXPECT_EQ(plane, want);
    // The same picture as the rows-first extension gives.
    std::vector<uint8_t> other = {1, 2, 3, 0, 0, 9, 4, 5, 6, 0, 0, 9, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 9, 7, 7, 7, 7, 7, 7};
    rvcExtendEdges(other.data(), 3, 2, stride, 2, 2);
    EXPECT_EQ(other, want);
}
