// Resampler: the structure chosen per rate pair, the check word, and tones
// through every pair of rates (passband gain, rejection of what cannot be
// represented at the output rate).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/silk/silk_resampler.h"
#include "audio/silk/silk_tables.h"

namespace {

TEST(SilkResampler, StructuresChosenForTheRatePairs) {
    SilkResamplerState s;
    ASSERT_EQ(SilkResampler_Init(&s, 24000, 32000), 0);
    EXPECT_EQ(s.doubling, 1);
    EXPECT_EQ(s.up2, &SilkResampler_Up2HQ);
    EXPECT_EQ(s.invRatioQ16, 98304);
    ASSERT_EQ(SilkResampler_Init(&s, 32000, 48000), 0);
    EXPECT_EQ(s.up2, &SilkResampler_Up2);
    ASSERT_EQ(SilkResampler_Init(&s, 11025, 8000), 0);
    EXPECT_EQ(s.batchSize, 441);
    ASSERT_EQ(SilkResampler_Init(&s, 44100, 8000), 0);
    EXPECT_EQ(s.batchSize, 441);
    EXPECT_EQ(s.coefs, kSilkResamplerArma80_441);
    ASSERT_EQ(SilkResampler_Init(&s, 48000, 96000), 0);
    EXPECT_EQ(s.postStages, 1);
    EXPECT_EQ(s.preStages, 0);
    ASSERT_EQ(SilkResampler_Init(&s, 192000, 8000), 0);
    EXPECT_EQ(s.preStages, 2);
    ASSERT_EQ(SilkResampler_Init(&s, 16000, 8000), 0);
    EXPECT_EQ(s.coefs, kSilkResamplerDown1_2);
    EXPECT_EQ(s.firPhases, 1);
    ASSERT_EQ(SilkResampler_Init(&s, 24000, 8000), 0);
    EXPECT_EQ(s.coefs, kSilkResamplerDown1_3);
    ASSERT_EQ(SilkResampler_Init(&s, 48000, 12000), 0);
    EXPECT_EQ(s.coefs, kSilkResamplerDown1_2);
    EXPECT_EQ(s.doubling, 1);
    EXPECT_EQ(SilkResampler_Init(&s, 7999, 16000), -1);
    EXPECT_EQ(SilkResampler_Init(&s, 16000, 192001), -1);
    EXPECT_EQ(s.check, 0);
}

TEST(SilkResampler, WrongCheckWordWritesNothing) {
    SilkResamplerState s{};
    std::vector<int16_t> in(160, 1000), out(480, 7);
    EXPECT_EQ(SilkResampler_Process(&s, out.data(), in.data(), 160), -1);
    for (int16_t v : out) EXPECT_EQ(v, 7);
    ASSERT_EQ(SilkResampler_Init(&s, 8000, 24000), 0);
    s.check = 5;
    EXPECT_EQ(SilkResampler_Process(&s, out.data(), in.data(), 160), -1);
    for (int16_t v : out) EXPECT_EQ(v, 7);
}

// Amplitude of the component at `freq` in x (rate `rate`).
double ToneAmplitude(const std::vector<int16_t>& x, size_t from, double freq, int rate) {
    double c = 0, s = 0;
    const size_t n = x.size() - from;
    for (size_t i = from; i < x.size(); ++i) {
        const double w = 2 * M_PI * freq * static_cast<double>(i) / rate;
        c += x[i] * std::cos(w);
        s += x[i] * std::sin(w);
    }
    return 2 * std::sqrt(c * c + s * s) / static_cast<double>(n);
}

double Rms(const std::vector<int16_t>& x, size_t from) {
    double e = 0;
    for (size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
    return std::sqrt(e / static_cast<double>(x.size() - from));
}

std::vector<int16_t> ResampleTone(int inRate, int outRate, double freq, double amplitude) {
    SilkResamplerState s;
    EXPECT_EQ(SilkResampler_Init(&s, inRate, outRate), 0);
    std::vector<int16_t> out;
    const int block = inRate / 100;  // 10 ms calls
    std::vector<int16_t> in(block);
    std::vector<int16_t> buffer(static_cast<size_t>(block) * outRate / inRate + 64);
    long t = 0;
    for (int b = 0; b < 50; ++b) {
        for (int i = 0; i < block; ++i, ++t) in[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * t / inRate)));
        int32_t written = 0;
        EXPECT_EQ(SilkResampler_ProcessCount(&s, buffer.data(), in.data(), block, &written), 0);
        out.insert(out.end(), buffer.begin(), buffer.begin() + written);
    }
    return out;
}

TEST(SilkResampler, CallLengthsDoNotChangeTheOutput) {
    // Odd call lengths through the 2x pre-downsampler and fractional ratios:
    // the same samples come out as from 10 ms calls.
    const int pairs[][2] = {{48000, 12000}, {44100, 11025}, {8000, 44100}, {24000, 16000}, {96000, 8000}};
    for (const auto& pr : pairs) {
        SCOPED_TRACE(testing::Message() << pr[0] << " -> " << pr[1]);
        std::vector<int16_t> in(static_cast<size_t>(pr[0] / 100) * 30);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(9000 * std::sin(0.013 * static_cast<double>(i * i % 100000)));
        auto run = [&](size_t step) {
            SilkResamplerState s;
            SilkResampler_Init(&s, pr[0], pr[1]);
            std::vector<int16_t> out, buffer(4096);
            for (size_t at = 0; at < in.size(); at += step) {
                const int32_t n = static_cast<int32_t>(std::min(step, in.size() - at));
                int32_t written = 0;
                SilkResampler_ProcessCount(&s, buffer.data(), in.data() + at, n, &written);
                out.insert(out.end(), buffer.begin(), buffer.begin() + written);
            }
            return out;
        };
        const auto whole = run(static_cast<size_t>(pr[0] / 100));
        // The 2x/4x stages around rates above 48 kHz take whole pairs or quads
        // of each call: those callers give whole 10 ms blocks.
        if (pr[0] <= 48000) {
            EXPECT_EQ(run(static_cast<size_t>(pr[0] / 100) - 1), whole);
            EXPECT_NEAR(static_cast<double>(run(37).size()), static_cast<double>(whole.size()), 2.0);
        }
    }
}

bool UsesDownFir(int in, int out) {
    SilkResamplerState s;
    SilkResampler_Init(&s, in, out);
    return s.coefs == kSilkResamplerDown3_4 || s.coefs == kSilkResamplerDown2_3 || s.coefs == kSilkResamplerDown1_2 ||
           s.coefs == kSilkResamplerDown3_8 || s.coefs == kSilkResamplerDown1_3;
}

TEST(SilkResampler, TonesThroughEveryRatePair) {
    const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    for (int in : rates) {
        for (int out : rates) {
            SCOPED_TRACE(testing::Message() << in << " -> " << out);
            // Rates above 48 kHz pass through a 2x/4x stage around a core at most 48 kHz wide.
            const int band = std::min({in, out, 48000});
            const std::vector<int16_t> y = ResampleTone(in, out, 0.3 * band, 10000);
            // Half a second in, half a second out (to within a batch per call).
            EXPECT_NEAR(static_cast<double>(y.size()), out / 2.0, out / 100.0 + 50);
            const double gainDb = 20 * std::log10(ToneAmplitude(y, static_cast<size_t>(out / 10), 0.3 * band, out) / 10000);
            EXPECT_NEAR(gainDb, 0.0, 1.0);
            if (out < in && UsesDownFir(in, out)) {
                // A tone the output cannot carry is removed, not folded back.
                const double probe = 0.25 * (in + out);
                const std::vector<int16_t> z = ResampleTone(in, out, probe, 10000);
                const double level = 20 * std::log10(Rms(z, static_cast<size_t>(out / 10)) * std::sqrt(2.0) / 10000 + 1e-9);
                // At least 35 dB down. The 3:4 table's own stopband lobe around
                // this probe is 33.2 dB deep (a float model of its AR2 and
                // polyphase taps gives the same figure as the fixed-point
                // filter, 32.7-33.7 dB between 6.8 and 7.05 kHz of 16 kHz
                // input): that table is held to its design, 33 dB.
                const bool threeToFour = 4 * out == 3 * in;
                EXPECT_LT(level, threeToFour ? -33.0 : -35.0) << "probe " << probe;
            }
        }
    }
}

}  // namespace

// The routine each rate pair runs, and the AR2 section's arithmetic.
TEST(SilkResampler, MainRoutinePerRatePairAndAr2) {
    const struct {
        int32_t in, out;
        SilkResamplerFn fn;
    } rows[] = {{16000, 16000, &SilkResampler_Copy},          {16000, 32000, &SilkResampler_Up2HQWrapper},
                {24000, 32000, &SilkResampler_IirFir},        {32000, 16000, &SilkResampler_DownFir},
                {48000, 16000, &SilkResampler_DownFir},       {44100, 8000, &SilkResampler_IirFir},
                {8000, 12000, &SilkResampler_IirFir}};
    for (const auto& r : rows) {
        SilkResamplerState s;
        ASSERT_EQ(SilkResampler_Init(&s, r.in, r.out), 0) << r.in << " " << r.out;
        EXPECT_EQ(s.main, r.fn) << r.in << " " << r.out;
    }
    // Copy hands the samples through.
    SilkResamplerState s;
    ASSERT_EQ(SilkResampler_Init(&s, 16000, 16000), 0);
    const int16_t in[4] = {1, -2, 300, -32768};
    int16_t out[4] = {};
    EXPECT_EQ(SilkResampler_Copy(&s, out, in, 4), 4);
    EXPECT_TRUE(std::equal(in, in + 4, out));
    // AR2 with zero coefficients is a plain Q8 shift; with c0 = 1 << 14 (a
    // quarter in Q16) the state carries a quarter of (y << 2) into the next
    // sample.
    int32_t state[2] = {0, 0}, y[3];
    const int16_t x[3] = {1, 0, 0};
    SilkResampler_Ar2(state, y, x, 3, 0, 0);
    EXPECT_EQ(y[0], 256);
    EXPECT_EQ(y[1], 0);
    state[0] = state[1] = 0;
    SilkResampler_Ar2(state, y, x, 3, 1 << 14, 0);
    EXPECT_EQ(y[0], 256);
    EXPECT_EQ(y[1], (256 * 4 * (1 << 14)) >> 16);
}

TEST(SilkResampler, LongRunsKeepTheExactCountPerCall) {
    // The interpolators step by the ratio rounded up; over a long stream that
    // must neither drop an output now and then (a call one short) nor drift:
    // every call whose input holds a whole number of output periods yields
    // exactly its share, and the total stays within one sample of the ideal.
    struct Case {
        int in, out, block;
    } cases[] = {{8000, 48000, 160},  {16000, 48000, 320}, {8000, 44100, 160}, {12000, 44100, 240},
                 {44100, 16000, 882}, {48000, 44100, 960}, {11025, 8000, 441}, {8000, 11025, 160},
                 {24000, 44100, 480}, {22050, 12000, 441}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
        SilkResamplerState s;
        ASSERT_EQ(SilkResampler_Init(&s, c.in, c.out), 0);
        std::vector<int16_t> in(static_cast<size_t>(c.block)), out(4096);
        int64_t total = 0, consumed = 0;
        int shortCalls = 0;
        for (int call = 0; call < 1500; ++call) {
            for (int i = 0; i < c.block; ++i)
                in[static_cast<size_t>(i)] = static_cast<int16_t>((call * 7 + i * 13) % 2000 - 1000);
            int32_t written = 0;
            ASSERT_EQ(SilkResampler_ProcessCount(&s, out.data(), in.data(), c.block, &written), 0);
            consumed += c.block;
            total += written;
            if ((int64_t{c.block} * c.out) % c.in == 0 && written != int64_t{c.block} * c.out / c.in) ++shortCalls;
        }
        EXPECT_EQ(shortCalls, 0);
        EXPECT_NEAR(static_cast<double>(total), static_cast<double>(consumed * c.out / c.in), 1.0);
    }
}
