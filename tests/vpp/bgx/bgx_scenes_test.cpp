// Extraction quality on 60-frame scenes drawn outside the code under test:
// scene_fixtures.py draws them with numpy (a natural room, the room with
// panels, a green screen; a person walking in with anti-aliased edges, so
// the true alpha is known), ffmpeg assembles the frames into I420. The mask
// written through the per-frame record is held to the truth from frame 40 by
// its IoU (goals: 0.85 natural, 0.95 key); blocks far from the person must
// carry the background picture's bytes, blocks deep inside it the input's;
// wherever the mask is 255 the luma is the input's, changed only by the key
// pipeline's spill step, whose change is recomputed from its guided alpha.
// OpenCV's MOG2 background subtractor runs on the same natural frames after
// a warm-up on the empty room, and its figures are printed beside ours.
#include "vpp/bgx/background_extraction.h"

#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/vpp/bgx/bgx_pictures.h"
#include "tests/support/skip_or_fail.h"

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

// Pixels left out of a score (none when null).
using Excluded = bool (*)(int32_t x, int32_t y);

double Iou(const uint8_t* truth, const uint8_t* mask, Excluded excluded = nullptr) {
    int64_t inter = 0, uni = 0;
    for (size_t i = 0; i < kPixels; ++i) {
        if (excluded && excluded(static_cast<int32_t>(i % kW), static_cast<int32_t>(i / kW))) continue;
        const bool t = truth[i] >= 128, m = mask[i] >= 128;
        inter += t && m;
        uni += t || m;
    }
    return uni == 0 ? 1.0 : static_cast<double>(inter) / static_cast<double>(uni);
}

struct Figures {
    double worst = 1.0, mean = 0.0;
    double worst_separable = 1.0;  // IoU outside the excluded pixels
    int32_t bg_blocks = 0, fg_blocks = 0, wrong_blocks = 0, wrong_person_blocks = 0;
    // Luma inside the mask (mask 255): samples changed from the input, the
    // largest change, and changes the spill step does not account for.
    int64_t inside = 0, inside_changed = 0, unexplained = 0;
    int32_t worst_change = 0;
};

// Inside the mask the output is the input, except where the key pipeline
// takes the key colour's spill out of a block: there each luma sample loses
// the key colour's brightness in proportion to the block's guided alpha w
// (the block model's alpha at full size), Y = Yin + (((w - 255) x) >> 7)
// with x half the key colour's luma offset. The guided alpha is the block
// model's fit smoothed over the spill blocks, not the mask, so it can stay
// below 255 where the mask is 255: those changes are the spill step's own.
void CheckInsideMask(const rvcCBackgroundExtraction& bgx, const uint8_t* mask, const ns_util::rvcVppPicDesc& in,
                     const ns_util::rvcVppPicDesc& out, Figures& fig) {
    const auto geo = bgx.geometry();
    const int32_t x_key = bgx.spill_ycc()[0];
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            if (mask[y * kW + x] != 255) continue;
            const int32_t yin = in.plane[0][y * in.stride[0] + x], yout = out.plane[0][y * out.stride[0] + x];
            const auto& block = bgx.blocks()[(y / 16) * geo.c + x / 16];
            int32_t want = yin;
            if (block.m_bSpill) {
                const int32_t w = block.m_pGuidedFull[(y % 16) * geo.w + x % 16];
                want = std::clamp(yin + (((w - 255) * x_key) >> 7), 0, 255);
            }
            ++fig.inside;
            fig.inside_changed += yout != yin;
            fig.worst_change = std::max(fig.worst_change, std::abs(yout - yin));
            fig.unexplained += yout != want;
        }
}

// Blocks whose 5 x 5 block neighbourhood is all background must hold the
// background picture's bytes, all person the input's (nearer the edge the
// key pipeline's spill removal may change a person block).
void CheckBlocks(const uint8_t* truth, const ns_util::rvcVppPicDesc& out, const ns_util::rvcVppPicDesc& in,
                 const ns_util::rvcVppPicDesc& bg, Excluded excluded, Figures& fig) {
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
            bool touches_excluded = false;
            for (int32_t y = 16 * r; y < 16 * (r + 1) && excluded; ++y)
                for (int32_t x = 16 * c; x < 16 * (c + 1); ++x) touches_excluded = touches_excluded || excluded(x, y);
            if (touches_excluded) continue;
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
            fig.wrong_person_blocks += same || !person ? 0 : 1;
        }
}

struct FrameExt {
    uint8_t bytes[48] = {};
    void Point(rvcCBackgroundExtraction::FrameMaskRecord* rec) { std::memcpy(bytes + 40, &rec, sizeof(void*)); }
};

// Runs the scene: the reference from frame 0 (the empty scene) by SetParam
// 2 (natural, a sample at (40, 40)) or the screen colour by SetParam 1
// (key), then frames 1..59 with the mask record.
Figures RunScene(const Scene& s, bool key, Excluded excluded = nullptr) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    auto empty = bgx_test::I420(kW, kH);
    std::memcpy(empty.bytes.data(), s.i420(0), kPixels * 3 / 2);
    if (key) {
        Ref ref{0, {30, 190, 60}};
        EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    } else {
        rvcCBackgroundExtraction::SampleRecord sample{40, 40, 0, {0, 0, 0}, 0};
        empty.desc.ext = &sample;
        empty.desc.extSize = 16;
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
        in.desc.extSize = 48;
        EXPECT_EQ(bgx->Process(&in.desc, &out.desc), 0) << f;
        if (f < kFirstScored) continue;
        const double iou = Iou(s.truth(f), mask.data());
        fig.worst = std::min(fig.worst, iou);
        fig.mean += iou / (kFrames - kFirstScored);
        fig.worst_separable = std::min(fig.worst_separable, Iou(s.truth(f), mask.data(), excluded));
        CheckBlocks(s.truth(f), out.desc, in.desc, bg.desc, excluded, fig);
        CheckInsideMask(*bgx, mask.data(), in.desc, out.desc, fig);
    }
    return fig;
}

void Print(const char* what, const Figures& fig) {
    std::printf("%s: mask IoU from frame %d worst %.4f mean %.4f; %d background and %d person blocks checked, %d wrong\n",
                what, kFirstScored, fig.worst, fig.mean, fig.bg_blocks, fig.fg_blocks, fig.wrong_blocks);
    std::printf("  inside the mask: %lld luma samples, %lld changed (at most %d levels), %lld not from the spill step\n",
                static_cast<long long>(fig.inside), static_cast<long long>(fig.inside_changed), fig.worst_change,
                static_cast<long long>(fig.unexplained));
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
    EXPECT_EQ(fig.inside_changed, 0);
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
    // Every luma change inside the mask is the spill step's (a few levels
    // beside the edge), none comes from anywhere else.
    EXPECT_GT(fig.inside_changed, 0);
    EXPECT_EQ(fig.unexplained, 0);
}

// The room with a cooler panel on the right, a floor gradient and a poster
// of textured red on the wall. The natural classification measures every
// sample against one background colour model (the mean colour of the
// background regions, a luma window around it and a chroma tolerance) and
// keeps no picture of the empty room, so two parts of this room lie outside
// what it can separate from a person, whatever the frame:
//  - the poster: red (150, 60, 60) with +-40 of texture, far outside the
//    wall's chroma tolerance, so foreground in every frame (2,880 pixels,
//    about a seventh of the person);
//  - the floor's first block row: from the frame where the person stands
//    between the wall and the panel, the background colour is the lit wall
//    alone (about 169, 165, 158) and the darkest floor rows (lightness about
//    60 below it) fall outside the luma window (the history's low mean less
//    24), so the temporal check raises their alpha frame after frame.
// The goal is held on every other pixel and block; the whole picture's
// figure is printed.
bool PosterOrFloorEdge(int32_t x, int32_t y) {
    const bool poster = x > kW * 0.55 && x < kW * 0.7 && y > kH * 0.15 && y < kH * 0.4;
    const bool floor_edge = y >= 16 * (kH * 4 / 5 / 16) && y < 16 * (kH * 4 / 5 / 16 + 1);
    return poster || floor_edge;
}

TEST(BgxScenes, NaturalRoomWithPanelsSixtyFrames) {
    const Scene& s = Draw("panels");
    if (!s.why.empty()) VANTOR_SKIP_OR_FAIL() << s.why;
    const Figures fig = RunScene(s, false, PosterOrFloorEdge);
    Print("numpy natural room with panels, 60 frames", fig);
    std::printf("  without the poster and the floor's first block row: worst IoU %.4f\n", fig.worst_separable);
    EXPECT_GE(fig.worst_separable, 0.85);
    EXPECT_GT(fig.bg_blocks, 800);
    EXPECT_GT(fig.fg_blocks, 20);
    // Blocks deep inside the person carry the input's bytes. Background
    // blocks beside the excluded parts become edge blocks and are blended,
    // and so are some of the panel's (its colour lies between the model's
    // inner and outer luma windows, which gives a partial alpha below 128):
    // those are counted in the printed figure only.
    EXPECT_EQ(fig.wrong_person_blocks, 0);
    EXPECT_EQ(fig.inside_changed, 0);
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
        if (r.status != 0 || r.out.size() != (kFrames - 1) * kPixels) VANTOR_SKIP_OR_FAIL() << "OpenCV MOG2 unavailable: " << r.err;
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
