#include "audio/codec/opus_fec.h"
#include "audio/codec/silk_lbrr.h"
#include "audio/packet_queue.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace simpleWren {
namespace {

class QueueFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(queue.Init(20, storage(), 20 * 13 + 200), 0); }
    uint16_t* storage() { return reinterpret_cast<uint16_t*>(raw.data()); }

    int Insert(uint16_t seq, int payloadType = 10, size_t length = 10, uint64_t timeMs = 1000, bool* flushed = nullptr) {
        std::vector<uint8_t> payload(length, static_cast<uint8_t>(seq));
        PacketRecord r;
        r.payloadType = payloadType;
        r.seq = seq;
        r.timeMs = timeMs;
        r.data = payload.data();
        r.length = static_cast<uint16_t>(length);
        bool f = false;
        return queue.Insert(r, flushed != nullptr ? flushed : &f);
    }
    // The next sequence number chosen after `last`, taken out; -1 when none.
    int TakeNext(int last, PacketRecord* got = nullptr) {
        int slot = -1;
        uint64_t time = 0;
        int16_t type = -1;
        EXPECT_EQ(queue.FindNext(last + 1, &time, &slot, &type), 0);
        if (slot < 0) return -1;
        PacketRecord r;
        r.data = buffer;
        EXPECT_EQ(queue.Take(&r, slot, sizeof(buffer)), 0);
        if (got != nullptr) *got = r;
        return r.seq;
    }

    std::vector<uint64_t> raw = std::vector<uint64_t>(1000);
    PacketQueue queue;
    uint8_t buffer[7680];
};

TEST(PacketQueueInit, RefusesBadSetups) {
    std::vector<uint64_t> raw(2000);
    auto* s = reinterpret_cast<uint16_t*>(raw.data());
    struct Case {
        int slots;
        bool storage;
        int units;
        int result;
    };
    const Case cases[] = {{2, true, 150, 0},       {2, true, 149, kQueueInitError}, {1, true, 1000, kQueueInitError},
                          {6001, true, 8000, kQueueInitError}, {10, false, 1000, kQueueInitError},
                          {20, true, 1000, 0}};
    for (const Case& c : cases) {
        PacketQueue q;
        EXPECT_EQ(q.Init(c.slots, c.storage ? s : nullptr, c.units), c.result) << c.slots << " " << c.units;
    }
    PacketQueue none;
    int slot = 0;
    EXPECT_EQ(none.FindNext(1, nullptr, &slot, nullptr), kQueueNotInitialized);
    PacketRecord r;
    EXPECT_EQ(none.Take(&r, 0, 10), kQueueNotInitialized);
    bool flushed = false;
    EXPECT_EQ(none.Insert(r, &flushed), -1);
}

TEST_F(QueueFixture, SequenceZeroIsRefusedWhileAnySlotRecordsZero) {
    EXPECT_EQ(Insert(0), -1);  // fresh slots record 0
    EXPECT_EQ(Insert(1), 0);
    EXPECT_EQ(Insert(1), -1);  // duplicate
}

TEST_F(QueueFixture, LatePacketsAreDroppedAndTheClosestFollowingOneChosen) {
    struct Case {
        std::vector<uint16_t> queued;
        int reference;  // last played + 1
        int chosen;
        int dropped;
    };
    const std::vector<Case> cases = {
        {{9, 11, 12}, 10, 11, 1},
        {{40000, 5}, 65536, 5, 1},       // 40000 is 25536 behind: late; 0..: ahead
        {{3, 40000}, 10, 40000, 1},      // 40000 is 39990 ahead, 3 is late
        {{100, 30100}, 30101, 100, 1},   // d = -30001: counts as wrapped ahead
        {{2000, 1999}, 1000, 1999, 0},
    };
    for (const Case& c : cases) {
        queue.Flush();
        for (uint16_t s : c.queued) ASSERT_EQ(Insert(s), 0) << s;
        const int drops = queue.lateDrops();
        int slot = -1;
        uint64_t time = 0;
        int16_t type = 0;
        ASSERT_EQ(queue.FindNext(c.reference, &time, &slot, &type), 0);
        ASSERT_GE(slot, 0);
        PacketRecord r;
        r.data = buffer;
        ASSERT_EQ(queue.Take(&r, slot, sizeof(buffer)), 0);
        EXPECT_EQ(r.seq, c.chosen) << c.reference;
        EXPECT_EQ(queue.lateDrops() - drops, c.dropped) << c.reference;
        EXPECT_EQ(type, 10);
        EXPECT_EQ(r.length, 10);
        EXPECT_EQ(buffer[0], static_cast<uint8_t>(c.chosen));
    }
}

TEST_F(QueueFixture, TakeChecksTheSlotAndTheCallersRoom) {
    ASSERT_EQ(Insert(5, 10, 100), 0);
    PacketRecord r;
    r.data = buffer;
    EXPECT_EQ(queue.Take(&r, -1, sizeof(buffer)), kQueueBadSlot);
    EXPECT_EQ(queue.Take(&r, 20, sizeof(buffer)), kQueueBadSlot);
    EXPECT_EQ(queue.Take(&r, 1, sizeof(buffer)), kQueueNoPacket);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(queue.Take(&r, 0, 99), -1);  // does not fit: dropped, never cut
    EXPECT_EQ(queue.count(), 0);
}

TEST_F(QueueFixture, StoreWrapsAndFlushesRatherThanOverwrite) {
    // The payload area holds 200 units = 400 bytes.
    ASSERT_EQ(queue.payloadCapacity(), 400);
    ASSERT_EQ(Insert(1, 10, 150), 0);
    ASSERT_EQ(Insert(2, 10, 150), 0);
    EXPECT_EQ(TakeNext(0), 1);  // frees the first 150 bytes
    bool flushed = true;
    // 150 more do not fit after the cursor (300 + 150 > 400): the cursor wraps
    // to the start, where the taken packet's space is free.
    ASSERT_EQ(Insert(3, 10, 150, 1000, &flushed), 0);
    EXPECT_FALSE(flushed);
    EXPECT_EQ(queue.count(), 2);
    // Another 150 would overlap packet 2's payload: the queue is flushed and
    // the new packet stored alone.
    ASSERT_EQ(Insert(4, 10, 150, 1000, &flushed), 0);
    EXPECT_TRUE(flushed);
    EXPECT_EQ(queue.count(), 1);
    EXPECT_EQ(queue.flushedTotal(), 2);
    EXPECT_EQ(TakeNext(3), 4);
    EXPECT_EQ(Insert(5, 10, 401), -1);  // larger than the store
}

TEST_F(QueueFixture, FullSlotRingFlushes) {
    for (uint16_t s = 1; s <= 20; ++s) ASSERT_EQ(Insert(s, 10, 2), 0);
    bool flushed = false;
    ASSERT_EQ(Insert(21, 10, 2, 1000, &flushed), 0);
    EXPECT_TRUE(flushed);
    EXPECT_EQ(queue.count(), 1);
}

// A stand-in for the speech codec's redundancy search: distance d answers
// "R" followed by d and the packet's first byte.
void FakeLbrr(const uint8_t* packet, int length, int distance, uint8_t* out, int16_t* outLength) {
    *outLength = 0;
    if (length < 1 || (distance != 1 && distance != 2)) return;
    out[0] = 'R';
    out[1] = static_cast<uint8_t>(distance);
    out[2] = packet[0];
    *outLength = 3;
}

struct LbrrGuard {
    LbrrGuard() { SetSilkLbrrSearch(&FakeLbrr); }
    ~LbrrGuard() { SetSilkLbrrSearch(nullptr); }
};

TEST_F(QueueFixture, SilkRedundancyRebuildsLostPacketsAndGivesWayToTheRealOne) {
    LbrrGuard guard;
    ASSERT_EQ(Insert(10, 112, 40, 1000), 0);  // 8 and 9 "lost" before it: two copies
    EXPECT_EQ(queue.count(), 3);
    PacketRecord r;
    EXPECT_EQ(TakeNext(7, &r), 8);
    EXPECT_EQ(r.order, 2);
    EXPECT_EQ(r.timeMs, 960u);
    EXPECT_EQ(buffer[0], 'R');
    EXPECT_EQ(buffer[1], 2);
    // The real 9 arrives before it is played: it replaces its order-1 copy.
    // (Its own copies of 8 and 7: 8 is refused, its sequence number still
    // sits in the slot it was played from; 7 is queued and dropped as late.)
    ASSERT_EQ(Insert(9, 112, 40, 980), 0);
    EXPECT_EQ(TakeNext(8, &r), 9);
    EXPECT_EQ(r.order, 0);
    EXPECT_EQ(r.length, 40);
    EXPECT_EQ(TakeNext(9, &r), 10);
}

void FindNoLbrr(const uint8_t*, int, int, uint8_t*, int16_t* length) { *length = 0; }

TEST_F(QueueFixture, ASilkSearchThatFindsNoCopyRebuildsNothing) {
    // The fixture's payload bytes are arbitrary: with the real codec's tables
    // they may read as a packet with redundancy, so the search is pinned here.
    SetSilkLbrrSearch(&FindNoLbrr);
    ASSERT_EQ(Insert(10, 112, 40), 0);
    SetSilkLbrrSearch(nullptr);
    EXPECT_EQ(queue.count(), 1);
}

// Opus packets made by libopus itself.
std::vector<uint8_t> EncodeOpus(bool fec, int application, int bitrate) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, application, &error);
    EXPECT_EQ(error, OPUS_OK);
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(30));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    std::vector<int16_t> pcm(960);
    std::vector<uint8_t> packet(1500);
    int n = 0;
    for (int frame = 0; frame < 10; ++frame) {
        for (int i = 0; i < 960; ++i)
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 300 * (frame * 960 + i) / 48000.0));
        n = opus_encode(enc, pcm.data(), 960, packet.data(), static_cast<int>(packet.size()));
    }
    opus_encoder_destroy(enc);
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
}

TEST(OpusFec, ReadsTheRedundancyFlagOfTheFirstFrame) {
    const auto withFec = EncodeOpus(true, OPUS_APPLICATION_VOIP, 16000);
    const auto withoutFec = EncodeOpus(false, OPUS_APPLICATION_VOIP, 16000);
    ASSERT_FALSE(withFec.empty());
    EXPECT_TRUE(OpusPacketHasFec(withFec.data(), static_cast<int>(withFec.size())));
    EXPECT_FALSE(OpusPacketHasFec(withoutFec.data(), static_cast<int>(withoutFec.size())));
    const uint8_t celtOnly[] = {0x80 | 0x78, 0xFF, 0xFF};
    EXPECT_FALSE(OpusPacketHasFec(celtOnly, 3));
    EXPECT_FALSE(OpusPacketHasFec(nullptr, 3));
    EXPECT_FALSE(OpusPacketHasFec(withFec.data(), 0));
    const uint8_t oneByteFrame[] = {withFec[0], 0x80};  // first frame of one byte
    EXPECT_FALSE(OpusPacketHasFec(oneByteFrame, 2));
}

TEST_F(QueueFixture, OpusFecQueuesTheSamePayloadForTheLostPacket) {
    const auto packet = EncodeOpus(true, OPUS_APPLICATION_VOIP, 16000);
    ASSERT_TRUE(OpusPacketHasFec(packet.data(), static_cast<int>(packet.size())));
    PacketRecord r;
    r.payloadType = 113;
    r.seq = 50;
    r.timeMs = 5000;
    r.data = const_cast<uint8_t*>(packet.data());
    r.length = static_cast<uint16_t>(packet.size());
    bool flushed = false;
    ASSERT_EQ(queue.Insert(r, &flushed), 0);
    EXPECT_EQ(queue.count(), 2);
    PacketRecord got;
    EXPECT_EQ(TakeNext(48, &got), 49);
    EXPECT_EQ(got.order, 1);
    EXPECT_EQ(got.timeMs, 4980u);
    EXPECT_EQ(0, std::memcmp(buffer, packet.data(), packet.size()));
    EXPECT_EQ(TakeNext(49, &got), 50);
    EXPECT_EQ(got.order, 0);
}

}  // namespace
}  // namespace simpleWren
