// Receive statistics of one QoS stream: the report record of a period (the
// expected and lost numbers, the loss map and its run counters, bit rate)
// and the 5-second quality run.
#include <gtest/gtest.h>

#include <vector>

#include "tests/tp/packet/qos_media_support.h"
#include "tp/h/qos_ext_area.h"
#include "tp/h/qos_receive_stats.h"

namespace {

using kpl::receiver_report_t;
using packet_test::data_header;

// The four run counters classify each expected number by the state before it and its own state, so
// they add up to expected. The first number counts as following a received one. For 10, 11, 14, 15
// the steps are ok_ok twice, ok_lost at 12, lost_lost at 13, lost_ok at 14 and ok_ok at 15: 3, 1,
// 1, 1. Map bits run from the top bit down, so losing 12 and 13 gives 0x30.
struct period_row_t {
    const char* name;
    std::vector<uint16_t> seqs;
    uint32_t expected;
    uint32_t lost;
    uint16_t ok_ok, ok_lost, lost_ok, lost_lost;
    uint16_t map_bits;
    uint16_t map_bytes;
    std::vector<uint8_t> map;  // leading map bytes
};

TEST(ReceiverReport, PeriodRecordRows) {
    const period_row_t rows[] = {
        {"100 to 109", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 10, 0, 10, 0, 0, 0, 10, 2, {0, 0}},
        {"one lost", {100, 101, 103, 104}, 5, 1, 3, 1, 1, 0, 5, 1, {0x20}},
        {"wrap is consecutive", {65533, 65534, 65535, 0, 1, 2}, 6, 0, 6, 0, 0, 0, 6, 1, {0}},
        {"a run of two", {10, 11, 14, 15}, 6, 2, 3, 1, 1, 1, 6, 1, {0x30}},
    };
    for (const period_row_t& r : rows) {
        receiver_report_t rep(0, 3, 0);
        // With true the period has no predecessor, so the first packet sets the starting number
        // and nothing before it counts as lost.
        rep.reset(true, 1000);
        uint32_t t = 1000;
        for (uint16_t s : r.seqs) {
            t += 10;
            EXPECT_EQ(rep.on_packet(t, data_header(3, s, 0, 0, t), 100, s), 0) << r.name;
        }
        rep.finish(t + 10);
        const auto& rec = rep.record();
        EXPECT_EQ(rec.expected, r.expected) << r.name;
        EXPECT_EQ(rec.lost, r.lost) << r.name;
        EXPECT_EQ(rec.ok_ok, r.ok_ok) << r.name;
        EXPECT_EQ(rec.ok_lost, r.ok_lost) << r.name;
        EXPECT_EQ(rec.lost_ok, r.lost_ok) << r.name;
        EXPECT_EQ(rec.lost_lost, r.lost_lost) << r.name;
        EXPECT_EQ(rec.map_bits, r.map_bits) << r.name;
        EXPECT_EQ(rec.map_bytes, r.map_bytes) << r.name;
        for (size_t i = 0; i < r.map.size(); ++i) EXPECT_EQ(rec.loss_map[i], r.map[i]) << r.name << " byte " << i;
    }
}

TEST(ReceiverReport, ContinuedPeriodExpectsTheNextNumber) {
    receiver_report_t rep(0, 2, 0);
    rep.reset(true, 0);
    for (uint16_t s = 100; s <= 109; ++s) rep.on_packet(10, data_header(2, s, 0), 10, s);
    rep.finish(100);
    // With false the number after the last period is remembered. 110 is expected, so the arrival
    // of 111 and 112 gives three expected and one lost; a fresh start would not notice the gap.
    rep.reset(false, 100);
    rep.on_packet(110, data_header(2, 111, 0), 10, 111);
    rep.on_packet(120, data_header(2, 112, 0), 10, 112);
    rep.finish(200);
    EXPECT_EQ(rep.record().expected, 3u);
    EXPECT_EQ(rep.record().lost, 1u);
}

TEST(ReceiverReport, BitRateRetransmissionsAndProbes) {
    receiver_report_t rep(0, 3, 0);
    rep.reset(true, 5000);
    rep.on_packet(5010, data_header(3, 1, 0), 6250, 1);
    // A retransmission adds its bytes and nothing else.
    rep.on_packet(5020, data_header(3, 9, kpl::qos_flag::retransmission), 6250, 9);
    rep.finish(5100);
    // Both packets count: 12500 bytes are 100000 bits, and over 100 ms that is 1000000 bits per
    // second. The idle time of 90 runs from the ordinary packet at 5010, not from the
    // retransmission at 5020.
    EXPECT_EQ(rep.record().bitrate, 1000000u);
    EXPECT_EQ(rep.record().expected, 1u);
    EXPECT_EQ(rep.record().idle, 90u);

    receiver_report_t probe(1, 3, 1);
    probe.reset(true, 0);
    // Number 3 arrives first, yet the probe still covers 0 to 7. Number 7 comes last, at time 8,
    // which sets the duration; the finish at 100 does not.
    for (uint16_t s : {3, 4, 0, 1, 2, 5, 6, 7}) probe.on_packet(s + 1, data_header(3, s, 0), 100, s);
    probe.finish(100);
    EXPECT_EQ(probe.record().expected, 8u);
    EXPECT_EQ(probe.record().probe, 1);
    EXPECT_EQ(probe.record().duration, 8u);  // last arrival − period start
}

TEST(ReceiverReport, FarAheadIsRefused) {
    receiver_report_t rep(0, 3, 0);
    rep.reset(true, 0);
    EXPECT_EQ(rep.on_packet(1, data_header(3, 10, 0), 1, 10), 0);
    // The distance is measured from the first number, 10, not from the latest one. 5009 is 4999
    // ahead and accepted; 5010 is 5000 ahead and gets 255, although it directly follows the
    // accepted 5009.
    EXPECT_EQ(rep.on_packet(2, data_header(3, 5009, 0), 1, 5009), 0);
    EXPECT_EQ(rep.on_packet(3, data_header(3, 5010, 0), 1, 5010), 255);
}

TEST(ReceiverReport, LossControlledPacketsHaveTheirOwnSpace) {
    receiver_report_t rep(0, 3, 0);
    rep.reset(true, 0);
    const uint8_t lc = kpl::qos_flag::loss_controlled;
    for (uint16_t s : {1, 2, 3}) rep.on_packet(s, data_header(3, s, 0), 1, s);
    // Counted in one space with 1 to 3, number 500 would make 4 to 499 look lost. Apart, the
    // missing number is 501.
    for (uint16_t s : {500, 502}) rep.on_packet(s, data_header(3, s, lc), 1, s);
    rep.finish(600);
    // 3 + 3 expected; the second space's bits start at p + 1 = 3.
    EXPECT_EQ(rep.record().expected, 6u);
    EXPECT_EQ(rep.record().lost, 1u);
    EXPECT_EQ(rep.record().map_bits, 3 + 3);
    EXPECT_EQ(rep.record().loss_map[0], 0x08);  // bits 0,0,0 | 0,1,0
}

TEST(ReceiverReport, FiveSecondRunLowersTheLevelAbove500PerMille) {
    struct row_t {
        uint32_t expected, lost;
        uint8_t level;
        uint32_t smoothed;
    };
    for (const row_t& r : {row_t{1000, 501, 0, 125}, row_t{1000, 500, 7, 125}}) {
        receiver_report_t rep(0, 3, 0);
        // The 7 is the level the stream starts with; the second row shows it unchanged.
        rep.set_network_info(1, 2, 7, 3);
        rep.reset(true, 0);
        // One period: numbers 0 .. expected-1 with 1 .. lost missing.
        for (uint32_t s = 0; s < r.expected; ++s) {
            // Number 0 and the last number do arrive. They fix both ends of the range, so the
            // whole gap between them is counted as lost.
            if (s >= 1 && s <= r.lost) continue;
            rep.on_packet(1, data_header(3, static_cast<uint16_t>(s), 0), 1, static_cast<uint16_t>(s));
        }
        rep.finish(1000);
        // 9 lies above the stream's level, so the check shows whether the call wrote to it. It
        // drops to 0 with a lowered stream and otherwise stays 9, even though the stream is at 7.
        uint8_t min_level = 9;
        uint32_t smoothed = 0;
        rep.aggregate_5s(min_level, smoothed);
        EXPECT_EQ(rep.quality().stream_level, r.level);
        EXPECT_EQ(min_level, r.level == 0 ? 0 : 9);
        EXPECT_EQ(rep.quality().loss_5s, r.lost * 1000 / r.expected);
        // The smoothed value takes a quarter of the new loss. Starting from 0, 501 gives 125 after
        // integer division.
        EXPECT_EQ(smoothed, r.lost * 1000 / r.expected / 4);
        packet_test::recording_sink_t sink;
        rep.notify_quality(&sink, 5);
        ASSERT_EQ(sink.notified.size(), 1u);
        EXPECT_EQ(sink.notified[0].data[0], 5);
        // Notifying clears the 5-second loss for the next run but keeps the running total.
        EXPECT_EQ(rep.quality().loss_5s, 0u);
        EXPECT_EQ(rep.quality().lost_total, r.lost);
    }
}

}  // namespace
