// The jitter buffer's packet store: layout bounds, slot and memory overflow,
// the late-packet horizon, search order, extraction, SILK and Opus redundancy
// rebuilding and Opus frame splitting with real libopus packets.
#include "audio/jitter/jb_packet_buffer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/codec/silk_lbrr.h"
#include "audio/jitter/jb_errors.h"

namespace simpleWren {
namespace {

// Owns what a test needs: the memory block, the payload being inserted, the buffer laid out over
// that block and the quality counters. Members get their initial values before the constructor
// body runs, so the zeroed buffer and the -1 in init cannot overwrite what JbPacketBuffer_Init
// leaves.
struct Store {
    // The vector counts 32-bit words and rounds up, while Init is told the size in 16-bit words.
    // For 298 bytes that is 75 elements (300 bytes) and a stated size of 149 words, so the block
    // is not smaller than stated.
    explicit Store(int slots, int bytes) : memory((bytes + 3) / 4, 0) {
        init = JbPacketBuffer_Init(&buffer, slots, memory.data(), bytes / 2);
    }
    // Fills one shared vector with a single byte value and inserts it. The next call overwrites
    // that vector, so a test that reads an older packet back with its own fill byte also proves
    // that the store keeps a copy.
    int Insert(uint16_t seq, uint32_t ts, int pt, int length, uint8_t fill = 0x5A, int16_t redundancy = 0,
               int* flushed = nullptr) {
        payload.assign(static_cast<size_t>(length), fill);
        JbPacket p;
        p.sequence = seq;
        p.timestamp = ts;
        p.payloadType = pt;
        p.payload = payload.data();
        p.length = static_cast<int16_t>(length);
        p.redundancy = redundancy;
        int f = 0;
        const int r = JbPacketBuffer_Insert(&buffer, p, &f);
        if (flushed) *flushed = f;
        return r;
    }
    // Runs one search and returns the slot found, or -1 if there is none. With discard set the
    // search also removes late packets, so a call can change the buffer's counts as well as read
    // them.
    int Next(uint32_t reference, int discard, uint32_t* ts = nullptr) {
        int slot = -1, pt = -1;
        uint32_t t = 0;
        // An ASSERT would return without a value, which a function returning int cannot do. The
        // status is 0 even when no packet is found; the slot alone tells the two cases apart.
        EXPECT_EQ(JbPacketBuffer_FindNext(&buffer, &quality, reference, discard, &t, &slot, &pt), 0);
        if (ts) *ts = t;
        return slot;
    }
    std::vector<int32_t> memory;
    std::vector<uint8_t> payload;
    JbPacketBuffer buffer{};
    JbQualityStats quality{};
    int init = -1;
};

// The buffered samples count primary packets only, in and out by the same
// test: a redundant payload of an RTP redundancy packet (level 1, an ordinary
// insertion, not a rebuilt copy) neither adds to them nor, leaving as late or
// extracted, takes from them, so they return to 0 when the buffer empties.
TEST(JbPacketBuffer, BufferedSamplesCountPrimaryPacketsInAndOut) {
    Store s(10, 4000);
    ASSERT_EQ(s.init, 0);
    s.buffer.packetLength = 160;
    ASSERT_EQ(s.Insert(100, 16000, 96, 40, 0x11, 1), 0);  // redundant payload of packet 100
    ASSERT_EQ(s.Insert(101, 16160, 96, 40, 0x22, 0), 0);  // the primary of packet 101
    ASSERT_EQ(s.Insert(102, 16320, 96, 40, 0x33, 1), 0);  // redundant, later discarded as late
    EXPECT_EQ(JbPacketBuffer_GetSamples(&s.buffer), 160);
    uint8_t out[64];
    JbPacket p;
    // The reference equals packet 100's time stamp, so with an age of 0 it is not late even though
    // discarding is on. Taking it out must leave 160, since it never added to the count.
    ASSERT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, s.Next(16000, 1), out, sizeof(out), &p), 0);
    EXPECT_EQ(p.redundancy, 1);
    EXPECT_EQ(JbPacketBuffer_GetSamples(&s.buffer), 160);
    ASSERT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, s.Next(16160, 1), out, sizeof(out), &p), 0);
    EXPECT_EQ(p.redundancy, 0);
    EXPECT_EQ(JbPacketBuffer_GetSamples(&s.buffer), 0);
    // 16480 - 16320 puts the packet 160 samples behind the reference, inside the range that is
    // thrown away, so the search itself empties the buffer.
    EXPECT_EQ(s.Next(16480, 1), -1);  // 102 leaves as late
    EXPECT_EQ(s.buffer.packets, 0);
    EXPECT_EQ(s.buffer.primaryPackets, 0);
    EXPECT_EQ(JbPacketBuffer_GetSamples(&s.buffer), 0);
}

TEST(JbPacketBuffer, InitRefusesBadSizes) {
    struct Case {
        int slots, bytes, result;
    };
    // Each slot costs 20 bytes of arrays before any payload, so 100 slots use up 2000 bytes and
    // are refused, while 2002 bytes leave a single 16-bit word. The other pairs stand on either
    // side of a limit: 600 or 601 slots, 2 or 1 slots, 150 or 149 words in total.
    const Case cases[] = {
        {600, 415200, 0},
        {601, 415200, -kJbPacketBufferInitError},
        {1, 4000, -kJbPacketBufferInitError},
        {2, 300, 0},                             // 150 words
        {2, 298, -kJbPacketBufferInitError},     // 149 words
        {100, 2000, -kJbPacketBufferInitError},  // the slot arrays alone take 2000 bytes
        {100, 2002, 0},                          // one payload word left
    };
    for (const Case& c : cases) {
        Store s(c.slots, c.bytes);
        EXPECT_EQ(s.init, c.result) << c.slots << " slots, " << c.bytes << " bytes";
        if (c.result == 0) {
            EXPECT_EQ(s.buffer.payloadWords, (c.bytes - 20 * c.slots) / 2);
        }
    }
    // Stays zeroed, because its one Init call is refused. Search and extraction must then answer
    // with the not-initialised code instead of reading slot arrays that were never laid out.
    JbPacketBuffer b{};
    EXPECT_EQ(JbPacketBuffer_Init(&b, 10, nullptr, 1000), -kJbPacketBufferInitError);
    int slot = 0, pt = 0;
    uint32_t ts = 0;
    EXPECT_EQ(JbPacketBuffer_FindNext(&b, nullptr, 0, 1, &ts, &slot, &pt), -kJbPacketBufferNotInitialized);
    uint8_t out[8];
    JbPacket p;
    EXPECT_EQ(JbPacketBuffer_Extract(&b, nullptr, 0, out, 8, &p), -kJbPacketBufferNotInitialized);
}

TEST(JbPacketBuffer, ThirdPacketInTwoSlotsFlushesTheFirstTwo) {
    Store s(2, 4000);
    int flushed = -1;
    ASSERT_EQ(s.Insert(1, 160, 0, 160, 1, 0, &flushed), 0);
    EXPECT_EQ(flushed, 0);
    ASSERT_EQ(s.Insert(2, 320, 0, 160, 2, 0, &flushed), 0);
    EXPECT_EQ(flushed, 0);
    ASSERT_EQ(s.Insert(3, 480, 0, 160, 3, 0, &flushed), 0);
    // The flag says that a flush took place, and flushedPackets says how many packets it cost.
    // Insert still returns 0, because the new packet itself was stored in the emptied buffer.
    EXPECT_EQ(flushed, 1);
    EXPECT_EQ(s.buffer.packets, 1);
    EXPECT_EQ(s.buffer.flushedPackets, 2u);
    uint32_t ts = 0;
    const int slot = s.Next(0, 0, &ts);
    EXPECT_EQ(ts, 480u);
    uint8_t out[200];
    JbPacket p;
    ASSERT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, slot, out, sizeof out, &p), 0);
    EXPECT_EQ(p.sequence, 3);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(s.buffer.packets, 0);
}

TEST(JbPacketBuffer, PayloadRingWrapsAndFlushesWhenAStoredPayloadWouldBeOverwritten) {
    // 20 slots, 400 bytes of payload area.
    Store s(20, 20 * 20 + 400);
    ASSERT_EQ(s.init, 0);
    int flushed = 0;
    // The area holds 200 16-bit words, and an odd length is padded to a full word. Packets 1 and 2
    // take 76 + 75 = 151 words, so the 50 words of packet 3 would end at 201, one past the end.
    ASSERT_EQ(s.Insert(1, 0, 0, 151, 1, 0, &flushed), 0);   // 152 bytes
    ASSERT_EQ(s.Insert(2, 80, 0, 150, 2, 0, &flushed), 0);  // up to 302
    EXPECT_EQ(flushed, 0);
    // 100 more would pass the end: the write position returns to the start,
    // where the first payload still lies.
    ASSERT_EQ(s.Insert(3, 160, 0, 100, 3, 0, &flushed), 0);
    EXPECT_EQ(flushed, 1);
    EXPECT_EQ(s.buffer.packets, 1);
    // Once the first payloads have gone, wrapping reuses their room.
    Store t(20, 20 * 20 + 400);
    ASSERT_EQ(t.Insert(1, 0, 0, 150, 1), 0);
    ASSERT_EQ(t.Insert(2, 80, 0, 150, 2), 0);
    uint8_t out[400];
    JbPacket p;
    ASSERT_EQ(JbPacketBuffer_Extract(&t.buffer, nullptr, t.Next(0, 0), out, sizeof out, &p), 0);
    // Extracting packet 1 freed bytes 0 to 149, and packet 2 lies in 150 to 299. The 140 new bytes
    // do not fit in the 100 left at the end, so they go to the start and end at byte 139, short of
    // packet 2: no flush is needed.
    ASSERT_EQ(t.Insert(3, 160, 0, 140, 3, 0, &flushed), 0);
    EXPECT_EQ(flushed, 0);
    EXPECT_EQ(t.buffer.packets, 2);
    ASSERT_EQ(JbPacketBuffer_Extract(&t.buffer, nullptr, t.Next(0, 0), out, sizeof out, &p), 0);
    EXPECT_EQ(p.sequence, 2);
    EXPECT_EQ(out[149], 2);
    ASSERT_EQ(JbPacketBuffer_Extract(&t.buffer, nullptr, t.Next(0, 0), out, sizeof out, &p), 0);
    EXPECT_EQ(p.sequence, 3);
    EXPECT_EQ(out[139], 3);

    // Lengths the store cannot take fail cleanly.
    EXPECT_EQ(t.Insert(4, 0, 0, 0), -1);
    // 402 bytes are 201 words, one more than the whole area, so no flush could make room.
    EXPECT_EQ(t.Insert(4, 0, 0, 402), -1);
}

TEST(JbPacketBuffer, LateDiscardStopsAtThreeHundredThousandSamples) {
    struct Case {
        uint32_t age;  // samples behind the reference
        bool discarded;
    };
    // A packet is dropped when its age lies from 1 to 299999 samples. At age 0 it is due now, and
    // from 300000 on it is kept. With the reference at 1000000, an age of 299999 means the time
    // stamp 700001.
    const Case cases[] = {{1, true}, {299999, true}, {300000, false}, {300001, false}, {0, false}};
    for (const Case& c : cases) {
        Store s(10, 4000);
        const uint32_t reference = 1000000;
        ASSERT_EQ(s.Insert(7, reference - c.age, 0, 20), 0);
        const int slot = s.Next(reference, 1);
        EXPECT_EQ(slot < 0, c.discarded) << c.age;
        EXPECT_EQ(s.buffer.discardedLate, c.discarded ? 1u : 0u);
        EXPECT_EQ(s.buffer.primaryPackets, c.discarded ? 0 : 1);
    }
    // Without the discard flag nothing goes.
    Store s(10, 4000);
    ASSERT_EQ(s.Insert(7, 10, 0, 20), 0);
    EXPECT_GE(s.Next(100, 0), 0);
}

// A length of 0 is the answer for no copy found. Installed as the search, it keeps payload type
// 112 from adding rebuilt copies to the packets the test inserts itself.
void FindNoCopy(const uint8_t*, int, int, uint8_t*, int16_t* outLength) { *outLength = 0; }

// The search function is set globally, not per buffer, so it has to be taken back at the end of a
// test. Doing so in the destructor covers the early return of a failed ASSERT as well.
struct SearchGuard {
    explicit SearchGuard(SilkLbrrSearchFn fn) { SetSilkLbrrSearch(fn); }
    ~SearchGuard() { SetSilkLbrrSearch(nullptr); }
};

TEST(JbPacketBuffer, SearchPrefersTheEarliestTimestampThenThePrimary) {
    SearchGuard guard(&FindNoCopy);
    Store s(10, 4000);
    ASSERT_EQ(s.Insert(5, 800, 0, 20, 5), 0);
    ASSERT_EQ(s.Insert(4, 640, 112, 20, 4, 0), 0);     // packet 4
    ASSERT_EQ(s.Insert(4, 640, 112, 20, 0x44, 1), 0);  // and a redundant copy of it
    uint32_t ts = 0;
    const int slot = s.Next(0, 0, &ts);
    EXPECT_EQ(ts, 640u);
    EXPECT_EQ(s.buffer.redundancy[slot], 0);
    uint8_t out[32];
    JbPacket p;
    ASSERT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, slot, out, sizeof out, &p), 0);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(s.quality.extractedPackets, 1u);
    // Now the copy at 640 comes before packet 5 and counts as a redundant selection.
    const int copy = s.Next(0, 0, &ts);
    EXPECT_EQ(ts, 640u);
    EXPECT_EQ(s.buffer.redundantSelections, 1u);
    EXPECT_EQ(s.quality.redundantSelections, 1u);
    EXPECT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, copy, out, sizeof out, &p), 0);
    EXPECT_EQ(p.redundancy, 1);
    // Error cases of extraction.
    EXPECT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, copy, out, sizeof out, &p),
              -kJbPacketBufferNonexistingPacket);
    EXPECT_EQ(p.length, 0);
    EXPECT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, 10, out, sizeof out, &p), -1000);
    EXPECT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, -1, out, sizeof out, &p), -1000);
    const int last = s.Next(0, 0);
    EXPECT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, last, out, 10, &p), -1);  // 20 bytes do not fit 10
}

TEST(JbPacketBuffer, SequenceJumpsOfFourToTwentyNineAreCounted) {
    struct Case {
        uint16_t next;
        bool counted;
    };
    // Seen from 100 these are distances of 1, 3, 4, 29, 30 and -1. Those from 4 to 29 count as a
    // jump; 99 lies behind, which in unsigned 16-bit arithmetic is a distance of 65535.
    const Case cases[] = {{101, false}, {103, false}, {104, true}, {129, true}, {130, false}, {99, false}};
    for (const Case& c : cases) {
        Store s(10, 4000);
        ASSERT_EQ(s.Insert(100, 0, 0, 20), 0);
        uint8_t out[32];
        JbPacket p;
        ASSERT_EQ(JbPacketBuffer_Extract(&s.buffer, &s.quality, s.Next(0, 0), out, sizeof out, &p), 0);
        ASSERT_EQ(s.Insert(c.next, 160, 0, 20), 0);
        // Insert is not given the quality counters, so the jump can reach them only through this
        // search.
        s.Next(0, 0);
        EXPECT_EQ(s.buffer.sequenceJumps, c.counted ? 1u : 0u) << c.next;
        EXPECT_EQ(s.quality.sequenceJumps, s.buffer.sequenceJumps);
    }
}

// A SILK redundancy search that finds copies for both distances.
void FindBothCopies(const uint8_t* packet, int length, int distance, uint8_t* out, int16_t* outLength) {
    *outLength = static_cast<int16_t>(length / 2);
    std::memset(out, 0xC0 + distance, static_cast<size_t>(length / 2));
    (void)packet;
}

TEST(JbPacketBuffer, SilkRedundancyRebuildsMissingPredecessorsAndYieldsToTheRealPacket) {
    SearchGuard guard(&FindBothCopies);
    struct Case {
        int pt;
        uint32_t step;
    };
    // The rebuilt copies are placed by the time stamp step of their payload type. For type 112
    // with step 640, packet 50 at 100000 gives copies at 99360 (packet 49) and 98720 (packet 48).
    for (const Case c : {Case{110, 320}, Case{111, 160}, Case{112, 640}}) {
        Store s(20, 8000);
        ASSERT_EQ(s.Insert(50, 100000, c.pt, 40, 0x50), 0);
        // Nothing before 50: copies of 49 (level 1) and 48 (level 2) come first.
        EXPECT_EQ(s.buffer.packets, 3);
        EXPECT_EQ(s.buffer.primaryPackets, 1);
        uint32_t ts = 0;
        int slot = s.Next(0, 0, &ts);
        EXPECT_EQ(ts, 100000 - 2 * c.step);
        EXPECT_EQ(s.buffer.sequences[slot], 48);
        EXPECT_EQ(s.buffer.redundancy[slot], 2);
        EXPECT_EQ(s.buffer.lengths[slot], 20);

        // Packet 51 follows 50: no copy of 50 is wanted, one of 49 is already there.
        ASSERT_EQ(s.Insert(51, 100000 + c.step, c.pt, 40, 0x51), 0);
        EXPECT_EQ(s.buffer.packets, 4);

        // The real 49 arrives late: its level-1 copy goes, the level-2 copy of 48 stays.
        ASSERT_EQ(s.Insert(49, 100000 - c.step, c.pt, 40, 0x49), 0);
        int copies49 = 0, real49 = 0;
        for (int i = 0; i < s.buffer.slotCount; ++i) {
            // A payload type of -1 marks an empty slot, whose sequence number must not be counted.
            if (s.buffer.payloadTypes[i] == -1 || s.buffer.sequences[i] != 49) continue;
            (s.buffer.redundancy[i] == 0 ? real49 : copies49)++;
        }
        EXPECT_EQ(real49, 1);
        EXPECT_EQ(copies49, 0);
        EXPECT_EQ(s.buffer.primaryPackets, 3);
    }
    // Packets above the scratch size give no copies.
    Store big(20, 8000);
    // FindBothCopies is still installed and would report copies here too, so it is the packet's
    // size alone that leaves it without any.
    ASSERT_EQ(big.Insert(50, 1000, 112, 1100), 0);
    EXPECT_EQ(big.buffer.packets, 1);
}

struct OpusPackets {
    // 20-ms SILK-mode packets of a voiced test signal at 16 kHz, FEC on or off.
    static std::vector<std::vector<uint8_t>> Make(bool fec, int count) {
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
        EXPECT_EQ(err, OPUS_OK);
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(20000));
        opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
        // libopus adds redundancy only if in-band FEC is on and some loss is expected, so the two
        // settings go together.
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(fec ? 20 : 0));
        std::vector<std::vector<uint8_t>> packets;
        std::vector<int16_t> pcm(960);
        double phase = 0;
        for (int n = 0; n < count; ++n) {
            for (int i = 0; i < 960; ++i) {
                // A 150 Hz pulse train through a vowel-like resonance, amplitude varying.
                const double f0 = 150 + 30 * std::sin(n * 0.3);
                phase += 2 * M_PI * f0 / 48000;
                const double v = std::sin(phase) + 0.5 * std::sin(3 * phase) + 0.25 * std::sin(7 * phase);
                // The three sines sum to at most 1.75 and the amplitude factor to 1.0, so the peak
                // cannot pass 10500 and the cast cannot overflow.
                pcm[i] = static_cast<int16_t>(6000 * v * (0.6 + 0.4 * std::sin(n * 0.17)));
            }
            uint8_t out[1500];
            const int len = opus_encode(enc, pcm.data(), 960, out, sizeof out);
            EXPECT_GT(len, 0);
            packets.emplace_back(out, out + len);
        }
        opus_encoder_destroy(enc);
        return packets;
    }
};

TEST(JbPacketBuffer, OpusInbandRedundancyIsFoundOnlyWhenTheEncoderAddsIt) {
    for (bool fec : {true, false}) {
        const auto packets = OpusPackets::Make(fec, 30);
        int withCopy = 0;
        for (size_t i = 1; i < packets.size(); ++i) {
            // The top five bits of an Opus packet's first byte hold its configuration. Values of
            // 16 and above, which set 0x80, are CELT-only and have no SILK redundancy to find.
            ASSERT_EQ(packets[i][0] & 0x80, 0) << "not a SILK-mode packet";
            // A new store for each packet leaves its predecessor absent, so a copy is wanted
            // whenever one can be rebuilt.
            Store s(20, 8000);
            JbPacket p;
            p.sequence = static_cast<uint16_t>(1000 + i);
            p.timestamp = static_cast<uint32_t>(960 * (10 + i));
            p.payloadType = 113;
            p.payload = packets[i].data();
            p.length = static_cast<int16_t>(packets[i].size());
            int flushed = 0;
            ASSERT_EQ(JbPacketBuffer_Insert(&s.buffer, p, &flushed), 0);
            const bool found = JbPacketBuffer_HasOpusRedundancy(p.payload, p.length) == 1;
            EXPECT_EQ(s.buffer.packets, found ? 2 : 1);
            if (found) {
                uint32_t ts = 0;
                const int slot = s.Next(0, 0, &ts);
                EXPECT_EQ(ts, p.timestamp - 960);
                EXPECT_EQ(s.buffer.sequences[slot], static_cast<uint16_t>(p.sequence - 1));
                EXPECT_EQ(s.buffer.redundancy[slot], 1);
                ++withCopy;
            }
        }
        if (fec) {
            EXPECT_GT(withCopy, 20);
        } else {
            EXPECT_EQ(withCopy, 0);
        }
    }
}

TEST(JbPacketBuffer, EightyMillisecondOpusPacketsAreStoredFrameByFrame) {
    const auto packets = OpusPackets::Make(false, 4);
    std::unique_ptr<OpusRepacketizer, void (*)(OpusRepacketizer*)> rp(opus_repacketizer_create(),
                                                                      &opus_repacketizer_destroy);
    opus_repacketizer_init(rp.get());
    // The repacketizer keeps pointers to the data it is given, so packets must stay alive and
    // unchanged until opus_repacketizer_out has written the joined packet.
    for (const auto& p : packets)
        ASSERT_EQ(opus_repacketizer_cat(rp.get(), p.data(), static_cast<int>(p.size())), OPUS_OK);
    uint8_t whole[1500];
    const int wholeLength = opus_repacketizer_out(rp.get(), whole, sizeof whole);
    ASSERT_GT(wholeLength, 0);
    ASSERT_EQ(opus_packet_get_nb_frames(whole, wholeLength), 4);

    // The whole packet decoded by a fresh decoder.
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    std::vector<int16_t> reference(3840);
    ASSERT_EQ(opus_decode(dec, whole, wholeLength, reference.data(), 3840, 0), 3840);
    opus_decoder_destroy(dec);

    Store s(20, 8000);
    std::unique_ptr<OpusRepacketizer, void (*)(OpusRepacketizer*)> splitter(opus_repacketizer_create(),
                                                                            &opus_repacketizer_destroy);
    // The store borrows the repacketizer, and splitter keeps the ownership. Setting this pointer
    // is what turns frame splitting on.
    s.buffer.repacketizer = splitter.get();
    JbPacket p;
    p.sequence = 9;
    p.timestamp = 48000;
    p.payloadType = 113;
    p.payload = whole;
    p.length = static_cast<int16_t>(wholeLength);
    int flushed = 0;
    ASSERT_EQ(JbPacketBuffer_Insert(&s.buffer, p, &flushed), 0);
    EXPECT_EQ(s.buffer.packets, 4);
    EXPECT_EQ(s.buffer.opusSplits, 1u);

    // Opus decoding depends on the frames before, so the pieces also start from a fresh decoder;
    // with leftover state they could not equal the reference sample for sample.
    dec = opus_decoder_create(48000, 1, &err);
    std::vector<int16_t> pieces;
    for (int i = 0; i < 4; ++i) {
        uint32_t ts = 0;
        const int slot = s.Next(0, 0, &ts);
        ASSERT_GE(slot, 0);
        // The time stamps are 48000, 48960, 49920 and 50880. The four frames share sequence 9, so
        // the time stamp is what puts them in order.
        EXPECT_EQ(ts, 48000u + 960u * i);
        uint8_t out[1500];
        JbPacket frame;
        ASSERT_EQ(JbPacketBuffer_Extract(&s.buffer, nullptr, slot, out, sizeof out, &frame), 0);
        EXPECT_EQ(frame.sequence, 9);
        int16_t pcm[960];
        ASSERT_EQ(opus_decode(dec, out, frame.length, pcm, 960, 0), 960);
        pieces.insert(pieces.end(), pcm, pcm + 960);
    }
    opus_decoder_destroy(dec);
    EXPECT_EQ(pieces, reference);

    // Without a repacketizer (the engine's path) the packet is stored whole.
    Store whole1(20, 8000);
    ASSERT_EQ(JbPacketBuffer_Insert(&whole1.buffer, p, &flushed), 0);
    EXPECT_EQ(whole1.buffer.packets, 1);
    // A malformed Opus packet is stored whole as well.
    const uint8_t bad[] = {0x7B, 0xFF, 0xFF};  // code 3 with an impossible frame count
    // The low two bits of 0x7B select code 3, and 0xFF & 0x3F asks for 63 frames. At 20 ms each
    // that is 1260 ms, past the 120 ms an Opus packet may hold.
    p.payload = bad;
    p.length = 3;
    s.buffer.repacketizer = splitter.get();
    ASSERT_EQ(JbPacketBuffer_Insert(&s.buffer, p, &flushed), 0);
    EXPECT_EQ(s.buffer.packets, 1);
}

}  // namespace
}  // namespace simpleWren
