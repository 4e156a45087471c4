// The application-share background winder: a camera frame with a mask record
// rides on the AS frame as it is; one with only the legacy record rides as a
// copy whose mask record the special method made (cw·ch bytes behind an
// 80-byte header, checked with Python's struct); RGBA32, no camera frame or
// records that do not fit let the AS frame pass alone; on the real library a
// legacy record without a block map becomes the green key's mask.
#include <gtest/gtest.h>

#include <cstring>

#include "orrery/orrery/source/bgfx/as_background_records.h"
#include "orrery/orrery/source/bgfx/as_background_winder.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/as_bg_support.h"
#include "tests/orrery/bgfx/green_screen_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"

namespace {

using namespace Orrery;
using namespace asbg_test;
using lum_test::Address;
using lum_test::Pack;
using lum_test::RecordingVpp;

constexpr int32_t kW = 320, kH = 240;
constexpr int32_t kCw = 64, kCh = 48;

class ASWinderTest : public ASRuntime {
protected:
    void SetUp() override {
        ASRuntime::SetUp();
        vpp.Install();
        vpp.Accept({26});
        RegisterBackgroundElements();
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VirtualASBackgroundWinder, CreateArgs{},
                                                       IID_IKplUnknown, winder.put_void()),
                  err::ok);
        ASSERT_EQ(winder->QueryInterface(IID_IASInput, as_in.put_void()), err::ok);
        ASSERT_EQ(winder->QueryInterface(IID_IVideoInput, video_in.put_void()), err::ok);
        ASSERT_EQ(winder->QueryInterface(IID_IASOutput, out.put_void()), err::ok);
        ASSERT_EQ(out->Connect(sink.get()), err::ok);
        as = MakeASFrame(Bytes(size_t{kW} * kH * 3 / 2, 60), kW, kH, 9);
        as->SetInt32(key::as_mix_value, 9);
        as->LockStore();
        ASSERT_EQ(as_in->ReceiveASData(as.get()), err::ok);
    }
    void TearDown() override {
        out->Disconnect();
        out.reset();
        as_in.reset();
        video_in.reset();
        winder.reset();
        vpp.Uninstall();
        ASRuntime::TearDown();
    }
    com_ptr<IContainer> Cycle(size_t n) {
        clock.advance_ms(33);
        EXPECT_TRUE(sink->WaitFor(n));
        const auto frames = sink->Frames();
        return frames.size() >= n ? frames[n - 1] : nullptr;
    }
    static com_ptr<IContainer> Attached(IContainer* frame) {
        com_ptr<IContainer> camera;
        frame->GetUnknown(key::as_embedded_video, IID_IContainer, camera.put_void());
        return camera;
    }
    com_ptr<IContainer> Camera(int32_t format, const Bytes* record, const Bytes* legacy) {
        const Bytes pixels(size_t{kCw} * kCh * 4, 100);
        auto cam = MakeCamera(format, kCw, kCh, pixels);
        cam->SetInt32(kTestMark, 4242);
        if (record) SetAttributeBuffer(cam.get(), key::mask_record, BufferOf(*record).get());
        if (legacy) SetAttributeBuffer(cam.get(), key::video_legacy_mask, BufferOf(*legacy).get());
        cam->LockStore();
        return cam;
    }
    // A legacy record: a region, an empty block map and marks the conversion
    // carries into the new header.
    static Bytes Legacy() {
        Bytes b = Pack("<iiiiiiiiQiiq16x", {2, 4, 40, 30, 0, 0, -1, -1, 0, 0x1111, 0x2222, 0x0102030405060708LL});
        b.resize(72);
        return b;
    }

    static constexpr IID kTestMark{0x5E7A11D0, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
    RecordingVpp& vpp = RecordingVpp::Instance();
    com_ptr<IKplUnknown> winder;
    com_ptr<IASInput> as_in;
    com_ptr<IVideoInput> video_in;
    com_ptr<IASOutput> out;
    com_ptr<RecordingASInput> sink = RecordingASInput::Make();
    com_ptr<IContainer> as;
};

// With a mask record the camera frame itself is attached (no composition);
// with both records, too.
TEST_F(ASWinderTest, AttachesTheCameraFrameWithAMaskRecord) {
    const int32_t region[4] = {0, 0, kCw, kCh};
    const Bytes record = MaskRecord(region, kCw, kCh, Bytes(size_t{kCw} * kCh, 255));
    const Bytes legacy = Legacy();
    for (const Bytes* with_legacy : {static_cast<const Bytes*>(nullptr), &legacy}) {
        {
            std::lock_guard<std::mutex> hold(vpp.lock);
            vpp.calls.clear();
        }
        auto cam = Camera(kFormatI420, &record, with_legacy);
        ASSERT_EQ(video_in->Receive(cam.get()), err::ok);
        const auto frame = Cycle(sink->Count() + 1);
        ASSERT_TRUE(frame);
        EXPECT_EQ(Attached(frame.get()).get(), cam.get());
        EXPECT_EQ(GetASFrameData(frame.get()), GetASFrameData(as.get()));
        EXPECT_EQ(GetAttributeIntValue(frame.get(), key::as_mix_value), 9) << "every AS item copied";
        for (const auto& call : vpp.Calls()) EXPECT_NE(call.kind, 'C') << "nothing composed";
    }
}

// Only the legacy record: the attached frame is a copy of the camera frame
// whose mask record the conversion made: cw·ch mask bytes behind the header
// the conversion filled from the legacy one.
TEST_F(ASWinderTest, ConvertsALegacyRecord) {
    const Bytes legacy = Legacy();
    auto cam = Camera(kFormatBGRA32, nullptr, &legacy);
    ASSERT_EQ(video_in->Receive(cam.get()), err::ok);
    const auto frame = Cycle(1);
    ASSERT_TRUE(frame);
    const auto attached = Attached(frame.get());
    ASSERT_TRUE(attached);
    EXPECT_NE(attached.get(), cam.get());
    EXPECT_EQ(GetAttributeIntValue(attached.get(), kTestMark), 4242) << "the camera's items copied";
    EXPECT_EQ(GetFrameData(attached.get()), GetFrameData(cam.get())) << "the same picture";
    EXPECT_EQ(attached->SetInt32(kTestMark, 1), err::ok) << "the copy is handed on unlocked";
    EXPECT_EQ(frame->SetInt32(kTestMark, 1), err::failed) << "the AS frame carrying it is locked";
    com_ptr<IMemoryBuffer> made;
    ASSERT_EQ(attached->GetUnknown(key::mask_record, IID_IMemoryBuffer, made.put_void()), err::ok);
    const Bytes record = BufferBytes(made.get());
    ASSERT_EQ(record.size(), 80u + kCw * kCh);
    uint8_t* data = nullptr;
    made->GetData(&data);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 80),
              Pack("<iiiiiiiiQiiiiq16x", {2, 4, 40, 30, kCw, kCh, kCw, 0, Address(data + 80), 0x1111, 0, 0, 0x2222,
                                          0x0102030405060708LL}));
    // The conversion got the AS picture and the mix value.
    bool converted = false;
    for (const auto& call : vpp.Calls()) converted |= call.kind == 'C' && call.id == 0x0900001A;
    EXPECT_TRUE(converted);
}

// Pass-through: no camera frame, RGBA32 with only the legacy record, a
// legacy record shorter than its header or than the block map it names.
TEST_F(ASWinderTest, PassesTheASFrameAlone) {
    auto first = Cycle(1);
    ASSERT_TRUE(first);
    EXPECT_FALSE(Attached(first.get()));
    EXPECT_EQ(GetASFrameInt_EFBF65FB(first.get()), 1);

    const Bytes legacy = Legacy();
    Bytes short_legacy = legacy;
    short_legacy.pop_back();
    Bytes big_map = legacy;
    StoreRecordInt(big_map.data() + 16, 4);
    StoreRecordInt(big_map.data() + 20, 4);
    big_map.resize(72 + 15);
    struct Row {
        const char* what;
        int32_t format;
        const Bytes* legacy;
    } rows[] = {
        {"RGBA32", kFormatRGBA32, &legacy},
        {"legacy record under 72 bytes", kFormatI420, &short_legacy},
        {"legacy block map past the record", kFormatI420, &big_map},
        {"neither record", kFormatI420, nullptr},
    };
    size_t n = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(video_in->Receive(Camera(row.format, nullptr, row.legacy).get()), err::ok);
        const auto frame = Cycle(++n);
        ASSERT_TRUE(frame);
        EXPECT_FALSE(Attached(frame.get()));
        EXPECT_EQ(GetASFrameInt_EFBF65FB(frame.get()), static_cast<int32_t>(n));
    }
}

}  // namespace

namespace {

using namespace Orrery;
using namespace asbg_test;

// The conversion on the real library: a legacy record without a block map
// (block sides -1) makes the library key the camera by its fixed green key,
// which takes only a fully saturated green. The camera is the green-screen
// fixture's person (ffmpeg's full-range I420, 160 x 120) in front of
// full-range pure green (Y 150, U 44, V 21, luma jittered); the mask record
// the winder attaches must match the true mask at IoU 0.95 or better.
TEST_F(ASWinderTest, LegacyRecordWithoutABlockMapBecomesTheGreenKeyMask) {
    vpp.Uninstall();  // the library itself
    constexpr int32_t w = 160, h = 120;
    const bg_test::GreenScreen& f = bg_test::GreenScreen::Get(w, h);
    ASSERT_FALSE(f.folder.empty()) << "the fixture could not be made";
    Bytes camera = f.Read("camera_pc.yuv");
    const Bytes truth = f.Read("truth.gray");
    ASSERT_EQ(camera.size(), size_t{w} * h * 3 / 2);
    const size_t area = size_t{w} * h;
    uint32_t seed = 5;
    for (size_t i = 0; i < area; ++i) {
        seed = seed * 1103515245 + 12345;
        if (truth[i] == 0) camera[i] = static_cast<uint8_t>(147 + (seed >> 16) % 7);
    }
    for (int32_t y = 0; y < h / 2; ++y) {
        for (int32_t x = 0; x < w / 2; ++x) {
            const size_t t = size_t(2 * y) * w + 2 * x;
            if (truth[t] || truth[t + 1] || truth[t + w] || truth[t + w + 1]) continue;
            camera[area + size_t(y) * (w / 2) + x] = 44;
            camera[area + area / 4 + size_t(y) * (w / 2) + x] = 21;
        }
    }
    Bytes legacy(72, 0);
    auto store = [&](size_t at, int32_t v) { std::memcpy(legacy.data() + at, &v, 4); };
    const int32_t rect[4] = {32, 40, w, h};
    for (int i = 0; i < 4; ++i) store(4 * i, rect[i]);
    store(24, -1);  // no block map
    store(28, -1);
    store(44, -1);  // no map id
    store(48, kW);
    store(52, kH);
    auto cam = MakeCamera(kFormatI420, w, h, camera);
    SetAttributeBuffer(cam.get(), key::video_legacy_mask, BufferOf(legacy).get());
    cam->LockStore();
    ASSERT_EQ(video_in->Receive(cam.get()), err::ok);
    const auto frame = Cycle(1);
    ASSERT_TRUE(frame);
    const auto attached = Attached(frame.get());
    ASSERT_TRUE(attached) << "no conversion";
    const Bytes record = ItemBytes(attached.get(), key::mask_record);
    ASSERT_EQ(record.size(), 80 + area);
    size_t both = 0, either = 0;
    for (size_t i = 0; i < area; ++i) {
        const bool ours = record[80 + i] > 127, real = truth[i] != 0;
        both += ours && real;
        either += ours || real;
    }
    const double iou = static_cast<double>(both) / static_cast<double>(either);
    RecordProperty("iou", std::to_string(iou));
    EXPECT_GE(iou, 0.95);
}

}  // namespace
