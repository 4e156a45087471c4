// Frame reconstruction, concealment, frame glue, comfort noise and the
// output high-pass against a Python model written from their formulas alone
// (tests/audio/silk/silk_decoder_oracle.py).
// The model is handed each good frame's parsed parameters (taken from a copy
// of the decoder state just before the frame) and keeps its own synthesis,
// concealment and comfort-noise states; every frame at the internal rate must
// match sample for sample, through rate switches and loss runs.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_decoder.h"
#include "audio/silk/silk_tables.h"
#include "silk_encoder_support.h"
#include "silk_packet_support.h"
#include "silk_oracle_support.h"

namespace {


using silk_test::RandomFrame;
using silk_test::WritePacket;

// One step of the scenario: a packet, or a lost 20 ms frame (empty).
struct Step {
    std::vector<uint8_t> packet;
};

std::vector<Step> Scenario() {
    std::mt19937 rng(2027);
    std::vector<Step> steps;
    auto packets = [&](int rate, int count, int signalType) {
        for (int i = 0; i < count; ++i) {
            std::vector<silk_test::TestFrame> frames;
            const int n = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < n; ++f) {
                const int type = signalType >= 0 ? signalType : static_cast<int>(rng() % 2);
                frames.push_back(RandomFrame(rng, rate, type, 3, 0.15));
            }
            steps.push_back({WritePacket(frames, rate, 0)});
        }
    };
    auto lose = [&](int count) {
        for (int i = 0; i < count; ++i) steps.push_back({});
    };
    lose(1);  // the first frame after initialisation is lost
    // A vowel through the encoder: voiced frames with real pitch and taps.
    silk_test::Encoder encoder(16000, 16000, 20, 20000, 2);
    const auto vowel = silk_test::SyntheticSpeech(16000, 600, 7);
    for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> packet;
        EXPECT_EQ(encoder.Encode(vowel.data() + 320 * i, 320, &packet), 0);
        steps.push_back({packet});
        if (i == 9) lose(1);
        if (i == 19) lose(4);
    }
    packets(16, 1, 0);
    lose(2);
    packets(16, 3, 1);  // unvoiced right after a concealed voiced frame
    packets(16, 6, -1);
    lose(3);
    packets(8, 6, -1);  // a rate switch down, then losses at 8 kHz
    lose(2);
    packets(8, 3, 1);
    packets(24, 5, -1);
    lose(1);
    packets(12, 5, -1);
    lose(6);
    packets(12, 2, 0);
    return steps;
}

void AppendFrame(std::ostringstream& line, const SilkDecoderState& s, const SilkFrameParams& p, const int32_t* pulses) {
    line << 1 << ' ' << s.rateKhz << ' ' << p.signalType << ' ' << p.offsetType << ' ' << p.seed << ' '
         << p.nlsfInterpQ2 << ' ' << p.ltpScaleQ14 << ' ' << s.vadFlag;
    for (int32_t v : p.pitchLags) line << ' ' << v;
    for (int32_t v : p.gainsQ16) line << ' ' << v;
    for (const auto& taps : p.ltpTapsQ14) {
        for (int16_t v : taps) line << ' ' << v;
    }
    for (const auto& set : p.predCoefQ12) {
        for (int16_t v : set) line << ' ' << v;
    }
    for (int32_t v : s.prevNlsfQ15) line << ' ' << v;
    for (int i = 0; i < s.frameLength; ++i) line << ' ' << pulses[i];
}

TEST(SilkDecoderModel, FramesConcealmentGlueAndComfortNoiseMatchTheFormulaModel) {
    const auto steps = Scenario();
    std::ostringstream input;
    for (int32_t v : kSilkCosineQ12) input << v << ' ';
    input << '\n';
    auto state = std::make_unique<SilkDecoderState>();
    auto copy = std::make_unique<SilkDecoderState>();
    ASSERT_EQ(SilkCodec_InitDecoder(state.get()), 0);
    std::vector<std::vector<int16_t>> ours;
    int concealed = 0, voiced = 0, comfortNoise = 0, transitions = 0, goodAfterLoss = 0;
    for (const Step& step : steps) {
        const bool lost = step.packet.empty();
        const int32_t length = static_cast<int32_t>(step.packet.size());
        const bool lostBefore = state->plc.lastFrameLost != 0;
        do {
            std::ostringstream line;
            if (lost) {
                line << 0;
                ++concealed;
                if (state->cng.smoothGainQ16 > 0) ++comfortNoise;
            } else {
                // What the frame decoder is about to parse, from a copy of its state.
                *copy = *state;
                if (copy->moreFrames == 0) copy->framesDecoded = 0;
                if (copy->framesDecoded == 0) SilkRangeDecoder_Init(&copy->rc, step.packet.data(), length);
                SilkFrameParams p{};
                int32_t pulses[kSilkMaxFrameLength];
                SilkDecoder_DecodeParameters(copy.get(), &p, pulses, 1);
                ASSERT_EQ(copy->rc.error, 0);
                if (p.signalType == 0) ++voiced;
                if (state->lossCount != 0 && state->prevSignalType == 0 && p.signalType == 1) ++transitions;
                AppendFrame(line, *copy, p, pulses);
            }
            // The API rate follows the frame's internal rate: no resampling.
            SilkDecoderControl control{};
            control.apiSampleRate = (lost ? state->rateKhz : copy->rateKhz) * 1000;
            alignas(4) int16_t out[kSilkMaxFrameLength];
            int16_t count = 0;
            ASSERT_EQ(SilkCodec_Decode(state.get(), &control, lost ? 1 : 0, lost ? nullptr : step.packet.data(), length,
                                       out, &count),
                      0);
            ASSERT_EQ(count, state->frameLength);
            // A good frame after a loss: the glue compares its energy with the concealment's.
            if (!lost && lostBefore) ++goodAfterLoss;
            ours.emplace_back(out, out + count);
            input << line.str() << '\n';
        } while (!lost && state->moreFrames == 1);
    }
    ASSERT_GT(concealed, 10);
    ASSERT_GT(voiced, 20);
    ASSERT_GT(comfortNoise, 3);
    ASSERT_GT(transitions, 0);
    ASSERT_GT(goodAfterLoss, 3);

    const auto run = silk_test::RunOracle("silk_decoder_oracle.py", input.str());
    ASSERT_EQ(run.status, 0) << run.error;
    ASSERT_EQ(run.lines.size(), ours.size());
    for (size_t k = 0; k < ours.size(); ++k) {
        const auto model = silk_test::Numbers(run.lines[k]);
        ASSERT_EQ(model.size(), ours[k].size()) << "frame " << k;
        const size_t first = silk_test::FirstDifference(ours[k], model);
        ASSERT_EQ(first, model.size()) << "frame " << k << " differs from sample " << first << ": ours "
                                       << ours[k][first] << ", model " << model[first];
    }
}

}  // namespace
