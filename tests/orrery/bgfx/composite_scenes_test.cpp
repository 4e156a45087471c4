// Whole background scenes on the real library, over the green-screen fixture
// (a numpy person in front of a noisy key colour, 320 x 180, its true mask):
// the gamer, the eraser and displacer agents and the virtual-background
// gamer's scenes cut the person out and put a background behind it. What
// each output must show, against references made outside our code:
// - the person (the true mask eroded by 4 px): ffmpeg's studio-range I420 of
//   the camera, PSNR at least 35 dB;
// - the background (outside the mask dilated by 4 px): a colour as ffmpeg's
//   color source converts it (35 dB), ffmpeg's scaled mandelbrot (30 dB), or,
//   for a blur, the camera's own background with at most half its Laplacian
//   variance (OpenCV);
// - cut-outs and alpha-keeping stages: an alpha plane whose "above 127"
//   matches the true mask at IoU 0.95 or better;
// - placement: outside the target rectangle the background alone, inside it
//   the person halved (2 x 2 means of the camera).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_displacer_agent.h"
#include "orrery/orrery/source/bgfx/bg_eraser_agent.h"
#include "orrery/orrery/source/bgfx/bg_gamer.h"
#include "orrery/orrery/source/bgfx/vb_gamer.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/bgfx/green_screen_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using bg_test::Bytes;
using bg_test::GreenScreen;
namespace gdi = compat::win::gdi;

constexpr int32_t kW = 320, kH = 180;
constexpr int32_t kI420 = 1, kI420A = 13;

// stdin: the output's luma (w x h), the camera's luma, the "outside" mask;
// prints the Laplacian variance of both over the mask (OpenCV).
const char* const kLaplacian = R"(
import sys, numpy as np, cv2
w, h = int(sys.argv[1]), int(sys.argv[2])
d = np.frombuffer(sys.stdin.buffer.read(), np.uint8)
out = d[:w * h].reshape(h, w); cam = d[w * h:2 * w * h].reshape(h, w)
outside = d[2 * w * h:].reshape(h, w) == 255
print(cv2.Laplacian(out, cv2.CV_64F)[outside].var(), cv2.Laplacian(cam, cv2.CV_64F)[outside].var())
)";

// A delivered frame: its I420 picture cut to kW x kH (whatever rows pad its
// planes) and, for format 13, its alpha plane likewise.
struct Picture {
    int32_t format = 0;
    Bytes i420, alpha;
};

Picture Take(IContainer* frame) {
    Picture p;
    p.format = GetFrameFormatValue(frame);
    const OrrerySize size = GetFrameSize(frame);
    const uint8_t* data = GetFrameData(frame);
    if (size.width != kW || size.height < kH || data == nullptr) return p;
    const size_t area = size_t(size.width) * size.height;
    p.i420.resize(size_t{kW} * kH * 3 / 2);
    std::memcpy(p.i420.data(), data, size_t{kW} * kH);
    for (int32_t plane = 0; plane < 2; ++plane) {
        const uint8_t* from = data + area + plane * area / 4;
        uint8_t* to = p.i420.data() + size_t{kW} * kH + plane * size_t{kW} * kH / 4;
        for (int32_t y = 0; y < kH / 2; ++y) std::memcpy(to + y * (kW / 2), from + y * (size.width / 2), kW / 2);
    }
    if (p.format == kI420A) p.alpha.assign(data + area * 3 / 2, data + area * 3 / 2 + size_t{kW} * kH);
    return p;
}

double IoU(const Bytes& alpha, const Bytes& truth) {
    if (alpha.size() != truth.size()) return 0.0;
    size_t both = 0, either = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        const bool ours = alpha[i] > 127, real = truth[i] != 0;
        both += ours && real;
        either += ours || real;
    }
    const double iou = either == 0 ? 0.0 : static_cast<double>(both) / static_cast<double>(either);
    testing::Test::RecordProperty("iou", std::to_string(iou));
    return iou;
}

// A 32-bit DIB section whose alpha is the mask (the image-mask eraser's input).
gdi::hbitmap MaskBitmap(const Bytes& mask) {
    gdi::bitmap_info info;
    info.header.width = kW;
    info.header.height = -kH;
    info.header.bit_count = 32;
    void* pixels = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, 0, &pixels);
    if (bitmap == nullptr || pixels == nullptr) return bitmap;
    auto* p = static_cast<uint8_t*>(pixels);
    for (size_t i = 0; i < mask.size(); ++i) {
        p[i * 4] = p[i * 4 + 1] = p[i * 4 + 2] = 128;
        p[i * 4 + 3] = mask[i];
    }
    return bitmap;
}

class CompositeScenes : public bg_test::ElementTest {
protected:
    void SetUp() override {
        bg_test::ElementTest::SetUp();
        vpp().Uninstall();  // the library itself
        fixture = &GreenScreen::Get(kW, kH);
        ASSERT_FALSE(fixture->folder.empty()) << "the fixture could not be made";
        camera = fixture->Read("camera_tv.yuv");
        truth = fixture->Read("truth.gray");
        inner = fixture->Read("inner.gray");
        outer = fixture->Read("outer.gray");
        mandelbrot = fixture->Read("background_tv.yuv");
    }
    void TearDown() override {
        if (output) output->Disconnect();
        output.reset();
        bg_test::ElementTest::TearDown();
    }

    // Wires the element's pins to the sink.
    void Wire(IKplUnknown* element) {
        if (output) output->Disconnect();
        ASSERT_EQ(element->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(element->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    // A few camera frames (I420) through the element: the last one delivered.
    Picture Run(int32_t frames = 3) {
        const size_t before = sink->count();
        for (int32_t i = 0; i < frames; ++i) EXPECT_EQ(input->Receive(fixture->Camera(kI420).get()), err::ok);
        if (sink->count() == before) return {};
        return Take(sink->frames().back().get());
    }

    // The PSNRs are recorded in the test's report (person_N, behind_N).
    double Person(const Picture& p) {
        const double v = bg_test::RegionPsnr(p.i420.data(), kW, kH, camera, inner, kW, kH);
        RecordProperty("person_" + std::to_string(++checks_), std::to_string(v));
        return v;
    }
    double Behind(const Picture& p, const Bytes& reference) {
        const double v = bg_test::RegionPsnr(p.i420.data(), kW, kH, reference, outer, kW, kH);
        RecordProperty("behind_" + std::to_string(++checks_), std::to_string(v));
        return v;
    }
    // The key-coloured background made soft: OpenCV's Laplacian variance of
    // the output over the background, against the camera's.
    void ExpectBlurredBackground(const Picture& p) {
        test_support::run_options options;
        options.capture_err = true;
        options.input.assign(p.i420.begin(), p.i420.begin() + kW * kH);
        options.input.append(camera.begin(), camera.begin() + kW * kH);
        options.input.append(outer.begin(), outer.end());
        const auto r = test_support::run_python(kLaplacian, {std::to_string(kW), std::to_string(kH)}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        double blurred = 0, sharp = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf %lf", &blurred, &sharp), 2) << r.out;
        RecordProperty("laplacian", std::to_string(blurred) + " / " + std::to_string(sharp));
        EXPECT_GT(sharp, 0.0);
        EXPECT_LE(blurred, sharp / 2) << "the background is not softened";
    }
    // A 2 x 2 BGRA background colour as ffmpeg's color source gives it.
    static Bytes Colour(const char* hex) {
        return bg_test::LavfiPicture(std::string("color=c=") + hex + ":size=" + std::to_string(kW) + "x" +
                                         std::to_string(kH),
                                     kW, kH, "yuv420p");
    }
    static BackgroundSetting ColourSetting(uint8_t r, uint8_t g, uint8_t b) {
        BackgroundSetting s;
        s.kind = 0;
        s.colour.r = r;
        s.colour.g = g;
        s.colour.b = b;
        return s;
    }

    const GreenScreen* fixture = nullptr;
    Bytes camera, truth, inner, outer, mandelbrot;
    com_ptr<IVideoOutput> output;
    int32_t checks_ = 0;
};

// The gamer over the colour-key eraser (key detected on the frames): the
// cut-out, a colour, a background video, a blur, and a colour kept with the
// person's alpha.
TEST_F(CompositeScenes, GamerCutsOutThePersonAndPutsEachBackgroundBehind) {
    VideoBackgroundEraserSetting setting;  // kind 0, no key: detected
    CreateArgs args;
    args.pointers[0] = &setting;
    com_ptr<IVideoBackgroundGamer> gamer;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundGamer, args, IID_IVideoBackgroundGamer,
                                                   gamer.put_void()),
              err::ok);
    Wire(gamer.get());

    const Picture cut = Run();
    ASSERT_EQ(cut.format, kI420A);
    EXPECT_GE(IoU(cut.alpha, truth), 0.95);
    EXPECT_GE(Person(cut), 35.0);

    const Bytes blue = Colour("0x2828C8");  // R 40, G 40, B 200
    const BackgroundSetting colour = ColourSetting(40, 40, 200);
    ASSERT_EQ(gamer->SetBackground(&colour), err::ok);
    const Picture on_colour = Run();
    ASSERT_EQ(on_colour.format, kI420);
    EXPECT_GE(Person(on_colour), 35.0);
    EXPECT_GE(Behind(on_colour, blue), 35.0);

    com_ptr<IVideoInput> background;
    ASSERT_EQ(gamer->GetBackgroundInput(background.put()), err::ok);
    ASSERT_EQ(background->Receive(fixture->Background().get()), err::ok);
    const Picture on_video = Run();
    ASSERT_EQ(on_video.format, kI420);
    EXPECT_GE(Person(on_video), 35.0);
    EXPECT_GE(Behind(on_video, mandelbrot), 30.0);

    BackgroundSetting blur;
    blur.kind = 2;
    ASSERT_EQ(gamer->SetBackground(&blur), err::ok);
    const Picture blurred = Run();
    ASSERT_EQ(blurred.format, kI420);
    EXPECT_GE(Person(blurred), 35.0);
    ExpectBlurredBackground(blurred);

    ASSERT_EQ(gamer->SetKeepAlpha(true), err::ok);
    const Picture kept_blur = Run();
    ASSERT_EQ(kept_blur.format, kI420A);
    EXPECT_GE(IoU(kept_blur.alpha, truth), 0.95);
    ExpectBlurredBackground(kept_blur);
    ASSERT_EQ(gamer->SetBackground(&colour), err::ok);
    const Picture kept = Run();
    ASSERT_EQ(kept.format, kI420A);
    EXPECT_GE(IoU(kept.alpha, truth), 0.95);
    EXPECT_GE(Person(kept), 35.0);
    EXPECT_GE(Behind(kept, blue), 35.0);
}

// The eraser agent: the colour-key stage's cut-out, then, after a reset to
// the image-mask stage with the true mask as a bitmap, exactly that mask.
TEST_F(CompositeScenes, EraserAgentCutsOutByKeyThenByTheGivenMask) {
    VideoBackgroundEraserSetting setting;
    CreateArgs args;
    args.pointers[0] = &setting;
    com_ptr<IVideoBackgroundEraser> agent;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundEraserAgent, args,
                                                   IID_IVideoBackgroundEraser, agent.put_void()),
              err::ok);
    Wire(agent.get());
    const Picture by_key = Run();
    ASSERT_EQ(by_key.format, kI420A);
    EXPECT_GE(IoU(by_key.alpha, truth), 0.95);
    EXPECT_GE(Person(by_key), 35.0);

    // A mask that is not the screen's: the left half of the picture.
    Bytes left(truth.size(), 0);
    for (int32_t y = 0; y < kH; ++y) std::memset(&left[size_t(y) * kW], 255, kW / 2);
    VideoBackgroundEraserSetting by_mask;
    by_mask.kind = VideoBackgroundEraserSetting::kFixedMask;
    by_mask.bitmap = MaskBitmap(left);
    ASSERT_NE(by_mask.bitmap, nullptr);
    ASSERT_EQ(agent->Reset(&by_mask), err::ok);
    gdi::delete_object(by_mask.bitmap);
    const Picture masked = Run();
    ASSERT_EQ(masked.format, kI420A);
    EXPECT_EQ(masked.alpha, left) << "the given mask, pixel for pixel";
    const Bytes all(truth.size(), 255);
    EXPECT_EQ(bg_test::RegionPsnr(masked.i420.data(), kW, kH, camera, all, kW, kH), 99.0) << "the camera untouched";
}

// The displacer agent over the colour-key eraser with the mandelbrot fed to
// its background input: placed over the whole frame the person stands in
// front of the background; placed in the lower right quarter the person is
// halved there and the rest is the background alone.
TEST_F(CompositeScenes, DisplacerPlacesThePersonOnTheBackground) {
    VideoBackgroundEraserSetting setting;
    CreateArgs args;
    args.pointers[0] = &setting;
    com_ptr<IVideoBackgroundDisplacer> displacer;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundDisplacerAgent, args,
                                                   IID_IVideoBackgroundDisplacer, displacer.put_void()),
              err::ok);
    Wire(displacer.get());
    com_ptr<IVideoInput> background;
    ASSERT_EQ(displacer->GetBackgroundInput(background.put()), err::ok);
    ASSERT_EQ(background->Receive(fixture->Background().get()), err::ok);

    ASSERT_EQ(displacer->SetTargetRect(OrreryRect{0, 0, kW, kH}), err::ok);
    const Picture whole = Run();
    ASSERT_EQ(whole.format, kI420);
    EXPECT_GE(Person(whole), 35.0);
    EXPECT_GE(Behind(whole, mandelbrot), 30.0);

    ASSERT_EQ(displacer->SetTargetRect(OrreryRect{kW / 2, kH / 2, kW / 2, kH / 2}), err::ok);
    const Picture quarter = Run();
    ASSERT_EQ(quarter.format, kI420);
    // Outside the rectangle: the background.
    Bytes outside(truth.size(), 0), halved_person(truth.size(), 0);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) outside[size_t(y) * kW + x] = (x < kW / 2 || y < kH / 2) ? 255 : 0;
    const double around = bg_test::RegionPsnr(quarter.i420.data(), kW, kH, mandelbrot, outside, kW, kH);
    RecordProperty("around_quarter", std::to_string(around));
    EXPECT_GE(around, 30.0);
    // Inside: the camera's 2 x 2 means where all four pixels are person.
    Bytes reference = mandelbrot;
    const size_t area = size_t{kW} * kH;
    for (int32_t y = 0; y < kH / 2; ++y) {
        for (int32_t x = 0; x < kW / 2; ++x) {
            int sum = 0;
            bool person = true;
            for (int32_t k = 0; k < 4; ++k) {
                const size_t i = size_t(2 * y + k / 2) * kW + 2 * x + k % 2;
                sum += camera[i];
                person = person && inner[i] == 255;
            }
            const size_t at = size_t(kH / 2 + y) * kW + kW / 2 + x;
            reference[at] = static_cast<uint8_t>((sum + 2) / 4);
            halved_person[at] = person ? 255 : 0;
        }
    }
    for (int32_t plane = 0; plane < 2; ++plane) {
        const uint8_t* from = camera.data() + area + plane * area / 4;
        uint8_t* to = reference.data() + area + plane * area / 4;
        for (int32_t y = 0; y < kH / 4; ++y) {
            for (int32_t x = 0; x < kW / 4; ++x) {
                const int32_t cw = kW / 2;
                const int sum = from[(2 * y) * cw + 2 * x] + from[(2 * y) * cw + 2 * x + 1] +
                                from[(2 * y + 1) * cw + 2 * x] + from[(2 * y + 1) * cw + 2 * x + 1];
                to[(kH / 4 + y) * cw + kW / 4 + x] = static_cast<uint8_t>((sum + 2) / 4);
            }
        }
    }
    const double in_quarter = bg_test::RegionPsnr(quarter.i420.data(), kW, kH, reference, halved_person, kW, kH);
    RecordProperty("person_in_quarter", std::to_string(in_quarter));
    EXPECT_GE(in_quarter, 30.0);
}

// The virtual-background gamer's scenes: the erase scene (cut-out, a colour
// with the alpha kept, the alpha-keeping blur), the classic scene over the
// image-mask eraser (the background exactly where the mask says), and the
// displace scene fed a background video.
TEST_F(CompositeScenes, VirtualBackgroundGamerScenes) {
    VirtualBackgroundGamerSetting setting;
    setting.scene_kind = 2;  // erase
    setting.background.kind = 4;
    CreateArgs args;
    args.pointers[0] = &setting;
    com_ptr<IVirtualBackgroundGamer> gamer;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VirtualBackgroundGamer, args,
                                                   IID_IVirtualBackgroundGamer, gamer.put_void()),
              err::ok);
    Wire(gamer.get());
    const Picture cut = Run();
    ASSERT_EQ(cut.format, kI420A);
    EXPECT_GE(IoU(cut.alpha, truth), 0.95);
    EXPECT_GE(Person(cut), 35.0);

    const Bytes blue = Colour("0x2828C8");
    const BackgroundSetting colour = ColourSetting(40, 40, 200);
    ASSERT_EQ(gamer->SetBackground(&colour), err::ok);
    const Picture kept = Run();
    ASSERT_EQ(kept.format, kI420A);
    EXPECT_GE(IoU(kept.alpha, truth), 0.95);
    EXPECT_GE(Person(kept), 35.0);
    EXPECT_GE(Behind(kept, blue), 35.0);

    BackgroundSetting blur;
    blur.kind = 3;
    ASSERT_EQ(gamer->SetBackground(&blur), err::ok);
    const Picture blurred = Run();
    ASSERT_EQ(blurred.format, kI420A);
    EXPECT_GE(IoU(blurred.alpha, truth), 0.95);
    EXPECT_GE(Person(blurred), 35.0);
    ExpectBlurredBackground(blurred);

    // Classic over the image-mask eraser given the true mask.
    VirtualBackgroundGamerSetting classic;
    classic.scene_kind = 0;
    classic.background = ColourSetting(40, 40, 200);
    classic.eraser.kind = VirtualBackgroundEraserSetting::kImageMask;
    classic.eraser.mask = MaskBitmap(truth);
    ASSERT_NE(classic.eraser.mask, nullptr);
    ASSERT_EQ(gamer->Reset(&classic), err::ok);
    gdi::delete_object(classic.eraser.mask);
    const Picture masked = Run();
    ASSERT_EQ(masked.format, kI420);
    EXPECT_GE(Person(masked), 35.0);
    EXPECT_GE(Behind(masked, blue), 35.0);

    // Displace, the person in the right half, a background video.
    VirtualBackgroundGamerSetting displace;
    displace.scene_kind = 1;
    displace.background.kind = 2;
    ASSERT_EQ(gamer->Reset(&displace), err::ok);
    com_ptr<IVideoInput> background;
    ASSERT_EQ(gamer->GetBackgroundInput(background.put()), err::ok);
    ASSERT_EQ(background->Receive(fixture->Background().get()), err::ok);
    ASSERT_EQ(gamer->SetTargetRectRelative(0.0f, 0.0f, 1.0f, 1.0f), err::ok);
    const Picture placed = Run();
    ASSERT_EQ(placed.format, kI420);
    EXPECT_GE(Person(placed), 35.0);
    EXPECT_GE(Behind(placed, mandelbrot), 30.0);
}

}  // namespace
