// The shared sound's path: NTP conversions against the formulas in Python,
// RTP payload bounds, sender-report intake over hostile compounds, the
// pulling rules on the injected clock with a recording engine (playout times,
// sync after 5,000 ms, pacing modes from silence and sound), the bounded
// queue, and the real engine on its dummy device handing PCM to the host.
#include "as/vantor/asproxy/media/playout_pacing.h"
#include "as/vantor/asproxy/proxy/asproxy_audio_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "compat/clock/clock.h"
#include "tests/support/python.h"

namespace {

using bytes = std::vector<uint8_t>;

// High byte first, the network order RTP and RTCP fields use: 0x1234 is appended as 0x12, 0x34.
// put32 builds on this, so its high half goes out first too.
void put16(bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(bytes& b, uint32_t v) {
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}

// A sender report as RFC 3550 lays it out, with `blocks` report blocks and
// `pad` padding bytes (the last holding the count).
bytes sender_report(uint64_t ntp, uint32_t rtp, int blocks = 0, uint8_t pad = 0) {
    bytes b;
    // 0x80 is version 2 in the top two bits, 0x20 the padding flag, and the block count sits in
    // the low five bits, so `blocks` has to stay below 32 or it would spill into the flags.
    b.push_back(uint8_t(0x80 | (pad ? 0x20 : 0) | blocks));
    b.push_back(200);
    // 28 bytes are the 8-byte header plus 20 bytes of sender information; a report block adds 24.
    // With two blocks and no padding this is 76.
    const size_t size = 28 + 24 * size_t(blocks) + pad;
    // The length field counts 32-bit words less one: 28 bytes give 6, 76 give 18. `pad` must be a
    // multiple of four, otherwise the division drops the remainder and the declared length falls
    // short.
    put16(b, uint16_t(size / 4 - 1));
    put32(b, 17185);
    // The NTP time is 32.32 fixed point: whole seconds in the high word, the fraction in the low
    // one.
    put32(b, uint32_t(ntp >> 32));
    put32(b, uint32_t(ntp));
    put32(b, rtp);
    put32(b, 10);
    put32(b, 1000);
    for (int i = 0; i < blocks * 24; ++i) b.push_back(uint8_t(i));
    // Starts at 1 because the count byte pushed afterwards is itself part of the padding; pad = 4
    // gives 0, 0, 0, 4.
    for (int i = 1; i < pad; ++i) b.push_back(0);
    if (pad) b.push_back(pad);
    return b;
}

// A fixed 12-byte header with no CSRC entries, extension or padding, then the payload. Callers
// that pass a literal length count on this: a one-byte payload makes 13 bytes, a two-byte one 14.
bytes rtp_packet(uint16_t seq, uint32_t stamp, uint8_t pt, const bytes& payload) {
    bytes b = {0x80, pt};
    put16(b, seq);
    put32(b, stamp);
    put32(b, 17185);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

struct inserted {
    uint16_t seq;
    uint64_t time;
    int pt;
    bytes payload;
};

// Records what the path asks of the engine; the level and playout position
// are the test's to set.
class recording_engine final : public simpleWren::ISimpleWrenPlayback {
public:
    int Init(simpleWren::IDataSink*, bool dummy, bool) override {
        used_dummy = dummy;
        return 0;
    }
    int Terminate() override { return 0; }
    int InsertPacket(uint16_t, int32_t, int, const uint8_t*, uint32_t, uint16_t) override { return 0; }
    // The payload is copied into the record, so the tests can look at it after the caller's buffer
    // is gone.
    int InsertPacketEx(uint16_t seq, uint64_t time, int pt, const uint8_t* data, uint32_t length, uint16_t) override {
        packets.push_back({seq, time, pt, bytes(data, data + length)});
        return 0;
    }
    int GetPlayoutPosition32(int32_t*) override { return -1; }
    int GetPlayoutPosition(uint64_t* out) override {
        // A negative position stands for a failing query; `out` is then left untouched.
        if (position < 0) return -1;
        *out = static_cast<uint64_t>(position);
        return 0;
    }
    int GetOutputLevel(int32_t* out) override {
        *out = level;
        return 0;
    }
    int RegisterCodec(const simpleWren::CodecDescriptor*) override { return 0; }
    int RemoveCodec(const simpleWren::CodecDescriptor*) override { return 0; }
    int SetOutputDevice(int index) override {
        device = index;
        return 0;
    }
    int StartPlaying() override {
        playing = true;
        return 0;
    }
    int StopPlaying() override {
        playing = false;
        return 0;
    }
    int SetCodecFormat(int, int, int) override { return 0; }
    int ResetBuffer(bool) override { return 0; }
    int SetVolume(uint32_t) override { return 0; }
    int GetVolume(uint32_t*) override { return 0; }
    int ConvertSamples(const void*, int, int16_t*, int, int, int) override { return 0; }
    int SetLastSequenceNumber(uint16_t) override { return 0; }
    // Payload type 113 counts 48 samples to the millisecond, the other types 16, so 48,000 samples
    // of type 113 add 1,000 ms. The division is signed: a negative sample count gives a time
    // before `base`.
    int PacketTimeToMs(uint64_t base, int samples, int pt, uint64_t* out) override {
        *out = base + static_cast<uint64_t>(static_cast<int64_t>(samples) / (pt == 113 ? 48 : 16));
        return 0;
    }
    int SetDelayBounds(int lo, int hi) override {
        min_ms = lo;
        max_ms = hi;
        return 0;
    }
    int SetCodecMode(int m) override {
        mode = m;
        return 0;
    }

    bool used_dummy = false, playing = false;
    // -99 marks that SetOutputDevice has not been called, which no index used by the tests can be
    // mistaken for.
    int device = -99, min_ms = 0, max_ms = 0, mode = 0;
    int32_t level = 0;
    int64_t position = 0;
    std::vector<inserted> packets;
};

// Keeps the whole sequence of calls rather than the last value, so a test can tell a mode
// announced once from one repeated at successive pulls.
class recording_clock_sink : public asproxy_audio_clock_sink {
public:
    void SetPacingMode(int mode) override { modes.push_back(mode); }
    void SetTimeReference(uint64_t ntp) override { references.push_back(ntp); }
    std::vector<int> modes;
    std::vector<uint64_t> references;
};

class AudioPath : public ::testing::Test {
protected:
    // The engine is a member of the fixture, so the callback that gives it back does nothing. The
    // path is declared last: it is built after the clock, engine and counter it uses, and
    // destroyed before them.
    AudioPath()
        : path_([this](uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t) { ++pcm_blocks_; },
                [this] { return &engine_; }, [](simpleWren::ISimpleWrenPlayback*) {}) {}
    compat::manual_clock clock_{500'000};
    compat::scoped_clock_source guard_{clock_};
    recording_engine engine_;
    recording_clock_sink sink_;
    int pcm_blocks_ = 0;
    asproxy_audio_path path_;
};

TEST(AudioTimes, NtpConversionsFollowTheFormulas) {
    EXPECT_EQ(Orrery::NtpToMs(uint64_t{1} << 32), 1000u);  // 1024 - 8 - 16
    EXPECT_EQ(asproxy_ms_to_ntp(1000), uint64_t{1} << 32);    // 1000 * 4294967 + 296
    // The largest value is 2^52 - 1, which a double still holds exactly, so the product with 0.296
    // starts from the same number in both languages. For the last two values the product with
    // 4294967 exceeds 64 bits; the script's modulo reproduces the wrap-around of uint64_t.
    const std::vector<uint64_t> values = {0, 1, 999, 1001, 123456789, 0xFFFFFFFFull, 86400000ull * 365,
                                          0x123456789ABCull, 0xFFFFFFFFFFFFFull};
    std::ostringstream args;
    for (uint64_t v : values) args << v << ' ';
    const auto r = test_support::run_python(
        "import sys\n"
        "for v in map(int, sys.argv[1].split()):\n"
        "    print((v >> 22) - (v >> 29) - (v >> 28), (v * 4294967 + int(v * 0.296)) % (1 << 64))\n",
        {args.str()});
    ASSERT_EQ(r.status, 0);
    // The script prints one pair per value in the order given, so reading the pairs in a second
    // walk over `values` keeps them matched.
    std::istringstream in(r.out);
    for (uint64_t v : values) {
        uint64_t ms = 0, ntp = 0;
        in >> ms >> ntp;
        EXPECT_EQ(Orrery::NtpToMs(v), ms) << v;
        EXPECT_EQ(asproxy_ms_to_ntp(v), ntp) << v;
    }
}

TEST(AudioTimes, RtpPayloadBounds) {
    struct row {
        bytes packet;
        bool ok;
        size_t offset, length;
    };
    // The low four bits of 0x82 announce two CSRC entries: 12 + 2 * 4 = 20, leaving the two bytes
    // 9, 9.
    bytes csrc = {0x82, 113, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 1, 1, 1, 2, 2, 2, 2, 9, 9};
    // 0x90 sets the extension flag. The extension has a 4-byte header and declares one word, so
    // the payload starts at 12 + 4 + 4 = 20.
    bytes ext = {0x90, 113, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 0x10, 7, 0, 0, 5, 6, 7};
    // 0xA0 sets the padding flag and the last byte is the count, itself included: 16 - 12 - 2
    // leaves two payload bytes.
    bytes padded = {0xA0, 113, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5, 6, 0, 2};
    // Nine bytes of padding are claimed where four follow the header.
    bytes pad_past = {0xA0, 113, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5, 6, 0, 9};
    // Nine extension words need 36 bytes; one is there.
    bytes ext_past = {0x90, 113, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 9, 1};
    // Fifteen CSRC entries need 60 bytes; four are there.
    bytes cc_past = {0x8F, 113, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 2, 3, 4};
    const row rows[] = {
        {rtp_packet(1, 2, 113, {1, 2, 3}), true, 12, 3},
        {csrc, true, 20, 2},
        {ext, true, 20, 3},
        {padded, true, 12, 2},
        {pad_past, false, 0, 0},
        {ext_past, false, 0, 0},
        {cc_past, false, 0, 0},
        {bytes(11, 0x80), false, 0, 0},
    };
    for (const row& r : rows) {
        size_t offset = 0, length = 0;
        EXPECT_EQ(asproxy_rtp_payload(r.packet.data(), r.packet.size(), offset, length), r.ok);
        // For a refused packet the offset and length carry no expectation.
        if (!r.ok) continue;
        EXPECT_EQ(offset, r.offset);
        EXPECT_EQ(length, r.length);
    }
}

TEST_F(AudioPath, StartsTheEngineAsTheHostWantsAndStopsIt) {
    // The first argument chooses local playback; false puts the engine on its dummy device and
    // sends the PCM to the host. The second says whether a device was chosen, the third is its
    // index.
    ASSERT_TRUE(path_.start(false, true, 4));
    EXPECT_TRUE(engine_.used_dummy);
    EXPECT_EQ(engine_.mode, 1);
    EXPECT_EQ(engine_.min_ms, 300);
    EXPECT_EQ(engine_.max_ms, 1000);
    EXPECT_EQ(engine_.device, 4);
    EXPECT_TRUE(engine_.playing);
    const int16_t pcm[4] = {1, 2, 3, 4};
    path_.OnPlayoutPcm(16000, 1, 16, pcm, 8);
    EXPECT_EQ(pcm_blocks_, 1);
    // The packet is still waiting when stop() comes, so the empty queue checked below shows that
    // stopping discards it. The temporary vector lives until the end of the full call.
    path_.queue_packet(rtp_packet(1, 1, 112, {1}).data(), 13);
    path_.stop();
    EXPECT_FALSE(engine_.playing);
    EXPECT_EQ(path_.queued(), 0u);
    // Without an engine, packets and reports are dropped.
    path_.queue_packet(rtp_packet(1, 1, 112, {1}).data(), 13);
    EXPECT_EQ(path_.queued(), 0u);

    asproxy_audio_path local([this](uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t) { ++pcm_blocks_; },
                             [this] { return &engine_; }, [](simpleWren::ISimpleWrenPlayback*) {});
    // Puts the marker back, since the first start left 4 here; otherwise a missing device call
    // could not be told from a repeated one.
    engine_.device = -99;
    ASSERT_TRUE(local.start(true, false, 4));
    EXPECT_FALSE(engine_.used_dummy);
    EXPECT_EQ(engine_.device, -99);  // no choice made: the engine's default
    local.OnPlayoutPcm(16000, 1, 16, pcm, 8);
    EXPECT_EQ(pcm_blocks_, 1);  // played locally: nothing for the host
}

TEST_F(AudioPath, SenderReportIntakeTakesOnlyWellFormedReports) {
    ASSERT_TRUE(path_.start(true, false, 0));
    path_.set_clock_sink(&sink_);
    // Queues one packet and pulls at once, so the last packet the engine recorded is this one and
    // its time shows which report the path currently maps stamps with.
    auto playout_of_next = [&](uint32_t stamp) {
        path_.queue_packet(rtp_packet(7, stamp, 113, {1, 2}).data(), 14);
        path_.PullPackets();
        return engine_.packets.back().time;
    };
    EXPECT_EQ(playout_of_next(48000), 0u);  // before any report: time 0

    const uint64_t one_second = uint64_t{1} << 32;
    struct row {
        const char* what;
        bytes compound;
        bool taken;
    };
    // The malformed reports below all carry 3 seconds, a time no accepted report has, so taking
    // one by mistake would change the playout time.
    bytes two_blocks = sender_report(2 * one_second, 1000, 2);
    bytes cut = sender_report(3 * one_second, 1000);
    // The header still declares 28 bytes.
    cut.resize(20);
    bytes wrong_version = sender_report(3 * one_second, 1000);
    wrong_version[0] = 0x40;
    bytes receiver_report = sender_report(3 * one_second, 1000);
    receiver_report[1] = 201;
    bytes bad_pad = sender_report(3 * one_second, 1000, 0, 4);
    bad_pad.back() = 5;  // low bits set
    // 200 is a multiple of four, so this one passes the low-bit rule and has to fail on the
    // packet's 32 bytes.
    bytes pad_too_long = sender_report(3 * one_second, 1000, 0, 4);
    pad_too_long.back() = 200;
    bytes extra_words = sender_report(3 * one_second, 1000);
    extra_words[3] += 1;  // declares 4 more bytes than it has
    bytes wrong_count = sender_report(3 * one_second, 1000);
    wrong_count[0] |= 1;  // one block declared, none there
    const row rows[] = {
        {"plain", sender_report(one_second, 1000), true},
        {"two blocks", two_blocks, true},
        {"padded by 4", sender_report(4 * one_second, 1000, 0, 4), true},
        {"cut", cut, false},
        {"version 1", wrong_version, false},
        {"receiver report", receiver_report, false},
        {"padding with low bits", bad_pad, false},
        {"padding past the packet", pad_too_long, false},
        {"length past the end", extra_words, false},
        {"block count without blocks", wrong_count, false},
    };
    // Changes only on accepted rows; after a refused one the earlier mapping must still hold. The
    // refused rows follow the 4-second report, so they all expect 4,000 + 1,000 ms.
    uint64_t expected = 0;
    for (const row& r : rows) {
        path_.sender_reports(r.compound.data(), r.compound.size());
        if (r.taken) expected = ((uint64_t(r.compound[8]) << 24 | uint64_t(r.compound[9]) << 16 |
                                  uint64_t(r.compound[10]) << 8 | r.compound[11]) * 1000);
        // A packet 48,000 samples after the report's stamp: one second of opus later.
        EXPECT_EQ(playout_of_next(1000 + 48000), expected + 1000) << r.what;
    }
    // A compound: a receiver report, then a sender report; the walk finds it.
    bytes compound = receiver_report;
    const bytes later = sender_report(9 * one_second, 5000);
    compound.insert(compound.end(), later.begin(), later.end());
    compound.push_back(0x80);  // a tail of three bytes or fewer ends the walk
    path_.sender_reports(compound.data(), compound.size());
    // The stamp equals the one in the second report, so the result is that report's 9 seconds with
    // nothing added.
    EXPECT_EQ(playout_of_next(5000), 9000u);
    // Every byte string, cut anywhere, is read within bounds.
    for (size_t n = 0; n <= compound.size(); ++n) path_.sender_reports(compound.data(), n);
}

TEST_F(AudioPath, ClockFeedingStartsFiveSecondsAfterTheFirstReportThenTracksSound) {
    ASSERT_TRUE(path_.start(false, false, 0));
    path_.set_clock_sink(&sink_);
    const bytes sr = sender_report(uint64_t{100} << 32, 0);
    path_.sender_reports(sr.data(), sr.size());
    engine_.position = 1000;
    engine_.level = 0;
    // Ten steps of 500 ms land exactly on 5,000, which shows the limit is exclusive; the single
    // millisecond added afterwards crosses it.
    for (int i = 0; i < 10; ++i) {
        clock_.advance_ms(500);  // 5,000 ms after the report: not yet
        EXPECT_EQ(path_.PullPackets(), -1);
    }
    EXPECT_TRUE(sink_.modes.empty());
    EXPECT_TRUE(sink_.references.empty());
    clock_.advance_ms(1);
    path_.queue_packet(rtp_packet(9, 0, 113, {1}).data(), 13);  // a pull with a packet makes it sync
    path_.PullPackets();
    ASSERT_TRUE(path_.sync_ready());
    EXPECT_EQ(sink_.modes, std::vector<int>{1});  // the default mode, said once
    ASSERT_EQ(sink_.references.size(), 1u);
    // The reference follows the engine's playout position of 1,000 ms, not the 100 seconds in the
    // sender report.
    EXPECT_EQ(sink_.references[0], uint64_t{1} << 32);  // 1,000 ms

    // Sound: six steps, each at a pull more than 300 ms after the last, give mode 0.
    engine_.level = 500;
    for (int step = 0; step < 3; ++step) {
        clock_.advance_ms(301);
        path_.PullPackets();
    }
    // The counter started at 3; after three steps it is 6, more than 5: mode 0.
    EXPECT_EQ(sink_.modes, (std::vector<int>{1, 0}));
    EXPECT_FALSE(path_.audio_absent());

    // Silence over 3,000 ms: mode 1.
    engine_.level = 0;
    // One pull is enough to declare silence once the gap passes 3,000 ms, and it also takes the
    // counter back to 0.
    clock_.advance_ms(3001);
    path_.PullPackets();
    EXPECT_EQ(sink_.modes.back(), 1);
    EXPECT_TRUE(path_.audio_absent());
    // From a silent start (counter 0), six steps are needed.
    engine_.level = 500;
    // These steps bring the counter to 5, which is not yet more than 5; the sixth, after the loop,
    // switches the mode.
    for (int step = 0; step < 5; ++step) {
        clock_.advance_ms(301);
        path_.PullPackets();
        EXPECT_TRUE(path_.audio_absent()) << step;
    }
    clock_.advance_ms(301);
    path_.PullPackets();
    EXPECT_FALSE(path_.audio_absent());
    EXPECT_EQ(sink_.modes.back(), 0);
    // A failing position query skips the clock feed.
    const size_t fed = sink_.references.size();
    engine_.position = -1;
    path_.PullPackets();
    EXPECT_EQ(sink_.references.size(), fed);
}

TEST_F(AudioPath, QueueIsBoundedAndMalformedPacketsAreSkipped) {
    ASSERT_TRUE(path_.start(true, false, 0));
    // Twenty packets more than the queue holds: 0 to 19 are pushed out and the oldest left is 20.
    for (uint32_t i = 0; i < asproxy_audio_queue_limit + 20; ++i) {
        const bytes p = rtp_packet(static_cast<uint16_t>(i), i, 112, {1});
        path_.queue_packet(p.data(), p.size());
    }
    EXPECT_EQ(path_.queued(), asproxy_audio_queue_limit);
    // Claims 99 bytes of padding with four bytes after the header. Queueing does not reject it; it
    // is dropped when pulled.
    const bytes broken = {0xA0, 112, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5, 6, 0, 99};
    path_.queue_packet(broken.data(), broken.size());
    path_.PullPackets();
    // The broken packet took a place (pushing one more of the oldest out) and was skipped.
    ASSERT_EQ(engine_.packets.size(), asproxy_audio_queue_limit - 1);
    // Packet 20 made room for the broken one, so the engine gets 21 up to the limit + 19, one
    // fewer than the limit.
    EXPECT_EQ(engine_.packets.front().seq, 21);
    EXPECT_EQ(engine_.packets.back().seq, asproxy_audio_queue_limit + 19);
    EXPECT_EQ(path_.queued(), 0u);
}

TEST(AudioPathEngine, DummyDeviceHandsPcmToTheHost) {
    // Atomic because the engine may deliver PCM from a thread of its own while the test polls.
    // They are declared before the path, so they outlive it.
    std::atomic<int> blocks{0};
    std::atomic<uint32_t> rate{0}, bits{0};
    // The rate and bits are stored before the count goes up, so whoever sees a block counted also
    // sees its format.
    asproxy_audio_path path([&](uint32_t r, uint32_t, uint32_t b, const uint8_t*, uint32_t n) {
        if (n == 0) return;
        rate = r;
        bits = b;
        ++blocks;
    });
    ASSERT_TRUE(path.start(false, false, 0));
    // Waits up to 200 * 20 ms = 4 seconds but leaves as soon as three blocks have come, so the
    // usual run is short.
    for (int i = 0; i < 200 && blocks.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    path.stop();
    EXPECT_GE(blocks.load(), 3);
    EXPECT_EQ(bits.load(), 16u);
    EXPECT_GT(rate.load(), 0u);
}

}  // namespace
