// The application-share background handler: slot 54's creation and query
// table, AS frames forwarded with their sequence number, the region mapped
// into the AS picture by the special method, camera frames passed unchanged
// until region, AS picture and key are there, composites with their mask
// record (header checked with Python's struct), the key detected once, the
// background handed over once per AS picture, AS pictures that do not fit,
// the engines without the media-AI module, and two threads feeding it while
// settings change.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "orrery/orrery/source/bgfx/as_background_handler.h"
#include "orrery/orrery/source/bgfx/as_background_records.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/as_bg_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using namespace asbg_test;
using element_test::recording_input;
using lum_test::Address;
using lum_test::Pack;
using lum_test::RecordingVpp;

constexpr int32_t kW = 1280, kH = 720;
constexpr int32_t kCw = 320, kCh = 180;
constexpr int32_t kParamMode = 0x0100000E;
constexpr int32_t kParamBackground = 0x0000000E;
constexpr int32_t kParamQuery3 = 0x0300000E;
constexpr int32_t kParamRotation = 0x0400000E;

class ASHandlerTest : public ASRuntime {
protected:
    void SetUp() override {
        ASRuntime::SetUp();
        RegisterBackgroundElements();
        vpp.Install();
        vpp.Accept({14});
        vpp.RecordValueBytes(kParamRotation, 4);
        Build(0, 0);
        as_pixels = Bytes(size_t{kW} * kH * 3 / 2, 0);
        for (size_t i = 0; i < as_pixels.size(); ++i) as_pixels[i] = static_cast<uint8_t>(i * 7);
    }
    void TearDown() override {
        Drop();
        vpp.Uninstall();
        ASRuntime::TearDown();
    }
    void Drop() {
        if (video_out) video_out->Disconnect();
        if (as_out) as_out->Disconnect();
        video_out.reset();
        as_out.reset();
        video_in.reset();
        as_in.reset();
        handler.reset();
    }
    void Build(int32_t kind, int32_t mode) {
        Drop();
        CreateArgs args;
        args.ints[0] = kind;
        args.ints[1] = mode;
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VirtualASBackgroundHandler, args,
                                                       IID_IVirtualASBackgroundHandler, handler.put_void()),
                  err::ok);
        ASSERT_EQ(handler->QueryInterface(IID_IASInput, as_in.put_void()), err::ok);
        ASSERT_EQ(handler->QueryInterface(IID_IVideoInput, video_in.put_void()), err::ok);
        ASSERT_EQ(handler->QueryInterface(IID_IASOutput, as_out.put_void()), err::ok);
        ASSERT_EQ(handler->QueryInterface(IID_IVideoOutput, video_out.put_void()), err::ok);
        ASSERT_EQ(as_out->Connect(as_sink.get()), err::ok);
        ASSERT_EQ(video_out->Connect(video_sink.get()), err::ok);
    }
    com_ptr<IContainer> ASFrame(int32_t sequence, size_t bytes = 0) {
        Bytes pixels = as_pixels;
        if (bytes != 0) pixels.resize(bytes);
        auto as = MakeASFrame(pixels, kW, kH, sequence);
        as->LockStore();
        return as;
    }
    com_ptr<IContainer> Camera(int32_t rotation = 0, bool adaptor_flag = false) {
        auto cam = MakeCamera(kFormatI420, kCw, kCh, Bytes(size_t{kCw} * kCh * 3 / 2, 90), nullptr, rotation);
        if (adaptor_flag) cam->SetBool(key::deliver_adaptor_flag, true);
        cam->LockStore();
        return cam;
    }
    // Sends a camera frame; what came out.
    com_ptr<IContainer> Through(IContainer* camera) {
        const size_t before = video_sink->count();
        EXPECT_EQ(video_in->Receive(camera), err::ok);
        const auto frames = video_sink->frames();
        EXPECT_EQ(frames.size(), before + 1);
        return frames.empty() ? nullptr : frames.back();
    }
    size_t CountSet(int32_t id) {
        size_t n = 0;
        for (const auto& call : vpp.Calls()) n += call.kind == 'S' && call.id == id ? 1 : 0;
        return n;
    }

    RecordingVpp& vpp = RecordingVpp::Instance();
    com_ptr<IVirtualASBackgroundHandler> handler;
    com_ptr<IASInput> as_in;
    com_ptr<IVideoInput> video_in;
    com_ptr<IASOutput> as_out;
    com_ptr<IVideoOutput> video_out;
    com_ptr<RecordingASInput> as_sink = RecordingASInput::Make();
    com_ptr<recording_input> video_sink = recording_input::make();
    Bytes as_pixels;
};

TEST_F(ASHandlerTest, CreationAndQueries) {
    for (const auto& [kind, mode] : {std::pair{2, 0}, std::pair{0, 3}, std::pair{-1, 0}}) {
        CreateArgs args;
        args.ints[0] = kind;
        args.ints[1] = mode;
        com_ptr<IKplUnknown> made;
        EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VirtualASBackgroundHandler, args, IID_IKplUnknown,
                                                       made.put_void()),
                  err::failed)
            << kind << "," << mode;
    }
    for (const IID* iid : {&IID_IVirtualASBackgroundHandler, &IID_IASInput, &IID_IASInputGuard, &IID_IASOutput,
                           &IID_IVideoInput, &IID_IVideoInputGuard, &IID_IVideoOutput, &IID_IKplUnknown}) {
        com_ptr<IKplUnknown> part;
        EXPECT_EQ(handler->QueryInterface(*iid, part.put_void()), err::ok);
        EXPECT_TRUE(part);
        EXPECT_EQ(handler->QueryInterface(*iid, nullptr), err::null_out);
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(handler->QueryInterface(IID_IVideoBackgroundGamer, &out), err::no_interface);
    EXPECT_EQ(out, nullptr);
    // The video guard lets one upstream in.
    com_ptr<IVideoInputGuard> guard;
    ASSERT_EQ(handler->QueryInterface(IID_IVideoInputGuard, guard.put_void()), err::ok);
    EXPECT_EQ(guard->OnConnect(), err::ok);
    EXPECT_EQ(guard->OnConnect(), err::already_connected);
    EXPECT_EQ(guard->OnDisconnect(), err::ok);
}

// AS frames leave copied with the mix value set to their sequence number,
// also when they cannot be converted; cursors pass.
TEST_F(ASHandlerTest, ASFramesAreForwardedTagged) {
    const auto first = ASFrame(41);
    ASSERT_EQ(as_in->ReceiveASData(first.get()), err::ok);
    auto bad = MakeASFrame(Bytes(16, 0), kW, kH, 42);
    SetASFrameFormat(bad.get(), 10);
    bad->LockStore();
    ASSERT_EQ(as_in->ReceiveASData(bad.get()), err::ok);
    const auto frames = as_sink->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(GetAttributeIntValue(frames[0].get(), key::as_mix_value), 41);
    EXPECT_NE(frames[0].get(), first.get()) << "a copy";
    EXPECT_EQ(GetASFrameData(frames[0].get()), GetASFrameData(first.get())) << "of the same picture";
    EXPECT_EQ(GetAttributeIntValue(frames[1].get(), key::as_mix_value), 42);
    EXPECT_EQ(GetASFrameFormatValue(frames[1].get()), 10) << "the original frame, not a conversion";
    com_ptr<IContainer> cursor(new CContainer());
    EXPECT_EQ(as_in->ReceiveCursorData(cursor.get()), err::ok);
    EXPECT_EQ(as_sink->Cursors().size(), 1u);
}

// The region needs an AS picture and is mapped into it (even, inside).
TEST_F(ASHandlerTest, RegionIsMappedIntoTheASPicture) {
    OrreryRect region{1, 2, 3, 4};
    const OrreryRect wanted{65, 33, 321, 181};
    EXPECT_EQ(handler->SetRegion(&wanted), err::failed);
    EXPECT_EQ(handler->GetRegion(&region), err::nothing);
    EXPECT_EQ(region.x + region.y + region.width + region.height, 0);
    EXPECT_EQ(handler->GetRegion(nullptr), err::invalid_argument);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(1).get()), err::ok);
    ASSERT_EQ(handler->SetRegion(&wanted), err::ok);
    ASSERT_EQ(handler->GetRegion(&region), err::ok);
    EXPECT_EQ(region.x, 64);
    EXPECT_EQ(region.y, 32);
    EXPECT_EQ(region.width, 320);
    EXPECT_EQ(region.height, 180);
    const OrreryRect past{1200, 0, 320, 180};
    ASSERT_EQ(handler->SetRegion(&past), err::ok);
    ASSERT_EQ(handler->GetRegion(&region), err::ok);
    EXPECT_EQ(region.x, kW - 320);
}

// Camera frames pass unchanged before an AS picture, before a region and
// (engine 0) before a key setting; then they become composites with a mask
// record: the header as Python's struct packs it.
TEST_F(ASHandlerTest, CompositesFollowTheSettings) {
    auto cam = Camera(0, true);
    EXPECT_EQ(Through(cam.get()).get(), cam.get()) << "no AS picture";
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(77).get()), err::ok);
    EXPECT_EQ(Through(cam.get()).get(), cam.get()) << "no region";
    const OrreryRect wanted{64, 32, kCw, kCh};
    ASSERT_EQ(handler->SetRegion(&wanted), err::ok);
    EXPECT_EQ(Through(cam.get()).get(), cam.get()) << "no key";
    BackgroundColorKey key;
    key.settings = 0x01020304;
    key.colour[1] = 200;
    key.marker = 255;
    ASSERT_EQ(handler->SetKeyColor(&key), err::ok);
    const auto composite = Through(cam.get());
    ASSERT_TRUE(composite);
    ASSERT_NE(composite.get(), cam.get());
    EXPECT_EQ(GetFrameFormatValue(composite.get()), kFormatI420);
    EXPECT_EQ(GetFrameSize(composite.get()).width, 320);
    EXPECT_EQ(GetFrameSize(composite.get()).height, 192);
    EXPECT_EQ(GetFrameRect(composite.get()).height, kCh);
    bool flag = false;
    EXPECT_EQ(composite->GetBool(key::deliver_adaptor_flag, &flag), err::ok) << "the adaptor flag travels on";
    com_ptr<IMemoryBuffer> mask;
    ASSERT_EQ(composite->GetUnknown(key::mask_record, IID_IMemoryBuffer, mask.put_void()), err::ok);
    const Bytes record = BufferBytes(mask.get());
    ASSERT_EQ(record.size(), 80u + kCw * kCh);
    uint8_t* data = nullptr;
    mask->GetData(&data);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 80),
              Pack("<iiiiiiiiQ12xiii16x", {64, 32, kCw, kCh, kCw, kCh, kCw, 0, Address(data + 80), 77, kW, kH}));
    // The key went to the extraction once.
    EXPECT_EQ(CountSet(kParamMode), 1u);
    EXPECT_TRUE(MaskRecordFitsRegion(record.data(), record.size(), kCw, kCh)) << "what the mixers accept";
}

// SetKeyColor(null): the key is detected from the next camera frame and not
// again while no key is given; the background goes over once per AS
// picture; no rotation counts as 0, 45 is refused.
TEST_F(ASHandlerTest, DetectedKeyAndBackgroundOncePerPicture) {
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(5).get()), err::ok);
    const OrreryRect wanted{0, 0, kCw, kCh};
    ASSERT_EQ(handler->SetRegion(&wanted), err::ok);
    ASSERT_EQ(handler->SetKeyColor(nullptr), err::ok);
    auto cam = Camera();
    EXPECT_NE(Through(cam.get()).get(), cam.get());
    EXPECT_NE(Through(cam.get()).get(), cam.get());
    EXPECT_EQ(CountSet(kParamQuery3), 1u) << "detected once";
    EXPECT_EQ(CountSet(kParamMode), 1u);
    EXPECT_EQ(CountSet(kParamBackground), 1u) << "one AS picture, one hand-over";
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(6).get()), err::ok);
    EXPECT_NE(Through(cam.get()).get(), cam.get());
    EXPECT_EQ(CountSet(kParamBackground), 2u);
    for (const auto& call : vpp.Calls()) {
        if (call.kind == 'S' && call.id == kParamRotation) {
            EXPECT_EQ(call.value, Pack("<i", {0}));
        }
    }
    EXPECT_EQ(video_in->Receive(Camera(45).get()), err::invalid_argument);
    EXPECT_EQ(video_in->Receive(nullptr), err::invalid_argument);
}

// A key equal to the applied one applies nothing; a new key is applied; a
// null key after a given one is detected from the next frame.
TEST_F(ASHandlerTest, KeyChangesAfterTheFirst) {
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(5).get()), err::ok);
    const OrreryRect wanted{0, 0, kCw, kCh};
    ASSERT_EQ(handler->SetRegion(&wanted), err::ok);
    BackgroundColorKey key;
    key.settings = 3;
    key.marker = 255;
    ASSERT_EQ(handler->SetKeyColor(&key), err::ok);
    auto cam = Camera();
    EXPECT_NE(Through(cam.get()).get(), cam.get());
    BackgroundColorKey same = key;
    ASSERT_EQ(handler->SetKeyColor(&same), err::ok);
    EXPECT_NE(Through(cam.get()).get(), cam.get());
    EXPECT_EQ(CountSet(kParamMode), 1u) << "the same key again: nothing to apply";
    key.colour[2] = 99;
    ASSERT_EQ(handler->SetKeyColor(&key), err::ok);
    EXPECT_NE(Through(cam.get()).get(), cam.get());
    EXPECT_EQ(CountSet(kParamMode), 2u);
    EXPECT_EQ(CountSet(kParamQuery3), 0u);
    ASSERT_EQ(handler->SetKeyColor(nullptr), err::ok);
    EXPECT_NE(Through(cam.get()).get(), cam.get());
    EXPECT_NE(Through(cam.get()).get(), cam.get());
    EXPECT_EQ(CountSet(kParamQuery3), 1u) << "detected once after the key was taken away";
    EXPECT_EQ(CountSet(kParamMode), 3u);
}

// An AS frame that cannot be converted is forwarded, and the AS picture
// before it stays the background: the composites keep its sequence number.
TEST_F(ASHandlerTest, UnconvertibleASFrameKeepsThePreviousPicture) {
    BackgroundColorKey key;
    ASSERT_EQ(handler->SetKeyColor(&key), err::ok);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(21).get()), err::ok);
    const OrreryRect wanted{0, 0, kCw, kCh};
    ASSERT_EQ(handler->SetRegion(&wanted), err::ok);
    auto cam = Camera();
    auto sequence_of = [](IContainer* composite) {
        com_ptr<IMemoryBuffer> mask;
        if (composite->GetUnknown(key::mask_record, IID_IMemoryBuffer, mask.put_void()) != err::ok) return -1;
        const Bytes record = BufferBytes(mask.get());
        return record.size() < 80 ? -1 : LoadRecordInt(record.data() + 52);
    };
    auto first = Through(cam.get());
    ASSERT_NE(first.get(), cam.get());
    EXPECT_EQ(sequence_of(first.get()), 21);
    auto bad = MakeASFrame(Bytes(16, 0), kW, kH, 22);
    SetASFrameFormat(bad.get(), 10);
    bad->LockStore();
    ASSERT_EQ(as_in->ReceiveASData(bad.get()), err::ok);
    ASSERT_EQ(as_sink->Frames().size(), 2u);
    EXPECT_EQ(GetAttributeIntValue(as_sink->Frames().back().get(), key::as_mix_value), 22);
    auto second = Through(cam.get());
    ASSERT_NE(second.get(), cam.get()) << "the previous AS picture is still there";
    EXPECT_EQ(sequence_of(second.get()), 21);
    EXPECT_EQ(CountSet(kParamBackground), 1u) << "the same picture is not handed over again";
}

// An AS picture shorter than W·H·3/2 never becomes the background: camera
// frames pass unchanged. Disconnecting the AS upstream drops the picture;
// the region stays.
TEST_F(ASHandlerTest, ShortASPicturesAndTheASUpstreamLeaving) {
    BackgroundColorKey key;
    ASSERT_EQ(handler->SetKeyColor(&key), err::ok);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(8, size_t{kW} * kH * 3 / 2 - 1).get()), err::ok);
    const OrreryRect wanted{0, 0, kCw, kCh};
    ASSERT_EQ(handler->SetRegion(&wanted), err::ok);
    auto cam = Camera();
    EXPECT_EQ(Through(cam.get()).get(), cam.get());
    EXPECT_EQ(CountSet(kParamBackground), 0u);

    ASSERT_EQ(as_in->ReceiveASData(ASFrame(9).get()), err::ok);
    EXPECT_NE(Through(cam.get()).get(), cam.get());
    com_ptr<IASInputGuard> guard;
    ASSERT_EQ(handler->QueryInterface(IID_IASInputGuard, guard.put_void()), err::ok);
    ASSERT_EQ(guard->OnConnect(), err::ok);
    ASSERT_EQ(guard->OnDisconnect(), err::ok);
    EXPECT_EQ(Through(cam.get()).get(), cam.get()) << "no AS picture";
    OrreryRect region;
    EXPECT_EQ(handler->GetRegion(&region), err::ok);
}

// Engines: bad kinds and modes, the current kind, and the media-AI engine
// without its module (camera frames unchanged).
TEST_F(ASHandlerTest, Engines) {
    EXPECT_EQ(handler->SetEngine(2, 0, nullptr, 0), err::invalid_argument);
    EXPECT_EQ(handler->SetEngine(1, 3, nullptr, 0), err::ok);
    EXPECT_EQ(handler->SetEngine(0, 1, "x", 1), err::ok);
    const char image[] = "image";
    EXPECT_EQ(handler->SetEngine(1, 2, image, sizeof(image)), err::ok);
    EXPECT_EQ(handler->SetEngine(1, 0, nullptr, -5), err::ok);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(3).get()), err::ok);
    const OrreryRect wanted{0, 0, kCw, kCh};
    ASSERT_EQ(handler->SetRegion(&wanted), err::ok);
    auto cam = Camera();
    EXPECT_EQ(Through(cam.get()).get(), cam.get());
    EXPECT_EQ(Through(cam.get()).get(), cam.get());
    Build(1, 1);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(4).get()), err::ok);
    ASSERT_EQ(handler->SetRegion(&wanted), err::ok);
    EXPECT_EQ(Through(cam.get()).get(), cam.get());
}

// The free creation function answers the handler's interface, and refuses
// an engine kind that is not one.
TEST_F(ASHandlerTest, CreationFunctionAnswersTheHandler) {
    com_ptr<IKplUnknown> made;
    ASSERT_EQ(CreateVirtualASBackgroundHandler(0, 0, nullptr, 0, made.put()), err::ok);
    com_ptr<IKplUnknown> own;
    EXPECT_EQ(made->QueryInterface(IID_IVirtualASBackgroundHandler, own.put_void()), err::ok);
    EXPECT_EQ(made->AddRef(), 3u);
    made->Release();
    com_ptr<IKplUnknown> refused;
    EXPECT_EQ(CreateVirtualASBackgroundHandler(2, 0, nullptr, 0, refused.put()), err::failed);
    EXPECT_FALSE(refused);
}

// AS frames, camera frames and settings from three threads (ThreadSanitizer
// runs this label).
TEST_F(ASHandlerTest, FedFromThreeThreads) {
    BackgroundColorKey key;
    ASSERT_EQ(handler->SetKeyColor(&key), err::ok);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(1).get()), err::ok);
    std::atomic<bool> done{false};
    std::thread as_thread([&] {
        for (int32_t i = 0; i < 40; ++i) as_in->ReceiveASData(ASFrame(10 + i % 4).get());
    });
    std::thread camera_thread([&] {
        for (int32_t i = 0; i < 40; ++i) video_in->Receive(Camera().get());
    });
    std::thread settings([&] {
        const OrreryRect wanted{0, 0, kCw, kCh};
        int i = 0;
        while (!done) {
            handler->SetRegion(&wanted);
            handler->SetKeyColor(++i % 2 ? &key : nullptr);
            OrreryRect r;
            handler->GetRegion(&r);
        }
    });
    as_thread.join();
    camera_thread.join();
    done = true;
    settings.join();
    EXPECT_EQ(video_sink->count(), 40u);
    EXPECT_EQ(as_sink->Count(), 41u);
}

}  // namespace
