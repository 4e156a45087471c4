// The erasers: the output layout (padded for the extraction eraser, exact
// for the fixed mask), the colour key applied once or detected on the
// frames, the frame test and the refused formats, the 24-fps gate of the
// algorithm-19 eraser (which the library lacks, so it refuses every frame
// that passes), face blocks re-mapped, the fixed mask from 24- and 32-bit
// bitmaps, and the media-AI eraser's creation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_erasers.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using bg_test::Bytes;
using lum_test::MakeFrame;
using lum_test::Noise;
namespace gdi = compat::win::gdi;

struct Wired {
    com_ptr<IKplUnknown> unknown;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<element_test::recording_input> sink = element_test::recording_input::make();

    explicit Wired(com_ptr<IKplUnknown> element) : unknown(std::move(element)) {
        EXPECT_EQ(unknown->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        EXPECT_EQ(unknown->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        EXPECT_EQ(output->Connect(sink.get()), err::ok);
    }
    ~Wired() {
        if (output) output->Disconnect();
    }
};

class Erasers : public testing::Test {
protected:
    void SetUp() override { vpp.Install(); }
    void TearDown() override {
        vpp.OnCall(nullptr);
        vpp.Accept({});
        vpp.Uninstall();
    }
    bg_test::Runtime runtime;
    lum_test::RecordingVpp& vpp = lum_test::RecordingVpp::Instance();
};

// A BGR24 frame whose rectangle is 641 wide: w = 640, the planes are laid out
// at 640 x 368 (360 up to 16), the rectangle is {0, 0, 640, 360}, and the
// colour-range flag is 0 whatever the frame said. The key goes to the
// extraction once, before the first frame.
TEST_F(Erasers, ExtractionEraserLayoutAndKey) {
    vpp.Accept({14});
    std::vector<std::string> names;
    const uint8_t* mask_plane = nullptr;
    int64_t mask_stride = 0;
    Bytes mode;
    vpp.OnCall([&](const lum_test::VppCall& call, void* a, void*) {
        char name[32];
        std::snprintf(name, sizeof name, "%c:0x%08X", call.kind, static_cast<uint32_t>(call.id));
        names.push_back(name);
        if (call.kind == 'S' && call.id == 0x0800000E) {
            mask_plane = static_cast<const ns_util::rvcVppPicDesc*>(a)->plane[0];
            mask_stride = static_cast<const ns_util::rvcVppPicDesc*>(a)->stride[0];
        }
        if (call.kind == 'S' && call.id == 0x0100000E) mode.assign(static_cast<uint8_t*>(a), static_cast<uint8_t*>(a) + 8);
    });
    BackgroundColorKey key;
    key.settings = 0x01020304;
    key.colour[0] = 10;
    key.colour[1] = 200;
    key.colour[2] = 30;
    com_ptr<IKplUnknown> element;
    ASSERT_EQ(CreateVideoBackgroundEraser(&key, element.put()), err::ok);
    Wired e(element);

    const uint32_t stride = (642 * 3 + 3) & ~3u;
    com_ptr<IContainer> frame(new CContainer());
    {
        const OrreryRect rect{0, 0, 641, 360};
        auto made = MakeFrame(kFormatBGR24, 642, 360, Noise(stride * 360, 1), &rect, 90, nullptr, 12);
        made->CopyAllItemsTo(frame.get());
        frame->SetInt32(key::video_range, 1);
        frame->SetBool(key::deliver_adaptor_flag, true);
        frame->LockStore();
    }
    for (int i = 0; i < 2; ++i) ASSERT_EQ(e.input->Receive(frame.get()), err::ok);
    ASSERT_EQ(e.sink->count(), 2u);
    IContainer* out = e.sink->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420A);
    EXPECT_EQ(GetFrameSize(out).width, 640);
    EXPECT_EQ(GetFrameSize(out).height, 368);
    EXPECT_TRUE(GetFrameRect(out).Equals(OrreryRect{0, 0, 640, 360}));
    EXPECT_EQ(GetFrameDataLength(out), 640u * 368 * 5 / 2);
    EXPECT_EQ(GetFrameInt_27A82BF8(out), 0);
    EXPECT_EQ(GetFrameRotationValue(out), 90);
    EXPECT_EQ(GetFrameInt_69DF7BB1(out), 12);
    int32_t type = 0;
    EXPECT_EQ(out->GetItemType(key::deliver_adaptor_flag, &type), err::item_not_found);
    // The alpha plane lies behind the three colour planes at the row step S.
    const uint8_t* data = GetFrameData(e.sink->frames().back().get());
    EXPECT_EQ(mask_plane, data + 640 * 368 * 3 / 2);
    EXPECT_EQ(mask_stride, 640);
    const std::vector<std::string> first = {"S:0x0100000E", "S:0x0400000E", "S:0x0800000E", "P:0x0000000E",
                                            "S:0x0400000E", "S:0x0800000E", "P:0x0000000E"};
    EXPECT_EQ(names, first) << "the key once, then rotation, alpha plane and run per frame";
    EXPECT_EQ(mode, lum_test::Pack("<IBBBx", {0x01020304, 10, 200, 30}));
}

// Without a key, each frame asks for one until the extraction gives one;
// until then frames are refused.
TEST_F(Erasers, KeyIsDetectedOnTheFramesUntilOneIsApplied) {
    vpp.Refuse({0x0300000E});
    vpp.Accept({14});
    com_ptr<IKplUnknown> element;
    ASSERT_EQ(CreateVideoBackgroundEraser(nullptr, element.put()), err::ok);
    Wired e(element);
    auto frame = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 2));
    EXPECT_EQ(e.input->Receive(frame.get()), err::failed);
    EXPECT_EQ(e.input->Receive(frame.get()), err::failed);
    vpp.Refuse({});
    EXPECT_EQ(e.input->Receive(frame.get()), err::ok);
    EXPECT_EQ(e.input->Receive(frame.get()), err::ok);
    EXPECT_EQ(e.sink->count(), 2u);
    int asked = 0;
    for (const auto& name : vpp.Names()) asked += name == "S:0x300000E" ? 1 : 0;
    EXPECT_EQ(asked, 3) << "twice refused, once applied, never again";
}

TEST_F(Erasers, FrameTestAndFormats) {
    vpp.Accept({14});
    BackgroundColorKey key;
    com_ptr<IKplUnknown> element;
    ASSERT_EQ(CreateVideoBackgroundEraser(&key, element.put()), err::ok);
    Wired e(element);
    struct Case {
        const char* name;
        com_ptr<IContainer> frame;
        ErrorCode expected;
    };
    const OrreryRect outside{40, 0, 32, 32};
    const Case cases[] = {
        {"rotation 45", MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 3), nullptr, 45), err::invalid_argument},
        {"short buffer", MakeFrame(kFormatI420, 64, 32, Bytes(64 * 32, 0)), err::invalid_argument},
        {"rectangle outside", MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 4), &outside),
         err::invalid_argument},
        {"RGBA32", MakeFrame(kFormatRGBA32, 64, 32, Noise(64 * 32 * 4, 5)), err::failed},
        {"one pixel wide", MakeFrame(kFormatBGR24, 1, 32, Noise(4 * 32, 6)), err::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e.input->Receive(c.frame.get()), c.expected);
    }
    EXPECT_EQ(e.input->Receive(nullptr), err::invalid_argument);
    EXPECT_EQ(e.sink->count(), 0u);
    // Every other format goes through.
    for (int32_t format : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12}) {
        auto frame = MakeFrame(format, 64, 32, Noise(static_cast<uint32_t>(lum_test::FrameBytes(format, 64, 32)), 7));
        EXPECT_EQ(e.input->Receive(frame.get()), err::ok) << format;
    }
    EXPECT_EQ(e.sink->count(), 11u);
}

// The algorithm-19 eraser: 24 frames a second at most (stamps 1000, 1010, ...
// pass 1000, 1050, 1090, 1130; stamp 0 always passes); the library has no
// algorithm 19, so every passing frame is refused.
TEST_F(Erasers, AlgorithmNineteenEraserGatesAndRefuses) {
    vpp.Uninstall();
    com_ptr<IKplUnknown> element;
    ASSERT_EQ(CreateVideoBackgroundEraser2(element.put()), err::ok);
    Wired e(element);
    const Bytes picture = Noise(64 * 32 * 3 / 2, 8);
    std::vector<int32_t> passed;
    for (int32_t t = 1000; t <= 1140; t += 10) {
        auto frame = MakeFrame(kFormatI420, 64, 32, picture, nullptr, 0, nullptr, t);
        const ErrorCode r = e.input->Receive(frame.get());
        if (r == err::failed) passed.push_back(t);
        else EXPECT_EQ(r, err::ok) << t;
    }
    EXPECT_EQ(passed, (std::vector<int32_t>{1000, 1050, 1090, 1130}));
    auto zero = MakeFrame(kFormatI420, 64, 32, picture, nullptr, 0, nullptr, 0);
    EXPECT_EQ(e.input->Receive(zero.get()), err::failed);
    EXPECT_EQ(e.input->Receive(zero.get()), err::failed);
    EXPECT_EQ(e.sink->count(), 0u);
    vpp.Install();
}

// Where an algorithm-19 library answers, the face block is re-mapped into a
// new 1004-byte buffer; a block too short to re-map fails the frame.
TEST_F(Erasers, FaceBlockIsRemapped) {
    vpp.Accept({19});
    vpp.OnCall([](const lum_test::VppCall& call, void* a, void*) {
        if (call.kind == 'C' && call.id == 0x08000013) static_cast<uint8_t*>(a)[0] = 0xAB;
    });
    com_ptr<IKplUnknown> element;
    ASSERT_EQ(CreateVideoBackgroundEraser2(element.put()), err::ok);
    Wired e(element);
    const Bytes faces(1004, 1);
    auto frame = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 9), nullptr, 0, &faces, 0);
    ASSERT_EQ(e.input->Receive(frame.get()), err::ok);
    ASSERT_EQ(e.sink->count(), 1u);
    IContainer* out = e.sink->frames()[0].get();
    ASSERT_EQ(GetAttributeBufferLength(out, key::face_block), 1004u);
    EXPECT_EQ(GetAttributeBufferData(out, key::face_block)[0], 0xAB);
    EXPECT_EQ(GetAttributeBufferData(frame.get(), key::face_block)[0], 1) << "the input's block untouched";
    const Bytes short_faces(100, 1);
    auto short_frame = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 9), nullptr, 0, &short_faces, 0);
    EXPECT_EQ(e.input->Receive(short_frame.get()), err::failed);
}

// A bitmap of `bits` bits whose pixel (x, y) has the alpha `alpha(x, y)`.
gdi::hbitmap MakeBitmap(int w, int h, uint16_t bits, uint8_t (*alpha)(int, int)) {
    gdi::bitmap_info info;
    info.header.width = w;
    info.header.height = -h;
    info.header.bit_count = bits;
    void* pixels = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, 0, &pixels);
    if (bitmap == nullptr || pixels == nullptr) return bitmap;
    const int row = bits == 32 ? w * 4 : (w * 3 + 3) & ~3;
    auto* p = static_cast<uint8_t*>(pixels);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p + y * row + x * (bits / 8);
            px[0] = px[1] = px[2] = 7;
            if (bits == 32) px[3] = alpha(x, y);
        }
    }
    return bitmap;
}

TEST_F(Erasers, FixedMaskFromABitmap) {
    vpp.Uninstall();
    // A 24-bit bitmap has no alpha: the whole picture counts as person (the
    // library's plane scaler keeps the aspect, so the mask has the region's).
    gdi::hbitmap plain = MakeBitmap(30, 14, 24, [](int, int) -> uint8_t { return 0; });
    ASSERT_NE(plain, nullptr);
    com_ptr<IKplUnknown> element;
    ASSERT_EQ(CreateVideoBackgroundSillyEraser(plain, element.put()), err::ok);
    gdi::delete_object(plain);
    {
        Wired e(element);
        const Bytes picture = Noise(64 * 32 * 3 / 2, 10);
        const OrreryRect rect{2, 2, 60, 28};
        auto frame = MakeFrame(kFormatI420, 64, 32, picture, &rect, 90, nullptr, 5);
        ASSERT_EQ(e.input->Receive(frame.get()), err::ok);
        ASSERT_EQ(e.sink->count(), 1u);
        IContainer* out = e.sink->frames()[0].get();
        EXPECT_EQ(GetFrameSize(out).width, 60) << "laid out at the region itself";
        EXPECT_EQ(GetFrameSize(out).height, 28);
        bool composed = false;
        EXPECT_EQ(out->GetBool(key::video_composed, &composed), err::ok);
        EXPECT_TRUE(composed);
        const Bytes got = lum_test::BytesOf(out);
        ASSERT_EQ(got.size(), 60u * 28 * 5 / 2);
        for (int y = 0; y < 28; ++y) {
            ASSERT_EQ(0, std::memcmp(got.data() + y * 60, picture.data() + (y + 2) * 64 + 2, 60)) << y;
        }
        for (size_t i = 60 * 28 * 3 / 2; i < got.size(); ++i) ASSERT_EQ(got[i], 255) << i;
    }
    // A 32-bit DIB section keeps its alpha: left half person, right half not.
    gdi::hbitmap halves = MakeBitmap(16, 8, 32, [](int x, int) -> uint8_t { return x < 8 ? 255 : 0; });
    com_ptr<IKplUnknown> second;
    ASSERT_EQ(CreateVideoBackgroundSillyEraser(halves, second.put()), err::ok);
    gdi::delete_object(halves);
    {
        Wired e(second);
        auto frame = MakeFrame(kFormatNV12, 64, 32, Noise(64 * 32 * 3 / 2, 11));
        ASSERT_EQ(e.input->Receive(frame.get()), err::ok);
        const Bytes got = lum_test::BytesOf(e.sink->frames()[0].get());
        const uint8_t* a = got.data() + 64 * 32 * 3 / 2;
        EXPECT_EQ(a[16 * 64 + 4], 255);
        EXPECT_EQ(a[16 * 64 + 60], 0);
    }
    // Something that is no bitmap gives no mask.
    com_ptr<IKplUnknown> none;
    EXPECT_EQ(CreateVideoBackgroundSillyEraser(nullptr, none.put()), err::failed);
    vpp.Install();
}

TEST_F(Erasers, MediaAiEraserTakesModesZeroToTwo) {
    com_ptr<IKplUnknown> element;
    EXPECT_EQ(CreateVideoBackgroundEraser2_LUM(30.0f, 3, nullptr, 0, element.put()), err::failed);
    ASSERT_EQ(CreateVideoBackgroundEraser2_LUM(30.0f, 2, nullptr, 0, element.put()), err::ok);
    Wired e(element);
    // Without the media-AI module nothing can be segmented: refused, not delivered.
    auto frame = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 12), nullptr, 0, nullptr, 100);
    EXPECT_EQ(e.input->Receive(frame.get()), err::failed);
    EXPECT_EQ(e.sink->count(), 0u);
}

}  // namespace
