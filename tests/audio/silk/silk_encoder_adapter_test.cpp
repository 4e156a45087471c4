// The engine's SILK encoder adapter: initialisation rules, parameter setting,
// encoding through the slot and decoding what it wrote with the decoder
// adapter.
#include <gtest/gtest.h>

#include <vector>

#include "audio/codec/silk_adapter.h"
#include "audio/codec/silk_encoder_adapter.h"
#include "silk_encoder_support.h"

namespace {

using namespace simpleWren;

// Tests the encoder adapter through its functions and by reading its control fields directly. The
// holder creates an encoder and frees it on scope exit, so a test that returns early from a failed
// ASSERT still releases it; creation is checked with EXPECT because ASSERT cannot be used in a
// constructor. Each test initialises the encoder before it sets parameters or encodes, and the
// last one feeds the packets to a decoder adapter.
struct EncoderHolder {
    SilkEncoderAdapter* adapter = nullptr;
    EncoderHolder() { EXPECT_EQ(SilkAdapter_CreateEncoder(&adapter), 0); }
    ~EncoderHolder() { SilkAdapter_FreeEncoder(adapter); }
};

TEST(SilkEncoderAdapter, InitTakesTheEngineRatesAndPacketSizes) {
    struct Row {
        int bitRate, apiRate, packetSize;
        int result, api, maxRate, packet, bits;
    };
    // A packet size is kept only if it is an engine duration at the given rate: 320 at 8,000 Hz is
    // 40 ms and stays, 1,600 at 16,000 Hz is 100 ms and falls back to 320. A bitrate of -1 is
    // accepted and stored as 0, while 4,000 and 100,001 return -1 and leave the bitrate at 0, with
    // the rates and packet size set all the same.
    const Row rows[] = {
        {20000, 44100, 882, 0, 16000, 16000, 320, 20000},   // unknown rate: 16 kHz, 20 ms
        {20000, 8000, 320, 0, 8000, 8000, 320, 20000},      // 40 ms kept
        {20000, 32000, 1920, 0, 32000, 24000, 1920, 20000}, // 60 ms kept, internal at most 24 kHz
        {20000, 16000, 1600, 0, 16000, 16000, 320, 20000},  // 100 ms is not an engine size
        {-1, 16000, 320, 0, 16000, 16000, 320, 0},
        {4000, 16000, 320, -1, 16000, 16000, 320, 0},
        {100001, 16000, 320, -1, 16000, 16000, 320, 0},
    };
    for (const Row& r : rows) {
        EncoderHolder h;
        EXPECT_EQ(SilkAdapter_InitEncoder(h.adapter, r.bitRate, r.apiRate, r.packetSize), r.result) << r.apiRate;
        EXPECT_EQ(h.adapter->control.apiSampleRate, r.api);
        EXPECT_EQ(h.adapter->control.maxInternalRate, r.maxRate);
        EXPECT_EQ(h.adapter->control.packetSize, r.packet);
        EXPECT_EQ(h.adapter->control.bitRate, r.bits);
        EXPECT_EQ(h.adapter->control.complexity, 2);
        EXPECT_EQ(h.adapter->control.dtx, 0);
        EXPECT_EQ(SilkAdapter_EncoderApiRate(h.adapter), r.api);
    }
    EXPECT_EQ(SilkAdapter_InitEncoder(nullptr, 20000, 16000, 320), -1);
    EXPECT_EQ(SilkAdapter_EncoderApiRate(nullptr), -1);
}

TEST(SilkEncoderAdapter, ParametersAreTakenWhenValid) {
    EncoderHolder h;
    ASSERT_EQ(SilkAdapter_InitEncoder(h.adapter, 20000, 32000, 640), 0);
    EXPECT_EQ(SilkAdapter_SetEncoderParameters(h.adapter, 48000, 10, 1, 30000, 1), 0);
    EXPECT_EQ(h.adapter->control.maxInternalRate, 24000);
    EXPECT_EQ(h.adapter->control.packetLossPercent, 10);
    EXPECT_EQ(h.adapter->control.inBandFec, 1);
    EXPECT_EQ(h.adapter->control.bitRate, 30000);
    EXPECT_EQ(h.adapter->control.dtx, 1);
    // Each of these values is out of range; the call still returns 0 and the fields keep what the
    // call before gave them.
    EXPECT_EQ(SilkAdapter_SetEncoderParameters(h.adapter, 0, 101, -1, 0, -1), 0);
    EXPECT_EQ(h.adapter->control.maxInternalRate, 24000);
    EXPECT_EQ(h.adapter->control.packetLossPercent, 10);
    EXPECT_EQ(h.adapter->control.inBandFec, 1);
    EXPECT_EQ(h.adapter->control.bitRate, 30000);
    EXPECT_EQ(h.adapter->control.dtx, 1);
    EXPECT_EQ(SilkAdapter_SetEncoderParameters(nullptr, 8000, 0, 0, 8000, 0), -1);
}

TEST(SilkEncoderAdapter, EncodesPacketsTheDecoderAdapterPlays) {
    EncoderHolder h;
    ASSERT_EQ(SilkAdapter_InitEncoder(h.adapter, 24000, 32000, 1280), 0);  // 40 ms packets
    SilkDecoderAdapter* dec = nullptr;
    ASSERT_EQ(SilkAdapter_CreateDecoder(&dec), 0);
    ASSERT_EQ(SilkAdapter_InitDecoder32000(dec), 0);
    const auto pcm = silk_test::SyntheticSpeech(32000, 400);
    std::vector<uint8_t> out(kSilkEncoderAdapterBudget);
    int packets = 0;
    for (size_t i = 0; i + 640 <= pcm.size(); i += 640) {
        const int bytes = SilkAdapter_Encode(h.adapter, pcm.data() + i, 640, out.data());
        ASSERT_GE(bytes, 0);
        // A call brings 20 ms and a packet holds 40 ms, so every second call returns 0 bytes:
        // 12,800 samples make 20 calls and 10 packets.
        if (bytes == 0) continue;
        ++packets;
        std::vector<int16_t> decoded(1920 * 2);
        int16_t type = 0;
        EXPECT_EQ(SilkAdapter_DecodeWithType(dec, out.data(), static_cast<int16_t>(bytes), decoded.data(), &type), 1280);
        EXPECT_EQ(type, 1);
    }
    EXPECT_EQ(packets, 10);
    // Refused input returns 0, the same value as a packet still being filled, so the result alone
    // does not tell the two apart.
    EXPECT_EQ(SilkAdapter_Encode(h.adapter, nullptr, 640, out.data()), 0);
    EXPECT_EQ(SilkAdapter_Encode(h.adapter, pcm.data(), 100, out.data()), 0);  // not whole 10 ms blocks
    EXPECT_EQ(SilkAdapter_Encode(nullptr, pcm.data(), 640, out.data()), 0);
    SilkAdapter_FreeDecoder(dec);
}

}  // namespace
