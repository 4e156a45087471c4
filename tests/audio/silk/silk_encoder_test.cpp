// The encoder through the codec interface: every mode, rate and packet size
// round trips through our decoder with the decoder's reconstruction equal to
// the quantiser's, quality floors measured by a Python model, quality that
// grows with the bit rate, and the bit rate held near its target.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_inner_product.h"
#include "audio/silk/silk_lpc_residual.h"
#include "common/platform/util/h/cpu_features.h"
#include "silk_encoder_support.h"

namespace {

using silk_test::Decoder;
using silk_test::Encoder;
using silk_test::MeasureQuality;
using silk_test::SyntheticSpeech;

struct Stream {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::vector<int16_t>> reconstructions;  // per frame, at the internal rate
    std::vector<int> callsPerPacket;
};

// Encodes in 10 ms calls (at most one frame completes per call) and keeps the
// quantiser's reconstruction of every frame.
Stream EncodeStream(Encoder& enc, const std::vector<int16_t>& pcm) {
    Stream st;
    const int block = enc.control.apiSampleRate / 100;
    int calls = 0;
    for (size_t i = 0; i + block <= pcm.size(); i += block) {
        const int32_t before = enc.state->frameCounter;
        std::vector<uint8_t> packet;
        EXPECT_EQ(0, enc.Encode(pcm.data() + i, block, &packet)) << "at sample " << i;
        ++calls;
        EXPECT_LE(enc.state->frameCounter - before, 1);
        if (enc.state->frameCounter != before) {
            const int L = enc.state->frameLength;
            st.reconstructions.emplace_back(enc.state->mainNsq.outputHistory, enc.state->mainNsq.outputHistory + L);
        }
        if (!packet.empty()) {
            st.packets.push_back(packet);
            st.callsPerPacket.push_back(calls);
            calls = 0;
        }
    }
    return st;
}

struct Mode {
    int api;
    int maxRate;
    int packetMs;
    int bitrate;
    int complexity;
    int internalKhz;   // expected internal rate
    double minSegSnr;  // floor of the segmental SNR (dB)
};

class SilkEncoderModes : public ::testing::TestWithParam<Mode> {};

TEST_P(SilkEncoderModes, RoundTripReconstructsWhatTheQuantiserDecided) {
    const Mode m = GetParam();
    Encoder enc(m.api, m.maxRate, m.packetMs, m.bitrate, m.complexity);
    const auto pcm = SyntheticSpeech(m.api, 1500, 7);
    const Stream st = EncodeStream(enc, pcm);
    EXPECT_EQ(enc.state->sampleRateKhz, m.internalKhz);
    ASSERT_FALSE(st.packets.empty());
    // One packet per packet duration, made of that many 10 ms calls.
    for (size_t i = 1; i < st.callsPerPacket.size(); ++i) EXPECT_EQ(st.callsPerPacket[i], m.packetMs / 10);

    Decoder dec(m.api);
    std::vector<int16_t> out;
    size_t frame = 0;
    for (const auto& packet : st.packets) {
        SilkTocInfo toc;
        SilkCodec_GetTocInfo(packet.data(), static_cast<int32_t>(packet.size()), &toc);
        EXPECT_EQ(toc.corrupt, 0);
        EXPECT_EQ(toc.framesInPacket, m.packetMs / 20);
        EXPECT_EQ(toc.rateKhz, m.internalKhz);
        do {
            int16_t buf[1024];
            int16_t count = 0;
            ASSERT_EQ(0, SilkCodec_Decode(dec.state.get(), &dec.control, 0, packet.data(),
                                          static_cast<int32_t>(packet.size()), buf, &count));
            EXPECT_EQ(count, m.api / 50);
            out.insert(out.end(), buf, buf + count);
            ASSERT_LT(frame, st.reconstructions.size());
            const auto& expected = st.reconstructions[frame];
            ASSERT_EQ(0, std::memcmp(dec.state->outHistory, expected.data(), expected.size() * sizeof(int16_t)))
                << "frame " << frame;
            ++frame;
        } while (dec.control.moreFrames == 1);
    }
    const auto q = MeasureQuality(pcm, out, m.api, m.api / 50);
    EXPECT_GE(q.segmentalSnr, m.minSegSnr) << "delay " << q.delay << " snr " << q.snr;
    RecordProperty("segmental_snr", std::to_string(q.segmentalSnr));
}

INSTANTIATE_TEST_SUITE_P(
    EveryRateAndPacket, SilkEncoderModes,
    ::testing::Values(
        // Internal rate equal to the API rate, every complexity.
        Mode{8000, 8000, 20, 12000, 0, 8, 6.5}, Mode{8000, 8000, 20, 12000, 1, 8, 6.5},
        Mode{8000, 8000, 20, 12000, 2, 8, 6.5}, Mode{12000, 12000, 40, 16000, 0, 12, 10},
        Mode{12000, 12000, 60, 16000, 2, 12, 10}, Mode{16000, 16000, 20, 20000, 0, 16, 10.5},
        Mode{16000, 16000, 80, 20000, 1, 16, 11.5}, Mode{16000, 16000, 100, 20000, 2, 16, 12},
        Mode{24000, 24000, 20, 32000, 2, 24, 16}, Mode{24000, 24000, 60, 32000, 0, 24, 14},
        // Resampled input: the API rate above the internal rate.
        Mode{32000, 24000, 20, 32000, 2, 24, 15.5}, Mode{44100, 16000, 40, 20000, 1, 16, 11.5},
        Mode{48000, 24000, 20, 20000, 2, 16, 13}, Mode{48000, 8000, 60, 10000, 0, 8, 8.5},
        Mode{16000, 8000, 20, 12000, 2, 8, 9}));

TEST(SilkEncoderQuality, SegmentalSnrGrowsWithTheBitRate) {
    const auto pcm = SyntheticSpeech(16000, 2000, 3);
    double previous = -100;
    double first = 0;
    for (int bitrate : {10000, 16000, 24000, 36000}) {
        Encoder enc(16000, 16000, 20, bitrate, 2);
        Decoder dec(16000);
        std::vector<int16_t> out;
        for (size_t i = 0; i + 320 <= pcm.size(); i += 320) {
            std::vector<uint8_t> packet;
            ASSERT_EQ(0, enc.Encode(pcm.data() + i, 320, &packet));
            ASSERT_EQ(0, dec.DecodePacket(packet, &out));
        }
        const auto q = MeasureQuality(pcm, out, 16000, 320);
        EXPECT_GT(q.segmentalSnr, previous - 0.3) << bitrate;
        if (previous < -99) first = q.segmentalSnr;
        previous = q.segmentalSnr;
    }
    EXPECT_GT(previous, first + 2.0);
}

TEST(SilkEncoderRate, BitRateStaysNearTheTargetOverAWindow) {
    const auto pcm = SyntheticSpeech(16000, 4000, 5);
    for (int target : {12000, 20000, 32000}) {
        Encoder enc(16000, 16000, 20, target, 2);
        size_t bytes = 0;
        int packets = 0;
        for (size_t i = 0; i + 320 <= pcm.size(); i += 320) {
            std::vector<uint8_t> packet;
            ASSERT_EQ(0, enc.Encode(pcm.data() + i, 320, &packet));
            if (i >= 16000) {  // after the first second
                bytes += packet.size();
                ++packets;
            }
        }
        const double rate = 8.0 * static_cast<double>(bytes) / (0.02 * packets);
        EXPECT_GT(rate, 0.85 * target) << target;
        EXPECT_LT(rate, 1.1 * target) << target;
        RecordProperty("bitrate_" + std::to_string(target), std::to_string(rate));
    }
}

// The encoder's float kernels add in a fixed order in every form, so its
// packets are the same bytes whatever vector forms the CPU word chooses:
// plain forms only against the machine's own, at two rates and complexities.
TEST(SilkEncoderKernels, PacketsDoNotDependOnTheChosenForms) {
    const auto encodeAll = [](int rate, int complexity) {
        const auto pcm = SyntheticSpeech(rate, 1000, 9);
        Encoder enc(rate, rate, 20, rate == 8000 ? 12000 : 24000, complexity);
        std::vector<std::vector<uint8_t>> packets;
        const size_t frame = static_cast<size_t>(rate / 50);
        for (size_t i = 0; i + frame <= pcm.size(); i += frame) {
            std::vector<uint8_t> packet;
            EXPECT_EQ(0, enc.Encode(pcm.data() + i, static_cast<int>(frame), &packet));
            packets.push_back(std::move(packet));
        }
        return packets;
    };
    const auto reselect = [] {
        silk::kernels::inner_product::reselect();
        silk::kernels::lpc_residual::reselect();
    };
    for (int rate : {8000, 16000}) {
        for (int complexity : {0, 2}) {
            const auto chosen = encodeAll(rate, complexity);
            const uint32_t before = kpl::set_cpu_feature_mask(0);
            reselect();
            const auto plain = encodeAll(rate, complexity);
            kpl::set_cpu_feature_mask(before);
            reselect();
            EXPECT_EQ(std::string(silk::kernels::inner_product::active().name) == "ref", kpl::cpu_features() == 0);
            EXPECT_EQ(chosen, plain) << rate << " Hz, complexity " << complexity;
        }
    }
}

}  // namespace
