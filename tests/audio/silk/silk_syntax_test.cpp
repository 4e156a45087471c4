// Frame syntax: writer → parser round trips and the syntax's worked rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_decoder.h"
#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_tables.h"
#include "silk_packet_support.h"

namespace {

using silk_test::RandomFrame;
using silk_test::TestFrame;
using silk_test::WritePacket;

// Returns the five LTP taps of one codebook row. Any periodicity other than 0 or 1 selects
// codebook 2, and the index is not checked, so callers must pass one that fits the chosen
// codebook.
const int16_t* LtpRow(int periodicity, int index) {
    return periodicity == 0 ? kSilkLtpCodebook0[index] : periodicity == 1 ? kSilkLtpCodebook1[index] : kSilkLtpCodebook2[index];
}

// What one parsed frame left behind. The last four values come from the decoder state, which the
// next frame may overwrite, so ParseAll copies them out after each parse.
struct Parsed {
    SilkFrameParams params;
    std::vector<int32_t> pulses;
    int vad, terminator, bytesLeft, error;
};

// Parses a packet's parameters without synthesising audio. The caller passes an initialised state;
// the range decoder is started only once, because all frames share one continuous code stream.
std::vector<Parsed> ParseAll(SilkDecoderState& s, const std::vector<uint8_t>& packet, int frames) {
    SilkRangeDecoder_Init(&s.rc, packet.data(), static_cast<int32_t>(packet.size()));
    s.framesDecoded = 0;
    std::vector<Parsed> out;
    for (int f = 0; f < frames; ++f) {
        Parsed p{};
        // 480 samples are 20 ms at 24 kHz, the longest frame used here. The rate is learned from
        // the packet itself, so the buffer starts at full size and is cut to frameLength after the
        // parse.
        p.pulses.assign(480, 0);
        SilkDecoder_DecodeParameters(&s, &p.params, p.pulses.data(), 1);
        p.pulses.resize(static_cast<size_t>(s.frameLength));
        p.vad = s.vadFlag;
        p.terminator = s.terminator;
        p.bytesLeft = s.bytesLeft;
        p.error = s.rc.error;
        // The parser is called directly, so the loop does the bookkeeping between frames itself.
        // Otherwise a later frame would still be treated as the first one.
        ++s.framesDecoded;
        s.firstFrameAfterReset = 0;
        out.push_back(std::move(p));
    }
    return out;
}

// Rate, frame count and the zero terminator cycle with periods 4, 5 and 3, so 120 rounds meet each
// of the 60 combinations twice. The fixed seed makes every run use the same frames.
TEST(SilkSyntax, WriterToParserRoundTripsEveryField) {
    std::mt19937 rng(21);
    const int rates[4] = {8, 12, 16, 24};
    for (int round = 0; round < 120; ++round) {
        const int rate = rates[round % 4];
        const int count = 1 + round % 5;
        std::vector<TestFrame> frames;
        for (int f = 0; f < count; ++f) {
            // Every fifth round carries large pulses, which need escapes.
            const int maxPulse = round % 5 == 4 ? 90 : 4;
            frames.push_back(RandomFrame(rng, rate, static_cast<int>(rng() % 2), maxPulse, maxPulse > 4 ? 0.03 : 0.15));
        }
        // The packet ends either with 0 and no tail, or with 2 or 3 and three extra bytes. Value 1
        // is what a frame with another one behind it must report.
        const int lastTerminator = round % 3 == 0 ? 0 : 2 + static_cast<int>(rng() % 2);
        const std::vector<uint8_t> tail = {0x11, 0x22, 0x33};
        const std::vector<uint8_t> packet = WritePacket(frames, rate, lastTerminator, lastTerminator ? tail : std::vector<uint8_t>{});
        ASSERT_FALSE(packet.empty());

        SilkDecoderState s;
        SilkCodec_InitDecoder(&s);
        const int32_t gainIndexBefore = s.prevGainIndex;
        (void)gainIndexBefore;
        const std::vector<Parsed> parsed = ParseAll(s, packet, count);
        ASSERT_EQ(s.rateKhz, rate);
        int32_t gainIndex = 0;
        for (int f = 0; f < count; ++f) {
            const SilkEncoderFrameControl& c = frames[f].control;
            const Parsed& p = parsed[f];
            SCOPED_TRACE(testing::Message() << "round " << round << " frame " << f);
            ASSERT_EQ(p.error, 0);
            EXPECT_EQ(p.params.signalType, c.signalType);
            EXPECT_EQ(p.params.offsetType, c.offsetType);
            EXPECT_EQ(p.params.seed, c.ditherSeed);
            EXPECT_EQ(p.params.rateLevel, c.pulseRateLevel);
            // The first frame after a reset has no earlier NLSFs to interpolate from, so it must
            // read as 4 whatever the writer stored.
            EXPECT_EQ(p.params.nlsfInterpQ2, f == 0 ? 4 : c.nlsfInterpQ2);
            for (int k = 0; k < 4; ++k) {
                // The index runs on across the packet's frames, and only its very first symbol is
                // absolute. Index 20 followed by symbols 5 and 3 gives 21, then 20 again.
                gainIndex = (f == 0 && k == 0) ? c.gainIndex[0] : gainIndex + c.gainIndex[k] - 4;
                // SilkSmulwb multiplies and drops the low 16 bits: index 20 gives 541, so x is
                // 2717, well below the cap.
                const int32_t x = std::min(SilkSmulwb(1774673, gainIndex) + 2176, 3967);
                EXPECT_EQ(p.params.gainsQ16[k], SilkFix_Log2Lin(x));
            }
            // Signal type 0 is the voiced case, the one that carries pitch lags and LTP taps.
            if (c.signalType == 0) {
                EXPECT_EQ(p.params.periodicity, c.ltpCodebookIndex);
                EXPECT_EQ(p.params.ltpScaleQ14, kSilkLtpScales[c.ltpScaleIndex]);
                for (int k = 0; k < 4; ++k) {
                    const int contour = rate == 8 ? kSilkContour8[k][c.pitchContourIndex] : kSilkContour[k][c.pitchContourIndex];
                    // At 16 kHz the base is 32 and the cap 288, so index 256 with an offset of 2
                    // would give 290 and is cut to 288. There is no matching limit at the bottom.
                    EXPECT_EQ(p.params.pitchLags[k], std::min(2 * rate + c.pitchLagIndex + contour, 18 * rate));
                    // Ten bytes are the five int16 taps of one row.
                    EXPECT_EQ(0, std::memcmp(p.params.ltpTapsQ14[k], LtpRow(c.ltpCodebookIndex, c.ltpVectorIndex[k]), 10));
                }
            } else {
                EXPECT_EQ(p.params.ltpScaleQ14, 0);
                for (int k = 0; k < 4; ++k) EXPECT_EQ(p.params.pitchLags[k], 0);
            }
            for (int i = 0; i < 20 * rate; ++i) ASSERT_EQ(p.pulses[i], frames[f].pulses[i]) << i;
            EXPECT_EQ(p.vad, frames[f].vad);
            EXPECT_EQ(p.terminator, f + 1 < count ? 1 : lastTerminator);
        }
        // The three tail bytes must be left over and counted, not read as part of the last frame.
        EXPECT_EQ(parsed.back().bytesLeft, lastTerminator ? 3 : 0);
    }
}

// The base lag at 8 kHz is 16 and contour 1 adds 2, 1, 0 and -1. The last lag, 15, lies below the
// base, which shows that the contour may go under it.
TEST(SilkSyntax, EightKhzLagZeroContourOneGivesDescendingLags) {
    std::mt19937 rng(1);
    std::vector<TestFrame> frames = {RandomFrame(rng, 8, 0)};
    frames[0].control.pitchLagIndex = 0;
    frames[0].control.pitchContourIndex = 1;
    const std::vector<uint8_t> packet = WritePacket(frames, 8, 0);
    SilkDecoderState s;
    SilkCodec_InitDecoder(&s);
    const auto parsed = ParseAll(s, packet, 1);
    EXPECT_EQ(parsed[0].params.pitchLags[0], 18);
    EXPECT_EQ(parsed[0].params.pitchLags[1], 17);
    EXPECT_EQ(parsed[0].params.pitchLags[2], 16);
    EXPECT_EQ(parsed[0].params.pitchLags[3], 15);
}

TEST(SilkSyntax, CountSymbols19And19And3GiveTwoExtraBits) {
    // One block: escape, escape, count 3, shell, then two low bits for every
    // position, then signs.
    SilkRangeCoderState rc;
    SilkRangeEncoder_Init(&rc);
    SilkRangeEncoder_EncodeSymbol(&rc, 0, kSilkRateLevelCdf[1]);   // rate level 0, unvoiced
    // Symbol 19 is an escape, not a count: it says that every position of the block has one more
    // low bit. After the first escape the count is read again with table 9 instead of the rate
    // level's own.
    SilkRangeEncoder_EncodeSymbol(&rc, 19, kSilkPulseCountCdf[0]);
    SilkRangeEncoder_EncodeSymbol(&rc, 19, kSilkPulseCountCdf[9]);
    SilkRangeEncoder_EncodeSymbol(&rc, 3, kSilkPulseCountCdf[9]);
    // The shell values must add up to the count of 3 coded just before.
    const int32_t shell[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
    SilkEncoder_ShellEncode(&rc, shell);
    // Each bit doubles the value and is added to it, higher bit first. Position 0 goes 1, 3, 7;
    // position 10 goes 2, 5, 10; an empty position goes 0, 1, 2.
    for (int i = 0; i < 16; ++i) {
        SilkRangeEncoder_EncodeSymbol(&rc, 1, kSilkExtraBitCdf);
        SilkRangeEncoder_EncodeSymbol(&rc, i == 0 ? 1 : 0, kSilkExtraBitCdf);
    }
    const uint16_t signCdf[3] = {0, kSilkSignProb[9 * 2 + 0], 65535};
    // Signs are coded for non-zero values only. Here the extra bits make all 16 positions at least
    // 2, so 16 signs follow, and symbol 1 means positive.
    for (int i = 0; i < 16; ++i) SilkRangeEncoder_EncodeSymbol(&rc, 1, signCdf);
    int32_t bytes = 0;
    SilkRangeCoder_GetLength(&rc, &bytes);
    SilkRangeEncoder_WrapUp(&rc);

    SilkRangeCoderState d;
    SilkRangeDecoder_Init(&d, rc.buffer, bytes);
    SilkFrameParams p{};
    // The signal and offset types are not in this stream, yet they select the CDFs, so they must
    // equal those used while encoding.
    p.signalType = 1;
    p.offsetType = 0;
    int32_t pulses[16];
    SilkDecoder_DecodePulses(&d, &p, pulses, 16);
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(pulses[0], 4 * 1 + 2 + 1);   // shell gave 1 → between 4 and 7
    EXPECT_EQ(pulses[10], 4 * 2 + 2);
    EXPECT_EQ(pulses[1], 2);
}

// Three right shifts take 40 to 20, 10 and 5, with one escape for each. A count of 10 would fit
// below the escape symbol, but the block is still shifted once more.
TEST(SilkSyntax, APulseOf40IsShiftedThreeTimes) {
    SilkRangeCoderState rc;
    SilkRangeEncoder_Init(&rc);
    std::vector<int8_t> pulses(160, 0);
    pulses[5] = 40;
    SilkEncoder_WritePulses(&rc, 1, 0, pulses.data(), 160);
    int32_t bytes = 0;
    SilkRangeCoder_GetLength(&rc, &bytes);
    SilkRangeEncoder_WrapUp(&rc);
    // Read back by hand: rate level, escape, two level-9 escapes, count 5.
    SilkRangeCoderState d;
    SilkRangeDecoder_Init(&d, rc.buffer, bytes);
    // The writer picks the rate level, so the test reads it and uses it to choose the first count
    // table. Position 5 lies in the first block of 16, so the first count read belongs to the
    // pulse.
    const int level = SilkRangeDecoder_DecodeSymbol(&d, kSilkRateLevelCdf[1], 4);
    EXPECT_EQ(SilkRangeDecoder_DecodeSymbol(&d, kSilkPulseCountCdf[level], 6), 19);
    EXPECT_EQ(SilkRangeDecoder_DecodeSymbol(&d, kSilkPulseCountCdf[9], 6), 19);
    EXPECT_EQ(SilkRangeDecoder_DecodeSymbol(&d, kSilkPulseCountCdf[9], 6), 19);
    EXPECT_EQ(SilkRangeDecoder_DecodeSymbol(&d, kSilkPulseCountCdf[9], 6), 5);
    // And the whole frame decodes back to the pulse.
    SilkRangeDecoder_Init(&d, rc.buffer, bytes);
    SilkFrameParams p{};
    p.signalType = 1;
    int32_t out[160];
    SilkDecoder_DecodePulses(&d, &p, out, 160);
    for (int i = 0; i < 160; ++i) EXPECT_EQ(out[i], pulses[i]);
}

TEST(SilkSyntax, FirstFrameAfterResetForcesInterpolationFactorFour) {
    std::mt19937 rng(4);
    std::vector<TestFrame> frames = {RandomFrame(rng, 16, 1), RandomFrame(rng, 16, 1)};
    // The stored 1 differs from the expected 4, so the check proves that the value is overridden.
    // The second frame's 2 must come through unchanged.
    frames[0].control.nlsfInterpQ2 = 1;
    frames[1].control.nlsfInterpQ2 = 2;
    const std::vector<uint8_t> packet = WritePacket(frames, 16, 0);
    SilkDecoderState s;
    SilkCodec_InitDecoder(&s);
    SilkRangeDecoder_Init(&s.rc, packet.data(), static_cast<int32_t>(packet.size()));
    SilkFrameParams p;
    int32_t pulses[480];
    SilkDecoder_DecodeParameters(&s, &p, pulses, 1);
    EXPECT_EQ(p.nlsfInterpQ2, 4);
    ++s.framesDecoded;
    s.firstFrameAfterReset = 0;
    SilkDecoder_DecodeParameters(&s, &p, pulses, 1);
    EXPECT_EQ(p.nlsfInterpQ2, 2);
}

}  // namespace

// Pitch lags: the rate's minimum lag plus the lag index plus the contour's
// offset, never above the rate's maximum lag (18 samples per kHz).
TEST(SilkSyntax, PitchLagsFromIndexAndContour) {
    for (int32_t rate : {8, 12, 16, 24}) {
        int32_t lags[kSilkSubframes];
        SilkDecoder_DecodePitch(lags, 0, 0, rate);
        for (int k = 0; k < kSilkSubframes; ++k) {
            const int offset = rate == 8 ? kSilkContour8[k][0] : kSilkContour[k][0];
            EXPECT_EQ(lags[k], 2 * rate + offset) << rate << " " << k;
        }
        // The index overshoots by 50 samples so that a negative contour offset cannot bring a lag
        // back under the cap. At 8 kHz the sum is 16 + 178 = 194, cut to 144.
        SilkDecoder_DecodePitch(lags, 16 * rate + 50, 0, rate);
        for (int k = 0; k < kSilkSubframes; ++k) EXPECT_EQ(lags[k], 18 * rate) << rate << " " << k;
    }
}

// Gains: the first of a packet is absolute, the others steps of symbol - 4;
// equal indices give equal gains, a higher index a higher gain.
TEST(SilkSyntax, GainsDequantStepsFromTheLastIndex) {
    std::vector<uint8_t> mem(sizeof(SilkDecoderState));
    auto* s = reinterpret_cast<SilkDecoderState*>(mem.data());
    ASSERT_EQ(SilkCodec_InitDecoder(s), 0);
    int32_t gains[kSilkSubframes];
    // The index runs 20, 20, 21, 20, so subframes 0, 1 and 3 share a gain, subframe 2 is louder,
    // and 20 is what the state remembers.
    const int first[kSilkSubframes] = {20, 4, 5, 3};
    SilkDecoder_GainsDequant(s, gains, first, 1);
    EXPECT_EQ(s->prevGainIndex, 20);
    EXPECT_EQ(gains[0], gains[1]);
    EXPECT_GT(gains[2], gains[1]);
    EXPECT_EQ(gains[3], gains[1]);
    // Four zero steps. With the last argument 0 the first symbol is a step too, so the gain
    // continues from the stored 20 instead of jumping to index 4.
    const int next[kSilkSubframes] = {4, 4, 4, 4};
    int32_t again[kSilkSubframes];
    SilkDecoder_GainsDequant(s, again, next, 0);
    for (int k = 0; k < kSilkSubframes; ++k) EXPECT_EQ(again[k], gains[0]);
}
