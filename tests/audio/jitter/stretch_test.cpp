// Time stretching and concealment on prepared signals: accelerate removes a
// 50-sample period, pre-emptive expand inserts one at the right place, a
// concealment run keeps and cycles its lags and mutes, background-only
// requests are bounded, and a tonal frame does not become the noise model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "audio/jitter/jb_decision.h"
#include "audio/jitter/jb_expand.h"
#include "audio/jitter/jb_stretch.h"
#include "audio/jitter/jitter_buffer_instance.h"

namespace simpleWren {
namespace {

// Taking i modulo the period makes the rounded samples repeat exactly, so a cut of one whole
// period leaves no error of its own. The third harmonic gives the wave a shape beyond a plain
// sine; its peak stays below 1.4 times the amplitude.
std::vector<int16_t> Periodic(int period, int n, double amplitude) {
    std::vector<int16_t> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double p = 2 * M_PI * (i % period) / period;
        x[i] = static_cast<int16_t>(std::lround(amplitude * (std::sin(p) + 0.4 * std::sin(3 * p + 0.5))));
    }
    return x;
}

// Bundles an initialized output state with the master/slave record it needs. The state keeps a
// plain pointer to the record member, so an Output must stay where it was built: moving it would
// leave that pointer on the old object.
struct Output {
    explicit Output(int rate = 8000) {
        state = std::make_unique<JbOutputState>();
        EXPECT_EQ(JbOutput_Init(state.get(), rate), 0);
        state->masterSlave = &record;
    }
    std::unique_ptr<JbOutputState> state;
    JbMasterSlaveRecord record{};
};

TEST(JbStretch, AccelerateRemovesOnePitchPeriod) {
    Output o;
    const auto x = Periodic(50, 240, 8000);
    std::vector<int16_t> out(kJbStretchMaxOut);
    int count = 0;
    ASSERT_EQ(JbAccelerate_Run(o.state.get(), x.data(), 240, out.data(), &count, false), 0);
    EXPECT_EQ(o.state->mode, kJbModeAccelerated);
    // 240 samples less one period of 50.
    EXPECT_EQ(count, 190);
    for (int i = 0; i < count; ++i) ASSERT_NEAR(out[i], x[i], 2) << i;  // periodic: the seam is invisible
    EXPECT_EQ(o.state->stats.acceleratedSamples, 50u);

    // A quiet signal is shortened without needing correlation.
    Output q;
    std::mt19937 rng(1);
    std::vector<int16_t> hiss(240);
    // Values from -20 to 20 have no period to find, so only a shorter result is required, not a
    // particular length.
    for (auto& v : hiss) v = static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
    ASSERT_EQ(JbAccelerate_Run(q.state.get(), hiss.data(), 240, out.data(), &count, false), 0);
    EXPECT_EQ(q.state->mode, kJbModeAcceleratedQuiet);
    EXPECT_LT(count, 240);

    // Too little material passes through.
    Output s;
    // The code -1000 does not mean an empty result: the 200 samples are still handed on and
    // counted, so playback can continue with them.
    EXPECT_EQ(JbAccelerate_Run(s.state.get(), x.data(), 200, out.data(), &count, false), -1000);
    EXPECT_EQ(count, 200);
    EXPECT_EQ(s.state->mode, kJbModeAccelerateNotDone);
    // Without a master/slave record.
    s.state->masterSlave = nullptr;
    EXPECT_EQ(JbAccelerate_Run(s.state.get(), x.data(), 240, out.data(), &count, false), -1007);
}

TEST(JbStretch, PreemptiveExpandInsertsAPeriodAfterThePlayedPart) {
    Output o;
    const auto x = Periodic(60, 240, 8000);
    std::vector<int16_t> out(kJbStretchMaxOut);
    int count = 0;
    // Of the 240 samples 100 count as already played. One period of 60 is added, giving 300.
    ASSERT_EQ(JbPreemptiveExpand_Run(o.state.get(), x.data(), 240, 100, out.data(), &count, false), 0);
    EXPECT_EQ(o.state->mode, kJbModePreemptiveExpanded);
    EXPECT_EQ(count, 300);
    for (int i = 0; i < 120; ++i) ASSERT_EQ(out[i], x[i]) << i;  // untouched up to sample 120
    // The input repeats every 60 samples, so x[i % 60] also gives the expected value beyond the
    // end of the 240.
    for (int i = 120; i < 300; ++i) ASSERT_NEAR(out[i], x[i % 60], 2) << i;  // the signal goes on one period later
    // Played samples past the overlap: refused.
    Output p;
    // With 236 of 240 samples played, too little is left to join an inserted period to.
    EXPECT_EQ(JbPreemptiveExpand_Run(p.state.get(), x.data(), 240, 236, out.data(), &count, false), -1000);
    EXPECT_EQ(p.state->mode, kJbModePreemptiveNotDone);
}

TEST(JbExpand, ARunKeepsItsLagsCyclesThemAndMutes) {
    Output o;
    JbOutputState& st = *o.state;
    const auto x = Periodic(40, st.endPosition, 6000);
    std::copy(x.begin(), x.end(), st.history);
    std::vector<int16_t> out(kJbMaxVoiced + 64);
    std::vector<int> indices;
    int16_t firstLags[3] = {0, 0, 0};
    // One above full level in Q14, so the first run passes the comparison whatever its mute value
    // is.
    int previousMute = 16385;
    for (int run = 0; run < 7; ++run) {
        int length = 0;
        ASSERT_EQ(JbExpand_Run(&st, out.data(), &length, false), 0);
        // The first run analyses the history and sets the three lags. Later runs must reuse them,
        // or the concealed sound would change pitch halfway.
        if (run == 0) std::copy(st.expand.lags, st.expand.lags + 3, firstLags);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(st.expand.lags[k], firstLags[k]);
        indices.push_back(st.expand.lagIndex);
        // A run produces exactly one period of the lag it has chosen, so the caller cannot assume
        // a fixed length.
        EXPECT_EQ(length, st.expand.lags[st.expand.lagIndex]);
        EXPECT_LE(st.expand.mute, previousMute);
        previousMute = st.expand.mute;
    }
    // The index swings back and forth instead of jumping from 2 to 0.
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 1, 0, 1, 2}));
    // The main lag is the signal's period.
    EXPECT_EQ(firstLags[0], 40);
    EXPECT_LT(st.expand.mute, 16384);

    // Background-only requests are cut to 750 samples; Fill goes on to the length.
    int length = 1000;
    // The length is both request and result here: 1000 goes in and the shortened count comes back,
    // so a caller must read it again.
    ASSERT_EQ(JbExpand_Run(&st, out.data(), &length, true), 0);
    EXPECT_EQ(length, kJbBackgroundOnlyMax);
    std::vector<int16_t> filled(1000);
    EXPECT_EQ(JbExpand_Fill(&st, filled.data(), 1000), 1000);
    JbMasterSlaveRecord bad{};
    // A role outside the accepted ones is refused with the same code as a missing record.
    bad.role = 3;
    st.masterSlave = &bad;
    EXPECT_EQ(JbExpand_Run(&st, out.data(), &length, false), -1007);
}

TEST(JbExpand, BackgroundModelTakesNoiseButNotATone) {
    Output tone;
    for (int i = 0; i < tone.state->endPosition; ++i)
        tone.state->history[i] = static_cast<int16_t>(std::lround(300 * std::sin(2 * M_PI * i / 37.0)));
    // The tone has a mean square of 300 * 300 / 2 = 45000, close to the 40000 of the noise further
    // down, so its level cannot be what keeps it out of the model.
    JbBackgroundNoise_Update(tone.state.get());
    EXPECT_EQ(tone.state->noise.initialized, 0);

    Output noise;
    std::mt19937 rng(4);
    std::normal_distribution<double> g(0, 200);
    for (int i = 0; i < noise.state->endPosition; ++i) noise.state->history[i] = static_cast<int16_t>(std::lround(g(rng)));
    JbBackgroundNoise_Update(noise.state.get());
    EXPECT_EQ(noise.state->noise.initialized, 1);
    // Noise with deviation 200 has a mean square of 40000; the model has to come within a fifth of
    // that.
    EXPECT_NEAR(noise.state->noise.energy, 40000, 8000);
    // A loud frame above the tracker does not replace the model.
    const int32_t energy = noise.state->noise.energy;
    // Thirty times the amplitude is 900 times the energy, far above what the model holds.
    for (int i = 0; i < noise.state->endPosition; ++i) noise.state->history[i] = static_cast<int16_t>(std::lround(g(rng) * 30));
    JbBackgroundNoise_Update(noise.state.get());
    EXPECT_EQ(noise.state->noise.energy, energy);
    // The tracker moves up although the model stays, so a lasting rise in level can be followed.
    EXPECT_GT(noise.state->noise.minTracker, energy);
}

TEST(JbStretch, NormalPlayAfterAFadeStartsFromSilenceAndRisesToFullLevel) {
    for (int rate : {8000, 16000, 48000}) {
        Output o(rate);
        JbOutputState& st = *o.state;
        const int m = st.rateMultiple;
        st.mode = kJbModeFadeToBackground;
        std::vector<int16_t> loud(static_cast<size_t>(400 * m), 10000);
        std::vector<int16_t> out(kJbStretchMaxOut);
        int count = 0;
        ASSERT_EQ(JbNormal_Play(&st, loud.data(), static_cast<int>(loud.size()), out.data(), &count), 400 * m);
        // The fade starts from the background, so the first sample has to be below 2 % of the
        // input's 10000.
        EXPECT_LT(std::abs(out[0]), 200) << rate;
        // The rise takes 256 samples at 8 kHz and scales with the rate; 8 more per multiple leave
        // a margin before full level is required.
        EXPECT_EQ(out[256 * m + 8 * m], 10000) << rate;
        EXPECT_EQ(st.mode, kJbModeNormal);
        // Rounding may make a sample dip slightly, so a drop of up to 2 is accepted.
        for (int i = 1; i < 256 * m; ++i) ASSERT_GE(out[i] + 2, out[i - 1]) << rate << " " << i;  // rising
    }
}

// Normal play after a concealment or a fade borrows one concealment period
// to fade from; it is not a concealment, so the statistics do not count it.
TEST(JbStretch, NormalPlayCountsNoConcealmentForItsBorrowedPeriod) {
    for (const int mode : {kJbModeExpand, kJbModeFadeToBackground}) {
        Output o;
        JbOutputState& st = *o.state;
        const auto x = Periodic(40, st.endPosition, 6000);
        std::copy(x.begin(), x.end(), st.history);
        // Setting the mode directly puts the state where a concealment or fade would have left it,
        // without running one and raising the counters.
        st.mode = static_cast<int16_t>(mode);
        const JbOutputStats before = st.stats;
        std::vector<int16_t> decoded(160, 3000), out(kJbStretchMaxOut);
        int count = 0;
        ASSERT_EQ(JbNormal_Play(&st, decoded.data(), 160, out.data(), &count), 160);
        EXPECT_EQ(st.stats.concealedSamples, before.concealedSamples) << mode;
        EXPECT_EQ(st.stats.concealedVoiceSamples, before.concealedVoiceSamples) << mode;
        EXPECT_EQ(st.stats.concealedNoiseSamples, before.concealedNoiseSamples) << mode;
    }
}

// The ramps of the concealment, with values worked out by hand from their
// Q14 / Q6 definitions.
TEST(JitterBufferExpand, RampsFollowTheirFixedPointDefinitions) {
    {
        const int16_t a[] = {16384, 16384, 16384, 1000};
        const int16_t b[] = {0, 0, 0, -1000};
        int16_t out[4];
        int16_t f = 16384;
        // The output is a * f + b * (1 - f), with f used first and then lowered by the step. Three
        // steps of 4096 take f from 16384 to 4096, which is handed back so that the next call can
        // continue.
        JbExpand_CrossFade(out, a, b, &f, 4096, 3);
        EXPECT_EQ(out[0], 16384);
        EXPECT_EQ(out[1], 12288);
        EXPECT_EQ(out[2], 8192);
        EXPECT_EQ(f, 4096);
        f = 8192;
        // Equal weights on 1000 and -1000 cancel, and a step of 0 leaves f alone.
        JbExpand_CrossFade(out + 3, a + 3, b + 3, &f, 0, 1);
        EXPECT_EQ(out[3], 0);
    }
    {
        const int16_t in[] = {10000, 10000, 10000};
        int16_t out[3];
        int16_t f = 16384;
        // The step has 6 more fraction bits than f, so -6400 is -100 per sample. The second output
        // is 10000 * 16284 / 16384 = 9938.96, rounded to 9939.
        JbExpand_MuteRamp(in, &f, out, -6400, 3);
        EXPECT_EQ(out[0], 10000);
        EXPECT_EQ(out[1], 9939);  // f 16284
        EXPECT_EQ(out[2], 9878);  // f 16184
        EXPECT_EQ(f, 16084);
        f = 16384;
        JbExpand_MuteRamp(in, &f, out, 100, 1);
        EXPECT_EQ(f, 16384) << "never above 1.0";
        f = 10;
        JbExpand_MuteRamp(in, &f, out, -100000, 1);
        EXPECT_EQ(f, 0) << "never below 0";
    }
    {
        int16_t x[] = {16384, 16384, 16384, 16384};
        // 65536 / 64 lowers the gain by 1024 per sample, and the first sample is still at full
        // gain.
        JbExpand_FadeOut(x, 65536, 4);
        EXPECT_EQ(x[0], 16384);
        EXPECT_EQ(x[1], 15360);
        EXPECT_EQ(x[2], 14336);
        EXPECT_EQ(x[3], 13312);
        int16_t y[] = {20000, 20000};
        // The step is 16384.5 in Q14, just over full gain, so the second sample must be exactly 0
        // and not change sign.
        JbExpand_FadeOut(y, 16384 * 64 + 32, 2);
        EXPECT_EQ(y[1], 0);
    }
}

// A 500 Hz tone stays a 500 Hz tone at 4 kHz (period of 8 samples) at every
// rate multiple; other multiples are refused.
TEST(JitterBufferExpand, DownsampleKeepsA500HzToneAt4kHz) {
    for (int m : {1, 2, 4, 6}) {
        const int rate = 8000 * m;
        // Going from 8000 * m down to 4000 Hz takes one sample in 2 * m.
        const int d = m == 1 ? 2 : m == 2 ? 4 : m == 4 ? 8 : 12;
        std::vector<int16_t> in(static_cast<size_t>(124 * d + 64));
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 500.0 * static_cast<double>(i) / rate)));
        int16_t low[124];
        // The input pointer marks the end of the signal and the samples are read from before it;
        // the extra 64 leave room for the filter's reach.
        ASSERT_EQ(JbExpand_Downsample(in.data() + in.size(), m, low, 124), 0) << m;
        double same = 0, half = 0, energy = 0;
        for (int i = 16; i + 8 < 124; ++i) {
            // At 4 kHz a 500 Hz period is 8 samples, so a shift of 8 matches the signal and a
            // shift of 4 inverts it. Dividing by the energy makes the result independent of the
            // filter's gain.
            same += low[i] * low[i + 8];
            half += low[i] * low[i + 4];
            energy += low[i] * low[i];
        }
        EXPECT_GT(energy, 0) << m;
        EXPECT_GT(same / energy, 0.95) << m;
        EXPECT_LT(half / energy, -0.95) << m;
    }
    int16_t low[4];
    const int16_t in[64] = {};
    EXPECT_EQ(JbExpand_Downsample(in + 64, 3, low, 4), -1);
    EXPECT_EQ(JbExpand_Downsample(nullptr, 1, low, 4), -1);
}

}  // namespace
}  // namespace simpleWren
