// A layer that fails while several layers are coded in parallel fails the
// picture, whichever pool worker ran it and whatever that worker ran after:
// the pool keeps only each worker's last result, so the session must read
// every layer job's own. The schedule is made certain without timing: the
// pool has two workers; the layer that fails is handed out first, the next
// layer holds its worker until a third layer has started, and that third
// layer can only start on the worker the failing layer left.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "codec/avc/enc_wrapper/encode_session.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {


constexpr ns_util::rvcResult kRefused = static_cast<ns_util::rvcResult>(0x80000008u);

// The hold on the second layer, released by the third.
struct hold {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    bool timed_out = false;
};
hold* g_hold = nullptr;

// Each layer's role by its width in macroblocks: 320 refuses its slices,
// 480 waits for 640 to start, the rest code intra DC / P 16x16.
class RoleDecision final : public ns_avc::rvcIMbDecision {
public:
    ns_util::rvcResult BeginSlice(const ns_avc::rvcMbDecisionSlice& slice) override {
        if (slice.widthMbs == 20) return kRefused;
        if (g_hold != nullptr && slice.widthMbs == 30) {
            std::unique_lock<std::mutex> lk(g_hold->m);
            if (!g_hold->cv.wait_for(lk, std::chrono::seconds(20), [] { return g_hold->released; }))
                g_hold->timed_out = true;
        }
        if (g_hold != nullptr && slice.widthMbs == 40) {
            {
                std::lock_guard<std::mutex> lk(g_hold->m);
                g_hold->released = true;
            }
            g_hold->cv.notify_all();
        }
        return 0;
    }
    ns_util::rvcResult Decide(int32_t, int32_t sliceType, ns_avc::rvcMbDecisionRecord* out) override {
        *out = ns_avc::rvcMbDecisionRecord{};
        if (sliceType == 0) out->kind = ns_avc::rvcMbChoice::Inter;
        return 0;
    }
};

std::unique_ptr<ns_avc::rvcIMbDecision> MakeRole(const ns_avc::rvcModeDecisionConfig&, uint32_t) {
    return std::make_unique<RoleDecision>();
}

struct MakerGuard {
    MakerGuard() { ns_codec::rvcSetMbDecisionMaker(&MakeRole); }
    ~MakerGuard() { ns_codec::rvcSetMbDecisionMaker(nullptr); }
};

// One picture of `w` x `h` through an encoder with these layers; one core,
// so that the layers share a pool of two workers.
ns_util::rvcResult EncodeOnce(const std::vector<std::pair<int32_t, int32_t>>& layers, int32_t w, int32_t h,
                              std::unique_ptr<ns_codec::rvcCEncoderWrapper>& last) {
    last = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
    ns_codec::rvcEncPlatform p;
    p.cores = 1;
    p.brand = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    last->SetPlatformForTest(p);
    EXPECT_EQ(last->Init(nullptr, 1, nullptr), 0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, layers[0].first, layers[0].second);
    if (layers.size() > 1) s.get().connect_mode = 3;
    s.get().spatial_layer_num = static_cast<int32_t>(layers.size());
    for (size_t l = 1; l < layers.size(); ++l)
        enc_front_test::SetLayer(&s.layer(static_cast<int32_t>(l)), layers[l].first, layers[l].second, 30.0f);
    EXPECT_EQ(last->SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    EXPECT_EQ(last->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    std::vector<uint8_t> frame(size_t(w) * h * 3 / 2, 128);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    ns_util::rvcEncodeOutput out;
    return last->Encode(&in.desc, &out);
}

TEST(EncoderLayerFailure, AFailedLayerRunBeforeAnotherOnTheSameWorkerFailsThePicture) {
    MakerGuard maker;
    // What the failing layer answers when coded alone.
    std::unique_ptr<ns_codec::rvcCEncoderWrapper> enc;
    const ns_util::rvcResult alone = EncodeOnce({{320, 180}}, 320, 180, enc);
    ASSERT_TRUE(ns_util::rvcFailed(alone)) << std::hex << alone;

    hold h;
    g_hold = &h;
    const ns_util::rvcResult together =
        EncodeOnce({{320, 180}, {480, 270}, {640, 360}, {1920, 1080}}, 1920, 1080, enc);
    g_hold = nullptr;
    EXPECT_FALSE(h.timed_out) << "the third layer never started: the schedule was not the one meant";
    EXPECT_EQ(together, alone) << std::hex << together;
    auto* multi = dynamic_cast<ns_codec::rvcCEncodeMultiSpatialSession*>(enc->session());
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->last_parallel_threads(), 2);
}

}  // namespace
