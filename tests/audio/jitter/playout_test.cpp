// The jitter buffer end to end: L16 packets through a seeded network
// simulator (jitter, loss, reordering, duplicates) in, one 10-ms block per
// call out, on the injected packet clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "audio/jitter/jitter_buffer.h"
#include "audio/jitter/jitter_buffer_instance.h"

namespace simpleWren {
namespace {

// The test codec: 16-bit big-endian linear PCM.
int DecodeL16(void*, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType) {
    *speechType = 1;
    if (payload == nullptr) return 0;
    for (int i = 0; i < length / 2; ++i) out[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    return length / 2;
}

int ResetNothing(void*) { return 0; }

// A voiced test signal: harmonics of a slowly gliding pitch under a slow
// amplitude envelope.
std::vector<int16_t> Voice(int rate, int seconds) {
    std::vector<int16_t> x(static_cast<size_t>(rate * seconds));
    double phase = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n) / rate;
        const double f0 = 140 + 30 * std::sin(2 * M_PI * 0.3 * t);
        phase += 2 * M_PI * f0 / rate;
        const double v = std::sin(phase) + 0.5 * std::sin(2 * phase + 0.3) + 0.3 * std::sin(3 * phase + 1.1);
        const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 0.7 * t);
        x[n] = static_cast<int16_t>(std::lround(7000 * envelope * v));
    }
    return x;
}

struct Playout {
    explicit Playout(int rate) : rate(rate), block(rate / 100) {
        int size = 0;
        JitterBuffer_GetMemorySize(&size);
        memory.assign(static_cast<size_t>(size + 7) / 8, 0);
        JitterBuffer_AssignMemory(&jb, memory.data());
        static constexpr int kIds[] = {1, 2, 6, 7, 8, 9, 32, 33, 34, 35, 36};
        int slots = 0, bytes = 0;
        JitterBuffer_GetPacketBufferSize(jb, kIds, 11, 4, &slots, &bytes);
        packets.assign(static_cast<size_t>(bytes + 7) / 8, 0);
        JitterBuffer_AssignPacketBuffer(jb, slots, packets.data(), bytes);
        EXPECT_EQ(JitterBuffer_Init(jb, 8000, 0), 0);
        JitterBuffer_SetPlayoutMode(jb, 0, slots);
        JitterBuffer_SetMinimumDelay(jb, 0);
        JitterBuffer_SetBackgroundNoiseMode(jb, 2);
        JbCodecDefinition def{};
        def.codecId = static_cast<int16_t>(rate == 8000 ? 6 : rate == 16000 ? 7 : rate == 32000 ? 8 : 9);
        def.payloadType = 96;
        def.sampleRate = rate;
        def.decode = &DecodeL16;
        def.reset = &ResetNothing;
        EXPECT_EQ(JitterBuffer_AddCodec(jb, &def), 0);
    }
    int Insert(const std::vector<int16_t>& source, int index, int packetSamples, uint32_t arrival) {
        std::vector<uint8_t> rtp = {0x80, 96};
        const uint16_t seq = static_cast<uint16_t>(1000 + index);
        const uint32_t ts = static_cast<uint32_t>(5000 + index * packetSamples);
        rtp.push_back(static_cast<uint8_t>(seq >> 8));
        rtp.push_back(static_cast<uint8_t>(seq));
        for (int s = 24; s >= 0; s -= 8) rtp.push_back(static_cast<uint8_t>(ts >> s));
        rtp.insert(rtp.end(), {0, 0, 0, 7});
        for (int i = 0; i < packetSamples; ++i) {
            const int16_t v = source[static_cast<size_t>(index * packetSamples + i)];
            rtp.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
            rtp.push_back(static_cast<uint8_t>(v & 0xFF));
        }
        return JitterBuffer_InsertRtp(jb, rtp.data(), static_cast<int>(rtp.size()), arrival);
    }
    int rate, block;
    std::vector<uint64_t> memory, packets;
    JitterBufferInstance* jb = nullptr;
};

// Counts output samples equal to the source at the best constant offset in
// a window.
int BestMatch(const std::vector<int16_t>& out, size_t from, size_t length, const std::vector<int16_t>& source,
              int* offset) {
    int best = 0;
    for (int d = 0; d < 4000 && d <= static_cast<int>(from); ++d) {
        int same = 0;
        for (size_t i = from; i < from + length && i - d < source.size(); ++i) same += out[i] == source[i - d];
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
            ASSERT_EQ(JitterBuffer_GetAudio(p.jb, blockOut.data(), &count), 0) << rate << " tick " << tick << " error "
                                                                                << JitterBuffer_GetErrorCode(p.jb);
            // Until the first packet starts the codec the instance plays at its initial 8 kHz.
            if (count != p.block) {
                ASSERT_EQ(count, 80);
                ASSERT_LT(tick, 20);
                continue;
            }
            out.insert(out.end(), blockOut.begin(), blockOut.begin() + count);
        }
        // After the first half second, a long stretch equals the source.
        int offset = -1;
        const size_t from = static_cast<size_t>(rate / 2), length = static_cast<size_t>(rate);
        const int same = BestMatch(out, from, length, source, &offset);
        EXPECT_GT(same, static_cast<int>(length * 9 / 10)) << rate << " Hz, offset " << offset;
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
    for (size_t i = 1; i < source.size(); ++i) sourceStep = std::max(sourceStep, std::abs(source[i] - source[i - 1]));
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
        EXPECT_GT(normalBlocks, 400) << rate;
        JbNetworkStatistics stats{};
        ASSERT_EQ(JitterBuffer_GetNetworkStatistics(p.jb, &stats), 0);
        EXPECT_GT(stats.preferredBufferMs, 0);
    }
}

}  // namespace
}  // namespace simpleWren
