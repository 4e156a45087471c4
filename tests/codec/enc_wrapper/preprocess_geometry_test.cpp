// The pre-processing's picture geometry: a descriptor narrowed to a
// rectangle, a picture placed centred into a larger one, and the region
// list (rectangles and normalised boxes) shifted, scaled and rotated with
// the picture.
#include <gtest/gtest.h>

#include <vector>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "codec/avc/enc_wrapper/encode_config.h"

namespace {

using ns_codec::rvcPreprocRegionList;
using ns_util::rvcEncRect;
using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

// Lets a test write a failure code as unsigned hex and compare it with a returned rvcResult.
constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

bool Same(const rvcEncRect& a, const rvcEncRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A packed I420 picture whose every sample holds its own position's value.
struct Picture {
    // Every byte starts as 0xEE, so a destination sample that was not written differs from both
    // border values, 0 and 128. desc points into bytes, so a copied Picture would still describe
    // the samples of the one it was copied from.
    Picture(int32_t w, int32_t h, bool numbered) : bytes(size_t(w) * h * 3 / 2, 0xEE) {
        desc.format = ns_util::VIDEOFMT_I420;
        desc.width = desc.cropWidth = w;
        desc.height = desc.cropHeight = h;
        desc.plane[0] = bytes.data();
        desc.plane[1] = desc.plane[0] + w * h;
        desc.plane[2] = desc.plane[1] + (w / 2) * (h / 2);
        desc.stride[0] = w;
        desc.stride[1] = desc.stride[2] = w / 2;
        // The values run from 1 to 97 and so can't be mistaken for black luma 0, neutral chroma
        // 128 or the 0xEE fill.
        if (numbered)
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(1 + i % 97);
    }
    std::vector<uint8_t> bytes;
    rvcVppPicDesc desc;
};

TEST(PreprocessGeometry, CropDescriptorNarrowsToTheRectangle) {
    Picture p(64, 32, true);
    rvcVppPicDesc d = p.desc;
    ASSERT_EQ(ns_codec::rvcCEncPreprocess::CropDescriptor(&d, rvcEncRect{10, 6, 20, 8}), 0);
    // Only the plane pointers move, here by 10 + 6 * 64 = 394 bytes. The chroma planes have half
    // the resolution, so x, y and stride are halved: 5 + 3 * 32 = 101.
    EXPECT_EQ(d.plane[0], p.desc.plane[0] + 10 + 6 * 64);
    EXPECT_EQ(d.plane[1], p.desc.plane[1] + 5 + 3 * 32);
    EXPECT_EQ(d.plane[2], p.desc.plane[2] + 5 + 3 * 32);
    EXPECT_EQ(d.width, 20);
    EXPECT_EQ(d.height, 8);
    EXPECT_TRUE(d.cropX == 0 && d.cropY == 0 && d.cropWidth == 20 && d.cropHeight == 8);
    // Each rectangle breaks one bound of the 64 x 32 picture: negative x, negative y, 60 + 8 = 68
    // past the right edge, 30 + 4 = 34 past the bottom, and a width of 65.
    const rvcEncRect bad[] = {{-2, 0, 4, 4}, {0, -2, 4, 4}, {60, 0, 8, 4}, {0, 30, 4, 4}, {0, 0, 65, 32}};
    for (const rvcEncRect& r : bad) {
        rvcVppPicDesc e = p.desc;
        EXPECT_EQ(ns_codec::rvcCropDescriptor(&e, r), C(0xFDE7FFBD)) << r.x << "," << r.y;
        // A refused crop must leave the descriptor as it was, so the checks cover the pointer and
        // the width.
        EXPECT_EQ(e.plane[0], p.desc.plane[0]);
        EXPECT_EQ(e.width, 64);
    }
}

TEST(PreprocessGeometry, PlacementCentresWithEvenMarginsAndBlackBorders) {
    struct Row {
        int32_t sw, sh, tw, th, left, top;
    };
    // dx 3: 2 columns on the left, 1 on the right; margins are (d / 2 + 1) rounded down to even.
    const Row rows[] = {{16, 8, 19, 8, 2, 0}, {16, 8, 16, 8, 0, 0}, {16, 8, 24, 14, 4, 4}, {16, 8, 20, 16, 2, 4}};
    // For 16 x 8 in 24 x 14 the differences are 8 and 6: 8 / 2 + 1 = 5 rounds down to 4, and 6 / 2
    // + 1 = 4 stays.
    for (const Row& row : rows) {
        Picture src(row.sw, row.sh, true), dst(row.tw, row.th, false);
        ASSERT_EQ(ns_codec::rvcPlacePicture(src.desc, &dst.desc), 0);
        for (int p = 0; p < 3; ++p) {
            const int s = p == 0 ? 0 : 1;
            for (int32_t y = 0; y < (row.th >> s); ++y)
                for (int32_t x = 0; x < (row.tw >> s); ++x) {
                    // The margins are in luma samples. Being even, they halve exactly for the
                    // chroma planes, which keeps colour aligned with luma.
                    const int32_t sx = x - (row.left >> s), sy = y - (row.top >> s);
                    const bool inside = sx >= 0 && sy >= 0 && sx < (row.sw >> s) && sy < (row.sh >> s);
                    const uint8_t want =
                        inside ? src.desc.plane[p][sy * src.desc.stride[p] + sx] : uint8_t(p == 0 ? 0 : 128);
                    ASSERT_EQ(dst.desc.plane[p][y * dst.desc.stride[p] + x], want)
                        << row.tw << "x" << row.th << " plane " << p << " at " << x << "," << y;
                }
        }
    }
    // The heights match, so the width alone, 32 against 30, causes the refusal.
    Picture big(32, 16, true), small(30, 16, false);
    EXPECT_EQ(ns_codec::rvcPlacePicture(big.desc, &small.desc), C(0xFE35FFBD));
}

// list holds pointers to the other members, so resizing regions or copying the struct would leave
// it pointing at the wrong storage.
struct Regions {
    Regions() {
        whole = rvcEncRect{0, 0, 100, 50};
        regions.resize(2);
        regions[0].rect = rvcEncRect{10, 4, 20, 10};
        regions[1].rect = rvcEncRect{50, 20, 30, 30};
        boxes.count = 1;
        // Left, top, right and bottom as fractions of the picture, then a fifth value that no
        // geometry step may change.
        const float b[5] = {0.1f, 0.2f, 0.5f, 0.6f, 7.0f};
        for (int i = 0; i < 5; ++i) boxes.boxes[0][i] = b[i];
        list.whole = &whole;
        list.regions = regions.data();
        list.count = 2;
        list.boxes = &boxes;
    }
    rvcEncRect whole;
    std::vector<ns_codec::rvcEncLayerRegion> regions;
    ns_util::rvcEncRoiBoxes boxes;
    rvcPreprocRegionList list;
};

// Code 1 is a clockwise quarter turn, 2 a half turn, 3 a counter-clockwise quarter turn and 0
// none. Under code 1 the new x is the distance from the rectangle's bottom to the picture's
// bottom, 50 - 4 - 10 = 36, the new y is the old x, and the sides swap.
TEST(PreprocessGeometry, RotationOfRectanglesAndBoxes) {
    struct Row {
        int32_t code;
        rvcEncRect first;
        float box[4];
    };
    // Picture 100 x 50; rectangle (10, 4, 20, 10); box (0.1, 0.2, 0.5, 0.6).
    const Row rows[] = {
        {1, {50 - 4 - 10, 10, 10, 20}, {0.4f, 0.1f, 0.8f, 0.5f}},
        {2, {100 - 10 - 20, 50 - 4 - 10, 20, 10}, {0.5f, 0.4f, 0.9f, 0.8f}},
        {3, {4, 100 - 10 - 20, 10, 20}, {0.2f, 0.5f, 0.6f, 0.9f}},
        {0, {10, 4, 20, 10}, {0.1f, 0.2f, 0.5f, 0.6f}},
    };
    for (const Row& row : rows) {
        Regions r;
        ns_codec::rvcRotateRegions(row.code, 100, 50, &r.list);
        EXPECT_TRUE(Same(r.regions[0].rect, row.first)) << row.code;
        // The expected value comes from rvcRotateRect itself, so this checks that the list agrees
        // with the single-rectangle function; the literal numbers are tested by the line above.
        EXPECT_TRUE(Same(r.whole, ns_codec::rvcRotateRect(row.code, 100, 50, rvcEncRect{0, 0, 100, 50})));
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.boxes.boxes[0][i], row.box[i], 1e-6) << row.code << " " << i;
        EXPECT_EQ(r.boxes.boxes[0][4], 7.0f);  // the fifth value is carried along
    }
}

TEST(PreprocessGeometry, ScalingAndShiftOfTheRegionList) {
    {
        Regions r;
        ns_codec::rvcScaleRegions(0x8000, 50, 25, &r.list);  // half of each side
        // Position halves directly, while a side is halved, raised by 1 and rounded down to even:
        // 20 gives 10, 11, then 10, and 10 gives 5, then 6.
        EXPECT_TRUE(Same(r.regions[0].rect, rvcEncRect{5, 2, 10, 6}));
        EXPECT_TRUE(Same(r.regions[1].rect, rvcEncRect{25, 10, 16, 16}));
        EXPECT_TRUE(Same(r.whole, rvcEncRect{0, 0, 50, 25}));  // 51 rounded to 50 (and 26 limited by the height)
        EXPECT_EQ(r.boxes.boxes[0][0], 0.1f);                    // boxes are relative
    }
    {
        Regions r;
        ns_codec::rvcScaleRegions(0x10000, 100, 50, &r.list);  // no scaling: sides plus 1 rounded to even
        // A side of 30 becomes 31 and rounds back to 30, so unit scale keeps even sides unchanged.
        EXPECT_TRUE(Same(r.regions[1].rect, rvcEncRect{50, 20, 30, 30}));
    }
    {
        Regions r;
        // The margins follow the same rule as rvcPlacePicture, so regions stay on their content:
        // 10 / 2 + 1 = 6 and 6 / 2 + 1 = 4.
        ns_codec::rvcShiftRegions(100, 50, 110, 56, &r.list);  // margins 6 and 4
        EXPECT_TRUE(Same(r.regions[0].rect, rvcEncRect{16, 8, 20, 10}));
        EXPECT_TRUE(Same(r.whole, rvcEncRect{6, 4, 100, 50}));
        // A box edge is turned into samples, moved by the margin and divided by the new size: (10
        // + 6) / 110 is about 0.145.
        EXPECT_NEAR(r.boxes.boxes[0][0], (100 * 0.1f + 6) / 110, 1e-6);
        EXPECT_NEAR(r.boxes.boxes[0][3], (50 * 0.6f + 4) / 56, 1e-6);
        EXPECT_EQ(r.boxes.boxes[0][4], 7.0f);
    }
}

}  // namespace
