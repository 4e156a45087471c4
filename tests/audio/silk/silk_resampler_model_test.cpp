// The resampler against a Python model written from its formulas alone
// (tests/audio/silk/silk_resampler_oracle.py): the all-pass sections of the
// 2x/4x kernels, the high-quality 2x upsampler, the ARMA pre-filter, the AR2
// section, the 144-phase interpolator and the polyphase down-FIR, with their
// batches and outer stages. The model starts every batch's position afresh;
// the rate pairs are ones on which our carried position must agree with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_resampler.h"
#include "audio/silk/silk_tables.h"
#include "silk_oracle_support.h"

namespace {


struct RatePair {
    int32_t in, out;
};

// Speech-like input with full-scale bursts, so the saturations are reached.
std::vector<int16_t> TestSignal(int rate, int samples) {
    std::vector<int16_t> x(static_cast<size_t>(samples));
    uint32_t seed = 12345;
    for (int n = 0; n < samples; ++n) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(n) / rate;
        double v = 9000 * std::sin(2 * M_PI * (150 + 900 * t) * t) + 4000 * std::sin(2 * M_PI * 3100 * t) +
                   static_cast<double>(static_cast<int32_t>(seed >> 20) - 2048);
        if ((n / (rate / 50)) % 5 == 3) v *= 6;  // a burst far past full scale
        x[static_cast<size_t>(n)] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
    return x;
}

TEST(SilkResamplerModel, EveryStructureMatchesTheFormulaModelSampleForSample) {
    // Each row exercises one structure: copy, the high-quality 2x wrapper, the
    // interpolator behind either 2x upsampler or the ARMA filter, the one-,
    // two- and three-phase down-FIRs, the down-FIR behind the 2x
    // pre-downsampler, and the 2x/4x stages around rates above 48 kHz.
    const RatePair pairs[] = {{16000, 16000},  {8000, 16000},  {24000, 32000}, {12000, 16000}, {32000, 48000},
                              {44100, 8000},   {44100, 16000}, {16000, 8000},  {12000, 8000},  {24000, 8000},
                              {32000, 24000},  {48000, 12000}, {48000, 8000},  {96000, 48000}, {48000, 96000},
                              {192000, 48000}, {24000, 96000}, {16000, 192000}};
    std::ostringstream input;
    for (int r = 0; r < 144; ++r) {
        for (int c = 0; c < 3; ++c) input << kSilkResamplerFrac144[r][c] << ' ';
    }
    input << '\n';
    constexpr int kCalls = 12;
    std::vector<std::vector<int16_t>> ours;
    for (const RatePair& pr : pairs) {
        const int block = pr.in / 100;  // 10 ms per call
        const auto x = TestSignal(pr.in, block * kCalls);
        SilkResamplerState s;
        ASSERT_EQ(SilkResampler_Init(&s, pr.in, pr.out), 0) << pr.in << " -> " << pr.out;
        std::vector<int16_t> y, buffer(8192);
        for (int c = 0; c < kCalls; ++c) {
            int32_t written = 0;
            ASSERT_EQ(SilkResampler_ProcessCount(&s, buffer.data(), x.data() + c * block, block, &written), 0);
            y.insert(y.end(), buffer.begin(), buffer.begin() + written);
        }
        ours.push_back(y);
        input << pr.in << ' ' << pr.out << ' ' << block << ' ' << kCalls;
        for (int16_t v : x) input << ' ' << v;
        input << '\n';
    }
    const auto run = silk_test::RunOracle("silk_resampler_oracle.py", input.str());
    ASSERT_EQ(run.status, 0) << run.error;
    ASSERT_EQ(run.lines.size(), std::size(pairs));
    for (size_t k = 0; k < std::size(pairs); ++k) {
        SCOPED_TRACE(testing::Message() << pairs[k].in << " -> " << pairs[k].out);
        const auto model = silk_test::Numbers(run.lines[k]);
        ASSERT_EQ(ours[k].size(), model.size());
        const size_t first = silk_test::FirstDifference(ours[k], model);
        EXPECT_EQ(first, model.size()) << "first difference at sample " << first;
        // The burst reached full scale somewhere: the saturation was exercised.
        EXPECT_TRUE(std::any_of(model.begin(), model.end(), [](long long s) { return s == 32767 || s == -32768; }));
    }
}

}  // namespace
