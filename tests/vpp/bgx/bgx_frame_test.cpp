// The frame flow of background extraction: parameters, the reference colour
// and the pipeline it chooses, refused descriptors, pass-through, the
// background preparation and the working picture.
#include "vpp/bgx/background_extraction.h"
#include "vpp/vpp_algo_base.h"

#include "codec/util/err_help.h"
#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using bgx_test::Picture;
using Ref = rvcCBackgroundExtraction::ReferenceColour;

constexpr int32_t c(uint32_t v) { return static_cast<int32_t>(v); }

std::unique_ptr<rvcCBackgroundExtraction> Make(uint32_t word = 0) {
    return std::unique_ptr<rvcCBackgroundExtraction>(rvcCBackgroundExtraction::Create(word));
}

// A recording error reporter.
struct Recorder : ns_util::rvcIEventCallBack {
    std::vector<std::string> texts;
    int32_t OnEvent(int32_t, void* data) override {
        texts.emplace_back(static_cast<ns_util::rvcVppEventText*>(data)->text);
        return 0;
    }
};

TEST(BgxFrame, FactoryMakesAlgorithm14) {
    std::unique_ptr<ns_vpp::rvcIVppAlgoBase> a(ns_vpp::rvcCreateVppAlgorithm(14));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id(), 14);
    // The front end's stored value is not ours.
    int32_t v = 0;
    EXPECT_EQ(a->SetParam(0x70003, &v), c(0xfc28ffbb));
}

TEST(BgxFrame, ReferenceColourChoosesThePipeline) {
    const struct {
        uint32_t flags;
        uint8_t r, g, b;
        bool key;
    } rows[] = {{0, 0, 255, 0, true},           {0, 128, 128, 128, false}, {0x03000000, 128, 128, 128, true},
                {0x02000000, 0, 255, 0, false}, {0, 30, 190, 60, true},    {0, 200, 190, 180, false}};
    for (const auto& r : rows) {
        auto bgx = Make();
        Ref ref{r.flags, {r.r, r.g, r.b}};
        ASSERT_EQ(bgx->SetParam(1, &ref), 0);
        EXPECT_TRUE(bgx->ref_ready());
        EXPECT_EQ(bgx->key_pipeline(), r.key) << int(r.r) << "," << int(r.g) << "," << int(r.b);
        EXPECT_EQ(bgx->slow_bg_rgb()[0], r.r);
        EXPECT_EQ(bgx->slow_bg_rgb()[1], r.g);
        EXPECT_EQ(bgx->slow_bg_rgb()[2], r.b);
        EXPECT_EQ(bgx->geometry().w, 1280);
        EXPECT_EQ(bgx->geometry().h, 720);
        // A second SetParam 1 answers 0 and changes nothing.
        Ref other{0x02000000 | (r.key ? 0u : 0x01000000u), {1, 2, 3}};
        EXPECT_EQ(bgx->SetParam(1, &other), 0);
        EXPECT_EQ(bgx->key_pipeline(), r.key);
        EXPECT_EQ(bgx->slow_bg_rgb()[0], r.r);
    }
}

TEST(BgxFrame, ParametersAndTheirRefusals) {
    auto bgx = Make();
    EXPECT_EQ(bgx->SetParam(1, nullptr), c(0xfc82ffbf));
    int32_t v = 0;
    EXPECT_EQ(bgx->SetParam(7, &v), c(0xfc28ffbb));

    // Background pictures without planes or smaller than 4 x 4.
    auto bg = bgx_test::I420(64, 64);
    auto no_plane = bg;
    no_plane.desc.plane[2] = nullptr;
    EXPECT_EQ(bgx->SetParam(0, &no_plane.desc), c(0xfb05ffbb));
    auto tiny = bgx_test::I420(3, 8);
    EXPECT_EQ(bgx->SetParam(0, &tiny.desc), c(0xfaffffbd));
    tiny = bgx_test::I420(8, 3);
    EXPECT_EQ(bgx->SetParam(0, &tiny.desc), c(0xfaffffbd));
    auto outside = bg;
    outside.desc.cropX = 8;  // the crop reaches past the picture
    EXPECT_EQ(bgx->SetParam(0, &outside.desc), c(0xfb05ffbb));
    EXPECT_EQ(bgx->SetParam(0, &bg.desc), 0);

    // External mask picture.
    auto mask = bgx_test::I420(32, 32);
    mask.desc.cropWidth = 0;
    EXPECT_EQ(bgx->SetParam(8, &mask.desc), c(0xfc5bffbf));

    // Rotation: the rotator's codes, dirty only on a change.
    int32_t rot = 1;
    ASSERT_EQ(bgx->SetParam(4, &rot), 0);
    EXPECT_EQ(bgx->rot_code(), 3);
    rot = 3;
    ASSERT_EQ(bgx->SetParam(4, &rot), 0);
    EXPECT_EQ(bgx->rot_code(), 1);
    rot = 2;
    ASSERT_EQ(bgx->SetParam(4, &rot), 0);
    EXPECT_EQ(bgx->rot_code(), 2);

    // OpenCL: a null platform switches it off, 254 on again.
    EXPECT_EQ(bgx->SetParam(255, nullptr), 0);
    EXPECT_FALSE(bgx->use_cl());
    int32_t on = 1;
    EXPECT_EQ(bgx->SetParam(254, &on), 0);
    EXPECT_TRUE(bgx->use_cl());

    // Background colour.
    const uint8_t blue[3] = {0, 0, 255};
    ASSERT_EQ(bgx->SetParam(9, const_cast<uint8_t*>(blue)), 0);
    EXPECT_EQ(bgx->bg_colour_yuv().y, 29);
    EXPECT_EQ(bgx->bg_colour_yuv().u, 255);
    EXPECT_EQ(bgx->bg_colour_yuv().v, 107);
}

TEST(BgxFrame, RotationDirtiesTheBackgroundOnlyOnAChange) {
    auto bgx = Make();
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto bg = bgx_test::I420(320, 240, 90, 100, 110);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    auto in = bgx_test::Scene(320, 240, 3, true);
    auto out = bgx_test::OutputI420(320, 240);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    ASSERT_FALSE(bgx->bg_dirty());
    // No rotation has been set yet (4): the first 0 is a change.
    const struct {
        int32_t value;
        bool dirty;
    } rows[] = {{0, true}, {0, false}, {2, true}, {2, false}, {1, true}, {3, true}, {3, false}};
    for (const auto& r : rows) {
        int32_t v = r.value;
        ASSERT_EQ(bgx->SetParam(4, &v), 0);
        EXPECT_EQ(bgx->bg_dirty(), r.dirty) << r.value;
        EXPECT_EQ(bgx->rotation(), r.value);
        // The next frame prepares the background again and cleans it.
        ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
        EXPECT_FALSE(bgx->bg_dirty()) << r.value;
    }
}

TEST(BgxFrame, LargeBackgroundWarnsThroughTheReporter) {
    auto bgx = Make();
    Recorder rec;
    ns_util::rvcCErrHelp help(&rec);
    ASSERT_EQ(bgx->SetParam(0x70002, &help), 0);
    // Only width x height is looked at: a descriptor claiming 7681 x 4320
    // with a small crop inside its first rows.
    std::vector<uint8_t> y(7681 * 8, 50), uv(3841 * 4 * 2, 128);
    ns_util::rvcVppPicDesc d;
    d.format = ns_util::VIDEOFMT_I420;
    d.width = 7680;
    d.height = 4320;
    d.cropWidth = 16;
    d.cropHeight = 8;
    d.plane[0] = y.data();
    d.plane[1] = uv.data();
    d.plane[2] = uv.data() + 3841 * 4;
    d.stride[0] = 7681;
    d.stride[1] = d.stride[2] = 3841;
    ASSERT_EQ(bgx->SetParam(0, &d), 0);
    EXPECT_TRUE(rec.texts.empty());
    d.width = 7681;
    ASSERT_EQ(bgx->SetParam(0, &d), 0);
    ASSERT_EQ(rec.texts.size(), 1u);
    EXPECT_EQ(rec.texts[0], "[P]=-84672584, inputPicSize: width 7681 height 4320");
}

TEST(BgxFrame, RefusedFrames) {
    auto bgx = Make();
    auto in = bgx_test::Scene(320, 240, 1, true);
    auto out = bgx_test::OutputI420(320, 240);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), c(0xfac1fff5));
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);

    auto nv12 = out;
    nv12.desc.format = ns_util::VIDEOFMT_NV12;
    EXPECT_EQ(bgx->Process(&in.desc, &nv12.desc), c(0xfabbffbb));
    auto narrow = out;
    narrow.desc.stride[0] = 312;
    EXPECT_EQ(bgx->Process(&in.desc, &narrow.desc), c(0xfabbffbb));
    // Mended: the output crop must be the input's, the chroma planes big enough.
    auto other_crop = out;
    other_crop.desc.cropWidth = 300;
    EXPECT_EQ(bgx->Process(&in.desc, &other_crop.desc), c(0xfabbffbb));
    auto small_chroma = out;
    small_chroma.desc.planeSize[2] = 160 * 100;
    EXPECT_EQ(bgx->Process(&in.desc, &small_chroma.desc), c(0xfabbffbb));

    auto missing = in;
    missing.desc.plane[1] = nullptr;
    EXPECT_EQ(bgx->Process(&missing.desc, &out.desc), c(0xcedcffbb));
    auto short_rows = in;
    short_rows.desc.stride[0] = 300;
    EXPECT_EQ(bgx->Process(&short_rows.desc, &out.desc), c(0xcedcffbb));
}

// The input's 48-byte extension with the record pointer in its last field.
struct FrameExt {
    uint8_t bytes[48] = {};
    void Point(rvcCBackgroundExtraction::FrameMaskRecord* rec) { std::memcpy(bytes + 40, &rec, sizeof(void*)); }
};

TEST(BgxFrame, PerFrameRecordChecks) {
    auto bgx = Make();
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto in = bgx_test::Scene(320, 240, 2, true);
    auto out = bgx_test::OutputI420(320, 240);
    std::vector<uint8_t> mask(320 * 240, 7);
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, 320, 240, 320, 240, 320, 0, mask.data()};
    FrameExt ext;
    ext.Point(&rec);
    in.desc.ext = ext.bytes;
    in.desc.extSize = 48;
    // No background picture yet: any rectangle with a size is outside it.
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), c(0xfa97ffc0));
    auto bg = bgx_test::I420(640, 480, 60, 90, 200);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);

    const struct {
        int32_t x, y, w, h, mw, mh, ms;
        bool null_mask;
        int32_t code;
    } rows[] = {
        {1, 0, 320, 240, 320, 240, 320, false, c(0xfa97ffc0)},    // odd x
        {0, 0, 322, 241, 320, 240, 320, false, c(0xfa97ffc0)},    // odd height
        {400, 0, 320, 240, 320, 240, 320, false, c(0xfa97ffc0)},  // beyond the picture
        {-2, 0, 320, 240, 320, 240, 320, false, c(0xfa97ffc0)},   // mended: negative origin
        {0, 0, -2, 240, 320, 240, 320, false, c(0xfa97ffc0)},     // mended: negative size
        {0, 0, 0, 240, 320, 240, 320, false, c(0xfa97ffc0)},      // mended: empty
        {0, 0, 320, 240, 320, 240, 320, true, c(0xfa91ffc0)},     // no mask plane
        {0, 0, 320, 240, 320, 240, 100, false, c(0xfa91ffc0)},    // mended: stride below width
        {0, 0, 320, 240, -4, 240, 320, false, c(0xfa91ffc0)},     // mended: negative mask size
        {0, 0, 320, 240, 320, 240, 320, false, 0},
    };
    for (const auto& r : rows) {
        rec = {r.x, r.y, r.w, r.h, r.mw, r.mh, r.ms, 0, r.null_mask ? nullptr : mask.data()};
        EXPECT_EQ(bgx->Process(&in.desc, &out.desc), r.code) << r.x << "," << r.y << "," << r.w << "," << r.h;
        EXPECT_EQ(rec.status, 2);
    }
}

TEST(BgxFrame, KeyPipelinePassesFramesThroughBeforeItsModel) {
    auto bgx = Make();
    Ref ref{0, {30, 190, 60}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    ASSERT_TRUE(bgx->key_pipeline());
    auto in = bgx_test::Scene(640, 480, 3, true);
    auto out = bgx_test::OutputI420(640, 480);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    for (int32_t y = 0; y < 480; ++y)
        ASSERT_EQ(std::memcmp(out.desc.plane[0] + y * out.desc.stride[0], in.desc.plane[0] + y * in.desc.stride[0], 640), 0);
    for (int k = 1; k < 3; ++k)
        for (int32_t y = 0; y < 240; ++y)
            ASSERT_EQ(std::memcmp(out.desc.plane[k] + y * out.desc.stride[k], in.desc.plane[k] + y * in.desc.stride[k], 320), 0);

    // With a per-frame record the caller's mask becomes all 255.
    std::vector<uint8_t> mask(640 * 480, 9);
    auto bg = bgx_test::I420(640, 480);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, 640, 480, 640, 480, 640, 0, mask.data()};
    FrameExt ext;
    ext.Point(&rec);
    in.desc.ext = ext.bytes;
    in.desc.extSize = 48;
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    for (uint8_t m : mask) ASSERT_EQ(m, 255);
}

TEST(BgxFrame, OpenClSettingReturnsAfterPerFrameRecords) {
    auto bgx = Make();
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    int32_t on = 1;
    ASSERT_EQ(bgx->SetParam(254, &on), 0);
    auto bg = bgx_test::I420(640, 480);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    auto in = bgx_test::Scene(640, 480, 4, true);
    auto out = bgx_test::OutputI420(640, 480);
    std::vector<uint8_t> mask(640 * 480);
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, 640, 480, 640, 480, 640, 0, mask.data()};
    FrameExt ext;
    ext.Point(&rec);
    in.desc.ext = ext.bytes;
    in.desc.extSize = 48;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
        EXPECT_FALSE(bgx->use_cl());
        EXPECT_EQ(bgx->saved_use_cl(), 1);
    }
    in.desc.ext = nullptr;
    in.desc.extSize = 0;
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    EXPECT_TRUE(bgx->use_cl());
    EXPECT_EQ(bgx->saved_use_cl(), -1);
}

TEST(BgxFrame, NaturalPipelineComposesEveryFrame) {
    auto bgx = Make();
    Ref ref{0, {128, 128, 128}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto in = bgx_test::Scene(320, 240, 5);
    auto out = bgx_test::OutputI420(320, 240);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bgx->Process(&in.desc, &out.desc), 0);
}

TEST(BgxFrame, BackgroundPreparation) {
    auto bgx = Make();
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto in = bgx_test::Scene(1280, 720, 6, true);
    auto out = bgx_test::OutputI420(1280, 720);

    // Before any picture or colour the composition reads blue.
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    EXPECT_EQ(bgx->composed_bg(), &bgx->bg_pic());
    EXPECT_EQ(bgx->bg_pic().plane[0][0], 29);
    EXPECT_EQ(bgx->bg_pic().plane[1][0], 255);
    EXPECT_EQ(bgx->bg_pic().plane[2][0], 107);

    // A picture of the frame's size is viewed, not copied.
    auto same = bgx_test::I420(1280, 720, 70, 80, 90);
    ASSERT_EQ(bgx->SetParam(0, &same.desc), 0);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    EXPECT_FALSE(bgx->bg_dirty());
    ASSERT_NE(bgx->composed_bg(), &bgx->bg_pic());
    EXPECT_EQ(bgx->composed_bg()->plane[0], bgx->user_bg_pic().plane[0]);
    EXPECT_EQ(bgx->composed_bg()->cropWidth, 1280);

    // 640 x 480: its centre 640 x 360 is enlarged into the working background.
    auto small = bgx_test::I420(640, 480, 10, 128, 128);
    for (int32_t y = 60; y < 420; ++y) std::memset(small.desc.plane[0] + y * 640, 200, 640);
    ASSERT_EQ(bgx->SetParam(0, &small.desc), 0);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    ASSERT_EQ(bgx->composed_bg(), &bgx->bg_pic());
    const auto& b = bgx->bg_pic();
    EXPECT_EQ(b.plane[0][0], 200);
    EXPECT_EQ(b.plane[0][719 * b.stride[0] + 1279], 200);

    // A 1920 x 1080 picture is shrunk whole.
    auto big = bgx_test::I420(1920, 1080, 120, 128, 128);
    ASSERT_EQ(bgx->SetParam(0, &big.desc), 0);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    ASSERT_EQ(bgx->composed_bg(), &bgx->bg_pic());
    EXPECT_EQ(bgx->bg_pic().plane[0][360 * 1280 + 640], 120);

    // Rotation code 1 of a 720 x 1280 picture: turned to 1280 x 720.
    auto tall = bgx_test::I420(720, 1280, 0, 128, 128);
    for (int32_t y = 0; y < 640; ++y) std::memset(tall.desc.plane[0] + y * 720, 250, 720);
    ASSERT_EQ(bgx->SetParam(0, &tall.desc), 0);
    int32_t rot = 1;
    ASSERT_EQ(bgx->SetParam(4, &rot), 0);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    EXPECT_FALSE(bgx->bg_dirty());
    const auto* turned = bgx->composed_bg();
    ASSERT_EQ(turned->cropWidth, 1280);
    ASSERT_EQ(turned->cropHeight, 720);
    const uint8_t* origin = turned->plane[0] + turned->cropY * turned->stride[0] + turned->cropX;
    // The rotator turns by 270 degrees (code 3): the bright top half of
    // the tall picture lands on one side, the dark bottom on the other.
    const uint8_t left = origin[360 * turned->stride[0] + 10], right = origin[360 * turned->stride[0] + 1270];
    EXPECT_NE(left, right);
    EXPECT_TRUE((left == 250 && right == 0) || (left == 0 && right == 250)) << int(left) << " " << int(right);
}

TEST(BgxFrame, ExternalMaskPaintsTheBackgroundColour) {
    auto bgx = Make();
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    std::vector<uint8_t> mask(320 * 240);
    auto m = bgx_test::I420(320, 240);
    m.desc.plane[0] = mask.data();
    m.desc.format = 0xd00;
    ASSERT_EQ(bgx->SetParam(8, &m.desc), 0);
    const uint8_t red[3] = {255, 0, 0};
    ASSERT_EQ(bgx->SetParam(9, const_cast<uint8_t*>(red)), 0);
    auto in = bgx_test::Scene(320, 240, 7, true);
    auto out = bgx_test::OutputI420(320, 240);
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    const auto& b = bgx->bg_pic();
    EXPECT_EQ(b.plane[0][100], 77);
    EXPECT_EQ(b.plane[1][100], 85);
    EXPECT_EQ(b.plane[2][100], 255);
    for (uint8_t v : mask) ASSERT_EQ(v, 255);
}

TEST(BgxFrame, WorkingPictureIsPaddedToTheAlignedSize) {
    auto bgx = Make();
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto in = bgx_test::Scene(1000, 564, 8, true);
    in.desc.cropHeight = 562;
    auto out = bgx_test::OutputI420(1000, 564);
    out.desc.cropHeight = 562;
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    const auto& w = bgx->work_pic();
    ASSERT_EQ(w.width, 1008);
    ASSERT_EQ(w.height, 576);
    for (int k = 0; k < 3; ++k) {
        const uint8_t* p = w.plane[k];
        for (int32_t y = 0; y < 562; ++y)
            for (int32_t x = 1000; x < 1008; ++x) ASSERT_EQ(p[y * 1008 + x], p[y * 1008 + 999]) << k << " " << y;
        for (int32_t y = 562; y < 576; ++y) ASSERT_EQ(std::memcmp(p + y * 1008, p + 561 * 1008, 1008), 0);
    }
    // A second size that rounds to the same working size allocates nothing.
    const int32_t before = bgx->frame_allocations();
    auto in2 = bgx_test::Scene(1002, 566, 9, true);
    auto out2 = bgx_test::OutputI420(1002, 566);
    ASSERT_EQ(bgx->Process(&in2.desc, &out2.desc), 0);
    EXPECT_EQ(bgx->frame_allocations(), before);
    EXPECT_EQ(bgx->work_pic().cropWidth, 1002);
    EXPECT_EQ(bgx->bg_pic().cropWidth, 1000);
}

TEST(BgxFrame, OddFrameSizes) {
    auto bgx = Make();
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    // An odd crop inside a larger picture converts one more row.
    auto in = bgx_test::Scene(1000, 564, 12, true);
    in.desc.cropHeight = 563;
    auto out = bgx_test::OutputI420(1000, 564);
    out.desc.cropHeight = 563;
    ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    for (int32_t y = 0; y < 563; ++y)
        ASSERT_EQ(std::memcmp(out.desc.plane[0] + y * out.desc.stride[0], in.desc.plane[0] + y * in.desc.stride[0], 1000), 0);
    // An odd picture (no column beyond the crop): the last column repeats
    // the one before it; everything else passes through.
    auto odd = bgx_test::Scene(1001, 563, 13, true);
    auto odd_out = bgx_test::OutputI420(1001, 563);
    ASSERT_EQ(bgx->Process(&odd.desc, &odd_out.desc), 0);
    const auto& o = odd_out.desc;
    for (int32_t y = 0; y < 562; ++y) {
        ASSERT_EQ(std::memcmp(o.plane[0] + y * o.stride[0], odd.desc.plane[0] + y * odd.desc.stride[0], 1000), 0) << y;
        ASSERT_EQ(o.plane[0][y * o.stride[0] + 1000], o.plane[0][y * o.stride[0] + 999]) << y;
    }
    ASSERT_EQ(std::memcmp(o.plane[0] + 562 * o.stride[0], o.plane[0] + 561 * o.stride[0], 1001), 0);
    const auto& w = bgx->work_pic();
    for (int k = 0; k < 3; ++k)
        for (int32_t y = 0; y < 563; ++y) ASSERT_EQ(w.plane[k][y * w.stride[0] + 1000], w.plane[k][y * w.stride[0] + 999]);
}

TEST(BgxFrame, FailedFrameAllocationIsRetriedAtTheSameSize) {
    auto bgx = Make();
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto in = bgx_test::Scene(320, 240, 10, true);
    auto out = bgx_test::OutputI420(320, 240);
    bgx->FailNextFrameAllocationForTest();
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), c(0xf86dffef));
    EXPECT_EQ(bgx->geometry().w, 0);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    EXPECT_EQ(bgx->geometry().w, 320);
}

TEST(BgxFrame, FramesTooLargeForTheRegionIndicesAreRefused) {
    auto bgx = Make();
    Ref ref{0x03000000, {0, 255, 0}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    // 4096 x 4096 is 65,536 blocks.
    auto in = bgx_test::I420(4096, 4096);
    auto out = bgx_test::OutputI420(4096, 4096);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), c(0xfa0dffb8));
}

TEST(BgxFrame, SampleAnalysisRefusals) {
    auto bgx = Make();
    auto sample = bgx_test::RgbPlanar(320, 240, 250, 250, 250);
    EXPECT_EQ(bgx->SetParam(3, &sample.desc), c(0xfbccffbf));
    rvcCBackgroundExtraction::SampleRecord rec{10, 10, 0, {0, 0, 0}, 0};
    sample.desc.ext = &rec;
    sample.desc.extSize = 12;
    EXPECT_EQ(bgx->SetParam(3, &sample.desc), c(0xfbc6ffba));
    sample.desc.extSize = 16;
    rec.x = 320;
    EXPECT_EQ(bgx->SetParam(2, &sample.desc), c(0xfbb6ffba));
    rec.x = -1;
    EXPECT_EQ(bgx->SetParam(2, &sample.desc), c(0xfbb6ffba));
    auto no_plane = sample;
    no_plane.desc.plane[1] = nullptr;
    EXPECT_EQ(bgx->SetParam(5, &no_plane.desc), c(0xfbd2ffbb));
    // A failed analysis leaves frames refused.
    auto in = bgx_test::Scene(320, 240, 11, true);
    auto out = bgx_test::OutputI420(320, 240);
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), c(0xfac1fff5));
}

}  // namespace
