// Packet assembly of the encoder: multi-frame packets, the byte budget, DTX,
// the in-band redundant copies (how many travel, that they decode to the
// redundant quantiser's reconstruction, that they beat concealment under
// loss) and the control codes of the encode operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_encoder.h"
#include "silk_encoder_support.h"

namespace {

using silk_test::Decoder;
using silk_test::Encoder;
using silk_test::MeasureQuality;
using silk_test::SyntheticSpeech;

// Runs the encoder on synthetic speech, silence and bad settings, and checks the packets, return
// codes and state it leaves. Lbrr takes from a packet the redundant copy of the packet `offset`
// places earlier and gives an empty vector when there is none, which is how the tests ask whether
// a copy travelled. EncodeWithFec records packets together with the encoder's own redundant
// reconstruction, so that decoded copies can be compared with it. Encoder state carries over from
// call to call, so frames go in signal order and a case that needs a clean history builds its own
// encoder.
std::vector<uint8_t> Lbrr(const std::vector<uint8_t>& packet, int offset) {
    std::vector<uint8_t> out(1024);
    int16_t length = 0;
    SilkCodec_SearchForLbrr(packet.data(), static_cast<int32_t>(packet.size()), offset, out.data(), &length);
    out.resize(static_cast<size_t>(length));
    return out;
}

TEST(SilkEncoderPackets, SixtyMillisecondPacketsComeOutOnTheThirdFrame) {
    Encoder enc(16000, 16000, 60, 20000, 1);
    const auto pcm = SyntheticSpeech(16000, 600);
    for (int p = 0; p < 3; ++p) {
        for (int f = 0; f < 3; ++f) {
            std::vector<uint8_t> packet;
            // Frame f of packet p starts at sample (3p + f) x 320. A 60 ms packet needs three 20
            // ms frames, so the first two calls succeed with an empty packet.
            ASSERT_EQ(0, enc.Encode(pcm.data() + (3 * p + f) * 320, 320, &packet));
            if (f < 2) {
                EXPECT_TRUE(packet.empty());
            } else {
                ASSERT_FALSE(packet.empty());
                SilkTocInfo toc;
                SilkCodec_GetTocInfo(packet.data(), static_cast<int32_t>(packet.size()), &toc);
                EXPECT_EQ(toc.framesInPacket, 3);
            }
        }
    }
}

TEST(SilkEncoderPackets, APacketOverTheBudgetIsDropped) {
    Encoder enc(16000, 16000, 20, 32000, 2);
    const auto pcm = SyntheticSpeech(16000, 200);
    std::vector<uint8_t> packet;
    // The last argument is the byte budget. At 32,000 bit/s a 20 ms packet averages 80 bytes, so
    // 10 is far too few: the call returns kOutputSize and hands back nothing.
    EXPECT_EQ(silk_enc_err::kOutputSize, enc.Encode(pcm.data() + 1600, 320, &packet, 10));
    EXPECT_TRUE(packet.empty());
    // The next packet is whole again.
    EXPECT_EQ(0, enc.Encode(pcm.data() + 1920, 320, &packet));
    EXPECT_FALSE(packet.empty());
}

TEST(SilkEncoderPackets, DtxSendsFiveSilentFramesThenOneInTwentyOne) {
    Encoder enc(16000, 16000, 20, 20000, 1);
    enc.control.dtx = 1;
    const std::vector<int16_t> silence(320, 0);
    std::vector<int> sent;
    for (int frame = 1; frame <= 30; ++frame) {
        std::vector<uint8_t> packet;
        ASSERT_EQ(0, enc.Encode(silence.data(), 320, &packet));
        if (!packet.empty()) sent.push_back(frame);
    }
    // Frames 6 to 20 succeed with an empty packet, 300 ms without sending; then six packets go
    // out, 21 to 26, and 27 to 30 are empty again.
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 4, 5, 21, 22, 23, 24, 25, 26}));
}

struct FecRun {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<float> activity;                          // per packet (its last frame)
    std::vector<std::vector<std::vector<int16_t>>> lbrr;  // per packet, per frame: the redundant reconstruction
};

// seconds100ms counts units of 100 ms, so the default 20 gives 2,000 ms, or 100 frames of 20 ms.
// With 60 ms packets that makes 33 packets, and the hundredth frame stays in `frames` and is
// dropped.
FecRun EncodeWithFec(int packetMs, int loss, int seconds100ms = 20) {
    Encoder enc(16000, 16000, packetMs, 24000, 2);
    enc.control.inBandFec = 1;
    enc.control.packetLossPercent = loss;
    const auto pcm = SyntheticSpeech(16000, 100 * seconds100ms, 11);
    FecRun run;
    std::vector<std::vector<int16_t>> frames;
    for (size_t i = 0; i + 320 <= pcm.size(); i += 320) {
        std::vector<uint8_t> packet;
        EXPECT_EQ(0, enc.Encode(pcm.data() + i, 320, &packet));
        const int L = enc.state->frameLength;
        // Copied right after each call, because this history belongs to the encoder's state and
        // coding further frames changes it. The first L samples are this frame's redundant
        // reconstruction.
        frames.emplace_back(enc.state->lbrrNsq.outputHistory, enc.state->lbrrNsq.outputHistory + L);
        if (!packet.empty()) {
            run.packets.push_back(packet);
            run.activity.push_back(enc.state->speechActivity);
            run.lbrr.push_back(frames);
            frames.clear();
        }
    }
    return run;
}

TEST(SilkEncoderRedundancy, TenPercentLossCarriesTwoCopiesAndThreePercentOne) {
    for (int loss : {10, 3}) {
        const FecRun run = EncodeWithFec(20, loss);
        // The first packet has nothing before it to copy. At 10 percent loss packet 1 must not
        // carry a copy either; at 3 percent either outcome passes.
        EXPECT_TRUE(Lbrr(run.packets[0], 1).empty());
        EXPECT_TRUE(Lbrr(run.packets[1], 1).empty() || loss == 3);
        int checked = 0;
        for (size_t n = 2; n < run.packets.size(); ++n) {
            // Copies are made only of frames with speech activity above 0.5, so both packets
            // before n must be active for the checks below to hold.
            if (run.activity[n - 1] <= 0.5f || run.activity[n - 2] <= 0.5f) continue;
            ++checked;
            EXPECT_FALSE(Lbrr(run.packets[n], 1).empty()) << "loss " << loss << " packet " << n;
            // At 10 percent the copy from two packets back must be there, at 3 percent it must
            // not: a loss above 5 sends each copy twice, 2 to 5 once.
            EXPECT_EQ(Lbrr(run.packets[n], 2).empty(), loss == 3) << "loss " << loss << " packet " << n;
            SilkTocInfo toc;
            SilkCodec_GetTocInfo(run.packets[n].data(), static_cast<int32_t>(run.packets[n].size()), &toc);
            EXPECT_EQ(toc.redundancy, 1);
        }
        EXPECT_GT(checked, 20) << loss;
    }
}

TEST(SilkEncoderRedundancy, CopiesDecodeToTheRedundantReconstruction) {
    for (int packetMs : {20, 40, 60}) {
        const FecRun run = EncodeWithFec(packetMs, 10);
        int checked = 0;
        Decoder reference(16000);
        std::vector<int16_t> sink;
        // Stops two packets short of the end because the copy of packet n is looked up in both n +
        // 1 and n + 2.
        for (size_t n = 0; n + 2 < run.packets.size(); ++n) {
            // `reference` has decoded packets 0..n-1; packet n is lost.
            const auto one = Lbrr(run.packets[n + 1], 1);
            const auto two = Lbrr(run.packets[n + 2], 2);
            if (!one.empty() && run.activity[n] > 0.5f) {
                ++checked;
                // Two back in packet n + 2 is the front of one back in packet n + 1.
                if (!two.empty()) {
                    ASSERT_LE(two.size(), one.size());
                    EXPECT_EQ(0, std::memcmp(two.data(), one.data(), two.size())) << packetMs << " " << n;
                }
                // A scratch decoder takes over the state the reference has after packet n - 1, so
                // the redundant frames start from the right history and decoding them leaves the
                // reference as it was.
                Decoder dec(16000);
                *dec.state = *reference.state;
                dec.control = reference.control;
                size_t frame = 0;
                // The same bytes go in on every pass; the decoder hands out one 20 ms frame per
                // call and moreFrames says whether another is left, so a 60 ms copy takes three
                // passes.
                do {
                    int16_t buf[1024];
                    int16_t count = 0;
                    ASSERT_EQ(0, SilkCodec_Decode(dec.state.get(), &dec.control, 0, one.data(),
                                                  static_cast<int32_t>(one.size()), buf, &count));
                    ASSERT_LT(frame, run.lbrr[n].size());
                    const auto& expected = run.lbrr[n][frame];
                    // Compares the decoder's internal output history, not buf, byte for byte with
                    // the quantiser's samples: the copy has to decode to exactly what the encoder
                    // reconstructed.
                    EXPECT_EQ(0, std::memcmp(dec.state->outHistory, expected.data(), expected.size() * sizeof(int16_t)))
                        << packetMs << " ms, packet " << n << " frame " << frame;
                    ++frame;
                } while (dec.control.moreFrames == 1);
                EXPECT_EQ(frame, static_cast<size_t>(packetMs / 20));
            }
            // Runs for skipped packets too, so that the reference has decoded 0 to n when the loop
            // moves on.
            ASSERT_EQ(0, reference.DecodePacket(run.packets[n], &sink));
        }
        EXPECT_GT(checked, 5) << packetMs;
    }
}

TEST(SilkEncoderRedundancy, RebuildingLostPacketsFromCopiesBeatsConcealment) {
    Encoder enc(16000, 16000, 20, 24000, 2);
    enc.control.inBandFec = 1;
    enc.control.packetLossPercent = 10;
    const auto pcm = SyntheticSpeech(16000, 3000, 13);
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i + 320 <= pcm.size(); i += 320) {
        std::vector<uint8_t> packet;
        ASSERT_EQ(0, enc.Encode(pcm.data() + i, 320, &packet));
        packets.push_back(packet);
    }
    std::mt19937 rng(5);
    std::vector<bool> lost(packets.size());
    // The fixed seed gives the same losses on every run, about one packet in ten; the first three
    // packets are never lost.
    for (size_t n = 3; n < packets.size(); ++n) lost[n] = rng() % 10 == 0;
    Decoder concealing(16000), rebuilding(16000);
    std::vector<int16_t> a, b;
    int rebuilt = 0;
    for (size_t n = 0; n < packets.size(); ++n) {
        if (!lost[n]) {
            concealing.DecodePacket(packets[n], &a);
            rebuilding.DecodePacket(packets[n], &b);
            continue;
        }
        concealing.DecodePacket({}, &a);
        std::vector<uint8_t> copy;
        // Packet n + 1 is asked first, with offset 1. Packet n + 2, with offset 2, serves when n +
        // 1 is lost too or carries no copy.
        if (n + 1 < packets.size() && !lost[n + 1]) copy = Lbrr(packets[n + 1], 1);
        if (copy.empty() && n + 2 < packets.size() && !lost[n + 2]) copy = Lbrr(packets[n + 2], 2);
        if (!copy.empty()) ++rebuilt;
        // With no copy found this passes an empty packet, the same input the concealing decoder
        // gets, so the two runs differ only where a copy was used.
        rebuilding.DecodePacket(copy, &b);
    }
    ASSERT_GT(rebuilt, 5);
    const auto qa = MeasureQuality(pcm, a, 16000, 320);
    const auto qb = MeasureQuality(pcm, b, 16000, 320);
    EXPECT_GT(qb.segmentalSnr, qa.segmentalSnr + 1.0) << qa.segmentalSnr << " vs " << qb.segmentalSnr;
}

// At complexity 0 the redundant copy carries the frame's parameters with no
// pulses; at complexity 1 (and a bitrate above the rate's threshold) the
// redundant quantiser codes pulses of its own. Either copy travels.
TEST(SilkEncoderRedundancy, ComplexityZeroCopiesCarryNoPulses) {
    for (const int complexity : {0, 1}) {
        Encoder enc(16000, 16000, 20, 24000, complexity);
        enc.control.inBandFec = 1;
        enc.control.packetLossPercent = 3;
        const auto pcm = SyntheticSpeech(16000, 1000, 11);
        int copies = 0;
        int withPulses = 0;
        for (size_t i = 0; i + 320 <= pcm.size(); i += 320) {
            std::vector<uint8_t> packet;
            ASSERT_EQ(0, enc.Encode(pcm.data() + i, 320, &packet));
            if (!Lbrr(packet, 1).empty()) ++copies;
            // After the call these are the pulses of the frame just coded, whereas the copy found
            // in the packet belongs to the packet before, so the two are counted apart. The 320
            // entries are one 20 ms frame at 16 kHz.
            const int8_t* p = enc.state->lbrrPulses;
            if (std::any_of(p, p + 320, [](int8_t v) { return v != 0; })) ++withPulses;
        }
        EXPECT_GT(copies, 10) << complexity;
        if (complexity == 0) {
            EXPECT_EQ(withPulses, 0);
        } else {
            EXPECT_GT(withPulses, 10);
        }
    }
}

// Redundancy switched off while the last two slots are to travel twice: the
// first packet without it still carries both copies; the next one still ends
// with the redundancy terminator (the slot from two packets back has use 2),
// but the slot of one packet back (kept at its 1,024-byte capacity) does not
// fit, so nothing is appended; the one after ends plainly.
TEST(SilkEncoderRedundancy, SwitchedOffCopiesStopWithoutAppending) {
    Encoder enc(16000, 16000, 20, 24000, 2);
    enc.control.inBandFec = 1;
    enc.control.packetLossPercent = 10;
    const auto pcm = SyntheticSpeech(16000, 2000, 11);
    size_t i = 0;
    std::vector<uint8_t> packet;
    // Until both slots hold copies to send twice.
    for (; i + 320 <= pcm.size(); i += 320) {
        ASSERT_EQ(0, enc.Encode(pcm.data() + i, 320, &packet));
        if (enc.state->lbrrSlot[0].use == 2 && enc.state->lbrrSlot[1].use == 2) break;
    }
    // Leaves room for the three calls of next(): the last reads from i + 3 x 320 up to i + 4 x
    // 320.
    ASSERT_LT(i + 4 * 320, pcm.size());
    enc.control.inBandFec = 0;
    SilkTocInfo toc;
    // ASSERT_EQ returns from the enclosing function, so the lambda must return void, and a failure
    // leaves only the lambda, not the test.
    const auto next = [&]() {
        i += 320;
        ASSERT_EQ(0, enc.Encode(pcm.data() + i, 320, &packet));
        SilkCodec_GetTocInfo(packet.data(), static_cast<int32_t>(packet.size()), &toc);
    };
    next();
    EXPECT_EQ(toc.redundancy, 1);
    EXPECT_FALSE(Lbrr(packet, 1).empty());
    EXPECT_FALSE(Lbrr(packet, 2).empty());
    next();
    EXPECT_EQ(toc.redundancy, 1);
    EXPECT_TRUE(Lbrr(packet, 1).empty());
    EXPECT_TRUE(Lbrr(packet, 2).empty());
    next();
    EXPECT_EQ(toc.redundancy, 0);
}

// A bad complexity and a bad packet size add up in one code, as in the second row, while a bad
// loss is reported alone even when both of them are wrong too, as in the fifth.
TEST(SilkEncoderControl, RefusedSettingsGiveTheirCodes) {
    struct Row {
        int api, maxRate, packetMs10x, loss, complexity, fec, dtx, count;
        int32_t code;
    };
    // packetMs10x: packet size in tenths of the 10 ms block count (20 = 20 ms).
    const Row rows[] = {
        {16000, 16000, 20, 0, 3, 0, 0, 320, silk_enc_err::kComplexity},
        {16000, 16000, 30, 0, 3, 0, 0, 320, silk_enc_err::kComplexity + silk_enc_err::kPacketSize},
        {16000, 16000, 30, 0, 1, 0, 0, 320, silk_enc_err::kPacketSize},
        {16000, 16000, 20, 101, 1, 0, 0, 320, silk_enc_err::kLoss},
        {16000, 16000, 30, 101, 3, 0, 0, 320, silk_enc_err::kLoss},
        {16000, 16000, 20, 0, 1, 2, 0, 320, silk_enc_err::kInbandFec},
        {16000, 16000, 20, 0, 1, 0, 2, 320, silk_enc_err::kDtx},
        {22050, 16000, 20, 0, 1, 0, 0, 441, silk_enc_err::kRates},
        {16000, 32000, 20, 0, 1, 0, 0, 320, silk_enc_err::kRates},
        {16000, 16000, 20, 0, 1, 0, 0, 240, silk_enc_err::kInput},   // 15 ms
        {16000, 16000, 20, 0, 1, 0, 0, 480, silk_enc_err::kInput},   // longer than the packet
        {16000, 16000, 20, 0, 1, 0, 0, -160, silk_enc_err::kInput},  // negative
    };
    const std::vector<int16_t> pcm(960, 100);
    for (const Row& r : rows) {
        Encoder enc(r.api, r.maxRate, 20, 20000, r.complexity);
        // The factor is samples per millisecond, so 30 at 16,000 Hz gives 480 samples, a 30 ms
        // packet, which is refused.
        enc.control.packetSize = r.api / 1000 * r.packetMs10x;
        enc.control.packetLossPercent = r.loss;
        enc.control.inBandFec = r.fec;
        enc.control.dtx = r.dtx;
        std::vector<uint8_t> packet;
        EXPECT_EQ(r.code, enc.Encode(pcm.data(), r.count, &packet))
            << r.api << " " << r.maxRate << " " << r.packetMs10x << " " << r.loss << " " << r.complexity;
        EXPECT_TRUE(packet.empty());
    }
}

// A complexity refused on the very first control: the call reports it and
// codes nothing, but the controls then count as applied until the next
// payload, so the next call codes its frame (and every second call after
// it, as the refusal repeats at each packet). Those frames must be coded
// with presets in force (complexity 0's, the one the state holds), not with
// none: their packets are those an encoder controlled with complexity 0
// makes of the same frames, and they decode.
TEST(SilkEncoderControl, RefusedFirstComplexityLeavesTheEncoderUsable) {
    std::vector<int16_t> pcm(16000);
    std::mt19937 rng(5);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 180 * t) + 3000 * std::sin(2 * M_PI * 720 * t) +
                                      static_cast<int>(rng() % 200) - 100);
    }
    for (const int complexity : {3, -1, 11}) {
        SCOPED_TRACE(complexity);
        Encoder enc(16000, 16000, 20, 24000, complexity);
        Encoder reference(16000, 16000, 20, 24000, 0);
        Decoder dec(16000);
        std::vector<int16_t> out;
        int coded = 0;
        for (size_t i = 0; i + 320 <= pcm.size(); i += 320) {
            std::vector<uint8_t> packet, want;
            const int32_t result = enc.Encode(pcm.data() + i, 320, &packet);
            if (result != 0) {
                EXPECT_EQ(silk_enc_err::kComplexity, result) << "at " << i;
                EXPECT_TRUE(packet.empty());
                // The reference skips refused frames, since the encoder under test coded nothing
                // of them; fed every frame, its history and so its packets would differ.
                continue;
            }
            ++coded;
            EXPECT_EQ(0, reference.Encode(pcm.data() + i, 320, &want));
            EXPECT_EQ(packet, want) << "at " << i;
            EXPECT_EQ(0, dec.DecodePacket(packet, &out));
        }
        // One second is 50 frames; the first is refused and then every other one, which leaves 25
        // coded.
        EXPECT_EQ(coded, 25);
        EXPECT_EQ(enc.state->complexity, 0);
        EXPECT_EQ(enc.state->nStatesDelayedDecision, 1);
        EXPECT_EQ(out.size(), size_t(coded) * 320);
    }
}

// Each call nulls one pointer and keeps the others valid, so a refusal points to that argument
// alone.
TEST(SilkEncoderControl, NullArgumentsAreRefused) {
    Encoder enc(16000, 16000, 20, 20000, 1);
    const std::vector<int16_t> pcm(320, 0);
    uint8_t out[1250];
    int16_t length = 1250;
    EXPECT_EQ(silk_enc_err::kInput, SilkCodec_Encode(nullptr, &enc.control, pcm.data(), 320, out, &length));
    EXPECT_EQ(silk_enc_err::kInput, SilkCodec_Encode(enc.state.get(), nullptr, pcm.data(), 320, out, &length));
    EXPECT_EQ(silk_enc_err::kInput, SilkCodec_Encode(enc.state.get(), &enc.control, nullptr, 320, out, &length));
    EXPECT_EQ(silk_enc_err::kInput, SilkCodec_Encode(enc.state.get(), &enc.control, pcm.data(), 320, nullptr, &length));
    EXPECT_EQ(silk_enc_err::kInput, SilkCodec_Encode(enc.state.get(), &enc.control, pcm.data(), 320, out, nullptr));
    EXPECT_EQ(silk_enc_err::kInput, SilkCodec_InitEncoder(nullptr, &enc.control));
    EXPECT_EQ(silk_enc_err::kInput, SilkCodec_QueryEncoder(enc.state.get(), nullptr));
}

TEST(SilkEncoderControl, InternalRateFollowsBitRateApiRateAndMaximum) {
    struct Row {
        int api, maxRate, bitrate, khz;
    };
    // The bitrate picks a rate (8,000 gives 8 kHz, 12,000 gives 12, 20,000 gives 16, 30,000 gives
    // 24), and the API rate and the maximum cap it: 20,000 bit/s at an API rate of 12,000 Hz ends
    // at 12, not 16.
    const Row rows[] = {{48000, 24000, 20000, 16}, {12000, 24000, 20000, 12}, {48000, 24000, 30000, 24},
                        {48000, 24000, 12000, 12}, {48000, 24000, 8000, 8},   {48000, 12000, 30000, 12},
                        {8000, 24000, 40000, 8},   {44100, 16000, 40000, 16}};
    for (const Row& r : rows) {
        Encoder enc(r.api, r.maxRate, 20, r.bitrate, 1);
        // Half a packet, 10 ms, is enough: the rate is set on the first call, before a payload
        // comes out.
        const std::vector<int16_t> pcm(static_cast<size_t>(r.api / 100), 0);
        std::vector<uint8_t> packet;
        ASSERT_EQ(0, enc.Encode(pcm.data(), r.api / 100, &packet));
        EXPECT_EQ(enc.state->sampleRateKhz, r.khz) << r.api << " " << r.maxRate << " " << r.bitrate;
    }
}

TEST(SilkEncoderControl, QueryReportsTheSettingsInUse) {
    Encoder enc(32000, 24000, 40, 30000, 2);
    enc.control.packetLossPercent = 7;
    enc.control.inBandFec = 1;
    enc.control.dtx = 1;
    const std::vector<int16_t> pcm(320, 0);
    std::vector<uint8_t> packet;
    ASSERT_EQ(0, enc.Encode(pcm.data(), 320, &packet));
    // Zeroed so that the values checked below must come from the query. The packet size is
    // reported in samples at the API rate: 40 ms x 32 = 1,280.
    SilkEncoderControl q{};
    ASSERT_EQ(0, SilkCodec_QueryEncoder(enc.state.get(), &q));
    EXPECT_EQ(q.apiSampleRate, 32000);
    EXPECT_EQ(q.maxInternalRate, 24000);
    EXPECT_EQ(q.packetSize, 1280);
    EXPECT_EQ(q.bitRate, 30000);
    EXPECT_EQ(q.packetLossPercent, 7);
    EXPECT_EQ(q.complexity, 2);
    EXPECT_EQ(q.inBandFec, 1);
    EXPECT_EQ(q.dtx, 1);
    int32_t size = 0;
    EXPECT_EQ(0, SilkCodec_GetEncoderSize(&size));
    EXPECT_EQ(size, static_cast<int32_t>(sizeof(SilkEncoderState)));
}

}  // namespace
