// Background detection fed by the picture statistics on clips that ffmpeg
// makes: a still picture with temporal noise is background everywhere; a
// textured box moved by overlay leaves every macroblock it touches changed
// and every macroblock two or more away background.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/enc_analysis/background_detect.h"
#include "codec/enc_analysis/pic_stats.h"
#include "tests/support/child_process.h"

namespace {

using namespace ns_avc;

// Both sizes are multiples of 16, so the grid is exactly 20 x 15 = 300 macroblocks with none
// partly outside the picture.
constexpr int W = 320, H = 240, MW = W / 16, MH = H / 16;

// Renders a lavfi graph to a raw planar 4:2:0 file, reads it whole and cuts it into pictures. The
// checks here don't stop the test: a failed run yields too few pictures, so callers must assert
// the count before indexing.
std::vector<std::vector<uint8_t>> Frames(const std::string& graph, int count) {
    // The process id keeps test processes running side by side from sharing a file.
    const std::string path = ::testing::TempDir() + "/bgd_clip_" + std::to_string(::getpid()) + ".yuv";
    auto r = test_support::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", graph, "-frames:v",
                                        std::to_string(count), "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", path});
    EXPECT_EQ(r.status, 0);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    // 320 x 240 x 3 / 2 = 115,200 bytes: 76,800 of luma, then 19,200 each of U and V.
    const size_t frame = size_t(W * H * 3 / 2);
    std::vector<std::vector<uint8_t>> out;
    // A trailing partial picture is dropped and shows up as a wrong count.
    for (size_t at = 0; at + frame <= all.size(); at += frame) out.emplace_back(all.begin() + long(at), all.begin() + long(at + frame));
    EXPECT_EQ(int(out.size()), count);
    return out;
}

struct Pipeline {
    // Declared first, hence destroyed last: the two members below are built with its address.
    ns_util::rvcCThreadMgrWrapper wrapper;
    std::unique_ptr<rvcCPicStats> stats;
    std::unique_ptr<rvcCBackgroundDetect> bgd;
    rvcEncLayerConfig cfg;
    uint16_t level = 0;
    Pipeline() {
        cfg.bgd_mode = 1;
        wrapper.SetCoresForTest(4);
        wrapper.ThreadsForJob(3, ns_util::rvcPackSize(16, 16), ns_util::rvcPackSize(W, H));
        ns_util::rvcResult r = 0;
        wrapper.Acquire(3, &r);
        stats.reset(rvcCPicStats::Create(0, &wrapper, &r));
        EXPECT_EQ(stats->Alloc(rvcCPicStats::ArraysForStats(rvcCPicStats::AvailableStats(&cfg)), W, H), 0);
        EXPECT_EQ(stats->SetupThreads(), 0);
        bgd = std::make_unique<rvcCBackgroundDetect>(2, &wrapper);
        EXPECT_EQ(bgd->Configure(&cfg, W, H), 0);
        EXPECT_EQ(bgd->SetThreads(), 0);
    }
    // The map of `cur` against `ref`; the change level carries over.
    const uint8_t* Step(const std::vector<uint8_t>& ref, const std::vector<uint8_t>& cur) {
        // Only the reference carries a change level, the one the previous step produced; it is 0
        // on the first step.
        rvcStatsPicture sc{cur.data(), W, 0}, sr{ref.data(), W, level};
        // Has to run before the detector's update, which takes this picture's total and record
        // from it.
        EXPECT_EQ(stats->Compute(&sc, &sr, &cfg, 0x1F, 0x10), 0);
        rvcBgdPicture bc, br;
        for (auto* p : {&bc, &br}) {
            p->strideY = W;
            p->strideUV = W / 2;
            p->width = W;
            p->height = H;
        }
        // U starts at 76,800 and V at 76,800 x 5 / 4 = 96,000, because a chroma plane is a quarter
        // of the luma size.
        bc.y = cur.data(), bc.u = cur.data() + W * H, bc.v = cur.data() + W * H * 5 / 4;
        br.y = ref.data(), br.u = ref.data() + W * H, br.v = ref.data() + W * H * 5 / 4;
        br.change_level = level;
        bgd->SetPictureTotal(stats->total());
        EXPECT_EQ(bgd->Update(&bc, &br, stats->record(), &cfg), 0);
        // The current picture serves as the next step's reference, so its level is kept for that
        // call.
        level = bc.change_level;
        return bgd->map();
    }
};

TEST(BackgroundClip, StillPictureWithNoiseIsBackground) {
    // The noise filter comes after the loop, so the repeated picture gets fresh noise each time
    // instead of one frozen pattern.
    auto frames = Frames("testsrc2=s=320x240:r=25,trim=end_frame=1,loop=loop=6:size=1:start=0,noise=alls=3:allf=t", 6);
    ASSERT_EQ(frames.size(), 6u);
    Pipeline p;
    for (size_t i = 1; i < frames.size(); ++i) {
        const uint8_t* map = p.Step(frames[i - 1], frames[i]);
        int background = 0;
        // Entries are 1 for background and 0 otherwise, so the sum counts background macroblocks.
        for (int m = 0; m < MW * MH; ++m) background += map[m];
        EXPECT_EQ(background, MW * MH) << "picture " << i;
        EXPECT_EQ(p.bgd->percentage(), 100);
    }
}

TEST(BackgroundClip, MovingBoxLeavesItsMacroblocksChanged) {
    // A 32x32 textured box over a still grey picture at x = 48 + 8k in picture k (by its
    // time stamp, 25 pictures a second).
    auto frames = Frames("color=c=gray:s=320x240:r=25[bg];testsrc2=s=32x32:r=25,trim=end_frame=1,loop=loop=6:size=1:start=0[box];"
                         "[bg][box]overlay=x='48+200*t':y=70:shortest=1",
                         6);
    ASSERT_EQ(frames.size(), 6u);
    Pipeline p;
    for (int n = 1; n < 6; ++n) {
        const uint8_t* map = p.Step(frames[size_t(n - 1)], frames[size_t(n)]);
        // Macroblocks the box touches in either picture.
        std::vector<int> touched(size_t(MW * MH), 0);
        // Both positions count, since the box also uncovers grey where it was. For n = 1 it spans
        // columns 3 to 4, then 3 to 5.
        for (int k : {n - 1, n}) {
            const int x0 = 48 + 8 * k, y0 = 70;
            // Luma rows 70 to 101 fall in macroblock rows 4 to 6.
            for (int row = y0 / 16; row <= (y0 + 31) / 16; ++row)
                for (int col = x0 / 16; col <= (x0 + 31) / 16; ++col) touched[size_t(row * MW + col)] = 1;
        }
        for (int row = 0; row < MH; ++row)
            for (int col = 0; col < MW; ++col) {
                // Distance in macroblocks to the nearest touched one, diagonals counting as 1; 99
                // exceeds any distance in the grid.
                int near = 99;
                for (int r = 0; r < MH; ++r)
                    for (int c = 0; c < MW; ++c)
                        if (touched[size_t(r * MW + c)]) near = std::min(near, std::max(std::abs(r - row), std::abs(c - col)));
                const int m = row * MW + col;
                // Distance 1 is left unchecked, because the detector also weighs neighbours and
                // may decide either way there.
                if (near == 0) {
                    EXPECT_EQ(map[m], 0) << "picture " << n << " mb " << col << "," << row;
                } else if (near >= 2) {
                    EXPECT_EQ(map[m], 1) << "picture " << n << " mb " << col << "," << row;
                }
            }
    }
}

}  // namespace
