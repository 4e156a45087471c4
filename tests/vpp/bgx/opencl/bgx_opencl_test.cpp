// Background extraction's OpenCL passes on PoCL's processor device: the same
// 720p frames through an object with the OpenCL platform and through one
// without give masks that agree (IoU against each other and against the
// scene's truth) and comparable pictures; every failure of the hand-over
// switches OpenCL off and the frame finishes on the CPU; small frames, frames
// the methods cannot take whole, a platform that never gets ready or cannot
// make a wrapper all leave the CPU path alone.
#include "vpp/bgx/background_extraction.h"

#include "compat/clock/clock.h"
#include "tests/vpp/bgx/bgx_pictures.h"
#include "tests/vpp/opencl/opencl_support.h"
#include "vpp/opencl/wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bgx_test::Picture;
using ns_vmk::vmkInterface;
using ns_vmk::vmkParam;
using ns_vmk::vmkWrapper;
using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;

constexpr uint32_t kSlowRun = 0xff0fffc9u, kNullMask = 0xed52ffbfu, kNullBlockMap = 0xedbdffbfu;
constexpr uint32_t kMapFailed = 0xfecfffbfu, kNoWrapper = 0xfe27ffbfu;
constexpr uint32_t kClNoPlane = 0xed08ffc0u, kClNoWrapper = 0xed07fff6u, kNullValue = 0xfc82ffbfu;

// ---------------------------------------------------------------- pictures

// Full-range BT.601 I420 of a planar RGB picture (both paths convert back
// with the same full-range formula). Chroma is the mean of each 2 x 2.
Picture ToI420(const Picture& rgb) {
    const auto& s = rgb.desc;
    const int32_t w = s.width, h = s.height;
    Picture p = bgx_test::I420(w, h);
    auto& d = p.desc;
    auto at = [&](int k, int32_t x, int32_t y) { return int32_t{s.plane[k][int64_t{y} * s.stride[k] + x]}; };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            d.plane[0][int64_t{y} * d.stride[0] + x] =
                static_cast<uint8_t>(std::clamp((77 * at(0, x, y) + 150 * at(1, x, y) + 29 * at(2, x, y) + 128) >> 8, 0, 255));
    for (int32_t y = 0; y < h / 2; ++y)
        for (int32_t x = 0; x < w / 2; ++x) {
            int32_t r = 0, g = 0, b = 0;
            for (int32_t j = 0; j < 2; ++j)
                for (int32_t i = 0; i < 2; ++i) {
                    r += at(0, 2 * x + i, 2 * y + j);
                    g += at(1, 2 * x + i, 2 * y + j);
                    b += at(2, 2 * x + i, 2 * y + j);
                }
            d.plane[1][int64_t{y} * d.stride[1] + x] =
                static_cast<uint8_t>(std::clamp(((-43 * r - 85 * g + 128 * b + 512) >> 10) + 128, 0, 255));
            d.plane[2][int64_t{y} * d.stride[2] + x] =
                static_cast<uint8_t>(std::clamp(((128 * r - 107 * g - 21 * b + 512) >> 10) + 128, 0, 255));
        }
    return p;
}

// A plain room (a light wall with seeded noise, sigma 2) and a person who
// walks in from the left (frame 0 is the empty room). `alpha` gets the true
// coverage.
Picture RoomFrame(int32_t w, int32_t h, int32_t frame, std::vector<uint8_t>& alpha) {
    auto p = bgx_test::RgbPlanar(w, h, 0, 0, 0);
    std::mt19937 rng(777u + static_cast<uint32_t>(frame));
    std::normal_distribution<double> noise(0.0, 2.0);
    alpha.assign(static_cast<size_t>(w) * h, 0);
    const double cx = frame == 0 ? -1e6 : w * 0.25 + 8.0 * frame, cy = h * 0.35, rx = w * 0.07, ry = h * 0.11;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t hits = 0, head = 0;
            for (int32_t sy = 0; sy < 2; ++sy)
                for (int32_t sx = 0; sx < 2; ++sx) {
                    const double px = x + (sx + 0.5) / 2, py = y + (sy + 0.5) / 2;
                    const double ex = (px - cx) / rx, ey = (py - cy) / ry;
                    const bool in_head = ex * ex + ey * ey <= 1.0;
                    const bool torso = py >= cy + ry * 0.8 && std::abs(px - cx) <= rx * 1.8;
                    hits += in_head || torso;
                    head += in_head;
                }
            const double a = hits / 4.0;
            alpha[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(a * 255.0 + 0.5);
            const double n = noise(rng);
            const bool skin = head > hits / 2;
            const double room[3] = {174, 170, 162};
            const double fg[3] = {skin ? 200.0 : 40.0, skin ? 140.0 : 35.0, skin ? 110.0 : 60.0};
            const int64_t at = int64_t{y} * p.desc.stride[0] + x;
            for (int k = 0; k < 3; ++k)
                p.desc.plane[k][at] =
                    static_cast<uint8_t>(std::clamp(a * fg[k] + (1 - a) * (room[k] + n) + 0.5, 0.0, 255.0));
        }
    return p;
}

// The frames of a scene, made once per test program.
struct Scene {
    std::vector<Picture> frames;                // I420
    std::vector<std::vector<uint8_t>> truths;  // true coverage per frame
    Picture sample;                             // the empty room, planar RGB (natural scene)
};

constexpr int32_t kW = 1280, kH = 720, kFrames = 8;

const Scene& KeyScene() {
    static const Scene scene = [] {
        Scene s;
        for (int32_t f = 0; f < kFrames; ++f) {
            s.truths.emplace_back();
            s.frames.push_back(ToI420(bgx_test::NoisyKeyFrame(kW, kH, f, s.truths.back())));
        }
        return s;
    }();
    return scene;
}

const Scene& RoomScene() {
    static const Scene scene = [] {
        Scene s;
        std::vector<uint8_t> truth;
        s.sample = RoomFrame(kW, kH, 0, truth);
        for (int32_t f = 1; f <= kFrames; ++f) {
            s.truths.emplace_back();
            s.frames.push_back(ToI420(RoomFrame(kW, kH, f, s.truths.back())));
        }
        return s;
    }();
    return scene;
}

// ------------------------------------------------------- platform doubles

// A wrapper that forwards to the layer's own, records the method-0 hand-overs
// and injects one fault when armed.
enum class Fault { none, slow_mask_run, null_mask, null_block_map, failed_block_map, failed_work_map };

struct Handover {
    unsigned count;
    int32_t mode;
    int32_t background_value;  // entry 3's value, -1 when not handed
    const void* block;         // entry 4's data
};

class TestWrapper final : public vmkInterface {
public:
    explicit TestWrapper(vmkWrapper* real) : real_(real) {}
    ~TestWrapper() override { delete real_; }

    ns_vmk::rvcResult Init(int id) override { return real_->Init(id); }
    ns_vmk::rvcResult Remove(unsigned id) override { return real_->Remove(id); }
    ns_vmk::rvcResult Prepare(int id, vmkParam* params, unsigned count) override {
        if (id == 1) type1_maps_ = 0;
        if (id == 0 && count > 0 && params[0].data != nullptr) {
            mode_ = *static_cast<const int32_t*>(params[0].data);
            handovers.push_back({count, mode_, count > 3 ? params[3].value : -1, count > 4 ? params[4].data : nullptr});
        }
        return real_->Prepare(id, params, count);
    }
    ns_vmk::rvcResult Run(int id) override {
        const ns_vmk::rvcResult r = real_->Run(id);
        if (id == 0 && mode_ >= 2 && Fire(Fault::slow_mask_run)) return static_cast<ns_vmk::rvcResult>(kSlowRun);
        return r;
    }
    ns_vmk::rvcResult Map(int id, vmkParam* params, unsigned count, unsigned type, int reserved) override {
        if (type == 2 && Fire(Fault::failed_work_map)) return static_cast<ns_vmk::rvcResult>(kMapFailed);
        ns_vmk::rvcResult r = real_->Map(id, params, count, type, reserved);
        if (type == 1) {
            auto* desc = static_cast<ns_vmk::vmkBufferDesc*>(params[0].data);
            const bool block_map = type1_maps_++ == 0;
            if (block_map && Fire(Fault::failed_block_map)) return static_cast<ns_vmk::rvcResult>(kMapFailed);
            if ((block_map && Fire(Fault::null_block_map)) || (!block_map && Fire(Fault::null_mask))) desc->mapped = nullptr;
        }
        return r;
    }

    void Arm(Fault f) { armed_ = f; }
    bool fired() const { return fired_; }
    vmkWrapper* real() { return real_; }
    std::vector<Handover> handovers;

private:
    bool Fire(Fault f) {
        if (armed_ != f) return false;
        armed_ = Fault::none;
        fired_ = true;
        return true;
    }
    vmkWrapper* real_;
    int32_t mode_ = -1;
    int type1_maps_ = 0;
    Fault armed_ = Fault::none;
    bool fired_ = false;
};

// PoCL's platform for the whole program (its set-up takes seconds).
vmk_test::pocl_platform& Pocl() {
    static vmk_test::pocl_platform pocl;
    return pocl;
}

// The platform handed to the extraction: PoCL's, or one that is never ready
// or cannot make a wrapper. Wrappers it makes take runs of up to a minute
// (PoCL on a loaded machine under the sanitizers) unless told otherwise.
class TestPlatform final : public ns_vmk::vmkPlatform {
public:
    enum Kind { pocl, never_ready, no_wrapper };
    explicit TestPlatform(Kind kind = pocl) : kind_(kind) {}
    int32_t IsReady() override { return kind_ == never_ready ? 0 : Pocl().platform->IsReady(); }
    vmkInterface* CreateWrapper(unsigned* result) override {
        if (kind_ == no_wrapper) {
            *result = kNoWrapper;
            return nullptr;
        }
        auto* real = dynamic_cast<vmkWrapper*>(Pocl().platform->CreateWrapper(result));
        if (real == nullptr) return nullptr;
        real->SetRunLimitUsForTest(run_limit_us);
        made = new TestWrapper(real);
        return made;
    }
    uint64_t run_limit_us = 60'000'000;
    TestWrapper* made = nullptr;

private:
    Kind kind_;
};

// ------------------------------------------------------------- the runs

struct Frame {
    ns_vpp::rvcResult result = -1;
    std::vector<uint8_t> mask;  // a x b
    std::vector<uint8_t> luma;  // a x b of the output
};

std::unique_ptr<rvcCBackgroundExtraction> MakeExtraction(const Scene& scene, bool key, TestPlatform* platform) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
    if (key) {
        Ref ref{0, {30, 190, 60}};
        EXPECT_EQ(bgx->SetParam(1, &ref), 0);
    } else {
        Picture sample = scene.sample;
        rvcCBackgroundExtraction::SampleRecord record{40, 40, 0, {0, 0, 0}, 0};
        sample.desc.ext = &record;
        sample.desc.extSize = 16;
        EXPECT_EQ(bgx->SetParam(2, &sample.desc), 0);
        EXPECT_FALSE(bgx->key_pipeline());
    }
    auto background = bgx_test::I420(kW, kH, 50, 90, 200);
    EXPECT_EQ(bgx->SetParam(0, &background.desc), 0);
    if (platform != nullptr) {
        EXPECT_EQ(bgx->SetParam(255, static_cast<ns_vmk::vmkPlatform*>(platform)), 0);
        int32_t on = 1;
        EXPECT_EQ(bgx->SetParam(254, &on), 0);
    }
    return bgx;
}

Frame Step(rvcCBackgroundExtraction& bgx, const Picture& in, Picture& out) {
    Frame f;
    f.result = bgx.Process(&in.desc, &out.desc);
    const auto g = bgx.geometry();
    if (bgx.mask() != nullptr)
        for (int32_t y = 0; y < g.b; ++y)
            f.mask.insert(f.mask.end(), bgx.mask() + int64_t{y} * g.mask_stride, bgx.mask() + int64_t{y} * g.mask_stride + g.a);
    for (int32_t y = 0; y < in.desc.cropHeight; ++y) {
        const uint8_t* row = out.desc.plane[0] + y * out.desc.stride[0];
        f.luma.insert(f.luma.end(), row, row + in.desc.cropWidth);
    }
    return f;
}

double Iou(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int64_t inter = 0, uni = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool x = a[i] >= 128, y = b[i] >= 128;
        inter += x && y;
        uni += x || y;
    }
    return uni == 0 ? 1.0 : static_cast<double>(inter) / static_cast<double>(uni);
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * double(a[i] - b[i]);
    const double mse = sum / static_cast<double>(std::max<size_t>(a.size(), 1));
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class BgxOpenCl : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(Pocl().platform, nullptr) << "no OpenCL platform on PoCL"; ASSERT_EQ(Pocl().platform->IsReady(), 1); }
};

// Both pipelines at 720p: the OpenCL mask against the CPU mask of the same
// frame (goal IoU 0.97) and both against the truth; the composed pictures
// are compared too (the OpenCL method blends in RGB without the CPU's
// refinement, so they differ at the edges).
void CompareWithCpu(bool key) {
    const Scene& scene = key ? KeyScene() : RoomScene();
    TestPlatform platform;
    auto cl = MakeExtraction(scene, key, &platform);
    auto cpu = MakeExtraction(scene, key, nullptr);
    auto out_cl = bgx_test::OutputI420(kW, kH), out_cpu = bgx_test::OutputI420(kW, kH);
    double worst = 1.0, worst_cl_truth = 1.0, worst_cpu_truth = 1.0, worst_psnr = 99.0;
    int32_t compared = 0;
    for (int32_t f = 0; f < kFrames; ++f) {
        const int32_t before = cl->cl_frames();
        const Frame a = Step(*cl, scene.frames[f], out_cl);
        const Frame b = Step(*cpu, scene.frames[f], out_cpu);
        ASSERT_EQ(a.result, 0) << "frame " << f;
        ASSERT_EQ(b.result, 0) << "frame " << f;
        ASSERT_TRUE(cl->use_cl()) << "OpenCL switched off at frame " << f << " by 0x" << std::hex << cl->cl_failure();
        if (cl->cl_frames() == before) continue;  // passed through (no key model yet)
        if (f < 3) continue;
        ++compared;
        worst = std::min(worst, Iou(a.mask, b.mask));
        worst_cl_truth = std::min(worst_cl_truth, Iou(a.mask, scene.truths[f]));
        worst_cpu_truth = std::min(worst_cpu_truth, Iou(b.mask, scene.truths[f]));
        worst_psnr = std::min(worst_psnr, Psnr(a.luma, b.luma));
    }
    std::printf("%s scene 720p, frames 3..%d: OpenCL vs CPU mask IoU %.4f; against the truth OpenCL %.4f, CPU %.4f; "
                "luma PSNR OpenCL vs CPU %.1f dB\n",
                key ? "key" : "natural", kFrames - 1, worst, worst_cl_truth, worst_cpu_truth, worst_psnr);
    EXPECT_GE(compared, 3);
    EXPECT_GE(worst, 0.97);
    EXPECT_GE(worst_cl_truth, key ? 0.95 : 0.85);
    EXPECT_GE(worst_psnr, 30.0);
}

TEST_F(BgxOpenCl, KeySceneMaskMatchesTheCpuMaskAt720p) { CompareWithCpu(true); }
TEST_F(BgxOpenCl, NaturalRoomMaskMatchesTheCpuMaskAt720p) { CompareWithCpu(false); }

// What the hand-over gives the background-extraction method: the key block
// pass hands the shape table (7 entries, mode 1), the natural one 6 entries
// (mode 0); the background travels on the first block pass after it changed
// (entry 3's value 0) and stays on the device afterwards (1); the mask pass
// hands 6 entries in mode 3 on a steady screen, else 5 in mode 2, whose
// entry 4 is still the block pass's parameter block.
TEST_F(BgxOpenCl, HandoverEntries) {
    for (bool key : {true, false}) {
        SCOPED_TRACE(key ? "key" : "natural");
        const Scene& scene = key ? KeyScene() : RoomScene();
        TestPlatform platform;
        auto bgx = MakeExtraction(scene, key, &platform);
        auto out = bgx_test::OutputI420(kW, kH);
        int32_t block_passes = 0;
        for (int32_t f = 0; f < 6; ++f) {
            if (f == 4) {
                auto other = bgx_test::I420(kW, kH, 120, 60, 60);
                ASSERT_EQ(bgx->SetParam(0, &other.desc), 0);
            }
            const size_t first = platform.made ? platform.made->handovers.size() : 0;
            ASSERT_EQ(Step(*bgx, scene.frames[f], out).result, 0);
            ASSERT_NE(platform.made, nullptr);
            const auto& h = platform.made->handovers;
            if (h.size() == first) continue;  // passed through
            ASSERT_EQ(h.size(), first + 2) << "frame " << f;
            const Handover& block = h[first];
            const Handover& mask = h[first + 1];
            EXPECT_EQ(block.mode, key ? 1 : 0);
            EXPECT_EQ(block.count, key ? 7u : 6u);
            EXPECT_EQ(block.background_value, (block_passes == 0 || f == 4) ? 0 : 1) << "frame " << f;
            ++block_passes;
            if (bgx->screen_steady()) {
                EXPECT_EQ(mask.mode, 3);
                EXPECT_EQ(mask.count, 6u);
                EXPECT_EQ(mask.block, bgx->cl_key_params());
            } else {
                EXPECT_EQ(mask.mode, 2);
                EXPECT_EQ(mask.count, 5u);
                EXPECT_EQ(mask.block, block.block);
            }
        }
        EXPECT_GE(block_passes, 3);
        EXPECT_EQ(bgx->cl_frames(), block_passes);
        // Frames the OpenCL passes finish leave the frame history alone.
        EXPECT_EQ(bgx->hist_count(), 0);
        EXPECT_TRUE(bgx->use_cl());
    }
}

// Every failure of the hand-over switches OpenCL off; the same frame is done
// on the CPU (its mask agrees with the CPU twin's and the truth) and so are
// the next ones, until SetParam 254 switches it on again. A failed map of the
// working picture after the frame was converted on the device converts it
// again on the CPU (the host picture would be an older frame).
TEST_F(BgxOpenCl, FailuresSwitchOpenClOffAndTheFrameFinishesOnTheCpu) {
    const Scene& scene = KeyScene();
    struct Case {
        const char* name;
        Fault fault;
        uint32_t code;
    };
    const Case cases[] = {
        {"mask pass run failed", Fault::slow_mask_run, kSlowRun},
        {"null mapped mask", Fault::null_mask, kNullMask},
        {"null mapped block map", Fault::null_block_map, kNullBlockMap},
        {"failed block map", Fault::failed_block_map, kMapFailed},
        {"failed working picture map", Fault::failed_work_map, kMapFailed},
    };
    constexpr int32_t kFaultFrame = 4;
    // The CPU twin's masks of the same frames.
    std::vector<Frame> twin;
    {
        auto cpu = MakeExtraction(scene, true, nullptr);
        auto out = bgx_test::OutputI420(kW, kH);
        for (int32_t f = 0; f <= kFaultFrame + 1; ++f) twin.push_back(Step(*cpu, scene.frames[f], out));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlatform platform;
        auto bgx = MakeExtraction(scene, true, &platform);
        auto out = bgx_test::OutputI420(kW, kH);
        for (int32_t f = 0; f < kFaultFrame; ++f) ASSERT_EQ(Step(*bgx, scene.frames[f], out).result, 0);
        ASSERT_TRUE(bgx->use_cl());
        ASSERT_GT(bgx->cl_frames(), 0);
        const int32_t done = bgx->cl_frames();
        platform.made->Arm(c.fault);
        const Frame hit = Step(*bgx, scene.frames[kFaultFrame], out);
        EXPECT_TRUE(platform.made->fired());
        EXPECT_EQ(hit.result, 0);
        EXPECT_FALSE(bgx->use_cl());
        EXPECT_EQ(static_cast<uint32_t>(bgx->cl_failure()), c.code);
        EXPECT_EQ(bgx->cl_frames(), done);
        const double with_twin = Iou(hit.mask, twin[kFaultFrame].mask), with_truth = Iou(hit.mask, scene.truths[kFaultFrame]);
        std::printf("%s: the frame on the CPU, mask IoU %.4f with the CPU twin, %.4f with the truth\n", c.name, with_twin,
                    with_truth);
        EXPECT_GE(with_twin, 0.97);
        EXPECT_GE(with_truth, 0.95);
        // Off for the next frame too, until switched on again.
        EXPECT_EQ(Step(*bgx, scene.frames[kFaultFrame + 1], out).result, 0);
        EXPECT_EQ(bgx->cl_frames(), done);
        int32_t on = 1;
        ASSERT_EQ(bgx->SetParam(254, &on), 0);
        EXPECT_EQ(Step(*bgx, scene.frames[kFaultFrame + 2], out).result, 0);
        EXPECT_EQ(bgx->cl_frames(), done + 1);
    }
}

// MapClPicture maps any picture the device holds: after a frame on the
// device the working picture maps (the copy keeps its descriptor, its planes
// hold the frame in planar RGB, as the CPU twin converts it); a picture the
// device never saw gives 0xed08ffc0 and keeps the host planes; a failed map
// returns its code. None of these switches OpenCL off (the frame path
// decides that). Before the wrapper exists, and for null arguments, it
// refuses.
TEST_F(BgxOpenCl, MapClPictureMapsWhatTheDeviceHolds) {
    const Scene& scene = KeyScene();
    TestPlatform platform;
    auto bgx = MakeExtraction(scene, true, &platform);
    auto cpu = MakeExtraction(scene, true, nullptr);
    auto out = bgx_test::OutputI420(kW, kH), out_cpu = bgx_test::OutputI420(kW, kH);
    auto stranger = bgx_test::I420(kW, kH, 90, 100, 110);
    ns_vpp::rvcVppPicDesc copy{};
    EXPECT_EQ(static_cast<uint32_t>(bgx->MapClPicture(&stranger.desc, &copy)), kClNoWrapper);
    EXPECT_EQ(static_cast<uint32_t>(bgx->MapClPicture(nullptr, &copy)), kNullValue);
    EXPECT_EQ(static_cast<uint32_t>(bgx->MapClPicture(&stranger.desc, nullptr)), kNullValue);
    int32_t f = 0;
    for (; f < kFrames && bgx->cl_frames() == 0; ++f) {
        ASSERT_EQ(Step(*bgx, scene.frames[f], out).result, 0);
        ASSERT_EQ(Step(*cpu, scene.frames[f], out_cpu).result, 0);
    }
    ASSERT_GT(bgx->cl_frames(), 0);
    ASSERT_LT(f + 1, kFrames);

    const ns_vpp::rvcVppPicDesc& work = bgx->work_pic();
    ASSERT_EQ(bgx->MapClPicture(&work, &copy), 0);
    EXPECT_EQ(copy.width, work.width);
    EXPECT_EQ(copy.height, work.height);
    EXPECT_EQ(copy.cropWidth, work.cropWidth);
    EXPECT_EQ(copy.cropHeight, work.cropHeight);
    EXPECT_EQ(copy.format, work.format);
    // The CPU path converts each frame into one of two working pictures and
    // turns to the other one for the next frame: one frame later the twin's
    // working picture is this frame's.
    ASSERT_EQ(Step(*cpu, scene.frames[f], out_cpu).result, 0);
    const ns_vpp::rvcVppPicDesc& twin = cpu->work_pic();
    int64_t close = 0, total = 0;
    int32_t worst = 0;
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(copy.plane[k], nullptr);
        EXPECT_EQ(copy.stride[k], work.stride[k]);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const int32_t d = std::abs(copy.plane[k][int64_t{y} * copy.stride[k] + x] -
                                           twin.plane[k][int64_t{y} * twin.stride[k] + x]);
                worst = std::max(worst, d);
                close += d <= 2;
                ++total;
            }
    }
    std::printf("mapped working picture against the CPU twin's: %.4f of the samples within 2, worst %d\n",
                static_cast<double>(close) / static_cast<double>(total), worst);
    EXPECT_GE(static_cast<double>(close) / static_cast<double>(total), 0.99);

    EXPECT_EQ(static_cast<uint32_t>(bgx->MapClPicture(&stranger.desc, &copy)), kClNoPlane);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(copy.plane[k], stranger.desc.plane[k]);
    EXPECT_EQ(copy.width, stranger.desc.width);
    platform.made->Arm(Fault::failed_work_map);
    EXPECT_EQ(static_cast<uint32_t>(bgx->MapClPicture(&work, &copy)), kMapFailed);
    EXPECT_TRUE(platform.made->fired());
    EXPECT_TRUE(bgx->use_cl());
    const int32_t done = bgx->cl_frames();
    ASSERT_EQ(Step(*bgx, scene.frames[f], out).result, 0);
    EXPECT_EQ(bgx->cl_frames(), done + 1);
}

// A launch that takes 0.6 s on the injected clock: the block pass's run is
// past the method's 500 ms limit, OpenCL goes off and the frame is done on
// the CPU.
struct SlowLaunch {
    static inline decltype(&::clEnqueueNDRangeKernel) real = nullptr;
    static inline compat::manual_clock* clock = nullptr;
    static cl_int launch(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t* offset, const size_t* global,
                         const size_t* local, cl_uint n, const cl_event* wait, cl_event* event) {
        if (clock != nullptr) clock->advance_ms(600);
        return real(q, k, dims, offset, global, local, n, wait, event);
    }
};

TEST_F(BgxOpenCl, RunPastTheLimitSwitchesOpenClOff) {
    const Scene& scene = KeyScene();
    TestPlatform platform;
    platform.run_limit_us = 500'000;
    auto bgx = MakeExtraction(scene, true, &platform);
    auto out = bgx_test::OutputI420(kW, kH);
    ns_vmk::vmkEntryPoints* table = Pocl().state().EntryPoints();
    SlowLaunch::real = table->clEnqueueNDRangeKernel;
    table->clEnqueueNDRangeKernel = SlowLaunch::launch;
    compat::manual_clock clock(1000);
    {
        compat::scoped_clock_source installed(clock);
        int32_t f = 0;
        // Frames on the device take no time on the frozen clock.
        for (; f < kFrames && bgx->cl_frames() == 0; ++f) ASSERT_EQ(Step(*bgx, scene.frames[f], out).result, 0);
        ASSERT_GT(bgx->cl_frames(), 0);
        ASSERT_LT(f, kFrames);
        const int32_t done = bgx->cl_frames();
        SlowLaunch::clock = &clock;
        const Frame slow = Step(*bgx, scene.frames[f], out);
        SlowLaunch::clock = nullptr;
        EXPECT_EQ(slow.result, 0);
        EXPECT_FALSE(bgx->use_cl());
        EXPECT_EQ(static_cast<uint32_t>(bgx->cl_failure()), kSlowRun);
        EXPECT_EQ(bgx->cl_frames(), done);
        EXPECT_GE(Iou(slow.mask, scene.truths[f]), 0.95);
    }
    table->clEnqueueNDRangeKernel = SlowLaunch::real;
}

// Without a caller picture the device composes over the working size's own
// background (pure blue: Y 29 in full-range I420); a new working size makes
// a new one, which must travel to the device as well.
TEST_F(BgxOpenCl, NewWorkingSizeSendsTheBackgroundAgain) {
    TestPlatform platform;
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
    Ref ref{0, {30, 190, 60}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    ASSERT_EQ(bgx->SetParam(255, static_cast<ns_vmk::vmkPlatform*>(&platform)), 0);
    int32_t on = 1;
    ASSERT_EQ(bgx->SetParam(254, &on), 0);
    std::vector<uint8_t> truth;
    for (const int32_t h : {720, 704}) {
        SCOPED_TRACE("height " + std::to_string(h));
        auto out = bgx_test::OutputI420(kW, h);
        const int32_t before = bgx->cl_frames();
        for (int32_t f = 0; f < 4; ++f) {
            const Picture in = ToI420(bgx_test::NoisyKeyFrame(kW, h, f, truth));
            ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
        }
        ASSERT_GT(bgx->cl_frames(), before);
        // The screen's top-left corner, far from the person.
        for (int32_t y = 8; y < 40; y += 8)
            for (int32_t x = 8; x < 40; x += 8) EXPECT_NEAR(out.desc.plane[0][y * out.desc.stride[0] + x], 29, 2);
    }
}

// Frames below 640 x 360 never use OpenCL (640 x 352 switches it off for
// later frames too), nor frames whose crop width is not a multiple of 8 (the
// conversion kernels leave the last columns unconverted); 640 x 360 does.
TEST_F(BgxOpenCl, SmallAndUnevenFramesStayOnTheCpu) {
    struct Case {
        int32_t w, h;
        bool uses;
    };
    for (const Case c : {Case{640, 352, false}, Case{1284, 720, false}, Case{640, 360, true}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        TestPlatform platform;
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0x101));
        Ref ref{0, {30, 190, 60}};
        ASSERT_EQ(bgx->SetParam(1, &ref), 0);
        ASSERT_EQ(bgx->SetParam(255, static_cast<ns_vmk::vmkPlatform*>(&platform)), 0);
        int32_t on = 1;
        ASSERT_EQ(bgx->SetParam(254, &on), 0);
        auto out = bgx_test::OutputI420(c.w, c.h);
        std::vector<uint8_t> truth;
        for (int32_t f = 0; f < 4; ++f) {
            const Picture in = ToI420(bgx_test::NoisyKeyFrame(c.w, c.h, f, truth));
            ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
        }
        EXPECT_TRUE(bgx->cl_tried());
        EXPECT_EQ(bgx->use_cl(), c.uses);
        EXPECT_EQ(bgx->cl_frames() > 0, c.uses);
    }
}

// Without a device: a platform that never reports ready leaves every frame
// to the CPU, byte for byte as an object without a platform; one that cannot
// make a wrapper fails its first frame with the creation code, once, and the
// rest run on the CPU as well. SetParam 255 with null switches OpenCL off.
TEST_F(BgxOpenCl, NoDeviceMeansTheCpuPath) {
    const Scene& scene = KeyScene();
    for (const auto kind : {TestPlatform::never_ready, TestPlatform::no_wrapper}) {
        SCOPED_TRACE(kind == TestPlatform::never_ready ? "never ready" : "no wrapper");
        TestPlatform platform(kind);
        auto bgx = MakeExtraction(scene, true, &platform);
        auto cpu = MakeExtraction(scene, true, nullptr);
        auto out = bgx_test::OutputI420(kW, kH), out_cpu = bgx_test::OutputI420(kW, kH);
        int32_t first = 0;
        if (kind == TestPlatform::no_wrapper) {
            EXPECT_EQ(static_cast<uint32_t>(bgx->Process(&scene.frames[0].desc, &out.desc)), kNoWrapper);
            EXPECT_TRUE(bgx->cl_tried());
            first = 1;
        }
        for (int32_t f = first; f < 4; ++f) {
            ASSERT_EQ(bgx->Process(&scene.frames[f].desc, &out.desc), 0);
            ASSERT_EQ(cpu->Process(&scene.frames[f].desc, &out_cpu.desc), 0);
        }
        EXPECT_EQ(bgx->cl_tried(), kind == TestPlatform::no_wrapper);
        EXPECT_EQ(bgx->vmk_wrapper(), nullptr);
        EXPECT_EQ(bgx->cl_frames(), 0);
        EXPECT_TRUE(out.bytes == out_cpu.bytes);
    }
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    int32_t on = 1;
    ASSERT_EQ(bgx->SetParam(254, &on), 0);
    ASSERT_EQ(bgx->SetParam(255, nullptr), 0);
    EXPECT_FALSE(bgx->use_cl());
}

// The block pass's parameter block from the background model: the natural
// classifier's six limits (the chroma margin s = 8 for a grey, 12 for a
// saturated colour), the colour, its largest channel and the chroma
// tolerance between the middle and the largest channel.
TEST(BgxOpenClParams, BlockPassParameters) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {128, 128, 128}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);  // builds the square-root tables
    struct Case {
        uint8_t rgb[3];
        int32_t lo, hi, tol;
        uint8_t min_ch, max_ch;
        float p3, tol_out;
    };
    const Case cases[] = {
        // grey: s = 8; base 15 (tolerance 12), mid = 0: 15 + 128 - 128.
        {{128, 128, 128}, -10, 12, 12, 1, 2, 20.0f, 15.0f},
        // (10, 200, 0), min 2, max 1: mid 0, 15 + 10 - 200 clamps to 0; s = 12.
        {{10, 200, 0}, -10, 12, 12, 2, 1, 24.0f, 0.0f},
        // (100, 120, 110): chroma length 11 (within 8..12); tolerance 30: base 20, mid 2.
        {{100, 120, 110}, -8, 9, 30, 0, 1, 41.0f, 10.0f},
    };
    for (const Case& c : cases) {
        bgx->SetBackgroundModelForTest(c.rgb, c.lo, c.hi, c.tol, c.min_ch, c.max_ch, false);
        const auto p = bgx->BuildClBlockParams();
        EXPECT_EQ(p.p[0], c.lo);
        EXPECT_EQ(p.p[1], c.hi);
        EXPECT_EQ(p.p[2], c.tol);
        EXPECT_EQ(p.p[3], c.p3);
        EXPECT_EQ(p.p[4], c.lo - 24);
        EXPECT_EQ(p.p[5], c.hi + 24);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(p.p[6 + k], c.rgb[k]);
        EXPECT_EQ(p.p[9], c.max_ch);
        EXPECT_EQ(p.p[10], c.tol_out);
        EXPECT_EQ(p.key, 0);
    }
}

}  // namespace
