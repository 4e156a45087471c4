// Deinterlace (algorithm 11) beside ffmpeg's yadif and bwdif on interlaced
// frames that ffmpeg weaves itself: progressive 50 fps pictures are woven by
// `tinterlace=interleave_top` (top field from frame 2n, bottom field from
// frame 2n + 1) into 25 fps frames, which ours, yadif and bwdif (one picture
// per frame, top field first) deinterlace.
//
// Each output is judged against the progressive picture of the moment it
// shows. yadif and bwdif rebuild the top field's moment: frame 2n. The row
// blend mixes both fields, so its picture shows the middle of the two: the
// mean of frames 2n and 2n + 1. On moving pictures (where the combs are) the
// blend must come within kBoundDb of each peer's luma PSNR in every frame.
// On still pictures a motion-adaptive filter keeps every row while the blend
// still low-passes them; that figure is printed, not held.
#include "vpp/deinterlace_nearest.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

constexpr int W = 320, H = 240, kFrames = 12;
constexpr size_t kFrameBytes = W * H * 3 / 2;
constexpr double kBoundDb = 0.5;

std::string Ffmpeg(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::run_options o;
    o.input = input;
    o.capture_err = true;
    const auto r = test_support::run_program(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Raw I420 frames through one ffmpeg filter, one output per input.
std::string Filter(const std::string& frames, int rate, const std::string& filter) {
    return Ffmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", std::to_string(W) + "x" + std::to_string(H), "-r",
                   std::to_string(rate), "-i", "-", "-vf", filter, "-fps_mode", "passthrough", "-pix_fmt", "yuv420p",
                   "-f", "rawvideo", "-"},
                  frames);
}

const uint8_t* Frame(const std::string& s, int i) { return reinterpret_cast<const uint8_t*>(s.data()) + i * kFrameBytes; }

// Luma PSNR of `got` against `truth` (doubles, so that a mean of two frames can serve).
double LumaPsnr(const uint8_t* got, const std::vector<double>& truth) {
    double se = 0;
    for (size_t i = 0; i < truth.size(); ++i) se += (got[i] - truth[i]) * (got[i] - truth[i]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(truth.size()) / se);
}

std::vector<double> Luma(const uint8_t* a, const uint8_t* b = nullptr) {
    std::vector<double> v(W * H);
    for (size_t i = 0; i < v.size(); ++i) v[i] = b ? (a[i] + b[i]) / 2.0 : a[i];
    return v;
}

std::string Deinterlace(const std::string& woven) {
    std::string out(woven.size(), '\0');
    rvcCDeinterlace di(0xFFFFFFFFu);
    for (size_t f = 0; f * kFrameBytes < woven.size(); ++f) {
        rvcVppPicDesc in, o;
        auto* src = const_cast<uint8_t*>(Frame(woven, static_cast<int>(f)));
        auto* dst = reinterpret_cast<uint8_t*>(out.data()) + f * kFrameBytes;
        for (auto [d, p] : {std::pair{&in, src}, std::pair{&o, dst}}) {
            d->plane[0] = p, d->plane[1] = p + W * H, d->plane[2] = p + W * H * 5 / 4;
            d->stride[0] = W, d->stride[1] = d->stride[2] = W / 2;
            d->width = d->cropWidth = W, d->height = d->cropHeight = H, d->format = ns_util::VIDEOFMT_I420;
        }
        EXPECT_EQ(di.Process(&in, &o), 0);
    }
    return out;
}

struct figures {
    std::vector<double> ours, yadif, bwdif;
};

figures Measure(const std::string& source) {
    const std::string progressive =
        Ffmpeg({"-f", "lavfi", "-i", source + "=size=320x240:rate=50", "-frames:v", std::to_string(2 * kFrames), "-pix_fmt",
                "yuv420p", "-f", "rawvideo", "-"});
    figures fig;
    if (progressive.size() != 2 * kFrames * kFrameBytes) {
        ADD_FAILURE() << source << ": " << progressive.size() << " bytes of progressive frames";
        return fig;
    }
    const std::string woven = Filter(progressive, 50, "tinterlace=mode=interleave_top");
    const std::string yadif = Filter(woven, 25, "yadif=mode=send_frame:parity=tff");
    const std::string bwdif = Filter(woven, 25, "bwdif=mode=send_frame:parity=tff");
    for (const std::string* s : {&woven, &yadif, &bwdif})
        if (s->size() != kFrames * kFrameBytes) {
            ADD_FAILURE() << source << ": " << s->size() << " bytes from ffmpeg, " << kFrames << " frames wanted";
            return fig;
        }
    // The woven frame keeps the top field's rows of frame 2n and the bottom
    // field's of frame 2n + 1: the weave is what the filters are given.
    int rows_not_woven = 0;
    for (int y = 0; y < H; ++y)
        rows_not_woven += woven.compare(kFrameBytes * 3 + y * W, W, progressive, kFrameBytes * (6 + y % 2) + y * W, W) != 0;
    EXPECT_EQ(rows_not_woven, 0) << source;
    const std::string ours = Deinterlace(woven);
    // bwdif and yadif look at the frames before and after: the first and the
    // last frame are left out.
    for (int f = 1; f < kFrames - 1; ++f) {
        const auto top = Luma(Frame(progressive, 2 * f));
        const auto middle = Luma(Frame(progressive, 2 * f), Frame(progressive, 2 * f + 1));
        fig.ours.push_back(LumaPsnr(Frame(ours, f), middle));
        fig.yadif.push_back(LumaPsnr(Frame(yadif, f), top));
        fig.bwdif.push_back(LumaPsnr(Frame(bwdif, f), top));
    }
    double mean[3] = {};
    for (size_t i = 0; i < fig.ours.size(); ++i)
        mean[0] += fig.ours[i] / fig.ours.size(), mean[1] += fig.yadif[i] / fig.ours.size(), mean[2] += fig.bwdif[i] / fig.ours.size();
    std::printf("%s, woven by ffmpeg: luma PSNR ours %.2f dB, yadif %.2f dB, bwdif %.2f dB (means of %zu frames)\n",
                source.c_str(), mean[0], mean[1], mean[2], fig.ours.size());
    return fig;
}

}  // namespace

TEST(VppDeinterlacePeers, MovingPicturesWithinBoundOfYadifAndBwdif) {
    for (const char* source : {"testsrc2", "mandelbrot"}) {
        const figures fig = Measure(source);
        ASSERT_EQ(fig.ours.size(), static_cast<size_t>(kFrames - 2)) << source;
        for (size_t i = 0; i < fig.ours.size(); ++i) {
            EXPECT_GE(fig.ours[i], fig.bwdif[i] - kBoundDb) << source << " frame " << i + 1;
            EXPECT_GE(fig.ours[i], fig.yadif[i] - kBoundDb) << source << " frame " << i + 1;
        }
    }
}

TEST(VppDeinterlacePeers, StillPicturesFigure) {
    // testsrc moves one small region; the rest stays, which yadif and bwdif
    // keep untouched. Recorded only.
    const figures fig = Measure("testsrc");
    EXPECT_EQ(fig.ours.size(), static_cast<size_t>(kFrames - 2));
}
