// The caller's background picture as the object keeps it: an even crop in an
// I420 block with a margin of at least 16 pixels, converted once per
// SetParam 0, its block only ever growing.
#include "vpp/bgx/background_extraction.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using ns_vpp::rvcCBackgroundExtraction;

// Pictures handed one after the other to the same object; each row gives
// the kept geometry and where plane 1 starts (the block is reused when it
// is large enough, keeping the layout of its allocation).
TEST(BgxUserBackground, GeometryAndReuseOfTheBlock) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    const struct {
        int32_t w, h;
        int32_t crop_w, crop_h, width, height, stride0, stride1;
        int64_t plane1_offset, plane_size0, plane_size1;
    } steps[] = {
        {641, 361, 640, 360, 656, 384, 656, 328, 656 * 384, 251904, 62976},
        {1919, 1079, 1918, 1078, 1936, 1104, 1936, 968, 1936 * 1104, 1936 * 1104, 1936 * 1104 / 4},
        {1920, 1080, 1920, 1080, 1936, 1104, 1936, 968, 1936 * 1104, 1936 * 1104, 1936 * 1104 / 4},
        // Smaller after larger: the 1936 x 1104 layout stays.
        {1280, 720, 1280, 720, 1296, 736, 1296, 648, 1936 * 1104, 1936 * 1104, 1936 * 1104 / 4},
        {641, 361, 640, 360, 656, 384, 656, 328, 1936 * 1104, 1936 * 1104, 1936 * 1104 / 4},
    };
    const uint8_t* first_block = nullptr;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        auto pic = bgx_test::I420(s.w, s.h, 90, 100, 110);
        ASSERT_EQ(bgx->SetParam(0, &pic.desc), 0);
        const auto& u = bgx->user_bg_pic();
        EXPECT_EQ(u.format, ns_util::VIDEOFMT_I420);
        EXPECT_EQ(u.cropX, 0);
        EXPECT_EQ(u.cropY, 0);
        EXPECT_EQ(u.cropWidth, s.crop_w);
        EXPECT_EQ(u.cropHeight, s.crop_h);
        EXPECT_EQ(u.width, s.width);
        EXPECT_EQ(u.height, s.height);
        EXPECT_EQ(u.stride[0], s.stride0);
        EXPECT_EQ(u.stride[1], s.stride1);
        EXPECT_EQ(u.stride[2], s.stride1);
        EXPECT_EQ(u.plane[1] - u.plane[0], s.plane1_offset);
        EXPECT_EQ(u.plane[2] - u.plane[1], s.plane_size1);
        EXPECT_EQ(u.planeSize[0], s.plane_size0);
        EXPECT_EQ(u.planeSize[1], s.plane_size1);
        EXPECT_EQ(u.planeSize[2], s.plane_size1);
        // The converted picture: the caller's colour over the crop.
        EXPECT_EQ(u.plane[0][0], 90);
        EXPECT_EQ(u.plane[0][(s.crop_h - 1) * u.stride[0] + s.crop_w - 1], 90);
        EXPECT_EQ(u.plane[1][0], 100);
        EXPECT_EQ(u.plane[2][(s.crop_h / 2 - 1) * u.stride[2] + s.crop_w / 2 - 1], 110);
        if (s.w == 1280) {
            EXPECT_EQ(u.plane[0], first_block);  // reused, not reallocated
        }
        first_block = u.plane[0];
    }
}

}  // namespace
