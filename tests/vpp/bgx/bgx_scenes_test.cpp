// Extraction quality on 60-frame scenes drawn outside the code under test:
// scene_fixtures.py draws them with numpy (a natural room, the room with
// panels, a green screen; a person walking in with anti-aliased edges, so
// the true alpha is known), ffmpeg assembles the frames into I420. The mask
// written through the per-frame record is held to the truth from frame 40 by
// its IoU (goals: 0.85 natural, 0.95 key); blocks far from the person must
// carry the background picture's bytes, blocks deep inside it the input's.
// OpenCV's MOG2 background subtractor runs on the same natural frames after
// a warm-up on the empty room, and its figures are printed beside ours.
#include "vpp/bgx/background_extraction.h"

#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"
#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;

constexpr int32_t kW = 320, kH = 240, kFrames = 60, kFirstScored = 40;
constexpr size_t kPixels = size_t{kW} * kH;

struct Scene {
    std::string rgb, alpha, yuv;  // every frame's rgb24, true alpha, I420
    std::string why;              // why the scene could not be made
    const uint8_t* truth(int32_t f) const { return reinterpret_cast<const uint8_t*>(alpha.data()) + f * kPixels; }
    const uint8_t* i420(int32_t f) const { return reinterpret_cast<const uint8_t*>(yuv.data()) + f * kPixels * 3 / 2; }
};

Scene DrawOnce(const std::string& kind) {
    Scene s;
    test_support::run_options po;
    po.capture_err = true;
    const auto drawn = test_support::run_python_file(test_support::source_path("tests/vpp/bgx/scene_fixtures.py"),
                                                     {kind, std::to_string(kW), std::to_string(kH), std::to_string(kFrames)}, po);
    if (drawn.status != 0 || drawn.out.size() != kFrames * kPixels * 4) {
        s.why = "numpy unavailable: " + drawn.err;
        return s;
    }
    s.rgb = drawn.out.substr(0, kFrames * kPixels * 3);
    s.alpha = drawn.out.substr(kFrames * kPixels * 3);
    test_support::run_options fo;
    fo.input = s.rgb;
    fo.capture_err = true;
    const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
    const auto yuv = test_support::run_program({"/usr/bin/ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                                size, "-i", "-", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"},
                                               fo);
    if (yuv.status != 0 || yuv.out.size() != kFrames * kPixels * 3 / 2) {
        s.why = "ffmpeg unavailable: " + yuv.err;
        return s;
    }
    s.yuv = yuv.out;
    return s;
}

// Each scene is drawn once for the program.
const Scene& Draw(const std::string& kind) {
    static std::map<std::string, Scene> scenes;
    auto it = scenes.find(kind);
    if (it == scenes.end()) it = scenes.emplace(kind, DrawOnce(kind)).first;
    return it->second;
}

double Iou(const uint8_t* truth, const uint8_t* mask) {
    int64_t inter = 0, uni = 0;
    for (size_t i = 0; i < kPixels; ++i) {
        const bool t = truth[i] >= 128, m = mask[i] >= 128;
        inter += t && m;
        uni += t || m;
    }
    return uni == 0 ? 1.0 : static_cast<double>(inter) / static_cast<double>(uni);
}

struct Figures {
    double worst = 1.0, mean = 0.0;
    int32_t bg_blocks = 0, fg_blocks = 0, wrong_blocks = 0;
};

// Blocks whose 5 x 5 block neighbourhood is all background must hold the
// background picture's bytes, all person the input's (nearer the edge the
// key pipeline's spill removal may change a person block).
void CheckBlocks(const uint8_t* truth, const ns_util::rvcVppPicDesc& out, const ns_util::rvcVppPicDesc& in,
                 const ns_util::rvcVppPicDesc& bg, Figures& fig) {
    for (int32_t r = 0; r < kH / 16; ++r)
        for (int32_t c = 0; c < kW / 16; ++c) {
            auto range = [&](int32_t margin, int32_t& lo, int32_t& hi) {
                lo = 255, hi = 0;
                for (int32_t y = std::max(0, 16 * (r - margin)); y < std::min(kH, 16 * (r + 1 + margin)); ++y)
                    for (int32_t x = std::max(0, 16 * (c - margin)); x < std::min(kW, 16 * (c + 1 + margin)); ++x) {
                        lo = std::min<int32_t>(lo, truth[y * kW + x]);
                        hi = std::max<int32_t>(hi, truth[y * kW + x]);
                    }
            };
            int32_t lo, hi;
            range(2, lo, hi);
            const bool person = lo == 255;
            if (!person && hi != 0) continue;
            const ns_util::rvcVppPicDesc& want = person ? in : bg;
            bool same = true;
            for (int k = 0; k < 3; ++k) {
                const int32_t n = k ? 8 : 16;
                for (int32_t y = 0; y < n; ++y)
                    same = same && std::memcmp(out.plane[k] + (n * r + y) * out.stride[k] + n * c,
                                               want.plane[k] + (n * r + y) * want.stride[k] + n * c, n) == 0;
            }
            (person ? fig.fg_blocks : fig.bg_blocks) += 1;
            fig.wrong_blocks += same ? 0 : 1;
        }
}

struct FrameExt {
    uint8_t bytes[48] = {};
    void Point(rvcCBackgroundExtraction::FrameMaskRecord* rec) { std::memcpy(bytes + 40, &rec, sizeof rec); }
};

// Runs the scene: the reference from frame 0 (the empty scene) by SetParam
// 2 (natural, a sample at (40, 40)) or the screen colour by SetParam 1
// (key), then frames 1..59 with the mask record.
Figures RunScene(const Scene& s, bool key) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    auto empty = bgx_test::I420(kW, kH);
    std::memcpy(empty.bytes.data(), s.i420(0), kPixels * 3 / 2);
    if (key) {
        Ref ref{0, {30, 190, 60}};
        EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    } else {
        rvcCBackgroundExtraction::SampleRecord sample{40, 40, 0, {0, 0, 0}, 0};
        empty.desc.ext = &sample;
        empty.desc.ext_size = 16;
        EXPECT_EQ(bgx->SetParam(2, &empty.desc), 0);
        EXPECT_FALSE(bgx->key_pipeline());
    }
    auto bg = bgx_test::I420(kW, kH, 50, 90, 200);
    EXPECT_EQ(bgx->SetParam(0, &bg.desc), 0);
    auto out = bgx_test::OutputI420(kW, kH);
    std::vector<uint8_t> mask(kPixels);
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, kW, kH, kW, kH, kW, 0, mask.data()};
    FrameExt ext;
    ext.Point(&rec);
    Figures fig;
    for (int32_t f = 1; f < kFrames; ++f) {
        auto in = bgx_test::I420(kW, kH);
        std::memcpy(in.bytes.data(), s.i420(f), kPixels * 3 / 2);
        in.desc.ext = ext.bytes;
        in.desc.ext_size = 48;
        EXPECT_EQ(bgx->Process(&in.desc, &out.desc), 0) << f;
        if (f < kFirstScored) continue;
        const double iou = Iou(s.truth(f), mask.data());
        fig.worst = std::min(fig.worst, iou);
        fig.mean += iou / (kFrames - kFirstScored);
        CheckBlocks(s.truth(f), out.desc, in.desc, bg.desc, fig);
    }
    return fig;
}

void Print(const char* what, const Figures& fig) {
    std::printf("%s: mask IoU from frame %d worst %.4f mean %.4f; %d background and %d person blocks checked, %d wrong\n",
                what, kFirstScored, fig.worst, fig.mean, fig.bg_blocks, fig.fg_blocks, fig.wrong_blocks);
}

TEST(BgxScenes, NaturalRoomSixtyFrames) {
    const Scene& s = Draw("room");
    if (!s.why.empty()) VANTOR_SKIP_OR_FAIL() << s.why;
    const Figures fig = RunScene(s, false);
    Print("numpy natural room, 60 frames", fig);
    EXPECT_GE(fig.worst, 0.85);
    EXPECT_GT(fig.bg_blocks, 1000);
    EXPECT_GT(fig.fg_blocks, 20);
    EXPECT_EQ(fig.wrong_blocks, 0);
}

TEST(BgxScenes, KeySceneSixtyFrames) {
    const Scene& s = Draw("key");
    if (!s.why.empty()) VANTOR_SKIP_OR_FAIL() << s.why;
    const Figures fig = RunScene(s, true);
    Print("numpy key scene, 60 frames", fig);
    EXPECT_GE(fig.worst, 0.95);
    EXPECT_GT(fig.bg_blocks, 1000);
    EXPECT_GT(fig.fg_blocks, 20);
    EXPECT_EQ(fig.wrong_blocks, 0);
}

// The room with a panel of another colour, a floor gradient and a textured
// poster: one background colour model labels them foreground, so the figure
// is printed, not held to the goal.
TEST(BgxScenes, NaturalRoomWithPanelsFigure) {
    const Scene& s = Draw("panels");
    if (!s.why.empty()) VANTOR_SKIP_OR_FAIL() << s.why;
    Print("numpy natural room with panels, 60 frames", RunScene(s, false));
}

// OpenCV's MOG2 after a warm-up on the empty room (30 copies with fresh
// noise of the scene's strength), then frames 1..59.
TEST(BgxScenes, OpenCvMog2OnTheNaturalRooms) {
    const std::string script = R"(
import sys
import cv2
import numpy as np
w, h, frames = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
data = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8).reshape(frames, h, w, 3)
cv2.setNumThreads(1)
mog = cv2.createBackgroundSubtractorMOG2(history=500, varThreshold=16, detectShadows=False)
rng = np.random.default_rng(7)
for _ in range(30):
    empty = data[0].astype(np.float64) + rng.normal(0.0, 2.0, size=(h, w, 1))
    mog.apply(np.clip(empty + 0.5, 0, 255).astype(np.uint8)[:, :, ::-1].copy())
for f in range(1, frames):
    sys.stdout.buffer.write(mog.apply(data[f][:, :, ::-1].copy()).tobytes())
)";
    for (const char* kind : {"room", "panels"}) {
        const Scene& s = Draw(kind);
        if (!s.why.empty()) VANTOR_SKIP_OR_FAIL() << s.why;
        test_support::run_options o;
        o.input = s.rgb;
        o.capture_err = true;
        const auto r =
            test_support::run_python(script, {std::to_string(kW), std::to_string(kH), std::to_string(kFrames)}, o);
        if (r.status != 0 || r.out.size() != (kFrames - 1) * kPixels)
            VANTOR_SKIP_OR_FAIL() << "OpenCV MOG2 unavailable: " << r.err;
        Figures fig;
        for (int32_t f = kFirstScored; f < kFrames; ++f) {
            const double iou = Iou(s.truth(f), reinterpret_cast<const uint8_t*>(r.out.data()) + (f - 1) * kPixels);
            fig.worst = std::min(fig.worst, iou);
            fig.mean += iou / (kFrames - kFirstScored);
        }
        std::printf("numpy natural %s, 60 frames: OpenCV MOG2 mask IoU from frame %d worst %.4f mean %.4f\n", kind,
                    kFirstScored, fig.worst, fig.mean);
    }
}

}  // namespace
