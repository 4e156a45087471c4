// Face detection per 1280 x 720 frame (work picture 640 x 360, smallest face
// 80) with a synthetic model that passes every window, so that both
// candidate caps are reached (16 and 8, the strongest class): the cost of a
// detection does not depend on the weight values. Plain, SSE2 and AVX2
// kernel forms; stage 1 per pyramid level; one tracker step. Single
// thread. The outside peers (OpenCV's Haar detectMultiScale on the same
// frame, KCF's update) are timed by face_peers.py beside this program.
#include "codec/util/picture_desc.h"
#include "compat/clock/clock.h"
#include "tests/vpp/face/face_models_support.h"
#include "vpp/face/face_detect.h"
#include "vpp/face/face_networks.h"
#include "vpp/face/face_track.h"
#include "vpp/kernel_choice.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace ns_vpp;

face_test::model_builder& open_model() {
    static face_test::model_builder m;
    static bool made = false;
    if (!made) {
        face_test::square_params p;
        p.a1 = p.a2 = p.a3 = 0;
        p.b1 = p.b2 = p.b3 = 4;
        face_test::bright_square(m, p);
        made = true;
    }
    return m;
}

face_test::i420_picture& frame() {
    static face_test::i420_picture pic(1280, 720, 0);
    static bool made = false;
    if (!made) {
        std::mt19937 rng(1);
        for (auto& v : pic.y) v = static_cast<uint8_t>(rng());
        made = true;
    }
    return pic;
}

constexpr uint32_t kWords[] = {0u, 0x1u, 0x1u | 0x2u | 0x4u | 0x8u | 0x10u | 0x40u | 0x100u};
const char* kNames[] = {"plain", "sse2", "avx2"};

void BM_FullDetection(benchmark::State& state) {
    face_test::scoped_model use(open_model());
    rvcFdHost host;
    host.brand_read = true;
    host.brand = "bench";
    host.processors = 8;
    int32_t off = 0;
    auto& pic = frame();
    // A test clock a second on per frame: every Process is a full detection.
    compat::manual_clock clock(10'000);
    compat::scoped_clock_source use_clock(clock);
    rvcCFaceDetect d(kWords[state.range(0)], &host);
    d.SetParam(rvcCFaceDetect::kParamTracking, &off);
    d.Process(&pic.desc, &pic.desc);  // geometry, networks, buffers
    for (auto _ : state) {
        clock.advance_ms(1000);
        benchmark::DoNotOptimize(d.Process(&pic.desc, &pic.desc));
    }
    state.counters["stage1"] = static_cast<double>(d.stage1().size());
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_FullDetection)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Stage1Level(benchmark::State& state) {
    static const int32_t sizes[][2] = {{160, 90}, {113, 64}, {80, 45}, {57, 32}, {40, 23}};
    const int32_t level = static_cast<int32_t>(state.range(1));
    std::vector<rvcFaceLayer> p, r, o;
    face_nets::BuildNetworks(p, r, o, open_model().model());
    std::vector<rvcFaceBlob> blobs;
    face_nets::ShapeBlobs(blobs, face_nets::Stage1(), sizes[level][0], sizes[level][1]);
    std::mt19937 rng(2);
    for (int64_t i = 0; i < int64_t{sizes[level][0]} * sizes[level][1] * 3; ++i)
        blobs[0].data[i] = static_cast<float>(rng() % 255) / 128.0f - 1.0f;
    const auto& k = *rvcChooseForm(kernels::face::forms(), kWords[state.range(0)]).fn;
    for (auto _ : state) face_nets::ForwardStage1(k, p, blobs);
    state.SetLabel(std::string(kNames[state.range(0)]) + " " + std::to_string(sizes[level][0]) + "x" +
                   std::to_string(sizes[level][1]));
}
BENCHMARK(BM_Stage1Level)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMicrosecond);

void BM_TrackerStep(benchmark::State& state) {
    face_test::i420_picture pic(640, 360, 110);
    std::mt19937 rng(3);
    for (int32_t y = 120; y < 216; ++y)
        for (int32_t x = 280; x < 376; ++x) pic.y[static_cast<size_t>(y) * 640 + x] = static_cast<uint8_t>(rng());
    std::unique_ptr<rvcCTrack> t(rvcCTrack::Create(kWords[state.range(0)]));
    rvcFaceBox box{280.0f / 640, 120.0f / 360, 376.0f / 640, 216.0f / 360, 1};
    t->SetParam(rvcCTrack::kParamBox, &box);
    t->Control(rvcCTrack::kOpStart, &pic.desc, nullptr);
    int32_t on = 1, steps = 0;
    for (auto _ : state) {
        if (++steps > 100) {  // the tracker stops itself after 102 steps
            t->SetParam(rvcCTrack::kParamBox, &box);
            t->Control(rvcCTrack::kOpStart, &pic.desc, nullptr);
            steps = 0;
        }
        t->SetParam(rvcCTrack::kParamActive, &on);
        benchmark::DoNotOptimize(t->Control(rvcCTrack::kOpStep, &pic.desc, nullptr));
    }
    state.SetLabel(state.range(0) ? "sse2" : "plain");
}
BENCHMARK(BM_TrackerStep)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
