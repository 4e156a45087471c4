#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "as/vantor/server/crypto/aes.h"
#include "as/vantor/server/fairplay/fp_standin.h"
#include "as/vantor/server/intake/air_audio_intake.h"
#include "as/vantor/server/intake/air_mirror_intake.h"
#include "tests/as/vantor/server/receiver/receiver_test_support.h"
#include "tests/as/vantor/server/receiver/recording_pipeline_support.h"
#include "tests/support/hex.h"

namespace {

using receiver_test::bytes;
using receiver_test::oracle_words;
using receiver_test::random_bytes;
using test_support::from_hex;
using test_support::to_hex;

struct mirror_case {
    bytes stream;                    // all packets back to back
    std::vector<std::string> units;  // expected access units (hex)
    std::vector<int64_t> times;
};

mirror_case oracle_mirror(const bytes& key, const bytes& iv, int frames) {
    const auto w =
        oracle_words("fp_standin_oracle.py", {"mirror", to_hex(key), to_hex(iv), "4", std::to_string(frames)});
    mirror_case c;
    std::string config;
    for (size_t i = 0; i + 2 < w.size(); i += 3) {
        const bytes packet = from_hex(w[i]);
        c.stream.insert(c.stream.end(), packet.begin(), packet.end());
        if (i == 0) {
            config = w[i + 1];  // the parameter sets open the first access unit
            continue;
        }
        c.units.push_back(config + w[i + 1]);
        config.clear();
        c.times.push_back(std::stoll(w[i + 2]));
    }
    return c;
}

class MirrorIntake : public ::testing::Test {
protected:
    void SetUp() override {
        key = random_bytes(16);
        iv = random_bytes(16);
        ASSERT_TRUE(intake.init());
        ASSERT_TRUE(schedule.init(key.data(), 16));
    }
    int feed(const uint8_t* p, size_t n) {
        return intake.on_data(p, n, fp, context.get(), &schedule, iv.data(), &pipeline);
    }

    const fp_component& fp = fp_standin_component();
    fp_context_ptr context{fp};
    bytes key, iv;
    aes_schedule schedule;
    air_mirror_intake intake;
    recording_pipeline pipeline;
};

TEST_F(MirrorIntake, AccessUnitsArriveWholeWhateverTheDeliverySizes) {
    const auto c = oracle_mirror(key, iv, 12);
    // Deliveries of 1 to 301 bytes; a header of payload size 0 (skipped
    // without reaching the component) before and after the stream.
    const bytes empty_header(128, 0);
    bytes stream = empty_header;
    stream.insert(stream.end(), c.stream.begin(), c.stream.end());
    stream.insert(stream.end(), empty_header.begin(), empty_header.end());
    size_t pos = 0, step = 1;
    while (pos < stream.size()) {
        const size_t n = std::min(step, stream.size() - pos);
        ASSERT_EQ(feed(stream.data() + pos, n), 0);
        pos += n;
        step = step * 7 % 301 + 1;
    }
    const auto packets = pipeline.packets();
    ASSERT_EQ(packets.size(), c.units.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].type, liveplay_h264_mirror);
        EXPECT_EQ(to_hex(packets[i].payload.data(), packets[i].payload.size()), c.units[i]) << i;
        EXPECT_EQ(packets[i].time, c.times[i]) << i;
    }
}

TEST_F(MirrorIntake, OversizeAndOverflowRestartTheStream) {
    bytes header(128, 0);
    const uint32_t too_big = 1048577;
    std::memcpy(header.data(), &too_big, 4);
    EXPECT_EQ(feed(header.data(), header.size()), air_mirror_intake::packet_error);
    // A payload of exactly 1 MiB is waited for, not refused.
    const uint32_t largest = 1048576;
    std::memcpy(header.data(), &largest, 4);
    EXPECT_EQ(feed(header.data(), header.size()), 0);
    // More than the accumulator holds: the new bytes are dropped, the stream restarts.
    const bytes lots(air_mirror_intake::accumulator_size, 0x11);
    EXPECT_EQ(feed(lots.data(), lots.size()), air_mirror_intake::overflow);
    // After the restart a fresh stream is taken from its first header.
    const auto c = oracle_mirror(key, iv, 2);
    EXPECT_EQ(feed(c.stream.data(), c.stream.size()), 0);
    ASSERT_EQ(pipeline.packets().size(), 2u);
    EXPECT_EQ(to_hex(pipeline.packets()[1].payload.data(), pipeline.packets()[1].payload.size()), c.units[1]);
}

TEST_F(MirrorIntake, APacketThatFailsDropsTheBufferedStream) {
    bytes packet(128 + 7, 0);
    packet[0] = 7;  // payload 7: a video unit whose length runs past the payload
    bytes clear = {0, 0, 0, 50, 1, 2, 3};
    aes_ctr enc;
    ASSERT_TRUE(enc.init(key.data(), 16, iv.data()));
    ASSERT_TRUE(enc.process(clear.data(), clear.data(), clear.size()));
    std::memcpy(packet.data() + 128, clear.data(), clear.size());
    EXPECT_EQ(feed(packet.data(), packet.size()), air_mirror_intake::packet_error);
    EXPECT_TRUE(pipeline.packets().empty());
}

class AudioIntake : public ::testing::Test {
protected:
    void SetUp() override {
        key = random_bytes(16);
        iv = random_bytes(16);
        ASSERT_TRUE(cipher.init(key.data(), 16, false));
        k.cipher = &cipher;
        k.iv = iv.data();
        k.ready = true;
        intake.clock().set_rate(44100);
    }
    static bytes rtp(uint8_t type, uint16_t seq, uint32_t time, const bytes& payload) {
        // Sized once and filled in place (g++ 12 at -O3 warns falsely on
        // inserting behind an initializer list).
        bytes p(12 + payload.size(), 0);
        p[0] = 0x80;
        p[1] = type;
        for (int i = 0; i < 2; ++i) p[2 + i] = uint8_t(seq >> (8 - 8 * i));
        for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(time >> (24 - 8 * i));
        std::copy(payload.begin(), payload.end(), p.begin() + 12);
        return p;
    }
    // A sync packet: RTP time, wall clock ms since 1970, applies from.
    static bytes sync(uint32_t rtp_time, uint64_t wall_ms, uint32_t from) {
        const uint64_t seconds = wall_ms / 1000 + 2208988800ULL;
        const uint64_t fraction = (wall_ms % 1000) * (uint64_t(1) << 32) / 1000;
        bytes p = {0x90, 0xD4, 0, 7};
        for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(rtp_time >> s));
        for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(seconds >> s));
        for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(fraction >> s));
        for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(from >> s));
        return p;
    }
    int in(const bytes& p, uint8_t codec = 1) { return intake.on_packet(p.data(), p.size(), codec, k, &pipeline); }

    bytes key, iv;
    aes_cbc cipher;
    air_audio_intake::keys k;
    air_audio_intake intake;
    recording_pipeline pipeline;
};

TEST_F(AudioIntake, PayloadsAreDecryptedWholeBlocksAndTheTailCopied) {
    for (size_t size : {1, 16, 17, 352, 2048, 3000}) {
        const bytes payload = random_bytes(size);
        ASSERT_EQ(in(rtp(96, 9, 1000, payload)), 0);
        const auto expected = oracle_words("air_sender_oracle.py", {"cbc", to_hex(key), to_hex(iv), to_hex(payload)});
        const auto got = pipeline.packets().back();
        EXPECT_EQ(to_hex(got.payload.data(), got.payload.size()), expected.at(0)) << size;
        EXPECT_EQ(got.type, liveplay_alac);
        EXPECT_EQ(got.sequence, 9);
    }
}

TEST_F(AudioIntake, ShortDatagramsAndCodecsAreHandledBeforeAnyRead) {
    const struct {
        bytes packet;
        uint8_t codec;
        int result;
        bool pushed;
        int32_t type, width;
    } cases[] = {
        {bytes(11, 0x80), 1, 0, false, 0, 0},                     // shorter than an RTP header
        {rtp(96, 1, 1, {}), 1, -1, false, 0, 0},                  // no payload
        {rtp(96, 1, 1, random_bytes(20)), 100, -1, false, 0, 0},  // codec not configured
        {rtp(96, 1, 1, random_bytes(20)), 2, -1, false, 0, 0},    // AAC is dropped
        {rtp(96, 1, 1, random_bytes(20)), 3, 0, true, liveplay_aac_eld, 8},
        {rtp(96, 1, 1, random_bytes(20)), 0, 0, true, liveplay_pcm, 16},
        {rtp(97, 1, 1, random_bytes(20)), 1, 0, false, 0, 0},  // other payload type
    };
    for (const auto& c : cases) {
        const size_t before = pipeline.packets().size();
        EXPECT_EQ(in(c.packet, c.codec), c.result);
        ASSERT_EQ(pipeline.packets().size(), before + (c.pushed ? 1 : 0));
        if (c.pushed) {
            EXPECT_EQ(pipeline.packets().back().type, c.type);
            EXPECT_EQ(pipeline.packets().back().sample_width, c.width);
        }
    }
    // A sync packet shorter than 20 bytes sets no sync point.
    bytes short_sync = sync(1000, 5000, 1000);
    short_sync.pop_back();
    EXPECT_EQ(in(short_sync), 0);
    EXPECT_EQ(intake.clock().held(), 0);
}

TEST_F(AudioIntake, TimesFollowTheSyncPoints) {
    EXPECT_EQ(in(rtp(96, 1, 500, random_bytes(16))), 0);
    EXPECT_EQ(pipeline.packets().back().time, 0) << "no sync point yet";
    EXPECT_EQ(in(sync(1000, 5000, 1000)), 0);
    EXPECT_EQ(in(rtp(96, 2, 45100, random_bytes(16))), 0);
    EXPECT_EQ(pipeline.packets().back().time, 6000);
    // A second point takes over from its applies-from time on.
    EXPECT_EQ(in(sync(100000, 20000, 90000)), 0);
    EXPECT_EQ(in(rtp(96, 3, 89999, random_bytes(16))), 0);
    // Before the second point applies the first one still does: round(88999000 / 44100) = 2018.
    EXPECT_EQ(pipeline.packets().back().time, 7018);
    EXPECT_EQ(in(rtp(96, 4, 144100, random_bytes(16))), 0);
    EXPECT_EQ(pipeline.packets().back().time, 21000);
    // The product with 1000 is taken in 32 bits: 5,000,000 x 1000 wraps to 705,032,704.
    EXPECT_EQ(in(rtp(96, 5, 5100000, random_bytes(16))), 0);
    EXPECT_EQ(pipeline.packets().back().time, 20000 + 15987);
}

TEST_F(AudioIntake, WithoutARateThePacketKeepsTheTimeComputedLast) {
    EXPECT_EQ(in(sync(1000, 5000, 1000)), 0);
    EXPECT_EQ(in(rtp(96, 0xFFFF, 45100, random_bytes(16))), 0);
    EXPECT_EQ(pipeline.packets().back().time, 6000);
    // The tracker's sequence number is 16-bit signed; the sink reads it back as 16 bits.
    EXPECT_EQ(pipeline.packets().back().sequence, -1);
    EXPECT_EQ(intake.clock().current_rtp(), 45100u);
    intake.clock().set_rate(0);
    EXPECT_EQ(in(rtp(96, 7, 89200, random_bytes(16))), 0);
    EXPECT_EQ(pipeline.packets().back().time, 6000) << "no rate: the time of the packet before";
    EXPECT_EQ(pipeline.packets().back().sequence, 7);
    EXPECT_EQ(intake.clock().current_rtp(), 89200u);
    // With the rate back, the last computed time and RTP time carry on.
    intake.clock().set_rate(44100);
    EXPECT_EQ(in(rtp(96, 8, 89200, random_bytes(16))), 0);
    EXPECT_EQ(pipeline.packets().back().time, 7000);
}

}  // namespace
