// The background extractor's frame flow over the recording
// video-processing interface: pass-through until a setting, the first-frame
// notice, the key applied once (given or detected), background pictures set
// when the image helper yields them, result geometry, the planes the
// extraction receives for every pixel format (against numpy crops of the
// same bytes), and the frames that stay unprocessed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "orrery/orrery/source/bgfx/background_extractor.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/plane_addressing.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/orrery/bgfx/bg_element_support.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/support/python.h"
#include "vpp/vpp_interface.h"

namespace {

using namespace Orrery;
using bg_test::MakeFrame;
using bg_test::Noise;
using bg_test::Spec;

// All four ids end in the byte 0x0E, which is 14, the number the tests accept and then look for in
// 'P' calls. The upper bytes tell the settings apart in the recorded 'S' calls.
constexpr int32_t kSetMode = 0x0100000E;
constexpr int32_t kDetect = 0x0300000E;
constexpr int32_t kBackground = 0x0000000E;
// The value lies above 0x7FFFFFFF, so the cast turns it into the negative int32_t with the same
// bits.
constexpr int32_t kOpenCL = static_cast<int32_t>(0xFE00000E);

// Counts the notices. It keeps no reference count, so the test that owns it on the stack declares
// it ahead of the extractor and reads the number directly.
class Notices final : public IBackgroundExtractorNotify {
public:
    void OnFirstFrame() override { ++count; }
    int count = 0;
};

// Laid over the memory behind a picture descriptor's ext pointer, so field order and sizes matter:
// three int32_t put settings at byte 8 and colour at byte 12, and the spare byte fills the block
// up to 16.
struct QueryBlock {
    int32_t x, y, settings;
    uint8_t colour[3];
    uint8_t spare;
};

class Extractor : public bg_test::ElementTest {
protected:
    // The notice sink travels as the first pointer argument of the factory slot, and null means
    // nobody is told. Tests feed their frames through the fixture's input after this call.
    com_ptr<IVideoBackgroundExtractor> MakeExtractor(IBackgroundExtractorNotify* sink_notices = nullptr) {
        CreateArgs args;
        args.pointers[0] = sink_notices;
        return Make<IVideoBackgroundExtractor>(FactorySlot::VideoBackgroundExtractor, args,
                                               IID_IVideoBackgroundExtractor);
    }
    // An empty rectangle is the default; tests that care about cropping pass their own. The
    // picture bytes use one fixed seed, which is why the tests tell frames apart by pointer and
    // not by content.
    com_ptr<IContainer> Camera(int32_t format = 1, int32_t w = 64, int32_t h = 48, OrreryRect rect = {}) {
        return MakeFrame(Spec(format, w, h, rect), Noise(bg_test::PictureLength(format, w, h), 7));
    }
    // The extraction answers the automatic key request with this key.
    void AnswerKeys() {
        vpp().Accept({14});
        // Eight bytes cover a whole key: four of settings, three of colour and one more. Without
        // this request the key test would have no bytes to compare.
        vpp().RecordValueBytes(kSetMode, 8);
        // The callback plays the library's part: it runs during the recorded call and writes the
        // answer into the caller's own block, so the extractor finds the key there when the call
        // returns.
        vpp().OnCall([](const lum_test::VppCall& call, void* a, void*) {
            // Three setting ids are answered alike, while the tests count kDetect alone. Other
            // calls leave here before their arguments are cast, since those need not point to a
            // picture descriptor.
            if (call.kind != 'S' || (call.id != kDetect && call.id != 0x0200000E && call.id != 0x0500000E)) return;
            auto* desc = static_cast<ns_util::rvcVppPicDesc*>(a);
            auto* block = static_cast<QueryBlock*>(desc->ext);
            // Four different bytes make the byte order visible: stored little-endian they read 44
            // 33 22 11, as the key test expects.
            block->settings = 0x11223344;
            block->colour[0] = 10;
            block->colour[1] = 200;
            block->colour[2] = 30;
        });
    }
};

TEST_F(Extractor, PassesFramesUntilASettingAndNoticesTheFirstFrame) {
    Notices notices;
    auto extractor = MakeExtractor(&notices);
    ASSERT_TRUE(extractor && input);
    auto a = Camera(), b = Camera();
    EXPECT_EQ(input->Receive(a.get()), err::ok);
    EXPECT_EQ(input->Receive(b.get()), err::ok);
    // A null frame is refused with an error and goes no further: the sink still holds two frames
    // and the notice count stays at one.
    EXPECT_EQ(static_cast<uint32_t>(input->Receive(nullptr)), 0x80000003u);
    ASSERT_EQ(sink->count(), 2u);
    // Pointer equality shows that the frame object itself was handed on, neither copied nor
    // rebuilt.
    EXPECT_EQ(sink->frames()[0].get(), a.get());
    EXPECT_EQ(sink->frames()[1].get(), b.get());
    EXPECT_EQ(notices.count, 1);
    // With no key set there is nothing to extract, so no 'P' call may have been made for either
    // frame.
    EXPECT_TRUE(Ids('P').empty());

    // A new upstream: the next frame is a first frame again.
    com_ptr<IVideoInputGuard> guard;
    ASSERT_EQ(extractor.query(IID_IVideoInputGuard, guard), err::ok);
    // Both guard calls rearm the notice. Connecting makes the next frame the second notice,
    // disconnecting makes the one after it the third, and a further frame without a guard call
    // adds none.
    EXPECT_EQ(guard->OnConnect(), err::ok);
    input->Receive(a.get());
    EXPECT_EQ(notices.count, 2);
    EXPECT_EQ(guard->OnDisconnect(), err::ok);
    input->Receive(a.get());
    EXPECT_EQ(notices.count, 3);
    input->Receive(a.get());
    EXPECT_EQ(notices.count, 3);
}

TEST_F(Extractor, KeyDetectedFromTheFirstProcessedFrameAndAppliedOnce) {
    AnswerKeys();
    auto extractor = MakeExtractor();
    BackgroundColorKey key;
    EXPECT_EQ(static_cast<uint32_t>(extractor->DetectKeyColor(&key)), 0x80000001u);  // no frame yet
    // A null key asks for automatic detection. The call itself succeeds at once; the detection has
    // to wait for a frame to look at.
    ASSERT_EQ(extractor->SetKeyColor(nullptr), err::ok);
    // The rectangle starts at 2, 2 and ends exactly at the picture's edge (2 + 638 = 640, 2 + 358
    // = 360). Its size of 638 x 358 decides the size of the result.
    auto frame = Camera(1, 640, 360, {2, 2, 638, 358});
    input->Receive(frame.get());
    input->Receive(frame.get());
    // Two frames but one detection and one key: the detected key is kept in force and not worked
    // out again per frame.
    EXPECT_EQ(CountOf('S', kDetect), 1u);
    ASSERT_EQ(CountOf('S', kSetMode), 1u);
    for (const auto& c : vpp().Calls()) {
        if (c.kind == 'S' && c.id == kSetMode) {
            // Settings come first in little-endian order, then the colour 10, 200, 30. The last
            // byte applied here is 0, whereas DetectKeyColor below reports 255 in marker.
            EXPECT_EQ(c.value, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 10, 200, 30, 0}));
        }
    }
    // Unlike the key, the extraction runs once per frame.
    EXPECT_EQ(CountOf('P', 14), 2u);
    // The result frames: I420 of 640 x 368 with the rectangle at 0, 0.
    ASSERT_EQ(sink->count(), 2u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_NE(out, frame.get());
    EXPECT_EQ(GetFrameFormatValue(out), 1);
    EXPECT_EQ(GetFrameSize(out).width, 640);
    // The visible 638 x 358 is padded to multiples of 32 and 16: 638 goes up to 640 and 358 to 368
    // (23 x 16). The frame's size is the padded one, while the rectangle keeps the visible size.
    EXPECT_EQ(GetFrameSize(out).height, 368);
    EXPECT_EQ(GetFrameRect(out).width, 638);
    EXPECT_EQ(GetFrameRect(out).x, 0);
    EXPECT_EQ(GetFrameDataLength(out), 640u * 368 * 3 / 2);

    // Asked for a key: returned, not applied.
    ASSERT_EQ(extractor->DetectKeyColor(&key), err::ok);
    EXPECT_EQ(key.settings, 0x11223344u);
    EXPECT_EQ(key.colour[1], 200);
    EXPECT_EQ(key.marker, 255);
    EXPECT_EQ(CountOf('S', kSetMode), 1u);

    // A given key goes to the extraction as it is, once.
    key.settings = 7;
    ASSERT_EQ(extractor->SetKeyColor(&key), err::ok);
    input->Receive(frame.get());
    input->Receive(frame.get());
    EXPECT_EQ(CountOf('S', kSetMode), 2u);
    EXPECT_EQ(CountOf('S', kDetect), 2u);
}

TEST_F(Extractor, ColourRangeOfResultsFromRgbAndYuvSources) {
    AnswerKeys();
    auto extractor = MakeExtractor();
    BackgroundColorKey key{5, {1, 2, 3}, 255};
    extractor->SetKeyColor(&key);
    // The list mixes planar (1), three-byte (5, 8), four-byte (10) and two-plane (11) pictures.
    // One extractor serves them all, so the format may change from frame to frame.
    for (int32_t format : {1, 5, 8, 10, 11}) {
        bg_test::FrameSpec s = Spec(format, 64, 48);
        // All sources carry range 1. The 0 expected for RGB sources therefore cannot be a copied
        // value, and the 1 of the others shows that the source's range is taken over.
        s.range = 1;
        input->Receive(MakeFrame(s, Noise(bg_test::PictureLength(format, 64, 48), 2)).get());
        IContainer* out = sink->frames().back().get();
        EXPECT_EQ(GetFrameFormatValue(out), 1) << format;
        EXPECT_EQ(GetFrameInt_27A82BF8(out), IsRgbFormat(format) ? 0 : 1) << format;
    }
}

TEST_F(Extractor, AFailedKeyDeliversTheCameraAndIsTriedAgain) {
    vpp().Accept({14});
    // The extraction accepts its picture calls but refuses the key, which isolates the failure to
    // that one step.
    vpp().Refuse({kSetMode});
    auto extractor = MakeExtractor();
    BackgroundColorKey key{5, {1, 2, 3}, 255};
    extractor->SetKeyColor(&key);
    auto frame = Camera();
    input->Receive(frame.get());
    input->Receive(frame.get());
    // A refused key stays pending: each of the two frames tries it again. No 'P' call follows,
    // because a picture is not extracted until the key has been taken.
    EXPECT_EQ(CountOf('S', kSetMode), 2u);
    EXPECT_EQ(CountOf('P', 14), 0u);
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(sink->frames()[1].get(), frame.get());
}

TEST_F(Extractor, RgbaAndUnknownRotationPassUnchanged) {
    AnswerKeys();
    auto extractor = MakeExtractor();
    BackgroundColorKey key{5, {1, 2, 3}, 255};
    extractor->SetKeyColor(&key);
    // The key is set and the picture is whole, so the format alone keeps this frame from being
    // processed.
    auto rgba = Camera(9);
    input->Receive(rgba.get());
    bg_test::FrameSpec turned = Spec(1, 64, 48);
    turned.rotation = 45;
    // 64 x 48 x 3 / 2 = 4608 bytes is a complete picture of format 1, a format the other tests do
    // see processed. The 45 degree rotation is the one thing that sends it through unchanged.
    auto odd = MakeFrame(turned, Noise(64 * 48 * 3 / 2, 3));
    input->Receive(odd.get());
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(sink->frames()[0].get(), rgba.get());
    EXPECT_EQ(sink->frames()[1].get(), odd.get());
    EXPECT_EQ(CountOf('P', 14), 0u);
}

TEST_F(Extractor, BackgroundInputKeepsTheExtractorAlive) {
    // A first extractor makes the runtime's shared allocator, which stays.
    MakeExtractor()->SetOpenCL(false);
    // The fixture's reference to the first extractor has to go before the objects are counted, or
    // that extractor would be part of the baseline.
    input = nullptr;
    auto frame = MakeFrame(Spec(10, 2, 2), Noise(16, 1));
    // The frame exists already and is counted here, so the number must come back to exactly this
    // value once the second extractor is gone.
    const int32_t live = CKplUnknown::GetLiveObjectCount();
    com_ptr<IVideoInput> background;
    {
        auto extractor = MakeExtractor();
        ASSERT_EQ(extractor->GetBackgroundInput(background.put()), err::ok);
        // Dropping the fixture's input, with the local extractor leaving the scope, leaves the
        // background input as the one reference this test still holds to the element.
        input = nullptr;
    }
    EXPECT_GT(CKplUnknown::GetLiveObjectCount(), live);
    // Receiving a picture now needs the extractor's own state, so success shows that the element
    // is alive and not merely its pin.
    EXPECT_EQ(background->Receive(frame.get()), err::ok);
    com_ptr<IVideoInputGuard> guard;
    ASSERT_EQ(background.query(IID_IVideoInputGuard, guard), err::ok);
    EXPECT_EQ(guard->OnConnect(), err::ok);
    // The background pin has a guard state of its own: a second connection without a disconnect
    // between is refused.
    EXPECT_EQ(static_cast<uint32_t>(guard->OnConnect()), 0x80000101u);
    guard = nullptr;
    background = nullptr;
    // The guard was queried from the background pin and holds a reference as well. Once both are
    // cleared the extractor goes, and the count is back at the baseline.
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live);
}

TEST_F(Extractor, OpenCLSwitchAppliedBeforeTheNextProcessedFrame) {
    AnswerKeys();
    vpp().RecordValueBytes(kOpenCL, 4);
    auto extractor = MakeExtractor();
    extractor->SetOpenCL(false);
    input->Receive(Camera().get());  // inactive: nothing applied
    EXPECT_EQ(CountOf('S', kOpenCL), 0u);
    // A key makes the extractor active. The switch set earlier has been waiting, goes out ahead of
    // the first processed frame and is not repeated for the second.
    BackgroundColorKey key{5, {1, 2, 3}, 255};
    extractor->SetKeyColor(&key);
    input->Receive(Camera().get());
    input->Receive(Camera().get());
    EXPECT_EQ(CountOf('S', kOpenCL), 1u);
}

TEST_F(Extractor, LargeBackgroundSetOnceSmallOneAgainPerCameraSize) {
    AnswerKeys();
    auto extractor = MakeExtractor();
    com_ptr<IVideoInput> background;
    ASSERT_EQ(static_cast<uint32_t>(extractor->GetBackgroundInput(nullptr)), 0x80000003u);
    ASSERT_EQ(extractor->GetBackgroundInput(background.put()), err::ok);
    // A background frame that is no frame is refused.
    auto broken = MakeFrame(Spec(10, 1920, 1080), {}, true);
    bg_test::FrameSpec short_spec = Spec(10, 1920, 1080);
    // 100 bytes are far short of the 1920 x 1080 x 4 = 8294400 the picture needs, so the
    // background input refuses the frame instead of keeping it.
    short_spec.length = 100;
    EXPECT_EQ(static_cast<uint32_t>(background->Receive(MakeFrame(short_spec, {}).get())), 0x80000003u);

    ASSERT_EQ(background->Receive(broken.get()), err::ok);
    // Three camera frames of one size share a single background call: the picture counts as set
    // until a new background arrives.
    for (int i = 0; i < 3; ++i) input->Receive(Camera(1, 640, 360).get());
    EXPECT_EQ(CountOf('S', kBackground), 1u);

    // Four pixels of four bytes each, the smallest background used here. It replaces the large
    // one, and the two camera frames after it add one call between them, making two in all.
    auto solid = MakeFrame(Spec(10, 2, 2), {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255});
    ASSERT_EQ(background->Receive(solid.get()), err::ok);
    input->Receive(Camera(1, 640, 360).get());
    input->Receive(Camera(1, 640, 360).get());
    EXPECT_EQ(CountOf('S', kBackground), 2u);
    // The background has not changed, but the camera size has. A small picture is then set again,
    // which makes the third call.
    input->Receive(Camera(1, 1280, 720).get());
    EXPECT_EQ(CountOf('S', kBackground), 3u);
}

// Reads `rows` rows of `bytes` bytes from a plane with a (possibly negative) row step.
void AppendRows(std::string* out, const uint8_t* p, int32_t stride, int32_t rows, int32_t bytes) {
    for (int32_t r = 0; r < rows; ++r) out->append(reinterpret_cast<const char*>(p + int64_t{stride} * r), bytes);
}

// Works out the expected planes from the raw bytes without the extractor's addressing. Formats 1
// and 2 differ in the order of u and v, rows of three-byte pixels are padded to multiples of 4,
// and formats 6 and 8 are stored bottom row first. Planes are joined and printed as hex, in the
// order the test collects them.
const char* kCropScript = R"PY(
import sys, numpy as np
fmt, W, H, x, y, w, h = map(int, sys.argv[1:8])
buf = np.frombuffer(open(sys.argv[8], 'rb').read(), dtype=np.uint8)
out = []
if fmt in (1, 2):
    Y = buf[:W*H].reshape(H, W); a = buf[W*H:W*H+(W//2)*(H//2)].reshape(H//2, W//2)
    b = buf[W*H+(W//2)*(H//2):W*H+2*(W//2)*(H//2)].reshape(H//2, W//2)
    u, v = (a, b) if fmt == 1 else (b, a)
    out = [Y[y:y+h, x:x+w], u[y//2:y//2+h//2, x//2:x//2+w//2], v[y//2:y//2+h//2, x//2:x//2+w//2]]
elif fmt in (3, 4):
    out = [buf[:2*W*H].reshape(H, 2*W)[y:y+h, 2*x:2*x+2*w]]
elif fmt in (5, 6, 7, 8):
    S = (3*W + 3) & ~3
    rows = buf[:S*H].reshape(H, S)
    if fmt in (6, 8): rows = rows[::-1]
    out = [rows[y:y+h, 3*x:3*x+3*w]]
elif fmt in (9, 10):
    out = [buf[:4*W*H].reshape(H, 4*W)[y:y+h, 4*x:4*x+4*w]]
elif fmt in (11, 12):
    out = [buf[:W*H].reshape(H, W)[y:y+h, x:x+w], buf[W*H:W*H+W*(H//2)].reshape(H//2, W)[y//2:y//2+h//2, x:x+w]]
sys.stdout.write(b''.join(np.ascontiguousarray(p).tobytes() for p in out).hex())
)PY";

TEST_F(Extractor, PlanesOfEveryFormatAtAnOddCornerEqualNumpyCrops) {
    // A width of 70 makes a three-byte row 210 bytes, padded to 212, so a stride taken as 3 x
    // width would shift the rows. The halved planes are 35 x 23.
    const int32_t W = 70, H = 46;
    // The odd corner tests the rounding: for halved planes 3, 5 becomes 1, 2, while the size
    // halves evenly to 20 x 15.
    const OrreryRect rect{3, 5, 40, 30};
    for (int32_t format = 1; format <= 12; ++format) {
        SCOPED_TRACE(format);
        const auto bytes = Noise(bg_test::PictureLength(format, W, H), 100 + format);
        auto frame = MakeFrame(Spec(format, W, H, rect), bytes);
        std::string seen;
        // Set when planes were really collected. It separates a frame that never reached the
        // extraction from one whose planes are wrong.
        bool reached = false;
        if (format == 9) {
            // RGBA32 has no extraction source; its planes are addressed all the same.
            InputPlanes p;
            ASSERT_TRUE(AddressFramePlanes(frame.get(), &p));
            AppendRows(&seen, p.plane[0], p.stride[0], rect.height, 4 * rect.width);
            reached = true;
        } else {
            // The recorder is emptied for each format, which drops what the previous round set up;
            // the accepted id and the callback are therefore given again.
            vpp().Clear();
            vpp().Accept({14});
            // The planes are copied while the call runs, as the descriptor belongs to the caller.
            // The lambda holds references to this round's locals, which is why it is removed right
            // after the frame has been received.
            vpp().OnCall([&](const lum_test::VppCall& call, void* a, void*) {
                if (call.kind != 'P' || call.id != 14) return;
                const auto* d = static_cast<const ns_util::rvcVppPicDesc*>(a);
                reached = true;
                const int32_t w = d->width, h = d->height;
                switch (format) {
                    // Both orders are read the same way: plane 1 must hold u and plane 2 v even
                    // for format 2, where the script swaps the stored planes. That gives 1200 +
                    // 300 + 300 bytes for the 40 x 30 rectangle.
                    case 1: case 2:
                        AppendRows(&seen, d->plane[0], d->stride[0], h, w);
                        AppendRows(&seen, d->plane[1], d->stride[1], h / 2, w / 2);
                        AppendRows(&seen, d->plane[2], d->stride[2], h / 2, w / 2);
                        break;
                    case 3: case 4: AppendRows(&seen, d->plane[0], d->stride[0], h, 2 * w); break;
                    // The rows are expected from the top in all four formats. For the bottom-up
                    // ones, 6 and 8, the descriptor has to start at the visible top row and step
                    // backwards.
                    case 5: case 6: case 7: case 8: AppendRows(&seen, d->plane[0], d->stride[0], h, 3 * w); break;
                    case 10: AppendRows(&seen, d->plane[0], d->stride[0], h, 4 * w); break;
                    // Formats 11 and 12 end up here, since 9 took the other branch. Their second
                    // plane interleaves two colour values, so its 15 rows are w bytes wide, not w
                    // / 2.
                    default:
                        AppendRows(&seen, d->plane[0], d->stride[0], h, w);
                        AppendRows(&seen, d->plane[1], d->stride[1], h / 2, w);
                }
            });
            auto extractor = MakeExtractor();
            BackgroundColorKey key{5, {1, 2, 3}, 255};
            extractor->SetKeyColor(&key);
            input->Receive(frame.get());
            vpp().OnCall(nullptr);
        }
        ASSERT_TRUE(reached);
        // The script reads the picture from a file named after the format, filled with the very
        // bytes the frame was made from.
        const std::string path = ::testing::TempDir() + "/bg_planes_" + std::to_string(format) + ".raw";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        const auto r = test_support::run_python(
            kCropScript, {std::to_string(format), std::to_string(W), std::to_string(H), std::to_string(rect.x),
                          std::to_string(rect.y), std::to_string(rect.width), std::to_string(rect.height), path});
        ASSERT_EQ(r.status, 0) << r.err;
        std::ostringstream hex;
        // Two lower-case digits per byte, high half first, as Python's hex() writes them: 200
        // becomes c8. The two strings can then be compared directly.
        for (unsigned char c : seen) hex << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
        EXPECT_EQ(hex.str(), r.out);
        std::remove(path.c_str());
    }
}

TEST_F(Extractor, BufferShorterThanThePictureIsNotRead) {
    AnswerKeys();
    auto extractor = MakeExtractor();
    BackgroundColorKey key{5, {1, 2, 3}, 255};
    extractor->SetKeyColor(&key);
    for (int32_t format : {1, 3, 6, 10, 11}) {
        bg_test::FrameSpec s = Spec(format, 64, 48);
        // One byte too few is enough to refuse the picture: format 1 needs 4608 bytes at 64 x 48
        // and gets 4607.
        s.length = bg_test::PictureLength(format, 64, 48) - 1;
        auto frame = MakeFrame(s, Noise(s.length, 1));
        input->Receive(frame.get());
        // The same object arrives at the sink, so a frame that cannot be processed is still
        // delivered and not dropped.
        EXPECT_EQ(sink->frames().back().get(), frame.get());
    }
    // A rectangle outside the picture.
    auto outside = MakeFrame(Spec(1, 64, 48, {40, 0, 32, 16}), Noise(64 * 48 * 3 / 2, 1));
    input->Receive(outside.get());
    EXPECT_EQ(sink->frames().back().get(), outside.get());
    // None of the six frames may have led to an extraction call, although a key was set and the
    // extraction accepts pictures.
    EXPECT_EQ(CountOf('P', 14), 0u);
}

TEST_F(Extractor, SettingsFromAnotherThreadWhileFramesFlow) {
    vpp().Accept({14});
    auto extractor = MakeExtractor();
    com_ptr<IVideoInput> background;
    extractor->GetBackgroundInput(background.put());
    // Shared by both threads and therefore atomic; the main thread sets it once its frames are
    // through.
    std::atomic<bool> done{false};
    std::thread settings([&] {
        BackgroundColorKey key{5, {1, 2, 3}, 255};
        auto solid = MakeFrame(Spec(10, 2, 2), Noise(16, 2));
        for (int i = 0; !done.load(); ++i) {
            // Each third round asks for detection and the others give a key, while OpenCL flips
            // every round. Key changes, switch changes, new backgrounds and key requests thus meet
            // the frames in changing order.
            extractor->SetKeyColor(i % 3 == 0 ? nullptr : &key);
            extractor->SetOpenCL(i % 2 == 0);
            background->Receive(solid.get());
            BackgroundColorKey seen;
            extractor->DetectKeyColor(&seen);
        }
    });
    for (int i = 0; i < 200; ++i) input->Receive(Camera(1, 64, 48).get());
    done = true;
    // The thread uses the extractor, the background input and the flag by reference, so it has to
    // end before these locals do.
    settings.join();
    // How a frame was treated depends on timing and is left open. What must hold is that each of
    // the 200 frames was delivered exactly once.
    EXPECT_EQ(sink->count(), 200u);
}

TEST_F(Extractor, RealExtractionOfAGreenScreen) {
    // From here on calls are no longer recorded or answered by the test, so the picture result
    // below comes from real processing.
    vpp().Uninstall();  // the library itself
    // Draws a noisy green ground with an ellipse centred at 160, 120, with half-axes of 45 and 70
    // pixels, and prints the bytes as hex. Colours are in B, G, R order.
    const auto r = test_support::run_python(R"PY(
import sys, numpy as np
w, h = 320, 180
rng = np.random.default_rng(4)
img = np.zeros((h, w, 3), np.float64)
img[:] = (60, 190, 30)
img += rng.normal(0, 2, img.shape)
yy, xx = np.mgrid[0:h, 0:w]
img[((xx - 160) / 45.0) ** 2 + ((yy - 120) / 70.0) ** 2 < 1] = (90, 120, 200)
sys.stdout.write(np.clip(img, 0, 255).astype(np.uint8).tobytes().hex())
)PY");
    ASSERT_EQ(r.status, 0) << r.err;
    // Two hex digits make one byte. A row has 320 x 3 = 960 bytes, already a multiple of 4, so the
    // array fits the frame's layout without row padding.
    std::vector<uint8_t> bgr(r.out.size() / 2);
    for (size_t i = 0; i < bgr.size(); ++i) {
        bgr[i] = static_cast<uint8_t>(std::stoi(r.out.substr(2 * i, 2), nullptr, 16));
    }
    auto extractor = MakeExtractor();
    ASSERT_EQ(extractor->SetKeyColor(nullptr), err::ok);
    const auto solid =
        MakeFrame(Spec(10, 2, 2), {200, 40, 40, 255, 200, 40, 40, 255, 200, 40, 40, 255, 200, 40, 40, 255});
    com_ptr<IVideoInput> background;
    extractor->GetBackgroundInput(background.put());
    background->Receive(solid.get());
    com_ptr<IContainer> frame;
    // Eight equal pictures, each in a frame of its own. The checks look at the last one, and frame
    // still points to it for the comparison.
    for (int i = 0; i < 8; ++i) {
        frame = MakeFrame(Spec(5, 320, 180), bgr);
        input->Receive(frame.get());
    }
    // A composed frame: the person's centre keeps the camera's colour, the
    // corner shows the blue background: B 200, G 40, R 40 is Y 66 in the
    // studio range of BT.601 (16 + (65.481 R + 128.553 G + 24.966 B) / 255).
    IContainer* out = sink->frames().back().get();
    ASSERT_NE(out, frame.get()) << "the camera frame passed through";
    ASSERT_EQ(GetFrameFormatValue(out), 1);
    const uint8_t* y = GetFrameData(out);
    // The result's luma rows are as wide as its padded size, so that width serves as the step from
    // row to row.
    const int32_t stride = GetFrameSize(out).width;
    EXPECT_NEAR(y[5 * stride + 5], 66, 3);
    // An RGB camera is composed in full range: R 200, G 120, B 90 is Y 141
    // (0.299 R + 0.587 G + 0.114 B).
    EXPECT_NEAR(y[120 * stride + 160], 141, 3);
}

}  // namespace
