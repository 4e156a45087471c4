// The frame parser against a Python model written from the packet syntax
// (tests/audio/silk/silk_syntax_oracle.py): every field of every frame of
// valid packets at all rates (multi-frame, with redundancy behind them, with
// escaped pulse counts) and of damaged ones (truncated, bytes flipped), with
// the bytes left and the error each frame ends with.
#include <gtest/gtest.h>

#include <iomanip>
#include <iterator>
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

// Writes the decoder's tables and a set of packets as text for a Python model, parses the same
// packets with SilkDecoder_DecodeParameters, and compares the two frame by frame. Tables and
// Packets produce the input, and the test turns each parsed frame into one line of numbers. The
// order of fields in that line and the table names are a contract with the model's script. One
// decoder state runs through all packets, so their order matters too.
template <typename T>
void Table(std::ostringstream& out, const std::string& name, const T* values, size_t count) {
    out << name;
    // The cast makes 8-bit entries print as numbers; a stream would write them as characters.
    for (size_t i = 0; i < count; ++i) out << ' ' << static_cast<int64_t>(values[i]);
    out << '\n';
}

// Takes the count from the array type. Tables reached through a pointer, such as flattened
// two-dimensional ones, need the overload with an explicit count.
template <typename T, size_t N>
void Table(std::ostringstream& out, const std::string& name, const T (&values)[N]) {
    Table(out, name, values, N);
}

// Names each table by order, signal type and stage, for example nlsf16_0_cdf0. A stage has one
// more CDF entry than it has vectors, and its vectors are written one after another, order values
// each.
void Codebook(std::ostringstream& out, const SilkNlsfCodebook& cb, int signalType) {
    const std::string base = "nlsf" + std::to_string(cb.order) + "_" + std::to_string(signalType) + "_";
    for (int s = 0; s < cb.stages; ++s) {
        Table(out, base + "cdf" + std::to_string(s), cb.stage[s].cdf, static_cast<size_t>(cb.stage[s].vectors + 1));
        Table(out, base + "vec" + std::to_string(s), cb.stage[s].values,
              static_cast<size_t>(cb.stage[s].vectors * cb.order));
    }
    Table(out, base + "spacing", cb.minSpacing, static_cast<size_t>(cb.order + 1));
}

std::string Tables() {
    std::ostringstream out;
    Table(out, "R", kSilkRateCdf);
    Table(out, "T0", kSilkTypeOffsetCdf);
    for (int r = 0; r < 4; ++r) Table(out, "T1_" + std::to_string(r), kSilkTypeOffsetCondCdf[r]);
    Table(out, "G0", kSilkFirstGainCdf[0]);
    Table(out, "G1", kSilkFirstGainCdf[1]);
    Table(out, "D", kSilkDeltaGainCdf);
    Table(out, "I", kSilkNlsfInterpCdf);
    Table(out, "L8", kSilkPitchLagCdf8);
    Table(out, "L12", kSilkPitchLagCdf12);
    Table(out, "L16", kSilkPitchLagCdf16);
    Table(out, "L24", kSilkPitchLagCdf24);
    Table(out, "K8", kSilkContourCdf8);
    Table(out, "K", kSilkContourCdf);
    // Rows are written end to end, so the reader needs the row length, 11 here and 34 in the next
    // table, to find an entry.
    Table(out, "contour8", &kSilkContour8[0][0], 4 * 11);
    Table(out, "contour", &kSilkContour[0][0], 4 * 34);
    Table(out, "P", kSilkPeriodicityCdf);
    Table(out, "LG0", kSilkLtpIndexCdf0);
    Table(out, "LG1", kSilkLtpIndexCdf1);
    Table(out, "LG2", kSilkLtpIndexCdf2);
    Table(out, "ltp0", &kSilkLtpCodebook0[0][0], 10 * 5);
    Table(out, "ltp1", &kSilkLtpCodebook1[0][0], 20 * 5);
    Table(out, "ltp2", &kSilkLtpCodebook2[0][0], 40 * 5);
    Table(out, "S", kSilkLtpScaleCdf);
    Table(out, "E", kSilkSeedCdf);
    Table(out, "Q0", kSilkRateLevelCdf[0]);
    Table(out, "Q1", kSilkRateLevelCdf[1]);
    for (int r = 0; r < 10; ++r) Table(out, "N" + std::to_string(r), kSilkPulseCountCdf[r]);
    Table(out, "split16", kSilkShellSplit16);
    Table(out, "split8", kSilkShellSplit8);
    Table(out, "split4", kSilkShellSplit4);
    Table(out, "split2", kSilkShellSplit2);
    Table(out, "B", kSilkExtraBitCdf);
    Table(out, "W", kSilkSignProb);
    Table(out, "V", kSilkVadCdf);
    Table(out, "F", kSilkTerminatorCdf);
    Codebook(out, kSilkNlsfCodebookOrder16Voiced, 0);
    Codebook(out, kSilkNlsfCodebookOrder16Unvoiced, 1);
    Codebook(out, kSilkNlsfCodebookOrder10Voiced, 0);
    Codebook(out, kSilkNlsfCodebookOrder10Unvoiced, 1);
    // Marks where the tables stop and the hex packet lines begin.
    out << "END\n";
    return out.str();
}

// The seed is fixed, so each run yields the same packets. Adding or removing a random draw changes
// every packet drawn after it.
std::vector<std::vector<uint8_t>> Packets() {
    std::mt19937 rng(4242);
    std::vector<std::vector<uint8_t>> packets;
    const int rates[4] = {8, 12, 16, 24};
    for (int i = 0; i < 48; ++i) {
        const int rate = rates[i % 4];
        std::vector<silk_test::TestFrame> frames;
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int f = 0; f < n; ++f) {
            // Every fifth packet has pulses large enough for escaped counts.
            const int maxPulse = i % 5 == 4 ? 40 : 3;
            frames.push_back(silk_test::RandomFrame(rng, rate, static_cast<int>(rng() % 2), maxPulse, 0.2));
        }
        const int terminator = static_cast<int>(rng() % 4);
        std::vector<uint8_t> redundancy;
        if (terminator >= 2) {
            for (int b = 0; b < 1 + static_cast<int>(rng() % 30); ++b)
                redundancy.push_back(static_cast<uint8_t>(rng()));
        }
        auto packet = silk_test::WritePacket(frames, rate, terminator, redundancy);
        // Skipping empty results also keeps the modulo by the packet size below from dividing by
        // zero.
        if (packet.empty()) continue;
        packets.push_back(packet);
        // Damaged copies: cut short, or a byte flipped somewhere.
        std::vector<uint8_t> cut(packet.begin(), packet.begin() + static_cast<long>(packet.size() * 2 / 3));
        packets.push_back(cut);
        std::vector<uint8_t> flipped = packet;
        // The XOR value lies between 1 and 255, never 0, so the chosen byte really changes.
        flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        packets.push_back(flipped);
    }
    // The top lag index of each rate with every contour: lags past the rate's
    // maximum.
    for (int rate : rates) {
        std::vector<silk_test::TestFrame> frames;
        // Steps of five give contours 0, 5 and 10 at 8 kHz and 0 to 30 at the other rates. Those
        // seven frames become one packet of five and, after the loop, one of two.
        for (int contour = 0; contour < (rate == 8 ? 11 : 34); contour += 5) {
            frames.push_back(silk_test::RandomFrame(rng, rate, 0, 3, 0.2));
            frames.back().control.pitchLagIndex = 16 * rate;
            frames.back().control.pitchContourIndex = contour;
            if (frames.size() == 5) {
                packets.push_back(silk_test::WritePacket(frames, rate, 0));
                frames.clear();
            }
        }
        if (!frames.empty()) packets.push_back(silk_test::WritePacket(frames, rate, 0));
    }
    // Real speech through the encoder, 40 ms packets.
    silk_test::Encoder encoder(24000, 24000, 40, 30000, 2);
    const auto speech = silk_test::SyntheticSpeech(24000, 800, 3);
    // Each call passes 480 samples, 20 ms at 24 kHz, so a 40 ms packet takes two calls and the
    // packet stays empty when none is finished. A tail shorter than 480 samples is dropped.
    for (size_t at = 0; at + 480 <= speech.size(); at += 480) {
        std::vector<uint8_t> packet;
        EXPECT_EQ(encoder.Encode(speech.data() + at, 480, &packet), 0);
        if (!packet.empty()) packets.push_back(packet);
    }
    return packets;
}

TEST(SilkSyntaxModel, EveryFieldOfEveryFrameMatchesTheSyntaxModel) {
    const auto packets = Packets();
    std::ostringstream input;
    input << Tables();
    auto state = std::make_unique<SilkDecoderState>();
    ASSERT_EQ(SilkCodec_InitDecoder(state.get()), 0);
    SilkDecoderState& s = *state;
    std::vector<std::string> ours;
    int errors = 0, escapes = 0, multiFrame = 0;
    for (const auto& packet : packets) {
        // Two hex digits per byte, so 10 becomes 0a. The hex setting sticks to the stream, hence
        // the switch back to decimal after the packet.
        for (uint8_t b : packet) input << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
        input << std::dec << '\n';
        // Only the frame count and the range decoder start afresh for a packet; the rest of the
        // state carries over from the packet before.
        s.framesDecoded = 0;
        SilkRangeDecoder_Init(&s.rc, packet.data(), static_cast<int32_t>(packet.size()));
        for (int n = 0; n < kSilkMaxFramesPerPacket; ++n) {
            // Parsing a frame can change the internal rate, so the old one is kept for restoring
            // after an error.
            const int32_t before = s.rateKhz;
            SilkFrameParams p{};
            int32_t pulses[kSilkMaxFrameLength];
            SilkDecoder_DecodeParameters(&s, &p, pulses, 0);
            std::ostringstream line;
            line << s.rateKhz << ' ' << p.signalType << ' ' << p.offsetType;
            for (int32_t v : p.gainsQ16) line << ' ' << v;
            // These values come from the decoder state, not from p, and lpcOrder limits them to
            // the coefficients in use at the current rate.
            for (int i = 0; i < s.lpcOrder; ++i) line << ' ' << s.prevNlsfQ15[i];
            line << ' ' << p.nlsfInterpQ2;
            for (int32_t v : p.pitchLags) line << ' ' << v;
            line << ' ' << p.periodicity;
            for (const auto& taps : p.ltpTapsQ14) {
                for (int16_t v : taps) line << ' ' << v;
            }
            line << ' ' << p.ltpScaleQ14 << ' ' << p.seed << ' ' << p.rateLevel;
            for (int i = 0; i < s.frameLength; ++i) {
                line << ' ' << pulses[i];
                if (pulses[i] > 31 || pulses[i] < -31) ++escapes;
            }
            line << ' ' << s.vadFlag << ' ' << s.terminator << ' ' << s.bytesLeft << ' ' << s.rc.error;
            // Stored before the error check, so a frame that fails is compared with the model as
            // well.
            ours.push_back(line.str());
            if (s.rc.error != 0) {
                ++errors;
                // A damaged packet may have switched the rate before failing; going back keeps
                // that from affecting the next packet.
                SilkDecoder_SetInternalRate(&s, before);
                break;
            }
            // The test calls the parser alone, so it advances these fields itself, and only after
            // a good frame.
            ++s.framesDecoded;
            s.firstFrameAfterReset = 0;
            // Another frame follows only after terminator 1 with bytes left. Terminators 2 and 3
            // end the packet even when redundancy bytes remain.
            if (s.bytesLeft <= 0 || s.terminator != 1) break;
            ++multiFrame;
        }
    }
    // These minimums show that the packets really reached the error, escape and multi-frame paths,
    // so agreement with the model covers them.
    ASSERT_GT(errors, 10);
    ASSERT_GT(escapes, 0);
    ASSERT_GT(multiFrame, 20);
    const auto run = silk_test::RunOracle("silk_syntax_oracle.py", input.str());
    ASSERT_EQ(run.status, 0) << run.error;
    // Must hold before the loop, which indexes the model's lines by our frame number.
    ASSERT_EQ(run.lines.size(), ours.size()) << "the model parsed another number of frames";
    // Stops at the first mismatch, since carried state can make later frames differ merely as a
    // consequence.
    for (size_t k = 0; k < ours.size(); ++k) ASSERT_EQ(silk_test::Words(ours[k]), run.lines[k]) << "frame " << k;
}

}  // namespace
