// The encoder's stages one by one, against the known answers of their
// design and outside models: voice activity, input filters, float routines,
// pitch, noise shaping, prefilter, Burg and NLSF conversion (a Python model of
// the line spectral frequencies), the NLSF and gain quantisers, LTP scaling,
// the quantiser's decision rule and the control's SNR table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_param_writer.h"
#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_nlsf.h"
#include "audio/silk/silk_nsq_internal.h"
#include "audio/silk/silk_tables.h"
#include "tests/support/python.h"

namespace {

std::unique_ptr<SilkEncoderState> StateAt(int rateKhz, int complexity) {
    auto s = std::make_unique<SilkEncoderState>();
    SilkEncoder_InitDefaults(s.get());
    SilkEncoder_SetInternalRate(s.get(), rateKhz);
    SilkEncoder_SetupComplexity(s.get(), complexity);
    return s;
}

TEST(SilkVad, SigmoidRowsAndDigitalSilence) {
    EXPECT_EQ(SilkSigmoidQ15(0), 16384);
    EXPECT_EQ(SilkSigmoidQ15(-1), 16147);
    EXPECT_EQ(SilkSigmoidQ15(-128), 589);
    EXPECT_EQ(SilkSigmoidQ15(192), 32767);
    EXPECT_EQ(SilkSigmoidQ15(-192), 0);
    SilkVadState v;
    SilkVad_Init(&v);
    EXPECT_EQ(v.inverseNoiseLevel[0], 429496);
    EXPECT_EQ(v.inverseNoiseLevel[3], 1789569);
    const std::vector<int16_t> silence(320, 0);
    int32_t activity = -1, snr = 0, quality[4], tilt = 0;
    SilkVad_GetSpeechActivity(&v, &activity, &snr, quality, &tilt, silence.data(), 320);
    EXPECT_EQ(activity, 2);
}

TEST(SilkVad, ToneBurstIsSpeechAfterSilence) {
    SilkVadState v;
    SilkVad_Init(&v);
    std::vector<int16_t> frame(320);
    int32_t activity = 0, snr = 0, quality[4], tilt = 0;
    for (int f = 0; f < 20; ++f) {
        std::fill(frame.begin(), frame.end(), int16_t{0});
        SilkVad_GetSpeechActivity(&v, &activity, &snr, quality, &tilt, frame.data(), 320);
    }
    for (int i = 0; i < 320; ++i) frame[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    SilkVad_GetSpeechActivity(&v, &activity, &snr, quality, &tilt, frame.data(), 320);
    EXPECT_GT(activity, 200);
}

// The noise tracker's update, written out in 64-bit arithmetic: the
// coefficient by how the biased energy compares with the level (128 above
// eight times it, 1,024 below it, else from the ratio), never under the
// start-up minimum 32,767 / (frameCount / 16 + 1) (none after 1,000 frames).
TEST(SilkVad, NoiseLevelUpdateRows) {
    struct Row {
        int32_t frameCount, energy, level;
    };
    const Row rows[] = {
        {15, 0, 5000},           // first frames: half of the new value taken
        {40, 60000, 5000},       // minimum 32,767 / 3 beats the coefficient
        {1000, 900000, 5000},    // loud: 128 / 65,536 of the way only
        {1000, 20, 5000},        // quiet: 1,024
        {1000, 20000, 5000},     // between: from the energy ratio
        {2000, INT32_MAX, 5000}  // the bias overflows: 0x7FFFFFFF
    };
    for (const Row& row : rows) {
        SilkVadState v;
        SilkVad_Init(&v);
        v.frameCount = row.frameCount;
        for (int b = 0; b < 4; ++b) {
            v.noiseLevel[b] = row.level;
            v.inverseNoiseLevel[b] = INT32_MAX / row.level;
        }
        const int32_t energy[4] = {row.energy, row.energy, row.energy, row.energy};
        SilkVad_UpdateNoiseLevels(energy, &v);
        for (int b = 0; b < 4; ++b) {
            const int64_t biased = static_cast<int64_t>(row.energy) + v.noiseBias[b];
            const int64_t e = biased > INT32_MAX ? INT32_MAX : biased;
            const int64_t inv = INT32_MAX / e;
            int64_t coef;
            if (e > 8LL * row.level) {
                coef = 128;
            } else if (e < row.level) {
                coef = 1024;
            } else {
                coef = (((inv * row.level) >> 16) * 2048) >> 16;
            }
            const int64_t minCoef = row.frameCount < 1000 ? 32767 / ((row.frameCount >> 4) + 1) : 0;
            coef = std::max(coef, minCoef);
            const int64_t oldInv = INT32_MAX / row.level;
            const int64_t newInv = oldInv + (((inv - oldInv) * coef) >> 16);
            EXPECT_EQ(v.inverseNoiseLevel[b], newInv) << row.frameCount << " " << row.energy << " " << b;
            EXPECT_EQ(v.noiseLevel[b], std::min<int64_t>(INT32_MAX / newInv, 0xFFFFFF));
        }
        EXPECT_EQ(v.frameCount, row.frameCount + 1);
    }
}

// The band split: a constant goes to the low half and a signal at half the
// rate to the high half, each at its own level once the all-passes settle;
// the log approximation stays within 1.5 of 128 log2(x).
TEST(SilkVad, BandSplitAndLogApproximation) {
    for (const bool alternating : {false, true}) {
        int32_t state[2] = {};
        std::vector<int16_t> in(320), low(160), high(160);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(alternating && i % 2 ? -4000 : 4000);
        SilkVad_SplitBands(in.data(), state, low.data(), high.data(), 320);
        for (size_t i = 100; i < 160; ++i) {
            // (the high half is the odd branch less the even one: -4,000 here)
            EXPECT_NEAR(alternating ? -high[i] : low[i], 4000, 2) << alternating << " " << i;
            EXPECT_NEAR(alternating ? low[i] : high[i], 0, 2) << alternating << " " << i;
        }
    }
    EXPECT_EQ(SilkFix_Lin2Log(0), -128);
    for (const int32_t x : {1, 2, 3, 5, 100, 255, 256, 1000, 65535, 1 << 20, 123456789, INT32_MAX}) {
        EXPECT_NEAR(SilkFix_Lin2Log(x), 128 * std::log2(static_cast<double>(x)), 1.5) << x;
    }
}

TEST(SilkInputFilters, TransitionRowsInterpolate) {
    int32_t b[3], a[2];
    // Fade-out count 64: row 2 exactly.
    SilkEncoder_InterpolateTransitionCoef(b, a, 64 >> 5, (64 & 31) * 2048);
    EXPECT_EQ(b[0], 170987846);
    EXPECT_EQ(b[1], 341967853);
    EXPECT_EQ(a[0], 306733530);
    EXPECT_EQ(a[1], 116694253);
    // Fade-in count 255: row 0 plus 1/64 of the step to row 1.
    SilkEncoder_InterpolateTransitionCoef(b, a, 0, 1024);
    EXPECT_EQ(b[0], 250128055);
    EXPECT_EQ(b[1], 500255882);
    EXPECT_EQ(b[2], 250128055);
    EXPECT_EQ(a[0], 504903953);
    EXPECT_EQ(a[1], 238757966);
    SilkEncoder_InterpolateTransitionCoef(b, a, 7, 5000);
    EXPECT_EQ(b[0], 89306658);
    EXPECT_EQ(a[1], 57401098);
}

// The transition filter picks its row and fraction from the frame count: a
// fade-out moves one row per 32 frames and stays at row 4 from frame 128, a
// fade-in moves back over 256 frames and stays at row 0; the count advances
// only while it moves. Count 0 passes the frame through.
TEST(SilkInputFilters, TransitionCountChoosesTheRow) {
    struct Row {
        int up, count, row, fraction, nextCount;
    };
    const Row rows[] = {
        {0, 1, 0, 2048, 2},     {0, 64, 2, 0, 65},   {0, 127, 3, 31 * 2048, 128},
        {0, 128, 4, 0, 128},    {0, 300, 4, 0, 300}, {1, 1, 3, 64512, 2},
        {1, 255, 0, 1024, 256}, {1, 256, 0, 0, 256}, {1, 128, 2, 0, 129},
    };
    std::vector<int16_t> in(320);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(9000 * std::sin(0.9 * static_cast<double>(i)));
    for (const Row& row : rows) {
        auto s = StateAt(16, 1);
        s->transitionUp = row.up;
        s->transitionCount = row.count;
        s->transitionState[0] = 1234;
        s->transitionState[1] = -567;
        std::vector<int16_t> out(320), expected(320);
        SilkEncoder_BandwidthTransitionFilter(s.get(), out.data(), in.data(), 320);
        int32_t b[3], a[2], state[2] = {1234, -567};
        SilkEncoder_InterpolateTransitionCoef(b, a, row.row, row.fraction);
        SilkBiquadQ28(in.data(), b, a, state, expected.data(), 320);
        EXPECT_EQ(out, expected) << row.up << " " << row.count;
        EXPECT_EQ(s->transitionCount, row.nextCount) << row.up << " " << row.count;
    }
    auto off = StateAt(16, 1);
    std::vector<int16_t> out(320);
    SilkEncoder_BandwidthTransitionFilter(off.get(), out.data(), in.data(), 320);
    EXPECT_EQ(out, in);
}

TEST(SilkInputFilters, FullScaleSquareWaveSaturatesWithoutWrapping) {
    int32_t b[3], a[2];
    SilkEncoder_InterpolateTransitionCoef(b, a, 0, 0);
    std::vector<int16_t> in(400), out(400);
    for (int i = 0; i < 400; ++i) in[i] = (i / 40) % 2 == 0 ? 32767 : -32768;
    int32_t state[2] = {0, 0};
    SilkBiquadQ28(in.data(), b, a, state, out.data(), 400);
    int top = 0, bottom = 0;
    for (int i = 0; i < 400; ++i) {
        if (out[i] == 32767) ++top;
        if (out[i] == -32768) ++bottom;
        // Settled halves of each period keep the input's sign.
        if (i % 40 >= 20) {
            EXPECT_EQ(out[i] > 0, in[i] > 0) << i;
        }
    }
    EXPECT_GT(top, 0);
    EXPECT_GT(bottom, 0);
}

// A voiced talker at 100 Hz (lag 160 at 16 kHz) with band quality 0.5: the
// target log2 cutoff is log2(100) - 0.25 (log2(100) - 6.321928) + 0.05, the
// first smoother climbs at most 0.4 x 0.1 a frame toward it, and the cutoff
// follows through the second smoother to just under 100 Hz. Without speech
// activity the estimate does not move.
TEST(SilkInputFilters, VoicedTalkerDrawsTheCutoffTowardItsPitch) {
    for (const float activity : {1.0f, 0.0f}) {
        auto s = StateAt(16, 1);
        s->prevSignalType = 0;
        s->prevPitchLag = 160;
        s->speechActivity = activity;
        SilkEncoderFrameControl c{};
        c.bandQuality[0] = 0.5f;
        std::vector<int16_t> in(320, 0), out(320);
        const float start = s->cutoffSmooth1;
        SilkEncoder_HighPassVariableCutoff(s.get(), &c, out.data(), in.data());
        EXPECT_NEAR(s->cutoffSmooth1 - start, 0.04f * activity, 1e-5f);
        for (int f = 0; f < 600; ++f) SilkEncoder_HighPassVariableCutoff(s.get(), &c, out.data(), in.data());
        const double target = std::log2(100.0) - 0.25 * (std::log2(100.0) - 6.321928) + 0.05;
        if (activity > 0) {
            EXPECT_NEAR(s->cutoffSmooth1, target, 1e-3);
            EXPECT_NEAR(c.highPassCutoffHz, std::exp2(target), 1.0);
        } else {
            EXPECT_FLOAT_EQ(s->cutoffSmooth1, start);
            EXPECT_FLOAT_EQ(c.highPassCutoffHz, 80.0f);
        }
    }
}

TEST(SilkInputFilters, UnvoicedStartUpKeepsTheHighPassAtItsFloor) {
    auto s = StateAt(16, 1);
    SilkEncoderFrameControl c{};
    std::vector<int16_t> in(320, 1000), out(320);
    for (int f = 0; f < 5; ++f) SilkEncoder_HighPassVariableCutoff(s.get(), &c, out.data(), in.data());
    EXPECT_FLOAT_EQ(c.highPassCutoffHz, 80.0f);
    // A constant input is removed.
    EXPECT_LT(std::abs(out[319]), 50);
}

TEST(SilkFloatRoutines, WindowsAutocorrelationAndFilterEdges) {
    const std::vector<float> ones(8, 1.0f);
    float rise[8], fall[8];
    SilkFlp_SineWindow(rise, ones.data(), 1, 8);
    SilkFlp_SineWindow(fall, ones.data(), 2, 8);
    for (int i = 1; i < 8; ++i) {
        EXPECT_GT(rise[i], rise[i - 1]);
        EXPECT_LT(fall[i], fall[i - 1]);
    }
    EXPECT_NEAR(rise[7], fall[0], 0.05f);
    EXPECT_NEAR(rise[0], fall[7], 0.05f);
    // The recursion with c = 2 - f^2 = 2 cos(t) runs through
    // (f / sin t) sin(k t) (rising) or cos(k t) (falling), f = pi / (length
    // + 1): odd samples take the value k = (n + 1) / 2, even ones the mean of
    // k = n / 2 and n / 2 + 1.
    for (const int length : {8, 16, 40}) {
        const double f0 = M_PI / (length + 1);
        const double t = std::acos(1 - f0 * f0 / 2);
        const double a = f0 / std::sin(t);
        std::vector<float> in(static_cast<size_t>(length), 1.0f), up(in.size()), down(in.size());
        SilkFlp_SineWindow(up.data(), in.data(), 1, length);
        SilkFlp_SineWindow(down.data(), in.data(), 2, length);
        for (int n = 0; n < length; ++n) {
            const int k = n / 2;
            const double s = a * (n % 2 ? std::sin((k + 1) * t) : 0.5 * (std::sin(k * t) + std::sin((k + 1) * t)));
            const double c = n % 2 ? std::cos((k + 1) * t) : 0.5 * (std::cos(k * t) + std::cos((k + 1) * t));
            EXPECT_NEAR(up[static_cast<size_t>(n)], s, 1e-4) << length << " " << n;
            EXPECT_NEAR(down[static_cast<size_t>(n)], c, 1e-4) << length << " " << n;
        }
    }

    const float x[4] = {1, 2, 3, 4};
    float r[10];
    std::fill(r, r + 10, -7.0f);
    SilkFlp_Autocorrelation(r, x, 4, 10);
    EXPECT_FLOAT_EQ(r[0], 30.0f);
    EXPECT_FLOAT_EQ(r[3], 4.0f);
    for (int k = 4; k < 10; ++k) EXPECT_FLOAT_EQ(r[k], -7.0f);

    float out[20];
    std::fill(out, out + 20, 5.0f);
    const float coef[7] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    float in[20];
    std::fill(in, in + 20, 1.0f);
    SilkFlp_AnalysisFilter(out, coef, in, 20, 7);
    for (float v : out) EXPECT_FLOAT_EQ(v, 5.0f);
}

TEST(SilkPitch, PulseTrainAtTwoHundredHertzHasLagEighty) {
    std::vector<float> residual(640, 0.0f);
    for (int i = 0; i < 640; i += 80) residual[i] = 8000.0f;
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 30.0f);
    for (float& v : residual) v += n(rng);
    int32_t lags[4], lagIndex = 0, contour = 0;
    float correlation = 0;
    EXPECT_EQ(0,
              SilkPitch_EstimateCore(residual.data(), lags, &lagIndex, &contour, &correlation, 0, 0.7f, 0.3f, 16, 2));
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(lags[k], 80, 2) << k;
    EXPECT_GT(correlation, 0.8f);

    for (float& v : residual) v = n(rng) * 100.0f;
    EXPECT_EQ(1,
              SilkPitch_EstimateCore(residual.data(), lags, &lagIndex, &contour, &correlation, 0, 0.7f, 0.3f, 16, 2));
    EXPECT_EQ(correlation, 0.0f);
    EXPECT_EQ(lags[0], 0);
}

// Pulse trains whose period glides across the 40 ms: at 8 kHz complexity 0
// searches only the first three stage-2 contours, complexities 1 and 2 all
// eleven (a glide picks one beyond the third).
TEST(SilkPitch, EightKilohertzContoursFollowTheComplexity) {
    auto glide = [](int length, double from, double to) {
        std::vector<float> residual(static_cast<size_t>(length), 0.0f);
        double t = 0;
        while (t < length) {
            residual[static_cast<size_t>(t)] = 8000.0f;
            t += from + (to - from) * t / length;
        }
        return residual;
    };
    int beyondThird = 0;
    for (const auto& [from, to] : {std::pair{40.0, 60.0}, {60.0, 40.0}, {50.0, 70.0}, {70.0, 50.0}}) {
        const auto residual = glide(320, from, to);
        for (int complexity = 0; complexity <= 2; ++complexity) {
            int32_t lags[4], lagIndex = 0, contour = 0;
            float correlation = 0;
            ASSERT_EQ(0, SilkPitch_EstimateCore(residual.data(), lags, &lagIndex, &contour, &correlation, 0, 0.5f, 0.2f,
                                                8, complexity))
                << from << " " << to << " " << complexity;
            if (complexity == 0) {
                EXPECT_LT(contour, 3) << from << " " << to;
            } else if (contour >= 3) {
                ++beyondThird;
            }
        }
    }
    EXPECT_GT(beyondThird, 0);
}

TEST(SilkPitch, SortDescendingKeepsTheLargestInOrder) {
    struct Case {
        std::vector<float> values;
        int keep;
        std::vector<float> kept;
        std::vector<int32_t> positions;
    };
    const Case cases[] = {
        {{3, 1, 4, 1, 5, 9, 2, 6}, 4, {9, 6, 5, 4}, {5, 7, 4, 2}},
        // Equal values keep their order; a later equal one does not displace the smallest kept.
        {{2, 5, 2, 5, 1}, 3, {5, 5, 2}, {1, 3, 0}},
        {{-1, -3, -2}, 3, {-1, -2, -3}, {0, 2, 1}},
        {{7}, 1, {7}, {0}},
    };
    for (const Case& c : cases) {
        std::vector<float> v = c.values;
        std::vector<int32_t> idx(v.size(), -1);
        SilkPitch_SortDescending(v.data(), idx.data(), static_cast<int>(v.size()), c.keep);
        for (int i = 0; i < c.keep; ++i) {
            EXPECT_EQ(v[i], c.kept[i]) << "keep " << c.keep << " place " << i;
            EXPECT_EQ(idx[i], c.positions[i]) << "keep " << c.keep << " place " << i;
        }
    }
}

// Two unit impulses at 16 kHz: one inside subframe 1's target (sample 410 of
// the 40 ms frame; the targets are the last 20 ms, 80 samples each from 320)
// and one 103 samples before it (sample 307). Subframe 1 then correlates 1 at
// lag 103 only and every one of its bases holds the earlier impulse (energy
// 1 + 0.001); subframe 2's bases (lags near 100 back from 480..559) hold the
// later one, subframe 0's hold the earlier one for lags 13..92 only, and
// subframe 3's none. Only subframe 1's target holds an impulse.
TEST(SilkPitch, StageThreeGathersEachContoursFiveLags) {
    std::vector<float> frame(640, 0.0f);
    frame[410] = 1.0f;
    frame[307] = 1.0f;
    const int start = 100;
    for (int complexity = 0; complexity <= 2; ++complexity) {
        const int first = complexity == 0 ? 9 : (complexity == 1 ? 5 : 0);
        const int last = first + (complexity == 0 ? 16 : (complexity == 1 ? 24 : 34));
        double cross[4][kSilkPitchStage3Contours][5];
        double energy[4][kSilkPitchStage3Contours][5];
        for (auto& k : cross)
            for (auto& j : k)
                for (double& v : j) v = -7.0;
        for (auto& k : energy)
            for (auto& j : k)
                for (double& v : j) v = -7.0;
        SilkPitch_Stage3Correlations(cross, frame.data(), start, 16, complexity);
        SilkPitch_Stage3Energies(energy, frame.data(), start, 16, complexity);
        for (int k = 0; k < 4; ++k) {
            for (int j = 0; j < kSilkPitchStage3Contours; ++j) {
                for (int i = 0; i < 5; ++i) {
                    const std::string where = "complexity " + std::to_string(complexity) + " subframe " +
                                              std::to_string(k) + " contour " + std::to_string(j) + " lag " +
                                              std::to_string(i);
                    if (j < first || j >= last) {
                        EXPECT_EQ(cross[k][j][i], -7.0) << where;
                        EXPECT_EQ(energy[k][j][i], -7.0) << where;
                        continue;
                    }
                    const int lag = start + i + kSilkContour[k][j];
                    EXPECT_EQ(cross[k][j][i], k == 1 && lag == 103 ? 1.0 : 0.0) << where;
                    const bool holds = k == 1 || k == 2 || (k == 0 && lag >= 13 && lag <= 92);
                    EXPECT_DOUBLE_EQ(energy[k][j][i], holds ? 1.001 : 0.001) << where;
                }
            }
        }
    }
}

TEST(SilkShaping, SilentUnvoicedFrameAndCodingQualityAtEighteenDecibels) {
    auto s = StateAt(16, 1);
    s->bitrateSnrDb = 18.0f;
    SilkEncoderFrameControl c{};
    c.signalType = 1;
    std::vector<float> residual(640, 0.0f);
    SilkShape_Analyse(s.get(), &c, residual.data(), s->analysisBuf + s->frameLength);
    EXPECT_NEAR(c.codingQuality, 0.5f, 1e-6f);
    EXPECT_NEAR(c.sparseness, 1.0f / (1.0f + std::exp(2.0f)), 1e-5f);
    EXPECT_EQ(c.offsetType, 1);
    for (int k = 0; k < 4; ++k) EXPECT_GT(c.gain[k], 1.5f);
}

// The warped-filter limiter: filters already inside +-3.999 only become
// monic with their gain (1 - w^2) / (1 + w c0), written out here; filters
// beyond it are bandwidth-expanded until they fit.
TEST(SilkShaping, LimiterMakesMonicAndExpandsOnlyWhenNeeded) {
    const float w = 0.25f;
    float syn[4] = {0.5f, -0.3f, 0.2f, 0.1f}, ana[4] = {0.4f, -0.2f, 0.1f, 0.05f};
    float expectSyn[4], expectAna[4];
    std::copy(syn, syn + 4, expectSyn);
    std::copy(ana, ana + 4, expectAna);
    for (int i = 3; i > 0; --i) {
        expectSyn[i - 1] -= w * expectSyn[i];
        expectAna[i - 1] -= w * expectAna[i];
    }
    const float gSyn = (1 - w * w) / (1 + w * expectSyn[0]), gAna = (1 - w * w) / (1 + w * expectAna[0]);
    SilkShape_LimitWarpedCoefs(syn, ana, w, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(syn[i], expectSyn[i] * gSyn) << i;
        EXPECT_FLOAT_EQ(ana[i], expectAna[i] * gAna) << i;
    }

    float bigSyn[8] = {6.0f, -5.0f, 3.0f, -1.0f, 0.5f, 0.2f, 0.1f, 0.05f}, bigAna[8] = {};
    std::copy(bigSyn, bigSyn + 8, bigAna);
    SilkShape_LimitWarpedCoefs(bigSyn, bigAna, 0.0f, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_LE(std::fabs(bigSyn[i]), 3.999f) << i;
        EXPECT_LE(std::fabs(bigAna[i]), 3.999f) << i;
    }
    EXPECT_GT(std::fabs(bigSyn[0]), 3.0f);  // expanded, not flattened
}

TEST(SilkShaping, LevinsonAndStepDownAgree) {
    // An order-4 predictor from known reflections; Levinson on its
    // autocorrelation gives it back and the step-down finds its gain.
    const float reflection[4] = {0.5f, -0.3f, 0.2f, -0.1f};
    float pred[4] = {};
    SilkFlp_ReflectionToPrediction(pred, reflection, 4);
    // Autocorrelation of the predictor's impulse response (long enough).
    std::vector<double> h(4000, 0.0);
    h[0] = 1;
    for (size_t n = 1; n < h.size(); ++n)
        for (int k = 0; k < 4 && k < static_cast<int>(n); ++k) h[n] += pred[k] * h[n - 1 - k];
    float r[5];
    for (int lag = 0; lag <= 4; ++lag) {
        double acc = 0;
        for (size_t n = 0; n + lag < h.size(); ++n) acc += h[n] * h[n + lag];
        r[lag] = static_cast<float>(acc);
    }
    float coef[4] = {};
    SilkShape_Levinson(coef, r, 4);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(coef[i], pred[i], 1e-3f) << i;
    float invGain = 0;
    EXPECT_EQ(0, SilkShape_InversePredictionGain(&invGain, coef, 4));
    EXPECT_NEAR(invGain, (1 - 0.25) * (1 - 0.09) * (1 - 0.04) * (1 - 0.01), 1e-3);
    float unstable[2] = {1.5f, -0.2f};
    unstable[1] = 1.0f;
    EXPECT_EQ(1, SilkShape_InversePredictionGain(&invGain, unstable, 2));
}

TEST(SilkEncoderSteps, VadRunWarpedGainAndWarpedAnalysis) {
    // The frame's detector run: digital silence gives activity 2/256 (the
    // sigmoid of -128, halved), so the frame counts as no speech for DTX.
    auto s = StateAt(16, 1);
    SilkEncoderFrameControl c{};
    const std::vector<int16_t> silence(320, 0);
    SilkEncoder_RunVad(s.get(), &c, silence.data());
    EXPECT_FLOAT_EQ(s->speechActivity, 2.0f / 256.0f);
    EXPECT_LT(s->speechActivity, 0.1f);
    for (float q : c.bandQuality) EXPECT_GE(q, 0.0f);

    // Warped gain, by hand: coef {0.5, 0.25}, w = 0.1: D = 0.25, then
    // D = -0.1 * 0.25 + 0.5 = 0.475; gain 1 / 1.0475. No warping: 1.
    const float coef2[2] = {0.5f, 0.25f};
    EXPECT_NEAR(SilkShape_WarpedGain(coef2, 0.1f, 2), 1.0 / 1.0475, 1e-6);
    EXPECT_FLOAT_EQ(SilkShape_WarpedGain(coef2, 0.0f, 2), 1.0f);

    // Unwarped, the analysis is the plain predictor x[n] - sum c[k-1] x[n-k]
    // from zero states; its states carry into the next call.
    const float coef4[4] = {0.9f, -0.4f, 0.2f, -0.1f};
    const float x[8] = {1.0f, -2.0f, 3.0f, 0.5f, -1.5f, 2.5f, 0.0f, 1.0f};
    float st[17] = {}, warped[8];
    SilkPrefilter_WarpedAnalysis(st, warped, coef4, x, 0.0f, 5, 4);
    SilkPrefilter_WarpedAnalysis(st, warped + 5, coef4, x + 5, 0.0f, 3, 4);
    for (int n = 0; n < 8; ++n) {
        double pred = 0;
        for (int k = 1; k <= 4 && n - k >= 0; ++k) pred += coef4[k - 1] * x[n - k];
        EXPECT_NEAR(warped[n], x[n] - pred, 1e-5) << n;
    }
}

// The lag of the harmonic term: a voiced frame's own lags; an unvoiced frame
// right after a voiced one keeps the last lag (its harmonic gain still
// shapes), a second unvoiced frame has none (its harmonic gain changes
// nothing).
TEST(SilkPrefilter, UnvoicedFramesKeepTheLastLagOnce) {
    auto run = [](float harmonicGain, int frames, float* last) {
        auto s = StateAt(16, 0);
        std::vector<float> frame(320), out(320);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = 1000.0f * std::sin(0.21f * static_cast<float>(i));
        for (int f = 0; f < frames; ++f) {
            SilkEncoderFrameControl c{};
            c.signalType = f == 0 ? 0 : 1;
            for (int k = 0; k < 4; ++k) {
                c.pitchLag[k] = f == 0 ? 90 + k : 0;
                c.prefilterGain[k] = 1.0f;
                c.harmonicShapeGain[k] = f == 0 ? 0.0f : harmonicGain;
            }
            SilkPrefilter_Run(s.get(), &c, out.data(), frame.data());
            EXPECT_EQ(s->prefilter.prevLag, f == 0 ? 93 : 0);
        }
        std::copy(out.begin(), out.end(), last);
    };
    std::vector<float> plain(320), shaped(320);
    run(0.0f, 2, plain.data());
    run(0.5f, 2, shaped.data());
    EXPECT_NE(plain, shaped);  // the second frame still shapes at lag 93
    run(0.0f, 3, plain.data());
    run(0.5f, 3, shaped.data());
    EXPECT_EQ(plain, shaped);  // the third has no lag
}

TEST(SilkPrefilter, ImpulseWithoutShapingGivesTheEmphasisOnly) {
    auto s = StateAt(16, 0);
    SilkEncoderFrameControl c{};
    c.signalType = 1;
    c.codingQuality = 0.3f;
    for (int k = 0; k < 4; ++k) c.prefilterGain[k] = 1.0f;
    s->prefilter.prevLag = 0;
    std::vector<float> frame(320, 0.0f), out(320);
    frame[0] = 1.0f;
    SilkPrefilter_Run(s.get(), &c, out.data(), frame.data());
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_NEAR(out[1], -(0.05f + 0.1f * 0.3f), 1e-7f);
    for (int i = 2; i < 320; ++i) EXPECT_EQ(out[i], 0.0f) << i;
}

namespace {

// x[n] = a1 x[n-1] + a2 x[n-2] + Gaussian noise of deviation `sigma`.
std::vector<float> SecondOrderProcess(unsigned seed, float a1, float a2, float sigma, size_t length) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, sigma);
    std::vector<float> x(length);
    float y1 = 0, y2 = 0;
    for (float& v : x) {
        v = a1 * y1 + a2 * y2 + n(rng);
        y2 = y1;
        y1 = v;
    }
    return x;
}

}  // namespace

// Without interpolation (a first frame after a reset) the factor is 4 and
// the vector is that of the whole frame's predictor (Burg over the four
// segments, expanded by 0.99995). With it, and a previous vector equal to
// the second half's, every factor gives the same predictor, so the first
// half's own energy decides, and the vector is the second half's.
TEST(SilkLpc, InterpolationSearchFallsBackToTheWholeFrame) {
    const int order = 10, segLen = order + 40;
    const std::vector<float> x = SecondOrderProcess(3, 1.3f, -0.6f, 100.0f, 4 * segLen);
    float nlsf[16], expected[16], coef[16] = {};
    const float prev[16] = {};
    int32_t interpQ2 = -1;
    SilkLpc_FindWithInterpolation(nlsf, &interpQ2, prev, false, order, x.data(), segLen);
    EXPECT_EQ(interpQ2, 4);
    SilkLpc_Burg(coef, x.data(), segLen, 4, order);
    SilkFlp_BandwidthExpand(coef, order, 0.99995f);
    SilkNlsf_FromLpcFlp(expected, coef, order);
    for (int i = 0; i < order; ++i) EXPECT_EQ(nlsf[i], expected[i]) << i;

    float second[16] = {}, secondNlsf[16];
    SilkLpc_Burg(second, x.data() + 2 * segLen, segLen, 2, order);
    SilkFlp_BandwidthExpand(second, order, 0.99995f);
    SilkNlsf_FromLpcFlp(secondNlsf, second, order);
    SilkLpc_FindWithInterpolation(nlsf, &interpQ2, secondNlsf, true, order, x.data(), segLen);
    if (interpQ2 < 4) {
        for (int i = 0; i < order; ++i) EXPECT_EQ(nlsf[i], secondNlsf[i]) << i;
    } else {
        for (int i = 0; i < order; ++i) EXPECT_EQ(nlsf[i], expected[i]) << i;
    }
}

TEST(SilkLpc, BurgFindsAnAutoregressiveProcess) {
    const std::vector<float> x = SecondOrderProcess(2, 1.3f, -0.6f, 100.0f, 4 * 96);
    float coef[16] = {};
    const float e = SilkLpc_Burg(coef, x.data(), 96, 4, 2);
    EXPECT_NEAR(coef[0], 1.3f, 0.08f);
    EXPECT_NEAR(coef[1], -0.6f, 0.08f);
    // Residual energy of 4 x 94 samples of unit-100 noise.
    EXPECT_NEAR(e / (4 * 94), 10000.0f, 2500.0f) << e;
}

// Line spectral frequencies of prediction coefficients by a Python model:
// the zeros of the symmetric and antisymmetric polynomials on a fine grid.
std::vector<double> PythonLsf(const float* coef, int order) {
    static const char* const kScript = R"(
import sys, cmath, math
a = [float(v) for v in sys.stdin.read().split()]
p = len(a)
A = [1.0] + [-v for v in a]
A2 = A + [0.0]
P = [A2[i] + A2[p + 1 - i] for i in range(p + 2)]
Q = [A2[i] - A2[p + 1 - i] for i in range(p + 2)]
def real_part(c, w):
    # c is (anti)symmetric: c(e^jw) e^{jw(p+1)/2} is real (times j for Q).
    s = sum(c[k] * cmath.exp(-1j * w * (k - (p + 1) / 2.0)) for k in range(p + 2))
    return s.real if abs(s.real) >= abs(s.imag) else s.imag
roots = []
N = 6000
for c in (P, Q):
    prev = real_part(c, 1e-6)
    for i in range(1, N):
        w = math.pi * i / N
        v = real_part(c, w)
        if (prev < 0) != (v < 0):
            lo, hi = math.pi * (i - 1) / N, w
            flo = prev
            for _ in range(40):
                mid = 0.5 * (lo + hi)
                fm = real_part(c, mid)
                if (flo < 0) != (fm < 0):
                    hi = mid
                else:
                    lo, flo = mid, fm
            roots.append(0.5 * (lo + hi) / math.pi)
        prev = v
print(" ".join("%.7f" % r for r in sorted(roots)))
)";
    std::ostringstream in;
    for (int i = 0; i < order; ++i) in << coef[i] << ' ';
    test_support::run_options options;
    options.input = in.str();
    options.capture_err = true;
    const auto r = test_support::run_python(kScript, {}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::vector<double> lsf;
    double v;
    while (out >> v) lsf.push_back(v);
    return lsf;
}

TEST(SilkNlsf, RootsMatchAPythonModelAndConvertBack) {
    std::mt19937 rng(3);
    for (int order : {10, 16}) {
        for (int trial = 0; trial < 4; ++trial) {
            // A stable predictor from random reflections.
            std::uniform_real_distribution<float> u(-0.8f, 0.8f);
            float reflection[16], coef[16] = {};
            for (int i = 0; i < order; ++i) reflection[i] = u(rng);
            SilkFlp_ReflectionToPrediction(coef, reflection, order);
            float nlsf[16];
            SilkNlsf_FromLpcFlp(nlsf, coef, order);
            const auto expected = PythonLsf(coef, order);
            ASSERT_EQ(expected.size(), static_cast<size_t>(order));
            for (int i = 0; i < order; ++i) {
                EXPECT_NEAR(nlsf[i], expected[i], 2e-3) << order << " " << trial << " " << i;
                if (i > 0) {
                    EXPECT_GT(nlsf[i], nlsf[i - 1]);
                }
            }
            float back[16];
            SilkNlsf_ToLpcFlp(back, nlsf, order);
            for (int i = 0; i < order; ++i) EXPECT_NEAR(back[i], coef[i], 0.03f) << order << " " << i;
        }
    }
}

TEST(SilkNlsf, PureSineGivesIncreasingNlsfs) {
    std::vector<float> x(4 * (16 + 80));
    for (size_t i = 0; i < x.size(); ++i) x[i] = 1000.0f * std::sin(0.3f * static_cast<float>(i));
    float coef[16] = {};
    SilkLpc_Burg(coef, x.data(), 96, 4, 16);
    float nlsf[16];
    SilkNlsf_FromLpcFlp(nlsf, coef, 16);
    // The sine's own frequency (0.3 rad) is among the roots.
    bool found = false;
    for (float v : nlsf) found = found || std::fabs(v - 0.3f / static_cast<float>(M_PI)) < 0.01f;
    EXPECT_TRUE(found);
    int32_t q15[16];
    for (int i = 0; i < 16; ++i) q15[i] = static_cast<int32_t>(std::lround(nlsf[i] * 32768.0f));
    SilkNlsf_Stabilize(q15, kSilkNlsfCodebookOrder16Voiced.minSpacing, 16);
    for (int i = 1; i < 16; ++i) EXPECT_GT(q15[i], q15[i - 1]);
}

TEST(SilkNlsf, StageSearchPieces) {
    // The kept smallest values in order, ties in input order.
    float v[8] = {5.0f, 1.0f, 3.0f, 1.0f, 0.5f, 9.0f, 3.0f, 2.0f};
    int32_t idx[3] = {};
    SilkNlsf_SortAscending(v, idx, 8, 3);
    const float keptValues[3] = {0.5f, 1.0f, 1.0f};
    const int32_t keptPlaces[3] = {4, 1, 3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(v[i], keptValues[i]) << i;
        EXPECT_EQ(idx[i], keptPlaces[i]) << i;
    }

    // Interpolation in Q15: a + ((b - a) f) >> 2, the shift rounding down.
    const int32_t a[3] = {1000, 20000, 30000}, b[3] = {2001, 10000, 30000};
    int32_t m[3];
    SilkNlsf_InterpolateQ15(m, a, b, 1, 3);
    EXPECT_EQ(m[0], 1000 + (1001 >> 2));
    EXPECT_EQ(m[1], 20000 + (-10000 >> 2));
    EXPECT_EQ(m[2], 30000);
    SilkNlsf_InterpolateQ15(m, a, b, 4, 3);
    EXPECT_EQ(m[0], 2001);
    // The float form goes through Q15 with the factor's quarter steps
    // rounded down (0.74 is two quarters).
    const float fa[3] = {1000 / 32768.0f, 20000 / 32768.0f, 0.5f}, fb[3] = {2001 / 32768.0f, 10000 / 32768.0f, 0.5f};
    float fm[3];
    SilkNlsf_InterpolateFlp(fm, fa, fb, 0.74f, 3);
    EXPECT_EQ(fm[0], static_cast<float>(1000 + ((1001 * 2) >> 2)) / 32768.0f);
    EXPECT_EQ(fm[1], static_cast<float>(20000 + ((-10000 * 2) >> 2)) / 32768.0f);
    EXPECT_EQ(fm[2], 0.5f);

    // Weighted distances, residual-major.
    const float vectors[2 * 2] = {0.5f, 0.0f, 0.0f, 0.25f};
    float residuals[2 * 16] = {};
    residuals[0] = 0.5f;   // residual 0 = (0.5, 0)
    residuals[16] = 0.0f;  // residual 1 = (0, 0.5)
    residuals[17] = 0.5f;
    const float weights[2] = {1.0f, 4.0f};
    double d[4];
    SilkNlsf_StageDistortion(d, residuals, weights, vectors, 2, 2, 2);
    EXPECT_DOUBLE_EQ(d[0], 0.0);                  // (0.5, 0) to (0.5, 0)
    EXPECT_DOUBLE_EQ(d[1], 0.25 + 4.0 * 0.0625);  // to (0, 0.25)
    EXPECT_DOUBLE_EQ(d[2], 0.25 + 4.0 * 0.25);    // (0, 0.5) to (0.5, 0)
    EXPECT_DOUBLE_EQ(d[3], 4.0 * 0.0625);         // to (0, 0.25)
}

// The float codebooks: the stage layout of each order and signal type, the
// first voiced order-10 vector as fractions of pi, and every value the Q15
// one over 32,768 (rates in bits: 1/32-bit counts over 32).
TEST(SilkNlsf, FloatCodebooksAreTheFixedOnesScaled) {
    struct Row {
        const SilkNlsfCodebook* fixed;
        std::vector<int> vectors;
    };
    const Row rows[] = {
        {&kSilkNlsfCodebookOrder10Voiced, {64, 16, 8, 8, 8, 16}},
        {&kSilkNlsfCodebookOrder16Voiced, {128, 16, 8, 8, 8, 8, 8, 8, 8, 16}},
        {&kSilkNlsfCodebookOrder10Unvoiced, {32, 8, 8, 8, 8, 8}},
        {&kSilkNlsfCodebookOrder16Unvoiced, {32, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
    };
    for (const Row& row : rows) {
        const SilkNlsfCodebookFloat* f = SilkNlsf_FloatCodebook(row.fixed);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->fixed, row.fixed);
        ASSERT_EQ(f->stages, static_cast<int>(row.vectors.size()));
        const int order = f->order;
        EXPECT_EQ(order, row.fixed->order);
        for (int st = 0; st < f->stages; ++st) {
            ASSERT_EQ(f->stage[st].vectors, row.vectors[static_cast<size_t>(st)]) << order << " " << st;
            for (int v = 0; v < f->stage[st].vectors; ++v) {
                EXPECT_EQ(f->stage[st].rates[v], row.fixed->stage[st].rates[v] / 32.0f);
                for (int i = 0; i < order; ++i) {
                    EXPECT_EQ(f->stage[st].values[v * order + i],
                              row.fixed->stage[st].values[v * order + i] / 32768.0f);
                }
            }
        }
        for (int i = 0; i <= order; ++i) EXPECT_EQ(f->minSpacing[i], row.fixed->minSpacing[i] / 32768.0f);
    }
    const float first[10] = {0.0674f, 0.1228f, 0.2130f, 0.2826f, 0.3837f, 0.4787f, 0.5862f, 0.6831f, 0.7929f, 0.8893f};
    const SilkNlsfCodebookFloat* v10 = SilkNlsf_FloatCodebook(&kSilkNlsfCodebookOrder10Voiced);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(v10->stage[0].values[i], first[i], 0.00005) << i;
    EXPECT_EQ(SilkNlsf_FloatCodebook(nullptr), nullptr);

    // An encoder at 8 kHz searches the order-10 float books, above it the
    // order-16 ones.
    for (const int rate : {8, 16}) {
        auto state = std::make_unique<SilkEncoderState>();
        SilkEncoder_InitDefaults(state.get());
        SilkEncoder_SetInternalRate(state.get(), rate);
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(state->nlsfCodebooksFloat[t], SilkNlsf_FloatCodebook(state->nlsfCodebooks[t]));
            EXPECT_EQ(state->nlsfCodebooksFloat[t]->order, rate == 8 ? 10 : 16);
        }
    }
}

// A stage's cost: weighted distance plus the rate weight times the path's
// rate and the vector's rate, written out by hand for a two-vector stage.
TEST(SilkNlsf, StageCostAddsTheWeightedRates) {
    const float values[2 * 2] = {0.5f, 0.0f, 0.0f, 0.25f};
    const float rates[2] = {3.0f, 5.5f};
    const SilkNlsfStageFloat stage = {2, values, rates};
    float residuals[2 * 16] = {};
    residuals[0] = 0.5f;
    residuals[17] = 0.5f;
    const float pathRates[2] = {1.0f, 2.0f};
    const float weights[2] = {1.0f, 4.0f};
    float cost[4];
    SilkNlsf_StageCost(cost, residuals, pathRates, weights, &stage, 2, 0.1f, 2);
    EXPECT_FLOAT_EQ(cost[0], 0.0f + 0.1f * (1.0f + 3.0f));
    EXPECT_FLOAT_EQ(cost[1], 0.25f + 4.0f * 0.0625f + 0.1f * (1.0f + 5.5f));
    EXPECT_FLOAT_EQ(cost[2], 0.25f + 4.0f * 0.25f + 0.1f * (2.0f + 3.0f));
    EXPECT_FLOAT_EQ(cost[3], 4.0f * 0.0625f + 0.1f * (2.0f + 5.5f));
}

TEST(SilkNlsf, AStageZeroVectorQuantisesToItself) {
    const SilkNlsfCodebook* cb = &kSilkNlsfCodebookOrder16Voiced;
    const int order = 16;
    const int pick = cb->stage[0].startIndex;
    float target[16], prev[16] = {}, w[16];
    int32_t q15[16];
    for (int i = 0; i < order; ++i) q15[i] = cb->stage[0].values[pick * order + i];
    SilkNlsf_Stabilize(q15, cb->minSpacing, order);
    for (int i = 0; i < order; ++i) target[i] = static_cast<float>(q15[i]) / 32768.0f;
    SilkNlsf_Weights(w, target, order);
    int32_t index[10];
    for (int survivors : {2, 16}) {
        float nlsf[16];
        std::memcpy(nlsf, target, sizeof(nlsf));
        SilkNlsf_MsvqEncode(index, nlsf, SilkNlsf_FloatCodebook(cb), prev, w, 0.001f, 0.0f, survivors, order, 1);
        EXPECT_EQ(index[0], pick);
        for (int st = 1; st < cb->stages; ++st) EXPECT_EQ(index[st], cb->stage[st].startIndex) << st;
        for (int i = 0; i < order; ++i) EXPECT_FLOAT_EQ(nlsf[i], target[i]);
    }
}

// Gain processing against its formulas: the voiced reduction by the LTP
// gain, the noise energy the target SNR allows, the quantised gains, the
// voiced offset type from tilt and LTP gain (unvoiced frames keep theirs),
// and the rate/distortion weight.
TEST(SilkGains, ProcessingFollowsItsFormulas) {
    struct Row {
        int signalType, offsetTypeIn;
        float ltpGainDb, inputTilt;
        int offsetTypeOut;
    };
    const Row rows[] = {{0, 1, 6.0f, -2.0f, 0}, {0, 0, 2.0f, -1.5f, 1}, {1, 0, 0.0f, 0.5f, 0}, {1, 1, 0.0f, 0.5f, 1}};
    for (const Row& row : rows) {
        auto s = StateAt(16, 1);
        s->speechActivity = 0.6f;
        SilkEncoderFrameControl c{};
        c.signalType = row.signalType;
        c.offsetType = row.offsetTypeIn;
        c.ltpPredictionGainDb = row.ltpGainDb;
        c.inputTilt = row.inputTilt;
        c.targetSnrDb = 15.0f;
        c.inputQuality = 0.4f;
        c.codingQuality = 0.3f;
        const float gains[4] = {100.0f, 250.0f, 40.0f, 900.0f}, residual[4] = {1e5f, 2e6f, 0.0f, 5e7f};
        for (int k = 0; k < 4; ++k) {
            c.gain[k] = gains[k];
            c.residualEnergy[k] = residual[k];
        }
        SilkGains_Process(s.get(), &c);
        const double reduce = row.signalType == 0 ? 1 - 0.5 / (1 + std::exp(-0.25 * (row.ltpGainDb - 12))) : 1.0;
        const double q = std::exp2(0.33 * (21 - 15.0)) / 80;
        int32_t expectedQ16[4], expectedIndex[4], last = 1;
        for (int k = 0; k < 4; ++k) {
            const double g = std::sqrt(std::pow(gains[k] * reduce, 2) + residual[k] * q);
            expectedQ16[k] = static_cast<int32_t>(std::min(g, 32767.0) * 65536);
        }
        SilkGains_Quantise(expectedIndex, expectedQ16, &last, 0);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(c.gainIndex[k], expectedIndex[k]) << k;
            EXPECT_EQ(c.gain[k], static_cast<float>(expectedQ16[k]) / 65536.0f) << k;
        }
        EXPECT_EQ(s->lastGainIndex, last);
        EXPECT_EQ(c.offsetType, row.offsetTypeOut);
        const double lambda = 1.2 - 0.05 * 2 - 0.3 * 0.6 - 0.2 * 0.4 - 0.1 * 0.3 +
                              1.5 * kSilkQuantOffsetQ10[row.signalType][row.offsetTypeOut] / 1024.0;
        EXPECT_NEAR(c.rateDistortionLambda, lambda, 1e-5);
    }
}

// The writer's code lengths (1/64 bit) are the rounded -64 log2 p of the
// symbols' probabilities in the rate-level and pulse-count tables (p out of
// 65,536), with level 1's count 7 at 607.
TEST(SilkPulseWriter, CodeLengthsFollowTheProbabilities) {
    auto length = [](const uint16_t* cdf, int symbol) {
        const double p = (cdf[symbol + 1] - cdf[symbol]) / 65536.0;
        return static_cast<int>(std::floor(-64.0 * std::log2(p) + 0.5));
    };
    for (int level = 0; level < 9; ++level) {
        for (int count = 0; count < 20; ++count) {
            const int expected = level == 1 && count == 7 ? 607 : length(kSilkPulseCountCdf[level], count);
            EXPECT_EQ(kSilkPulseCountLengthQ6[level][count], expected) << level << " " << count;
        }
    }
    for (int type = 0; type < 2; ++type) {
        for (int level = 0; level < 9; ++level) {
            EXPECT_EQ(kSilkRateLevelLengthQ6[type][level], length(kSilkRateLevelCdf[type], level))
                << type << " " << level;
        }
    }
    EXPECT_EQ(kSilkPulseCountLengthQ6[8][0], 501);
    EXPECT_EQ(kSilkPulseCountLengthQ6[8][19], 321);
}

// An all-zero frame: every block has count 0 (no shell, sign or low-bit
// symbols), and the rate level is the one whose own length plus the blocks'
// count-0 lengths is lowest (the first on ties).
TEST(SilkPulseWriter, AllZeroFrameTakesTheCheapestLevel) {
    for (const int length : {160, 240, 320, 480}) {
        for (const int type : {0, 1}) {
            const int blocks = length / 16;
            int expected = 0;
            int best = INT32_MAX;
            for (int level = 0; level < 9; ++level) {
                const int cost = kSilkRateLevelLengthQ6[type][level] + blocks * kSilkPulseCountLengthQ6[level][0];
                if (cost < best) {
                    best = cost;
                    expected = level;
                }
            }
            SilkRangeCoderState rc;
            SilkRangeEncoder_Init(&rc);
            const std::vector<int8_t> zeros(static_cast<size_t>(length), 0);
            EXPECT_EQ(SilkEncoder_WritePulses(&rc, type, 0, zeros.data(), length), expected) << length << " " << type;
            // Exactly the level and one count-0 symbol per block were written.
            SilkRangeCoderState ref;
            SilkRangeEncoder_Init(&ref);
            SilkRangeEncoder_EncodeSymbol(&ref, expected, kSilkRateLevelCdf[type]);
            for (int b = 0; b < blocks; ++b) SilkRangeEncoder_EncodeSymbol(&ref, 0, kSilkPulseCountCdf[expected]);
            int32_t a = 0, r = 0;
            SilkRangeCoder_GetLength(&rc, &a);
            SilkRangeCoder_GetLength(&ref, &r);
            ASSERT_EQ(a, r);
            SilkRangeEncoder_WrapUp(&rc);
            SilkRangeEncoder_WrapUp(&ref);
            EXPECT_EQ(0, std::memcmp(rc.buffer, ref.buffer, static_cast<size_t>(a)));
        }
    }
}

TEST(SilkGains, QuantiserRows) {
    int32_t index[4], gains[4] = {65536, 131072, 100000, 131072};
    int32_t last = 3;
    SilkGains_Quantise(index, gains, &last, 0);
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(gains[0], 131072);
    EXPECT_EQ(SilkGains_Dequant(0), 131072);
    // Loud to silent inside a packet: at most four steps down per subframe.
    last = 40;
    int32_t quiet[4] = {65536, 65536, 65536, 65536};
    SilkGains_Quantise(index, quiet, &last, 1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(index[k], 0);
    EXPECT_EQ(last, 24);
    // A jump up inside a packet: at most 40 steps.
    last = 0;
    int32_t loud[4] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    SilkGains_Quantise(index, loud, &last, 1);
    EXPECT_EQ(index[0], 44);
    EXPECT_EQ(last, 40 + (index[1] - 4) + (index[2] - 4) + (index[3] - 4));
}

TEST(SilkLtp, LeastSquaresPieces) {
    // A symmetric positive definite system with a known solution.
    const double want[5] = {1.0, -1.0, 0.5, 0.25, -2.0};
    double W[5][5];
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) W[i][j] = (i == j ? 4.0 + i : 0.0) + 1.0 / (1 + i + j);
    double R[5] = {};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) R[i] += W[i][j] * want[j];
    double c[5];
    double copy[5][5];
    std::memcpy(copy, W, sizeof(W));
    SilkLtp_Solve(copy, R, c);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(c[i], want[i], 1e-9) << i;
    // e - 2 c'R + c'Wc at the solution is e - c'Wc.
    double cwc = 0;
    for (int i = 0; i < 5; ++i) cwc += want[i] * R[i];
    EXPECT_NEAR(SilkLtp_ResidualEnergy(c, copy, R, cwc + 3.0), 3.0, 1e-9);
    // An energy the taps cannot reach below zero comes back as 1.
    double zero[5][5] = {};
    EXPECT_EQ(SilkLtp_ResidualEnergy(want, zero, R, -5.0), 1.0);

    // A singular matrix raises its diagonal to the floor and factors.
    double singular[5][5];
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) singular[i][j] = 1.0;
    double L[5][5], invD[5];
    EXPECT_TRUE(SilkLtp_FactorLdl(singular, L, invD));
    EXPECT_GT(singular[0][0], 1.0);
    for (int j = 0; j < 5; ++j) EXPECT_GT(invD[j], 0.0) << j;

    // Codebook search: taps equal to a vector find it at no distance; the
    // rate term then decides between that vector and its neighbour.
    float identity[25] = {};
    for (int i = 0; i < 5; ++i) identity[i * 6] = 1.0f;
    float taps[5];
    for (int i = 0; i < 5; ++i) taps[i] = 6.1035e-5f * kSilkLtpCodebook1[3][i];
    float lengths[20];
    for (int v = 0; v < 20; ++v) lengths[v] = 64.0f * static_cast<float>(v);
    int32_t index = -1;
    double cost = -1;
    SilkLtp_SearchCodebook(&index, &cost, taps, identity, kSilkLtpCodebook1, lengths, 0.0f, 20);
    EXPECT_EQ(index, 3);
    EXPECT_NEAR(cost, 0.0, 1e-12);
    SilkLtp_SearchCodebook(&index, &cost, taps, identity, kSilkLtpCodebook1, lengths, 1000.0f, 20);
    EXPECT_EQ(index, 0);  // the cheapest code when the rate dominates
    EXPECT_GT(cost, 0.0);

    // The correlations of a lagged basis: column i starts at lagged + 4 - i.
    const float x[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    double M[5][5], v[5];
    SilkLtp_CorrelationMatrix(x, 8, M);
    SilkLtp_CorrelationVector(x, x + 4, 8, v);
    for (int i = 0; i < 5; ++i) {
        double want_v = 0, want_m = 0;
        for (int n = 0; n < 8; ++n) {
            want_v += x[n + 4 - i] * x[n + 4];
            want_m += x[n + 4 - i] * x[n + 4 - 2];
        }
        EXPECT_DOUBLE_EQ(v[i], want_v) << i;
        EXPECT_DOUBLE_EQ(M[i][2], want_m) << i;
    }
}

// The low-complexity search stops after a codebook whose frame cost is under
// 11,010 / 16,384: with taps that are a vector of codebook 1 and a weight so
// small that codebook 0 already costs less than that, it keeps codebook 0,
// while the full search (or a weight that makes codebook 0 costly) finds the
// exact vector in codebook 1.
TEST(SilkLtp, SmallMatrixPieces) {
    double m[5][5] = {};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) m[i][j] = i * 5 + j;
    double e = 10;
    SilkLtp_AddToDiagonal(m, &e, 0.5);
    EXPECT_EQ(e, 10.5);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(m[i][j], i * 5 + j + (i == j ? 0.5 : 0.0)) << i << " " << j;
    float f[25];
    for (int i = 0; i < 25; ++i) f[i] = static_cast<float>(i);
    SilkLtp_ScaleMatrix(f, 0.25f);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(f[i], i / 4.0f);
    const int16_t q14[5] = {16384, -8192, 0, 1, 32767};
    float taps[5];
    SilkLtp_TapsFromQ14(taps, q14);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(taps[i], q14[i] / 16384.0, 1e-7 + 1e-5 * std::fabs(q14[i] / 16384.0)) << i;
}

TEST(SilkLtp, LowComplexityStopsAfterACheapCodebook) {
    const int pick = 7;
    bool inBookZero = false;
    for (int v = 0; v < 10; ++v) {
        inBookZero |= std::equal(kSilkLtpCodebook0[v], kSilkLtpCodebook0[v] + 5, kSilkLtpCodebook1[pick]);
    }
    ASSERT_FALSE(inBookZero);
    for (const float weight : {1e-3f, 1e4f}) {
        float matrix[4][25] = {};
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 5; ++i) matrix[k][i * 5 + i] = weight;
        for (const int low : {1, 0}) {
            float taps[4][5];
            for (int k = 0; k < 4; ++k)
                for (int i = 0; i < 5; ++i) taps[k][i] = 6.1035e-5f * kSilkLtpCodebook1[pick][i];
            int32_t index[4] = {}, book = -1;
            SilkLtp_Quantise(taps, index, &book, matrix, 0.0f, low);
            const bool stops = low == 1 && weight < 1.0f;
            EXPECT_EQ(book, stops ? 0 : 1) << weight << " " << low;
            if (!stops) {
                for (int k = 0; k < 4; ++k) EXPECT_EQ(index[k], pick);
            }
        }
    }
}

TEST(SilkLtpScaling, ThresholdsFollowLossAndPacketSize) {
    struct Row {
        int loss, packetMs, framesInPacket;
        float gainDb;
        int32_t index;
    };
    const Row rows[] = {
        {0, 20, 0, 12.0f, 2}, {0, 20, 0, 9.0f, 1}, {0, 20, 0, 8.0f, 0}, {20, 60, 0, 1.0f, 2}, {20, 60, 1, 12.0f, 0}};
    for (const Row& r : rows) {
        auto s = StateAt(16, 2);
        s->lossPercent = r.loss;
        s->packetMs = r.packetMs;
        s->framesInPacket = r.framesInPacket;
        SilkEncoderFrameControl c{};
        c.ltpPredictionGainDb = r.gainDb;
        SilkLtp_ScaleControl(s.get(), &c);
        EXPECT_EQ(c.ltpScaleIndex, r.index) << r.loss << " " << r.packetMs << " " << r.gainDb;
        EXPECT_FLOAT_EQ(c.ltpScale, kSilkLtpScales[r.index] / 16384.0f);
    }
}

TEST(SilkNsq, CopyDelayedStateKeepsTheOlderLpcEntries) {
    silk_nsq::SilkDelayedDecisionState a{}, b{};
    for (int i = 0; i < silk_nsq::kSilkNsqRing; ++i) {
        a.qRing[i] = 1;
        b.qRing[i] = 2;
        b.shapeRing[i] = 3 * i;
    }
    constexpr int kLpc = static_cast<int>(sizeof a.lpcState / sizeof a.lpcState[0]);
    for (int i = 0; i < kLpc; ++i) {
        a.lpcState[i] = -i;
        b.lpcState[i] = 1000 + i;
    }
    a.arState[3] = 7;
    b.arState[3] = 9;
    b.lfAr = 11;
    b.seed = 12;
    b.seedInit = 2;
    b.rdQ10 = 13;
    silk_nsq::SilkNsq_CopyDelayedState(&a, &b, 5);
    for (int i = 0; i < kLpc; ++i) EXPECT_EQ(a.lpcState[i], i < 5 ? -i : 1000 + i) << i;
    for (int i = 0; i < silk_nsq::kSilkNsqRing; ++i) {
        EXPECT_EQ(a.qRing[i], 2);
        EXPECT_EQ(a.shapeRing[i], 3 * i);
    }
    EXPECT_EQ(a.arState[3], 9);
    EXPECT_EQ(a.lfAr, 11);
    EXPECT_EQ(a.seed, 12);
    EXPECT_EQ(a.seedInit, 2);
    EXPECT_EQ(a.rdQ10, 13);
}

TEST(SilkNsq, DecisionRows) {
    EXPECT_EQ(SilkNsq_Decide(-925, 1024, 100), -1);
    EXPECT_EQ(SilkNsq_Decide(-924, 1024, 100), 0);
    EXPECT_EQ(SilkNsq_Decide(1024, 1024, 100), 0);
    EXPECT_EQ(SilkNsq_Decide(1025, 1024, 100), 1);
    EXPECT_EQ(SilkNsq_Decide(-100, 1024, 100), 0);
    EXPECT_EQ(SilkNsq_Decide(65536, 1024, 100), 64);
}

// The quantiser's dither: seed x 196,314,165 + 907,633,515 with 32-bit wrap.
int32_t NextSeed(int32_t seed) { return static_cast<int32_t>(static_cast<uint32_t>(seed) * 196314165u + 907633515u); }

// Silence through a quantiser with every filter at zero, offset 100 and rate
// weight 1,024 (Q10) and a gain of 64 (Q16 2^22): the residual of every
// sample is -offset = -100, inside the zero interval, so every pulse is 0;
// the reconstruction is the offset, signed by the dither, 100 x 64 / 1,024
// = 6.25, rounded to 6. The costs of a path's two candidates are then
// (1,024 x 100 + 100^2) >> 10 = 109 for 0 and 109 - 200 + 1,024 + 1,024 -
// 200 = 1,757 for -1 (Q10).
silk_nsq::NsqParams SilentParams() {
    silk_nsq::NsqParams p;
    std::memset(&p, 0, sizeof p);
    for (int32_t& g : p.gainQ16) g = 1 << 22;
    p.offsetQ10 = 100;
    p.lambdaQ10 = 1024;
    return p;
}

// Which quantiser runs: the plain one at complexity 0 (one state, no
// warping), the delayed-decision one at complexity 1 and 2, and also at
// complexity 0 once warping is on. Each path gives exactly the pulses and
// state of the routine run directly; the main or the redundant state is used.
TEST(SilkNsq, ComplexityChoosesTheQuantiser) {
    struct Row {
        int complexity;
        int32_t warping;  // -1: the preset's
        bool delayed;
    };
    const Row rows[] = {{0, -1, false}, {1, -1, true}, {2, -1, true}, {0, 983 * 16, true}};
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 2000.0f);
    std::vector<float> input(320);
    for (float& v : input) v = noise(rng);
    for (const Row& row : rows) {
        for (const int redundant : {0, 1}) {
            auto s = StateAt(16, row.complexity);
            if (row.warping >= 0) s->warpingQ16 = row.warping;
            SilkEncoderFrameControl c{};
            c.signalType = 1;
            c.offsetType = 1;
            c.nlsfInterpQ2 = 4;
            c.ditherSeed = 2;
            c.rateDistortionLambda = 1.0f;
            c.lpcCoef[1][0] = c.lpcCoef[0][0] = 0.5f;
            for (int k = 0; k < 4; ++k) {
                c.gain[k] = 100.0f;
                c.shapeSynthesisCoef[k][0] = 0.3f;
                c.lowFreqArShape[k] = 0.1f;
            }
            SilkEncoderFrameControl direct = c;
            SilkNsqState reference = redundant ? s->lbrrNsq : s->mainNsq;
            std::vector<int8_t> viaQuantise(320), viaRoutine(320);
            SilkEncoder_Quantise(s.get(), &c, input.data(), viaQuantise.data(), redundant);
            silk_nsq::NsqParams p;
            silk_nsq::Convert(s.get(), &direct, input.data(), &p);
            if (row.delayed) {
                silk_nsq::SilkNsq_RunDelayedDecision(&reference, s.get(), &direct, &p, viaRoutine.data());
            } else {
                silk_nsq::SilkNsq_Run(&reference, s.get(), &direct, &p, viaRoutine.data());
            }
            EXPECT_EQ(viaQuantise, viaRoutine) << row.complexity << " " << row.warping << " " << redundant;
            const SilkNsqState& used = redundant ? s->lbrrNsq : s->mainNsq;
            EXPECT_EQ(0, std::memcmp(&used, &reference, sizeof reference)) << row.complexity << " " << redundant;
            EXPECT_EQ(c.ditherSeed, direct.ditherSeed);
        }
    }
}

TEST(SilkNsq, PlainRunOfSilenceFollowsTheDither) {
    auto s = StateAt(16, 0);
    const int L = s->frameLength;
    ASSERT_EQ(L, 320);
    SilkNsqState q;
    SilkNsq_Init(&q);
    SilkEncoderFrameControl c{};
    c.signalType = 1;
    c.nlsfInterpQ2 = 4;
    c.ditherSeed = 5;
    const silk_nsq::NsqParams p = SilentParams();
    std::vector<int8_t> pulses(static_cast<size_t>(L), 9);
    silk_nsq::SilkNsq_Run(&q, s.get(), &c, &p, pulses.data());
    int32_t seed = 5;
    for (int i = 0; i < L; ++i) {
        seed = NextSeed(seed);
        EXPECT_EQ(pulses[static_cast<size_t>(i)], 0) << i;
        // The frame has moved back to the front of the histories.
        EXPECT_EQ(q.outputHistory[i], seed < 0 ? -6 : 6) << i;
        EXPECT_EQ(q.shapeBuf[i], seed < 0 ? -100 : 100) << i;
    }
    EXPECT_EQ(q.seed, seed);
    EXPECT_EQ(q.lagPrev, 0);
    EXPECT_EQ(q.prevInvGainQ16, SilkFix_Inverse32VarQ(1 << 22, 32));
    EXPECT_NEAR(q.prevInvGainQ16, 1024, 1);  // about 2^32 / 2^22
}

// Subframe 1 at 16 kHz (position 400) with the gain 16 (Q16 2^20): the
// inverse gain is about 2^32 / 2^20 = 4,096 where the last subframe had
// twice that, so every state is halved: each path's lfAr, 32 LPC history entries and
// arState, and its last `delay` shaping ring entries (slots 15 down to 6 for
// delay 10), its LTP ring entries too when voiced (not re-whitened: subframe
// 1 without interpolation); the input comes out as x times the inverse / 64.
TEST(SilkNsq, DelayedPathsFollowTheGainAdjustment) {
    for (const int signalType : {0, 1}) {
        const bool voiced = signalType == 0;
        auto s = StateAt(16, 2);
        SilkNsqState q;
        SilkNsq_Init(&q);
        const int32_t inv = SilkFix_Inverse32VarQ(1 << 20, 32);
        ASSERT_NEAR(inv, 4096, 1);
        q.prevInvGainQ16 = 2 * inv;
        for (int i = 0; i < 640; ++i) q.shapeBuf[i] = 300;
        SilkEncoderFrameControl c{};
        c.signalType = signalType;
        c.nlsfInterpQ2 = 4;
        for (int32_t& lag : c.pitchLag) lag = 50;
        silk_nsq::NsqParams p = SilentParams();
        for (int32_t& g : p.gainQ16) g = 1 << 20;
        for (int i = 0; i < 320; ++i) p.x[i] = 100;
        silk_nsq::SilkDelayedDecisionState st[2];
        std::memset(st, 0, sizeof st);
        for (auto& d : st) {
            d.lfAr = 1000;
            for (int j = 0; j < 32; ++j) d.lpcState[j] = 4 * (j + 1);
            d.lpcState[32] = 777;
            for (int j = 0; j < kSilkEncMaxOrder; ++j) d.arState[j] = -2 * (j + 1);
            for (int r = 0; r < silk_nsq::kSilkNsqRing; ++r) {
                d.shapeRing[r] = 200 + 2 * r;
                d.predRing[r] = 400 + 2 * r;
            }
        }
        std::vector<int32_t> ltpQ16(2 * kSilkEncMaxFrame + 2, 64);
        int32_t xs[kSilkEncMaxSubframe] = {};
        const int lag = voiced ? 50 : q.lagPrev;
        const int32_t adj =
            silk_nsq::SilkNsq_ScaleDelayedStates(&q, s.get(), &c, &p, st, 2, 1, lag, p.aQ12[0], ltpQ16.data(), xs, 10);
        const std::string where = voiced ? "voiced" : "unvoiced";
        EXPECT_EQ(adj, 32768) << where;
        EXPECT_EQ(q.prevInvGainQ16, inv) << where;
        EXPECT_EQ(xs[0], 100 * inv / 64) << where;
        EXPECT_EQ(q.shapeBuf[80], 150) << where;  // the last frame's worth before position 400
        EXPECT_EQ(q.shapeBuf[400], 300) << where;
        for (int i = 0; i < 60; ++i)
            EXPECT_EQ(ltpQ16[static_cast<size_t>(399 - i)], voiced && i < 52 ? 32 : 64) << where << " back " << i;
        for (const auto& d : st) {
            EXPECT_EQ(d.lfAr, 500) << where;
            for (int j = 0; j < 32; ++j) EXPECT_EQ(d.lpcState[j], 2 * (j + 1)) << where << " lpc " << j;
            EXPECT_EQ(d.lpcState[32], 777) << where;
            for (int j = 0; j < kSilkEncMaxOrder; ++j) EXPECT_EQ(d.arState[j], -(j + 1)) << where << " ar " << j;
            for (int r = 0; r < silk_nsq::kSilkNsqRing; ++r) {
                const bool recent = r >= 6 && r <= 15;
                EXPECT_EQ(d.shapeRing[r], recent ? 100 + r : 200 + 2 * r) << where << " slot " << r;
                EXPECT_EQ(d.predRing[r], recent && voiced ? 200 + r : 400 + 2 * r) << where << " slot " << r;
            }
        }
    }
}

// Two paths on silence, dithers 2 and 3, decision delay 32: both pay 109 a
// sample for a 0; the first path wins every tie, and once the second path's
// dither left it (32 samples in) it is penalised and replaced by the first
// path's costlier second choice, so the first path is never disturbed. The
// first 80 - 32 samples come out decided from it.
TEST(SilkNsq, DelayedSubframeOfSilenceKeepsTheFirstPath) {
    auto s = StateAt(16, 2);
    const int L = s->frameLength;
    SilkNsqState q;
    SilkNsq_Init(&q);
    SilkEncoderFrameControl c{};
    c.signalType = 1;
    c.nlsfInterpQ2 = 4;
    const silk_nsq::NsqParams p = SilentParams();
    silk_nsq::SilkDelayedDecisionState st[2];
    std::memset(st, 0, sizeof st);
    st[0].seed = st[0].seedInit = 2;
    st[1].seed = st[1].seedInit = 3;
    std::vector<int32_t> ltpQ16(2 * kSilkEncMaxFrame + 2, 0);
    const int32_t xs[kSilkEncMaxSubframe] = {};
    std::vector<int8_t> pulses(static_cast<size_t>(L), 9);
    silk_nsq::SilkNsq_DelayedSubframe(&q, s.get(), &c, &p, st, 2, 0, q.lagPrev, p.aQ12[0], ltpQ16.data(), xs, 32, L,
                                      pulses.data());
    EXPECT_EQ(st[0].rdQ10, 80 * 109);
    EXPECT_GT(st[1].rdQ10, st[0].rdQ10);
    int32_t seed = 2;
    for (int i = 0; i < 80; ++i) {
        seed = NextSeed(seed);
        if (i < 80 - 32) {
            EXPECT_EQ(pulses[static_cast<size_t>(i)], 0) << i;
            EXPECT_EQ(q.outputHistory[L + i], seed < 0 ? -6 : 6) << i;
        } else {
            EXPECT_EQ(pulses[static_cast<size_t>(i)], 9) << i;  // not decided yet
        }
    }
    EXPECT_EQ(st[0].seed, seed);
}

TEST(SilkControl, SnrTableAndRedundancyThreshold) {
    auto s = std::make_unique<SilkEncoderState>();
    SilkEncoder_InitDefaults(s.get());
    s->apiRate = 16000;
    s->maxRateKhz = 16;
    s->inbandFecFlag = 1;
    EXPECT_EQ(0, SilkEncoder_Control(s.get(), 20, 21000, 10, 0, 1));
    EXPECT_EQ(s->sampleRateKhz, 16);
    EXPECT_FLOAT_EQ(s->bitrateSnrDb, 21.5f);
    EXPECT_EQ(s->redundancyEnabled, 1);
    EXPECT_EQ(s->redundancyGainStep, 3);
    EXPECT_FLOAT_EQ(s->fecSnrCompensation, 4.5f);

    SilkEncoder_InitDefaults(s.get());
    s->apiRate = 16000;
    s->maxRateKhz = 16;
    s->inbandFecFlag = 1;
    EXPECT_EQ(0, SilkEncoder_Control(s.get(), 20, 14000, 10, 0, 1));
    EXPECT_EQ(s->redundancyEnabled, 0);
    EXPECT_FLOAT_EQ(s->bitrateSnrDb, 0.5f * (35 + (14000 - 14000) / 3000.0f * 4));
    EXPECT_EQ(s->pitchOrder, 12);
    EXPECT_EQ(s->shapeWindowLength, 5 * 16 + 2 * 5 * 16);
}

TEST(SilkControl, RefusedComplexityKeepsItsPresetsAtTheNewRate) {
    // Complexity 2 at 16 kHz, then a switch to 8 kHz with a refused
    // complexity: the held presets stay, counted at 8 kHz (a 5-ms look-ahead
    // of 40 samples; the analysis buffer holds 5 ms beyond the frame).
    auto s = StateAt(16, 2);
    ASSERT_EQ(s->shapeLookahead, 80);
    SilkEncoder_SetInternalRate(s.get(), 8);
    EXPECT_EQ(SilkEncoder_SetupComplexity(s.get(), 3), silk_enc_err::kComplexity);
    EXPECT_EQ(s->complexity, 2);
    EXPECT_EQ(s->shapingOrder, 16);
    EXPECT_EQ(s->nStatesDelayedDecision, 4);
    EXPECT_EQ(s->shapeLookahead, 40);
    EXPECT_EQ(s->warpingQ16, 983 * 8);
    EXPECT_EQ(s->shapeWindowLength, 5 * 8 + 2 * 40);
    EXPECT_EQ(s->pitchOrder, 10);
}

// The top of the accepted range is the last entry of every rate table: it
// takes the last step's 32 dB, on a new encoder (whose SNR would otherwise
// stay 0 dB) as after a lower rate; just below it the interpolation applies.
TEST(SilkControl, TopBitrateTakesTheLastSnrStep) {
    auto s = std::make_unique<SilkEncoderState>();
    for (int api : {8000, 16000, 24000}) {
        SCOPED_TRACE(api);
        SilkEncoder_InitDefaults(s.get());
        s->apiRate = api;
        s->maxRateKhz = api / 1000;
        EXPECT_EQ(0, SilkEncoder_Control(s.get(), 20, 100000, 0, 0, 2));
        EXPECT_FLOAT_EQ(s->bitrateSnrDb, 32.0f);
        s->controlledSinceLastPayload = 0;
        EXPECT_EQ(0, SilkEncoder_Control(s.get(), 20, 99000, 0, 0, 2));
        EXPECT_LT(s->bitrateSnrDb, 32.0f);
        EXPECT_GT(s->bitrateSnrDb, 31.5f);
        s->controlledSinceLastPayload = 0;
        EXPECT_EQ(0, SilkEncoder_Control(s.get(), 20, 100000, 0, 0, 2));
        EXPECT_FLOAT_EQ(s->bitrateSnrDb, 32.0f);
    }
}

}  // namespace

namespace {

// The analysis buffer after a change of internal or API rate holds the signal
// of the last 25 ms (the previous frame and the look-ahead) at the new rate:
// a 440 Hz tone coded before the change is still a 440 Hz tone of the same
// level, measured past the resamplers' first 3 ms.
struct RateChange {
    int api, maxBefore, rateBefore;  // kHz for the rates
    int apiAfter, maxAfter, rateAfter;
};

TEST(SilkControl, RateChangesCarryTheLookAheadOverToTheNewRate) {
    const RateChange rows[] = {
        {16000, 16, 16, 16000, 8, 8},  // internal rate down, API rate = old rate
        {48000, 16, 16, 48000, 8, 8},  // both through the API rate
        {48000, 24, 24, 48000, 16, 16},
        {16000, 16, 16, 48000, 16, 16},  // the API rate changes, the internal rate stays
        {32000, 12, 12, 8000, 8, 8},     // down to the API rate itself
    };
    constexpr double kAmplitude = 8000;
    for (const RateChange& row : rows) {
        SCOPED_TRACE(std::to_string(row.api) + " " + std::to_string(row.rateBefore) + " -> " +
                     std::to_string(row.apiAfter) + " " + std::to_string(row.rateAfter));
        auto s = std::make_unique<SilkEncoderState>();
        SilkEncoderControl control{};
        ASSERT_EQ(0, SilkCodec_InitEncoder(s.get(), &control));
        control.apiSampleRate = row.api;
        control.maxInternalRate = row.maxBefore * 1000;
        control.packetSize = row.api / 50;
        control.bitRate = 40000;
        control.complexity = 2;
        const int frame = row.api / 50;
        std::vector<int16_t> pcm(static_cast<size_t>(frame));
        uint8_t out[1250];
        for (int f = 0; f < 10; ++f) {
            for (int i = 0; i < frame; ++i)
                pcm[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(
                    kAmplitude * std::sin(2 * M_PI * 440 * (f * frame + i) / static_cast<double>(row.api))));
            int16_t bytes = sizeof out;
            ASSERT_EQ(0, SilkCodec_Encode(s.get(), &control, pcm.data(), frame, out, &bytes));
        }
        ASSERT_EQ(s->sampleRateKhz, row.rateBefore);
        s->apiRate = row.apiAfter;
        s->maxRateKhz = row.maxAfter;
        ASSERT_EQ(0, SilkEncoder_Control(s.get(), 20, 40000, 0, 0, 2));
        ASSERT_EQ(s->sampleRateKhz, row.rateAfter);
        const int n = row.rateAfter;
        double energy = 0;
        int crossings = 0;
        for (int i = 3 * n; i < 25 * n; ++i) {
            energy += static_cast<double>(s->analysisBuf[i]) * s->analysisBuf[i];
            if (i > 3 * n && (s->analysisBuf[i - 1] < 0) != (s->analysisBuf[i] < 0)) ++crossings;
        }
        const double rms = std::sqrt(energy / (22 * n));
        EXPECT_NEAR(rms, kAmplitude / std::sqrt(2.0), 0.15 * kAmplitude / std::sqrt(2.0));
        const double hz = crossings / 2.0 / 0.022;
        EXPECT_NEAR(hz, 440, 40);
    }
}

}  // namespace

// Small steps of the encoder: pair sums of the shell coder, and the
// prefilter's shaping, which passes a subframe through unchanged when every
// shaping coefficient is 0, and subtracts the harmonic taps at the lag.
TEST(SilkEncoderSteps, PairSumsAndPrefilterShaping) {
    const int32_t in[8] = {1, 2, 0, 0, 5, 7, 3, 1};
    int32_t out[4];
    SilkShell_CombinePulses(out, in, 4);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 12);
    EXPECT_EQ(out[3], 4);

    auto state = std::make_unique<SilkEncoderState>();
    SilkPrefilterState* p = &state->prefilter;
    std::memset(p, 0, sizeof *p);
    const float x[6] = {1.f, -2.f, 3.5f, 0.f, 10.f, -4.f};
    float y[6];
    const float none[3] = {0, 0, 0};
    SilkPrefilter_ShapeSubframe(p, x, y, none, 0.f, 0.f, 0.f, 0, 6);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(y[i], x[i]) << i;
    // With the middle harmonic tap 0.5 and lag 6, each new sample loses half
    // of the sample written six samples before it.
    const float mid[3] = {0, 0.5f, 0};
    float z[6];
    SilkPrefilter_ShapeSubframe(p, x, z, mid, 0.f, 0.f, 0.f, 6, 6);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(z[i], x[i] - 0.5f * x[i]) << i;
}

// The LPC analysis input and the residual energies, on hand-made signals.
TEST(SilkEncoderSteps, LtpAnalysisFilterAndResidualEnergy) {
    const int N = 40, order = 10, lag = 50, seg = N + order;
    std::vector<float> buf(400);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(i % 7) - 3.f;
    const float* frame = buf.data() + 200;
    float taps[4][5] = {};
    const int32_t lags[4] = {lag, lag, lag, lag};
    const float inv[4] = {1.f, 0.5f, 2.f, 1.f};
    std::vector<float> out(4 * seg);
    SilkLtp_AnalysisFilter(out.data(), frame, taps, lags, inv, N, order);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < seg; ++j) ASSERT_FLOAT_EQ(out[k * seg + j], frame[k * N - order + j] * inv[k]);
    for (auto& t : taps) t[2] = 1.f;  // the middle tap sits at the lag itself
    SilkLtp_AnalysisFilter(out.data(), frame, taps, lags, inv, N, order);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < seg; ++j) {
            const float* x = frame + k * N - order;
            ASSERT_FLOAT_EQ(out[k * seg + j], (x[j] - x[j - lag]) * inv[k]);
        }
    // No predictor: each subframe's residual is its input.
    std::vector<float> ones(4 * seg, 1.f);
    const float coef[2][16] = {};
    const float gain[4] = {1.f, 2.f, 3.f, 0.5f};
    float energy[4];
    SilkLpc_ResidualEnergy(energy, ones.data(), coef, gain, N, order);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(energy[k], static_cast<float>(N) * gain[k] * gain[k]) << k;
}

// The float NLSF decoding is the Q15 decoding scaled by 1 / 32768; the float
// stabilisation leaves a well-spaced vector alone and pulls two crossed
// entries apart.
TEST(SilkEncoderSteps, FloatNlsfDecodingAndStabilisation) {
    const SilkNlsfCodebook* cb = &kSilkNlsfCodebookOrder10Voiced;
    int idx[16] = {};
    for (int s = 0; s < cb->stages; ++s) idx[s] = s % 3;
    int32_t q15[16];
    SilkNlsf_MsvqDecode(q15, cb, idx, 10);
    float f[16];
    SilkNlsf_MsvqDecodeFlp(f, SilkNlsf_FloatCodebook(cb), idx, 10);
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(f[i], static_cast<float>(q15[i]) / 32768.0f) << i;

    float spacing[11];
    for (int i = 0; i <= 10; ++i) spacing[i] = 0.01f;
    float even[10], kept[10];
    for (int i = 0; i < 10; ++i) even[i] = kept[i] = (i + 1) / 11.0f;
    SilkNlsf_StabilizeFlp(even, spacing, 10);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(even[i], kept[i], 1.0 / 32768) << i;
    float crossed[10];
    std::copy(kept, kept + 10, crossed);
    std::swap(crossed[4], crossed[5]);
    SilkNlsf_StabilizeFlp(crossed, spacing, 10);
    for (int i = 1; i < 10; ++i) EXPECT_GE(crossed[i] - crossed[i - 1], 0.01f - 2.0f / 32768) << i;
}

namespace {

// One decimator run on an impulse of 8,000 at input `at` (960 inputs).
std::vector<int16_t> DecimatedImpulse(bool threeToTwo, int at) {
    std::vector<int16_t> in(960, 0), out(640, 0);
    in[static_cast<size_t>(at)] = 8000;
    if (threeToTwo)
        SilkPitch_Decimate3to2(out.data(), in.data(), 960);
    else
        SilkPitch_Decimate3to1(out.data(), in.data(), 960);
    out.resize(threeToTwo ? 640 : 320);
    return out;
}

int FirstNonZero(const std::vector<int16_t>& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0) return static_cast<int>(i);
    return -1;
}

}  // namespace

// The 3:2 and 3:1 decimators read each group of three inputs up to its newest
// sample: an impulse reaches the first output whose window ends at or after
// it (3:1: output n ends on input 3n + 2; 3:2: output 2m on input 3m + 1 and
// 2m + 1 on 3m + 2). Both are time-invariant in steps of three inputs, also
// across the block of 480 inputs, and pass a constant at about unity.
TEST(SilkPitch, ThreeToTwoAndThreeToOneDecimatorsAlignAndCarryAcrossBlocks) {
    struct Row {
        int at;
        int first3to1;
        int first3to2;
    } rows[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 1, 2}, {4, 1, 2}, {5, 1, 3}};
    for (const Row& row : rows) {
        EXPECT_EQ(FirstNonZero(DecimatedImpulse(false, row.at)), row.first3to1) << row.at;
        EXPECT_EQ(FirstNonZero(DecimatedImpulse(true, row.at)), row.first3to2) << row.at;
    }
    for (const bool threeToTwo : {false, true}) {
        const int perGroup = threeToTwo ? 2 : 1;
        for (int phase = 0; phase < 3; ++phase) {
            const auto early = DecimatedImpulse(threeToTwo, phase);
            for (const int groups : {100, 158, 159, 160, 161, 250}) {
                const auto late = DecimatedImpulse(threeToTwo, phase + 3 * groups);
                const size_t shift = static_cast<size_t>(groups * perGroup);
                for (size_t i = 0; i < late.size(); ++i) {
                    const int16_t want = i < shift ? 0 : early[i - shift];
                    ASSERT_EQ(late[i], want) << (threeToTwo ? "3:2" : "3:1") << " phase " << phase << " groups "
                                             << groups << " output " << i;
                }
            }
        }
        std::vector<int16_t> in(960, 1000), out(640, 0);
        if (threeToTwo)
            SilkPitch_Decimate3to2(out.data(), in.data(), 960);
        else
            SilkPitch_Decimate3to1(out.data(), in.data(), 960);
        const size_t last = threeToTwo ? 639 : 319;
        EXPECT_NEAR(out[last], 1000, 40) << (threeToTwo ? "3:2" : "3:1");
        EXPECT_EQ(out[last], out[last - static_cast<size_t>(perGroup)]) << "settled";
    }
}

// The recursive stage-3 basis energies equal the energies summed directly
// (+ 0.001) for every subframe, contour and lag.
TEST(SilkPitch, StageThreeEnergiesFollowTheBasisFromLagToLag) {
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 3000.0f);
    for (const int rate : {12, 16, 24}) {
        std::vector<float> frame(static_cast<size_t>(40 * rate));
        for (float& v : frame) v = n(rng);
        const int start = 3 * rate;
        for (int complexity = 0; complexity <= 2; ++complexity) {
            const int first = complexity == 0 ? 9 : (complexity == 1 ? 5 : 0);
            const int last = first + (complexity == 0 ? 16 : (complexity == 1 ? 24 : 34));
            double energy[4][kSilkPitchStage3Contours][5];
            SilkPitch_Stage3Energies(energy, frame.data(), start, rate, complexity);
            for (int k = 0; k < 4; ++k) {
                const float* target = frame.data() + 20 * rate + k * 5 * rate;
                for (int j = first; j < last; ++j) {
                    for (int i = 0; i < 5; ++i) {
                        const int lag = start + i + kSilkContour[k][j];
                        double direct = 0.001;
                        for (int m = 0; m < 5 * rate; ++m)
                            direct += static_cast<double>(target[m - lag]) * target[m - lag];
                        EXPECT_NEAR(energy[k][j][i], direct, direct * 1e-9)
                            << rate << " kHz complexity " << complexity << " subframe " << k << " contour " << j;
                    }
                }
            }
        }
    }
}

// Burg's method on a second-order autoregressive process over four segments
// whose first `order` samples are history: the energy it returns (from the
// reflection recursion, less the conditioning) is the energy of the residual
// over the samples after each segment's history, within a few per cent, for
// a quiet and a loud signal alike.
TEST(SilkLpc, BurgEnergyIsTheResidualEnergyAfterTheHistory) {
    for (const float level : {1.0f, 1000.0f}) {
        const int order = 2, segLen = 2 + 80;
        const std::vector<float> x = SecondOrderProcess(5, 1.6f, -0.8f, level, 4 * segLen);
        float coef[16] = {};
        const float e = SilkLpc_Burg(coef, x.data(), segLen, 4, order);
        EXPECT_NEAR(coef[0], 1.6f, 0.08f) << level;
        EXPECT_NEAR(coef[1], -0.8f, 0.08f) << level;
        double residual = 0;
        for (int s = 0; s < 4; ++s) {
            const float* in = x.data() + s * segLen;
            for (int i = order; i < segLen; ++i) {
                const double r = in[i] - coef[0] * in[i - 1] - coef[1] * in[i - 2];
                residual += r * r;
            }
        }
        EXPECT_NEAR(e, residual, 0.05 * residual) << level;
    }
}

// Line spectral frequencies built directly (P(z) = (1 + 1/z) times the
// sections of the even-numbered frequencies, Q(z) = (1 - 1/z) times those of
// the odd-numbered ones, A = (P + Q) / 2) come back from the root search.
// Two pairs of them share a grid interval (of 1/128): a root of one
// polynomial then one of the other in the same interval, and the search,
// going back to the first polynomial in that interval, must not count its
// root a second time.
TEST(SilkNlsf, RootsSharingAGridIntervalAreEachFoundOnce) {
    const double lsf[10] = {0.05, 0.12, 0.2, 0.3, 0.302, 0.4, 0.51, 0.513, 0.7, 0.85};
    ASSERT_EQ(static_cast<int>(lsf[3] * 128), static_cast<int>(lsf[4] * 128));
    ASSERT_EQ(static_cast<int>(lsf[6] * 128), static_cast<int>(lsf[7] * 128));
    auto multiply = [](std::vector<double> a, const std::vector<double>& b) {
        std::vector<double> r(a.size() + b.size() - 1, 0.0);
        for (size_t i = 0; i < a.size(); ++i)
            for (size_t j = 0; j < b.size(); ++j) r[i + j] += a[i] * b[j];
        return r;
    };
    std::vector<double> p = {1.0, 1.0}, q = {1.0, -1.0};
    for (int i = 0; i < 10; ++i) {
        const std::vector<double> section = {1.0, -2.0 * std::cos(M_PI * lsf[i]), 1.0};
        if (i % 2 == 0)
            p = multiply(p, section);
        else
            q = multiply(q, section);
    }
    float coef[10];
    for (int k = 1; k <= 10; ++k)
        coef[k - 1] = static_cast<float>(-(p[static_cast<size_t>(k)] + q[static_cast<size_t>(k)]) / 2);
    float nlsf[10];
    SilkNlsf_FromLpcFlp(nlsf, coef, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_NEAR(nlsf[i], lsf[i], 5e-4) << i;
        if (i > 0) {
            EXPECT_GT(nlsf[i], nlsf[i - 1]) << i;
        }
    }
}

// Without NLSF interpolation (factor 4) the quantiser uses the second half's
// predictor for all four subframes, whatever the first set holds; with
// interpolation the first two subframes use the first set.
TEST(SilkNsq, FactorFourTakesTheSecondSetForEverySubframe) {
    for (const int complexity : {0, 1}) {
        auto s = StateAt(16, complexity);
        const int L = s->frameLength;
        silk_nsq::NsqParams secondOnly = SilentParams();
        for (int i = 0; i < L; ++i) secondOnly.x[i] = static_cast<int16_t>(3000.0 * std::sin(0.05 * i));
        const int16_t predictor[4] = {6000, -3000, 1000, -200};
        std::memcpy(secondOnly.aQ12[1], predictor, sizeof predictor);
        std::memcpy(secondOnly.aQ12[0], predictor, sizeof predictor);
        silk_nsq::NsqParams otherFirst = secondOnly;
        otherFirst.aQ12[0][0] = -5000;
        otherFirst.aQ12[0][1] = 2000;
        for (const int factor : {4, 2}) {
            std::vector<int8_t> pulses[2];
            int16_t output[2][320];
            const silk_nsq::NsqParams* params[2] = {&secondOnly, &otherFirst};
            for (int run = 0; run < 2; ++run) {
                SilkNsqState q;
                SilkNsq_Init(&q);
                SilkEncoderFrameControl c{};
                c.signalType = 1;
                c.nlsfInterpQ2 = factor;
                c.ditherSeed = 1;
                pulses[run].assign(static_cast<size_t>(L), 0);
                if (complexity == 0)
                    silk_nsq::SilkNsq_Run(&q, s.get(), &c, params[run], pulses[run].data());
                else
                    silk_nsq::SilkNsq_RunDelayedDecision(&q, s.get(), &c, params[run], pulses[run].data());
                std::memcpy(output[run], q.outputHistory, sizeof output[run]);
            }
            const bool same = pulses[0] == pulses[1] && std::memcmp(output[0], output[1], sizeof output[0]) == 0;
            EXPECT_EQ(same, factor == 4) << "complexity " << complexity << " factor " << factor;
        }
    }
}
