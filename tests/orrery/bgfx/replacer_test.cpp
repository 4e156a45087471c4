// The background replacers without an engine (this system's library has no
// algorithm 19 and the media-AI module is absent): the rate gate, camera or
// black frames until a frame is replaced, the settings, the idle time on the
// injected clock, and the creation arguments of slot 40.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/bgfx/background_replacer.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "codec/util/picture_desc.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"

namespace {

using namespace Orrery;
using bg_test::MakeFrame;
using bg_test::Noise;
using bg_test::Spec;

// Feeds frames to the two background replacers and reads the outcome from the sink: a black
// picture, the camera frame itself, a newly built replaced picture, or nothing. A frame enters
// through Receive and passes a rate gate that works on timestamps; the settings made on the
// replacer and its background input then decide the outcome. MakeReplacer and MakeLum build and
// connect the elements, and Camera supplies the usual frames. Tests that aren't about the gate
// stamp their frames 0 or a second apart, so that it drops none of them.
class Replacer : public bg_test::ElementTest {
protected:
    // In this slot ints[0] is the black flag; in the slot MakeLum uses, the mode sits there and
    // the flag moves to ints[2].
    com_ptr<IVideoBackgroundReplacer> MakeReplacer(bool black) {
        CreateArgs args;
        args.ints[0] = black ? 1 : 0;
        return Make<IVideoBackgroundReplacer>(FactorySlot::VideoBackgroundReplacer, args,
                                              IID_IVideoBackgroundReplacer);
    }
    // Calls the factory directly instead of going through Make, so that a refused creation can
    // hand its error code to the caller. The price is that the wiring is done here: the output
    // goes to the fixture's sink and input is pointed at the new element, both only when one was
    // made.
    com_ptr<IVideoBackgroundReplacer> MakeLum(int32_t mode, const void* bytes, int32_t count, float fps, bool black,
                                              ErrorCode* result = nullptr) {
        CreateArgs args;
        args.ints[0] = mode;
        args.data = bytes;
        args.ints[1] = count;
        args.floats[0] = fps;
        args.ints[2] = black ? 1 : 0;
        com_ptr<IVideoBackgroundReplacer> made;
        const ErrorCode r = CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundReplacerLum, args,
                                                                 IID_IVideoBackgroundReplacer, made.put_void());
        if (result != nullptr) *result = r;
        if (made) {
            com_ptr<IVideoOutput> output;
            made.query(IID_IVideoOutput, output);
            output->Connect(sink.get());
            made.query(IID_IVideoInput, input);
        }
        return made;
    }
    // The default rectangle leaves a 2-pixel border inside 64 x 48, so an outcome of 60 x 44 shows
    // that the rectangle was used and not the frame size. The face block and the flag are attached
    // so that tests can tell which items travel on. The stamp also seeds the noise.
    com_ptr<IContainer> Camera(int32_t stamp, int32_t format = 1, OrreryRect rect = {2, 2, 60, 44}) {
        bg_test::FrameSpec s = Spec(format, 64, 48, rect);
        s.timestamp = stamp;
        auto f = MakeFrame(s, Noise(bg_test::PictureLength(format, 64, 48), static_cast<uint32_t>(stamp)), false);
        com_ptr<IMemoryBuffer> faces;
        CMemoryBuffer::Create(1004, 16, faces.put());
        faces->SetLength(1004);
        f->SetUnknown(key::face_block, faces.get());
        f->SetBool(key::deliver_adaptor_flag, true);
        f->LockStore();
        return f;
    }
};

TEST_F(Replacer, BlackFramesAtTwentyFourASecond) {
    auto replacer = MakeReplacer(true);
    ASSERT_TRUE(replacer && input);
    std::vector<int32_t> stamps;
    // Fifteen frames, 10 ms apart. At 24 a second the due times are 1000, 1041.67, 1083.33 and
    // 1125, and the first stamps at or after them are 1000, 1050, 1090 and 1130. The schedule
    // doesn't restart at the frame let through: counting from 1050 would have made the third one
    // 1100. A frame the gate drops still answers ok.
    for (int32_t t = 1000; t <= 1140; t += 10) {
        EXPECT_EQ(input->Receive(Camera(t).get()), err::ok);
    }
    ASSERT_EQ(sink->count(), 4u);
    for (const auto& f : sink->frames()) stamps.push_back(GetFrameInt_69DF7BB1(f.get()));
    EXPECT_EQ(stamps, (std::vector<int32_t>{1000, 1050, 1090, 1130}));
    IContainer* black = sink->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(black), 1);
    EXPECT_EQ(GetFrameSize(black).width, 60);
    EXPECT_EQ(GetFrameSize(black).height, 44);
    EXPECT_EQ(GetFrameRect(black).x, 0);
    EXPECT_EQ(GetFrameRect(black).width, 60);
    EXPECT_EQ(GetFrameInt_27A82BF8(black), 0);
    const auto bytes = bg_test::FrameBytes(black);
    ASSERT_EQ(bytes.size(), 60u * 44 * 3 / 2);
    // Black in I420: 2640 luma bytes of 0, then 1320 chroma bytes of 128, the neutral value.
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], i < 60u * 44 ? 0 : 128) << i;
    int32_t type = 0;
    // A black frame is built anew, so neither the camera's face block nor its flag may appear on
    // it.
    EXPECT_NE(black->GetItemType(key::face_block, &type), err::ok);
    EXPECT_NE(black->GetItemType(key::deliver_adaptor_flag, &type), err::ok);
    EXPECT_EQ(static_cast<uint32_t>(input->Receive(nullptr)), 0x80000003u);
}

TEST_F(Replacer, CameraFramesWhenShownAndInImageOrEffectMode) {
    auto replacer = MakeReplacer(true);
    // The replacer was created with black on, so this shows that the setting overrides the
    // creation argument. The pointer comparisons below ask for the same frame object, not for a
    // copy.
    ASSERT_EQ(replacer->SetShowCamera(true), err::ok);
    auto a = Camera(0);
    input->Receive(a.get());
    EXPECT_EQ(sink->frames().back().get(), a.get());
    // Image mode: the segmentation is absent, the camera goes on.
    com_ptr<IVideoInput> background;
    ASSERT_EQ(replacer->GetBackgroundInput(background.put()), err::ok);
    EXPECT_EQ(static_cast<uint32_t>(background->Receive(nullptr)), 0x80000003u);
    ASSERT_EQ(background->Receive(MakeFrame(Spec(10, 2, 2), Noise(16, 1)).get()), err::ok);
    auto b = Camera(0, 3);  // YUY2 is never replaced
    input->Receive(b.get());
    EXPECT_EQ(sink->frames().back().get(), b.get());
    ASSERT_EQ(replacer->SetEffectMode(), err::ok);
    auto c = Camera(0);
    input->Receive(c.get());
    EXPECT_EQ(sink->frames().back().get(), c.get());
    // The effect was offered to the library at least once, so the camera frame came out after an
    // attempt and not because the mode was ignored.
    EXPECT_GE(CountOf('S', 0x07000013), 1u);
    ASSERT_EQ(replacer->SetShowCamera(false), err::ok);
    // Nothing has been replaced up to here, so turning the camera off brings back black frames;
    // frames are withheld only after a success.
    input->Receive(Camera(0).get());
    EXPECT_EQ(GetFrameFormatValue(sink->frames().back().get()), 1);
    EXPECT_EQ(GetFrameSize(sink->frames().back().get()).width, 60);
    // The two null arguments have different codes: a missing out pointer gives 0x80000003, a
    // missing image 0x80000001.
    EXPECT_EQ(static_cast<uint32_t>(replacer->GetBackgroundInput(nullptr)), 0x80000003u);
    EXPECT_EQ(static_cast<uint32_t>(replacer->SetBackgroundImage(nullptr)), 0x80000001u);
}

TEST_F(Replacer, IdleTimeGrowsWithTheClock) {
    compat::manual_clock clock(50000);
    // The manual clock has to be in place before the replacer is made, because the idle time is
    // counted from its creation: 0 at 50000, then 750 at 50750.
    compat::scoped_clock_source use(clock);
    auto replacer = MakeReplacer(false);
    int32_t idle = -1;
    ASSERT_EQ(replacer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 0);
    clock.advance_ms(750);
    // A frame that isn't replaced doesn't bring the idle time back to 0.
    input->Receive(Camera(0).get());
    ASSERT_EQ(replacer->GetIdleTime(&idle), err::ok);
    EXPECT_EQ(idle, 750);
    EXPECT_EQ(static_cast<uint32_t>(replacer->GetIdleTime(nullptr)), 0x80000003u);
}

TEST_F(Replacer, LumCreationArguments) {
    const int32_t live = CKplUnknown::GetLiveObjectCount();
    ErrorCode r = 0;
    const uint8_t model[4] = {1, 2, 3, 4};
    // The nearest values outside the accepted modes 0, 1 and 2.
    for (int32_t mode : {-1, 3}) {
        EXPECT_FALSE(MakeLum(mode, model, 4, 15.0f, false, &r));
        EXPECT_EQ(static_cast<uint32_t>(r), 0x80000001u);
    }
    EXPECT_FALSE(MakeLum(1, model, -4, 15.0f, false, &r));
    EXPECT_EQ(static_cast<uint32_t>(r), 0x80000001u);
    // The refused creations must leave no object behind, not even a half-built one.
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live);

    // Without the module: camera frames, held to the creation's 15 a second.
    auto lum = MakeLum(2, model, 4, 15.0f, false, &r);
    ASSERT_EQ(r, err::ok);
    ASSERT_TRUE(lum);
    // At 15 a second the due times are 66.67 ms apart: 2000, 2066.67, 2133.33, 2200, 2266.67 and
    // 2333.33. Rounded up to the 10 ms grid they give the list below; 2200 passes exactly on its
    // due time. The next one, 2400, lies after the last stamp, 2390.
    for (int32_t t = 2000; t < 2400; t += 10) input->Receive(Camera(t).get());
    std::vector<int32_t> stamps;
    for (const auto& f : sink->frames()) stamps.push_back(GetFrameInt_69DF7BB1(f.get()));
    EXPECT_EQ(stamps, (std::vector<int32_t>{2000, 2070, 2140, 2200, 2270, 2340}));
}

TEST_F(Replacer, SettingsFromAnotherThreadWhileFramesFlow) {
    auto replacer = MakeReplacer(true);
    com_ptr<IVideoInput> background;
    replacer->GetBackgroundInput(background.put());
    std::atomic<bool> done{false};
    // The thread works on locals through references, so it must be joined before they go. No fatal
    // assertion may stand between its start and the join: an early return would destroy a joinable
    // std::thread, which ends the program.
    std::thread settings([&] {
        auto solid = MakeFrame(Spec(10, 2, 2), Noise(16, 2));
        for (int i = 0; !done.load(); ++i) {
            replacer->SetShowCamera(i % 2 == 0);
            if (i % 3 == 0) replacer->SetEffectMode();
            background->Receive(solid.get());
            int32_t idle = 0;
            replacer->GetIdleTime(&idle);
        }
    });
    for (int i = 0; i < 200; ++i) input->Receive(Camera(0).get());
    done = true;
    settings.join();
    // Whether a frame comes out black or as the camera's depends on the timing, but not one may be
    // lost: stamp 0 passes the gate, and without a replacement nothing is withheld.
    EXPECT_EQ(sink->count(), 200u);
}

// With a library that has the second segmentation (the recording interface
// accepting algorithm 19): each camera layout the replacer takes reaches the
// replacement at its valid rectangle's planes (addressed here from the
// frame's own geometry), with the rotation code set first; the result is
// the padded I420 picture with the input's colour range and a face block
// that went through the segmentation's face operation; the background
// picture goes over again when the target size turns. Once a frame has been
// replaced, frames that cannot be are withheld.
TEST_F(Replacer, ReplacedFramesFromTheSecondSegmentation) {
    // The low byte 0x13 is 19, the number of the algorithm these ids belong to.
    constexpr int32_t kPicture = 0x00000013, kRotation = 0x01000013, kFaces = 0x08000013;
    // The descriptors are copied because the callback only gets pointers to them. The plane
    // addresses inside stay comparable, since the camera frame and the result are both alive when
    // they are checked.
    struct Seen {
        ns_util::rvcVppPicDesc in, out;
    };
    std::vector<Seen> runs;
    std::vector<ns_util::rvcVppPicDesc> pictures;
    vpp().Accept({19});
    // Without this the four value bytes wouldn't be there for the comparison with row.code further
    // down.
    vpp().RecordValueBytes(kRotation, 4);
    // What a and b point to depends on the kind of call: input and output descriptor for a run
    // ('P'), the picture for kPicture ('S'), and the face bytes for kFaces ('C'). The last are
    // changed in place, so 0xA5 in the result's block proves that it went through that operation.
    vpp().OnCall([&](const lum_test::VppCall& call, void* a, void* b) {
        if (call.kind == 'P' && call.id == 19) {
            runs.push_back({*static_cast<ns_util::rvcVppPicDesc*>(a), *static_cast<ns_util::rvcVppPicDesc*>(b)});
        }
        if (call.kind == 'S' && call.id == kPicture) pictures.push_back(*static_cast<ns_util::rvcVppPicDesc*>(a));
        if (call.kind == 'C' && call.id == kFaces) static_cast<uint8_t*>(a)[0] = 0xA5;
    });
    auto replacer = MakeReplacer(false);
    ASSERT_TRUE(replacer && input);
    com_ptr<IVideoInput> background;
    ASSERT_EQ(replacer->GetBackgroundInput(background.put()), err::ok);
    ASSERT_EQ(background->Receive(MakeFrame(Spec(10, 2, 2), Noise(16, 9)).get()), err::ok);

    struct Row {
        int32_t format, rotation, range, code, desc_format;
        uint32_t picture_w, picture_h;
    };
    constexpr uint32_t W = 64, H = 48, x = 2, y = 2;
    // Here the rotation code is degrees / 90, from 0 to 3. At 90 and 270 degrees the picture's
    // sides are swapped, so 60 x 44 becomes 44 x 60. YV12 is handed over as I420, with the plane
    // pointers exchanged to fit.
    const Row rows[] = {
        {kFormatI420, 0, 1, 0, ns_util::VIDEOFMT_I420, 60, 44},
        {kFormatYV12, 90, 0, 1, ns_util::VIDEOFMT_I420, 44, 60},
        {kFormatNV12, 180, 1, 2, ns_util::VIDEOFMT_NV12, 60, 44},
        {kFormatNV21, 270, 0, 3, ns_util::VIDEOFMT_NV21, 44, 60},
    };
    int32_t stamp = 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        bg_test::FrameSpec spec = Spec(row.format, W, H, {2, 2, 60, 44});
        spec.timestamp = stamp += 1000;
        spec.rotation = row.rotation;
        spec.range = row.range;
        auto camera = MakeFrame(spec, Noise(bg_test::PictureLength(row.format, W, H), 5), false);
        com_ptr<IMemoryBuffer> faces;
        ASSERT_EQ(CMemoryBuffer::Create(1004, 16, faces.put()), err::ok);
        faces->SetLength(1004);
        camera->SetUnknown(key::face_block, faces.get());
        camera->SetBool(key::deliver_adaptor_flag, true);
        camera->LockStore();
        const size_t runs_before = runs.size();
        const size_t delivered = sink->count();
        ASSERT_EQ(input->Receive(camera.get()), err::ok);
        ASSERT_EQ(sink->count(), delivered + 1);
        ASSERT_EQ(runs.size(), runs_before + 1);
        IContainer* result = sink->frames().back().get();
        ASSERT_NE(result, camera.get());

        // The source: the planes at the rectangle's corner.
        const uint8_t* d = GetFrameData(camera.get());
        const Seen& run = runs.back();
        EXPECT_EQ(run.in.format, row.desc_format);
        EXPECT_EQ(run.in.width, 60);
        EXPECT_EQ(run.in.height, 44);
        // With a 64-byte row and the corner at (2, 2), luma starts at 64 * 2 + 2 = 130.
        EXPECT_EQ(run.in.plane[0], d + W * y + x);
        if (row.format == kFormatI420) {
            // The chroma corner is (1, 1) in rows of 32 bytes: 3072 + 32 + 1 = 3105.
            EXPECT_EQ(run.in.plane[1], d + W * H + (W / 2) * (y / 2) + x / 2);
        }
        if (row.format == kFormatYV12) {
            // In YV12 the V plane comes first, so U lies another 768 bytes further on, at 3873.
            EXPECT_EQ(run.in.plane[1], d + W * H + W * H / 4 + (W / 2) * (y / 2) + x / 2);
        }
        if (row.format == kFormatNV12 || row.format == kFormatNV21) {
            // The interleaved chroma plane has full-width rows, half as many: 3072 + 64 + 2 =
            // 3138.
            EXPECT_EQ(run.in.plane[1], d + W * H + W * (y / 2) + x);
        }
        // The output: the result's own buffer, 64 x 48 padded.
        EXPECT_EQ(run.out.plane[0], GetFrameData(result));
        EXPECT_EQ(run.out.plane[1], GetFrameData(result) + 64 * 48);
        EXPECT_EQ(GetFrameDataLength(result), 64u * 48 * 3 / 2);
        EXPECT_EQ(GetFrameSize(result).width, 64);
        EXPECT_EQ(GetFrameSize(result).height, 48);
        const OrreryRect rect = GetFrameRect(result);
        EXPECT_EQ(rect.x, 0);
        EXPECT_EQ(rect.y, 0);
        EXPECT_EQ(rect.width, 60);
        EXPECT_EQ(rect.height, 44);
        EXPECT_EQ(GetFrameFormatValue(result), kFormatI420);
        EXPECT_EQ(GetFrameInt_27A82BF8(result), row.range);
        EXPECT_EQ(GetFrameRotationValue(result), row.rotation);
        int32_t type = 0;
        EXPECT_NE(result->GetItemType(key::deliver_adaptor_flag, &type), err::ok);
        com_ptr<IMemoryBuffer> mapped;
        ASSERT_EQ(result->GetUnknown(key::face_block, IID_IMemoryBuffer, mapped.put_void()), err::ok);
        EXPECT_NE(mapped.get(), faces.get()) << "a new block";
        uint8_t* block = nullptr;
        uint32_t length = 0;
        mapped->GetData(&block);
        mapped->GetLength(&length);
        EXPECT_EQ(length, 1004u);
        EXPECT_EQ(block[0], 0xA5) << "what the face operation wrote";
        // The rotation code set before the run.
        std::vector<uint8_t> code;
        // The recorded calls pile up over the rows, so the last match is the one made for this
        // frame.
        for (const auto& call : vpp().Calls()) {
            if (call.kind == 'S' && call.id == kRotation) code = call.value;
        }
        ASSERT_EQ(code.size(), 4u);
        EXPECT_EQ(code[0], row.code);
        // The picture prepared for the turned target, as BGRA.
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(pictures.back().format, ns_util::VIDEOFMT_BGRA);
        EXPECT_EQ(static_cast<uint32_t>(pictures.back().width), row.picture_w);
        EXPECT_EQ(static_cast<uint32_t>(pictures.back().height), row.picture_h);
    }
    // The target alternates between 60 x 44 and 44 x 60, so each of the four rows differs from the
    // one before and sends the picture once.
    EXPECT_EQ(pictures.size(), 4u) << "again at every turn of the target";

    // After a replaced frame: a YUY2 frame, a short face block and a
    // refusing library each withhold the frame.
    const size_t delivered = sink->count();
    bg_test::FrameSpec yuy2 = Spec(kFormatYUY2, W, H);
    yuy2.timestamp = stamp += 1000;
    EXPECT_EQ(input->Receive(MakeFrame(yuy2, Noise(W * H * 2, 3)).get()), err::ok);
    bg_test::FrameSpec i420 = Spec(kFormatI420, W, H);
    i420.timestamp = stamp += 1000;
    auto short_faces = MakeFrame(i420, Noise(W * H * 3 / 2, 4), false);
    com_ptr<IMemoryBuffer> few;
    // One byte short of the 1004 that a face block needs.
    ASSERT_EQ(CMemoryBuffer::Create(1003, 16, few.put()), err::ok);
    few->SetLength(1003);
    short_faces->SetUnknown(key::face_block, few.get());
    short_faces->LockStore();
    EXPECT_EQ(input->Receive(short_faces.get()), err::ok);
    // From here the library accepts no algorithm, so even a well-formed I420 frame can't be
    // replaced.
    vpp().Accept({});
    i420.timestamp = stamp += 1000;
    EXPECT_EQ(input->Receive(MakeFrame(i420, Noise(W * H * 3 / 2, 6)).get()), err::ok);
    EXPECT_EQ(sink->count(), delivered) << "nothing after the first replaced frame";
}

TEST_F(Replacer, QueryTableOfTheReplacers) {
    auto replacer = MakeReplacer(false);
    for (const IID& iid : {IID_IVideoBackgroundReplacer, IID_IVideoInput, IID_IVideoInputGuard, IID_IVideoOutput,
                           IID_IKplUnknown}) {
        com_ptr<IKplUnknown> part;
        EXPECT_EQ(replacer->QueryInterface(iid, part.put_void()), err::ok);
    }
    // Starts out non-null, so the check below proves that a failed query clears the pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(static_cast<uint32_t>(replacer->QueryInterface(IID_IVideoBackgroundExtractor, &out)), 0x80000005u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(replacer->QueryInterface(IID_IASInput, nullptr)), 0x80000006u);
}

}  // namespace
