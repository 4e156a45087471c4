// Background extraction on the real library, over the green-screen fixture
// (numpy scene, ffmpeg layouts, OpenCV masks): the keys the helper finds,
// the extractor's picture against the truth in every camera layout, and the
// extraction eraser's alpha plane against the truth and OpenCV's inRange.
//
// Inside the person (the true mask eroded by 4 px) the result must be the
// camera within PSNR 35 dB, outside it (dilated by 4 px) ffmpeg's scaled
// background within 30 dB. The camera reference is ffmpeg's studio-range
// I420 for YUV layouts, whose pixels the extraction keeps; RGB layouts are
// composed through the extraction's full-range block converter, so their
// reference is ffmpeg's full-range I420. The background picture is converted
// in studio range in both cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "orrery/orrery/source/bgfx/as_background_handler.h"
#include "orrery/orrery/source/bgfx/background_extractor.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_erasers.h"
#include "orrery/orrery/source/bgfx/vb_extractor.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/as_bg_support.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/bgfx/green_screen_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using bg_test::CameraLayout;
using bg_test::GreenScreen;

// Runs one known green-screen scene through the key helper, the extractor, the extraction eraser,
// the AS handler and the virtual-background extractor, and measures the results. The four picture
// tests share one path: set up the element, push three or four camera frames, take the last frame
// the recorder holds and compare it with the fixture's files. Key colour and background are in
// place before the first camera frame where a test sets them. Results may be padded beyond the 320
// x 180 rectangle, so rows are stepped by the result's own width while files and masks use kW and
// kH.
constexpr int32_t kW = 320, kH = 180;
// The fixture's key colour, R G B.
constexpr int kKey[3] = {40, 180, 50};

// stdin: the BGR24 scene (w x h x 3) then an alpha plane; prints the IoU of
// "alpha > 127" with "not the key" by OpenCV's inRange in HSV.
const char* const kInRangeIoU = R"(
import sys, numpy as np, cv2
w, h = int(sys.argv[1]), int(sys.argv[2])
d = np.frombuffer(sys.stdin.buffer.read(), np.uint8)
bgr = d[:w * h * 3].reshape(h, w, 3); alpha = d[w * h * 3:].reshape(h, w)
hsv = cv2.cvtColor(bgr, cv2.COLOR_BGR2HSV)
key = cv2.inRange(hsv, (45, 80, 60), (75, 255, 255)) > 0
person = ~key; ours = alpha > 127
print((person & ours).sum() / max((person | ours).sum(), 1))
)";

// The extractor layout test uses input and sink without wiring them itself, while the tests that
// create their elements by other calls connect an output by hand.
class GreenScreenPixels : public bg_test::ElementTest {
protected:
    void SetUp() override {
        bg_test::ElementTest::SetUp();
        vpp().Uninstall();  // the library itself
    }
    // A gtest ASSERT can't be used in a function that returns a value, so a failure here is only
    // recorded and the caller goes on. That is why the tests repeat the folder check with
    // ASSERT_FALSE, before they read a file.
    const GreenScreen& Fixture() {
        const GreenScreen& f = GreenScreen::Get(kW, kH);
        EXPECT_FALSE(f.folder.empty()) << "the fixture could not be made";
        return f;
    }
    // The layout loop calls this once per layout, so no key found in one camera layout carries
    // over to the next.
    com_ptr<IVideoBackgroundExtractor> MakeExtractor() {
        return Make<IVideoBackgroundExtractor>(FactorySlot::VideoBackgroundExtractor, {},
                                               IID_IVideoBackgroundExtractor);
    }
};

TEST_F(GreenScreenPixels, DetectedAndPickedKeysLieNearTheScreen) {
    const GreenScreen& f = Fixture();
    ASSERT_FALSE(f.folder.empty());
    com_ptr<IVideoBackgroundExtractHelper> helper;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundExtractHelper, {},
                                                   IID_IVideoBackgroundExtractHelper, helper.put_void()),
              err::ok);
    for (int32_t format : {1, 3, 5, 10, 11}) {
        SCOPED_TRACE("format " + std::to_string(format));
        auto camera = f.Camera(format);
        // Declared inside the loop so that a colour left by the previous format can't satisfy the
        // checks of this one.
        BackgroundColorKey detected, strict, picked;
        ASSERT_EQ(helper->DetectKeyColor(camera.get(), &detected), err::ok);
        ASSERT_EQ(helper->DetectKeyColorStrict(camera.get(), &strict), err::ok);
        // A point on the screen, left of the person.
        ASSERT_EQ(helper->PickKeyColor(camera.get(), 0.1f, 0.5f, &picked), err::ok);
        for (const BackgroundColorKey* k : {&detected, &strict, &picked}) {
            // The tolerance is per channel and includes its ends: green 180 accepts 164 to 196,
            // red 40 accepts 24 to 56. It leaves room for the rounding and chroma subsampling of
            // the YUV layouts.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(k->colour[c], kKey[c], 16) << "channel " << c;
        }
    }
    // ffmpeg's test pattern has no screen: the strict request refuses it.
    const auto pattern = bg_test::LavfiPicture("testsrc2", kW, kH, "yuv420p");
    auto frame = bg_test::MakeFrame(bg_test::Spec(1, kW, kH), pattern);
    BackgroundColorKey key;
    // Only the strict call is held to an error here; the test says nothing of what plain detection
    // answers for a picture without a screen.
    EXPECT_EQ(static_cast<uint32_t>(helper->DetectKeyColorStrict(frame.get(), &key)), 0x80000001u);
}

TEST_F(GreenScreenPixels, ExtractorInEveryLayoutKeepsThePersonAndShowsTheBackground) {
    const GreenScreen& f = Fixture();
    ASSERT_FALSE(f.folder.empty());
    // The two masks leave a strip along the true edge, 4 px to either side, that neither figure
    // judges, so blended edge pixels count neither for nor against the extractor.
    const auto inner = f.Read("inner.gray"), outer = f.Read("outer.gray");
    const auto camera_tv = f.Read("camera_tv.yuv"), camera_pc = f.Read("camera_pc.yuv");
    const auto background = f.Read("background_tv.yuv");
    for (const CameraLayout& layout : bg_test::CameraLayouts()) {
        SCOPED_TRACE(std::string("layout ") + layout.file);
        auto extractor = MakeExtractor();
        ASSERT_TRUE(extractor && input);
        ASSERT_EQ(extractor->SetKeyColor(nullptr), err::ok);  // detected from the first frame
        com_ptr<IVideoInput> background_input;
        ASSERT_EQ(extractor->GetBackgroundInput(background_input.put()), err::ok);
        // The background goes in ahead of the camera, so the first camera frame already has a
        // picture to be composed with.
        ASSERT_EQ(background_input->Receive(f.Background().get()), err::ok);
        com_ptr<IContainer> camera;
        // Four frames are sent but only the last result is measured. The variable outlives the
        // loop because the last camera frame is compared by address with the result, to tell a
        // composed frame from one handed straight through.
        for (int i = 0; i < 4; ++i) {
            camera = f.Camera(layout.format);
            ASSERT_EQ(input->Receive(camera.get()), err::ok);
        }
        IContainer* out = sink->frames().back().get();
        // For this format the result must be the very same object as the camera frame. Nothing was
        // composed, so the size and PSNR checks below don't apply.
        if (layout.format == 9) {
            EXPECT_EQ(out, camera.get()) << "RGBA32 passes unchanged";
            continue;
        }
        ASSERT_NE(out, camera.get()) << "the camera frame passed through";
        ASSERT_EQ(GetFrameFormatValue(out), 1);
        // 180 rows are padded to 192, which is 12 blocks of 16, while 320 is already 20 blocks.
        // The chroma planes therefore start after 320 x 192 luma bytes, not after 320 x 180, and
        // RegionPsnr needs the padded size to find them.
        const OrrerySize size = GetFrameSize(out);
        ASSERT_EQ(size.width, 320);
        ASSERT_EQ(size.height, 192);
        const uint8_t* picture = GetFrameData(out);
        const double person =
            bg_test::RegionPsnr(picture, size.width, size.height, layout.rgb ? camera_pc : camera_tv, inner, kW, kH);
        const double screen = bg_test::RegionPsnr(picture, size.width, size.height, background, outer, kW, kH);
        RecordProperty(std::string("psnr_") + layout.file, std::to_string(person) + " / " + std::to_string(screen));
        // With a peak of 255, 35 dB means a mean squared error of about 20.6, or roughly 4.5
        // levels per sample. The 30 dB asked of the background allows about 65, or roughly 8
        // levels.
        EXPECT_GE(person, 35.0);
        EXPECT_GE(screen, 30.0);
    }
}

TEST_F(GreenScreenPixels, EraserAlphaMatchesTheTruthAndInRangeInEveryLayout) {
    const GreenScreen& f = Fixture();
    ASSERT_FALSE(f.folder.empty());
    const auto truth = f.Read("truth.gray");
    const auto bgr = f.Read("scene.bgr24");
    for (const CameraLayout& layout : bg_test::CameraLayouts()) {
        if (layout.format == 9) continue;  // no camera layout of the eraser
        SCOPED_TRACE(std::string("layout ") + layout.file);
        com_ptr<IKplUnknown> eraser;
        ASSERT_EQ(CreateVideoBackgroundEraser(nullptr, eraser.put()), err::ok);
        com_ptr<IVideoInput> in;
        com_ptr<IVideoOutput> output;
        ASSERT_EQ(eraser->QueryInterface(IID_IVideoInput, in.put_void()), err::ok);
        ASSERT_EQ(eraser->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        // A new recorder for each layout keeps the count below exact: three frames in, three
        // results out.
        auto frames = element_test::recording_input::make();
        ASSERT_EQ(output->Connect(frames.get()), err::ok);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(in->Receive(f.Camera(layout.format).get()), err::ok);
        output->Disconnect();
        ASSERT_EQ(frames->count(), 3u);
        IContainer* out = frames->frames().back().get();
        // Format 13 is read here as I420 followed by a full-size alpha plane. Luma takes w x h
        // bytes and the two chroma planes a quarter each, so alpha starts at w x h x 3/2; for a
        // 320 x 192 frame that is 61440 + 2 x 15360 = 92160.
        ASSERT_EQ(GetFrameFormatValue(out), 13);
        const OrrerySize size = GetFrameSize(out);
        const uint8_t* alpha = GetFrameData(out) + size_t(size.width) * size.height * 3 / 2;
        std::vector<uint8_t> plane(size_t{kW} * kH);
        size_t both = 0, either = 0;
        // Copies the visible rectangle into a tight plane, reading with the frame's stride and
        // writing with kW. The script reshapes its input to exactly h x w, so padding bytes would
        // shift the rows.
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                const uint8_t a = alpha[size_t(y) * size.width + x];
                plane[size_t(y) * kW + x] = a;
                const bool ours = a > 127, real = truth[size_t(y) * kW + x] != 0;
                // Intersection over union punishes missed and surplus pixels alike. If the truth
                // has 1000 pixels and ours has 1000 with 970 in common, the result is 970 / 1030 =
                // 0.94, which fails the 0.95 limit. Two empty masks would give 0 / 0, a NaN, which
                // fails as well.
                both += ours && real;
                either += ours || real;
            }
        }
        const double iou = static_cast<double>(both) / static_cast<double>(either);
        test_support::run_options options;
        options.capture_err = true;
        // The order is fixed by the script, which cuts its input at w x h x 3: first 172800 bytes
        // of scene, then 57600 bytes of alpha.
        options.input.assign(bgr.begin(), bgr.end());
        options.input.append(plane.begin(), plane.end());
        const auto check =
            test_support::run_python(kInRangeIoU, {std::to_string(kW), std::to_string(kH)}, options);
        // Has to stop the test before std::stod below, which throws when a failed script has
        // printed no number.
        ASSERT_EQ(check.status, 0) << check.err;
        RecordProperty(std::string("iou_") + layout.file, std::to_string(iou) + " / " + check.out);
        EXPECT_GE(iou, 0.95);
        // The limit is lower than against the truth because inRange is itself an estimate. The key
        // colour 40, 180, 50 has an OpenCV hue of about 62, within the script's 45 to 75.
        EXPECT_GE(std::stod(check.out), 0.9);
    }
}

// The AS handler's extraction engine: the person from an I420 green screen
// in front of the shared screen (ffmpeg's testsrc2 at 720p, I420), the
// region the camera's size; the mask record's plane against the truth.
TEST_F(GreenScreenPixels, ASHandlerPutsThePersonInFrontOfTheSharedScreen) {
    const GreenScreen& f = Fixture();
    ASSERT_FALSE(f.folder.empty());
    constexpr int32_t kAsW = 1280, kAsH = 720;
    // The offsets are even so that they halve exactly for the chroma planes, to 32 and 16. An odd
    // offset would put the expected chroma half a sample off.
    const OrreryRect region{64, 32, kW, kH};
    const auto screen = bg_test::LavfiPicture("testsrc2", kAsW, kAsH, "yuv420p");
    // Guards the copies below, which index this buffer by the full 1280 x 720 layout.
    ASSERT_EQ(screen.size(), size_t{kAsW} * kAsH * 3 / 2);
    // The screen's pixels under the region, tightly packed.
    std::vector<uint8_t> shown(size_t{kW} * kH * 3 / 2);
    // The first row is taken from byte 32 x 1280 + 64 = 41024 of the screen's luma.
    for (int32_t y = 0; y < kH; ++y) {
        std::memcpy(&shown[size_t(y) * kW], &screen[size_t(region.y + y) * kAsW + region.x], kW);
    }
    const size_t as_area = size_t{kAsW} * kAsH, area = size_t{kW} * kH;
    // Pass 0 copies U and pass 1 copies V, each a quarter of the luma area. V starts at 921600 +
    // 230400 = 1152000 in the screen and at 57600 + 14400 = 72000 in the cut-out; its first row is
    // read 16 x 640 + 32 = 10272 bytes further on.
    for (int32_t p = 0; p < 2; ++p) {
        const uint8_t* from = screen.data() + as_area + p * as_area / 4;
        uint8_t* to = shown.data() + area + p * area / 4;
        for (int32_t y = 0; y < kH / 2; ++y) {
            std::memcpy(to + size_t(y) * (kW / 2), from + size_t(region.y / 2 + y) * (kAsW / 2) + region.x / 2,
                        kW / 2);
        }
    }

    com_ptr<IVirtualASBackgroundHandler> handler;
    CreateArgs args;  // engine 0: the extraction
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VirtualASBackgroundHandler, args,
                                                   IID_IVirtualASBackgroundHandler, handler.put_void()),
              err::ok);
    com_ptr<IASInput> as_in;
    com_ptr<IVideoInput> video_in;
    com_ptr<IVideoOutput> video_out;
    ASSERT_EQ(handler.query(IID_IASInput, as_in), err::ok);
    ASSERT_EQ(handler.query(IID_IVideoInput, video_in), err::ok);
    ASSERT_EQ(handler.query(IID_IVideoOutput, video_out), err::ok);
    // The handler is created directly from the factory, so the test connects the shared sink
    // itself.
    ASSERT_EQ(video_out->Connect(sink.get()), err::ok);
    auto as = asbg_test::MakeASFrame(screen, kAsW, kAsH, 9);
    as->LockStore();
    // The shared screen, the region and the request to detect the key all precede the camera, so
    // the four camera frames meet the same settings.
    ASSERT_EQ(as_in->ReceiveASData(as.get()), err::ok);
    ASSERT_EQ(handler->SetRegion(&region), err::ok);
    ASSERT_EQ(handler->SetKeyColor(nullptr), err::ok);
    com_ptr<IContainer> camera;
    for (int i = 0; i < 4; ++i) {
        camera = f.Camera(1);
        ASSERT_EQ(video_in->Receive(camera.get()), err::ok);
    }
    video_out->Disconnect();
    IContainer* out = sink->frames().back().get();
    ASSERT_NE(out, camera.get()) << "the camera frame passed through";
    const OrrerySize size = GetFrameSize(out);
    // The result has the camera's padded size, not the 1280 x 720 of the shared screen.
    ASSERT_EQ(size.width, 320);
    ASSERT_EQ(size.height, 192);
    const double person =
        bg_test::RegionPsnr(GetFrameData(out), size.width, size.height, f.Read("camera_tv.yuv"), f.Read("inner.gray"),
                            kW, kH);
    // Compared with the cut-out rather than the whole screen, so a region taken from the wrong
    // place lowers this figure.
    const double behind =
        bg_test::RegionPsnr(GetFrameData(out), size.width, size.height, shown, f.Read("outer.gray"), kW, kH);
    RecordProperty("psnr", std::to_string(person) + " / " + std::to_string(behind));
    EXPECT_GE(person, 35.0);
    EXPECT_GE(behind, 30.0);

    const auto record = asbg_test::ItemBytes(out, key::mask_record);
    // The mask starts 80 bytes into the record and is tightly packed, without the picture's
    // padding to 192 rows: 80 + 57600 = 57680 bytes. Pixel (x, y) is at 80 + y x 320 + x, so one
    // index can walk the record and the truth together.
    ASSERT_EQ(record.size(), 80 + area);
    const auto truth = f.Read("truth.gray");
    size_t both = 0, either = 0;
    for (size_t i = 0; i < area; ++i) {
        const bool ours = record[80 + i] > 127, real = truth[i] != 0;
        both += ours && real;
        either += ours || real;
    }
    const double iou = static_cast<double>(both) / static_cast<double>(either);
    RecordProperty("mask_iou", std::to_string(iou));
    EXPECT_GE(iou, 0.95);
}

// The virtual-background extractor (the gamers' classic scene) on the same
// fixture: key detected, the mandelbrot as its background image, NV12 and
// bottom-up RGB24 cameras.
TEST_F(GreenScreenPixels, VirtualBackgroundExtractorMeetsTheSameGoals) {
    const GreenScreen& f = Fixture();
    ASSERT_FALSE(f.folder.empty());
    const auto inner = f.Read("inner.gray"), outer = f.Read("outer.gray");
    const auto background = f.Read("background_tv.yuv");
    // Each camera format travels with its own reference: the NV12 pixels are kept in studio range,
    // while the RGB24 camera is judged against the full-range conversion.
    for (const auto& [format, reference] : {std::pair{11, "camera_tv.yuv"}, std::pair{8, "camera_pc.yuv"}}) {
        SCOPED_TRACE("format " + std::to_string(format));
        com_ptr<IVirtualBackgroundExtractor> extractor;
        ASSERT_EQ(CreateVirtualBackgroundExtractor(nullptr, 0, extractor.put()), err::ok);
        com_ptr<IVideoInput> in;
        com_ptr<IVideoOutput> output;
        ASSERT_EQ(extractor.query(IID_IVideoInput, in), err::ok);
        ASSERT_EQ(extractor.query(IID_IVideoOutput, output), err::ok);
        auto frames = element_test::recording_input::make();
        ASSERT_EQ(output->Connect(frames.get()), err::ok);
        // The image is handed over directly, without a separate background input as on the other
        // extractor.
        ASSERT_EQ(extractor->SetBackgroundImage(f.Background().get()), err::ok);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(in->Receive(f.Camera(format).get()), err::ok);
        output->Disconnect();
        // One result is required per camera frame, which also makes sure there is a last frame to
        // read.
        ASSERT_EQ(frames->count(), 4u);
        IContainer* out = frames->frames().back().get();
        const OrrerySize size = GetFrameSize(out);
        ASSERT_EQ(size.height, 192);
        const uint8_t* picture = GetFrameData(out);
        EXPECT_GE(bg_test::RegionPsnr(picture, size.width, size.height, f.Read(reference), inner, kW, kH), 35.0);
        EXPECT_GE(bg_test::RegionPsnr(picture, size.width, size.height, background, outer, kW, kH), 30.0);
    }
}

}  // namespace
