#include "codec/util/yuv_frame_ops.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ns_util;

namespace {
struct i420 {
    int32_t w, h;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    i420(int32_t w_, int32_t h_) : w(w_), h(h_), y(w * h), u(w * h / 4), v(w * h / 4) {
        d.plane[0] = y.data();
        d.plane[1] = u.data();
        d.plane[2] = v.data();
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        d.stride[0] = w;
        d.stride[1] = d.stride[2] = w / 2;
        d.format = ns_util::VIDEOFMT_I420;
    }
};
}  // namespace

TEST(CodecYuvFrameOps, ExtendAndFillBeyondTheContent) {
    i420 p(8, 4);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 6; ++c) p.y[r * 8 + c] = static_cast<uint8_t>(10 * r + c + 1);
    EXPECT_EQ(rvcExtendFrameToSize(&p.d, {6, 2}), 0);
    EXPECT_EQ(p.y[0 * 8 + 7], 6);       // right: the row's last sample
    EXPECT_EQ(p.y[3 * 8 + 2], 13);      // below: the last row
    EXPECT_EQ(p.y[3 * 8 + 7], 16);      // corner
    EXPECT_EQ(static_cast<uint32_t>(rvcExtendFrameToSize(&p.d, {9, 2})), 0xFE56FFBDu);
    EXPECT_EQ(rvcFillFrameToSize(&p.d, {6, 2}), 0);
    EXPECT_EQ(p.y[0 * 8 + 7], 0);
    EXPECT_EQ(p.y[0 * 8 + 5], 6);  // content untouched
    EXPECT_EQ(p.u[1 * 4 + 3], 128);
    EXPECT_EQ(static_cast<uint32_t>(rvcFillFrameToSize(&p.d, {6, 5})), 0xFE32FFBDu);
}

TEST(CodecYuvFrameOps, CropViewsAndCroppedCopies) {
    i420 src(16, 8);
    for (size_t i = 0; i < src.y.size(); ++i) src.y[i] = static_cast<uint8_t>(i);
    src.d.cropX = 4;
    src.d.cropY = 2;
    src.d.cropWidth = 8;
    src.d.cropHeight = 4;
    rvcVppPicDesc view;
    ASSERT_EQ(rvcCropView(&view, src.d), 0);
    EXPECT_EQ(view.plane[0][0], src.y[2 * 16 + 4]);
    EXPECT_EQ(view.plane[1] - src.d.plane[1], 2 * 8 / 2 + 2);
    EXPECT_EQ(view.width, 8);
    EXPECT_EQ(view.cropX, 0);
    rvcVppPicDesc nv = src.d;
    nv.format = ns_util::VIDEOFMT_NV12;
    EXPECT_EQ(static_cast<uint32_t>(rvcCropView(&view, nv)), 0xFD68FFC0u);

    i420 dst(8, 4);
    ASSERT_EQ(rvcCopyYuvCropped(&dst.d, src.d), 0);
    EXPECT_EQ(dst.y[0], src.y[2 * 16 + 4]);
    EXPECT_EQ(dst.y[3 * 8 + 7], src.y[5 * 16 + 11]);
    i420 small(4, 4);
    EXPECT_EQ(static_cast<uint32_t>(rvcCopyYuvCropped(&small.d, src.d)), 0xFE04FFBDu);
}

TEST(CodecYuvFrameOps, OneOwnBufferPerDescriptorReusedWhileTheSizeStays) {
    rvcVppPicDesc d;
    ASSERT_EQ(rvcEnsureI420Buffer(&d, {100, 50}, ns_util::VIDEOFMT_I420), 0);
    uint8_t* first = d.plane[0];
    EXPECT_EQ(d.stride[0], 112);
    EXPECT_EQ(d.plane[1] - first, 112 * 64);
    EXPECT_EQ(d.plane[2] - d.plane[1], 112 * 64 / 4);
    EXPECT_EQ(d.stride[1], 56);
    EXPECT_EQ(d.cropWidth, 100);
    ASSERT_EQ(rvcEnsureI420Buffer(&d, {100, 50}, ns_util::VIDEOFMT_I420), 0);
    EXPECT_EQ(d.plane[0], first);
    ASSERT_EQ(rvcEnsureI420Buffer(&d, {100, 50}, ns_util::VIDEOFMT_NV12), 0);  // same buffer, new layout
    EXPECT_EQ(d.plane[0], first);
    EXPECT_EQ(d.plane[2], nullptr);
    EXPECT_EQ(d.stride[1], 112);
    d.plane[0][112 * 64 + 112 * 32 - 1] = 1;  // the last chroma byte is ours (ASan checks)
    rvcVppPicDesc stranger;
    stranger.width = 100;
    stranger.height = 50;
    EXPECT_EQ(static_cast<uint32_t>(rvcEnsureI420Buffer(&stranger, {100, 50}, ns_util::VIDEOFMT_I420)), 0xFF07FFEFu);
    EXPECT_TRUE(rvcFailed(rvcEnsureI420Buffer(&stranger, {70000, 70000}, ns_util::VIDEOFMT_I420)));
    rvcReleaseI420Buffer(&d);
    EXPECT_EQ(d.plane[0], nullptr);
}

// A crop view's chroma planes start where the cropped copy reads them: at
// chroma row cropY / 2, column cropX / 2, for odd origins too (half of
// cropY times the stride would start an odd crop in the middle of a row).
TEST(CodecYuvFrameOps, CropViewChromaStartsWhereTheCroppedCopyReads) {
    const struct { int32_t x, y; } origins[] = {{4, 2}, {4, 3}, {5, 1}, {0, 5}, {3, 0}};
    for (const auto& o : origins) {
        SCOPED_TRACE(testing::Message() << "crop origin " << o.x << "," << o.y);
        i420 src(16, 8);
        for (size_t i = 0; i < src.u.size(); ++i) {
            src.u[i] = static_cast<uint8_t>(i);
            src.v[i] = static_cast<uint8_t>(100 + i);
        }
        src.d.cropX = o.x;
        src.d.cropY = o.y;
        src.d.cropWidth = 8;
        src.d.cropHeight = 2;
        rvcVppPicDesc view;
        ASSERT_EQ(rvcCropView(&view, src.d), 0);
        // The chroma sample at row y / 2, column x / 2 of the 8-wide plane.
        const int32_t at = (o.y / 2) * 8 + o.x / 2;
        EXPECT_EQ(view.plane[1] - src.d.plane[1], at);
        EXPECT_EQ(view.plane[2] - src.d.plane[2], at);
        i420 dst(8, 2);
        ASSERT_EQ(rvcCopyYuvCropped(&dst.d, src.d), 0);
        EXPECT_EQ(view.plane[1][0], dst.u[0]);
        EXPECT_EQ(view.plane[2][0], dst.v[0]);
    }
}

// Black beyond the content: 0 on a luma plane, 128 on a chroma plane; the
// rows below over the width, then the columns right of every row.
TEST(CodecYuvFrameOps, FillBeyondIsBlackForLumaAndChroma) {
    for (const bool chroma : {false, true}) {
        SCOPED_TRACE(chroma ? "chroma" : "luma");
        std::vector<uint8_t> plane(6 * 4, 7);
        rvcFillBeyond(plane.data(), 4, 2, 6, 2, 2, chroma);
        const uint8_t black = chroma ? 128 : 0;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 6; ++c) EXPECT_EQ(plane[r * 6 + c], r < 2 && c < 4 ? 7 : black) << r << "," << c;
    }
}
