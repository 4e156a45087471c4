#include <gtest/gtest.h>

#include <vector>

#include "orrery/orrery/source/core/byte_bucket.h"
#include "orrery/orrery/source/core/fec_lookups.h"

namespace {

using namespace Orrery;

TEST(ByteBucket, ThresholdsFollowTheRate) {
    ByteBucket b;
    EXPECT_EQ(b.Init(), 1);
    EXPECT_EQ(b.rate, 512000u);
    b.SetRate(512000);
    EXPECT_EQ(b.Capacity(), 64000u);
    EXPECT_EQ(b.thresholds[14], 16000u);
    // a/4 + (14 - i) * a / 28 with a = 64000.
    EXPECT_EQ(b.thresholds[1], 16000u + 13u * 64000u / 28u);
    b.SetMultiplier(3);
    EXPECT_EQ(b.Capacity(), 192000u);
    EXPECT_EQ(b.thresholds[14], 48000u);
    // 4 Gbit/s with a multiplier of 4: the capacity product needs more than 32 bits.
    b.SetRate(4000000000u);
    b.SetMultiplier(2);
    EXPECT_EQ(b.Capacity(), 1000000000u);
}

TEST(ByteBucket, OfferDrainsAndForgetsAfterSilence) {
    ByteBucket b;
    b.Init();
    b.SetRate(512000);  // 64 bytes per millisecond
    struct Step {
        uint32_t now;
        uint32_t bytes;
        uint32_t level_after;
        bool over;
    };
    const Step steps[] = {
        {1000, 70000, 70000, false},     // first offer: nothing queued before
        {1010, 10, 69370, true},          // 69360 queued > 64000
        {1110, 0, 62970, false},         // 6400 drained: back under the capacity
        {2621, 200000, 200000, false},   // over 1.5 s of silence: starts empty
        {2621 + 1500, 100, 104100, true}, // exactly 1.5 s later: 96000 drained
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(b.Offer(s.now, s.bytes), s.over);
        EXPECT_EQ(b.level, s.level_after);
    }
}

TEST(ByteBucket, LongGapsAndHighRatesDoNotWrap) {
    // (now - last) x rate passes 2^32 after 8.4 s at 512 kbit/s: the bucket
    // still drains completely.
    ByteBucket b;
    b.Init();
    b.SetRate(512000);
    b.SetPending(0);
    EXPECT_FALSE(b.StepPending(5000));
    b.SetPending(40000);
    EXPECT_TRUE(b.StepPending(5001));
    b.SetPending(0);
    EXPECT_FALSE(b.StepPending(5001 + 8389));
    EXPECT_EQ(b.level, 0u);

    // Above 2.9 Mbit/s the 1.5-s window alone passes 2^32.
    ByteBucket m;
    m.Init();
    m.SetRate(3000000);
    m.Offer(100, 600000);
    EXPECT_FALSE(m.Offer(100 + 1432, 0));
    EXPECT_EQ(m.level, 63000u);  // 600000 - 1432 * 375
}

TEST(ByteBucket, StepsAcrossTheTickWrap) {
    ByteBucket b;
    b.Init();
    b.SetRate(512000);
    const uint32_t before_wrap = 0xFFFFFFF0u;
    b.SetPending(20000);
    EXPECT_FALSE(b.StepPending(before_wrap));
    EXPECT_EQ(b.level, 0u);
    EXPECT_TRUE(b.StepPending(before_wrap + 10));  // 20000 - 640
    EXPECT_EQ(b.level, 19360u);
    b.SetPending(0);
    EXPECT_FALSE(b.StepPending(before_wrap + 100));  // crosses zero: 90 ms later
    EXPECT_EQ(b.level, 19360u - 90u * 64u);
    EXPECT_EQ(b.Offer(before_wrap + 110, 0), false);
    EXPECT_EQ(b.level, 19360u - 100u * 64u);
}

TEST(FecLookups, LayerClasses) {
    struct Case {
        uint8_t layers, index;
        uint32_t mode;
        uint8_t expected;
    };
    const Case cases[] = {
        {1, 0, 1, 0},     {1, 0, 0, 1},     {2, 0, 1, 0},     {2, 1, 1, 2},     {2, 1, 0, 2},
        {3, 2, 1, 3},     {3, 0, 0, 1},     {4, 1, 1, 1},     {4, 1, 0, 1},     {4, 3, 0, 3},
        {2, 2, 1, 255},   {1, 1, 0, 255},   {0, 0, 1, 255},   {5, 0, 1, 255},   {200, 3, 0, 255},
        {4, 4, 1, 255},   {4, 255, 0, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.layers) << "/" << int(c.index) << "/" << c.mode);
        EXPECT_EQ(LayerFecClass(c.layers, c.index, c.mode), c.expected);
    }
}

TEST(FecLookups, LossLevels) {
    const std::pair<uint16_t, uint8_t> levels[] = {{0, 0},   {20, 0},  {21, 1},  {40, 1},  {80, 2},  {81, 3},
                                                   {150, 4}, {151, 5}, {650, 9}, {651, 9}, {65535, 9}};
    for (const auto& [per_mille, level] : levels) EXPECT_EQ(LossLevel(per_mille), level) << per_mille;
    const uint8_t values[] = {8, 15, 25, 30, 40, 50, 55, 65, 70, 75};
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(LossLevelValue(k), values[k]);
    EXPECT_EQ(LossLevelValue(10), 75);
    EXPECT_EQ(LossLevelValue(0xFFFFFFFFu), 75);
}

// A table of two classes whose entry for (class, level, packets) is made
// from its coordinates, so that a misplaced read shows.
std::vector<uint8_t> CoordinateTable() {
    std::vector<uint8_t> t(2 * kFecClassStride);
    for (int c = 0; c < 2; ++c)
        for (int l = 0; l < kFecLossLevels; ++l)
            for (int p = 0; p < kFecPacketColumns; ++p) t[c * 640 + l * 64 + p] = uint8_t((c * 7 + l + p) % 5);
    return t;
}

TEST(FecLookups, PacketCountsSumLevelsOfOneColumn) {
    const auto t = CoordinateTable();
    struct Case {
        uint8_t fec_class, level, packets;
    };
    const Case cases[] = {{0, 0, 1}, {0, 9, 64}, {1, 3, 17}, {1, 9, 1}, {0, 5, 33}};
    for (const auto& c : cases) {
        uint32_t expected = 0;
        for (int l = 0; l <= c.level; ++l) expected += (c.fec_class * 7 + l + (c.packets - 1)) % 5;
        EXPECT_EQ(FecPacketCount(t.data(), c.fec_class, c.level, c.packets), expected);
        uint8_t total = 0, out[128] = {};
        ExpandFecCounts(t.data(), c.fec_class, c.level, c.packets, &total, out);
        EXPECT_EQ(total, expected);
        // Runs of level numbers, ascending, each as long as its increment.
        std::vector<uint8_t> runs;
        for (int l = 0; l <= c.level; ++l)
            for (int i = 0; i < (c.fec_class * 7 + l + (c.packets - 1)) % 5; ++i) runs.push_back(uint8_t(l));
        EXPECT_EQ(std::vector<uint8_t>(out, out + total), runs);
    }
}

TEST(FecLookups, CountsAreCappedAndInputsClamped) {
    // Increments of 13 on every level: ten levels add up to 130, answered as 128.
    std::vector<uint8_t> t(kFecClassStride, 13);
    EXPECT_EQ(FecPacketCount(t.data(), 0, 9, 5), 128);
    uint8_t total = 0;
    std::vector<uint8_t> out(128, 0xEE);
    ExpandFecCounts(t.data(), 0, 9, 5, &total, out.data());
    EXPECT_EQ(total, 128);
    EXPECT_EQ(out[127], 9);  // the last run is cut, not written past the buffer

    // Frames over 64 packets use the last column, 0 packets the first; levels
    // above 9 read as 9 (ASan guards the reads).
    auto t2 = CoordinateTable();
    t2.resize(kFecClassStride);
    EXPECT_EQ(FecPacketCount(t2.data(), 0, 2, 200), FecPacketCount(t2.data(), 0, 2, 64));
    EXPECT_EQ(FecPacketCount(t2.data(), 0, 2, 0), FecPacketCount(t2.data(), 0, 2, 1));
    EXPECT_EQ(FecPacketCount(t2.data(), 0, 40, 3), FecPacketCount(t2.data(), 0, 9, 3));
    ExpandFecCounts(t2.data(), 0, 250, 255, &total, out.data());
    EXPECT_EQ(total, FecPacketCount(t2.data(), 0, 9, 64));
}

}  // namespace
