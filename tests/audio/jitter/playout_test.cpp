// The jitter buffer end to end: L16 packets through a seeded network
// simulator (jitter, loss, reordering, duplicates) in, one 10-ms block per
// call out, on the injected packet clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <random>
#include <vector>

#include "audio/jitter/jitter_buffer.h"
#include "audio/jitter/comfort_noise.h"
#include "audio/jitter/jb_decision.h"
#include "audio/jitter/jb_dtmf.h"
#include "audio/jitter/jitter_buffer_instance.h"
#include "compat/clock/clock.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/speech.h"

namespace simpleWren {
namespace {

// The test codec: 16-bit big-endian linear PCM.
int DecodeL16(void*, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) {
    *speechType = 1;
    // A null payload means there is nothing to decode. It has to be answered before payload is
    // indexed, and 0 samples are reported.
    if (payload == nullptr) return 0;
    // The high byte comes first: 0xFF 0xFE gives 65534, which the cast turns into -2. Half as many
    // samples as bytes come out, and an odd last byte is left over.
    for (int i = 0; i < length / 2; ++i) out[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return length / 2;
}

int ResetNothing(void*) { return 0; }

// A voiced test signal: harmonics of a slowly gliding pitch under a slow
// amplitude envelope.
std::vector<int16_t> Voice(int rate, int seconds) {
    std::vector<int16_t> x(static_cast<size_t>(rate * seconds));
    // Adding up the phase keeps the wave continuous while the pitch moves between 110 and 170 Hz.
    // The moving pitch and envelope also make it hard for one stretch to equal another, so a long
    // match at one offset means something.
    double phase = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n) / rate;
        const double f0 = 140 + 30 * std::sin(2 * M_PI * 0.3 * t);
        phase += 2 * M_PI * f0 / rate;
        const double v = std::sin(phase) + 0.5 * std::sin(2 * phase + 0.3) + 0.3 * std::sin(3 * phase + 1.1);
        const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 0.7 * t);
        // The harmonics sum to at most 1.8 and the envelope to 1.0, so samples stay within 12600.
        // That also keeps the signal away from the marker values 0x7FFD to 0x7FFF that the decoder
        // tests plant in it.
        x[n] = static_cast<int16_t>(std::lround(7000 * envelope * v));
    }
    return x;
}

// Sets up one instance through the public calls and feeds it RTP. The constructor asks for each
// size before handing over the memory, then initialises, sets the modes and adds the codec last.
// Tests then insert and fetch on a common beat of one tick per 10 ms, with arrival times given in
// samples as tick times block.
struct Playout {
    explicit Playout(int rate) : rate(rate), block(rate / 100) {
        int size = 0;
        JitterBuffer_GetMemorySize(&size);
        // Eight-byte elements align the block, and adding 7 before dividing rounds up: 100 bytes
        // would need 13 elements, not 12.
        memory.assign(static_cast<size_t>(size + 7) / 8, 0);
        JitterBuffer_AssignMemory(&jb, memory.data());
        // The 11 in the call below is the length of this list and has to change with it.
        static constexpr int kIds[] = {1, 2, 6, 7, 8, 9, 32, 33, 34, 35, 36};
        int slots = 0, bytes = 0;
        JitterBuffer_GetPacketBufferSize(jb, kIds, 11, 4, &slots, &bytes);
        packets.assign(static_cast<size_t>(bytes + 7) / 8, 0);
        JitterBuffer_AssignPacketBuffer(jb, slots, packets.data(), bytes);
        // Started at 8 kHz whatever the codec's rate, so the first blocks have 80 samples until a
        // packet switches the instance over.
        EXPECT_EQ(JitterBuffer_Init(jb, 8000, 0), 0);
        JitterBuffer_SetPlayoutMode(jb, 0, slots);
        JitterBuffer_SetMinimumDelay(jb, 0);
        JitterBuffer_SetBackgroundNoiseMode(jb, 2);
        JbCodecDefinition def{};
        // Rates of 8, 16, 32 and 48 kHz give the ids 6, 7, 8 and 9. The tests with their own
        // decoder remove id 6 to take its place at 8 kHz.
        def.codecId = static_cast<int16_t>(rate == 8000 ? 6 : rate == 16000 ? 7 : rate == 32000 ? 8 : 9);
        def.payloadType = 96;
        def.sampleRate = rate;
        def.decode = &DecodeL16;
        def.reset = &ResetNothing;
        EXPECT_EQ(JitterBuffer_AddCodec(jb, &def), 0);
    }
    // One RTP packet (stream 7) with its payload.
    int InsertRtp(int pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload, uint32_t arrival) {
        // Starts the 12-byte RTP header: 0x80 is version 2 without padding, extension or
        // contributing sources, and a payload type below 128 leaves the marker bit clear. Fields
        // of several bytes go high byte first.
        std::vector<uint8_t> rtp = {0x80, static_cast<uint8_t>(pt), static_cast<uint8_t>(seq >> 8),
                                    static_cast<uint8_t>(seq)};
        for (int s = 24; s >= 0; s -= 8) rtp.push_back(static_cast<uint8_t>(ts >> s));
        rtp.insert(rtp.end(), {0, 0, 0, 7});
        rtp.insert(rtp.end(), payload.begin(), payload.end());
        return JitterBuffer_InsertRtp(jb, rtp.data(), static_cast<int>(rtp.size()), arrival);
    }
    // Cuts packet index out of the source and derives its header from the same index. Index 3 at
    // 160 samples carries samples 480 to 639 with sequence 1003 and time stamp 5480. A test loses
    // a packet by leaving its index out, and the header numbers then show the gap. The source
    // needs at least (index + 1) * packetSamples samples.
    int Insert(const std::vector<int16_t>& source, int index, int packetSamples, uint32_t arrival) {
        std::vector<uint8_t> payload;
        for (int i = 0; i < packetSamples; ++i) {
            const int16_t v = source[static_cast<size_t>(index * packetSamples + i)];
            payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
            payload.push_back(static_cast<uint8_t>(v & 0xFF));
        }
        return InsertRtp(96, static_cast<uint16_t>(1000 + index), static_cast<uint32_t>(5000 + index * packetSamples),
                         payload, arrival);
    }
    // Telephone events as payload type 101, played.
    void PlayTelephoneEvents() {
        JbCodecDefinition events{};
        events.codecId = 12;
        events.payloadType = 101;
        events.sampleRate = rate;
        ASSERT_EQ(JitterBuffer_AddCodec(jb, &events), 0);
        ASSERT_EQ(JitterBuffer_SetTelephoneEventPlayout(jb, 1), 0);
    }
    int rate, block;
    // The instance lives in the first block and its packets in the second. jb points into memory,
    // so a copied Playout would still refer to the blocks of the first one.
    std::vector<uint64_t> memory, packets;
    JitterBufferInstance* jb = nullptr;
};

// Counts output samples equal to the source at the best constant offset in
// a window.
int BestMatch(const std::vector<int16_t>& out, size_t from, size_t length, const std::vector<int16_t>& source,
              int* offset) {
    int best = 0;
    // Stopping at from keeps i - d from going below zero. The range covers 500 ms at 8 kHz and 83
    // ms at 48 kHz. The caller must see to it that out reaches from + length.
    for (int d = 0; d < 4000 && d <= static_cast<int>(from); ++d) {
        int same = 0;
        for (size_t i = from; i < from + length && i - d < source.size(); ++i) same += out[i] == source[i - d];
        // A tie keeps the smaller offset. With no match at all, offset is not written, which is
        // why callers preset it to -1.
        if (same > best) {
            best = same;
            *offset = d;
        }
    }
    return best;
}

TEST(JitterBufferPlayout, CleanNetworkPlaysTheSourceAtAConstantOffset) {
    for (int rate : {8000, 16000, 32000, 48000}) {
        Playout p(rate);
        const auto source = Voice(rate, 4);
        const int packetSamples = rate / 50;  // 20 ms
        std::vector<int16_t> out;
        std::vector<int16_t> blockOut(480);
        const int ticks = 350;
        for (int tick = 0; tick < ticks; ++tick) {
            if (tick % 2 == 0 && tick / 2 < 190) {
                ASSERT_EQ(p.Insert(source, tick / 2, packetSamples, static_cast<uint32_t>(tick * p.block)), 0)
                    << JitterBuffer_GetErrorCode(p.jb);
            }
            int count = 0;
            ASSERT_EQ(JitterBuffer_GetAudio(p.jb, blockOut.data(), &count), 0)
                << rate << " tick " << tick << " error " << JitterBuffer_GetErrorCode(p.jb);
            // Until the first packet starts the codec the instance plays at its initial 8 kHz.
            if (count != p.block) {
                // The 8-kHz start may last fewer than 20 ticks, 200 ms. These blocks are left out
                // of the output, because samples at another rate have no place in the comparison
                // with the source.
                ASSERT_EQ(count, 80);
                ASSERT_LT(tick, 20);
                continue;
            }
            out.insert(out.end(), blockOut.begin(), blockOut.begin() + count);
        }
        // After the first half second, a long stretch equals the source.
        int offset = -1;
        // One second is compared, from 0.5 s on, past the start-up. At 8 kHz more than 7200 of
        // 8000 samples must be equal, which leaves a tenth for places the buffer altered.
        const size_t from = static_cast<size_t>(rate / 2), length = static_cast<size_t>(rate);
        const int same = BestMatch(out, from, length, source, &offset);
        EXPECT_GT(same, static_cast<int>(length * 9 / 10)) << rate << " Hz, offset " << offset;
    }
}

// Speech as L16 20-ms packets at every rate: on a clean network a long
// stretch equals the source at one offset; through the seeded simulator
// (jitter, loss, a late burst, duplicates) every call still gives one block.
TEST(JitterBufferPlayout, SpeechAtEveryRateCleanAndThroughTheSimulator) {
    for (int rate : {8000, 16000, 32000, 48000}) {
        SCOPED_TRACE(rate);
        std::vector<int16_t> source = test_support::espeak_pcm(
            {"Seven slow ships sailed south, and the jitter buffer kept every one of them in time."}, rate);
        if (source.empty()) VANTOR_SKIP_OR_FAIL() << "espeak-ng or sox is not installed";
        const int packetSamples = rate / 50;
        const int packets = static_cast<int>(source.size()) / packetSamples;
        ASSERT_GT(packets, 150);
        for (bool impaired : {false, true}) {
            Playout p(rate);
            // A fixed seed per rate repeats the same network on each run. The draws below share
            // one generator, so adding or moving a call to u changes the fate of the packets after
            // it.
            std::mt19937 rng(99 + rate);
            std::uniform_real_distribution<double> u(0, 1);
            std::vector<std::pair<int, int>> due;  // packet, tick
            for (int i = 0; i < packets; ++i) {
                if (!impaired) {
                    due.emplace_back(i, 2 * i);
                    continue;
                }
                if (u(rng) < 0.03) continue;
                // A delay of up to 5 ticks on a spacing of 2 changes the order: packet 10 delayed
                // by 5 is due at tick 25, after packet 11, due at 22 without delay.
                int tick = 2 * i + static_cast<int>(u(rng) * 6);
                if (u(rng) < 0.02) tick += 25;
                due.emplace_back(i, tick);
                if (u(rng) < 0.03) due.emplace_back(i, tick + 1);
            }
            std::vector<int16_t> out, block(480);
            // The 60 extra ticks let stragglers arrive and the buffer run dry, and blocks of the
            // right size must keep coming then too.
            for (int tick = 0; tick < 2 * packets + 60; ++tick) {
                for (const auto& [index, when] : due)
                    if (when == tick) p.Insert(source, index, packetSamples, static_cast<uint32_t>(tick * p.block));
                int count = 0;
                ASSERT_EQ(JitterBuffer_GetAudio(p.jb, block.data(), &count), 0) << tick;
                if (tick >= 20) {
                    ASSERT_EQ(count, p.block) << tick;
                }
                if (count == p.block) out.insert(out.end(), block.begin(), block.begin() + count);
            }
            // Loss and jitter bring concealment and stretching, which leave no single offset to
            // compare at, so the impaired run ends with the block checks.
            if (impaired) continue;
            int offset = -1;
            const size_t from = static_cast<size_t>(rate), length = static_cast<size_t>(rate);
            EXPECT_GT(BestMatch(out, from, length, source, &offset), static_cast<int>(length * 9 / 10)) << offset;
        }
    }
}

TEST(JitterBufferPlayout, ALostPacketIsConcealedThenMergedWithoutABigJump) {
    const int rate = 8000;
    Playout p(rate);
    const auto source = Voice(rate, 4);
    const int packetSamples = 160;
    std::vector<int16_t> out;
    std::vector<int16_t> blockOut(480);
    std::vector<int> types;
    for (int tick = 0; tick < 300; ++tick) {
        // Packet 60 is skipped and its index is not reused, so packet 61 shows the gap in both
        // sequence number and time stamp.
        if (tick % 2 == 0 && tick / 2 < 160 && tick / 2 != 60) {
            ASSERT_EQ(p.Insert(source, tick / 2, packetSamples, static_cast<uint32_t>(tick * 80)), 0);
        }
        int count = 0;
        ASSERT_EQ(JitterBuffer_GetAudio(p.jb, blockOut.data(), &count), 0) << tick;
        ASSERT_EQ(count, 80);
        types.push_back(JitterBuffer_GetOutputType(p.jb));
        out.insert(out.end(), blockOut.begin(), blockOut.begin() + count);
    }
    // The loss was concealed.
    EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end());
    EXPECT_GT(p.jb->output.stats.concealedSamples + p.jb->output.stats.stretchCounter, 0u);
    // No sample-to-sample step far beyond what the source has.
    int sourceStep = 0, outStep = 0;
    // The largest step between neighbouring source samples sets the scale. A hard cut from
    // concealment to the next packet could make a far greater one.
    for (size_t i = 1; i < source.size(); ++i) sourceStep = std::max(sourceStep, std::abs(source[i] - source[i - 1]));
    // Starting at sample 4000 passes over the first 0.5 s. The loss lies later, as packet 60 would
    // have arrived at 1.2 s.
    for (size_t i = 4000; i < out.size(); ++i) outStep = std::max(outStep, std::abs(out[i] - out[i - 1]));
    EXPECT_LT(outStep, 2 * sourceStep);
}

TEST(JitterBufferPlayout, JitterLossReorderingAndDuplicatesStillGiveOneBlockPerCall) {
    for (int rate : {8000, 16000, 48000}) {
        Playout p(rate);
        const auto source = Voice(rate, 6);
        const int packetSamples = rate / 50;
        std::mt19937 rng(27 + rate);
        std::uniform_int_distribution<int> jitter(0, 8);  // blocks of delay
        std::uniform_real_distribution<double> u(0, 1);
        struct Pending {
            int index;
            int due;
        };
        std::vector<Pending> pending;
        for (int i = 0; i < 280; ++i) {
            if (u(rng) < 0.03) continue;  // lost
            // Packet i is regularly due at tick 2 * i, and up to 8 ticks of delay let the next
            // three overtake it: packet 10 at tick 28 comes after packet 13 at tick 26.
            int due = 2 * i + jitter(rng);
            if (u(rng) < 0.02) due += 30;  // a burst of lateness
            pending.push_back({i, due});
            if (u(rng) < 0.02) pending.push_back({i, due + 1});  // duplicate
        }
        std::vector<int16_t> blockOut(480);
        int normalBlocks = 0;
        for (int tick = 0; tick < 600; ++tick) {
            for (const Pending& q : pending)
                if (q.due == tick) p.Insert(source, q.index, packetSamples, static_cast<uint32_t>(tick * p.block));
            int count = 0;
            const int r = JitterBuffer_GetAudio(p.jb, blockOut.data(), &count);
            ASSERT_EQ(r, 0) << rate << " tick " << tick << " error " << JitterBuffer_GetErrorCode(p.jb);
            if (tick >= 20) {
                ASSERT_EQ(count, p.block);
            } else {
                ASSERT_TRUE(count == p.block || count == 80);
            }
            normalBlocks += JitterBuffer_GetOutputType(p.jb) == 0;
        }
        // Type 0 is normal output. The packets cover 560 of the 600 blocks before loss and
        // lateness take their share, and more than 400 must still be normal.
        EXPECT_GT(normalBlocks, 400) << rate;
        JbNetworkStatistics stats{};
        ASSERT_EQ(JitterBuffer_GetNetworkStatistics(p.jb, &stats), 0);
        EXPECT_GT(stats.preferredBufferMs, 0);
    }
}

TEST(JitterBufferPlayout, QualityScoreOfACleanStreamAndExtendedStatistics) {
    // The clock and its scope come before the Playout, so the instance lives on manual time from
    // its creation. The loop below plays 11.5 s of audio without moving this clock; only
    // advance_ms does.
    compat::manual_clock clock(50'000);
    compat::scoped_clock_source use(clock);
    Playout p(8000);
    const auto source = Voice(8000, 12);
    std::vector<int16_t> blockOut(480);
    for (int tick = 0; tick < 1150; ++tick) {
        if (tick % 2 == 0 && tick / 2 < 580) p.Insert(source, tick / 2, 160, static_cast<uint32_t>(tick * 80));
        int count = 0;
        ASSERT_EQ(JitterBuffer_GetAudio(p.jb, blockOut.data(), &count), 0);
    }
    JbQualityReport report{};
    report.score = -1;
    // Copied before the report is asked for, so that a failure message prints the numbers as they
    // stood before that call.
    const JbQualityStats q = p.jb->control.quality;
    const JbDelayEstimator e = p.jb->control.estimator;
    ASSERT_EQ(JitterBuffer_GetQualityReport(p.jb, &report, 100, 0), 0);
    EXPECT_EQ(report.score, 931) << "gap " << q.gapSamples << " events " << q.gapEvents << " played " << q.playedSamples
                                 << " extracted " << q.extractedPackets << " intervals " << e.intervalTotalMs << "/"
                                 << e.intervalCount << " level " << e.levelSum << "/" << e.levelCount << " largest "
                                 << e.largestIntervalQuality << " length " << e.measuredPacketLength;
    report.score = -1;
    // One millisecond short of the 10 s that must pass between two scores. The score was set to -1
    // first, so a call that changes nothing can be recognised.
    clock.advance_ms(9'999);
    ASSERT_EQ(JitterBuffer_GetQualityReport(p.jb, &report, 100, 0), 0);
    EXPECT_EQ(report.score, -1);  // less than 10 s later: nothing changes
    clock.advance_ms(1);
    ASSERT_EQ(JitterBuffer_GetQualityReport(p.jb, &report, 3000, 1), 0);
    // The lowest period is the first one; the second (nothing played) expected too few packets to count.
    EXPECT_EQ(report.lowestScore, 931);
    // snapshot[7] holds the third argument of the call that gave the lowest score: 100 from the
    // first call, not the 3000 passed just now.
    EXPECT_EQ(report.snapshot[7], 100u);
    // The clock has not moved, yet the lowest score is back at 10000: the call before, with 1 as
    // its last argument, handed it out and reset it, and the 10-s rule does not delay this.
    ASSERT_EQ(JitterBuffer_GetQualityReport(p.jb, &report, 100, 1), 0);
    EXPECT_EQ(report.lowestScore, 10000);  // reported and forgotten
    uint32_t values[25];
    ASSERT_EQ(JitterBuffer_GetExtendedStatistics(p.jb, values), 0);
    EXPECT_GT(values[1], 0u);  // largest buffer delay
    EXPECT_LT(values[1], 300u);
    EXPECT_EQ(values[15], 0u);   // no arrival interval above 500 ms
    EXPECT_EQ(values[18], 20u);  // the largest arrival interval: a packet every 20 ms
    ASSERT_EQ(JitterBuffer_ResetStatistics(p.jb), 0);
    ASSERT_EQ(JitterBuffer_GetExtendedStatistics(p.jb, values), 0);
    EXPECT_EQ(values[18], 0u);
}

double RmsDb(const std::vector<int16_t>& x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    // The small term keeps silence finite: all zeros give -90 dB instead of minus infinity.
    return 10 * std::log10(sum / static_cast<double>(to - from) + 1e-9);
}

// Low-passed noise at a steady level, as background.
std::vector<int16_t> Noise(int rate, int seconds, double level) {
    std::mt19937 rng(9);
    std::normal_distribution<double> g(0, level);
    std::vector<int16_t> x(static_cast<size_t>(rate * seconds));
    double y = 0;
    for (auto& v : x) {
        // Keeping 0.6 of the last value raises the spread to level / sqrt(1 - 0.36), which is
        // level / 0.8. A level of 300 gives about 375, far from the 16-bit limits.
        y = 0.6 * y + g(rng);
        v = static_cast<int16_t>(std::lround(y));
    }
    return x;
}

TEST(JitterBufferPlayout, ALongLossFadesToSilenceInModeTwoAndToTheNoiseInModeZero) {
    for (int mode : {2, 0}) {
        Playout p(8000);
        JitterBuffer_SetBackgroundNoiseMode(p.jb, mode);
        const auto source = Noise(8000, 3, 300);
        std::vector<int16_t> out, blockOut(480);
        for (int tick = 0; tick < 400; ++tick) {
            // Packets stop after 2 s while 2 s more are fetched, so apart from what was still
            // buffered the second half is made by the buffer itself.
            if (tick % 2 == 0 && tick < 200) p.Insert(source, tick / 2, 160, static_cast<uint32_t>(tick * 80));
            int count = 0;
            ASSERT_EQ(JitterBuffer_GetAudio(p.jb, blockOut.data(), &count), 0) << tick;
            out.insert(out.end(), blockOut.begin(), blockOut.begin() + count);
        }
        const double before = RmsDb(out, 8000, 16000);
        const double late = RmsDb(out, 28000, 32000);  // more than a second into the loss
        if (mode == 2) {
            EXPECT_LT(late, before - 40) << "mode 2 fades to silence";
        } else {
            EXPECT_NEAR(late, before, 3.0) << "mode 0 keeps the background noise";
        }
    }
}

// Decodes L16 until a payload's first sample is a marker: 0x7FFF makes it fail, and 0x7FFE makes
// it claim 8641 samples, one above the largest total the output step takes. It claims them without
// writing any, so out is not overrun.
int DecodeFailingAt50(void*, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) {
    *speechType = 1;
    if (payload == nullptr) return 0;
    const int v = (payload[0] << 8) | payload[1];
    if (v == 0x7FFF) return -1;
    if (v == 0x7FFE) return 8641;
    for (int i = 0; i < length / 2; ++i) out[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return length / 2;
}

TEST(JitterBufferPlayout, DecoderFailuresGiveUsableBlocksAndTheirCodes) {
    struct Case {
        int16_t marker;
        int error;
        bool silentBlock;
    };
    for (const Case c :
         {Case{0x7FFF, kJbRecoutErrorDecoding, false}, Case{0x7FFE, kJbRecoutErrorDecodedTooMuch, true}}) {
        Playout p(8000);
        JbCodecDefinition def{};
        def.codecId = 6;
        def.payloadType = 96;
        def.sampleRate = 8000;
        def.decode = &DecodeFailingAt50;
        // Payload type 96 already belongs to the codec that Playout added, so that one goes first.
        ASSERT_EQ(JitterBuffer_RemoveCodec(p.jb, 6), 0);
        ASSERT_EQ(JitterBuffer_AddCodec(p.jb, &def), 0);
        auto source = Voice(8000, 2);
        // The first sample of packet 50, where the decoder looks for its marker. That packet goes
        // in at tick 100, with playback well under way.
        source[50 * 160] = c.marker;
        std::vector<int16_t> blockOut(480);
        bool failed = false;
        for (int tick = 0; tick < 200 && !failed; ++tick) {
            if (tick % 2 == 0) p.Insert(source, tick / 2, 160, static_cast<uint32_t>(tick * 80));
            int count = 0;
            const int r = JitterBuffer_GetAudio(p.jb, blockOut.data(), &count);
            // A failing call still has to deliver a whole block of 80 samples. After an oversized
            // decode the block must be silent; after a failed decode its content is left open.
            if (r != 0) {
                failed = true;
                EXPECT_EQ(JitterBuffer_GetErrorCode(p.jb), c.error);
                EXPECT_EQ(count, 80);
                if (c.silentBlock) {
                    for (int i = 0; i < 80; ++i) EXPECT_EQ(blockOut[i], 0);
                }
            }
        }
        EXPECT_TRUE(failed);
        // Playback goes on afterwards.
        int count = 0;
        // No packets are inserted here, so these blocks come from what is still buffered and from
        // concealment.
        for (int tick = 0; tick < 20; ++tick) {
            JitterBuffer_GetAudio(p.jb, blockOut.data(), &count);
            EXPECT_EQ(count, 80);
        }
    }
}

// A decoder whose packet marked 0x7FFD decodes to 8640 samples (1.08 s at
// 8 kHz) of a constant 1234: the largest total the output step takes.
int DecodeLongAtMarker(void*, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) {
    *speechType = 1;
    if (payload == nullptr) return 0;
    if (((payload[0] << 8) | payload[1]) == 0x7FFD) {
        for (int i = 0; i < 8640; ++i) out[i] = 1234;
        return 8640;
    }
    return DecodeL16(nullptr, payload, length, out, speechType);
}

TEST(JitterBufferPlayout, ADecodedTotalOfExactly8640SamplesIsPlayed) {
    Playout p(8000);
    JbCodecDefinition def{};
    def.codecId = 6;
    def.payloadType = 96;
    def.sampleRate = 8000;
    def.decode = &DecodeLongAtMarker;
    ASSERT_EQ(JitterBuffer_RemoveCodec(p.jb, 6), 0);
    ASSERT_EQ(JitterBuffer_AddCodec(p.jb, &def), 0);
    auto source = Voice(8000, 3);
    source[50 * 160] = 0x7FFD;
    std::vector<int16_t> blockOut(480);
    int constantBlocks = 0;
    for (int tick = 0; tick < 400; ++tick) {
        if (tick % 2 == 0 && tick / 2 < 140) {
            ASSERT_EQ(p.Insert(source, tick / 2, 160, static_cast<uint32_t>(tick * 80)), 0);
        }
        int count = 0;
        ASSERT_EQ(JitterBuffer_GetAudio(p.jb, blockOut.data(), &count), 0)
            << tick << " error " << JitterBuffer_GetErrorCode(p.jb);
        ASSERT_EQ(count, 80);
        // Counts blocks that are 1234 throughout, so one that blends the long frame with its
        // neighbours does not count. 565 / 80 is just over 7, and the limit of 6 below allows for
        // one block lost that way.
        constantBlocks += std::all_of(blockOut.begin(), blockOut.begin() + 80, [](int16_t v) { return v == 1234; });
    }
    // The frame was played: its newest 565 samples, as many as the speech
    // history holds (about seven blocks; the rest is shed).
    EXPECT_GE(constantBlocks, 6);
}

TEST(JitterBufferPlayout, ComfortNoiseAndTelephoneEventsPlayThroughTheBuffer) {
    Playout p(8000);
    ComfortNoiseDecoder cng{};
    JbCodecDefinition cn{};
    cn.codecId = 13;
    cn.payloadType = 13;
    cn.sampleRate = 8000;
    cn.decoder = &cng;
    ASSERT_EQ(JitterBuffer_AddCodec(p.jb, &cn), 0);
    p.PlayTelephoneEvents();
    const auto source = Voice(8000, 4);
    std::vector<int16_t> out, blockOut(480);
    std::vector<int> types;
    for (int tick = 0; tick < 300; ++tick) {
        const int k = tick / 2;
        if (tick % 2 == 0) {
            // Speech runs for packets 0 to 49 and again from 100 on. In the second between, only
            // packets 50 and 75 are sent, each describing the noise. Numbers follow the index, so
            // the silence leaves gaps in the sequence while the time stamps keep pace with the
            // clock.
            if (k < 50 || k >= 100) {
                p.Insert(source, k, 160, static_cast<uint32_t>(tick * 80));
            } else if (k == 50 || k == 75) {
                // Silence: one parameter packet at -50 dBov, flat.
                ASSERT_EQ(p.InsertRtp(13, static_cast<uint16_t>(1000 + k), static_cast<uint32_t>(5000 + k * 160),
                                      {50, 127}, static_cast<uint32_t>(tick * 80)),
                          0);
            }
            if (k >= 110 && k < 120) {
                // Event 5 for 160 ms from packet 110 on, the last packet with its end.
                const uint16_t duration = static_cast<uint16_t>((k - 109) * 160);
                // These packets share the event's start time, 5000 + 110 * 160 = 22600, while the
                // duration field grows from 160 to 1600 samples. The second byte holds the volume
                // 10 and, in the last packet, the end bit 0x80.
                ASSERT_EQ(p.InsertRtp(101, static_cast<uint16_t>(5000 + k), 5000u + 110u * 160u,
                                      {5, static_cast<uint8_t>((k == 119 ? 0x80 : 0) | 10),
                                       static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)},
                                      static_cast<uint32_t>(tick * 80)),
                          0);
            }
        }
        int count = 0;
        ASSERT_EQ(JitterBuffer_GetAudio(p.jb, blockOut.data(), &count), 0)
            << tick << " " << JitterBuffer_GetErrorCode(p.jb);
        ASSERT_EQ(count, 80);
        types.push_back(JitterBuffer_GetOutputType(p.jb));
        out.insert(out.end(), blockOut.begin(), blockOut.begin() + count);
    }
    // Comfort noise played during the silence, near its level.
    int comfort = 0;
    for (int t : types) comfort += t == 2;
    EXPECT_GT(comfort, 60);
    // The tone replaced the speech for a while: 770 + 1336 Hz, seen by correlation.
    bool toneSeen = false;
    // Windows of 400 samples (50 ms) move on by one block, starting at 2 s, shortly before the
    // event's first packet goes in at 2.2 s.
    for (size_t at = 16000; at + 400 < out.size() && !toneSeen; at += 80) {
        double c770 = 0, s770 = 0, c1336 = 0, s1336 = 0, energy = 0;
        for (size_t i = at; i < at + 400; ++i) {
            const double t = static_cast<double>(i) / 8000;
            c770 += out[i] * std::cos(2 * M_PI * 770 * t);
            s770 += out[i] * std::sin(2 * M_PI * 770 * t);
            c1336 += out[i] * std::cos(2 * M_PI * 1336 * t);
            s1336 += out[i] * std::sin(2 * M_PI * 1336 * t);
            energy += static_cast<double>(out[i]) * out[i];
        }
        // Sine and cosine sums together measure a tone whatever its phase. A tone of amplitude A
        // gives about (200 * A)^2, and 2 / 400 times that is 200 * A^2, its energy over 400
        // samples. The quotient is therefore near 1 when the window holds just these two tones.
        const double tones = 2 * (c770 * c770 + s770 * s770 + c1336 * c1336 + s1336 * s1336) / 400;
        toneSeen = energy > 0 && tones / energy > 0.8;
    }
    EXPECT_TRUE(toneSeen);
}

// An event that starts while packets flow (the tone mixed into normal
// blocks), goes on through a loss (telephone-event blocks) and on after it:
// the output is one unbroken tone, sample for sample the generator's run
// from its start, whichever instruction made each block.
TEST(JitterBufferPlayout, ATelephoneEventIsOneUnbrokenToneAcrossInstructions) {
    Playout p(8000);
    p.PlayTelephoneEvents();
    const auto source = Voice(8000, 4);
    // These are packet indices. The event lasts 25 packets, which is 4000 samples or 500 ms, and
    // speech packets 66 to 71 are lost inside it.
    constexpr int kEventStart = 60, kEventEnd = 85, kLossStart = 66, kLossEnd = 72;
    constexpr uint32_t kEventSamples = (kEventEnd - kEventStart) * 160;
    std::vector<int16_t> out, blockOut(480);
    std::vector<int> modes;
    for (int tick = 0; tick < 260; ++tick) {
        const int k = tick / 2;
        if (tick % 2 == 0) {
            const uint32_t arrival = static_cast<uint32_t>(tick * 80);
            // Only speech packets are left out. The event packets below go on arriving, which lets
            // the buffer play the tone alone during the loss.
            if (k < kLossStart || k >= kLossEnd) p.Insert(source, k, 160, arrival);
            if (k >= kEventStart && k < kEventEnd) {
                // Event 5 at volume 10 from packet 60's time on; the last one ends it.
                const uint16_t duration = static_cast<uint16_t>((k - kEventStart + 1) * 160);
                ASSERT_EQ(p.InsertRtp(101, static_cast<uint16_t>(7000 + k), 5000u + kEventStart * 160u,
                                      {5, static_cast<uint8_t>((k == kEventEnd - 1 ? 0x80 : 0) | 10),
                                       static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)},
                                      arrival),
                          0);
            }
        }
        int count = 0;
        ASSERT_EQ(JitterBuffer_GetAudio(p.jb, blockOut.data(), &count), 0) << tick;
        ASSERT_EQ(count, 80);
        // One entry per block of 80 samples, so modes[b] belongs to the samples from out[b * 80]
        // on, as the scan at the end needs. The low byte alone is compared with the mode
        // constants.
        modes.push_back(p.jb->output.mode & 0xFF);
        out.insert(out.end(), blockOut.begin(), blockOut.begin() + count);
    }
    // The generator's own run of the event from its start.
    std::vector<int16_t> tone(kEventSamples + 2000);
    // One call makes all 6000 samples, so the tone used for comparison has no seam of its own.
    JbDtmfGenerator g{1, {0, 0}, {0, 0}, 0};
    ASSERT_EQ(JbDtmf_Generate(&g, 5, 10, tone.data(), 8000, static_cast<int>(tone.size())),
              static_cast<int>(tone.size()));
    size_t start = 0;
    while (start + 8 < out.size() &&
           !std::equal(tone.begin(), tone.begin() + 8, out.begin() + static_cast<long>(start)))
        ++start;
    ASSERT_LT(start + 8, out.size()) << "no tone from the event's start";
    size_t run = 0;
    while (start + run < out.size() && run < tone.size() && out[start + run] == tone[run]) ++run;
    // The whole event, up to a block of the end's rounding.
    EXPECT_GE(run + 80, static_cast<size_t>(kEventSamples)) << "tone broken after " << run << " samples";
    // The run spans telephone-event blocks and tone mixed into normal blocks
    // after them.
    bool eventBlock = false, normalAfter = false;
    // Begins with the block after the one where the tone starts and stops before a block that
    // reaches past the run, so the blocks looked at lie wholly within the unbroken tone.
    for (size_t b = start / 80 + 1; (b + 1) * 80 <= start + run; ++b) {
        if (modes[b] == kJbModeTelephoneEvent) eventBlock = true;
        // A normal block counts only once an event block has been seen, which proves that the tone
        // carried over from one instruction to the other.
        if (eventBlock && modes[b] == kJbModeNormal) normalAfter = true;
    }
    EXPECT_TRUE(eventBlock);
    EXPECT_TRUE(normalAfter);
}

namespace vad {

// A detector that records what it is asked and answers as told.
struct Detector {
    int inits = 0;
    int initResult = 0;
    std::vector<int> modes;
    std::vector<int> lengths;
    std::vector<int> initTicks;
    int answer = 0;
    // Set by the test before a fetch and copied by Init, which dates each initialisation.
    int tick = 0;
};
int Init(void* d) {
    auto* detector = static_cast<Detector*>(d);
    ++detector->inits;
    detector->initTicks.push_back(detector->tick);
    return detector->initResult;
}
int SetMode(void* d, int mode) {
    static_cast<Detector*>(d)->modes.push_back(mode);
    return 0;
}
int Detect(void* d, int rate, const int16_t*, int count) {
    auto* detector = static_cast<Detector*>(d);
    EXPECT_GT(rate, 0);
    detector->lengths.push_back(count);
    return detector->answer;
}

}  // namespace vad

TEST(JitterBufferPlayout, VoiceActivityHookJudgesDecodedBlocksUpTo16kHz) {
    struct Row {
        int rate;
        int packetMs;
        int answer;
        std::vector<int> lengths;  // one decoded message's frames
        int outputType;            // of a normal block
    };
    // A 0 from the detector turns the type of a normal block into 4, and a 1 leaves it 0. At 8
    // kHz, 20 ms is 160 samples and 30 ms is 240. At 32 kHz the detector is not asked, so its 0
    // has no effect and the type stays 0.
    const Row rows[] = {
        {8000, 20, 0, {160}, 4},                            // 20 ms: no 30-ms frame fits
        {8000, 30, 0, {240}, 4},                            // one 30-ms frame
        {16000, 20, 0, {320}, 4}, {8000, 20, 1, {160}, 0},  // speech
        {32000, 20, 0, {}, 0},                              // above 16 kHz nothing is judged
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.rate << " Hz, " << row.packetMs << " ms, answer " << row.answer);
        Playout p(row.rate);
        vad::Detector detector;
        detector.answer = row.answer;
        ASSERT_EQ(JitterBuffer_SetVad(p.jb, &detector, &vad::Init, &vad::SetMode, &vad::Detect), 0);
        EXPECT_EQ(detector.inits, 1);
        ASSERT_EQ(JitterBuffer_SetVadMode(p.jb, 3), 0);
        EXPECT_EQ(detector.modes.back(), 3);
        const auto source = Voice(row.rate, 3);
        const int packetSamples = row.rate * row.packetMs / 1000;
        const int every = row.packetMs / 10;
        std::vector<int16_t> out(480);
        int normalType = -1;
        for (int tick = 0; tick < 200; ++tick) {
            if (tick % every == 0 && tick / every < 60) {
                ASSERT_EQ(p.Insert(source, tick / every, packetSamples, static_cast<uint32_t>(tick * p.block)), 0);
            }
            int count = 0;
            detector.lengths.clear();
            ASSERT_EQ(JitterBuffer_GetAudio(p.jb, out.data(), &count), 0);
            // Ticks 41 to 99 lie after the start-up and before the 60 packets run out: at 20 ms
            // the last one goes in at tick 118.
            if (tick > 40 && tick < 100 && p.jb->output.mode == 0) {
                normalType = JitterBuffer_GetOutputType(p.jb);
                // A block played from samples decoded earlier brings no new judgement, so an empty
                // list is no error here.
                if (!detector.lengths.empty()) {
                    EXPECT_EQ(detector.lengths, row.lengths);
                }
            }
            if (row.lengths.empty()) {
                EXPECT_TRUE(detector.lengths.empty());
            }
        }
        EXPECT_EQ(normalType, row.outputType);
        // The mode set before the codec started is handed to the detector again.
        EXPECT_EQ(detector.modes.back(), 3);
    }
}

TEST(JitterBufferPlayout, VoiceActivityHookDropsAFailingDetectorAndWakesAfter3000Blocks) {
    {
        Playout p(8000);
        vad::Detector detector;
        // A detector whose initialisation fails is not kept: SetVad returns -1, the error code is
        // the detector's result with its sign turned, 77 for -77, and the stored pointer is null.
        detector.initResult = -77;
        EXPECT_EQ(JitterBuffer_SetVad(p.jb, &detector, &vad::Init, &vad::SetMode, &vad::Detect), -1);
        EXPECT_EQ(JitterBuffer_GetErrorCode(p.jb), 77);
        EXPECT_EQ(p.jb->output.vad.detector, nullptr);
        EXPECT_EQ(JitterBuffer_SetVadMode(p.jb, 2), 0);  // nothing installed: nothing to tell
        EXPECT_TRUE(detector.modes.empty());
    }
    // A block of the decoder's own comfort noise makes the hook inactive; it
    // is initialised again after 3000 more blocks.
    Playout p(8000);
    vad::Detector detector;
    ASSERT_EQ(JitterBuffer_SetVad(p.jb, &detector, &vad::Init, &vad::SetMode, &vad::Detect), 0);
    JbCodecDefinition def{};
    def.codecId = 6;
    def.payloadType = 96;
    def.sampleRate = 8000;
    def.decode = [](void*, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) -> int {
        const int n = DecodeL16(nullptr, payload, length, out, speechType);
        // The decoder marks a packet whose first sample is 12345 as its comfort noise.
        if (n > 0 && out[0] == 12345) *speechType = 2;
        return n;
    };
    def.reset = &ResetNothing;
    ASSERT_EQ(JitterBuffer_RemoveCodec(p.jb, 6), 0);
    ASSERT_EQ(JitterBuffer_AddCodec(p.jb, &def), 0);
    auto source = Voice(8000, 40);
    source[160 * 20] = 12345;
    std::vector<int16_t> out(480);
    int inactiveFrom = -1;
    for (int tick = 0; tick < 3200; ++tick) {
        detector.tick = tick;
        if (tick % 2 == 0 && tick / 2 < 1700) {
            ASSERT_EQ(p.Insert(source, tick / 2, 160, static_cast<uint32_t>(tick * 80)), 0);
        }
        int count = 0;
        ASSERT_EQ(JitterBuffer_GetAudio(p.jb, out.data(), &count), 0);
        if (inactiveFrom < 0 && p.jb->output.vad.active == 0) inactiveFrom = tick;
    }
    ASSERT_GT(inactiveFrom, 20);
    ASSERT_GE(detector.initTicks.size(), 3u);  // installing, the codec's start, the wake-up
    // The count runs from the block that made the hook inactive: if that is tick n, the next
    // initialisation falls on n + 3000. With 3200 ticks in all, the hook has to go inactive before
    // tick 200 for this to be seen.
    EXPECT_EQ(detector.initTicks.back(), inactiveFrom + 3000);
    EXPECT_EQ(p.jb->output.vad.active, 1);
}

// Two instances in step: the slave's packets arrive 40 ms before the
// master's, yet each of its steps starts at the master's time stamp (the
// sample at its play position). Its own decisions still stretch its history
// (it accelerates to shed the extra 40 ms), so only its normal blocks end at
// the master's time stamp too.
uint32_t TimestampAtPlayPosition(const JitterBufferInstance* jb) {
    // playedOut belongs to endPosition, so the samples still waiting between the two positions are
    // taken off it: 5800 with 200 waiting gives 5600. Unsigned arithmetic keeps the result right
    // when the time stamp wraps.
    return jb->output.playedOut - static_cast<uint32_t>(jb->output.endPosition - jb->output.playPosition);
}

TEST(JitterBufferPlayout, SlaveFollowsTheMastersTimeStamp) {
    // The second round feeds the same two streams without the shared record. No block may line up
    // there, which shows that the alignment of the first round comes from the record.
    for (bool inStep : {true, false}) {
        SCOPED_TRACE(inStep ? "master and slave" : "two single instances");
        Playout master(8000), slave(8000);
        const auto source = Voice(8000, 4);
        std::vector<uint8_t> record(static_cast<size_t>(JitterBuffer_GetMasterSlaveInfoSize()));
        std::vector<int16_t> a(480), b(480);
        int aligned = 0, normal = 0, sameBlocks = 0;
        for (int tick = 0; tick < 300; ++tick) {
            if (tick % 2 == 0 && tick / 2 < 140) {
                ASSERT_EQ(master.Insert(source, tick / 2, 160, static_cast<uint32_t>(tick * 80)), 0);
            }
            // Two packets ahead: at the tick when the master gets packet 10 the slave gets packet
            // 12, whose time stamp is 320 samples later. Packets 0 and 1 never reach the slave.
            if (tick % 2 == 0 && tick / 2 + 2 < 140) {
                ASSERT_EQ(slave.Insert(source, tick / 2 + 2, 160, static_cast<uint32_t>(tick * 80)), 0);
            }
            int na = 0, nb = 0;
            if (inStep) {
                // The master has to be fetched first in each tick: it fills the record (last
                // argument 1) that the slave then follows (0).
                ASSERT_EQ(JitterBuffer_GetAudioMasterSlave(master.jb, a.data(), &na, record.data(), 1), 0);
                ASSERT_EQ(JitterBuffer_GetAudioMasterSlave(slave.jb, b.data(), &nb, record.data(), 0), 0)
                    << JitterBuffer_GetErrorCode(slave.jb);
            } else {
                ASSERT_EQ(JitterBuffer_GetAudio(master.jb, a.data(), &na), 0);
                ASSERT_EQ(JitterBuffer_GetAudio(slave.jb, b.data(), &nb), 0);
            }
            if (tick >= 60 && tick < 260 && slave.jb->output.mode == 0 && master.jb->output.mode == 0) {
                ++normal;
                aligned += TimestampAtPlayPosition(master.jb) == TimestampAtPlayPosition(slave.jb);
                sameBlocks += std::equal(a.begin(), a.begin() + 80, b.begin());
            }
        }
        ASSERT_GT(normal, 50);
        if (inStep) {
            EXPECT_EQ(aligned, normal);
            // The time stamps agree in each normal block compared, but samples may differ because
            // the slave has squeezed its history, so just over half of the blocks need be
            // identical.
            EXPECT_GT(sameBlocks, normal / 2);
        } else {
            EXPECT_EQ(aligned, 0);
        }
    }
}

}  // namespace
}  // namespace simpleWren
