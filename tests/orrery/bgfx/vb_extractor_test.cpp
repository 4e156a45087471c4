// The virtual-background extractor and the extract calculator over the
// recording video-processing double (the library's keying stages are not all
// built, so algorithm 14 is answered by the double): frames dropped until a
// background is set, the padded geometry, RGBA32 dropped and BGRA32 with
// range 0, a bottom-up BGR24 frame read from its last row, the key given or
// detected once, an NV12 background converted to I420 planes, the OpenCL
// switch retried; the calculator's first call, its newest frame and its
// pass-through.
#include <gtest/gtest.h>

#include <cstring>

#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/vb_extract_calculator.h"
#include "orrery/orrery/source/bgfx/vb_extractor.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/vproc/video_vmk_process.h"
#include "tests/orrery/bgfx/as_bg_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using bg_test::MakeFrame;
using bg_test::Noise;
using bg_test::PictureLength;
using bg_test::Spec;
using element_test::recording_input;
using lum_test::RecordingVpp;
using ns_util::rvcVppPicDesc;

// Sends frames through the virtual-background extractor and the extract calculator while a
// recording double stands in for the video library. The tests compare three things: the code
// Receive answers, the frames at the sink, and the parameters and picture descriptors the double
// was given. For the extractor the order matters: Build connects it, a background must be set, and
// only then does a frame lead to a run and a result. The calculator hands frames straight on and
// works on the last one it saw when asked. The double can be told to refuse single parameters,
// which is how the failure paths are reached.
constexpr int32_t kParamBackground = 0x0000000E;
constexpr int32_t kParamMode = 0x0100000E;
constexpr int32_t kParamQuery3 = 0x0300000E;
constexpr int32_t kParamQuery5 = 0x0500000E;
// The value is above the largest int32_t, so the cast yields the negative number with the same
// bits. The low byte of these ids is 0x0E, that is 14, the algorithm they belong to.
constexpr int32_t kParamOpenCL = static_cast<int32_t>(0xFE00000E);

class VirtualBackgroundTest : public testing::Test {
protected:
    // The factory has to be initialised and the elements registered before a test can create one.
    // The double is installed here as well, accepting only algorithm 14.
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterBackgroundElements();
        vpp.Install();
        vpp.Accept({14});
    }
    void TearDown() override {
        extractor.reset();
        vpp.Uninstall();
        CContent::Instance(0)->Uninit();
    }
    // A null key asks the extractor to detect one from its first frame. The input and output are
    // queried from the same object. A failed ASSERT in here leaves only this helper, not the test
    // that called it.
    void Build(const BackgroundColorKey* key, uint8_t opencl = 1) {
        ASSERT_EQ(CreateVirtualBackgroundExtractor(key, opencl, extractor.put()), err::ok);
        ASSERT_EQ(extractor->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        com_ptr<IVideoOutput> out;
        ASSERT_EQ(extractor->QueryInterface(IID_IVideoOutput, out.put_void()), err::ok);
        ASSERT_EQ(out->Connect(sink.get()), err::ok);
    }
    static com_ptr<IContainer> Frame(int32_t format, int32_t w, int32_t h, int32_t range = 1) {
        auto spec = Spec(format, w, h);
        spec.range = range;
        return MakeFrame(spec, Noise(PictureLength(format, w, h), 3));
    }
    // Counts attempts, not successes: a parameter the double refused is in the recorded calls too.
    size_t CountSet(int32_t id) {
        size_t n = 0;
        for (const auto& call : vpp.Calls()) n += call.kind == 'S' && call.id == id ? 1 : 0;
        return n;
    }

    // Declared first, so it takes effect before the other members exist and ends only after they
    // have been destroyed.
    asbg_test::ScopedPlainLibrary plain;  // no OpenCL binding
    RecordingVpp& vpp = RecordingVpp::Instance();
    com_ptr<IVirtualBackgroundExtractor> extractor;
    com_ptr<IVideoInput> input;
    com_ptr<recording_input> sink = recording_input::make();
};

TEST_F(VirtualBackgroundTest, NothingUntilABackgroundAndThePaddedGeometry) {
    const BackgroundColorKey key{7, {0, 255, 0}, 255};
    Build(&key);
    // Without a background the frame is refused with an error and not passed on, unlike in the
    // replacers, which deliver the camera or a black frame.
    EXPECT_EQ(input->Receive(Frame(kFormatI420, 640, 360).get()), err::failed);
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(extractor->SetBackgroundImage(nullptr), err::invalid_argument);
    ASSERT_EQ(extractor->SetBackgroundImage(Frame(kFormatBGRA32, 1920, 1080).get()), err::ok);
    ASSERT_EQ(input->Receive(Frame(kFormatI420, 640, 360).get()), err::ok);
    ASSERT_EQ(input->Receive(Frame(kFormatI420, 1280, 720).get()), err::ok);
    const auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(GetFrameSize(frames[0].get()).width, 640);
    // The height is padded to the next multiple of 16: 360 / 16 is 22.5, so 23 * 16 = 368. The
    // rectangle still says 360, which tells a reader where the picture ends. 640, 1280 and 720 are
    // multiples already and stay as they are.
    EXPECT_EQ(GetFrameSize(frames[0].get()).height, 368);
    EXPECT_EQ(GetFrameRect(frames[0].get()).height, 360);
    EXPECT_EQ(GetFrameSize(frames[1].get()).height, 720);
    EXPECT_EQ(GetFrameInt_27A82BF8(frames[0].get()), 1) << "the input's range for YUV";
    // The two frames differ in size, yet the background isn't sent again for the second.
    EXPECT_EQ(CountSet(kParamBackground), 1u) << "a large picture goes over once";
    EXPECT_EQ(CountSet(kParamMode), 1u);
    EXPECT_EQ(CountSet(kParamQuery3), 0u) << "the given key, not detected";

    EXPECT_EQ(input->Receive(Frame(kFormatRGBA32, 64, 48).get()), err::failed);
    // The frame carries range 1 on purpose, so the 0 below can't have been copied from it.
    ASSERT_EQ(input->Receive(Frame(kFormatBGRA32, 64, 48, 1).get()), err::ok);
    EXPECT_EQ(GetFrameInt_27A82BF8(sink->frames().back().get()), 0) << "RGB input: range 0";
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
}

// A bottom-up BGR24 frame reaches the extraction from its last row upward;
// a creation without key detects it from the first frame, once.
TEST_F(VirtualBackgroundTest, BottomUpFramesAndTheDetectedKey) {
    Build(nullptr);
    ASSERT_EQ(extractor->SetBackgroundImage(Frame(kFormatRGB24, 640, 480).get()), err::ok);
    const int32_t w = 62, h = 40;
    // Rows are rounded up to 4 bytes: 3 * 62 = 186 becomes 188. A width of 62 is chosen so that
    // forgetting the padding would shift the expected address.
    const uint32_t stride = (3 * w + 3) & ~3u;
    auto frame = Frame(kFormatBGR24BottomUp, w, h);
    const uint8_t* data = GetFrameData(frame.get());
    struct {
        const uint8_t* plane = nullptr;
        int64_t stride = 0;
        int32_t format = 0;
    } seen;
    vpp.OnCall([&](const lum_test::VppCall& call, void* a, void*) {
        if (call.kind == 'P' && call.id == 14) {
            const auto* in = static_cast<const rvcVppPicDesc*>(a);
            seen.plane = in->plane[0];
            seen.stride = in->stride[0];
            seen.format = in->format;
        }
    });
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    // The top row of the picture is stored last, at 39 * 188 = 7332, and the negative stride walks
    // back from there. The stride is widened to int64_t before the minus sign, since negating the
    // unsigned 32-bit value would wrap around.
    EXPECT_EQ(seen.plane, data + size_t{h - 1} * stride);
    EXPECT_EQ(seen.stride, -int64_t{stride});
    // The same frame a second time: a result is due again, but the counts below must stay at 1.
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    EXPECT_EQ(CountSet(kParamQuery3), 1u) << "detected from the first frame only";
    EXPECT_EQ(CountSet(kParamMode), 1u);
}

// An NV12 background goes over as I420 planes; the OpenCL switch is retried
// until the extraction takes it (the frame dropped meanwhile).
TEST_F(VirtualBackgroundTest, NV12BackgroundAndTheSwitchRetried) {
    const BackgroundColorKey key{7, {0, 255, 0}, 255};
    Build(&key, 0);
    vpp.Refuse({kParamOpenCL});
    int32_t background_format = 0;
    vpp.OnCall([&](const lum_test::VppCall& call, void* a, void*) {
        if (call.kind == 'S' && call.id == kParamBackground) {
            background_format = static_cast<const rvcVppPicDesc*>(a)->format;
        }
    });
    // Succeeds although the switch is being refused, because the background isn't handed to the
    // library here but with a later frame.
    ASSERT_EQ(extractor->SetBackgroundImage(Frame(kFormatNV12, 320, 240).get()), err::ok);
    EXPECT_EQ(input->Receive(Frame(kFormatI420, 64, 48).get()), err::failed);
    // The switch comes before the background: as long as it is refused, the background isn't sent
    // at all.
    EXPECT_EQ(CountSet(kParamBackground), 0u);
    vpp.Refuse({});
    ASSERT_EQ(input->Receive(Frame(kFormatI420, 64, 48).get()), err::ok);
    // One refused attempt and one that was taken.
    EXPECT_EQ(CountSet(kParamOpenCL), 2u);
    EXPECT_EQ(background_format, ns_util::VIDEOFMT_I420);
}

TEST_F(VirtualBackgroundTest, CalculatorKeepsTheNewestFrameAndPassesFrames) {
    com_ptr<IVirtualBackgroundExtractCalculator> calc;
    ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VirtualBackgroundExtractCalculator, CreateArgs{},
                                                   IID_IVirtualBackgroundExtractCalculator, calc.put_void()),
              err::ok);
    com_ptr<IVideoInput> in;
    com_ptr<IVideoOutput> out;
    com_ptr<IVideoInputGuard> guard;
    ASSERT_EQ(calc->QueryInterface(IID_IVideoInput, in.put_void()), err::ok);
    ASSERT_EQ(calc->QueryInterface(IID_IVideoOutput, out.put_void()), err::ok);
    ASSERT_EQ(calc->QueryInterface(IID_IVideoInputGuard, guard.put_void()), err::ok);
    ASSERT_EQ(out->Connect(sink.get()), err::ok);
    BackgroundColorKey key;
    EXPECT_EQ(calc->Calculate(&key), err::failed) << "no frame yet";

    int32_t asked_width = 0;
    vpp.OnCall([&](const lum_test::VppCall& call, void* a, void*) {
        // Notes the width of the picture the calculation is asked about; the two frames below
        // differ in width so that this tells them apart.
        if (call.kind == 'S' && call.id == kParamQuery5) asked_width = static_cast<const rvcVppPicDesc*>(a)->width;
    });
    auto first = Frame(kFormatI420, 64, 48), second = Frame(kFormatI420, 160, 96);
    ASSERT_EQ(in->Receive(first.get()), err::ok);
    ASSERT_EQ(in->Receive(second.get()), err::ok);
    EXPECT_EQ(calc->Calculate(&key), err::ok);
    EXPECT_EQ(asked_width, 160) << "the newest frame";
    // The frame is still there, so this failure comes from the null key alone.
    EXPECT_EQ(calc->Calculate(nullptr), err::failed);
    vpp.Refuse({kParamQuery5});
    EXPECT_EQ(calc->Calculate(&key), err::failed);
    // The parameter is still refused at this point, so the frame must pass without depending on
    // the calculation.
    ASSERT_EQ(in->Receive(first.get()), err::ok);
    const auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].get(), first.get());
    EXPECT_EQ(frames[1].get(), second.get());
    EXPECT_EQ(frames[2].get(), first.get()) << "frames pass unchanged after a failed computation";
    out->Disconnect();
}

}  // namespace

namespace {

// Every camera format reaches the extraction through its own run: the input
// picture handed to algorithm 14 has the format's layout and starts at the
// valid rectangle's corner, worked out here from the frame's geometry (a
// 40 x 24 frame, rectangle {4, 2, 32, 16}, 24-bit rows of 120 bytes).
TEST_F(VirtualBackgroundTest, EachCameraFormatRunsFromTheRectangleCorner) {
    const BackgroundColorKey key{7, {0, 255, 0}, 255};
    Build(&key);
    ASSERT_EQ(extractor->SetBackgroundImage(Frame(kFormatBGRA32, 64, 48).get()), err::ok);
    struct Case {
        const char* name;
        int32_t format;
        int32_t library_format;        // 0: the frame is dropped
        int64_t first, second, third;  // byte offsets of the planes; -1: not looked at
        int64_t stride;
    };
    // The corner (4, 2) gives each offset. I420 luma is 40 * 2 + 4 = 84; its chroma planes start
    // at 960 and 1200 with rows of 20, so 982 and 1222, and YV12 exchanges the two. NV12 and NV21
    // have 960 + 40 + 4 = 1004. Packed rows give 2 * 80 + 4 * 2 = 168, 2 * 120 + 4 * 3 = 252 and 2
    // * 160 + 4 * 4 = 336. Bottom-up, picture row 2 is stored row 24 - 1 - 2 = 21, so 21 * 120 +
    // 12 = 2532.
    const Case cases[] = {
        {"I420", kFormatI420, ns_util::VIDEOFMT_I420, 84, 982, 1222, 40},
        {"YV12", kFormatYV12, ns_util::VIDEOFMT_I420, 84, 1222, 982, 40},
        {"YUY2", kFormatYUY2, ns_util::VIDEOFMT_YUYV, 168, -1, -1, 80},
        {"UYVY", kFormatUYVY, ns_util::VIDEOFMT_UYVY, 168, -1, -1, 80},
        {"BGR24", kFormatBGR24, ns_util::VIDEOFMT_BGR888, 252, -1, -1, 120},
        {"BGR24 bottom-up", kFormatBGR24BottomUp, ns_util::VIDEOFMT_BGR888, 2532, -1, -1, -120},
        {"RGB24", kFormatRGB24, ns_util::VIDEOFMT_RGB888, 252, -1, -1, 120},
        {"RGB24 bottom-up", kFormatRGB24BottomUp, ns_util::VIDEOFMT_RGB888, 2532, -1, -1, -120},
        {"BGRA32", kFormatBGRA32, ns_util::VIDEOFMT_BGRA, 336, -1, -1, 160},
        {"NV12", kFormatNV12, ns_util::VIDEOFMT_NV12, 84, 1004, -1, 40},
        {"NV21", kFormatNV21, ns_util::VIDEOFMT_NV21, 84, 1004, -1, 40},
        {"RGBA32", kFormatRGBA32, 0, -1, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = Spec(c.format, 40, 24, OrreryRect{4, 2, 32, 16});
        auto frame = MakeFrame(spec, Noise(PictureLength(c.format, 40, 24), 5));
        const uint8_t* data = GetFrameData(frame.get());
        rvcVppPicDesc seen{};
        int runs = 0;
        // Set anew on each pass, because it refers to this pass's seen and runs, which are gone
        // when the pass ends.
        vpp.OnCall([&](const lum_test::VppCall& call, void* a, void*) {
            if (call.kind == 'P' && call.id == 14) {
                seen = *static_cast<const rvcVppPicDesc*>(a);
                ++runs;
            }
        });
        const size_t delivered = sink->count();
        // A format without a library layout must fail before any run and leave the sink as it was.
        if (c.library_format == 0) {
            EXPECT_EQ(input->Receive(frame.get()), err::failed);
            EXPECT_EQ(runs, 0);
            EXPECT_EQ(sink->count(), delivered);
            continue;
        }
        ASSERT_EQ(input->Receive(frame.get()), err::ok);
        ASSERT_EQ(runs, 1);
        EXPECT_EQ(seen.format, c.library_format);
        EXPECT_EQ(seen.width, 32);
        EXPECT_EQ(seen.height, 16);
        EXPECT_EQ(seen.plane[0], data + c.first);
        EXPECT_EQ(seen.stride[0], c.stride);
        // -1 marks a plane the format doesn't have, so its descriptor entry isn't compared.
        if (c.second >= 0) {
            EXPECT_EQ(seen.plane[1], data + c.second);
        }
        if (c.third >= 0) {
            EXPECT_EQ(seen.plane[2], data + c.third);
        }
        ASSERT_EQ(sink->count(), delivered + 1);
        const auto out = sink->frames().back();
        // Both sides of the 32 x 16 rectangle are multiples of 16, so nothing is padded and size
        // and rectangle agree; the border of the 40 x 24 frame is gone.
        EXPECT_EQ(GetFrameSize(out.get()).width, 32);
        EXPECT_EQ(GetFrameSize(out.get()).height, 16);
        EXPECT_EQ(GetFrameRect(out.get()).width, 32);
        EXPECT_EQ(GetFrameRect(out.get()).height, 16);
    }
}

}  // namespace
