// The codec's picture over the utility library's: its geometry without a
// buffer, the factories' refusals, attaching a descriptor and Reset.
#include "codec/util/codec_picture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using ns_base::rvcCYuvPic;
using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

// A packed I420 descriptor of w x h over bytes (filled with `value`).
rvcVppPicDesc Packed(std::vector<uint8_t>* bytes, int32_t w, int32_t h, uint8_t value) {
    // Luma takes w * h bytes and each chroma plane a quarter of that: 64 x 32 gives 2048 + 512 +
    // 512 = 3072. The sizes must be even for the planes to fill the buffer exactly. The descriptor
    // points into the caller's vector, which must outlive it and must not be resized meanwhile.
    bytes->assign(size_t(w) * h * 3 / 2, value);
    rvcVppPicDesc d;
    d.format = ns_util::VIDEOFMT_I420;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    d.plane[0] = bytes->data();
    d.plane[1] = d.plane[0] + w * h;
    d.plane[2] = d.plane[1] + (w / 2) * (h / 2);
    d.stride[0] = w;
    d.stride[1] = d.stride[2] = w / 2;
    return d;
}

TEST(CodecPicture, SizeConstructorSetsTheGeometryOrRefuses) {
    // Starts non-zero, so reading 0 afterwards proves that the constructor wrote the result.
    rvcResult r = 1;
    rvcCYuvPic hd(1920, 1080, 8, ns_util::VIDEOFMT_I420, 32, &r);
    ASSERT_EQ(r, 0);
    // The stride follows the formula used further down: (1920 + 95) & ~31 = 2015 rounded down to a
    // multiple of 32 = 1984. Chroma has half of it.
    EXPECT_EQ(hd.stride_y(), 1984);
    EXPECT_EQ(hd.stride_uv(), 992);
    // The area counts 1152 rows, 72 more than the picture's 1080. The buffer size adds half again
    // for the two chroma planes: 2285568 * 3 / 2 = 3428352.
    EXPECT_EQ(hd.luma_area(), 1984 * 1152);
    EXPECT_EQ(hd.luma_area(), 2285568);
    EXPECT_EQ(hd.buffer_size(), 3428352);
    EXPECT_EQ(hd.buffer(), nullptr) << "no provider: geometry only";
    EXPECT_EQ(hd.attributes.level, 0xFF);
    EXPECT_EQ(hd.attributes.picture_id, 0);
    // The first row is accepted; each later row changes one parameter of it, so a refusal can be
    // put down to that parameter.
    const struct {
        int32_t depth, format, alignment;
        bool made;
    } rows[] = {{8, ns_util::VIDEOFMT_I420, 32, true},
                {10, ns_util::VIDEOFMT_I420, 32, false},
                {8, ns_util::VIDEOFMT_NV12, 32, false},
                {8, ns_util::VIDEOFMT_I420, 16, false}};
    for (const auto& row : rows) {
        rvcResult code = 0;
        rvcCYuvPic pic(64, 32, row.depth, row.format, row.alignment, &code);
        EXPECT_EQ(code, row.made ? 0 : static_cast<rvcResult>(0xFF93FFC0u)) << row.depth << " " << row.format;
        // The constructor reports a refusal through its code, the factory by returning null. The
        // caller owns what the factory returns.
        std::unique_ptr<rvcCYuvPic> made(ns_base::rvcCreateYuvPicOfSize(64, 32, row.depth, row.format, row.alignment));
        EXPECT_EQ(made != nullptr, row.made) << row.depth << " " << row.format << " " << row.alignment;
        if (made) {
            // 64 + 95 = 159, rounded down to a multiple of 32, is 128.
            EXPECT_EQ(made->stride_y(), (64 + 95) & ~31);
        }
    }
    std::unique_ptr<rvcCYuvPic> empty(ns_base::rvcCreateYuvPic());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->plane_y(), nullptr);
}

TEST(CodecPicture, DescriptorConstructorChecksPlanesAndCrop) {
    std::vector<uint8_t> bytes;
    const rvcVppPicDesc d = Packed(&bytes, 64, 32, 9);
    struct Row {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(rvcVppPicDesc*);
        bool made;
    };
    // A crop offset must stay strictly below the crop size: with cropWidth 64, a cropX of 64 is
    // already refused.
    const Row rows[] = {
        {"whole picture", [](rvcVppPicDesc*) {}, true},
        {"no V plane", [](rvcVppPicDesc* x) { x->plane[2] = nullptr; }, false},
        {"crop narrower than the picture", [](rvcVppPicDesc* x) { x->cropWidth = 63; }, false},
        {"crop x equals the crop width", [](rvcVppPicDesc* x) { x->cropX = 64; }, false},
        {"crop y equals the crop height", [](rvcVppPicDesc* x) { x->cropY = 32; }, false},
    };
    for (const Row& row : rows) {
        // Each row edits a fresh copy, so one row's change does not reach the next.
        rvcVppPicDesc x = d;
        row.change(&x);
        rvcResult code = 0;
        rvcCYuvPic pic(x, &code);
        EXPECT_EQ(code, row.made ? 0 : static_cast<rvcResult>(0xFFA3FFC0u)) << row.what;
        std::unique_ptr<rvcCYuvPic> made(ns_base::rvcCreateYuvPicOnFrame(x));
        EXPECT_EQ(made != nullptr, row.made) << row.what;
        if (made) {
            EXPECT_TRUE(made->IsExternal()) << row.what;
            // Equal addresses show that the picture uses the descriptor's memory instead of
            // copying it, so bytes must live as long as the picture.
            EXPECT_EQ(made->plane_y(), bytes.data()) << row.what;
        }
    }
}

TEST(CodecPicture, ResetRestoresTheAttributesAndKeepsThePlanes) {
    std::vector<uint8_t> bytes;
    const rvcVppPicDesc d = Packed(&bytes, 32, 16, 77);
    rvcResult r = 1;
    rvcCYuvPic pic(d, &r);
    ASSERT_EQ(r, 0);
    // Every attribute checked below first gets a value other than its default; otherwise a Reset
    // that did nothing could pass.
    pic.attributes.picture_id = -5;
    pic.attributes.level = 3;
    pic.attributes.kind = 2;
    pic.attributes.core_value = 99;
    pic.attributes.core_word = 7;
    pic.Reset();
    EXPECT_EQ(pic.attributes.picture_id, 0);
    EXPECT_EQ(pic.attributes.level, 0xFF);
    EXPECT_EQ(pic.attributes.kind, 0);
    EXPECT_EQ(pic.attributes.core_value, 0u);
    EXPECT_EQ(pic.attributes.core_word, 0u);
    // Asserted, not just expected, because the next line reads through this pointer.
    ASSERT_EQ(pic.plane_y(), bytes.data());
    EXPECT_EQ(pic.plane_y()[0], 77);
    EXPECT_EQ(pic.width(), 32);
    EXPECT_TRUE(pic.IsExternal());
}

}  // namespace
