// The engine's SILK and Opus adapters, the Opus ones against libopus itself.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "audio/codec/opus_adapter.h"
#include "audio/codec/silk_adapter.h"
#include "audio/codec/silk_lbrr.h"
#include "silk_packet_support.h"

namespace {

using namespace simpleWren;

// Ties the adapter's lifetime to a test's scope, so it is freed even when a failing ASSERT leaves
// the test early. The constructor has to use EXPECT because gtest's fatal assertions return from
// the function, which a constructor does not allow.
struct SilkAdapterHolder {
    SilkDecoderAdapter* adapter = nullptr;
    SilkAdapterHolder() { EXPECT_EQ(SilkAdapter_CreateDecoder(&adapter), 0); }
    ~SilkAdapterHolder() { SilkAdapter_FreeDecoder(adapter); }
};

TEST(SilkAdapter, DecodesPacketsAndRefusesOverlongOnes) {
    SilkAdapterHolder h;
    ASSERT_EQ(SilkAdapter_InitDecoder32000(h.adapter), 0);
    // One 20 ms frame at 32 kHz is 640 samples, so this holds five; the packet below fills three.
    std::vector<int16_t> pcm(5 * 640);
    int16_t type = 0;
    std::vector<uint8_t> big(1921, 1);
    // Both a payload of 1921 bytes and a null payload count as "no samples" and return 0. Only the
    // missing adapter below is an error, -1.
    EXPECT_EQ(SilkAdapter_DecodeWithType(h.adapter, big.data(), 1921, pcm.data(), &type), 0);
    EXPECT_EQ(SilkAdapter_DecodeWithType(h.adapter, nullptr, 10, pcm.data(), &type), 0);
    EXPECT_EQ(SilkAdapter_DecodeWithType(nullptr, big.data(), 10, pcm.data(), &type), -1);
    std::mt19937 rng(1);
    std::vector<silk_test::TestFrame> frames;
    // Three frames at 16 kHz internally come out as 3 * 640 = 1920 samples, because the adapter
    // was set up for 32 kHz output.
    for (int i = 0; i < 3; ++i) frames.push_back(silk_test::RandomFrame(rng, 16, 0));
    const auto packet = silk_test::WritePacket(frames, 16, 0);
    EXPECT_EQ(SilkAdapter_DecodeWithType(h.adapter, packet.data(), static_cast<int16_t>(packet.size()), pcm.data(), &type), 1920);
    EXPECT_EQ(type, 1);
    // The capacity-checked decode stops before a frame that would not fit.
    EXPECT_EQ(SilkAdapter_Decode(h.adapter, packet.data(), static_cast<int>(packet.size()), pcm.data(), 1000), -1);
    // Two concealed frames: 2 * 640 = 1280 samples.
    EXPECT_EQ(SilkAdapter_Conceal(h.adapter, pcm.data(), 2), 1280);
    int rate = 0, channels = 0;
    SilkAdapter_QueryFormat(h.adapter, &rate, &channels);
    EXPECT_EQ(rate, 32000);
    EXPECT_EQ(channels, 1);
    // The five characters of "0.1.0" and the terminator fill the six bytes exactly.
    char version[6];
    ASSERT_EQ(SilkAdapter_Version(version, 6), 0);
    EXPECT_STREQ(version, "0.1.0");
}

TEST(SilkAdapter, TheQueuesRedundancySearchIsTheCodecs) {
    std::mt19937 rng(2);
    std::vector<silk_test::TestFrame> one = {silk_test::RandomFrame(rng, 16, 0)};
    std::vector<silk_test::TestFrame> main = {silk_test::RandomFrame(rng, 16, 0)};
    const auto copy = silk_test::WritePacket(one, 16, 0);
    // Terminator 2 marks the appended bytes as a redundant copy one packet back. The search at
    // distance 1 must hand back just those bytes, without any of the main frame.
    const auto packet = silk_test::WritePacket(main, 16, 2, copy);
    uint8_t out[kLbrrMaxBytes];
    int16_t length = 0;
    GetSilkLbrrSearch()(packet.data(), static_cast<int>(packet.size()), 1, out, &length);
    ASSERT_EQ(length, static_cast<int16_t>(copy.size()));
    EXPECT_EQ(0, std::memcmp(out, copy.data(), copy.size()));
}

// Encodes 20 packets of 20 ms (960 samples per channel at 48 kHz). Channel 0 carries 300 Hz and
// channel 1 carries 500 Hz, so an adapter that mixed up the channels would not match.
std::vector<std::vector<uint8_t>> OpusPackets(int channels, bool fec) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
    // libopus writes in-band redundancy only when it also expects packet loss, so the loss
    // percentage must be set along with the FEC switch.
    if (fec) {
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    }
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int16_t> pcm(960 * channels);
    // Counts on through all packets, so the tones stay continuous at packet borders.
    long t = 0;
    for (int p = 0; p < 20; ++p) {
        for (int i = 0; i < 960; ++i, ++t) {
            for (int c = 0; c < channels; ++c)
                pcm[i * channels + c] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * (300 + 200 * c) * t / 48000.0));
        }
        uint8_t out[1500];
        const int n = opus_encode(enc, pcm.data(), 960, out, sizeof(out));
        EXPECT_GT(n, 0);
        packets.emplace_back(out, out + n);
    }
    opus_encoder_destroy(enc);
    return packets;
}

TEST(OpusAdapter, MatchesLibopusForMonoAndStereo) {
    for (int channels = 1; channels <= 2; ++channels) {
        const auto packets = OpusPackets(channels, false);
        OpusDecoderAdapter* a = nullptr;
        ASSERT_EQ(OpusAdapter_Create(&a), 0);
        ASSERT_EQ(channels == 2 ? OpusAdapter_InitStereo(a) : OpusAdapter_InitMono(a), 0);
        int error = 0;
        OpusDecoder* peer = opus_decoder_create(48000, channels, &error);
        for (const auto& p : packets) {
            // 5760 samples per channel are 120 ms at 48 kHz, the longest duration an Opus packet
            // can have.
            std::vector<int16_t> want(5760 * channels);
            const int n = opus_decode(peer, p.data(), static_cast<int>(p.size()), want.data(), 5760, 0);
            ASSERT_GT(n, 0);
            std::vector<int16_t> left(5760), right(5760);
            int16_t type = 0;
            // The adapter returns samples per channel, as libopus does, but writes one channel
            // without interleaving: left[i] stands against want[i * channels]. Both decoders see
            // the same packets in the same order, which keeps their states equal.
            const int got = OpusAdapter_DecodeLeft(a, p.data(), static_cast<int16_t>(p.size()), left.data(), &type);
            ASSERT_EQ(got, n);
            EXPECT_EQ(type, 1);
            for (int i = 0; i < n; ++i) ASSERT_EQ(left[i], want[i * channels]) << i;
        }
        opus_decoder_destroy(peer);
        OpusAdapter_Free(a);
    }
}

TEST(OpusAdapter, RightChannelIsTheOddSamples) {
    const auto packets = OpusPackets(2, false);
    OpusDecoderAdapter* a = nullptr;
    ASSERT_EQ(OpusAdapter_Create(&a), 0);
    ASSERT_EQ(OpusAdapter_InitStereo(a), 0);
    int error = 0;
    OpusDecoder* peer = opus_decoder_create(48000, 2, &error);
    for (const auto& p : packets) {
        std::vector<int16_t> want(5760 * 2), right(5760);
        const int n = opus_decode(peer, p.data(), static_cast<int>(p.size()), want.data(), 5760, 0);
        int16_t type = 0;
        // In libopus' interleaved stereo the right sample of frame i sits at 2 * i + 1.
        ASSERT_EQ(OpusAdapter_DecodeRight(a, p.data(), static_cast<int16_t>(p.size()), right.data(), &type), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(right[i], want[2 * i + 1]);
    }
    opus_decoder_destroy(peer);
    OpusAdapter_Free(a);
}

TEST(OpusAdapter, ConcealmentLengthsAndTheSlotBound) {
    OpusDecoderAdapter* a = nullptr;
    ASSERT_EQ(OpusAdapter_Create(&a), 0);
    const auto packets = OpusPackets(1, false);
    std::vector<int16_t> pcm(5760);
    int16_t type = 0;
    OpusAdapter_DecodeLeft(a, packets[0].data(), static_cast<int16_t>(packets[0].size()), pcm.data(), &type);
    // One concealed frame is 960 samples here: three give 2880, while seven would give 6720 and
    // are cut to 5760.
    EXPECT_EQ(OpusAdapter_ConcealLeft(a, pcm.data(), 3), 2880);
    EXPECT_EQ(OpusAdapter_ConcealLeft(a, pcm.data(), 7), 5760);
    // Twenty 10 ms frames are concealed but only one slot is handed back.
    auto exact = std::make_unique<int16_t[]>(5760);
    EXPECT_EQ(OpusAdapter_Conceal10ms(a, exact.get(), 200), 5760);
    ASSERT_EQ(OpusAdapter_InitStereo(a), 0);
    // The right channel obeys the same cut, and this buffer has no room beyond 5760 samples.
    EXPECT_EQ(OpusAdapter_ConcealRight(a, exact.get(), 7), 5760);
    OpusAdapter_Free(a);
}

TEST(OpusAdapter, FecDecodeEqualsLibopusWithDecodeFec) {
    const auto packets = OpusPackets(1, true);
    OpusDecoderAdapter* a = nullptr;
    ASSERT_EQ(OpusAdapter_Create(&a), 0);
    int error = 0;
    OpusDecoder* peer = opus_decoder_create(48000, 1, &error);
    std::vector<int16_t> got(5760), want(5760);
    int16_t type = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        // Packets 2, 6, 10, 14 and 18 are decoded twice: first for the redundancy they carry about
        // the frame before, then normally. Both decoders take the same extra step, so the later
        // frames also show whether the FEC decode left equal states behind.
        if (i % 4 == 2) {
            // With decode_fec set, libopus needs the duration of the missing audio as the frame
            // size, not the buffer's capacity; here it is taken from the packet itself.
            const int frame = opus_packet_get_samples_per_frame(p.data(), 48000);
            const int n = opus_decode(peer, p.data(), static_cast<int>(p.size()), want.data(), frame, 1);
            ASSERT_EQ(OpusAdapter_DecodeFecLeft(a, p.data(), static_cast<int16_t>(p.size()), got.data(), &type), n);
            for (int k = 0; k < n; ++k) ASSERT_EQ(got[k], want[k]);
        }
        const int n = opus_decode(peer, p.data(), static_cast<int>(p.size()), want.data(), 5760, 0);
        ASSERT_EQ(OpusAdapter_DecodeLeft(a, p.data(), static_cast<int16_t>(p.size()), got.data(), &type), n);
        for (int k = 0; k < n; ++k) ASSERT_EQ(got[k], want[k]);
    }
    opus_decoder_destroy(peer);
    OpusAdapter_Free(a);
}

}  // namespace
