// The pre-processing's stage chain over the real video-processing library:
// which stages each switch adds and in what order (with the tool bits they
// record), the rotation against libyuv's, the colour adaptation's known
// range answers, the sharpening's overshoot at an edge, and the denoise,
// sharpening and down-sampler stages against the same algorithm run on its
// own on the same picture (the chain must hand each stage the right picture).
#include <gtest/gtest.h>
#include <libyuv/rotate.h>

#include <random>
#include <vector>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "tests/codec/enc_wrapper/preprocess_support.h"
#include "vpp/vpp_interface.h"

namespace {

namespace ps = ns_codec::pstage;
using ns_codec::rvcPreprocSwitches;
using ns_util::rvcResult;

std::vector<uint8_t> Noise(int32_t w, int32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    for (uint8_t& b : f) b = uint8_t(rng() & 0xFF);
    return f;
}

// A packed I420 frame of w x h: luma `left` in the left half and `right` in
// the right half, chroma `chroma`.
std::vector<uint8_t> Halves(int32_t w, int32_t h, uint8_t left, uint8_t right, uint8_t chroma) {
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2, chroma);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) f[size_t(y) * w + x] = x < w / 2 ? left : right;
    return f;
}

using preprocess_test::Make;
using preprocess_test::OwnVpp;
using preprocess_test::Packed;

// A w x h I420 frame through a chain of one switched-on stage of that size,
// which must be the only stage; the packed output.
std::vector<uint8_t> OneStage(std::vector<uint8_t> frame, int32_t w, int32_t h, const rvcPreprocSwitches& sw,
                              int32_t stage) {
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    auto pre = Make();
    std::vector<uint8_t> out;
    if (!pre) return out;
    EXPECT_EQ(pre->Process(in.desc, w, h, w, h, &out, &sw), 0);
    EXPECT_EQ(pre->last_stages(), (std::vector<int32_t>{stage}));
    return out;
}

TEST(EncoderPreprocessChain, SwitchesBuildTheirStagesInOrder) {
    struct Row {
        const char* what;
        int32_t in_w, in_h, out_w, out_h;
        rvcPreprocSwitches sw;
        std::vector<int32_t> stages;
    };
    rvcPreprocSwitches all;
    all.colour_adapt = all.denoise = all.sharpen = all.downsample_allowed = 1;
    rvcPreprocSwitches no_gv = all;
    no_gv.downsample_allowed = 0;
    rvcPreprocSwitches point_to_multipoint_off = all;
    point_to_multipoint_off.connect_mode = 1;
    rvcPreprocSwitches screen = all;
    screen.profile = 4;
    rvcPreprocSwitches screen_device = all;
    screen_device.profile = 4;
    screen_device.connect_mode = 0;
    rvcPreprocSwitches screen_mobile_device = screen_device;
    screen_mobile_device.profile = 5;
    rvcPreprocSwitches camera_device = all;
    camera_device.connect_mode = 0;
    rvcPreprocSwitches medium = all;
    medium.level = 1;
    rvcPreprocSwitches denoise_only;
    denoise_only.denoise = 1;
    rvcPreprocSwitches rotated;
    rotated.rotation = 1;
    const Row rows[] = {
        {"nothing on", 640, 368, 640, 368, {}, {ps::copy}},
        {"every switch, down-sampler window",
         640,
         368,
         320,
         240,
         all,
         {ps::adapt, ps::downsample, ps::denoise, ps::sharpen}},
        {"down-sampler not allowed", 640, 368, 320, 240, no_gv, {ps::adapt, ps::bilinear, ps::denoise, ps::sharpen}},
        {"target above the window", 640, 368, 352, 288, all, {ps::adapt, ps::bilinear, ps::denoise, ps::sharpen}},
        {"connect mode 1",
         640,
         368,
         320,
         240,
         point_to_multipoint_off,
         {ps::adapt, ps::bilinear, ps::denoise, ps::sharpen}},
        {"screen profile", 640, 368, 320, 240, screen, {ps::adapt, ps::bilinear, ps::denoise, ps::sharpen}},
        // Screen profiles in device mode shrink with the resampler of growing pictures.
        {"screen profile, device mode",
         640,
         368,
         320,
         240,
         screen_device,
         {ps::adapt, ps::upsample, ps::denoise, ps::sharpen}},
        {"screen mobile profile, device mode",
         640,
         368,
         320,
         240,
         screen_mobile_device,
         {ps::adapt, ps::upsample, ps::denoise, ps::sharpen}},
        {"camera profile, device mode",
         640,
         368,
         320,
         240,
         camera_device,
         {ps::adapt, ps::bilinear, ps::denoise, ps::sharpen}},
        {"medium level", 640, 368, 320, 240, medium, {ps::adapt, ps::bilinear, ps::denoise, ps::sharpen}},
        {"source too small for it", 480, 360, 320, 240, all, {ps::adapt, ps::bilinear, ps::denoise, ps::sharpen}},
        {"growing: denoise before the resampler", 320, 240, 640, 480, denoise_only, {ps::denoise, ps::upsample}},
        {"rotation, then a copy", 64, 48, 48, 64, rotated, {ps::rotate, ps::copy}},
        {"rotation, then shrinking", 64, 48, 32, 48, rotated, {ps::rotate, ps::bilinear}},
    };
    auto pre = Make();
    ASSERT_TRUE(pre);
    for (const Row& row : rows) {
        std::vector<uint8_t> frame = Noise(row.in_w, row.in_h, 3);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), row.in_w, row.in_h, ns_util::VIDEOFMT_I420);
        const int32_t cw = (row.out_w + 15) & ~15, ch = (row.out_h + 15) & ~15;
        std::vector<uint8_t> out;
        ASSERT_EQ(pre->Process(in.desc, row.out_w, row.out_h, cw, ch, &out, &row.sw), 0) << row.what;
        EXPECT_EQ(pre->last_stages(), row.stages) << row.what;
        int32_t bits = 0;
        for (int32_t t : row.stages)
            if (t < ps::copy) bits |= 1 << t;
        EXPECT_EQ(pre->tool_mask(), bits) << row.what;
        int32_t count = 0, types[8] = {};
        EXPECT_EQ(pre->GetStageTypes(&count, types), 0);
        EXPECT_EQ(std::vector<int32_t>(types, types + count), row.stages) << row.what;
    }
    // The down-sampler's area window, alone.
    EXPECT_TRUE(ns_codec::rvcCEncPreprocess::DownsamplerFits(640, 368, 320, 240));
    EXPECT_FALSE(ns_codec::rvcCEncPreprocess::DownsamplerFits(640, 368, 352, 288));
    EXPECT_FALSE(ns_codec::rvcCEncPreprocess::DownsamplerFits(640, 352, 320, 240));  // 235,520 needed above 235,519
    EXPECT_TRUE(ns_codec::rvcCEncPreprocess::DownsamplerFits(1280, 720, 128, 120));  // 15,360 exactly
    EXPECT_FALSE(ns_codec::rvcCEncPreprocess::DownsamplerFits(1280, 720, 128, 112));
}

// A multi-spatial session's pre-processings: the shared picture (master)
// runs the picture-wide stages once, each layer (child) its own stages from
// it; a single session's runs them all. Switches -> stages, in order.
TEST(EncoderPreprocessChain, ModesSplitTheStagesBetweenSharedPictureAndLayers) {
    auto single = Make();
    ASSERT_TRUE(single);
    auto master = Make();
    ASSERT_TRUE(master);
    EXPECT_EQ(master->mode(), ns_codec::pmode::single);
    rvcResult r = -1;
    std::unique_ptr<ns_codec::rvcCEncPreprocess> child(
        ns_codec::rvcCreateChildEncPreprocess(master.get(), nullptr, &r));
    ASSERT_TRUE(child);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(child->mode(), ns_codec::pmode::child);
    EXPECT_EQ(master->mode(), ns_codec::pmode::master);
    struct Row {
        const char* what;
        ns_codec::rvcCEncPreprocess* pre;
        int32_t in_w, in_h, out_w, out_h;
        rvcPreprocSwitches sw;
        std::vector<int32_t> stages;
    };
    rvcPreprocSwitches all;
    all.colour_adapt = all.denoise = all.sharpen = all.downsample_allowed = 1;
    all.rotation = 1;
    rvcPreprocSwitches denoise_only;
    denoise_only.denoise = 1;
    rvcPreprocSwitches screen_device = all;
    screen_device.profile = 4;
    screen_device.connect_mode = 0;
    const Row rows[] = {
        {"single: every stage",
         single.get(),
         64,
         48,
         24,
         32,
         all,
         {ps::adapt, ps::rotate, ps::bilinear, ps::denoise, ps::sharpen}},
        {"master: the picture-wide stages", master.get(), 64, 48, 48, 64, all, {ps::adapt, ps::rotate, ps::denoise}},
        {"master: nothing on", master.get(), 64, 48, 64, 48, {}, {ps::copy}},
        {"master: denoise only", master.get(), 64, 48, 64, 48, denoise_only, {ps::denoise}},
        {"child: the layer's stages", child.get(), 48, 64, 24, 32, all, {ps::bilinear, ps::sharpen}},
        // A layer's own chain shrinks bilinearly whatever the profile and mode.
        {"child: screen profile, device mode", child.get(), 48, 64, 24, 32, screen_device, {ps::bilinear, ps::sharpen}},
        {"child: same size, sharpening only", child.get(), 48, 64, 48, 64, all, {ps::sharpen}},
        {"child: same size, no sharpening", child.get(), 48, 64, 48, 64, denoise_only, {ps::copy}},
        {"child: growing, no denoise", child.get(), 320, 240, 640, 480, denoise_only, {ps::upsample}},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> frame = Noise(row.in_w, row.in_h, 5);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), row.in_w, row.in_h, ns_util::VIDEOFMT_I420);
        const int32_t cw = (row.out_w + 15) & ~15, ch = (row.out_h + 15) & ~15;
        std::vector<uint8_t> out;
        ASSERT_EQ(row.pre->Process(in.desc, row.out_w, row.out_h, cw, ch, &out, &row.sw), 0) << row.what;
        EXPECT_EQ(row.pre->last_stages(), row.stages) << row.what;
    }
    // Turned and sharpened: the shared picture then the layer give the single session's bytes.
    rvcPreprocSwitches turn_sharpen;
    turn_sharpen.rotation = 3;
    turn_sharpen.sharpen = 1;
    std::vector<uint8_t> frame = Noise(64, 48, 9);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 48, ns_util::VIDEOFMT_I420);
    std::vector<uint8_t> whole, shared, layer;
    ASSERT_EQ(single->Process(in.desc, 24, 32, 32, 32, &whole, &turn_sharpen), 0);
    EXPECT_EQ(single->last_stages(), (std::vector<int32_t>{ps::rotate, ps::bilinear, ps::sharpen}));
    ASSERT_EQ(master->Process(in.desc, 48, 64, 48, 64, &shared, &turn_sharpen), 0);
    EXPECT_EQ(master->last_stages(), (std::vector<int32_t>{ps::rotate, ps::copy}));
    const ns_util::rvcVppPicDesc shared_desc = Packed(&shared, 48, 64);
    ASSERT_EQ(child->Process(shared_desc, 24, 32, 32, 32, &layer, &turn_sharpen), 0);
    EXPECT_EQ(child->last_stages(), (std::vector<int32_t>{ps::bilinear, ps::sharpen}));
    EXPECT_EQ(layer, whole);
}

TEST(EncoderPreprocessChain, RotationMatchesLibyuvAndTurnsTheRegions) {
    const int32_t w = 64, h = 48;
    const std::vector<uint8_t> source = Noise(w, h, 11);
    auto pre = Make();
    ASSERT_TRUE(pre);
    for (int32_t code = 1; code <= 3; ++code) {
        const int32_t rw = code == 2 ? w : h, rh = code == 2 ? h : w;
        std::vector<uint8_t> frame = source;
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        ns_util::rvcEncRect whole{0, 0, w, h};
        ns_codec::rvcEncLayerRegion region{ns_util::rvcEncRect{0, 0, 16, 8}, 0};
        rvcPreprocSwitches sw;
        sw.rotation = code;
        sw.regions.whole = &whole;
        sw.regions.regions = &region;
        sw.regions.count = 1;
        std::vector<uint8_t> out;
        ASSERT_EQ(pre->Process(in.desc, rw, rh, rw, rh, &out, &sw), 0) << code;
        EXPECT_EQ(pre->tool_mask(), 1 << ps::rotate);
        std::vector<uint8_t> expected(out.size());
        const libyuv::RotationMode mode = code == 1   ? libyuv::kRotate90
                                          : code == 2 ? libyuv::kRotate180
                                                      : libyuv::kRotate270;
        const uint8_t* sy = source.data();
        const uint8_t* su = sy + w * h;
        const uint8_t* sv = su + (w / 2) * (h / 2);
        uint8_t* dy = expected.data();
        uint8_t* du = dy + rw * rh;
        uint8_t* dv = du + (rw / 2) * (rh / 2);
        ASSERT_EQ(libyuv::I420Rotate(sy, w, su, w / 2, sv, w / 2, dy, rw, du, rw / 2, dv, rw / 2, w, h, mode), 0);
        EXPECT_EQ(out, expected) << "rotation code " << code;
        // The regions turn with the picture: 90 degrees puts (x, y, w, h) at (H - y - h, x, h, w).
        const ns_util::rvcEncRect want[4] = {{}, {40, 0, 8, 16}, {48, 40, 16, 8}, {0, 48, 8, 16}};
        EXPECT_EQ(region.rect.x, want[code].x) << code;
        EXPECT_EQ(region.rect.y, want[code].y) << code;
        EXPECT_EQ(region.rect.width, want[code].width) << code;
        EXPECT_EQ(region.rect.height, want[code].height) << code;
        EXPECT_EQ(whole.width, rw) << code;
        EXPECT_EQ(whole.height, rh) << code;
    }
}

TEST(EncoderPreprocessChain, ColourAdaptationMapsFullRangeToVideoRange) {
    const int32_t w = 32, h = 16;
    rvcPreprocSwitches sw;
    sw.colour_adapt = 1;
    sw.adapt_range = 0;  // full range to video range
    const std::vector<uint8_t> out = OneStage(Halves(w, h, 0, 255, 128), w, h, sw, ps::adapt);
    ASSERT_EQ(out.size(), size_t(w) * h * 3 / 2);
    // Y' = 16 + 219 Y / 255: black 16, white 235 (within the one step of
    // the library's fixed-point scale); neutral chroma stays 128.
    EXPECT_EQ(out[0], 16);
    EXPECT_NEAR(out[w - 1], 235, 1);
    EXPECT_EQ(out[size_t(w) * h], 128);
}

TEST(EncoderPreprocessChain, SharpeningOvershootsAnEdge) {
    const int32_t w = 64, h = 32;
    rvcPreprocSwitches sw;
    sw.sharpen = 1;
    const std::vector<uint8_t> out = OneStage(Halves(w, h, 60, 180, 100), w, h, sw, ps::sharpen);
    ASSERT_EQ(out.size(), size_t(w) * h * 3 / 2);
    const size_t row = size_t(h / 2) * w;
    EXPECT_LT(out[row + w / 2 - 1], 60) << "dark side of the edge darker";
    EXPECT_GT(out[row + w / 2], 180) << "bright side brighter";
    EXPECT_EQ(out[row + 4], 60) << "flat parts unchanged";
    EXPECT_EQ(out[row + w - 5], 180);
    EXPECT_EQ(out[size_t(w) * h + 7], 100) << "chroma copied";
}

// Each stage's output, when it is the only switch, equals the algorithm run
// on its own on the same picture (for the scalers: the same source crop
// into a picture of the layer's size).
TEST(EncoderPreprocessChain, EachStageGivesTheAlgorithmsOwnResult) {
    struct Row {
        const char* what;
        int32_t in_w, in_h, out_w, out_h;
        int32_t algorithm;
        rvcPreprocSwitches sw;
    };
    rvcPreprocSwitches denoise, sharpen, gv;
    denoise.denoise = 1;
    sharpen.sharpen = 1;
    gv.downsample_allowed = 1;
    const Row rows[] = {
        {"denoise", 96, 64, 96, 64, ps::denoise, denoise},
        {"sharpening", 96, 64, 96, 64, ps::sharpen, sharpen},
        {"down-sampler", 640, 368, 320, 240, ps::downsample, gv},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> frame = Noise(row.in_w, row.in_h, 21);
        // Smooth it a little so that the filters have structure to work on.
        for (size_t i = 1; i < size_t(row.in_w) * row.in_h; ++i) frame[i] = uint8_t((frame[i] + 3 * frame[i - 1]) / 4);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), row.in_w, row.in_h, ns_util::VIDEOFMT_I420);
        auto pre = Make();
        ASSERT_TRUE(pre);
        std::vector<uint8_t> out;
        ASSERT_EQ(pre->Process(in.desc, row.out_w, row.out_h, row.out_w, row.out_h, &out, &row.sw), 0) << row.what;
        ASSERT_EQ(pre->last_stages(), (std::vector<int32_t>{row.algorithm})) << row.what;
        // The algorithm alone, through an interface of its own.
        auto vpp = OwnVpp();
        ASSERT_TRUE(vpp);
        std::vector<uint8_t> alone;
        ns_util::rvcVppPicDesc src = in.desc;
        src.ext = nullptr;
        ns_util::rvcVppPicDesc dst = Packed(&alone, row.out_w, row.out_h);
        ns_util::rvcEncRect valid{0, 0, row.out_w, row.out_h};
        dst.ext = &valid;
        dst.extSize = sizeof valid;
        ASSERT_EQ(vpp->Process(row.algorithm, &src, &dst), 0) << row.what;
        EXPECT_EQ(out, alone) << row.what;
        EXPECT_NE(std::vector<uint8_t>(out.begin(), out.begin() + row.out_w * row.out_h),
                  std::vector<uint8_t>(frame.begin(), frame.begin() + row.out_w * row.out_h))
            << row.what << ": the stage changes the picture";
    }
}

}  // namespace

// A valid rectangle with an odd side is worked on with that side rounded up
// to even (the picture's sides are even, so the added column or row is the
// picture's own): the same result as the even rectangle, at every size the
// layer asks for. Odd rectangles used to fail in the first stage the library
// ran (it refuses odd rectangles).
TEST(EncoderPreprocessChain, OddValidSidesAreRoundedUpToEven) {
    struct size {
        int32_t w, h;
    };
    for (int32_t format : {ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_BGRA}) {
        std::mt19937 rng(7);
        std::vector<uint8_t> frame(66 * 34 * 4);
        for (uint8_t& b : frame) b = uint8_t(rng() & 0xFF);
        for (const size crop : {size{65, 33}, size{65, 34}, size{64, 33}}) {
            for (const size visible : {size{66, 34}, size{32, 16}}) {
                SCOPED_TRACE(::testing::Message() << "format " << format << " crop " << crop.w << "x" << crop.h
                                                  << " visible " << visible.w << "x" << visible.h);
                const auto run = [&](int32_t cw, int32_t ch, std::vector<uint8_t>* out) {
                    enc_front_test::Input in;
                    enc_front_test::MakeInput(&in, frame.data(), 66, 34, format);
                    in.desc.cropWidth = cw;
                    in.desc.cropHeight = ch;
                    auto pre = Make();
                    return pre ? pre->Process(in.desc, visible.w, visible.h, 80, 48, out, nullptr) : rvcResult(-1);
                };
                std::vector<uint8_t> odd, even;
                ASSERT_EQ(run(crop.w, crop.h, &odd), 0);
                ASSERT_EQ(run((crop.w + 1) & ~1, (crop.h + 1) & ~1, &even), 0);
                EXPECT_EQ(odd, even);
            }
        }
    }
    // A picture whose own side is odd has no column to add: the side is
    // rounded down instead, and nothing past the picture is read.
    std::vector<uint8_t> frame(65 * 33 * 4, 90);
    const auto run = [&](int32_t cw, int32_t ch, std::vector<uint8_t>* out) {
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 65, 33, ns_util::VIDEOFMT_BGRA);
        in.desc.cropWidth = cw;
        in.desc.cropHeight = ch;
        auto pre = Make();
        return pre ? pre->Process(in.desc, 64, 32, 64, 32, out, nullptr) : rvcResult(-1);
    };
    std::vector<uint8_t> odd, even;
    ASSERT_EQ(run(65, 33, &odd), 0);
    ASSERT_EQ(run(64, 32, &even), 0);
    EXPECT_EQ(odd, even);
}
