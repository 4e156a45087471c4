// The application-share background mixer on the manual clock: one frame a
// 33 ms cycle numbered 1, 2, 3 and stamped with the clock; the AS frame
// passes unchanged without a camera frame, a mask or a usable picture; the
// person is composed into the AS picture as a numpy blend of the camera
// through the mask; AS pictures, camera regions and mask records that do not
// fit are never addressed; a stop during a wait ends the worker; on the
// real library, a legacy record without a block map keys a green screen.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "orrery/orrery/source/bgfx/as_background_mixer.h"
#include "orrery/orrery/source/bgfx/as_background_records.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/as_bg_support.h"
#include "tests/orrery/bgfx/green_screen_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using namespace asbg_test;

constexpr int32_t kW = 1280, kH = 720;    // the AS picture
constexpr int32_t kCw = 320, kCh = 180;   // the camera
constexpr int32_t kRegion[4] = {64, 32, kCw, kCh};

class ASMixerTest : public ASRuntime {
protected:
    void SetUp() override {
        ASRuntime::SetUp();
        RegisterBackgroundElements();
        ASSERT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VirtualASBackgroundMixer, CreateArgs{},
                                                       IID_IKplUnknown, mixer.put_void()),
                  err::ok);
        ASSERT_EQ(mixer->QueryInterface(IID_IASInput, as_in.put_void()), err::ok);
        ASSERT_EQ(mixer->QueryInterface(IID_IVideoInput, video_in.put_void()), err::ok);
        ASSERT_EQ(mixer->QueryInterface(IID_IASOutput, out.put_void()), err::ok);
        ASSERT_EQ(out->Connect(sink.get()), err::ok);
        as_pixels = Ffmpeg("testsrc2", kW, kH, "yuv420p");
        camera_pixels = Ffmpeg("mandelbrot", kCw, kCh, "yuv420p");
        mask = EllipseMask(kCw, kCh);
    }
    void TearDown() override {
        if (out) out->Disconnect();
        out.reset();
        as_in.reset();
        video_in.reset();
        mixer.reset();
        ASRuntime::TearDown();
    }
    // One cycle's frame: the clock moves 33 ms and the n-th frame arrives.
    com_ptr<IContainer> Cycle(size_t n) {
        clock.advance_ms(CVirtualASBackgroundMixer::kCycleMs);
        EXPECT_TRUE(sink->WaitFor(n));
        const auto frames = sink->Frames();
        return frames.size() >= n ? frames[n - 1] : nullptr;
    }
    com_ptr<IContainer> MaskedCamera(const Bytes& record, int32_t format = kFormatI420, const Bytes* pixels = nullptr) {
        auto cam = MakeCamera(format, kCw, kCh, pixels ? *pixels : camera_pixels);
        SetAttributeBuffer(cam.get(), key::mask_record, BufferOf(record).get());
        cam->LockStore();
        return cam;
    }
    com_ptr<IContainer> ASFrame(int32_t sequence) {
        auto as = MakeASFrame(as_pixels, kW, kH, sequence);
        as->LockStore();
        return as;
    }
    static const uint8_t* ASData(IContainer* frame) { return GetASFrameData(frame); }

    com_ptr<IKplUnknown> mixer;
    com_ptr<IASInput> as_in;
    com_ptr<IVideoInput> video_in;
    com_ptr<IASOutput> out;
    com_ptr<RecordingASInput> sink = RecordingASInput::Make();
    Bytes as_pixels, camera_pixels, mask;
};

// AS frames only: a copy of the newest AS frame each cycle (its picture
// buffer shared), numbered 1, 2, 3 and stamped with the clock, also when the
// AS input stalls.
TEST_F(ASMixerTest, EveryCycleDeliversTheNewestASFrameNumberedAndStamped) {
    Settle();
    clock.advance_ms(33);
    Settle();
    EXPECT_EQ(sink->Count(), 0u) << "nothing before the first AS frame";

    auto first = MakeASFrame(as_pixels, kW, kH, 700);
    const OrrerySize extra{11, 22};
    SetFrameSize_A7D81FA9(first.get(), &extra);
    first->SetInt32(key::as_timestamp, -5);
    first->LockStore();
    ASSERT_EQ(as_in->ReceiveASData(first.get()), err::ok);
    for (size_t n = 1; n <= 3; ++n) {
        const auto frame = Cycle(n);
        ASSERT_TRUE(frame);
        EXPECT_EQ(GetASFrameInt_EFBF65FB(frame.get()), static_cast<int32_t>(n));
        EXPECT_EQ(static_cast<uint32_t>(GetASFrameInt_9C24D870(frame.get())), static_cast<uint32_t>(clock.monotonic_ms()));
        EXPECT_EQ(ASData(frame.get()), ASData(first.get())) << "the same picture, not copied";
        EXPECT_EQ(GetFrameSize_A7D81FA9(frame.get()).height, 22);
        EXPECT_EQ(frame->SetInt32(key::as_format, 1), err::failed) << "delivered locked";
    }
    // A newer AS frame replaces the first from the next cycle on.
    auto second = MakeASFrame(as_pixels, kW, kH, 701);
    second->LockStore();
    ASSERT_EQ(as_in->ReceiveASData(second.get()), err::ok);
    const auto fourth = Cycle(4);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(ASData(fourth.get()), ASData(second.get()));
    EXPECT_EQ(GetASFrameInt_EFBF65FB(fourth.get()), 4);
    Settle();
    EXPECT_EQ(sink->Count(), 4u) << "frames arriving do not wake the worker";
}

// A camera frame without either record, or of format RGBA32, or with a
// rotation of 45 (refused at the input), leaves the AS frame unchanged.
TEST_F(ASMixerTest, PassesTheASFrameWithoutAUsableCameraFrame) {
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(1).get()), err::ok);
    auto bare = MakeCamera(kFormatI420, kCw, kCh, camera_pixels);
    bare->LockStore();
    ASSERT_EQ(video_in->Receive(bare.get()), err::ok);
    auto f1 = Cycle(1);
    ASSERT_TRUE(f1);
    EXPECT_EQ(ItemBytes(f1.get(), key::as_buffer), as_pixels);

    const Bytes rgba(static_cast<size_t>(kCw) * kCh * 4, 90);
    ASSERT_EQ(video_in->Receive(MaskedCamera(MaskRecord(kRegion, kCw, kCh, mask), kFormatRGBA32, &rgba).get()),
              err::ok);
    auto f2 = Cycle(2);
    ASSERT_TRUE(f2);
    EXPECT_EQ(ItemBytes(f2.get(), key::as_buffer), as_pixels);

    auto turned = MakeCamera(kFormatI420, kCw, kCh, camera_pixels, nullptr, 45);
    turned->LockStore();
    EXPECT_EQ(video_in->Receive(turned.get()), err::invalid_argument);
    EXPECT_EQ(video_in->Receive(nullptr), err::invalid_argument);
}

// The composite: outside the rectangle the AS picture, inside it the camera
// blended through the mask, within 40 dB of numpy's blend. A legacy record
// beside the mask record changes nothing.
TEST_F(ASMixerTest, ComposesThePersonAsANumpyBlend) {
    ASSERT_EQ(as_pixels.size(), size_t{kW} * kH * 3 / 2);
    ASSERT_EQ(camera_pixels.size(), size_t{kCw} * kCh * 3 / 2);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(1).get()), err::ok);
    auto cam = MakeCamera(kFormatI420, kCw, kCh, camera_pixels);
    SetAttributeBuffer(cam.get(), key::mask_record, BufferOf(MaskRecord(kRegion, kCw, kCh, mask)).get());
    SetAttributeBuffer(cam.get(), key::video_legacy_mask, BufferOf(Bytes(72, 0xEE)).get());
    cam->LockStore();
    ASSERT_EQ(video_in->Receive(cam.get()), err::ok);
    const auto frame = Cycle(1);
    ASSERT_TRUE(frame);
    const Bytes composed = ItemBytes(frame.get(), key::as_buffer);
    ASSERT_EQ(composed.size(), as_pixels.size());
    EXPECT_NE(composed, as_pixels);
    EXPECT_EQ(GetASFrameSize(frame.get()).width, kW);
    EXPECT_EQ(GetASFrameFormatValue(frame.get()), 1);

    // Outside the rectangle: the AS picture exactly.
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            const bool inside = x >= kRegion[0] && x < kRegion[0] + kCw && y >= kRegion[1] && y < kRegion[1] + kCh;
            const size_t i = size_t(y) * kW + x;
            if (!inside && composed[i] != as_pixels[i]) {
                ADD_FAILURE() << "luma changed outside the rectangle at " << x << "," << y;
                y = kH;
                break;
            }
        }
    }

    char folder[] = "/tmp/asbg_mixer_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    auto write = [&](const std::string& name, const Bytes& b) {
        std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                                static_cast<std::streamsize>(b.size()));
        return dir + "/" + name;
    };
    const auto r = test_support::run_python_file(
        test_support::source_path("tests/orrery/bgfx/blend_oracle.py"),
        {write("as.yuv", as_pixels), write("cam.yuv", camera_pixels), write("mask.bin", mask),
         write("out.yuv", composed), std::to_string(kW), std::to_string(kH), std::to_string(kRegion[0]),
         std::to_string(kRegion[1]), std::to_string(kCw), std::to_string(kCh)});
    ASSERT_EQ(r.status, 0) << r.err;
    const double psnr = std::atof(r.out.c_str());
    EXPECT_GE(psnr, 40.0) << r.out;
    for (const char* name : {"as.yuv", "cam.yuv", "mask.bin", "out.yuv"}) std::remove((dir + "/" + name).c_str());
    rmdir(folder);

    // The same camera frame with the legacy record alone goes another way;
    // with both, the mask record was taken: the legacy bytes were garbage.
    auto masked_only = MakeCamera(kFormatI420, kCw, kCh, camera_pixels);
    SetAttributeBuffer(masked_only.get(), key::mask_record,
                       BufferOf(MaskRecord(kRegion, kCw, kCh, mask)).get());
    masked_only->LockStore();
    ASSERT_EQ(video_in->Receive(masked_only.get()), err::ok);
    const auto again = Cycle(2);
    ASSERT_TRUE(again);
    EXPECT_EQ(ItemBytes(again.get(), key::as_buffer), composed);
}

// The AS mix value reaches the composition when the AS frame has one, -1
// when it has none.
TEST_F(ASMixerTest, TheMixValueReachesTheComposition) {
    auto& vpp = lum_test::RecordingVpp::Instance();
    vpp.Install();
    vpp.Accept({26});  // answered by the double, which shows the call's blocks
    std::atomic<int32_t> value{12345};
    vpp.OnCall([&](const lum_test::VppCall& call, void*, void* b) {
        if (call.kind != 'C' || call.id != 0x0300001A) return;
        const auto* out = *static_cast<ns_util::rvcVppPicDesc**>(b);
        const auto* link = static_cast<const uint8_t*>(out->ext);
        const uint8_t* block = *reinterpret_cast<const uint8_t* const*>(link + 64);
        int32_t v = 0;
        std::memcpy(&v, block + 44, sizeof(v));
        value = v;
    });
    ASSERT_EQ(video_in->Receive(MaskedCamera(MaskRecord(kRegion, kCw, kCh, mask)).get()), err::ok);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(1).get()), err::ok);
    ASSERT_TRUE(Cycle(1));
    EXPECT_EQ(value.load(), -1) << "no mix value";
    auto with = MakeASFrame(as_pixels, kW, kH, 2);
    with->SetInt32(key::as_mix_value, 77);
    with->LockStore();
    ASSERT_EQ(as_in->ReceiveASData(with.get()), err::ok);
    ASSERT_TRUE(Cycle(2));
    EXPECT_EQ(value.load(), 77);
    // The worker's library goes before the double is removed.
    out->Disconnect();
    out.reset();
    as_in.reset();
    video_in.reset();
    mixer.reset();
    vpp.OnCall(nullptr);
    vpp.Uninstall();
}

// Pictures and records that do not fit are never addressed: the AS frame
// passes unchanged (ASan watches the reads).
TEST_F(ASMixerTest, RecordsAndPicturesThatDoNotFitPassTheASFrame) {
    struct Row {
        const char* what;
        int32_t as_w, as_h;
        size_t as_bytes;
        OrreryRect as_rect;
        Bytes record;
    };
    const Bytes good = MaskRecord(kRegion, kCw, kCh, mask);
    Bytes short_record = good;
    short_record.pop_back();
    Bytes wrong_width = good;
    StoreRecordInt(wrong_width.data() + 16, kCw + 2);
    Bytes wrong_stride = good;
    StoreRecordInt(wrong_stride.data() + 24, kCw * 2);
    const size_t full = size_t{kW} * kH * 3 / 2;
    const std::vector<Row> rows = {
        {"AS buffer one byte short", kW, kH, full - 1, {}, good},
        {"AS rectangle outside the picture", kW, kH, full, {kW - 100, 0, 200, 100}, good},
        {"AS rectangle at a negative origin", kW, kH, full, {-2, 0, 100, 100}, good},
        {"mask record one byte short", kW, kH, full, {}, short_record},
        {"mask record header naming another width", kW, kH, full, {}, wrong_width},
        {"mask record header naming another row length", kW, kH, full, {}, wrong_stride},
        {"mask record of only its header", kW, kH, full, {}, Bytes(good.begin(), good.begin() + 80)},
        {"AS size whose product wraps", 0x10000, 0x10000, full, {}, good},
    };
    int32_t sequence = 10;
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes pixels(row.as_bytes, 77);
        auto as = MakeASFrame(pixels, row.as_w, row.as_h, ++sequence,
                              row.as_rect.width != 0 ? &row.as_rect : nullptr);
        as->LockStore();
        ASSERT_EQ(as_in->ReceiveASData(as.get()), err::ok);
        ASSERT_EQ(video_in->Receive(MaskedCamera(row.record).get()), err::ok);
        const auto frame = Cycle(++n);
        ASSERT_TRUE(frame);
        EXPECT_EQ(ASData(frame.get()), ASData(as.get())) << "passed through";
    }
    // The good record on a good picture composes (the rows above failed for
    // their own fault).
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(++sequence).get()), err::ok);
    ASSERT_EQ(video_in->Receive(MaskedCamera(good).get()), err::ok);
    const auto frame = Cycle(++n);
    ASSERT_TRUE(frame);
    EXPECT_NE(ItemBytes(frame.get(), key::as_buffer), as_pixels);
}

// Composed pictures come from the element's pool: once the frames are let
// go, a few buffers serve every cycle.
TEST_F(ASMixerTest, ComposedPicturesComeBackFromThePool) {
    sink->KeepAddressesOnly();
    const auto as = ASFrame(1);
    ASSERT_EQ(as_in->ReceiveASData(as.get()), err::ok);
    ASSERT_EQ(video_in->Receive(MaskedCamera(MaskRecord(kRegion, kCw, kCh, mask)).get()), err::ok);
    for (size_t n = 1; n <= 20; ++n) {
        clock.advance_ms(33);
        ASSERT_TRUE(sink->WaitFor(n));
    }
    const auto addresses = sink->Addresses();
    ASSERT_EQ(addresses.size(), 20u);
    std::set<const uint8_t*> distinct(addresses.begin(), addresses.end());
    EXPECT_LE(distinct.size(), 3u);
    EXPECT_EQ(distinct.count(GetASFrameData(as.get())), 0u) << "composed, not passed";
}

// A stop while the worker waits (the clock never moves) ends it at once;
// cursors pass through.
TEST_F(ASMixerTest, StopDuringAWaitAndCursorsPassing) {
    com_ptr<IContainer> cursor(new CContainer());
    ASSERT_EQ(as_in->ReceiveCursorData(cursor.get()), err::ok);
    ASSERT_EQ(sink->Cursors().size(), 1u);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(1).get()), err::ok);
    Settle();
    out->Disconnect();
    out.reset();
    as_in.reset();
    video_in.reset();
    mixer.reset();  // joins the worker: it must wake for the stop
    EXPECT_EQ(sink->Count(), 0u);
}

// Two upstreams at once, settings of the downstream changing: the worker,
// the AS thread and the camera thread meet only under the work lock
// (ThreadSanitizer runs this label).
TEST_F(ASMixerTest, FedFromTwoThreads) {
    const Bytes record = MaskRecord(kRegion, kCw, kCh, mask);
    std::atomic<bool> done{false};
    std::thread as_thread([&] {
        for (int32_t i = 0; i < 60; ++i) as_in->ReceiveASData(ASFrame(100 + i % 3).get());
    });
    std::thread camera_thread([&] {
        for (int32_t i = 0; i < 60; ++i) video_in->Receive(MaskedCamera(record).get());
    });
    std::thread wiring([&] {
        while (!done) {
            out->Disconnect();
            out->Connect(sink.get());
        }
    });
    for (int i = 0; i < 20; ++i) {
        clock.advance_ms(33);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    as_thread.join();
    camera_thread.join();
    done = true;
    wiring.join();
    out->Connect(sink.get());
    const size_t before = sink->Count();
    clock.advance_ms(33);
    ASSERT_TRUE(sink->WaitFor(before + 1));
}

}  // namespace

namespace {

using namespace Orrery;
using namespace asbg_test;

// A legacy record without a block map (block sides -1) on the real library:
// the person is keyed out of the camera by the library's fixed green key and
// laid into the AS picture at the record's rectangle. That key takes only a
// fully saturated green (U + V under 78), so the camera is the green-screen
// fixture's person (ffmpeg's full-range I420) in front of full-range pure
// green (Y 150, U 44, V 21, luma jittered). Inside the rectangle the person
// (true mask eroded 4 px) must be the camera (at least 35 dB) and the screen
// around it the AS picture (at least 30 dB); outside the rectangle the AS
// picture is untouched.
TEST_F(ASMixerTest, LegacyRecordWithoutABlockMapKeysTheGreenScreen) {
    const bg_test::GreenScreen& f = bg_test::GreenScreen::Get(kCw, kCh);
    ASSERT_FALSE(f.folder.empty()) << "the fixture could not be made";
    Bytes camera = f.Read("camera_pc.yuv");
    const Bytes truth = f.Read("truth.gray");
    ASSERT_EQ(camera.size(), size_t{kCw} * kCh * 3 / 2);
    const size_t area = size_t{kCw} * kCh;
    uint32_t seed = 5;
    for (size_t i = 0; i < area; ++i) {
        seed = seed * 1103515245 + 12345;
        if (truth[i] == 0) camera[i] = static_cast<uint8_t>(147 + (seed >> 16) % 7);
    }
    for (int32_t y = 0; y < kCh / 2; ++y) {
        for (int32_t x = 0; x < kCw / 2; ++x) {
            const size_t t = size_t(2 * y) * kCw + 2 * x;
            if (truth[t] || truth[t + 1] || truth[t + kCw] || truth[t + kCw + 1]) continue;
            camera[area + size_t(y) * (kCw / 2) + x] = 44;
            camera[area + area / 4 + size_t(y) * (kCw / 2) + x] = 21;
        }
    }
    Bytes legacy(72, 0);
    auto store = [&](size_t at, int32_t v) { std::memcpy(legacy.data() + at, &v, 4); };
    for (int i = 0; i < 4; ++i) store(4 * i, kRegion[i]);  // the rectangle in the AS picture
    store(24, -1);                                          // no block map
    store(28, -1);
    store(44, -1);  // no map id
    store(48, kW);  // the reference size: the AS picture's
    store(52, kH);
    ASSERT_EQ(as_in->ReceiveASData(ASFrame(1).get()), err::ok);
    auto cam = MakeCamera(kFormatI420, kCw, kCh, camera);
    SetAttributeBuffer(cam.get(), key::video_legacy_mask, BufferOf(legacy).get());
    cam->LockStore();
    ASSERT_EQ(video_in->Receive(cam.get()), err::ok);
    const auto frame = Cycle(1);
    ASSERT_TRUE(frame);
    const Bytes composed = ItemBytes(frame.get(), key::as_buffer);
    ASSERT_EQ(composed.size(), as_pixels.size());
    ASSERT_NE(composed, as_pixels) << "nothing was composed";

    // The rectangle of the composite and of the AS picture, tightly packed.
    auto cut = [&](const Bytes& picture) {
        Bytes out(size_t{kCw} * kCh * 3 / 2);
        for (int32_t y = 0; y < kCh; ++y)
            std::memcpy(&out[size_t(y) * kCw], &picture[size_t(kRegion[1] + y) * kW + kRegion[0]], kCw);
        const size_t as_area = size_t{kW} * kH;
        for (int32_t p = 0; p < 2; ++p) {
            for (int32_t y = 0; y < kCh / 2; ++y) {
                std::memcpy(&out[area + p * area / 4 + size_t(y) * (kCw / 2)],
                            &picture[as_area + p * as_area / 4 + size_t(kRegion[1] / 2 + y) * (kW / 2) + kRegion[0] / 2],
                            kCw / 2);
            }
        }
        return out;
    };
    const Bytes got = cut(composed);
    const double person = bg_test::RegionPsnr(got.data(), kCw, kCh, camera, f.Read("inner.gray"), kCw, kCh);
    const double screen = bg_test::RegionPsnr(got.data(), kCw, kCh, cut(as_pixels), f.Read("outer.gray"), kCw, kCh);
    RecordProperty("psnr", std::to_string(person) + " / " + std::to_string(screen));
    EXPECT_GE(person, 35.0);
    EXPECT_GE(screen, 30.0);
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            const bool inside = x >= kRegion[0] && x < kRegion[0] + kCw && y >= kRegion[1] && y < kRegion[1] + kCh;
            const size_t i = size_t(y) * kW + x;
            if (!inside && composed[i] != as_pixels[i]) {
                ADD_FAILURE() << "luma changed outside the rectangle at " << x << "," << y;
                y = kH;
                break;
            }
        }
    }
}

}  // namespace
