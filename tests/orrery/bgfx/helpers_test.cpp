// The image helper (bitmaps and background frames prepared for the
// segmentation: large pictures handed over once, small ones cut to the
// camera's aspect and scaled with the bilinear rule, checked against a numpy
// model and libyuv) and the key-colour helper (the planar RGB picture, the
// point of PickKeyColor, refused arguments, and the real extraction's keys on
// a numpy green screen).
#include <gtest/gtest.h>

#include <libyuv/scale_argb.h>

#include <cmath>
#include <cstring>
#include <string>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_image_helper.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/support/python.h"
#include "vpp/vpp_interface.h"

namespace {

using namespace Orrery;
using bg_test::MakeFrame;
using bg_test::Noise;
using bg_test::Spec;

// One helper lives through a whole test, so each Prepare depends on the calls before it: a
// prepared image is not given out again until the size asked for or the image changes.
class ImageHelper : public bg_test::ElementTest {
protected:
    CVideoBackgroundImageHelper helper{"test::m_biHelper"};
    // The helper hands out a reference the caller owns, so it is adopted and not counted again.
    // `out` starts as null, which makes the result empty when nothing was prepared.
    com_ptr<IContainer> Prepare(const com_ptr<IContainer>& camera, bool* ok = nullptr) {
        IContainer* out = nullptr;
        const bool done = helper.PrepareBackground(camera.get(), &out);
        if (ok != nullptr) *ok = done;
        return com_ptr<IContainer>::adopt(out);
    }
    // No pixel data is passed: the tests using this check the prepared background, for which the
    // camera frame supplies the size and rotation.
    com_ptr<IContainer> Camera(int32_t w, int32_t h, int32_t rotation = -1) {
        bg_test::FrameSpec s = Spec(1, w, h);
        s.rotation = rotation;
        return MakeFrame(s, {});
    }
};

TEST_F(ImageHelper, SmallImageFollowsTheCameraSize) {
    EXPECT_FALSE(Prepare(Camera(640, 360)));  // no image: nothing
    auto solid = MakeFrame(Spec(10, 2, 2), {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255});
    helper.SetImageFrame(solid.get());
    auto first = Prepare(Camera(640, 360));
    ASSERT_TRUE(first);
    EXPECT_EQ(GetFrameFormatValue(first.get()), 10);
    EXPECT_EQ(GetFrameSize(first.get()).width, 640);
    EXPECT_EQ(GetFrameSize(first.get()).height, 360);
    EXPECT_EQ(GetFrameDataLength(first.get()), 640u * 360 * 4);
    EXPECT_EQ(GetFrameInt_69DF7BB1(first.get()), 0);
    const uint8_t* p = GetFrameData(first.get());
    // Column 300 of row 200: the byte at + 1 is green and the one at + 0 is blue, so the solid
    // green must have survived the scaling.
    EXPECT_EQ(p[640 * 4 * 200 + 4 * 300 + 1], 255);
    EXPECT_EQ(p[640 * 4 * 200 + 4 * 300 + 0], 0);
    // The same size again gives nothing, since the background for it was already given out; the
    // next call changes the size and gets a new one.
    EXPECT_FALSE(Prepare(Camera(640, 360)));
    auto bigger = Prepare(Camera(1280, 720));
    ASSERT_TRUE(bigger);
    EXPECT_EQ(GetFrameSize(bigger.get()).width, 1280);
    // A turned camera frame asks for the turned size.
    auto turned = Prepare(Camera(640, 360, 90));
    ASSERT_TRUE(turned);
    EXPECT_EQ(GetFrameSize(turned.get()).width, 360);
    EXPECT_EQ(GetFrameSize(turned.get()).height, 640);
    // A new image (even the same) is prepared again.
    helper.SetImageFrame(solid.get());
    // 360 x 640 unturned is the size just prepared for the turned frame, so only the newly set
    // image can explain a result here.
    EXPECT_TRUE(Prepare(Camera(360, 640, 90 - 90)));
}

TEST_F(ImageHelper, CameraFrameWithoutItsPicturePreparesNothing) {
    helper.SetImageFrame(MakeFrame(Spec(10, 2, 2), Noise(16, 1)).get());
    bg_test::FrameSpec huge = Spec(1, 16000, 16000);
    // An I420 picture of 16000 x 16000 needs 384,000,000 bytes, but the frame holds 16. The helper
    // has to refuse it without preparing a background of that size.
    huge.length = 16;
    // Starts as true, and the sizes below as 1, so the checks can only pass if the helper really
    // reports failure and writes zeros.
    bool ok = true;
    EXPECT_FALSE(Prepare(MakeFrame(huge, {}), &ok));
    EXPECT_FALSE(ok);
    uint32_t w = 1, h = 1;
    helper.PreparedSize(&w, &h);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
}

TEST_F(ImageHelper, LargeImageHandedOverOnceAndSeventeenBySixteenIsSmall) {
    auto large = MakeFrame(Spec(10, 1920, 1080), {});
    helper.SetImageFrame(large.get());
    auto given = Prepare(Camera(640, 360));
    // The very same frame comes back, not a copy, and the helper lets go of it: HasImage turns
    // false and the next call gives nothing.
    EXPECT_EQ(given.get(), large.get());
    EXPECT_FALSE(helper.HasImage());
    EXPECT_FALSE(Prepare(Camera(640, 360)));

    // 17 is over the limit on one side only, which still counts as small: a new frame of the
    // camera's size is made.
    auto seventeen = MakeFrame(Spec(10, 17, 16), Noise(17 * 16 * 4, 3));
    helper.SetImageFrame(seventeen.get());
    auto made = Prepare(Camera(640, 360));
    ASSERT_TRUE(made);
    EXPECT_NE(made.get(), seventeen.get());
    EXPECT_EQ(GetFrameSize(made.get()).width, 640);
    // 17 x 16 turned by 90 is 16 x 17: still small.
    bg_test::FrameSpec turned = Spec(10, 17, 17);
    turned.rotation = 90;
    auto square = MakeFrame(turned, Noise(17 * 17 * 4, 3));
    helper.SetImageFrame(square.get());
    auto handed = Prepare(Camera(640, 360));
    EXPECT_EQ(handed.get(), square.get());
}

TEST_F(ImageHelper, BitmapsAndBottomUpImages) {
    namespace gdi = compat::win::gdi;
    gdi::bitmap_info info;
    info.header.width = 2;
    info.header.height = 2;  // bottom-up rows
    info.header.bit_count = 24;
    void* bits = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    ASSERT_NE(bitmap, nullptr);
    // A row of two 24-bit pixels takes 6 bytes and is padded to 8. The first row stored is the
    // bottom one, so the upright result starts with 7, 8, 9, and each pixel gains an alpha of 255.
    const uint8_t stored[16] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    std::memcpy(bits, stored, sizeof stored);
    ASSERT_TRUE(helper.SetImage(bitmap));
    auto made = Prepare(Camera(2, 2));
    ASSERT_TRUE(made);
    EXPECT_EQ(bg_test::FrameBytes(made.get()),
              (std::vector<uint8_t>{7, 8, 9, 255, 10, 11, 12, 255, 1, 2, 3, 255, 4, 5, 6, 255}));
    // A refused bitmap leaves the earlier image in place. That image is small, so the helper still
    // holds it after preparing it.
    EXPECT_FALSE(helper.SetImage(nullptr));
    EXPECT_TRUE(helper.HasImage());
    gdi::delete_object(bitmap);

    // BGR24 bottom-up stays bottom-up: row 0 in memory is the picture's bottom.
    const std::vector<uint8_t> bottom_up = {10, 10, 10, 20, 20, 20, 0, 0, 30, 30, 30, 40, 40, 40, 0, 0};
    helper.SetImageFrame(MakeFrame(Spec(6, 2, 2), bottom_up).get());
    // The camera size equals the image size, so the bytes must come back unchanged, including the
    // two padding bytes of each row.
    auto same = Prepare(Camera(2, 2));
    ASSERT_TRUE(same);
    EXPECT_EQ(GetFrameFormatValue(same.get()), 6);
    EXPECT_EQ(bg_test::FrameBytes(same.get()), bottom_up);
}

// Takes the sizes as arguments and the BGRA source as hex on stdin, and writes the scaled picture
// as hex. Each output pixel centre is mapped back to a source position, split into a whole pixel
// and a weight in 2048ths. For 9 columns scaled to 64, column 10 lies at 10.5 * 9 / 64 - 0.5 =
// 0.9766: pixel 0, weight 2000. Positions before the first pixel clamp to it, and the right
// neighbour clamps to the last. The two weights multiply to 22 bits, which the final shift drops
// without rounding.
const char* kBilinearModel = R"PY(
import sys, numpy as np
sw, sh, dw, dh = map(int, sys.argv[1:5])
src = np.frombuffer(bytes.fromhex(sys.stdin.read().strip()), dtype=np.uint8).reshape(sh, sw, 4).astype(np.int64)
def sample(count, out):
    f = (np.arange(out) + 0.5) * count / out - 0.5
    whole = np.where(f <= 0, 0, np.floor(f)).astype(np.int64)
    weight = np.where(f <= 0, 0, np.floor((f - whole) * 2048)).astype(np.int64)
    return whole, weight, np.minimum(whole + 1, count - 1)
x0, wx, x1 = sample(sw, dw)
y0, wy, y1 = sample(sh, dh)
wx = wx[None, :, None]; wy = wy[:, None, None]
top = src[y0][:, x0] * (2048 - wx) + src[y0][:, x1] * wx
bottom = src[y1][:, x0] * (2048 - wx) + src[y1][:, x1] * wx
out = ((2048 - wy) * top + wy * bottom) >> 22
sys.stdout.write(out.astype(np.uint8).tobytes().hex())
)PY";

TEST_F(ImageHelper, SmallImageScaleMatchesTheBilinearRuleAndLibyuv) {
    // 9 x 5 with the camera's 16:9 aspect: the whole image is scaled.
    const uint32_t sw = 9, sh = 5, dw = 64, dh = 36;
    // A smooth picture, as a small background is (ramps of 2 a pixel):
    // libyuv aligns the corners when it enlarges, our rule the pixel
    // centres, so only a smooth picture can agree within 2.
    std::vector<uint8_t> pixels(sw * sh * 4);
    for (uint32_t r = 0; r < sh; ++r)
        for (uint32_t c = 0; c < sw; ++c)
            for (uint32_t k = 0; k < 4; ++k) {
                // The largest value is 20 + 16 + 8 + 120 = 164, so the ramp never wraps in a byte,
                // which would break its smoothness. The 40 per channel makes a swapped channel
                // show.
                pixels[(r * sw + c) * 4 + k] = static_cast<uint8_t>(20 + 2 * c + 2 * r + 40 * k);
            }
    helper.SetImageFrame(MakeFrame(Spec(10, sw, sh), pixels).get());
    auto made = Prepare(Camera(dw, dh));
    ASSERT_TRUE(made);
    const auto got = bg_test::FrameBytes(made.get());
    ASSERT_EQ(got.size(), size_t{dw} * dh * 4);

    std::string hex;
    // The pixels travel as hex text, two digits a byte with the high half first, matching what the
    // model reads and prints.
    for (uint8_t c : pixels) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    test_support::run_options options;
    options.input = hex;
    const auto r = test_support::run_python(
        kBilinearModel, {std::to_string(sw), std::to_string(sh), std::to_string(dw), std::to_string(dh)}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ours;
    for (uint8_t c : got) ours += "0123456789abcdef"[c >> 4], ours += "0123456789abcdef"[c & 15];
    // Against the model every byte must be equal, so a change in the weight precision or in the
    // rounding shows here; the later comparisons allow a margin.
    EXPECT_EQ(ours, r.out);

    std::vector<uint8_t> yuv(size_t{dw} * dh * 4);
    ASSERT_EQ(libyuv::ARGBScale(pixels.data(), static_cast<int>(sw * 4), sw, sh, yuv.data(),
                                static_cast<int>(dw * 4), dw, dh, libyuv::kFilterBilinear),
              0);
    int worst = 0;
    size_t at = 0;
    // Away from the last source pixel's span at each edge, where the two
    // conventions clamp differently.
    const uint32_t bx = (dw + sw - 1) / sw, by = (dh + sh - 1) / sh;
    for (size_t i = 0; i < yuv.size(); ++i) {
        const uint32_t x = (i / 4) % dw, y = static_cast<uint32_t>(i / 4 / dw);
        if (x < bx || x >= dw - bx || y < by || y >= dh - by) continue;
        const int d = std::abs(int{yuv[i]} - int{got[i]});
        // Keeps the byte index of the worst difference so that the failure message can name its
        // pixel.
        if (d > worst) worst = d, at = i;
    }
    // libyuv enlarges with corners aligned and coarser fractions: on this
    // ramp it lands up to 3 off the exact value, where ours is within 1.
    EXPECT_LE(worst, 3) << "at x " << (at / 4) % dw << " y " << at / 4 / dw;
    for (uint32_t y = by; y < dh - by; ++y) {
        for (uint32_t x = bx; x < dw - bx; ++x) {
            const double fx = (x + 0.5) * sw / dw - 0.5, fy = (y + 0.5) * sh / dh - 0.5;
            for (uint32_t k = 0; k < 4; ++k) {
                // Bilinear scaling reproduces a linear ramp, so the ramp formula at the fractional
                // source position is the true value. The margin of 1 covers the dropped fractions:
                // at x 10, y 10, channel 0 it is 23.87 and the scaler gives 23.
                const double exact = 20 + 2 * fx + 2 * fy + 40 * k;
                ASSERT_NEAR(got[(y * dw + x) * 4 + k], exact, 1.0) << x << " " << y << " " << k;
            }
        }
    }
}

TEST_F(ImageHelper, TurnedImageIsPreparedUpright) {
    // 3 x 2 pixels numbered 0..5 row by row, shown turned by 90 degrees
    // clockwise: upright it is 2 x 3, row i column j = source (1 - j, i).
    std::vector<uint8_t> pixels;
    for (uint8_t n = 0; n < 6; ++n) pixels.insert(pixels.end(), {n, n, n, 255});
    bg_test::FrameSpec s = Spec(10, 3, 2);
    s.rotation = 90;
    helper.SetImageFrame(MakeFrame(s, pixels).get());
    // The camera is 2 x 3, the size of the upright image, so no scaling blends the numbers and
    // each pixel can be checked exactly.
    auto made = Prepare(Camera(2, 3));
    ASSERT_TRUE(made);
    EXPECT_EQ(GetFrameSize(made.get()).width, 2);
    EXPECT_EQ(GetFrameSize(made.get()).height, 3);
    const auto got = bg_test::FrameBytes(made.get());
    ASSERT_EQ(got.size(), 24u);
    // The upright top left (i 0, j 0) is source pixel (1 * 3 + 0) = 3, the start of the bottom
    // row, and the top right is pixel 0. Only the first channel is compared, as the three colours
    // are alike.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_EQ(got[(i * 2 + j) * 4], (1 - j) * 3 + i) << i << " " << j;
}

TEST_F(ImageHelper, SmallImageIsCutToTheCameraAspect) {
    // A 4 x 4 image for a 16:9 camera: the full width, 2 rows (4 / 1.78
    // rounded), starting one row down.
    std::vector<uint8_t> pixels(4 * 4 * 4);
    // Each row has one value: 0, 50, 100 and 150. The cut keeps the rows with 50 and 100.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 16; ++c) pixels[r * 16 + c] = static_cast<uint8_t>(r * 50);
    helper.SetImageFrame(MakeFrame(Spec(10, 4, 4), pixels).get());
    auto made = Prepare(Camera(16, 9));
    ASSERT_TRUE(made);
    const auto got = bg_test::FrameBytes(made.get());
    // Values below 50 or above 100 would mean that the cut started on the wrong row or that the
    // scaling blended in rows outside it.
    for (uint8_t v : got) EXPECT_TRUE(v == 50 || v == 100 || (v > 50 && v < 100)) << int{v};
}

TEST_F(ImageHelper, SmallYuvImageBecomesI420OfEvenSides) {
    // A 2 x 2 NV12 colour: Y 100, U 90, V 160.
    bg_test::FrameSpec s = Spec(11, 2, 2);
    // Four luma bytes, then a single interleaved U, V pair for the whole 2 x 2 block.
    auto image = MakeFrame(s, {100, 100, 100, 100, 90, 160});
    helper.SetImageFrame(image.get());
    // The rectangle is 641 x 361 inside a 642 x 362 frame. I420 halves both sides for chroma, so
    // the background is made 640 x 360.
    bg_test::FrameSpec camera = Spec(1, 642, 362, {0, 0, 641, 361});
    camera.range = 0;  // the image's own range: no level change
    auto made = Prepare(MakeFrame(camera, {}));
    ASSERT_TRUE(made);
    EXPECT_EQ(GetFrameFormatValue(made.get()), 1);
    EXPECT_EQ(GetFrameSize(made.get()).width, 640);
    EXPECT_EQ(GetFrameSize(made.get()).height, 360);
    EXPECT_EQ(GetFrameInt_27A82BF8(made.get()), 0);
    const auto bytes = bg_test::FrameBytes(made.get());
    ASSERT_EQ(bytes.size(), 640u * 360 * 3 / 2);
    // Samples every 997th byte. As 997 shares no factor with the row length, the samples move
    // across the columns instead of staying in one.
    for (size_t i = 0; i < bytes.size(); i += 997) {
        // The planes follow one another: Y up to byte 230400, U up to 288000, V up to 345600.
        const uint8_t want = i < 640u * 360 ? 100 : (i < 640u * 360 * 5 / 4 ? 90 : 160);
        ASSERT_NEAR(bytes[i], want, 1) << i;
    }
    // The rule of giving a size only once holds for YUV images as well.
    EXPECT_FALSE(Prepare(MakeFrame(camera, {})));
}

// ---- key colours

class KeyHelper : public bg_test::ElementTest {
protected:
    // Goes through the element factory, as a client would. The check is an EXPECT because ASSERT
    // can't be used in a function that returns a value; on failure the caller gets whatever the
    // factory left in the pointer.
    com_ptr<IVideoBackgroundExtractHelper> MakeHelper() {
        com_ptr<IVideoBackgroundExtractHelper> helper;
        EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundExtractHelper, {},
                                                       IID_IVideoBackgroundExtractHelper, helper.put_void()),
                  err::ok);
        return helper;
    }
    // The point starts at -1, -1, so a request that never arrived is not mistaken for one at 0, 0.
    struct Seen {
        int32_t x = -1, y = -1;
        int32_t width = 0, height = 0, stride = 0, format = 0;
        std::vector<uint8_t> planes;
    };
    // Captures the point and the picture of key requests; answers settings 9, colour 1, 2, 3.
    void Capture(Seen* seen) {
        vpp().Accept({14});
        vpp().OnCall([seen](const lum_test::VppCall& call, void* a, void*) {
            if (call.kind != 'S') return;
            auto* d = static_cast<ns_util::rvcVppPicDesc*>(a);
            // The extension block is both input and output: the first two integers hold the point,
            // the third takes the settings, and the colour bytes begin at the fourth.
            auto* block = static_cast<int32_t*>(d->ext);
            seen->x = block[0];
            seen->y = block[1];
            seen->width = d->width;
            seen->height = d->height;
            seen->stride = d->stride[0];
            seen->format = d->format;
            seen->planes.clear();
            for (int p = 0; p < 3; ++p) {
                // Copies whole rows including padding, and uses the first plane's stride for all
                // three, so the planes lie back to back at equal lengths.
                seen->planes.insert(seen->planes.end(), d->plane[p], d->plane[p] + d->stride[0] * d->height);
            }
            block[2] = 9;
            auto* colour = reinterpret_cast<uint8_t*>(block + 3);
            colour[0] = 1, colour[1] = 2, colour[2] = 3;
        });
    }
};

TEST_F(KeyHelper, PointsAreFractionsOfTheRectangleKeptInsideIt) {
    Seen seen;
    Capture(&seen);
    auto helper = MakeHelper();
    auto frame = MakeFrame(Spec(1, 64, 48), Noise(64 * 48 * 3 / 2, 1));
    BackgroundColorKey key;
    struct Row {
        float fx, fy;
        int32_t x, y;
    };
    // The fractions scale with the 64 x 48 picture: 0.5 * 64 = 32 and 0.25 * 48 = 12. A fraction
    // of 1 would give 64, 48, one past the end, and is held at 63, 47.
    for (const Row& row : {Row{0, 0, 0, 0}, Row{1, 1, 63, 47}, Row{0.5f, 0.25f, 32, 12}}) {
        ASSERT_EQ(helper->PickKeyColor(frame.get(), row.fx, row.fy, &key), err::ok);
        EXPECT_EQ(seen.x, row.x);
        EXPECT_EQ(seen.y, row.y);
    }
    // Settings and colour are the values Capture answered, which shows that the reply reaches the
    // caller's key; the marker is not part of that reply.
    EXPECT_EQ(key.settings, 9u);
    EXPECT_EQ(key.colour[2], 3);
    EXPECT_EQ(key.marker, 255);
    // A turned frame: the picture is 48 x 64 and the point lies in it.
    bg_test::FrameSpec turned = Spec(1, 64, 48);
    turned.rotation = 90;
    ASSERT_EQ(helper->PickKeyColor(MakeFrame(turned, Noise(64 * 48 * 3 / 2, 1)).get(), 1, 1, &key), err::ok);
    EXPECT_EQ(seen.width, 48);
    EXPECT_EQ(seen.height, 64);
    EXPECT_EQ(seen.x, 47);
    EXPECT_EQ(seen.y, 63);
}

TEST_F(KeyHelper, RefusedArgumentsLeaveTheKey) {
    Seen seen;
    Capture(&seen);
    auto helper = MakeHelper();
    auto frame = MakeFrame(Spec(1, 64, 48), Noise(64 * 48 * 3 / 2, 1));
    // Every field starts with a value that Capture doesn't answer with, so any write to the key by
    // a refused call is noticed.
    BackgroundColorKey key{0xAABBCCDD, {4, 5, 6}, 7};
    // Just over 1, just under 0, and NaN. NaN compares false with everything, so a check written
    // as "below 0 or above 1" would let it through.
    for (auto [fx, fy] : {std::pair{1.01f, 0.5f}, std::pair{0.5f, -0.01f}, std::pair{NAN, 0.5f}}) {
        EXPECT_EQ(static_cast<uint32_t>(helper->PickKeyColor(frame.get(), fx, fy, &key)), 0x80000003u);
        EXPECT_EQ(key.settings, 0xAABBCCDDu);
        EXPECT_EQ(key.marker, 7);
    }
    EXPECT_EQ(static_cast<uint32_t>(helper->DetectKeyColor(nullptr, &key)), 0x80000003u);
    EXPECT_EQ(static_cast<uint32_t>(helper->DetectKeyColor(frame.get(), nullptr)), 0x80000003u);
    // RGBA32 is no source of a key: only the marker byte changes.
    auto rgba = MakeFrame(Spec(9, 16, 16), Noise(16 * 16 * 4, 1));
    EXPECT_EQ(static_cast<uint32_t>(helper->DetectKeyColorStrict(rgba.get(), &key)), 0x80000001u);
    EXPECT_EQ(key.settings, 0xAABBCCDDu);
    EXPECT_EQ(key.colour[0], 4);
    EXPECT_EQ(key.marker, 255);
}

TEST_F(KeyHelper, PlanarPictureIsPaddedToSixteenWithZeros) {
    Seen seen;
    Capture(&seen);
    auto helper = MakeHelper();
    // S is the BGR24 row length, 40 * 3 = 120 bytes, already a multiple of 4 and so without
    // padding.
    const int32_t w = 40, h = 30, S = 120;
    const auto bgr = Noise(S * h, 5);
    BackgroundColorKey key;
    ASSERT_EQ(helper->DetectKeyColor(MakeFrame(Spec(5, w, h), bgr).get(), &key), err::ok);
    // Both sides round up to a multiple of 16: 40 to 48 and 30 to 32.
    ASSERT_EQ(seen.width, 48);
    ASSERT_EQ(seen.height, 32);
    EXPECT_EQ(seen.format, static_cast<int32_t>(ns_util::VIDEOFMT_RGB_PLANAR));
    for (int p = 0; p < 3; ++p) {
        for (int r = 0; r < 32; ++r) {
            for (int c = 0; c < 48; ++c) {
                const uint8_t got = seen.planes[size_t(p) * 48 * 32 + r * 48 + c];
                // Plane 0 is red, which is byte 2 of a BGR pixel, hence 2 - p. For plane 0, row 1,
                // column 2 the source byte is 120 + 6 + 2 = 128. Beyond column 39 or row 29 the
                // padding must be zero.
                const uint8_t want = (r < h && c < w) ? bgr[r * S + 3 * c + (2 - p)] : 0;
                ASSERT_EQ(got, want) << p << " " << r << " " << c;
            }
        }
    }
}

// Draws a noisy green backdrop with an ellipse standing for a person: centre (160, 120), half axes
// 45 and 70, cut off by the lower edge. The seed is fixed, so each run gets the same picture. It
// is printed as hex, in BGR order.
const char* kGreenScreen = R"PY(
import sys, numpy as np
w, h = 320, 180
rng = np.random.default_rng(4)
img = np.zeros((h, w, 3), np.float64)
img[:] = (60, 190, 30)  # B, G, R of the key (30, 190, 60)
img += rng.normal(0, 2, img.shape)
yy, xx = np.mgrid[0:h, 0:w]
person = ((xx - 160) / 45.0) ** 2 + ((yy - 120) / 70.0) ** 2 < 1
img[person] = (90, 120, 200)
sys.stdout.write(np.clip(img, 0, 255).astype(np.uint8).tobytes().hex())
)PY";

TEST_F(KeyHelper, RealExtractionFindsTheGreenScreensKey) {
    vpp().Uninstall();  // the library itself
    const auto r = test_support::run_python(kGreenScreen);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> bgr(r.out.size() / 2);
    for (size_t i = 0; i < bgr.size(); ++i) {
        // Two hex digits make one byte.
        bgr[i] = static_cast<uint8_t>(std::stoi(r.out.substr(2 * i, 2), nullptr, 16));
    }
    auto frame = MakeFrame(Spec(5, 320, 180), bgr);
    auto helper = MakeHelper();
    BackgroundColorKey detected, picked;
    const ErrorCode d = helper->DetectKeyColor(frame.get(), &detected);
    // 0.05 of 320 x 180 is the point (16, 9), well inside the backdrop and away from the ellipse.
    const ErrorCode p = helper->PickKeyColor(frame.get(), 0.05f, 0.05f, &picked);
    ASSERT_EQ(d, err::ok);
    ASSERT_EQ(p, err::ok);
    for (const BackgroundColorKey* k : {&detected, &picked}) {
        // The key is in R, G, B order while the picture is in B, G, R. Red and blue differ by 30,
        // more than the margin of 24, so an exact key with those two swapped would fail.
        EXPECT_NEAR(k->colour[0], 30, 24);
        EXPECT_NEAR(k->colour[1], 190, 24);
        EXPECT_NEAR(k->colour[2], 60, 24);
    }
}

}  // namespace
