// The two video filters: one call script drives the filter over the
// video-processing library (the recording double accepting algorithm 29)
// and the media-AI filter (the fake module) to the same calls at the same
// frames; the queue's cases, the frame procedure's output and the alpha path.
#include <gtest/gtest.h>

#include <cstring>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/analysis_elements.h"
#include "orrery/orrery/source/elements/video_filter.h"
#include "orrery/orrery/source/elements/video_filter_lum.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using namespace lum_test;
using element_test::recording_input;
namespace gdi = compat::win::gdi;

// Brings up the runtime first, then registers the elements and installs the recording double, so
// both are ready before a test creates a filter. TearDown removes the double before the base class
// stops the runtime and checks the fake's counters.
class VideoFilters : public LumRuntime {
protected:
    void SetUp() override {
        LumRuntime::SetUp();
        RegisterAnalysisElements();
        RecordingVpp::Instance().Install();
    }
    void TearDown() override {
        RecordingVpp::Instance().Uninstall();
        LumRuntime::TearDown();
    }

    // A filter from its factory slot, connected to a recording input.
    com_ptr<IVideoFilter> Make(FactorySlot slot, com_ptr<recording_input>& sink) {
        com_ptr<IVideoFilter> filter;
        EXPECT_EQ(CContent::Instance(0)->CreateElement(slot, CreateArgs(), IID_IVideoFilter,
                                                       reinterpret_cast<void**>(filter.put())),
                  err::ok);
        // The sink goes back to the test through the reference, so the test can inspect the frames
        // that the filter passes on.
        sink = recording_input::make();
        com_ptr<IVideoOutput> output;
        filter->QueryInterface(IID_IVideoOutput, reinterpret_cast<void**>(output.put()));
        EXPECT_EQ(output->Connect(sink.get()), err::ok);
        return filter;
    }
    // An unchecked downcast that gives tests the pending count and slot state. It holds only for
    // filters derived from CVideoFilterBase.
    static CVideoFilterBase* Base(IVideoFilter* filter) { return static_cast<CVideoFilterBase*>(filter); }
    static ErrorCode Send(IVideoFilter* filter, IContainer* frame) {
        com_ptr<IVideoInput> input;
        filter->QueryInterface(IID_IVideoInput, reinterpret_cast<void**>(input.put()));
        return input->Receive(frame);
    }
};

// A step of either filter's record: the call's role and its 16-byte head
// (the switch record whole; the data record's code and parameter).
struct Step {
    std::string role;
    Bytes head;
    // Compares role and head, so whole per-frame lists can be checked with one EXPECT_EQ.
    bool operator==(const Step&) const = default;
};

// Reduces the double's record to the steps of algorithm 29 and drops everything else, in call
// order. The head lengths need RecordValueBytes set beforehand to at least 8 bytes for the data
// record and 16 for the switch record, because the ranges are taken without a length check.
std::vector<Step> VppSteps() {
    std::vector<Step> steps;
    for (const VppCall& call : RecordingVpp::Instance().Calls()) {
        if (call.kind == 'P' && call.id == 29) steps.push_back({"process", {}});
        if (call.kind != 'S') continue;
        switch (call.id) {
            case 0x0200001D: steps.push_back({"data", Bytes(call.value.begin(), call.value.begin() + 8)}); break;
            case 0x0300001D: steps.push_back({"switch", Bytes(call.value.begin(), call.value.begin() + 16)}); break;
            case 0x0400001D: steps.push_back({"picture", {}}); break;
            case 0x0100001D: steps.push_back({"faces", {}}); break;
            // The plain id 29 is parameter 0. No bytes are registered for it when the frames run,
            // so the head is empty and equals the one LumSteps gives.
            case 29: steps.push_back({"rotation", call.value}); break;
            default: break;
        }
    }
    return steps;
}

// Translates the fake module's own parameter ids into the role names used by VppSteps, which is
// what makes the two records comparable. The fake's bytes need no registration here, but the same
// minimum lengths of 8 and 16 apply.
std::vector<Step> LumSteps() {
    std::vector<Step> steps;
    for (const FakeLumCall& call : Fake().Calls()) {
        if (call.name == "Process") steps.push_back({"process", {}});
        if (call.name != "SetParam") continue;
        switch (call.id) {
            case 0xB0003: steps.push_back({"data", Bytes(call.bytes.begin(), call.bytes.begin() + 8)}); break;
            case 0xB0004: steps.push_back({"switch", Bytes(call.bytes.begin(), call.bytes.begin() + 16)}); break;
            case 0xB0005: steps.push_back({"picture", {}}); break;
            case 0xB0002: steps.push_back({"faces", {}}); break;
            case 0xB0001: steps.push_back({"rotation", {}}); break;
            default: break;
        }
    }
    return steps;
}

// Runs the same three-frame script through both filters and compares each with one written-out
// list, so an error common to both would still show.
TEST_F(VideoFilters, OneScriptDrivesBothFiltersToTheSameCalls) {
    auto& vpp = RecordingVpp::Instance();
    vpp.Accept({29});
    vpp.RecordValueBytes(0x0200001D, 24);
    vpp.RecordValueBytes(0x0300001D, 28);
    vpp.RecordValueBytes(29, 0);

    const Bytes faces(1004, 5);
    const Bytes picture = Noise(64 * 48 * 3 / 2, 1);
    const OrreryRect rect{16, 16, 32, 16};
    const uint8_t data[5] = {9, 8, 7, 6, 5};

    struct Run {
        std::vector<std::vector<Step>> per_frame;
        std::vector<bool> new_frames;
    };
    auto drive = [&](FactorySlot slot, bool lum) {
        Run run;
        com_ptr<recording_input> sink;
        com_ptr<IVideoFilter> filter = Make(slot, sink);
        auto frame = [&](const Bytes* with_faces) {
            // Each frame starts from empty records, so the steps collected below belong to that
            // frame alone. Clearing the double also drops its settings, hence the repeated Accept
            // and RecordValueBytes.
            vpp.Clear();
            vpp.Accept({29});
            vpp.RecordValueBytes(0x0200001D, 24);
            vpp.RecordValueBytes(0x0300001D, 28);
            Fake().Clear();
            auto f = MakeFrame(kFormatI420, 64, 48, picture, &rect, 90, with_faces);
            EXPECT_EQ(Send(filter.get(), f.get()), err::ok);
            run.per_frame.push_back(lum ? LumSteps() : VppSteps());
            // Compares container identity: true means that the filter delivered a frame of its
            // own, false that it passed the input on. The input is still held here, so its address
            // cannot have been reused.
            run.new_frames.push_back(sink->frames().back().get() != f.get());
        };
        VideoFilterDesc desc{1, 7, data, 5};
        EXPECT_EQ(filter->SetFilter(&desc), err::ok);
        EXPECT_EQ(filter->AddEffect(0, 3, data, 5, 128, OrreryColor{1, 2, 3, 4}), err::ok);
        EXPECT_EQ(run.per_frame.size(), 0u);
        // The first frame runs the two queued commands, SetFilter and AddEffect, before it is
        // processed.
        frame(&faces);
        EXPECT_TRUE(Base(filter.get())->FilterActive());
        EXPECT_EQ(filter->SetEffect(0, 255, OrreryColor{4, 5, 6, 0}), err::ok);
        EXPECT_EQ(filter->DelFilter(), err::ok);
        EXPECT_EQ(filter->SetEffect(2, 9, OrreryColor{}), err::ok) << "queued; fails when it runs";
        frame(nullptr);
        EXPECT_FALSE(Base(filter.get())->FilterActive());
        // The slot keeps the level as given, 255, while the switch record carries it scaled to
        // 100.
        EXPECT_EQ(Base(filter.get())->EffectSlot(0).level, 255);
        EXPECT_FALSE(Base(filter.get())->EffectSlot(2).active);
        // With the filter already gone, this removes the last active item, so the third frame
        // sends one switch-off and is not processed.
        EXPECT_EQ(filter->DelEffect(0), err::ok);
        frame(nullptr);
        return run;
    };
    const Run plain = drive(FactorySlot::VideoFilter, false);
    const Run lum = drive(FactorySlot::VideoFilterLum, true);

    // Four little-endian 32-bit integers, the 16 bytes that both step readers keep of a switch
    // record.
    auto sw = [](int code, int param, int sub, int value) {
        return Step{"switch", Pack("<iiii", {code, param, sub, value})};
    };
    // Filter type 1 appears as code 2 and effect 0 as code 6. Level 128 becomes 128 * 100 / 255 =
    // 50 and 255 becomes 100; colour 1, 2, 3 packs to 0x010203 without its fourth component. Faces
    // appear only for the frame that carries them. In the second frame effect 0 keeps processing
    // alive after the filter is switched off, and the failing SetEffect(2) leaves no step.
    const std::vector<std::vector<Step>> expected = {
        {{"data", Pack("<ii", {2, 7})}, sw(2, 7, 0, 1), {"data", Pack("<ii", {6, 3})}, sw(6, 3, 0, 1),
         sw(6, 3, 2, 50), sw(6, 3, 1, 0x010203), {"faces", {}}, {"rotation", {}}, {"process", {}}},
        {sw(6, 3, 2, 100), sw(6, 3, 1, 0x040506), sw(2, 7, 0, 0), {"rotation", {}}, {"process", {}}},
        {sw(6, 3, 0, 0)},
    };
    EXPECT_EQ(lum.per_frame, expected);
    EXPECT_EQ(plain.per_frame, expected);
    EXPECT_EQ(plain.new_frames, (std::vector<bool>{true, true, false})) << "nothing active: the same container";
    EXPECT_EQ(lum.new_frames, plain.new_frames);
}

// One filter goes through all the cases in turn, and the fake is not cleared between them, so
// later checks count on what earlier frames did or did not record.
TEST_F(VideoFilters, QueueCases) {
    com_ptr<recording_input> sink;
    com_ptr<IVideoFilter> filter = Make(FactorySlot::VideoFilterLum, sink);
    CVideoFilterBase* base = Base(filter.get());
    EXPECT_STREQ(base->AllocatorTag(), "CVideoFilter_LUM::m_pAllocator");
    const uint8_t data[3] = {1, 2, 3};
    const Bytes picture = Noise(640 * 480 * 3 / 2, 2);

    // Refused at once, nothing queued.
    VideoFilterDesc bad{4, 0, data, 3};
    EXPECT_EQ(filter->SetFilter(nullptr), err::invalid_argument);
    EXPECT_EQ(filter->SetFilter(&bad), err::invalid_argument);
    // A known type with null data gives failed, while the unknown type 4 above gives
    // invalid_argument. Type 3 gives the same result below.
    bad = {0, 0, nullptr, 3};
    EXPECT_EQ(filter->SetFilter(&bad), err::failed);
    bad = {3, 0, nullptr, 1};
    EXPECT_EQ(filter->SetFilter(&bad), err::failed);
    // Effect types run from 0 to 2, so 3 is refused here and in DelEffect, and -1 in SetEffect.
    EXPECT_EQ(filter->AddEffect(3, 0, data, 3, 1, OrreryColor{}), err::invalid_argument);
    EXPECT_EQ(filter->AddEffect(0, 0, nullptr, 3, 1, OrreryColor{}), err::invalid_argument);
    EXPECT_EQ(filter->AddEffect(0, 0, data, 0, 1, OrreryColor{}), err::invalid_argument);
    EXPECT_EQ(filter->SetEffect(-1, 1, OrreryColor{}), err::invalid_argument);
    EXPECT_EQ(filter->DelEffect(3), err::invalid_argument);
    EXPECT_EQ(base->PendingCommands(), 0u);

    // Added and deleted before a frame: both run, in order.
    EXPECT_EQ(filter->AddEffect(1, 4, data, 3, 255, OrreryColor{}), err::ok);
    EXPECT_EQ(filter->DelEffect(1), err::ok);
    EXPECT_EQ(filter->SetEffect(2, 1, OrreryColor{}), err::ok);
    EXPECT_EQ(base->PendingCommands(), 3u);

    // A frame turned by 45 degrees is invalid: the queue stays.
    auto turned = MakeFrame(kFormatI420, 640, 480, picture, nullptr, 45);
    // The frame is checked before the queue is touched: all three commands survive, nothing
    // reaches the sink and the module sees no call.
    EXPECT_EQ(Send(filter.get(), turned.get()), err::invalid_argument);
    EXPECT_EQ(base->PendingCommands(), 3u);
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_TRUE(Fake().Calls().empty());

    auto plain = MakeFrame(kFormatI420, 640, 480, picture);
    EXPECT_EQ(Send(filter.get(), plain.get()), err::ok);
    EXPECT_EQ(base->PendingCommands(), 0u);
    EXPECT_FALSE(base->EffectSlot(1).active);
    EXPECT_FALSE(base->EffectSlot(2).active) << "set on a type never added: fails";
    std::vector<std::string> switches;
    for (const auto& call : Fake().Calls("SetParam")) switches.push_back(FakeLumControl::Key("SetParam", call.id));
    // The data record and three switches (on, level, colour) come from AddEffect, the fourth
    // switch from DelEffect. SetEffect on type 2 adds none.
    EXPECT_EQ(switches, (std::vector<std::string>{"SetParam:0xB0003", "SetParam:0xB0004", "SetParam:0xB0004",
                                                  "SetParam:0xB0004", "SetParam:0xB0004"}));
    // The last switch is effect 1 as code 7, parameter 4, turned off. The 12 padding bytes
    // complete the 28-byte record.
    EXPECT_EQ(Fake().Calls("SetParam").back().bytes, Pack("<iiii12x", {7, 4, 0, 0}));
    EXPECT_EQ(sink->frames().back().get(), plain.get()) << "nothing active: the same container";

    // A filter on: a rectangle gives a frame of its size without a rectangle.
    VideoFilterDesc desc{0, 2, data, 3};
    EXPECT_EQ(filter->SetFilter(&desc), err::ok);
    const OrreryRect rect{16, 16, 320, 240};
    auto cropped = MakeFrame(kFormatI420, 640, 480, picture, &rect);
    EXPECT_EQ(Send(filter.get(), cropped.get()), err::ok);
    IContainer* out = sink->frames().back().get();
    ASSERT_NE(out, cropped.get());
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420);
    EXPECT_EQ(GetFrameSize(out).width, 320);
    EXPECT_EQ(GetFrameSize(out).height, 240);
    // 320 * 240 * 3 / 2 = 115200 bytes, the size of the rectangle and not of the 640x480 source.
    EXPECT_EQ(GetFrameDataLength(out), 320u * 240 * 3 / 2);
    int32_t tag = 0;
    EXPECT_NE(out->GetItemType(key::video_rect, &tag), err::ok) << "the rectangle is gone";
    EXPECT_EQ(GetFrameInt_69DF7BB1(out), 1) << "other attributes copied";
    const auto inputs = Fake().Calls("SetInputs");
    // One entry since setup: the earlier frame had nothing active and never got as far as
    // SetInputs.
    ASSERT_EQ(inputs.size(), 1u);
    const uint8_t* data0 = GetFrameData(cropped.get());
    // The luma pointer moves by 16 rows of 640 plus 16, which is 10256. Chroma is halved both
    // ways, so each of its planes moves by 8 rows of 320 plus 8, which is 2568, from its start at
    // 307200 or 384000. Strides stay those of the source, while width and height are the
    // rectangle's.
    EXPECT_EQ(inputs[0].items[1],
              Pack("<8xi4xQQQ8xiii4xiiii8xiiiiqi28x",
                   {1, Address(data0 + 16 * 640 + 16), Address(data0 + 640 * 480 + 8 * 320 + 8),
                    Address(data0 + 640 * 480 * 5 / 4 + 8 * 320 + 8), 640, 320, 320, 320, 240, 0, 0, 0, 0, 0, 1, 0,
                    0}))
        << "the source planes at the rectangle's corner";

    // RGBA32 passes unfiltered while the filter is on.
    auto rgba = MakeFrame(kFormatRGBA32, 64, 48, Noise(64 * 48 * 4, 3));
    EXPECT_EQ(Send(filter.get(), rgba.get()), err::ok);
    EXPECT_EQ(sink->frames().back().get(), rgba.get());
}

// Follows a bitmap from SetFilter to the picture record the module receives, with the source
// bitmap deleted before any frame arrives.
TEST_F(VideoFilters, CustomizedFilterTakesTheBitmapsAsBgraFrames) {
    com_ptr<recording_input> sink;
    com_ptr<IVideoFilter> filter = Make(FactorySlot::VideoFilterLum, sink);
    gdi::bitmap_info info;
    info.header.width = 16;
    // A negative height makes the bitmap top-down, with its first row first in memory. The module
    // must still be given a height of plus 8.
    info.header.height = -8;
    info.header.bit_count = 32;
    void* bits = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    ASSERT_NE(bitmap, nullptr);
    std::memset(bits, 0x40, 16 * 8 * 4);
    gdi::hbitmap bitmaps[1] = {bitmap};
    // For type 3 the data pointer is an array of bitmap handles and the last field counts handles,
    // not bytes.
    VideoFilterDesc desc{3, 11, bitmaps, 1};
    EXPECT_EQ(filter->SetFilter(&desc), err::ok);
    gdi::delete_object(bitmap);  // the command holds its own frame
    EXPECT_EQ(Base(filter.get())->PendingCommands(), 1u);
    auto f = MakeFrame(kFormatI420, 64, 48, Noise(64 * 48 * 3 / 2, 4));
    EXPECT_EQ(Send(filter.get(), f.get()), err::ok);
    EXPECT_TRUE(Base(filter.get())->FilterActive());
    EXPECT_EQ(Base(filter.get())->FilterType(), 3);
    const auto sets = Fake().Calls("SetParam");
    // Guards the two indexed reads below. The picture must come first and the switch that turns
    // the filter on second.
    ASSERT_GE(sets.size(), 2u);
    EXPECT_EQ(sets[0].id, 0xB0005u);
    ns_util::rvcVppPicDesc pic;
    ASSERT_EQ(sets[0].bytes.size(), sizeof(pic));
    // The recorded bytes have no alignment guarantee, so they are copied into a real descriptor
    // once the size has been checked.
    std::memcpy(&pic, sets[0].bytes.data(), sizeof(pic));
    EXPECT_EQ(pic.format, ns_util::VIDEOFMT_BGRA);
    EXPECT_EQ(pic.width, 16);
    EXPECT_EQ(pic.height, 8);
    // 16 pixels of 4 bytes each, with no row padding.
    EXPECT_EQ(pic.stride[0], 64);
    EXPECT_EQ(sets[1].bytes, Pack("<iiii12x", {3, 11, 0, 1}));
}

TEST_F(VideoFilters, DestructionRunsNothingQueued) {
    {
        com_ptr<recording_input> sink;
        com_ptr<IVideoFilter> filter = Make(FactorySlot::VideoFilterLum, sink);
        const uint8_t data[3] = {1, 2, 3};
        VideoFilterDesc desc{0, 2, data, 3};
        EXPECT_EQ(filter->SetFilter(&desc), err::ok);
        EXPECT_EQ(filter->AddEffect(0, 0, data, 3, 1, OrreryColor{}), err::ok);
    }
    EXPECT_TRUE(Fake().Calls().empty());
}

// Checks a cropped I420A frame: luma must come from the module's output and alpha from the source
// rectangle.
TEST_F(VideoFilters, AlphaPathCopiesTheAlphaRows) {
    com_ptr<recording_input> sink;
    com_ptr<IVideoFilter> filter = Make(FactorySlot::VideoFilterLum, sink);
    const uint8_t data[1] = {1};
    VideoFilterDesc desc{2, 0, data, 1};
    EXPECT_EQ(filter->SetFilter(&desc), err::ok);
    Fake().fill_output = true;
    // A constant luma value tells the module's output apart from the noise in the source.
    Fake().output_y = 0x80;
    constexpr int W = 64, H = 32;
    const Bytes source = Noise(W * H * 5 / 2, 5);
    const OrreryRect rect{8, 4, 32, 16};
    auto f = MakeFrame(kFormatI420A, W, H, source, &rect);
    ASSERT_EQ(Send(filter.get(), f.get()), err::ok);
    IContainer* out = sink->frames().back().get();
    ASSERT_NE(out, f.get());
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420A);
    const Bytes made = BytesOf(out);
    // 32 * 16 * 5 / 2 = 1280 bytes. A wrong length would make the script's reshape fail instead of
    // giving a clear result.
    ASSERT_EQ(made.size(), 32u * 16 * 5 / 2);

    test_support::run_options options;
    options.input.assign(source.begin(), source.end());
    // Both images share one input stream. The script splits it after the source's 64 * 32 * 5 / 2
    // = 5120 bytes.
    options.input.append(made.begin(), made.end());
    options.capture_err = true;
    // Source alpha starts at 64 * 32 * 3 / 2 = 3072 and is cut to rows 4 to 19 and columns 8 to
    // 39. Output alpha starts at 768 and must hold those 512 bytes without gaps, and the first 512
    // output bytes must all be 0x80.
    const auto r = test_support::run_python(R"(
import sys, numpy as np
W, H, x, y, w, h = map(int, sys.argv[1:])
data = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8)
src, out = data[:W * H * 5 // 2], data[W * H * 5 // 2:]
alpha = src[W * H * 3 // 2:].reshape(H, W)[y:y + h, x:x + w]
made = out[w * h * 3 // 2:].reshape(h, w)
luma = out[:w * h]
print('same' if np.array_equal(alpha, made) and (luma == 0x80).all() else 'differ')
)",
                                            {"64", "32", "8", "4", "32", "16"}, options);
    // The exit status is checked first, so an exception in the script shows its traceback and not
    // just an output mismatch.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "same\n");
}

}  // namespace
