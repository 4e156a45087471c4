// The decoder interface: packets, rates, concealment, glue, redundancy search
// and the table-of-contents parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_decoder.h"
#include "audio/silk/silk_fix.h"
#include "silk_encoder_support.h"
#include "silk_packet_support.h"

namespace {

using silk_test::RandomFrame;
using silk_test::TestFrame;
using silk_test::WritePacket;

// Keeps the decoder state and the control block together across calls. A packet with several
// frames is passed again for each frame, and control.moreFrames tells whether the next call still
// belongs to it, so both must live as long as the stream.
struct Decoder {
    std::unique_ptr<SilkDecoderState> state = std::make_unique<SilkDecoderState>();
    SilkDecoderControl control{};
    explicit Decoder(int api) {
        SilkCodec_InitDecoder(state.get());
        control.apiSampleRate = api;
    }
    // With `lost` set the packet may be empty; the call then conceals one frame.
    int32_t Decode(const std::vector<uint8_t>& packet, int16_t* out, int16_t* count, int lost = 0) {
        return SilkCodec_Decode(state.get(), &control, lost, packet.data(), static_cast<int32_t>(packet.size()), out, count);
    }
};

// Signal type 0 is voiced and 1 unvoiced. The voice activity flag is forced to 1, so tests that
// read it don't depend on the random frame.
std::vector<TestFrame> Frames(std::mt19937& rng, int rate, int count, int signalType = 0) {
    std::vector<TestFrame> frames;
    for (int i = 0; i < count; ++i) {
        TestFrame f = RandomFrame(rng, rate, signalType, 3, 0.2);
        f.vad = 1;
        frames.push_back(f);
    }
    return frames;
}

// Summed in double because the squares outgrow 32 bits: 320 full-scale samples reach about 3.4e11.
double Energy(const int16_t* x, int n) {
    double e = 0;
    for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

TEST(SilkDecoder, OverlongPayloadIsConcealedWithMinus11AndTheNextCallStartsAPacket) {
    Decoder d(16000);
    std::vector<uint8_t> big(1025, 0x33);
    std::vector<int16_t> out(320);
    int16_t n = 0;
    // The error code does not mean an empty output: a full concealed frame is written, 320 samples
    // or 20 ms at 16 kHz, and it counts as one loss.
    EXPECT_EQ(d.Decode(big, out.data(), &n), -11);
    EXPECT_EQ(n, 320);
    EXPECT_EQ(d.control.moreFrames, 0);
    EXPECT_EQ(d.state->lossCount, 1);
    std::mt19937 rng(2);
    auto frames = Frames(rng, 16, 1);
    // With moreFrames at 0 this call starts a fresh packet, and the good frame clears the loss
    // count.
    EXPECT_EQ(d.Decode(WritePacket(frames, 16, 0), out.data(), &n), 0);
    EXPECT_EQ(d.state->lossCount, 0);
}

TEST(SilkDecoder, ThreeFramePacketTakesThreeCalls) {
    Decoder d(32000);
    std::mt19937 rng(3);
    auto frames = Frames(rng, 16, 3);
    const auto packet = WritePacket(frames, 16, 0);
    std::vector<int16_t> out(640);
    int16_t n = 0;
    // moreFrames after each call: it stays 1 while the packet holds further frames and drops to 0
    // with the third.
    const int expected[3] = {1, 1, 0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(d.Decode(packet, out.data(), &n), 0);
        // The frames are 320 samples at 16 kHz internally; the caller's 32 kHz makes them 640.
        EXPECT_EQ(n, 640);
        EXPECT_EQ(d.control.moreFrames, expected[i]);
        EXPECT_EQ(d.control.frameSize, 640);
    }
    EXPECT_EQ(d.control.framesPerPacket, 3);
}

TEST(SilkDecoder, RatesAndTheApiRateCheck) {
    std::mt19937 rng(4);
    auto frames = Frames(rng, 24, 2);
    const auto packet = WritePacket(frames, 24, 0);
    // Far below the internal rate: each 480-sample frame at 24 kHz must come out as 160 samples.
    Decoder d(8000);
    std::vector<int16_t> out(160);
    int16_t n = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(d.Decode(packet, out.data(), &n), 0);
        EXPECT_EQ(n, 160);
    }
    Decoder bad(96000);
    // Larger than the 1920 samples that 20 ms at 96 kHz would take.
    std::vector<int16_t> room(2000);
    EXPECT_EQ(bad.Decode(packet, room.data(), &n), -10);
}

TEST(SilkDecoder, ExactSizeOutputSurvivesARateRiseInsideTheCall) {
    std::mt19937 rng(5);
    auto low = Frames(rng, 8, 1);
    auto high = Frames(rng, 24, 1);
    // The internal rate alternates between 8 and 24 kHz. A 24 kHz frame has 480 samples, three
    // times the caller's buffer, so the decoder must not use that buffer for the frame before
    // resampling. The allocation has no spare room, which lets a memory checker see any overrun.
    Decoder d(8000);
    for (int i = 0; i < 4; ++i) {
        auto out = std::make_unique<int16_t[]>(160);  // exactly one 8 kHz frame
        int16_t n = 0;
        auto packet = WritePacket(i % 2 ? high : low, i % 2 ? 24 : 8, 0);
        ASSERT_EQ(d.Decode(packet, out.get(), &n), 0);
        EXPECT_EQ(n, 160);
    }
}

TEST(SilkDecoder, TocInfoReportsFramesAndCorruptPackets) {
    std::mt19937 rng(6);
    auto frames = Frames(rng, 12, 3);
    frames[1].control.signalType = 1;
    frames[1] = RandomFrame(rng, 12, 1);
    // Frame 1 differs from frame 0 in both activity and signal type, so flags reported for the
    // wrong frame would show.
    frames[1].vad = 0;
    const auto packet = WritePacket(frames, 12, 3, {1, 2, 3, 4});
    SilkTocInfo toc;
    SilkCodec_GetTocInfo(packet.data(), static_cast<int32_t>(packet.size()), &toc);
    EXPECT_EQ(toc.corrupt, 0);
    EXPECT_EQ(toc.framesInPacket, 3);
    EXPECT_EQ(toc.rateKhz, 12);
    // Terminator 3 in the packet is reported as redundancy 2.
    EXPECT_EQ(toc.redundancy, 2);
    EXPECT_EQ(toc.vadFlags[0], 1);
    EXPECT_EQ(toc.vadFlags[1], 0);
    EXPECT_EQ(toc.signalTypes[0], 0);
    EXPECT_EQ(toc.signalTypes[1], 1);

    // Six frames exceed the limit of five per packet, and terminator 1 promises still more. The
    // parse then reports the packet as corrupt with no frames, not with the five it could count.
    auto six = Frames(rng, 8, 6);
    const auto endless = WritePacket(six, 8, 1);
    SilkCodec_GetTocInfo(endless.data(), static_cast<int32_t>(endless.size()), &toc);
    EXPECT_EQ(toc.corrupt, 1);
    EXPECT_EQ(toc.framesInPacket, 0);
    // The decoder stops after the fifth frame of such a packet.
    Decoder d(8000);
    std::vector<int16_t> out(160);
    int16_t n = 0;
    // The same packet is passed each time, one frame per call; the fifth call must end it although
    // bytes are left.
    for (int i = 0; i < 5; ++i) d.Decode(endless, out.data(), &n);
    EXPECT_EQ(d.control.moreFrames, 0);
}

TEST(SilkDecoder, RateSwitchResetsTheGainIndexAndTheFirstFrameRule) {
    Decoder d(16000);
    SilkDecoderState& s = *d.state;
    // Sets a known rate first, then plants values that the switch to 8 kHz has to overwrite.
    // Calling with an unchanged rate would not test the reset.
    SilkDecoder_SetInternalRate(&s, 16);
    s.prevGainIndex = 37;
    s.firstFrameAfterReset = 0;
    s.prevNlsfQ15[3] = 999;
    SilkDecoder_SetInternalRate(&s, 8);
    EXPECT_EQ(s.prevGainIndex, 1);
    EXPECT_EQ(s.firstFrameAfterReset, 1);
    EXPECT_EQ(s.prevNlsfQ15[3], 0);
    EXPECT_EQ(s.lpcOrder, 10);
    // 20 ms at 8 kHz.
    EXPECT_EQ(s.frameLength, 160);
    EXPECT_EQ(s.prevPitchLag, 100);
}

TEST(SilkDecoder, UnvoicedFrameAfterConcealedVoicedUsesTheCentreTapAtThePreviousLag) {
    std::mt19937 rng(8);
    Decoder d(16000);
    std::vector<int16_t> out(320);
    int16_t n = 0;
    auto voiced = Frames(rng, 16, 1, 0);
    ASSERT_EQ(d.Decode(WritePacket(voiced, 16, 0), out.data(), &n), 0);
    ASSERT_EQ(d.Decode({}, out.data(), &n, 1), 0);
    // Read before the next frame is decoded, since decoding may replace the stored lag.
    const int32_t lag = d.state->prevPitchLag;
    ASSERT_GT(lag, 0);
    auto unvoiced = Frames(rng, 16, 1, 1);
    const auto packet = WritePacket(unvoiced, 16, 0);
    SilkDecoderState& s = *d.state;
    // The test calls the frame stages directly, so it does the packet start itself: the frame
    // counter must be 0 and the range decoder must point at the new packet before the parameters
    // are parsed.
    s.framesDecoded = 0;
    SilkRangeDecoder_Init(&s.rc, packet.data(), static_cast<int32_t>(packet.size()));
    SilkFrameParams p;
    int32_t pulses[480];
    SilkDecoder_DecodeParameters(&s, &p, pulses, 1);
    ASSERT_EQ(p.signalType, 1);
    int16_t frame[320];
    SilkDecoder_DecodeCore(&s, &p, frame, pulses);
    // For the first two subframes the core writes the concealment's lag into the unvoiced frame's
    // parameters, which smooths the way out of the voiced loss. The last two keep lag 0, without
    // pitch prediction.
    EXPECT_EQ(p.pitchLags[0], lag);
    EXPECT_EQ(p.pitchLags[1], lag);
    EXPECT_EQ(p.pitchLags[2], 0);
    EXPECT_EQ(p.pitchLags[3], 0);
}

TEST(SilkDecoder, FirstLossAfterInitIsSilence) {
    Decoder d(16000);
    // Prefilled with a value well above the allowed 1, so samples the decoder failed to write are
    // noticed.
    std::vector<int16_t> out(320, 123);
    int16_t n = 0;
    ASSERT_EQ(d.Decode({}, out.data(), &n, 1), 0);
    ASSERT_EQ(n, 320);
    // Silent reconstruction; the high-pass adds its offset of one.
    for (int i = 0; i < 320; ++i) ASSERT_EQ(d.state->outHistory[i], 0);
    for (int16_t v : out) ASSERT_LE(std::abs(v), 1);
}

TEST(SilkDecoder, LossRunsDecayWithABoundedSlowlyGrowingLag) {
    // Each run length from 1 to 10 gets a fresh decoder and its own speech seed, so the limits are
    // checked on different pitch lags.
    for (int run = 1; run <= 10; ++run) {
        std::mt19937 rng(100 + run);
        Decoder d(16000);
        std::vector<int16_t> out(320);
        int16_t n = 0;
        // A vowel, coded by our encoder (voiced frames with strong periodicity).
        silk_test::Encoder enc(16000, 16000, 20, 24000, 2);
        const auto vowel = silk_test::SyntheticSpeech(16000, 200, static_cast<uint32_t>(run));
        for (int i = 0; i < 8; ++i) {
            std::vector<uint8_t> packet;
            ASSERT_EQ(enc.Encode(vowel.data() + 320 * i, 320, &packet), 0);
            ASSERT_EQ(d.Decode(packet, out.data(), &n), 0);
        }
        // The lag checks below need a voiced last frame, because the concealment takes its lag
        // from there.
        ASSERT_EQ(d.state->prevSignalType, 0);
        // -1 means no energy yet. The first lost frame is not compared, the second must fall below
        // the first, and from the third on the larger of the two frames before is the limit.
        double previous = -1, before = -1;
        int32_t lagQ8 = d.state->plc.pitchLagQ8;
        for (int i = 0; i < run; ++i) {
            ASSERT_EQ(d.Decode({}, out.data(), &n, 1), 0);
            // Measured on the history at the internal rate, so neither the output high-pass nor
            // resampling affects the comparison.
            const double e = Energy(d.state->outHistory, 320);
            // The random test frames are no true vowel: the level may wobble
            // from one frame to the next but falls below the two before.
            if (previous >= 0) {
                EXPECT_LT(e, std::max(previous, before)) << "run " << run << " frame " << i;
            }
            before = previous;
            previous = e;
            const int32_t next = d.state->plc.pitchLagQ8;
            // The lag is in 1/256 samples. The ceiling is 18 ms at 16 samples per ms: 288 samples,
            // or 73728 in Q8.
            EXPECT_LE(next, 18 * 16 * 256);
            // Four subframes, each at most 1 % longer.
            EXPECT_LE(next, static_cast<int32_t>(std::ceil(lagQ8 * std::pow(1.01, 4))) + 4);
            // The lag may stay but never shrinks within a loss run. For example, from 25600 (100
            // samples) the next value must lie between 25600 and 26644: 1.01^4 gives 26639.5,
            // rounded up, plus 4 for rounding.
            EXPECT_GE(next, lagQ8);
            lagQ8 = next;
        }
    }
}

TEST(SilkDecoder, LouderGoodFrameFadesInFromTheSquareRootOfTheEnergyRatio) {
    Decoder d(16000);
    SilkDecoderState& s = *d.state;
    std::vector<int16_t> quiet(320, 100), loud(320, 1000);
    // The loss count selects what the glue does. Above 0 it records the energy of the concealed
    // frame; at 0, after a loss, it compares the good frame with that record. The two calls must
    // therefore come in this order on the same state.
    s.lossCount = 1;
    SilkPlc_GlueFrames(&s, quiet.data(), 320);
    s.lossCount = 0;
    SilkPlc_GlueFrames(&s, loud.data(), 320);
    // Energy ratio 1/100: the first sample starts near a tenth.
    EXPECT_NEAR(loud[0], 100, 3);
    // The gain climbs from about 0.1 towards 1 over the 320 samples. Because the step is rounded
    // down, the last sample may end a little under 1000.
    EXPECT_GE(loud[319], 950);  // the slope is an integer division of the gap
    for (int i = 1; i < 320; ++i) EXPECT_GE(loud[i], loud[i - 1]);
    // A quieter frame passes unchanged.
    s.lossCount = 1;
    // Now the concealed frame is the louder one, 1000 against 100, so there is no jump upwards to
    // soften.
    std::vector<int16_t> conc(320, 1000), soft(320, 100);
    SilkPlc_GlueFrames(&s, conc.data(), 320);
    s.lossCount = 0;
    SilkPlc_GlueFrames(&s, soft.data(), 320);
    for (int16_t v : soft) EXPECT_EQ(v, 100);
}

TEST(SilkDecoder, RepeatedDecodesAndOtherAlignmentsGiveIdenticalBytes) {
    std::mt19937 rng(12);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 12; ++i) {
        const int rates[4] = {8, 12, 16, 24};
        // Cycles through the four internal rates and through one, two and three frames per packet,
        // so state carried across rate switches is covered as well.
        auto frames = Frames(rng, rates[i % 4], 1 + i % 3, static_cast<int>(rng() % 2));
        packets.push_back(WritePacket(frames, rates[i % 4], 0));
    }
    auto run = [&](int offset) {
        Decoder d(48000);
        std::vector<int16_t> all;
        // 960 samples are 20 ms at 48 kHz; the 8 spare ones leave room for the shifted starts.
        std::vector<int16_t> buffer(960 + 8);
        for (size_t i = 0; i < packets.size(); ++i) {
            // Packets 3 and 8 are reported as lost although their bytes are passed in.
            const bool lost = i % 5 == 3;
            do {
                int16_t n = 0;
                d.Decode(packets[i], buffer.data() + offset, &n, lost ? 1 : 0);
                all.insert(all.end(), buffer.begin() + offset, buffer.begin() + offset + n);
            } while (d.control.moreFrames == 1);
        }
        return all;
    };
    const auto a = run(0);
    // A second run with a new decoder must repeat the first exactly. Offsets 1 and 3 then move the
    // output by 2 and 6 bytes, so it no longer starts on the same 4-byte alignment.
    EXPECT_EQ(a, run(0));
    EXPECT_EQ(a, run(1));
    EXPECT_EQ(a, run(3));
    // Keeps the comparisons from passing on output that is all silence.
    EXPECT_GT(Energy(a.data(), static_cast<int>(a.size())), 0);
}

TEST(SilkDecoder, RedundancyOffsetFollowsTheTerminators) {
    std::mt19937 rng(13);
    Decoder d(16000);
    std::vector<int16_t> out(320);
    int16_t n = 0;
    auto f = Frames(rng, 16, 1);
    // Terminator 2 says the attached copy belongs to one packet back and terminator 3 to two back,
    // reported as offsets 1 and 2.
    d.Decode(WritePacket(f, 16, 2, {7, 7, 7}), out.data(), &n);
    EXPECT_EQ(d.control.fecOffset, 1);
    d.Decode(WritePacket(f, 16, 3, {7, 7, 7}), out.data(), &n);
    EXPECT_EQ(d.control.fecOffset, 2);
    // The offset is not cleared by a set packet here; the test only requires that it is 0 after
    // eleven packets without redundancy.
    for (int i = 0; i < 11; ++i) d.Decode(WritePacket(f, 16, 0), out.data(), &n);
    EXPECT_EQ(d.control.fecOffset, 0);
}

TEST(SilkDecoder, SearchForLbrrFindsBothCopiesOfMultiFramePackets) {
    std::mt19937 rng(14);
    for (int frames = 1; frames <= 3; ++frames) {
        auto one = Frames(rng, 16, frames);
        auto two = Frames(rng, 16, frames);
        auto main = Frames(rng, 16, frames);
        const auto copy1 = WritePacket(one, 16, 0);
        const auto copy2 = WritePacket(two, 16, 0);
        std::vector<uint8_t> both = copy1;
        both.insert(both.end(), copy2.begin(), copy2.end());
        // With terminator 3 both copies follow the main frames, copy1 first. A search for distance
        // 1 returns everything after the main frames, while distance 2 returns copy2 alone. To
        // find where copy2 starts, the search has to get past every frame of copy1, hence the
        // packets of one to three frames.
        const auto packet = WritePacket(main, 16, 3, both);
        uint8_t found[1024];
        int16_t length = 0;
        SilkCodec_SearchForLbrr(packet.data(), static_cast<int32_t>(packet.size()), 1, found, &length);
        ASSERT_EQ(length, static_cast<int16_t>(both.size()));
        EXPECT_EQ(0, std::memcmp(found, both.data(), both.size()));
        SilkCodec_SearchForLbrr(packet.data(), static_cast<int32_t>(packet.size()), 2, found, &length);
        ASSERT_EQ(length, static_cast<int16_t>(copy2.size())) << frames << " frames";
        EXPECT_EQ(0, std::memcmp(found, copy2.data(), copy2.size()));
        // Saved now because the next searches reuse the `found` buffer.
        const std::vector<uint8_t> twoBack(found, found + length);
        // Only the previous packet's copy: nothing two back.
        const auto single = WritePacket(main, 16, 2, copy1);
        SilkCodec_SearchForLbrr(single.data(), static_cast<int32_t>(single.size()), 2, found, &length);
        EXPECT_EQ(length, 0);
        SilkCodec_SearchForLbrr(single.data(), static_cast<int32_t>(single.size()), 3, found, &length);
        EXPECT_EQ(length, 0);
        // The copy decodes like the packet it stands for.
        Decoder a(16000), b(16000);
        std::vector<int16_t> x(320), y(320);
        int16_t n = 0;
        // One call per frame, with the whole copy passed each time. Comparing every frame shows
        // that the extracted bytes also hold the later frames intact.
        for (int i = 0; i < frames; ++i) {
            ASSERT_EQ(a.Decode(copy2, x.data(), &n), 0);
            ASSERT_EQ(b.Decode(twoBack, y.data(), &n), 0);
            EXPECT_EQ(x, y);
        }
    }
}

TEST(SilkDecoder, CorruptPayloadIsConcealedWithMinus12) {
    Decoder d(16000);
    std::vector<int16_t> out(320);
    int16_t n = 0;
    const std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // As with an overlong payload, the caller gets an error code and still a full concealed frame.
    EXPECT_EQ(d.Decode(garbage, out.data(), &n), -12);
    EXPECT_EQ(n, 320);
    EXPECT_EQ(d.control.moreFrames, 0);
    // The internal rate stands at 24 kHz while the output has 320 samples, 20 ms at the caller's
    // 16 kHz, so the concealed frame went through the resampler too.
    EXPECT_EQ(d.state->rateKhz, 24);
}

// The output at the caller's rate is the frame at the internal rate through
// one resampler that is set up again only when the internal rate changes or
// the caller's rate differs from the previous call's: the same samples as a
// frame decoder followed by a resampler driven by those rules, for schedules
// of caller rates (up, down, equal to an internal rate, changed mid-stream).
TEST(SilkDecoder, OutputIsTheInternalFrameThroughAResamplerKeptAcrossCalls) {
    std::mt19937 rng(21);
    std::vector<std::vector<uint8_t>> steps;  // empty: a lost frame
    // Neighbouring equal rates let the resampler state run on over many packets; the changes
    // between them force a new setup.
    const int rates[] = {16, 16, 8, 8, 24, 12, 12, 16};
    for (size_t i = 0; i < std::size(rates); ++i) {
        for (int k = 0; k < 3; ++k) {
            auto frames = Frames(rng, rates[i], 1 + static_cast<int>(rng() % 3), static_cast<int>(rng() % 2));
            steps.push_back(WritePacket(frames, rates[i], 0));
        }
        // Adds a lost frame after the second, fifth and eighth group, at 16, 24 and 16 kHz.
        if (i % 3 == 1) steps.emplace_back();
    }
    const struct {
        int32_t first, second;  // caller rates before and after the fifth step
    } schedules[] = {{48000, 48000}, {8000, 8000}, {44100, 16000}, {16000, 32000}, {48000, 32000}};
    for (const auto& schedule : schedules) {
        SCOPED_TRACE(testing::Message() << schedule.first << " then " << schedule.second);
        Decoder d(schedule.first);
        auto reference = std::make_unique<SilkDecoderState>();
        SilkCodec_InitDecoder(reference.get());
        SilkResamplerState resampler{};
        // 0 equals no caller rate, so the first frame that needs resampling sets the resampler up.
        int32_t previousApi = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            // The caller's rate changes between two packets of the same internal rate.
            const int32_t api = i < 4 ? schedule.first : schedule.second;
            d.control.apiSampleRate = api;
            const bool lost = steps[i].empty();
            const int32_t length = static_cast<int32_t>(steps[i].size());
            do {
                std::vector<int16_t> out(960);
                int16_t n = 0;
                ASSERT_EQ(d.Decode(steps[i], out.data(), &n, lost ? 1 : 0), 0);
                // The reference: the frame decoder, its packet bookkeeping, then the resampler.
                SilkDecoderState& r = *reference;
                // The frame decoder leaves packet bookkeeping to its caller: once the last packet
                // is finished, the count must go back to 0 so that the next bytes are parsed as a
                // new packet.
                if (r.moreFrames == 0) r.framesDecoded = 0;
                // Taken before the call because decoding the frame can switch r.rateKhz.
                const int32_t rateBefore = r.rateKhz;
                alignas(4) int16_t frame[kSilkMaxFrameLength];
                int16_t count = 0;
                int32_t used = 0;
                ASSERT_EQ(SilkCodec_DecodeFrame(&r, frame, &count, lost ? nullptr : steps[i].data(), length,
                                                lost ? 1 : 0, &used),
                          0);
                // Another frame follows only if bytes are left, the terminator is 1 and fewer than
                // five frames are done. If no bytes were used, the flag keeps its value.
                if (used > 0) r.moreFrames = r.bytesLeft > 0 && r.terminator == 1 && r.framesDecoded < 5;
                std::vector<int16_t> expected(frame, frame + count);
                const int32_t internal = r.rateKhz * 1000;
                // At equal rates the frame is passed on unresampled and the resampler is left
                // alone. Leaving that case takes a change of one of the two rates, so the check
                // below then sets it up again.
                if (internal != api) {
                    if (r.rateKhz != rateBefore || api != previousApi) {
                        ASSERT_EQ(SilkResampler_Init(&resampler, internal, api), 0);
                    }
                    // Oversized on purpose; the resampler reports how much it wrote and the vector
                    // is cut to that.
                    std::vector<int16_t> resampled(2048);
                    int32_t written = 0;
                    ASSERT_EQ(SilkResampler_ProcessCount(&resampler, resampled.data(), frame, count, &written), 0);
                    resampled.resize(static_cast<size_t>(written));
                    expected = resampled;
                }
                previousApi = api;
                // For 44.1 kHz, a 16 kHz frame gives 320 * 44100 / 16000 = 882 samples, the same
                // 20 ms that api / 50 yields below.
                ASSERT_EQ(n, static_cast<int16_t>(count * api / internal)) << "step " << i;
                ASSERT_EQ(expected.size(), static_cast<size_t>(n)) << "step " << i;
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "step " << i;
                EXPECT_EQ(d.control.frameSize, api / 50);
            } while (!lost && d.control.moreFrames == 1);
        }
    }
}

}  // namespace
