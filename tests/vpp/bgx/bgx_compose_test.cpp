// Whole frames through both pipelines: blocks wholly in the background show
// the background picture, blocks wholly in the person show the input, and
// the caller's mask separates the two.
#include "vpp/bgx/background_extraction.h"

#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"
#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <memory>
#include <vector>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;
using bgx_test::BlockFrame;
using bgx_test::Rgb;

// In hex this is 1EBE3C. The ffmpeg chromakey filter and the numpy script below spell the same
// colour out by hand, so a change here must be made there too.
constexpr Rgb kScreen{30, 190, 60};

// Extension block attached to an input picture, with the address of a mask record in its last
// eight bytes, 40 to 47. Tests pass 48 as the size to match.
struct FrameExt {
    uint8_t bytes[48] = {};
    // Copies the pointer, not the record. The record and the mask buffer it names must therefore
    // outlive each Process call that gets this block.
    void Point(rvcCBackgroundExtraction::FrameMaskRecord* rec) { std::memcpy(bytes + 40, &rec, sizeof(void*)); }
};

// The person: blocks 6..13 of 20 columns from row 4 down, skin above a
// shirt.
bool InPerson(int32_t c, int32_t r) { return c >= 6 && c < 14 && r >= 4; }
// Takes block coordinates, not pixels. With 16 pixel blocks the person covers x 96 to 223 from y
// 64 down, and the skin gives way to the shirt at y 144.
Rgb KeyScene(int32_t c, int32_t r) {
    if (InPerson(c, r)) return r >= 9 ? Rgb{40, 60, 160} : Rgb{210, 160, 130};
    return kScreen;
}

// The weights add up to 256 and the 128 rounds to nearest. For the screen colour, 2310 + 28500 +
// 1740 + 128 = 32678, and shifted by 8 that is 127.
int32_t Y601(Rgb v) { return (77 * v.r + 150 * v.g + 29 * v.b + 128) >> 8; }

TEST(BgxCompose, KeyScreenIsReplacedAndThePersonKept) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto bg = bgx_test::I420(320, 240, 50, 90, 200);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    const BlockFrame f{20, 15, KeyScene};
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(320, 240);
    // Filled with 7, which is neither of the values expected below, so a mask byte that was never
    // written fails the exact checks.
    std::vector<uint8_t> mask(320 * 240, 7);
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, 320, 240, 320, 240, 320, 0, mask.data()};
    FrameExt ext;
    ext.Point(&rec);
    in.desc.ext = ext.bytes;
    in.desc.extSize = 48;
    // The same picture three times; only the output and mask of the last pass are examined.
    for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    const auto& o = out.desc;
    // Intersection over union: pixels that both masks call person, divided by pixels that at least
    // one does. Missed and surplus pixels both lower it.
    int64_t inter = 0, uni = 0;
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 320; ++x) {
            const bool truth = InPerson(x / 16, y / 16);
            const bool ours = mask[y * 320 + x] >= 128;
            inter += truth && ours;
            uni += truth || ours;
        }
    // The person is 8 x 11 blocks, or 22528 pixels. A mask that only misses pixels may therefore
    // lack at most 1126 of them.
    EXPECT_GE(static_cast<double>(inter) / static_cast<double>(uni), 0.95);
    // Blocks with no block of the other kind beside them.
    for (int32_t r = 0; r < 15; ++r)
        for (int32_t c = 0; c < 20; ++c) {
            // A block is mixed if a block of its 3 x 3 neighbourhood is of the other kind. Block
            // 5,7 is, as 6,7 is person, while 4,7 is not. Clamping makes blocks at the picture's
            // border compare with blocks inside it.
            bool mixed = false;
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dc = -1; dc <= 1; ++dc) {
                    const int32_t cc = std::clamp(c + dc, 0, 19), rr = std::clamp(r + dr, 0, 14);
                    mixed |= InPerson(cc, rr) != InPerson(c, r);
                }
            if (mixed) continue;
            const uint8_t* yb = o.plane[0] + 16 * r * o.stride[0] + 16 * c;
            const uint8_t* ub = o.plane[1] + 8 * r * o.stride[1] + 8 * c;
            // Person blocks must show the converted input, 172 for skin and 65 for the shirt.
            // Screen blocks must show the background picture's luma, 50.
            const int32_t want = InPerson(c, r) ? Y601(KeyScene(c, r)) : 50;
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(yb[y * o.stride[0] + x], want) << c << "," << r;
            // Chroma is sampled once per block, and only on the screen side, where the expected
            // value is the background's U of 90.
            if (!InPerson(c, r)) {
                EXPECT_EQ(ub[0], 90) << c << "," << r;
            }
            // Away from the outline the mask has to be saturated, exactly 255 or 0; the overlap
            // figure above would accept softer values.
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    ASSERT_EQ(mask[(16 * r + y) * 320 + 16 * c + x], InPerson(c, r) ? 255 : 0) << c << "," << r;
        }
}

TEST(BgxCompose, NaturalWallIsReplacedAndThePersonKept) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    // A different flag word from the key screen test, with a neutral grey as reference colour, the
    // same grey as the wall painted below.
    Ref ref{0x02000000, {128, 128, 128}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto bg = bgx_test::I420(320, 240, 50, 90, 200);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    // An I420 frame: a grey wall, a dark red person from row 64 down.
    auto in = bgx_test::I420(320, 240, 128, 128, 128);
    auto& d = in.desc;
    // The rectangle sits on block borders, columns 6 to 13 from row 4, so the block test further
    // down can describe it exactly. Each chroma sample is written four times with the same value.
    for (int32_t y = 64; y < 240; ++y)
        for (int32_t x = 96; x < 224; ++x) {
            d.plane[0][y * d.stride[0] + x] = 60;
            d.plane[1][(y / 2) * d.stride[1] + x / 2] = 110;
            d.plane[2][(y / 2) * d.stride[2] + x / 2] = 190;
        }
    auto out = bgx_test::OutputI420(320, 240);
    for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    const auto& o = out.desc;
    // The painted rectangle in block units; it has to be kept in step with the pixel loop above.
    auto person = [](int32_t c, int32_t r) { return c >= 6 && c < 14 && r >= 4; };
    for (int32_t r = 0; r < 15; ++r)
        for (int32_t c = 0; c < 20; ++c) {
            bool mixed = false;
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dc = -1; dc <= 1; ++dc)
                    mixed |= person(std::clamp(c + dc, 0, 19), std::clamp(r + dr, 0, 14)) != person(c, r);
            if (mixed) continue;
            // The input is already I420, so the person's luma of 60 must come out unchanged. The
            // wall's 128 must have turned into the background's 50.
            const uint8_t* yb = o.plane[0] + 16 * r * o.stride[0] + 16 * c;
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    ASSERT_EQ(yb[y * o.stride[0] + x], person(c, r) ? 60 : 50) << c << "," << r;
        }
}

}  // namespace

namespace {

using bgx_test::NoisyKeyFrame;

// Scores the mask against the coverage that came with each drawn frame. The weakest frame decides,
// so one bad frame cannot hide behind a good average.
TEST(BgxCompose, NoisyKeySceneMaskAgainstTheTruth) {
    constexpr int32_t w = 320, h = 240;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto bg = bgx_test::I420(w, h, 50, 90, 200);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    auto out = bgx_test::OutputI420(w, h);
    // Process overwrites the same mask buffer for each frame, and the frame generator refills the
    // truth, so scoring has to happen inside the loop.
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h), truth;
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, w, h, w, h, w, 0, mask.data()};
    FrameExt ext;
    ext.Point(&rec);
    double worst = 1.0;
    for (int32_t frame = 0; frame < 10; ++frame) {
        auto in = NoisyKeyFrame(w, h, frame, truth);
        in.desc.ext = ext.bytes;
        in.desc.extSize = 48;
        ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
        // The first two frames go through the extractor but are not scored.
        if (frame < 2) continue;
        int64_t inter = 0, uni = 0;
        for (size_t i = 0; i < mask.size(); ++i) {
            // Half coverage is the dividing line on both sides, which turns soft edges into a
            // plain yes or no per pixel.
            const bool t = truth[i] >= 128, o = mask[i] >= 128;
            inter += t && o;
            uni += t || o;
        }
        const double iou = static_cast<double>(inter) / static_cast<double>(uni);
        worst = std::min(worst, iou);
    }
    std::printf("noisy key scene: worst mask IoU %.4f over frames 2..9\n", worst);
    EXPECT_GE(worst, 0.95);
}

// The same frames through ffmpeg's chromakey (a hard key at similarity
// 0.12): its alpha's IoU against the truth is recorded beside ours.
TEST(BgxCompose, NoisyKeySceneFfmpegChromakeyFigure) {
    constexpr int32_t w = 320, h = 240;
    std::string rgb;
    std::vector<std::vector<uint8_t>> truths;
    // Starts at 2, so that ffmpeg is measured on the same frame numbers that the test above
    // scores.
    for (int32_t frame = 2; frame < 10; ++frame) {
        std::vector<uint8_t> truth;
        auto in = NoisyKeyFrame(w, h, frame, truth);
        // The frames are planar, while ffmpeg is told rgb24. The three planes are therefore
        // interleaved pixel by pixel into one stream holding all eight frames.
        for (int32_t i = 0; i < w * h; ++i)
            for (int k = 0; k < 3; ++k) rgb.push_back(static_cast<char>(in.desc.plane[k][i]));
        truths.push_back(std::move(truth));
    }
    test_support::run_options o;
    o.input = rgb;
    o.capture_err = true;
    // A blend value of 0 makes the key hard. Extracting the alpha as gray then leaves one byte per
    // pixel, which can be compared with the truth directly.
    const auto r = test_support::run_program(
        {"/usr/bin/ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "320x240", "-i", "-", "-vf",
         "format=yuva444p,chromakey=0x1EBE3C:0.12:0,alphaextract,format=gray", "-f", "rawvideo", "-pix_fmt", "gray",
         "-"},
        o);
    // Eight frames of 320 x 240 gray are 614400 bytes. Checking the exact size also keeps the
    // indexing below within the output.
    if (r.status != 0 || r.out.size() != truths.size() * w * h)
        VANTOR_SKIP_OR_FAIL() << "ffmpeg chromakey unavailable: " << r.err;
    double worst = 1.0;
    for (size_t f = 0; f < truths.size(); ++f) {
        int64_t inter = 0, uni = 0;
        for (int32_t i = 0; i < w * h; ++i) {
            const bool t = truths[f][i] >= 128, p = static_cast<uint8_t>(r.out[f * w * h + i]) >= 128;
            inter += t && p;
            uni += t || p;
        }
        worst = std::min(worst, static_cast<double>(inter) / static_cast<double>(uni));
    }
    // Nothing is asserted about this figure; it is only printed for comparison.
    std::printf("noisy key scene: ffmpeg chromakey worst mask IoU %.4f over frames 2..9\n", worst);
}

}  // namespace

namespace {

// 1080 is not a multiple of 16: 67 block rows leave 8 lines over. Code that read a full last block
// would run 8 lines past the end of the luma plane.
TEST(BgxCompose, TightTenEightyLineInputIsReadOnlyWithinItsRows) {
    // I420 planes of exactly 1920 x 1080 (chroma 960 x 540), each in its own
    // allocation: a read below the last row is an overflow.
    constexpr int32_t w = 1920, h = 1080;
    // The vectors hold exactly the plane sizes, with no padding. The test asserts only return
    // codes, so a stray read shows up as a crash or under a memory checker.
    std::vector<uint8_t> y(static_cast<size_t>(w) * h, 120), u(static_cast<size_t>(w / 2) * (h / 2), 60),
        v(static_cast<size_t>(w / 2) * (h / 2), 70);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < w; ++x)
            if (x > 700 && x < 1200 && r > 300) y[static_cast<size_t>(r) * w + x] = 200;
    const ns_util::rvcVppPicDesc in = bgx_test::I420Planes(y.data(), u.data(), v.data(), w, h);
    auto out = bgx_test::OutputI420(w, h);
    // One run for each of two flag words, each with a new extractor, so that no state carries over
    // from one to the other.
    for (uint32_t flags : {0x03000000u, 0x02000000u}) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        Ref ref{flags, {40, 200, 40}};
        ASSERT_EQ(bgx->SetParam(1, &ref), 0);
        for (int frame = 0; frame < 2; ++frame) ASSERT_EQ(bgx->Process(&in, &out.desc), 0) << flags;
    }
}

// Splitting a frame among several jobs must not alter a byte. The run with one core sets the
// reference, and the runs with 2, 3 and 4 are compared with it.
TEST(BgxCompose, OneToFourStripesGiveTheSameOutputAndMask) {
    constexpr int32_t w = 768, h = 480;
    std::vector<uint8_t> truth;
    std::vector<uint8_t> first_out, first_mask;
    for (int32_t cores : {1, 2, 3, 4}) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        // Set on the fresh extractor before it gets its parameters or a frame.
        bgx->SetCoresForTest(cores);
        Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
        ASSERT_EQ(bgx->SetParam(1, &ref), 0);
        auto bg = bgx_test::Scene(w, h, 9);
        ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
        auto out = bgx_test::OutputI420(w, h);
        std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
        rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, w, h, w, h, w, 0, mask.data()};
        FrameExt ext;
        ext.Point(&rec);
        for (int32_t frame = 0; frame < 3; ++frame) {
            // The comparison depends on the generator drawing the same picture for the same frame
            // number in each run.
            auto in = NoisyKeyFrame(w, h, frame, truth);
            in.desc.ext = ext.bytes;
            in.desc.extSize = 48;
            ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
        }
        // Without this check the test could pass with the work never split at all.
        if (cores == 4) {
            EXPECT_GT(bgx->job_count(), 1);
        }
        // Empty only in the first pass, the one with a single core. The output is compared as a
        // whole buffer and not just within the picture.
        if (first_out.empty()) {
            first_out = out.bytes;
            first_mask = mask;
        } else {
            EXPECT_TRUE(out.bytes == first_out) << cores;
            EXPECT_TRUE(mask == first_mask) << cores;
        }
    }
}

}  // namespace

namespace {

// A room: a warm wall, a cooler panel on the right, a floor with a
// gradient, seeded noise (sigma 2); a person (dark clothing, skin head)
// with anti-aliased edges walking in from the left from frame 1.
bgx_test::Picture RoomFrame(int32_t w, int32_t h, int32_t frame, std::vector<uint8_t>& alpha, bool panels) {
    auto p = bgx_test::RgbPlanar(w, h, 0, 0, 0);
    // Seeded by frame number, so a given frame is drawn alike on each call. The OpenCV test below
    // relies on this to measure the same rooms.
    std::mt19937 rng(77u + static_cast<uint32_t>(frame));
    std::normal_distribution<double> noise(0.0, 2.0);
    alpha.assign(static_cast<size_t>(w) * h, 0);
    // Frame 0 puts the centre far off the picture, which leaves an empty room. At 320 x 240, frame
    // 1 has its centre at x = 70 and each later frame moves it 6 pixels to the right.
    const double cx = frame == 0 ? -1000.0 : w * 0.2 + 6.0 * frame, cy = h * 0.35, rx = w * 0.07, ry = h * 0.11;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Coverage comes from 4 x 4 sample points per pixel, at offsets 0.125, 0.375, 0.625
            // and 0.875. Head hits are also counted on their own, to pick the colour later.
            int32_t hits = 0, head = 0;
            for (int32_t sy = 0; sy < 4; ++sy)
                for (int32_t sx = 0; sx < 4; ++sx) {
                    const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
                    const double ex = (px - cx) / rx, ey = (py - cy) / ry;
                    const bool in_head = ex * ex + ey * ey <= 1.0;
                    // The torso starts before the head ends, so the two overlap and leave no gap
                    // at the neck. It reaches down to the bottom of the picture.
                    const bool torso = py >= cy + ry * 0.8 && std::abs(px - cx) <= rx * 1.8;
                    hits += in_head || torso;
                    head += in_head;
                }
            const double a = hits / 16.0;
            // 8 of 16 hits give 127.5 + 0.5 = 128, so the threshold of 128 used by the tests means
            // at least half covered.
            alpha[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(a * 255.0 + 0.5);
            double room[3];
            // The floor is tested first and so runs under the right panel as well. Its brightness
            // factor climbs from about 0.71 just below the line to about 1.19 at the bottom row of
            // a 240 line picture.
            if (panels && y > h * 3 / 4) {
                const double g = 0.7 + 0.5 * (y - h * 3 / 4) / (h / 4.0);
                room[0] = 120 * g, room[1] = 112 * g, room[2] = 104 * g;
            } else if (panels && x > w * 3 / 4) {
                room[0] = 108, room[1] = 114, room[2] = 124;
            } else {
                room[0] = 174, room[1] = 170, room[2] = 162;
            }
            // One value shared by all three channels, so the noise changes brightness and hardly
            // the hue. It is drawn for covered pixels too, which keeps the sequence the same
            // wherever the person stands.
            const double n = noise(rng);
            // The majority of the hits decides: with 16 hits, 9 in the head give skin and 8 give
            // clothing. With no hits the choice has no effect, because the blend weight is 0.
            const bool skin = head > hits / 2;
            const double fg[3] = {skin ? 200.0 : 40.0, skin ? 140.0 : 35.0, skin ? 110.0 : 60.0};
            const int64_t at = int64_t{y} * p.desc.stride[0] + x;
            // Noise is added to the room only, so it fades out as the person's coverage grows. The
            // clamp comes before the cast, which could not hold values beyond 0 to 255.
            for (int k = 0; k < 3; ++k)
                p.desc.plane[k][at] =
                    static_cast<uint8_t>(std::clamp(a * fg[k] + (1 - a) * (room[k] + n) + 0.5, 0.0, 255.0));
        }
    return p;
}

// Uses EXPECT throughout, because ASSERT needs a function that returns void. The caller decides
// whether the returned figure has to reach a limit.
double NaturalRoomWorstIou(bool panels) {
    constexpr int32_t w = 320, h = 240;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    std::vector<uint8_t> truth;
    auto empty = RoomFrame(w, h, 0, truth, panels);
    // The extractor is set up from the empty room, with this record attached in place of a mask
    // record; hence the size of 16 here and 48 for the frames below.
    rvcCBackgroundExtraction::SampleRecord sample{40, 40, 0, {0, 0, 0}, 0};
    empty.desc.ext = &sample;
    empty.desc.extSize = 16;
    EXPECT_EQ(bgx->SetParam(2, &empty.desc), 0);
    // Makes sure the figure really describes the natural pipeline and not the key one.
    EXPECT_FALSE(bgx->key_pipeline());
    auto bg = bgx_test::I420(w, h, 50, 90, 200);
    EXPECT_EQ(bgx->SetParam(0, &bg.desc), 0);
    auto out = bgx_test::OutputI420(w, h);
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, w, h, w, h, w, 0, mask.data()};
    FrameExt ext;
    ext.Point(&rec);
    double worst = 1.0;
    // Frame 0 has already served as the empty room. Frames 1 and 2 are processed without being
    // scored.
    for (int32_t frame = 1; frame < 10; ++frame) {
        auto in = RoomFrame(w, h, frame, truth, panels);
        in.desc.ext = ext.bytes;
        in.desc.extSize = 48;
        EXPECT_EQ(bgx->Process(&in.desc, &out.desc), 0);
        if (frame < 3) continue;
        int64_t inter = 0, uni = 0;
        for (size_t i = 0; i < mask.size(); ++i) {
            const bool t = truth[i] >= 128, o = mask[i] >= 128;
            inter += t && o;
            uni += t || o;
        }
        worst = std::min(worst, static_cast<double>(inter) / static_cast<double>(uni));
    }
    std::printf("natural room%s: worst mask IoU %.4f over frames 3..9\n", panels ? " with panels" : "", worst);
    return worst;
}

TEST(BgxCompose, NaturalPlainRoomMaskAgainstTheTruth) { EXPECT_GE(NaturalRoomWorstIou(false), 0.85); }

// Panels of other colours and a floor gradient: the natural classification
// labels them foreground (one background colour model), so the figure is
// recorded, not held to the goal yet.
TEST(BgxCompose, NaturalRoomWithPanelsFigure) { NaturalRoomWorstIou(true); }

// OpenCV's MOG2 background subtractor on the same rooms, warmed up on the
// empty room (with fresh noise): its worst mask IoU against the truth is recorded beside ours.
TEST(BgxCompose, NaturalRoomOpenCvMog2Figures) {
    // Raw RGB goes to the script on its standard input, and one foreground mask per frame comes
    // back on its standard output.
    constexpr int32_t w = 320, h = 240;
    // OpenCV works in BGR, hence the reversed last axis. Thirty noisy copies of frame 0 train the
    // model, then frames 1 to 9 each yield a mask; the empty room itself yields none.
    const std::string script = R"(
import sys
import cv2
import numpy as np
w, h, frames = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
data = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8).reshape(frames, h, w, 3)
mog = cv2.createBackgroundSubtractorMOG2(history=500, varThreshold=16, detectShadows=False)
rng = np.random.default_rng(7)
for _ in range(30):
    # The empty room with fresh noise of the scene's strength.
    empty = data[0].astype(np.float64) + rng.normal(0.0, 2.0, size=(h, w, 1))
    mog.apply(np.clip(empty + 0.5, 0, 255).astype(np.uint8)[:, :, ::-1].copy())
for f in range(1, frames):
    sys.stdout.buffer.write(mog.apply(data[f][:, :, ::-1].copy()).tobytes())
)";
    for (bool panels : {false, true}) {
        std::string rgb;
        std::vector<std::vector<uint8_t>> truths;
        // Truth is stored for all ten frames, so that it can be indexed directly by frame number.
        for (int32_t frame = 0; frame < 10; ++frame) {
            std::vector<uint8_t> truth;
            auto in = RoomFrame(w, h, frame, truth, panels);
            for (int32_t i = 0; i < w * h; ++i)
                for (int k = 0; k < 3; ++k) rgb.push_back(static_cast<char>(in.desc.plane[k][i]));
            truths.push_back(std::move(truth));
        }
        test_support::run_options o;
        o.input = rgb;
        o.capture_err = true;
        const auto r = test_support::run_python(script, {std::to_string(w), std::to_string(h), "10"}, o);
        // Nine masks are expected for ten frames sent, since the first frame is only trained on.
        if (r.status != 0 || r.out.size() != size_t{9} * w * h)
            VANTOR_SKIP_OR_FAIL() << "OpenCV MOG2 unavailable: " << r.err;
        double worst = 1.0;
        for (int32_t f = 3; f < 10; ++f) {
            int64_t inter = 0, uni = 0;
            for (int32_t i = 0; i < w * h; ++i) {
                const bool t = truths[static_cast<size_t>(f)][static_cast<size_t>(i)] >= 128;
                // The masks begin at frame 1, so the one for frame f is found at position f - 1.
                const bool m = static_cast<uint8_t>(r.out[static_cast<size_t>(f - 1) * w * h + i]) >= 128;
                inter += t && m;
                uni += t || m;
            }
            worst = std::min(worst, static_cast<double>(inter) / static_cast<double>(uni));
        }
        std::printf("natural room%s: OpenCV MOG2 worst mask IoU %.4f over frames 3..9\n", panels ? " with panels" : "",
                    worst);
    }
}

}  // namespace

namespace {

TEST(BgxCompose, ExternalMaskModeNeverBlends) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    std::vector<uint8_t> mask(320 * 240, 7);
    auto m = bgx_test::I420(320, 240);
    // Only the descriptor is redirected; the picture's own pixels go unused. The checks below step
    // through the mask by 320 bytes a row, so the stride taken over from the helper has to be 320.
    m.desc.plane[0] = mask.data();
    m.desc.format = 0xd00;
    // Hands over the mask buffer once, before the first frame, where the other tests attach a
    // record to each picture. No background picture is set in this test.
    ASSERT_EQ(bgx->SetParam(8, &m.desc), 0);
    const BlockFrame f{20, 15, KeyScene};
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(320, 240);
    for (int frame = 0; frame < 2; ++frame) ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    const auto& o = out.desc;
    // The same 3 x 3 neighbourhood rule as in the key screen test; it marks the blocks where the
    // output may differ from the input.
    auto mixed_block = [](int32_t c, int32_t r) {
        bool mixed = false;
        for (int32_t dr = -1; dr <= 1; ++dr)
            for (int32_t dc = -1; dc <= 1; ++dc)
                mixed |= InPerson(std::clamp(c + dc, 0, 19), std::clamp(r + dr, 0, 14)) != InPerson(c, r);
        return mixed;
    };
    for (int32_t r = 0; r < 15; ++r)
        for (int32_t c = 0; c < 20; ++c) {
            // The output is the input everywhere, converted; beside the
            // person the key colour's spill is taken out (the green key
            // only darkens), but nothing is blended with the background.
            const uint8_t* yb = o.plane[0] + 16 * r * o.stride[0] + 16 * c;
            // The screen's own green is expected here as well, 127 in luma, because nothing may be
            // replaced in this mode.
            const int32_t input = Y601(KeyScene(c, r));
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x) {
                    const int32_t v = yb[y * o.stride[0] + x];
                    // Next to the outline the luma may fall by up to 40 but must not rise.
                    // Elsewhere it has to match exactly.
                    if (mixed_block(c, r)) {
                        ASSERT_LE(v, input) << c << "," << r;
                        ASSERT_GE(v, input - 40) << c << "," << r;
                    } else {
                        ASSERT_EQ(v, input) << c << "," << r;
                    }
                }
        }
    // The mask: 0 on the screen, 255 in the person, a smoothed step between.
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 320; ++x) {
            const int32_t c = x / 16, r = y / 16;
            const uint8_t v = mask[y * 320 + x];
            bool mixed = false;
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dc = -1; dc <= 1; ++dc)
                    mixed |= InPerson(std::clamp(c + dc, 0, 19), std::clamp(r + dr, 0, 14)) != InPerson(c, r);
            // A mixed block is neither inside nor outside, so its smoothed mask values are left
            // unchecked.
            const bool inside = !mixed && InPerson(c, r), outside = !mixed && !InPerson(c, r);
            if (inside) {
                ASSERT_EQ(v, 255) << x << "," << y;
            }
            if (outside) {
                ASSERT_EQ(v, 0) << x << "," << y;
            }
        }
}

// Spill removal: on the anti-aliased edge of the person, the external mask
// mode's output (the foreground alone) has less of the key colour's green
// cast, mean(G - max(R, B)), than the input converted the same way.
TEST(BgxCompose, SpillRemovalLowersTheGreenCastOfEdgePixels) {
    constexpr int32_t w = 320, h = 240;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
    auto m = bgx_test::I420(w, h);
    m.desc.plane[0] = mask.data();
    m.desc.format = 0xd00;
    ASSERT_EQ(bgx->SetParam(8, &m.desc), 0);
    auto out = bgx_test::OutputI420(w, h);
    std::vector<uint8_t> truth;
    // Both sums cover exactly the same pixel groups, so the difference of their means comes from
    // the processing alone.
    double cast_in = 0, cast_out = 0;
    int64_t n = 0;
    for (int32_t frame = 0; frame < 6; ++frame) {
        auto in = NoisyKeyFrame(w, h, frame, truth);
        ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
        if (frame < 2) continue;
        const auto& o = out.desc;
        const auto& p = in.desc;
        // Steps of two pixels match the chroma grid, so each group has exactly one U and one V
        // sample in the output.
        for (int32_t y = 0; y < h; y += 2)
            for (int32_t x = 0; x < w; x += 2) {
                // 2 x 2 groups mostly covered by the person, not wholly.
                int32_t cover = 0;
                int32_t sr = 0, sg = 0, sb = 0, sy = 0;
                for (int32_t j = 0; j < 2; ++j)
                    for (int32_t i = 0; i < 2; ++i) {
                        const int64_t at = int64_t{y + j} * w + x + i;
                        cover += truth[static_cast<size_t>(at)];
                        sr += p.plane[0][at];
                        sg += p.plane[1][at];
                        sb += p.plane[2][at];
                        sy += o.plane[0][(y + j) * o.stride[0] + x + i];
                    }
                // The sum of four alphas must lie between 512 and 960, a mean of 128 to 240. This
                // leaves out the screen, the solid inside and the fainter half of the edge.
                if (cover < 4 * 128 || cover > 4 * 240) continue;
                // The input as the converter would write it (full range).
                const int32_t yin = (77 * sr + 150 * sg + 29 * sb + 512) >> 10;
                // The sums hold four pixels, so the shift by 10 divides by 4 and by 256 at once,
                // and the + 4 supplies the rounding half, 4 * 128 = 512. Four screen pixels give
                // -38528 >> 10 = -38, so U is 90.
                const int32_t uin = std::min((((sb + 4) * 128 - 85 * sg - 43 * sr) >> 10) + 128, 255);
                const int32_t vin = std::min((((sr + 4) * 128 - 107 * sg - 21 * sb) >> 10) + 128, 255);
                // The output luma is averaged over the group with rounding, to stand beside the
                // single chroma pair.
                const int32_t yout = (sy + 2) / 4, uout = o.plane[1][(y / 2) * o.stride[1] + x / 2],
                              vout = o.plane[2][(y / 2) * o.stride[2] + x / 2];
                // Goes back from full range YUV to RGB and measures how far green stands above the
                // stronger of red and blue. Pure screen colour, Y 127, U 90 and V 59, comes to
                // about 130.
                auto cast = [](double Y, double U, double V) {
                    const double r = Y + 1.402 * (V - 128), g = Y - 0.344136 * (U - 128) - 0.714136 * (V - 128),
                                 b = Y + 1.772 * (U - 128);
                    return g - std::max(r, b);
                };
                cast_in += cast(yin, uin, vin);
                cast_out += cast(yout, uout, vout);
                ++n;
            }
    }
    // Keeps the means from resting on a handful of groups, and rules out a division by zero below.
    ASSERT_GT(n, 100);
    std::printf("green cast of person edge pixels: input %.2f, output %.2f (%lld groups)\n", cast_in / n, cast_out / n,
                static_cast<long long>(n));
    // The cast has to fall by more than 5 levels on average, so a difference of mere rounding does
    // not pass.
    EXPECT_LT(cast_out / n, cast_in / n - 5.0);
}

// A key scene built outside: numpy draws the frames (the screen colour with
// a brightness gradient and seeded noise, an anti-aliased person moving
// right) and their true alpha, ffmpeg turns them into I420. The I420 path
// must separate the person (IoU 0.95), copy the background picture's bytes
// into blocks far from the person and the input's bytes into blocks deep
// inside it.
TEST(BgxCompose, NumpyKeySceneThroughFfmpegI420) {
    constexpr int32_t w = 320, h = 240, frames = 10;
    // The output holds all RGB frames first and all alpha frames after them. The generator has a
    // fixed seed, so repeated runs draw the same scene.
    const std::string script = R"(
import sys
import numpy as np
w, h, frames = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(2024)
ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
rgb, alpha = [], []
for f in range(frames):
    cx, cy, rx, ry = w * 0.3 + 4 * f, h * 0.42, w * 0.11, h * 0.18
    cover = np.zeros((h, w))
    body = np.zeros((h, w))
    for sy in range(4):
        for sx in range(4):
            px, py = xs + (sx + 0.5) / 4, ys + (sy + 0.5) / 4
            head = ((px - cx) / rx) ** 2 + ((py - cy) / ry) ** 2 <= 1
            torso = (py >= cy + ry * 0.8) & (np.abs(px - cx) <= rx * 1.7)
            cover += (head | torso) / 16.0
            body += (torso & ~head) / 16.0
    light = 0.85 + 0.3 * xs / w
    n = rng.normal(0.0, 2.0, (h, w))
    bg = np.stack([30 * light + n, 190 * light + n, 60 * light + n], axis=-1)
    shirt = body > cover / 2
    fg = np.where(shirt[..., None], np.array([60.0, 70.0, 150.0]), np.array([205.0, 150.0, 120.0]))
    a = cover[..., None]
    rgb.append(np.clip(a * fg + (1 - a) * bg + 0.5, 0, 255).astype(np.uint8).tobytes())
    alpha.append(np.clip(cover * 255 + 0.5, 0, 255).astype(np.uint8).tobytes())
sys.stdout.buffer.write(b"".join(rgb) + b"".join(alpha))
)";
    test_support::run_options po;
    po.capture_err = true;
    const auto drawn =
        test_support::run_python(script, {std::to_string(w), std::to_string(h), std::to_string(frames)}, po);
    // Bytes per frame of each part. They serve both the size check and the offsets used to find a
    // frame's truth.
    const size_t frame_rgb = size_t{3} * w * h, frame_a = size_t{w} * h;
    if (drawn.status != 0 || drawn.out.size() != frames * (frame_rgb + frame_a))
        VANTOR_SKIP_OR_FAIL() << "numpy unavailable: " << drawn.err;
    test_support::run_options fo;
    // Only the RGB part goes to ffmpeg; the alpha frames behind it would otherwise be read as more
    // pictures.
    fo.input = drawn.out.substr(0, frames * frame_rgb);
    fo.capture_err = true;
    const auto yuv =
        test_support::run_program({"/usr/bin/ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                   "320x240", "-i", "-", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"},
                                  fo);
    // In yuv420p the two chroma planes together add half the luma size: 76800 * 3 / 2 = 115200
    // bytes.
    const size_t frame_yuv = frame_a * 3 / 2;
    if (yuv.status != 0 || yuv.out.size() != frames * frame_yuv)
        VANTOR_SKIP_OR_FAIL() << "ffmpeg unavailable: " << yuv.err;

    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto bg = bgx_test::I420(w, h, 50, 90, 200);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    auto out = bgx_test::OutputI420(w, h);
    std::vector<uint8_t> mask(frame_a);
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, w, h, w, h, w, 0, mask.data()};
    FrameExt ext;
    ext.Point(&rec);
    double worst = 1.0;
    int32_t bg_blocks = 0, fg_blocks = 0;
    for (int32_t f = 0; f < frames; ++f) {
        auto in = bgx_test::I420(w, h);
        // ffmpeg writes the Y, U and V planes one after another without padding. A single copy is
        // right only while the helper lays out its picture in the same way.
        std::memcpy(in.bytes.data(), yuv.out.data() + f * frame_yuv, frame_yuv);
        in.desc.ext = ext.bytes;
        in.desc.extSize = 48;
        ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0) << f;
        if (f < 3) continue;
        // Skips the RGB part and then the alpha of earlier frames, so frame 3 starts at 10 *
        // 230400 + 3 * 76800.
        const uint8_t* truth = reinterpret_cast<const uint8_t*>(drawn.out.data()) + frames * frame_rgb + f * frame_a;
        int64_t inter = 0, uni = 0;
        for (size_t i = 0; i < frame_a; ++i) {
            const bool t = truth[i] >= 128, o = mask[i] >= 128;
            inter += t && o;
            uni += t || o;
        }
        worst = std::min(worst, static_cast<double>(inter) / static_cast<double>(uni));
        // Blocks whose 5 x 5 block neighbourhood is all screen or all person.
        const auto& o = out.desc;
        const auto& p = in.desc;
        for (int32_t r = 0; r < h / 16; ++r)
            for (int32_t c = 0; c < w / 16; ++c) {
                // Lowest and highest truth in a window of up to 80 x 80 pixels around the block,
                // cut off at the picture's edges.
                int32_t lo = 255, hi = 0;
                for (int32_t y = std::max(0, 16 * (r - 2)); y < std::min(h, 16 * (r + 3)); ++y)
                    for (int32_t x = std::max(0, 16 * (c - 2)); x < std::min(w, 16 * (c + 3)); ++x) {
                        lo = std::min<int32_t>(lo, truth[y * w + x]);
                        hi = std::max<int32_t>(hi, truth[y * w + x]);
                    }
                // Goes on only if the window is wholly screen (highest value 0) or wholly person
                // (lowest value 255).
                if (hi != 0 && lo != 255) continue;
                const bool person = lo == 255;
                // Person blocks are compared with the input and screen blocks with the background
                // picture. Both are I420, so no conversion can excuse a differing byte.
                const ns_util::rvcVppPicDesc& want = person ? p : bg.desc;
                bool same = true;
                for (int k = 0; k < 3; ++k) {
                    // A 16 x 16 luma block has 8 x 8 samples in each chroma plane, at the same
                    // block index.
                    const int32_t n = k ? 8 : 16;
                    for (int32_t y = 0; y < n; ++y)
                        same = same && std::memcmp(o.plane[k] + (n * r + y) * o.stride[k] + n * c,
                                                   want.plane[k] + (n * r + y) * want.stride[k] + n * c, n) == 0;
                }
                EXPECT_TRUE(same) << (person ? "person" : "screen") << " block " << c << "," << r << " frame " << f;
                (person ? fg_blocks : bg_blocks) += 1;
            }
    }
    std::printf("numpy key scene through ffmpeg (I420): worst mask IoU %.4f over frames 3..9\n", worst);
    EXPECT_GE(worst, 0.95);
    // The block comparison would pass without testing anything if no block qualified. These
    // counts, summed over the seven scored frames, show that both kinds did occur.
    EXPECT_GT(bg_blocks, 100);
    EXPECT_GT(fg_blocks, 5);
}

}  // namespace

namespace {

// The crop of each plane of an I420 picture, row after row.
std::vector<uint8_t> CropBytes(const ns_util::rvcVppPicDesc& d) {
    // Leaves out the padding after each row, so pictures with different strides can be compared
    // byte by byte. Odd sizes round up for chroma: a width of 5 takes 3 samples.
    std::vector<uint8_t> v;
    for (int k = 0; k < 3; ++k) {
        const int32_t w = k ? (d.cropWidth + 1) / 2 : d.cropWidth, h = k ? (d.cropHeight + 1) / 2 : d.cropHeight;
        for (int32_t y = 0; y < h; ++y)
            v.insert(v.end(), d.plane[k] + int64_t{y} * d.stride[k], d.plane[k] + int64_t{y} * d.stride[k] + w);
    }
    return v;
}

TEST(BgxCompose, OutputStridesDoNotChangeTheComposedPicture) {
    // Whole blocks go through the block kernels when a picture's chroma rows
    // are half its luma stride and are copied row by row otherwise: both
    // give the same picture, for RGB input (converted blocks, spill removal,
    // blends) and for I420 input (copied and blended blocks).
    constexpr int32_t w = 320, h = 240;
    std::vector<uint8_t> truth;
    auto bg = bgx_test::Scene(w, h, 5);
    // A flat coloured wall for the I420 case. The figure drawn into it starts at x = 91 and y =
    // 71, off the block grid, so that some blocks are only partly covered.
    std::vector<uint8_t> yi(static_cast<size_t>(w) * h, 150), ui(static_cast<size_t>(w / 2) * (h / 2), 60),
        vi(static_cast<size_t>(w / 2) * (h / 2), 50);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < w; ++x)
            if (x > 90 && x < 203 && r > 70)
                yi[static_cast<size_t>(r) * w + x] = static_cast<uint8_t>(40 + (x + r) % 7);
    // The chroma figure is the luma one at half size, columns 46 to 100 from row 36 down, set to
    // neutral grey.
    for (int32_t r = 0; r < h / 2; ++r)
        for (int32_t x = 0; x < w / 2; ++x)
            if (x > 45 && x < 101 && r > 35)
                ui[static_cast<size_t>(r) * (w / 2) + x] = vi[static_cast<size_t>(r) * (w / 2) + x] = 128;
    const ns_util::rvcVppPicDesc yuv = bgx_test::I420Planes(yi.data(), ui.data(), vi.data(), w, h);
    for (const bool i420 : {false, true}) {
        std::vector<uint8_t> composed[2];
        int32_t blocks_seen[3] = {};
        // The first pass writes to the tight output and the second to the padded one. Each has a
        // new extractor, so both start from the same state.
        for (int wide = 0; wide < 2; ++wide) {
            std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
            Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
            ASSERT_EQ(bgx->SetParam(1, &ref), 0);
            ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
            // The wide output's chroma rows are not half its luma stride.
            auto out = wide ? bgx_test::OutputI420(w, h, 32, 24) : bgx_test::OutputI420(w, h);
            for (int32_t frame = 0; frame < 4; ++frame) {
                auto in = NoisyKeyFrame(w, h, frame, truth);
                ASSERT_EQ(bgx->Process(i420 ? &yuv : &in.desc, &out.desc), 0) << i420 << " " << wide;
            }
            composed[wide] = CropBytes(out.desc);
            // One pass is enough for this count, which is taken from the states left after the
            // last frame. States above 1 share the last counter, so the array index stays within 0
            // to 2.
            if (!wide) {
                const auto* b = bgx->blocks();
                for (int32_t i = 0; i < (w / 16) * (h / 16); ++i) ++blocks_seen[std::min<int32_t>(b[i].m_u8State, 2)];
            }
        }
        EXPECT_TRUE(composed[0] == composed[1]) << (i420 ? "I420" : "RGB") << " input";
        // The frames hold background, foreground and edge blocks.
        EXPECT_GT(blocks_seen[0], 0) << i420;
        EXPECT_GT(blocks_seen[1], 0) << i420;
        EXPECT_GT(blocks_seen[2], 0) << i420;
    }
}

}  // namespace
