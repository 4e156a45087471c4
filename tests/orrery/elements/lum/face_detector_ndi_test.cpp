// The media-AI face detector (its argument checks and the region planes it
// hands on), the source-plane table against numpy's view of each layout,
// and the NDI render's video and audio blocks.
#include <gtest/gtest.h>

#include <libyuv.h>

#include <cstring>
#include <sstream>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/elements/analysis_elements.h"
#include "orrery/orrery/source/elements/frame_face_detector_lum.h"
#include "orrery/orrery/source/elements/ndi_render.h"
#include "orrery/orrery/source/elements/region_planes.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/elements/video_face_detector.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using namespace lum_test;

using FaceDetector = LumRuntime;

// Drives the detectors, the region table and the NDI render through their public interfaces and
// checks what reached the layer below. In the module tests a call goes in, the fake module copies
// the blocks it is handed, and the test compares those copies with bytes or offsets worked out
// separately. Answers have to be scripted with Answer or Read before the call that consumes them.
// The graph detector test uses the recording VPP instead, and the region table needs neither fake,
// only a Python with numpy.
com_ptr<IFrameFaceDetector> MakeDetector() {
    RegisterAnalysisElements();
    com_ptr<IFrameFaceDetector> detector;
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::FrameFaceDetectorLum, CreateArgs(),
                                                   IID_IFrameFaceDetector,
                                                   reinterpret_cast<void**>(detector.put())),
              err::ok);
    return detector;
}

// Each bad case changes one thing from a call that would otherwise be accepted, so its error code
// can be put down to that one argument. The accepted call at the end shows how an odd rectangle is
// trimmed and where its planes start.
TEST_F(FaceDetector, RefusesBadArgumentsAndEvensTheRegion) {
    auto detector = MakeDetector();
    constexpr int W = 64, H = 48;
    const Bytes picture = Noise(W * H * 3 / 2, 1);
    const VideoFormatDesc i420{kFormatI420, 0, W, H};
    // 99 is a marker that a successful Detect would overwrite: the accepted call below leaves 0 in
    // status. Still finding 99 after the loop shows that refused calls leave status alone.
    int32_t result = 0, status = 99, detail = 99;
    const int32_t zero = 0, turned = 45;
    struct Case {
        const char* name;
        const uint8_t* data;
        int32_t length;
        VideoFormatDesc format;
        std::array<int32_t, 4> rect;
        const int32_t* degrees;
        ErrorCode expected;
    };
    // 64 * 48 * 3 / 2 = 4608 bytes, exactly one I420 picture, so the case with n - 1 is a single
    // byte short.
    const auto n = static_cast<int32_t>(picture.size());
    // Two kinds of refusal are kept apart: malformed arguments give invalid_argument, while the
    // well-formed RGBA32 request gives failed. The huge rectangle has x and width near the top of
    // int32_t, so x + width does not fit in 32 bits and a wrapped sum must not pass as being
    // inside the picture.
    const Case cases[] = {
        {"null data", nullptr, n, i420, {0, 0, 8, 8}, &zero, err::invalid_argument},
        {"length 0", picture.data(), 0, i420, {0, 0, 8, 8}, &zero, err::invalid_argument},
        {"width 1", picture.data(), n, i420, {0, 0, 1, 8}, &zero, err::invalid_argument},
        {"height 0", picture.data(), n, i420, {0, 0, 8, 0}, &zero, err::invalid_argument},
        {"negative width", picture.data(), n, i420, {0, 0, -8, 8}, &zero, err::invalid_argument},
        {"45 degrees", picture.data(), n, i420, {0, 0, 8, 8}, &turned, err::invalid_argument},
        {"null degrees", picture.data(), n, i420, {0, 0, 8, 8}, nullptr, err::invalid_argument},
        {"rectangle past the right", picture.data(), n, i420, {60, 0, 8, 8}, &zero, err::invalid_argument},
        {"rectangle past the bottom", picture.data(), n, i420, {0, 44, 8, 8}, &zero, err::invalid_argument},
        {"huge rectangle", picture.data(), n, i420, {0x7FFFFFF0, 0, 0x7FFFFFF0, 8}, &zero, err::invalid_argument},
        {"length short of the picture", picture.data(), n - 1, i420, {0, 0, 8, 8}, &zero, err::invalid_argument},
        {"RGBA32", picture.data(), n, {kFormatRGBA32, 0, 8, 8}, {0, 0, 8, 8}, &zero, err::failed},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(detector->Detect(item.data, item.length, &item.format, item.rect.data(), item.degrees, &result,
                                   &status, &detail),
                  item.expected);
    }
    EXPECT_TRUE(Fake().Calls("SetInputs").empty()) << "nothing reached the module";
    EXPECT_EQ(status, 99);

    // Scripts the module's answer for parameter 0x40002; Detect must hand that 3 back through
    // result.
    Fake().Read(0x40002, Pack("<i", {3}));
    // The rectangle is x, y, width, height. The corner (2, 4) is even and stays; only the size is
    // rounded down, 7 to 6 and 9 to 8.
    const int32_t rect[4] = {2, 4, 7, 9};
    const int32_t ninety = 90;
    ASSERT_EQ(detector->Detect(picture.data(), n, &i420, rect, &ninety, &result, &status, &detail), err::ok);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(status, 0);
    const auto inputs = Fake().Calls("SetInputs");
    ASSERT_EQ(inputs.size(), 1u);
    const uint8_t* B = picture.data();
    // The fake stores each input item followed by the block it points to, so items[1] is the image
    // block of the first input. With W = 64 and H = 48 the planes start at 4 * 64 + 2 = 258 for Y,
    // 3072 + 2 * 32 + 1 = 3137 for U and 3840 + 65 = 3905 for V. The strides stay those of the
    // whole picture, which means the region is passed in place and not as a cropped copy.
    EXPECT_EQ(inputs[0].items[1],
              Pack("<8xi4xQQQ8xiii4xiiii8xiiiiqi28x",
                   {1, Address(B + W * 4 + 2), Address(B + W * H + (W / 2) * 2 + 1),
                    Address(B + W * H * 5 / 4 + (W / 2) * 2 + 1), W, W / 2, W / 2, 6, 8, 0, 0, 0, 0, 0, 1, 0, 0}))
        << "7 x 9 is run as 6 x 8";
    EXPECT_EQ(Fake().Calls("SetParam")[0].bytes, Pack("<i", {2})) << "rotation code of 90 degrees";

    int32_t value = 0;
    // QueryModuleValue takes its number from a different parameter, 0x40003, so the 3 scripted for
    // 0x40002 cannot be mistaken for it.
    Fake().Read(0x40003, Pack("<i", {12}));
    EXPECT_EQ(detector->QueryModuleValue(&value), err::ok);
    EXPECT_EQ(value, 12);
}

// The graph element: a copy carrying the face list; the detectors' count as
// the budget; a frame with a list passes and unregisters.
TEST_F(FaceDetector, GraphDetectorAttachesTheFaceList) {
    auto& vpp = RecordingVpp::Instance();
    vpp.Install();
    vpp.Accept({23});
    // budgets() below copies four bytes out of each recorded value, so four bytes have to be kept
    // for this id.
    vpp.RecordValueBytes(0x04000017, 4);
    const Bytes faces = Noise(1004, 9);
    vpp.Answer(0x01000017, faces);
    RegisterAnalysisElements();
    // Builds one detector through the factory and connects its output to a fresh recording sink,
    // so what each detector passes on can be examined separately.
    auto make = [](com_ptr<element_test::recording_input>& sink) {
        com_ptr<IVideoInput> input;
        EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoFaceDetector, CreateArgs(), IID_IVideoInput,
                                                       reinterpret_cast<void**>(input.put())),
                  err::ok);
        sink = element_test::recording_input::make();
        com_ptr<IVideoOutput> output;
        input->QueryInterface(IID_IVideoOutput, reinterpret_cast<void**>(output.put()));
        EXPECT_EQ(output->Connect(sink.get()), err::ok);
        return input;
    };
    // Collects, in call order, the 32-bit values set for id 0x04000017, which is where each
    // detector tells the VPP its budget.
    auto budgets = [&] {
        std::vector<int32_t> out;
        for (const auto& call : vpp.Calls()) {
            if (call.kind == 'S' && static_cast<uint32_t>(call.id) == 0x04000017u) {
                int32_t v = 0;
                std::memcpy(&v, call.value.data(), 4);
                out.push_back(v);
            }
        }
        return out;
    };
    std::atomic<int32_t>& count = COrreryRuntime::Instance().face_detector_count;
    // The counter belongs to the process-wide runtime, so the expectations are relative to what it
    // held before this test made its detectors.
    const int32_t base = count.load();
    com_ptr<element_test::recording_input> sink_a, sink_b;
    auto a = make(sink_a);
    auto b = make(sink_b);
    const Bytes picture = Noise(64 * 48 * 3 / 2, 10);
    const OrreryRect rect{8, 4, 32, 16};
    auto frame = MakeFrame(kFormatI420, 64, 48, picture, &rect);
    ASSERT_EQ(a->Receive(frame.get()), err::ok);
    ASSERT_EQ(b->Receive(frame.get()), err::ok);
    ASSERT_EQ(a->Receive(frame.get()), err::ok);
    // Both detectors already exist when the first frame arrives, yet the first budget is base + 1:
    // a detector counts from its first processed frame, not from its creation. The second call on
    // a then passes base + 2, because b has joined in between.
    EXPECT_EQ(budgets(), (std::vector<int32_t>{base + 1, base + 2, base + 2})) << "both pass 2 once both work";
    IContainer* out = sink_a->frames()[0].get();
    // The face list goes on a new container, since the same input frame was also given to b; only
    // the pixel data is common to both containers.
    ASSERT_NE(out, frame.get());
    EXPECT_EQ(GetAttributeBufferLength(out, key::video_faces), 1004u);
    const uint8_t* list = GetAttributeBufferData(out, key::video_faces);
    EXPECT_EQ(Bytes(list, list + 1004), faces);
    EXPECT_EQ(GetFrameData(out), GetFrameData(frame.get())) << "the picture is shared";

    // This frame already carries a face list, so a has nothing to detect: it forwards the very
    // same container and gives up its place in the count, leaving only b.
    auto with_list = MakeFrame(kFormatI420, 64, 48, picture, &rect, 0, &faces);
    ASSERT_EQ(a->Receive(with_list.get()), err::ok);
    EXPECT_EQ(sink_a->frames().back().get(), with_list.get()) << "passes unchanged";
    EXPECT_EQ(count.load(), base + 1) << "unregistered";
    // Dropping the last reference to b must lower the counter too. a is still alive here but gave
    // up its place with the previous frame, so the count is back at base.
    b.reset();
    EXPECT_EQ(count.load(), base) << "teardown unregisters";
    vpp.Uninstall();
}

// The planes of a region for every format, bottom-up ones included, against
// the offsets numpy gives for the same layout (an arange picture: each
// element is its own offset).
TEST(RegionPlanesTable, MatchesNumpyViews) {
    // The odd corner makes the chroma rounding visible: for I420, Y is at 3 * 30 + 5 = 95, U at
    // 300 + 1 * 15 + 2 = 317 and V at 375 + 17 = 392. A width of 30 also makes the 24-bit rows
    // need padding, from 90 to 92 bytes.
    constexpr uint32_t W = 30, H = 10, x = 5, y = 3;
    // The order has to match the list at the end of the script, because the two outputs are
    // compared as one text. The format number is printed as well, so the constants must equal the
    // keys of the script's table.
    const int32_t formats[] = {kFormatI420, kFormatYV12, kFormatYUY2, kFormatUYVY, kFormatBGR24, kFormatBGR24BottomUp,
                               kFormatRGB24, kFormatRGB24BottomUp, kFormatBGRA32, kFormatNV12, kFormatNV21};
    std::ostringstream ours;
    for (int32_t format : formats) {
        RegionPlanes p;
        static const uint8_t base[1] = {};
        ASSERT_TRUE(FindRegionPlanes(format, base, W, H, x, y, &p)) << format;
        // One line per format, with three plane offsets and two strides, separated by single
        // spaces as Python's print does. For bottom-up BGR24, picture row 3 is stored as row 10 -
        // 1 - 3 = 6, which gives offset 6 * 92 + 15 = 567 and strides of -92.
        ours << format << ' ' << (p.p0 - base) << ' ' << (p.p1 - base) << ' ' << (p.p2 - base) << ' ' << p.s0 << ' '
             << p.s1 << '\n';
    }
    RegionPlanes none;
    // A format without an entry in the table must be reported by the return value.
    EXPECT_FALSE(FindRegionPlanes(kFormatRGBA32, nullptr, W, H, x, y, &none));
    test_support::run_options options;
    options.capture_err = true;
    const auto r = test_support::run_python(R"(
import sys, numpy as np
W, H, x, y = map(int, sys.argv[1:])
S = (3 * W + 3) // 4 * 4
def planar(yv12):
    buf = np.arange(W * H * 3 // 2, dtype=np.int64)
    Y = buf[:W * H].reshape(H, W)
    U = buf[W * H:W * H + W * H // 4].reshape(H // 2, W // 2)
    V = buf[W * H + W * H // 4:].reshape(H // 2, W // 2)
    if yv12: U, V = V, U
    return Y[y, x], U[y // 2, x // 2], V[y // 2, x // 2], W, W // 2
def packed(bpp, stride, bottom_up=False):
    rows = np.arange(stride * H, dtype=np.int64).reshape(H, stride)
    if bottom_up: rows = rows[::-1]
    o = rows[y, x * bpp]
    return o, o, o, -stride if bottom_up else stride, -stride if bottom_up else stride
def semi():
    buf = np.arange(W * H * 3 // 2, dtype=np.int64)
    Y = buf[:W * H].reshape(H, W)
    C = buf[W * H:].reshape(H // 2, W)
    return Y[y, x], C[y // 2, x], C[y // 2, x], W, W
table = {1: planar(False), 2: planar(True), 3: packed(2, 2 * W), 4: packed(2, 2 * W), 5: packed(3, S),
         6: packed(3, S, True), 7: packed(3, S), 8: packed(3, S, True), 10: packed(4, 4 * W), 11: semi(), 12: semi()}
for f in [1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12]:
    print(f, *table[f])
)",
                                            {std::to_string(W), std::to_string(H), std::to_string(x),
                                             std::to_string(y)},
                                            options);
    // A failed script, for instance when numpy cannot be imported, stops here with its error
    // output instead of showing up as a confusing text mismatch.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ours.str(), r.out);
}

// ------------------------------------------------------------------ NDI

using NdiRender = LumRuntime;

// The arguments 5 and 6 are distinct so that the Open check below would notice if they were
// swapped or dropped.
com_ptr<IKplUnknown> MakeNdi() {
    com_ptr<IKplUnknown> ndi;
    EXPECT_EQ(CNDIRender::Create(5, 6, ndi.put()), err::ok);
    return ndi;
}

// Builds a 48 kHz audio container. A layout of 0 leaves the layout attribute out altogether, and
// stamp = false does the same for the time stamp, so tests can tell a missing attribute from a bad
// value.
com_ptr<IContainer> AudioFrame(const Bytes& samples, int32_t channels, int32_t bits, int32_t layout, bool stamp = true) {
    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(samples.size()), 64, buffer.put()), err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!samples.empty()) std::memcpy(data, samples.data(), samples.size());
    buffer->SetLength(static_cast<uint32_t>(samples.size()));
    com_ptr<IContainer> f(new CContainer());
    SetAttributeBuffer(f.get(), key::audio_buffer, buffer.get());
    if (stamp) f->SetInt32(key::audio_timestamp, 77);
    f->SetInt32(key::audio_channels, channels);
    f->SetInt32(key::audio_rate, 48000);
    f->SetInt32(key::audio_bits, bits);
    if (layout != 0) f->SetInt32(key::audio_layout, layout);
    f->LockStore();
    return f;
}

TEST_F(NdiRender, OpensWithItsArgumentsAndClosesAtTheEnd) {
    {
        auto ndi = MakeNdi();
        EXPECT_EQ(Fake().Calls("Open")[0].bytes, Pack("<ii", {5, 6}));
        // Forgets the calls made while opening, so that the list checked after the scope holds
        // just the teardown. The sender has to be closed before it is uninitialised and destroyed;
        // no sub-host call appears, so the sub-host outlives the render.
        Fake().Clear();
    }
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"Close", "Sender.Uninit", "DestroySender"}));
    // A nonzero answer from the sender's Init must surface as a failed Create.
    Fake().Answer("Sender.Init", {2});
    com_ptr<IKplUnknown> failed;
    EXPECT_EQ(CNDIRender::Create(0, 0, failed.put()), err::failed);
    EXPECT_EQ(CNDIRender::Create(0, 0, nullptr), err::invalid_argument);
}

TEST_F(NdiRender, Nv12IsSentAsI420) {
    auto ndi = MakeNdi();
    com_ptr<IVideoInput> input;
    ASSERT_EQ(ndi->QueryInterface(IID_IVideoInput, reinterpret_cast<void**>(input.put())), err::ok);
    constexpr int W = 1280, H = 720;
    const Bytes nv12 = Noise(W * H * 3 / 2, 2);
    auto frame = MakeFrame(kFormatNV12, W, H, nv12, nullptr, 0, nullptr, 4321);
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    const auto sends = Fake().Calls("Send");
    ASSERT_EQ(sends.size(), 1u);
    LumImageBlock block;
    // The block was copied while Send ran, so its numbers can be read now. Its plane pointers may
    // no longer be valid, which is why the pixels are compared through items.
    std::memcpy(&block, sends[0].bytes.data(), sizeof(block));
    EXPECT_EQ(block.format, 1);
    EXPECT_EQ(block.stride[0], 1280);
    EXPECT_EQ(block.stride[1], 640);
    EXPECT_EQ(block.stride[2], 640);
    EXPECT_EQ(block.width, W);
    EXPECT_EQ(block.height, H);
    EXPECT_EQ(block.time_stamp, 4321);
    EXPECT_EQ(block.time_scale, 1000);
    Bytes y(W * H), u(W * H / 4), v(W * H / 4);
    // The expected planes come from libyuv's own conversion of the same noise: the interleaved
    // chroma after the first 1280 * 720 = 921600 bytes is split into two planes of 640 x 360.
    libyuv::NV12ToI420(nv12.data(), W, nv12.data() + W * H, W, y.data(), W, u.data(), W / 2, v.data(), W / 2, W, H);
    ASSERT_EQ(sends[0].items.size(), 3u);
    EXPECT_TRUE(sends[0].items[0] == y);
    EXPECT_TRUE(sends[0].items[1] == u);
    EXPECT_TRUE(sends[0].items[2] == v);
}

TEST_F(NdiRender, ARectangleIsSentFromItsCorner) {
    auto ndi = MakeNdi();
    com_ptr<IVideoInput> input;
    ndi->QueryInterface(IID_IVideoInput, reinterpret_cast<void**>(input.put()));
    constexpr int W = 1280, H = 720;
    const Bytes i420 = Noise(W * H * 3 / 2, 3);
    const OrreryRect rect{16, 8, 640, 360};
    auto frame = MakeFrame(kFormatI420, W, H, i420, &rect);
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    const auto sends = Fake().Calls("Send");
    ASSERT_EQ(sends.size(), 1u);
    LumImageBlock block;
    std::memcpy(&block, sends[0].bytes.data(), sizeof(block));
    EXPECT_EQ(block.width, 640);
    EXPECT_EQ(block.height, 360);
    Bytes y;
    // The fake stores rows without the gaps between them, so the expected plane is built the same
    // way: 360 rows of 640 bytes, the first from offset 8 * 1280 + 16 = 10256.
    for (int r = 0; r < 360; ++r) y.insert(y.end(), i420.begin() + (8 + r) * W + 16, i420.begin() + (8 + r) * W + 656);
    Bytes u;
    for (int r = 0; r < 180; ++r) {
        // Chroma halves the corner as well as the size: row 4, column 8, 320 bytes per row, so the
        // first U byte is at 921600 + 4 * 640 + 8 = 924168.
        const size_t row = W * H + (4 + r) * (W / 2) + 8;
        u.insert(u.end(), i420.begin() + row, i420.begin() + row + 320);
    }
    EXPECT_TRUE(sends[0].items[0] == y);
    EXPECT_TRUE(sends[0].items[1] == u);

    auto turned = MakeFrame(kFormatI420, W, H, i420, nullptr, 45);
    EXPECT_EQ(input->Receive(turned.get()), err::invalid_argument);
}

TEST_F(NdiRender, AudioBlocks) {
    auto ndi = MakeNdi();
    com_ptr<IAudioInput> input;
    ASSERT_EQ(ndi->QueryInterface(IID_IAudioInput, reinterpret_cast<void**>(input.put())), err::ok);
    const Bytes samples = Noise(4096, 4);
    ASSERT_EQ(input->Receive(AudioFrame(samples, 2, 16, 0).get()), err::ok);
    const auto sends = Fake().Calls("Send");
    ASSERT_EQ(sends.size(), 1u);
    LumImageBlock block;
    std::memcpy(&block, sends[0].bytes.data(), sizeof(block));
    EXPECT_EQ(block.kind, 2);
    // 4096 bytes / (2 channels * 2 bytes per sample) = 1024 samples per channel.
    EXPECT_EQ(block.samples_per_channel, 1024);
    EXPECT_EQ(block.channels, 2);
    EXPECT_EQ(block.sample_rate, 48000);
    EXPECT_EQ(block.format, 2);
    EXPECT_EQ(block.time_stamp, 77);

    // Sample formats the render does not send give failed, while missing or unusable values give
    // invalid_argument. Zero channels, and 4 bits, which is zero whole bytes, would both leave the
    // samples-per-channel division with a zero divisor.
    EXPECT_EQ(input->Receive(AudioFrame(samples, 2, 32, 0).get()), err::failed) << "32-bit";
    EXPECT_EQ(input->Receive(AudioFrame(samples, 2, 16, 1).get()), err::failed) << "float samples";
    EXPECT_EQ(input->Receive(AudioFrame(samples, 0, 16, 0).get()), err::invalid_argument) << "no channels";
    EXPECT_EQ(input->Receive(AudioFrame(samples, 2, 4, 0).get()), err::invalid_argument) << "under 8 bits";
    EXPECT_EQ(input->Receive(AudioFrame(samples, 2, 16, 0, false).get()), err::invalid_argument) << "no time stamp";
    EXPECT_EQ(input->Receive(AudioFrame(Bytes(), 2, 16, 0).get()), err::invalid_argument) << "empty";
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
    // Still the one block from the accepted frame: none of the refused frames got as far as Send.
    EXPECT_EQ(Fake().Calls("Send").size(), 1u);
}

}  // namespace
