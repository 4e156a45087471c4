// Encode control per report: one delivery report plus one parameter poll on a
// 200-level table, the work an encoder owner adds per feedback packet. Wall
// time here; instruction counts with
//   valgrind --tool=callgrind build/bench/bench/graph/graph_encode_control_bench
//       --benchmark_filter=ReportAndPoll --benchmark_min_time=0.01
#include <benchmark/benchmark.h>

#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/encode_controller.h"

namespace {

using namespace Orrery;

std::vector<EncodeLevel> Table(int count) {
    const uint32_t sizes[5][2] = {{320, 180}, {640, 360}, {960, 540}, {1280, 720}, {1920, 1080}};
    std::vector<EncodeLevel> t;
    for (int i = 0; i < count; ++i) {
        EncodeLevel l{};
        l.layerCount = 2;
        const auto* s = sizes[i * 5 / count];
        l.width[0] = 320;
        l.height[0] = 180;
        l.frameRate[0] = 15;
        l.bitrate[0] = 100000;
        l.width[1] = s[0];
        l.height[1] = s[1];
        l.frameRate[1] = 30;
        l.bitrate[1] = 150000 + 20000u * static_cast<uint32_t>(i);
        t.push_back(l);
    }
    return t;
}

void ReportAndPoll(benchmark::State& state) {
    compat::manual_clock clock(1'000'000);
    compat::scoped_clock_source source(clock);
    const auto table = Table(200);
    EncodeConfig config{};
    CEncodeController c;
    c.SetLevelTable(table.data(), 200, &config);
    c.SetBandwidth(3000000, 0, 1);
    c.SetMaxLevel(199);
    c.SetCaptureFormat(1920, 1080, 30);
    uint32_t delivered = 1000;
    for (auto _ : state) {
        clock.advance_ms(20);
        delivered = delivered == 1000 ? 700 : 1000;  // alternate so that levels move
        c.OnDeliveryReport(1000, delivered, 1000 - delivered, 0, 1);
        const EncodeParamSet* p = nullptr;
        benchmark::DoNotOptimize(c.GetEncodeParams(&p));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(ReportAndPoll);

}  // namespace

BENCHMARK_MAIN();
