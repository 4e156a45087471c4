// The background mixer and the fixed mixers: the placement rules (relative
// fractions, the rotation-90 crop of the background), the setters'
// refusals, placement against an ffmpeg scale + alphamerge + overlay graph,
// pasting of frames without alpha, the fallbacks, and the fixed mixers'
// output sizes and kept alpha.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "orrery/orrery/source/bgfx/bg_fixed_mixers.h"
#include "orrery/orrery/source/bgfx/bg_mixer.h"
#include "orrery/orrery/source/core/cursor_frames.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/child_process.h"

namespace {

using namespace Orrery;
using bg_test::Bytes;
using lum_test::MakeFrame;
using lum_test::Noise;

// Checks TargetFromRelative as a pure function, without a mixer. Each row holds an output size,
// the fractions in the order left, top, right, bottom, and the expected x, y, width and height, so
// the last two are extents and not edges.
TEST(MixerPlacement, RelativeFractionsGiveEvenTruncatedRectangles) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        uint32_t W, H;
        RelativePlacement p;
        OrreryRect expected;
    };
    // In the second row 0.1 of 642 is 64.2 and gives x 64, and the 0.4 between the edges is 256.8
    // and gives width 256; an output of width 0 gives an all-zero rectangle. A negative left
    // fraction is kept: -0.5 of 640 is x -320, and the width still spans the full 640 up to the
    // right edge at 0.5.
    const Row rows[] = {
        {640, 360, {0.25f, 0.25f, 0.75f, 0.75f}, {160, 90, 320, 180}},
        {642, 362, {0.1f, 0.1f, 0.5f, 0.5f}, {64, 36, 256, 144}},
        {640, 360, {0, 0, 1, 1}, {0, 0, 640, 360}},
        {0, 360, {0.25f, 0.25f, 0.75f, 0.75f}, {0, 0, 0, 0}},
        {640, 360, {-0.5f, 0.0f, 0.5f, 1.0f}, {-320, 0, 640, 360}},
        // Products past the 32-bit range are held at its ends, then made even.
        {640, 360, {-1e30f, 0.0f, 1e30f, 1.0f}, {INT32_MIN, 0, INT32_MAX - 1, 360}},
        // Non-finite fractions place nothing.
        {640, 360, {nan, 0.0f, 1.0f, 1.0f}, {0, 0, 0, 0}},
        {640, 360, {0.0f, 0.0f, inf, 1.0f}, {0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        const OrreryRect t = TargetFromRelative(r.W, r.H, r.p);
        EXPECT_TRUE(t.Equals(r.expected)) << r.W << "x" << r.H << " " << r.p.left << ": " << t.x << "," << t.y << ","
                                          << t.width << "," << t.height;
    }
}

// Holds one mixer seen through three interfaces: settings go in through mixer, foreground frames
// through input, and composed frames leave through output into the recording sink. GoogleTest
// builds a new fixture for each test, so a background, size or target set in one test never
// reaches the next.
class Mixer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CVideoBackgroundMixer::Create(unknown.put()), err::ok);
        ASSERT_EQ(unknown->QueryInterface(IID_IVideoBackgroundMixer, mixer.put_void()), err::ok);
        ASSERT_EQ(unknown->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(unknown->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        sink = element_test::recording_input::make();
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
    }
    // Breaks the link to the sink while both ends are still alive; the pointers are released
    // afterwards, when the fixture's members are destroyed.
    void TearDown() override { output->Disconnect(); }

    // Declared first because members are built in order and destroyed in reverse: the runtime
    // exists before the mixer is created and outlives each pointer below it. Moving it down would
    // release it while the mixer is still held.
    bg_test::Runtime runtime;
    com_ptr<IKplUnknown> unknown;
    com_ptr<IVideoBackgroundMixer> mixer;
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    com_ptr<element_test::recording_input> sink;
};

TEST_F(Mixer, SettersRefuseWhatCannotBePlaced) {
    // Coordinates must be even, which fits 4:2:0 chroma where one sample covers two pixels each
    // way: x 3 is refused, while -4 passes because a target may start outside the output.
    EXPECT_EQ(mixer->SetTargetRect(OrreryRect{3, 0, 2, 2}), err::invalid_argument);
    EXPECT_EQ(mixer->SetTargetRect(OrreryRect{-4, 2, 6, 8}), err::ok) << "negative values are allowed";
    // An output side of 0 and an odd side such as 641 are both refused, so neither call leaves a
    // size behind, as the later Receive without a size confirms.
    EXPECT_EQ(mixer->SetOutputSize(640, 0), err::invalid_argument);
    EXPECT_EQ(mixer->SetOutputSize(641, 360), err::invalid_argument);
    EXPECT_EQ(mixer->SetTargetRectRelative(0, 0, 1, 1), err::ok);
    EXPECT_EQ(mixer->SetBackground(nullptr), err::invalid_argument);
    // A 64x36 I420 picture needs 64 * 36 * 3 / 2 = 3456 bytes and this buffer has 100. The
    // background is checked when it is set, not when the first frame is composed.
    auto short_frame = MakeFrame(kFormatI420, 64, 36, Bytes(100, 0));
    EXPECT_EQ(mixer->SetBackground(short_frame.get()), err::invalid_argument);

    // Nothing composes without a background and an output size.
    auto fg = MakeFrame(kFormatI420, 64, 36, Noise(64 * 36 * 3 / 2, 1));
    // The two error codes differ on purpose: a null frame is a bad argument, whereas a good frame
    // that arrives before the mixer is configured gives failed. The same fg frame is accepted
    // below once background and size are set, so the refusal leaves nothing stuck.
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
    EXPECT_EQ(input->Receive(fg.get()), err::failed);
    auto bg = MakeFrame(kFormatI420, 64, 36, Noise(64 * 36 * 3 / 2, 2));
    ASSERT_EQ(mixer->SetBackground(bg.get()), err::ok);
    EXPECT_EQ(input->Receive(fg.get()), err::failed) << "no output size yet";
    ASSERT_EQ(mixer->SetOutputSize(64, 36), err::ok);
    ASSERT_EQ(mixer->SetTargetRect(OrreryRect{0, 0, 64, 36}), err::ok);
    EXPECT_EQ(input->Receive(fg.get()), err::ok);
    EXPECT_EQ(sink->count(), 1u);
    // The foreground has no alpha, matches the target's size and covers the whole output, so it
    // must come through byte for byte. The two frames use different noise seeds, so equality
    // cannot come from the background.
    EXPECT_EQ(lum_test::BytesOf(sink->frames()[0].get()), lum_test::BytesOf(fg.get()));

    // Fractions are stored unchecked; one that is not a finite number places
    // nothing, so the frame is the background alone.
    EXPECT_EQ(mixer->SetTargetRectRelative(std::nanf(""), 0, 1, 1), err::ok);
    EXPECT_EQ(input->Receive(fg.get()), err::ok);
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(lum_test::BytesOf(sink->frames()[1].get()), lum_test::BytesOf(bg.get()));
    // Goes back to a target that can be placed. The failures expected next are then due to the
    // foreground buffers and not to the non-finite fraction set above.
    ASSERT_EQ(mixer->SetTargetRect(OrreryRect{0, 0, 64, 36}), err::ok);

    // Foregrounds whose buffers cannot hold their pictures are never read.
    const OrreryRect outside{32, 0, 64, 36};
    // At 64x36 NV12 needs 3456 bytes, I420A 5760 and BGR24 6912, so three of these buffers are too
    // short. The remaining one has all 5760 bytes, but its rectangle starts at column 32 and is 64
    // wide, reaching column 96 of a 64-wide picture.
    for (const auto& bad : {MakeFrame(kFormatNV12, 64, 36, Bytes(100, 0)), MakeFrame(kFormatI420A, 64, 36, Bytes(100, 0)),
                            MakeFrame(kFormatI420A, 64, 36, Noise(64 * 36 * 5 / 2, 3), &outside),
                            MakeFrame(kFormatBGR24, 64, 36, Bytes(64, 0))}) {
        EXPECT_EQ(input->Receive(bad.get()), err::failed);
    }
    // Still the two frames from before: a refused foreground sends nothing on, not even the bare
    // background.
    EXPECT_EQ(sink->count(), 2u);
}

// ffmpeg's overlay of the person (alphamerge of picture and mask, scaled to
// the target) on the background is the reference.
TEST_F(Mixer, PlacementMatchesAnFfmpegOverlay) {
    // A writable array, since mkdtemp replaces the six X characters in place and returns a pointer
    // to this same storage.
    char dir_template[] = "/tmp/bgmixXXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string d = dir;
    const Bytes bg = bg_test::LavfiPicture("mandelbrot", 640, 360, "yuv420p");
    ASSERT_FALSE(bg.empty());
    // The stream is a temporary, so it is flushed and closed at the end of the statement. The file
    // is therefore complete before ffmpeg opens it, and a second write to the same path replaces
    // the previous row's content.
    auto write = [](const std::string& path, const Bytes& b) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                    static_cast<std::streamsize>(b.size()));
    };
    write(d + "/bg.yuv", bg);
    struct Row {
        const char* name;
        int fw, fh;
        OrreryRect target;
    };
    // The targets lie on a 640x360 output. The first row needs no scaling, the second halves the
    // picture, and the third ends at 800x420, so just its upper left 160x120 pixels are visible.
    const Row rows[] = {
        {"same size", 320, 180, {160, 90, 320, 180}},
        {"halved", 640, 360, {64, 32, 320, 180}},
        {"partly outside", 320, 180, {480, 240, 320, 180}},
    };
    // Raised before each row, so the check on the output's stamp proves that it comes from this
    // row's foreground and not from the background or an earlier frame.
    int32_t stamp = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes fg = bg_test::LavfiPicture("testsrc2", row.fw, row.fh, "yuv420p");
        const Bytes mask = bg_test::SoftEllipseMask(row.fw, row.fh, row.fw * 3 / 8, row.fh * 3 / 8);
        write(d + "/fg.yuv", fg);
        write(d + "/mask.gray", mask);
        const std::string fsize = std::to_string(row.fw) + "x" + std::to_string(row.fh);
        // The picture and its mask go through the same scale step, otherwise the alpha would no
        // longer line up with the person. The filter is fixed to bilinear because ffmpeg's default
        // is a different one.
        const std::string scale = "scale=" + std::to_string(row.target.width) + ":" +
                                  std::to_string(row.target.height) + ":flags=bilinear";
        // Input 0 is the background, 1 the picture and 2 the mask. For the halved row both are
        // scaled to 320:180, joined by alphamerge and laid at 64:32; format=yuv420 keeps the
        // blending in the planar form the mixer's output is compared in.
        const std::string graph = "[1]" + scale + "[f];[2]" + scale + "[m];[f][m]alphamerge[a];[0][a]overlay=" +
                                  std::to_string(row.target.x) + ":" + std::to_string(row.target.y) +
                                  ":format=yuv420";
        test_support::run_options options;
        options.capture_err = true;
        // Raw files have no header, so the pixel format and size must stand before each -i. The
        // single output frame goes to standard output, where r.out picks it up.
        const auto r = test_support::run_program(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "640x360",
             "-i", d + "/bg.yuv", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", fsize, "-i", d + "/fg.yuv", "-f",
             "rawvideo", "-pix_fmt", "gray", "-s", fsize, "-i", d + "/mask.gray", "-filter_complex", graph,
             "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"},
            options);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes expected(r.out.begin(), r.out.end());
        ASSERT_EQ(expected.size(), 640u * 360 * 3 / 2);

        auto bg_frame = MakeFrame(kFormatI420, 640, 360, bg);
        ASSERT_EQ(mixer->SetBackground(bg_frame.get()), err::ok);
        ASSERT_EQ(mixer->SetOutputSize(640, 360), err::ok);
        ASSERT_EQ(mixer->SetTargetRect(row.target), err::ok);
        ++stamp;
        auto fg_frame = MakeFrame(kFormatI420A, row.fw, row.fh, bg_test::WithAlpha(fg, mask), nullptr, 0, nullptr, stamp);
        const size_t before = sink->count();
        ASSERT_EQ(input->Receive(fg_frame.get()), err::ok);
        ASSERT_EQ(sink->count(), before + 1);
        IContainer* out = sink->frames().back().get();
        EXPECT_EQ(GetFrameFormatValue(out), kFormatI420);
        EXPECT_EQ(GetFrameSize(out).width, 640);
        EXPECT_EQ(GetFrameSize(out).height, 360);
        EXPECT_EQ(GetFrameInt_69DF7BB1(out), stamp);
        const Bytes got = lum_test::BytesOf(out);
        ASSERT_EQ(got.size(), expected.size());
        const double y = bg_test::Psnr(got.data(), expected.data(), 640 * 360);
        // The U and V planes are 320x180 each and lie one after the other, so 640 * 180 bytes
        // cover both in one figure. For 8-bit samples 40 dB is a mean squared error of about 6.5,
        // which lets small rounding differences pass but not a shifted or wrongly scaled person.
        const double uv = bg_test::Psnr(got.data() + 640 * 360, expected.data() + 640 * 360, 640 * 180);
        EXPECT_GE(y, 40.0);
        EXPECT_GE(uv, 40.0);
    }
    // rmdir removes empty directories only, so the three files have to go first.
    std::remove((d + "/bg.yuv").c_str());
    std::remove((d + "/fg.yuv").c_str());
    std::remove((d + "/mask.gray").c_str());
    rmdir(dir);
}

// A frame without alpha (NV12 here) is converted and pasted as an opaque
// rectangle; a target outside the output leaves the background as it was,
// stamped with the frame's time.
TEST_F(Mixer, PastesFramesWithoutAlphaAndKeepsTheBackgroundOutside) {
    const Bytes bg = Noise(64 * 32 * 3 / 2, 3);
    auto bg_frame = MakeFrame(kFormatI420, 64, 32, bg);
    ASSERT_EQ(mixer->SetBackground(bg_frame.get()), err::ok);
    ASSERT_EQ(mixer->SetOutputSize(64, 32), err::ok);
    // The target has the frame's own 16x8 size, so nothing is scaled and the luma can be compared
    // exactly instead of within a tolerance.
    ASSERT_EQ(mixer->SetTargetRect(OrreryRect{8, 4, 16, 8}), err::ok);
    const Bytes nv12 = Noise(16 * 8 * 3 / 2, 4);
    auto fg = MakeFrame(kFormatNV12, 16, 8, nv12, nullptr, 0, nullptr, 9);
    ASSERT_EQ(input->Receive(fg.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    const Bytes got = lum_test::BytesOf(sink->frames()[0].get());
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            const bool inside = x >= 8 && x < 24 && y >= 4 && y < 12;
            // Pixel 8,4 takes nv12[0] and pixel 23,11 takes nv12[7 * 16 + 15], the last luma byte.
            // Only luma is compared here, because NV12 interleaves its chroma and I420 stores it
            // in two planes.
            const uint8_t want = inside ? nv12[(y - 4) * 16 + (x - 8)] : bg[y * 64 + x];
            ASSERT_EQ(got[y * 64 + x], want) << x << "," << y;
        }
    }

    // The first target begins exactly at the right edge of the 64-wide output and the second has
    // no width. Neither is an error: a frame still leaves, with the background's bytes unchanged.
    for (const OrreryRect& t : {OrreryRect{64, 0, 16, 8}, OrreryRect{8, 4, 0, 8}}) {
        ASSERT_EQ(mixer->SetTargetRect(t), err::ok);
        auto again = MakeFrame(kFormatNV12, 16, 8, nv12, nullptr, 0, nullptr, 77);
        ASSERT_EQ(input->Receive(again.get()), err::ok);
        IContainer* out = sink->frames().back().get();
        EXPECT_EQ(lum_test::BytesOf(out), bg);
        EXPECT_EQ(GetFrameInt_69DF7BB1(out), 77);
    }
}

// Face blocks: re-mapped for the output when the frame has one; none on the
// output when the frame has none, even when the background carries one.
TEST_F(Mixer, FaceBlockFollowsTheForeground) {
    const Bytes faces(1004, 0);
    // The background carries a face block from the start, so the item_not_found check below shows
    // that the output does not inherit items from it.
    auto bg_frame = MakeFrame(kFormatI420, 64, 32, Noise(64 * 32 * 3 / 2, 5), nullptr, 0, &faces);
    ASSERT_EQ(mixer->SetBackground(bg_frame.get()), err::ok);
    ASSERT_EQ(mixer->SetOutputSize(64, 32), err::ok);
    ASSERT_EQ(mixer->SetTargetRect(OrreryRect{0, 0, 32, 16}), err::ok);
    const Bytes picture = bg_test::WithAlpha(Noise(32 * 16 * 3 / 2, 6), Bytes(32 * 16, 255));
    auto without = MakeFrame(kFormatI420A, 32, 16, picture);
    ASSERT_EQ(input->Receive(without.get()), err::ok);
    int32_t type = 0;
    EXPECT_EQ(sink->frames().back()->GetItemType(key::face_block, &type), err::item_not_found);
    auto with = MakeFrame(kFormatI420A, 32, 16, picture, nullptr, 0, &faces);
    ASSERT_EQ(input->Receive(with.get()), err::ok);
    // Only the length of the block is checked; the 1004 bytes are all zero, so this test says
    // nothing about the re-mapped positions.
    EXPECT_EQ(GetAttributeBufferLength(sink->frames().back().get(), key::face_block), 1004u);
}

// The rotation-90 row: a 1280x720 background for frames turned by 90 on a
// 360x640 output is turned by 270 (720x1280, rotation 90), cropped to the
// 640x360 aspect {0, 437, 720, 405}, made even {0, 436, 720, 404}, and
// scaled to 640x360; the output carries rotation 90.
TEST_F(Mixer, RotatedForegroundCropsTheTurnedBackground) {
    auto& vpp = lum_test::RecordingVpp::Instance();
    vpp.Install();
    vpp.Accept({26});
    // One recorded call: the input's size, the byte distance from its Y to its U pointer, and the
    // output's size. The distance reveals where a crop starts, because cropping moves the two
    // pointers by different amounts.
    struct Crop {
        int w = 0, h = 0;
        long long luma_to_u = 0;
        int out_w = 0, out_h = 0;
    };
    std::vector<Crop> crops;
    // The lambda holds crops by reference and sits in a shared recorder, so it must be removed
    // before this test's locals go away. For the call kept here, the second argument points to a
    // pointer to the output picture, hence the extra dereference.
    vpp.OnCall([&](const lum_test::VppCall& call, void* a, void* b) {
        if (call.kind != 'C' || call.id != 0x0E00001A) return;
        const auto* in = static_cast<const ns_util::rvcVppPicDesc*>(a);
        const auto* out = *static_cast<ns_util::rvcVppPicDesc**>(b);
        crops.push_back({in->width, in->height, in->plane[1] - in->plane[0], out->width, out->height});
    });
    auto bg_frame = MakeFrame(kFormatI420, 1280, 720, Noise(1280 * 720 * 3 / 2, 7));
    ASSERT_EQ(mixer->SetBackground(bg_frame.get()), err::ok);
    ASSERT_EQ(mixer->SetOutputSize(360, 640), err::ok);
    // Output size and target are given upright, as the viewer sees them, while frames are stored
    // unturned. The 320x180 foreground turned by 90 is 180x320 upright and so fits this target
    // without scaling, and the 360x640 output is stored as 640x360.
    ASSERT_EQ(mixer->SetTargetRect(OrreryRect{0, 0, 180, 320}), err::ok);
    auto fg = MakeFrame(kFormatI420A, 320, 180, Noise(320 * 180 * 5 / 2, 8), nullptr, 90, nullptr, 5);
    // The result is kept and asserted only after the recorder is restored. A failing ASSERT
    // returns from the test at once and would leave the hook installed with references to dead
    // locals.
    const ErrorCode received = input->Receive(fg.get());
    vpp.OnCall(nullptr);
    vpp.Accept({});
    vpp.Uninstall();
    ASSERT_EQ(received, err::ok);
    ASSERT_GE(crops.size(), 1u);
    // With W 720 and H 1280, a crop at y 436 gives a gap of 921600 - 540 * 436 = 686160 bytes, and
    // the division below turns that back into 436.
    const Crop& c = crops[0];
    EXPECT_EQ(c.w, 720);
    EXPECT_EQ(c.h, 404);
    // Y starts at W*y, U at W*H + (W/2)(y/2): their gap is W*H - 540*y.
    EXPECT_EQ((720LL * 1280 - c.luma_to_u) / 540, 436);
    EXPECT_EQ(c.out_w, 640);
    EXPECT_EQ(c.out_h, 360);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_EQ(GetFrameRotationValue(out), 90);
    EXPECT_EQ(GetFrameSize(out).width, 640);
    EXPECT_EQ(GetFrameSize(out).height, 360);
}

// The gamers' colour is a 2 x 2 picture: at 16:9 its even crop would be
// 2 x 0, so it is stretched whole instead, for every output aspect.
TEST_F(Mixer, ATwoByTwoColourFillsOutputsOfEveryAspect) {
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CMemoryBufferAllocator::Create(64, allocator.put()), err::ok);
    com_ptr<IContainer> blue;
    ASSERT_TRUE(CreateSolidColorFrame(40, 40, 200, allocator.get(), blue.put()));
    ASSERT_EQ(mixer->SetBackground(blue.get()), err::ok);
    // 0x2828C8 is the same colour as 40, 40, 200 above, so ffmpeg's conversion to YUV serves as
    // the reference for the mixer's output.
    const Bytes reference = bg_test::LavfiPicture("color=c=0x2828C8:size=320x180", 320, 180, "yuv420p");
    ASSERT_EQ(reference.size(), 320u * 180 * 3 / 2);
    // One sample per plane is enough for a solid colour: Y at 0, U at 57600 after the luma, V at
    // 72000 after the 14400 bytes of U.
    const uint8_t yuv[3] = {reference[0], reference[320 * 180], reference[320 * 180 * 5 / 4]};
    // Covers 16:9 at two sizes, 4:3, an upright 9:16, and an output no larger than the colour
    // picture itself.
    const struct {
        uint32_t w, h;
    } sizes[] = {{320, 180}, {1280, 720}, {64, 48}, {180, 320}, {2, 2}};
    int32_t stamp = 0;
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        ASSERT_EQ(mixer->SetOutputSize(s.w, s.h), err::ok);
        // With alpha 0 throughout, the foreground leaves no trace, so each output byte must be the
        // stretched background. In the 2x2 output the 16x8 target also reaches past the edges.
        auto fg = MakeFrame(kFormatI420A, 16, 8, Bytes(16 * 8 * 5 / 2, 0), nullptr, 0, nullptr, ++stamp);  // alpha 0
        ASSERT_EQ(mixer->SetTargetRect(OrreryRect{0, 0, 16, 8}), err::ok);
        const size_t before = sink->count();
        ASSERT_EQ(input->Receive(fg.get()), err::ok);
        ASSERT_EQ(sink->count(), before + 1);
        IContainer* out = sink->frames().back().get();
        ASSERT_EQ(GetFrameSize(out).width, static_cast<int32_t>(s.w));
        ASSERT_EQ(GetFrameSize(out).height, static_cast<int32_t>(s.h));
        const Bytes got = lum_test::BytesOf(out);
        const size_t area = size_t{s.w} * s.h;
        ASSERT_EQ(got.size(), area * 3 / 2);
        for (size_t i = 0; i < got.size(); ++i) {
            // Maps a byte index to its plane. At 320x180 indexes below 57600 are Y, those below
            // 72000 are U and the rest V; at 2x2 the planes are bytes 0 to 3, byte 4 and byte 5.
            const int plane = i < area ? 0 : i < area * 5 / 4 ? 1 : 2;
            ASSERT_NEAR(got[i], yuv[plane], 1) << "byte " << i;
        }
    }
}

// Runs both fixed forms with the same background and frames. Neither is given an output size or
// target: they take the size from each incoming frame, so a background is the one thing to set
// before frames can pass.
TEST(FixedMixers, OutputFollowsTheFrameAndTheSecondFormKeepsAlpha) {
    bg_test::Runtime runtime;
    com_ptr<IKplUnknown> unknown;
    ASSERT_EQ(CVideoBackgroundFixedMixer::Create(unknown.put()), err::ok);
    com_ptr<IVideoBackgroundFixedMixer> fixed;
    ASSERT_EQ(unknown->QueryInterface(IID_IVideoBackgroundFixedMixer, fixed.put_void()), err::ok);
    // Starts as a non-null value so that the check below proves a refused QueryInterface clears
    // the pointer, rather than finding it null already.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(unknown->QueryInterface(IID_IVideoBackgroundMixer, &none), err::no_interface);
    EXPECT_EQ(none, nullptr);
    com_ptr<IVideoInput> input;
    com_ptr<IVideoOutput> output;
    ASSERT_EQ(unknown->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
    ASSERT_EQ(unknown->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
    auto sink = element_test::recording_input::make();
    ASSERT_EQ(output->Connect(sink.get()), err::ok);

    const Bytes person = bg_test::WithAlpha(Noise(64 * 36 * 3 / 2, 9), Noise(64 * 36, 10));
    auto frame = MakeFrame(kFormatI420A, 64, 36, person, nullptr, 0, nullptr, 3);
    EXPECT_EQ(input->Receive(frame.get()), err::failed) << "no background yet";
    // Twice the frame's size each way, so the 64x36 checked below can only have come from the
    // frame and not from the background.
    auto bg = MakeFrame(kFormatI420, 128, 72, Noise(128 * 72 * 3 / 2, 11));
    EXPECT_EQ(fixed->SetBackground(nullptr), err::invalid_argument);
    ASSERT_EQ(fixed->SetBackground(bg.get()), err::ok);
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(GetFrameSize(sink->frames()[0].get()).width, 64);
    EXPECT_EQ(GetFrameSize(sink->frames()[0].get()).height, 36);
    auto turned = MakeFrame(kFormatI420A, 64, 36, person, nullptr, 90, nullptr, 4);
    ASSERT_EQ(input->Receive(turned.get()), err::ok);
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(GetFrameRotationValue(sink->frames()[1].get()), 90);
    EXPECT_EQ(GetFrameSize(sink->frames()[1].get()).width, 64) << "stored orientation";
    // The buffer holds the full picture, so the odd width of 63 is the reason for the refusal. It
    // gives invalid_argument, unlike the missing background above, which gives failed.
    const OrreryRect odd{0, 0, 63, 36};
    auto odd_frame = MakeFrame(kFormatI420, 64, 36, Noise(64 * 36 * 3 / 2, 12), &odd);
    EXPECT_EQ(input->Receive(odd_frame.get()), err::invalid_argument);
    EXPECT_EQ(sink->count(), 2u);
    output->Disconnect();

    // The second form: format 13 only; its output keeps the frame's alpha.
    com_ptr<IKplUnknown> second;
    ASSERT_EQ(CVideoBackgroundFixedMixer2::Create(second.put()), err::ok);
    com_ptr<IVideoBackgroundFixedMixer> fixed2;
    ASSERT_EQ(second->QueryInterface(IID_IVideoBackgroundFixedMixer, fixed2.put_void()), err::ok);
    com_ptr<IVideoInput> input2;
    com_ptr<IVideoOutput> output2;
    ASSERT_EQ(second->QueryInterface(IID_IVideoInput, input2.put_void()), err::ok);
    ASSERT_EQ(second->QueryInterface(IID_IVideoOutput, output2.put_void()), err::ok);
    auto sink2 = element_test::recording_input::make();
    ASSERT_EQ(output2->Connect(sink2.get()), err::ok);
    ASSERT_EQ(fixed2->SetBackground(bg.get()), err::ok);
    // Without an alpha plane there is nothing to keep, so this form refuses plain I420 that the
    // first form would paste.
    auto plain = MakeFrame(kFormatI420, 64, 36, Noise(64 * 36 * 3 / 2, 13));
    EXPECT_EQ(input2->Receive(plain.get()), err::invalid_argument);
    ASSERT_EQ(input2->Receive(frame.get()), err::ok);
    ASSERT_EQ(sink2->count(), 1u);
    IContainer* out = sink2->frames()[0].get();
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420A);
    const Bytes got = lum_test::BytesOf(out);
    ASSERT_EQ(got.size(), person.size());
    // The alpha plane follows the 3456 picture bytes and fills 3456 to 5759. It must match byte
    // for byte, while the bytes before it are blended and not compared. The size check above must
    // come first, as std::equal reads as far into got as person is long.
    EXPECT_TRUE(std::equal(person.begin() + 64 * 36 * 3 / 2, person.end(), got.begin() + 64 * 36 * 3 / 2));
    // A turned frame: the mixer's output keeps the frame's rotation and
    // stored size, so the alpha recover still joins them.
    ASSERT_EQ(input2->Receive(turned.get()), err::ok);
    ASSERT_EQ(sink2->count(), 2u);
    EXPECT_EQ(GetFrameRotationValue(sink2->frames()[1].get()), 90);
    EXPECT_EQ(GetFrameFormatValue(sink2->frames()[1].get()), kFormatI420A);
    output2->Disconnect();
}

}  // namespace
