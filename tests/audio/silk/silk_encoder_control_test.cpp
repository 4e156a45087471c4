// Encoder control between packets: the internal rate's hysteresis (the
// bitrate accumulator, the fade-out before a step down, the step up and the
// end of the fade-in), the wide-band input detector, and the use of a frame's
// redundant copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_encoder.h"

namespace {

std::unique_ptr<SilkEncoderState> ControlledAt(int apiRate, int maxKhz, int rateKhz) {
    auto s = std::make_unique<SilkEncoderState>();
    SilkEncoder_InitDefaults(s.get());
    s->apiRate = apiRate;
    s->prevApiRate = apiRate;
    s->maxRateKhz = maxKhz;
    s->packetMs = 20;
    SilkEncoder_SetInternalRate(s.get(), rateKhz);
    return s;
}

TEST(SilkControlBandwidth, StepsDownAfterTheFadeOutAndUpWhenTheBitrateAllows) {
    // 24 kHz with a low bitrate: 20 ms x (10,000 - 25,000) per packet takes
    // the accumulator to -30,000,000 on the hundredth silent packet, which
    // starts the fade-out; at frame 128 of the fade the rate steps down.
    auto s = ControlledAt(48000, 24, 24);
    s->vadFlag = 0;
    for (int i = 0; i < 99; ++i) EXPECT_EQ(SilkEncoder_ControlBandwidth(s.get(), 10000), 24);
    EXPECT_EQ(s->bitrateDiff, -99 * 20 * 15000);
    EXPECT_EQ(s->transitionCount, 0);
    EXPECT_EQ(SilkEncoder_ControlBandwidth(s.get(), 10000), 24);
    EXPECT_EQ(s->transitionCount, 1);
    EXPECT_EQ(s->transitionUp, 0);
    s->transitionCount = 127;  // the transition filter counts the frames
    EXPECT_EQ(SilkEncoder_ControlBandwidth(s.get(), 10000), 24);
    s->transitionCount = 128;
    EXPECT_EQ(SilkEncoder_ControlBandwidth(s.get(), 10000), 16);
    EXPECT_EQ(s->transitionCount, 0);
    EXPECT_EQ(s->bitrateDiff, 0);

    // Voice activity holds both decisions; the accumulator never goes above 0.
    auto v = ControlledAt(48000, 24, 24);
    v->vadFlag = 1;
    v->bitrateDiff = -40000000;
    EXPECT_EQ(SilkEncoder_ControlBandwidth(v.get(), 10000), 24);
    EXPECT_EQ(v->transitionCount, 0);
    EXPECT_EQ(SilkEncoder_ControlBandwidth(v.get(), 60000000), 24);
    EXPECT_EQ(v->bitrateDiff, 0);

    // 12 kHz up to 16 kHz at the 18,000 bit/s threshold, in fade-in mode;
    // the fade ends (count and filter words cleared) at frame 256.
    struct Up {
        int api, maxKhz, rate, bitrate, wb, expected;
    };
    const Up rows[] = {
        {48000, 24, 12, 18000, 0, 16}, {48000, 24, 12, 17999, 0, 12},  // threshold up
        {48000, 12, 12, 30000, 0, 12},                                 // the maximum stops it
        {12000, 24, 12, 30000, 0, 12},                                 // the API rate stops it
        {48000, 24, 8, 14000, 0, 12},  {48000, 24, 8, 14000, 1, 12},   // 1 x 8 < 16
        {48000, 24, 16, 30000, 0, 24}, {48000, 24, 16, 30000, 1, 16},  // wide-band input stays at 16
    };
    for (const Up& row : rows) {
        auto u = ControlledAt(row.api, row.maxKhz, row.rate);
        u->swb.wbDetected = row.wb;
        EXPECT_EQ(SilkEncoder_ControlBandwidth(u.get(), row.bitrate), row.expected)
            << row.api << " " << row.maxKhz << " " << row.rate << " " << row.bitrate << " " << row.wb;
        if (row.expected > row.rate) {
            EXPECT_EQ(u->transitionUp, 1);
        }
    }
    auto u = ControlledAt(48000, 24, 12);
    EXPECT_EQ(SilkEncoder_ControlBandwidth(u.get(), 18000), 16);
    SilkEncoder_SetInternalRate(u.get(), 16);
    EXPECT_EQ(u->transitionCount, 1);
    u->transitionCount = 255;
    u->transitionState[0] = u->transitionState[1] = 77;
    EXPECT_EQ(SilkEncoder_ControlBandwidth(u.get(), 18000), 16);
    EXPECT_EQ(u->transitionCount, 255);
    u->transitionCount = 256;
    EXPECT_EQ(SilkEncoder_ControlBandwidth(u.get(), 18000), 16);
    EXPECT_EQ(u->transitionCount, 0);
    EXPECT_EQ(u->transitionState[0], 0);
    EXPECT_EQ(u->transitionState[1], 0);

    // A rate above the API rate or the maximum falls to the smaller of them.
    auto d = ControlledAt(48000, 24, 24);
    d->apiRate = 16000;
    EXPECT_EQ(SilkEncoder_ControlBandwidth(d.get(), 40000), 16);
    d->apiRate = 48000;
    d->maxRateKhz = 12;
    EXPECT_EQ(SilkEncoder_ControlBandwidth(d.get(), 40000), 12);
}

std::vector<int16_t> Tone(double hz, int rate, int count, double amplitude, int offset = 0) {
    std::vector<int16_t> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        out[static_cast<size_t>(i)] =
            static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * (offset + i) / rate)));
    }
    return out;
}

TEST(SilkSwbDetector, CountsSamplesAboveNineKilohertz) {
    // A 10 kHz tone at 24 kHz passes the high band: the counter grows by each
    // call's input count and passes 7,200 on the sixteenth 20-ms call.
    SilkSwbDetector high{};
    for (int call = 0; call < 15; ++call) {
        const auto tone = Tone(10000, 24000, 480, 3000, call * 480);
        SilkSwbDetector_Update(&high, tone.data(), 480);
        EXPECT_EQ(high.samplesAbove, 480 * (call + 1));
        EXPECT_EQ(high.swbDetected, 0);
    }
    const auto last = Tone(10000, 24000, 480, 3000, 15 * 480);
    SilkSwbDetector_Update(&high, last.data(), 480);
    EXPECT_EQ(high.swbDetected, 1);

    // A 1 kHz tone stays out of it: the counter shrinks, not below 0; after
    // 15 s of active speech without super-wide-band input, the input is
    // wide-band.
    SilkSwbDetector low{};
    low.samplesAbove = 700;
    for (int call = 0; call < 3; ++call) {
        const auto tone = Tone(1000, 24000, 480, 1000, call * 480);
        SilkSwbDetector_Update(&low, tone.data(), 480);
    }
    EXPECT_EQ(low.samplesAbove, 0);
    EXPECT_EQ(low.wbDetected, 0);
    low.activeSpeechMs = 15000;
    const auto tone = Tone(1000, 24000, 480, 1000);
    SilkSwbDetector_Update(&low, tone.data(), 480);
    EXPECT_EQ(low.wbDetected, 0);
    low.activeSpeechMs = 15020;
    SilkSwbDetector_Update(&low, tone.data(), 480);
    EXPECT_EQ(low.wbDetected, 1);
}

// A 24 kHz encoder fed syllables of voiced sound below 4 kHz (240 ms of
// harmonics with 10-ms ramps, 60 ms of silence): once 15 s of active speech
// have passed the detector calls the input wide-band, and the first silent
// frame after it starts the fade-out toward 16 kHz.
TEST(SilkSwbDetector, WideBandSpeechAtTwentyFourKilohertzStartsAFadeOut) {
    auto s = std::make_unique<SilkEncoderState>();
    SilkEncoderControl control{};
    ASSERT_EQ(0, SilkCodec_InitEncoder(s.get(), &control));
    control = {24000, 24000, 480, 40000, 0, 0, 0, 0};
    std::vector<int16_t> pcm(480);
    uint8_t out[1250];
    int frames = 0;
    for (; frames < 1200 && s->swb.wbDetected == 0; ++frames) {
        const int syllable = frames / 15;
        const double f0 = 110 + 10 * (syllable % 5);
        for (int i = 0; i < 480; ++i) {
            const double t = (frames * 480 + i) / 24000.0;
            const double inSyllable = ((frames % 15) * 480 + i) / 24000.0;
            const double envelope =
                frames % 15 < 12 ? std::min(1.0, std::min(inSyllable, 0.24 - inSyllable) / 0.01) : 0.0;
            double v = 0;
            for (int h = 1; h <= 20; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
            pcm[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(5000 * envelope * v));
        }
        int16_t bytes = sizeof out;
        ASSERT_EQ(0, SilkCodec_Encode(s.get(), &control, pcm.data(), 480, out, &bytes));
    }
    ASSERT_EQ(s->swb.wbDetected, 1);
    EXPECT_EQ(s->swb.swbDetected, 0);
    EXPECT_GT(s->swb.activeSpeechMs, 15000);
    EXPECT_GT(frames, 750);   // 15 s of frames
    EXPECT_LT(frames, 1000);  // four of every five frames are active
    EXPECT_EQ(s->sampleRateKhz, 24);
    EXPECT_EQ(s->transitionCount, 0);
    std::fill(pcm.begin(), pcm.end(), 0);
    for (int f = 0; f < 3 && s->transitionCount == 0; ++f) {
        int16_t bytes = sizeof out;
        ASSERT_EQ(0, SilkCodec_Encode(s.get(), &control, pcm.data(), 480, out, &bytes));
    }
    EXPECT_GE(s->transitionCount, 1);
    EXPECT_EQ(s->transitionUp, 0);
}

TEST(SilkControlRedundancy, RedundantCopyUseFollowsLossAndActivity) {
    struct Row {
        int enabled;
        float activity;
        int loss;
        int use;
    };
    const Row rows[] = {{1, 0.9f, 10, 2}, {1, 0.9f, 6, 2},  {1, 0.9f, 5, 1},   {1, 0.9f, 2, 1},
                        {1, 0.9f, 1, 0},  {1, 0.5f, 10, 0}, {1, 0.51f, 10, 2}, {0, 0.9f, 10, 0}};
    for (const Row& row : rows) {
        auto s = std::make_unique<SilkEncoderState>();
        SilkEncoder_InitDefaults(s.get());
        s->redundancyEnabled = row.enabled;
        s->speechActivity = row.activity;
        s->lossPercent = row.loss;
        SilkEncoderFrameControl c{};
        c.redundancyUse = 9;
        SilkEncoder_LbrrUsage(s.get(), &c);
        EXPECT_EQ(c.redundancyUse, row.use) << row.enabled << " " << row.activity << " " << row.loss;
    }
}

}  // namespace
