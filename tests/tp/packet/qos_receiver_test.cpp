// The QoS receiver: NACKs for seeded loss, reorder and duplication against a
// Python oracle written from the wire tables, receiver reports, the
// capability, probe reports, commands, settings PDUs, notifications, the
// statistics line and the bandwidth override file. Manual clock throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/platform/util/h/msg_db.h"
#include "compat/clock/clock.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tests/tp/packet/qos_media_support.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/qos_ext_area.h"
#include "tp/h/qos_receiver.h"

namespace {

using kpl::msg_db_holder_t;
using kpl::msg_db_t;
using kpl::qos_receiver_t;
using packet_test::data_header;
using packet_test::recording_sink_t;

constexpr uint8_t lc_flag = kpl::qos_flag::loss_controlled;

// The caller owns the returned chain and wraps it in a msg_db_holder_t. The same false goes to
// encoded_size and encode, so the chain is sized for the form that is written, with 16 bytes to
// spare.
msg_db_t* encoded(kpl::pdu_base_t& pdu) {
    msg_db_t* c = packet_test::empty_chain(pdu.encoded_size(false) + 16);
    kpl::byte_writer_t w(c);
    EXPECT_EQ(pdu.encode(w, false), 0u);
    return c;
}

// Reads a type 0 report back from recorded hex. A gtest ASSERT cannot be used in a function that
// returns a value, so a decode failure is raised with EXPECT.
kpl::qos_recv_report_pdu_t decode_report(const std::string& hex) {
    msg_db_holder_t c(packet_test::chain_of_hex(hex));
    kpl::qos_recv_report_pdu_t pdu;
    kpl::byte_reader_t r(c.get());
    EXPECT_EQ(pdu.decode(r, false), 0u);
    return pdu;
}

// Time moves when a test advances clock_, so a report can be tied to the packet that caused it.
// Member order matters: source_ refers to clock_ and rx_ points to sink_, so both targets must be
// built first and destroyed last.
class QosReceiver : public ::testing::Test {
protected:
    compat::manual_clock clock_{2'000'000};
    compat::scoped_clock_source source_{clock_};
    recording_sink_t sink_;
    qos_receiver_t rx_{&sink_};

    uint32_t now() const { return compat::tick_count(); }
    // A media packet without payload, of `length` bytes.
    uint8_t packet(uint8_t media, uint16_t seq, uint8_t flags = 0, uint32_t length = 1000, uint8_t sub = 0) {
        uint8_t drop = 0;
        uint16_t count = 0;
        msg_db_t* const* list = nullptr;
        // With no packet attached, the bytes for the bitrate come from the length argument. The
        // call returns 0 even for a duplicate; the verdict is in drop, 0 for accepted and 255 for
        // a duplicate.
        EXPECT_EQ(rx_.on_media_packet(now(), data_header(media, seq, flags, sub, now()), nullptr, drop, count, list,
                                      length),
                  0);
        return drop;
    }
    // Feeds p in as if the sender had sent it. The selector matters to retransmission settings,
    // where 0 and 5 fill different sets.
    int pdu(kpl::pdu_base_t& p, int32_t selector = -1) {
        msg_db_holder_t c(encoded(p));
        return rx_.on_qos_pdu(now(), c.get(), selector);
    }
};

// ---------------------------------------------------------------- NACKs against the oracle

struct arrival_script_t {
    const char* name;
    int seed;
    uint32_t start;
    uint32_t count;
    int loss_pct;
    int burst;
    int reorder_pct;
    int dup_pct;
};

// The clock stands still throughout. Receiver reports need time to pass before they fall due, so
// what lands in the sink can be compared line by line with the oracle's NACKs.
TEST_F(QosReceiver, SeededLossReorderAndDuplicatesGetTheOraclesNacks) {
    // The wrap row covers 34000 numbers from 32000, which runs to 65999, or 463 once cut to 16
    // bits.
    const arrival_script_t scripts[] = {
        {"1 % loss", 1, 0, 3000, 1, 1, 0, 0},
        {"5 % loss", 2, 0, 3000, 5, 1, 0, 0},
        {"10 % loss in bursts of 3", 3, 0, 4000, 10, 3, 0, 0},
        {"reordering and duplicates", 4, 0, 3000, 3, 1, 2, 2},
        {"wrap of 65535", 5, 32000, 34000, 5, 2, 1, 1},
        {"first packet far on", 6, 40, 2000, 5, 1, 1, 1},
    };
    const std::string oracle = test_support::source_path("tests/tp/packet/qos_feedback_oracle.py");
    for (const arrival_script_t& s : scripts) {
        recording_sink_t sink;
        qos_receiver_t rx(&sink);
        const auto py = test_support::run_python_file(
            oracle, {std::to_string(s.seed), std::to_string(s.start), std::to_string(s.count),
                     std::to_string(s.loss_pct), std::to_string(s.burst), std::to_string(s.reorder_pct),
                     std::to_string(s.dup_pct), std::to_string(now()), "3"});
        ASSERT_EQ(py.status, 0) << py.err;
        // The first output line lists the arriving sequence numbers in order; each later line is
        // the hex of one expected NACK.
        std::istringstream lines(py.out);
        std::string arrivals_line;
        std::getline(lines, arrivals_line);
        std::vector<std::string> expected;
        for (std::string l; std::getline(lines, l);) expected.push_back(l);

        std::istringstream arrivals(arrivals_line);
        std::vector<uint16_t> delivered;
        for (uint32_t seq; arrivals >> seq;) {
            packet_test::media_packet_spec_t spec;
            // The body carries the sequence number, high byte first, so a packet released later
            // can be recognised from its last two bytes: 500 becomes 01 F4.
            spec.rtp_body = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
            msg_db_holder_t p(packet_test::media_packet(spec));
            uint8_t drop = 0;
            uint16_t count = 0;
            msg_db_t* const* list = nullptr;
            rx.on_media_packet(now(), data_header(3, static_cast<uint16_t>(seq), lc_flag), p.get(), drop, count, list,
                               0);
            // An arriving packet that may pass is recorded ahead of the ones in list, which the
            // receiver releases during the same call.
            if (drop == 0) delivered.push_back(static_cast<uint16_t>(seq));
            for (uint16_t i = 0; i < count; ++i) {
                const auto b = packet_test::bytes_of(list[i]);
                delivered.push_back(static_cast<uint16_t>((b[b.size() - 2] << 8) | b.back()));
            }
        }
        std::vector<std::string> got;
        for (const auto& m : sink.sent) {
            EXPECT_EQ(m.kind, 2) << s.name;
            EXPECT_EQ(m.media, 3) << s.name;
            got.push_back(m.hex);
        }
        // Without this check, two empty lists would compare equal and a script that produced no
        // NACK would pass.
        EXPECT_FALSE(expected.empty()) << s.name;
        EXPECT_EQ(got, expected) << s.name;
        // Delivered packets stay in order and none twice.
        for (size_t i = 1; i < delivered.size(); ++i)
            ASSERT_LT(static_cast<uint16_t>(delivered[i] - delivered[i - 1]) - 1, 0x7FFF)
                << s.name << " at " << delivered[i - 1] << " then " << delivered[i];
    }
}

// ---------------------------------------------------------------- reports

TEST_F(QosReceiver, FirstReportAfterTheInterval) {
    for (int i = 0; i < 3; ++i) {
        packet(3, static_cast<uint16_t>(500 + i));
        clock_.advance_ms(100);
    }
    // The 300 ms have passed, yet nothing is out: a report is sent while a packet is handled, not
    // by a timer.
    EXPECT_TRUE(sink_.sent.empty());
    // The packet that triggers the report is counted in it: 500 to 503 gives 4 expected.
    packet(3, 503);
    ASSERT_EQ(sink_.sent.size(), 1u);
    EXPECT_EQ(sink_.sent[0].kind, 2);
    EXPECT_EQ(sink_.sent[0].media, 3);
    EXPECT_EQ(sink_.sent[0].hex.substr(0, 12), "000101aa0003");  // type 0, version 1, count 1, marker, sub 0, media 3
    const auto r = decode_report(sink_.sent[0].hex);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.items[0].report.expected, 4u);
    EXPECT_EQ(r.items[0].report.lost, 0u);
    EXPECT_EQ(r.items[0].report.duration, 300u);
    // Four packets of 1000 bytes in 300 ms: 4000 * 8 * 1000 / 300 = 106666 bits per second in
    // integer division.
    EXPECT_EQ(r.items[0].report.bitrate, 4000u * 8000 / 300);
}

TEST_F(QosReceiver, AudioCapabilityGoesOnceAndDuplicatesAreDroppedButCounted) {
    EXPECT_EQ(packet(1, 10), 0);
    EXPECT_EQ(packet(1, 10), 255);  // same number for its low byte: a duplicate
    EXPECT_EQ(packet(1, 11), 0);
    clock_.advance_ms(300);
    packet(1, 12);
    ASSERT_EQ(sink_.sent.size(), 2u);
    EXPECT_EQ(sink_.sent[0].kind, 1);
    EXPECT_EQ(sink_.sent[0].hex, "38010101" "00000000");  // type 56, media 1, capability 1
    EXPECT_EQ(sink_.sent[1].type, 0);
    const auto r = decode_report(sink_.sent[1].hex);
    // Leaving the duplicate out would give 3000 * 8000 / 300 = 80000 instead of 106666.
    EXPECT_EQ(r.items[0].report.bitrate, 4000u * 8000 / 300);  // the duplicate's bytes count
    clock_.advance_ms(300);
    packet(1, 13);
    ASSERT_EQ(sink_.sent.size(), 3u);
    EXPECT_EQ(sink_.sent[2].type, 0);
    rx_.reset_stream(1, 0, 0);
    EXPECT_FALSE(rx_.capability_sent(1));
}

TEST_F(QosReceiver, SubStreamChangeReplacesTheStatistics) {
    packet(3, 1, 0, 1000, 0);
    packet(2, 1, 0, 1000, 0);
    clock_.advance_ms(200);
    // Kept for comparing addresses; do not dereference it after the sub stream has changed, since
    // the report may be gone.
    const kpl::receiver_report_t* before = rx_.stream_report(3);
    packet(3, 2, 0, 1000, 1);
    EXPECT_NE(rx_.stream_report(3), before);
    EXPECT_EQ(rx_.stream_report(3)->sub_stream(), 1);
    // All periods restarted now: nothing is due 200 ms later.
    clock_.advance_ms(200);
    // Media 2 began 400 ms ago and would be due by now had the change on media 3 not restarted its
    // period too.
    packet(2, 2);
    EXPECT_TRUE(sink_.sent.empty());
    clock_.advance_ms(100);
    packet(2, 3);
    EXPECT_EQ(sink_.sent.size(), 1u);
}

TEST_F(QosReceiver, ReportIntervalCommandAndConfirmNotification) {
    const uint32_t interval = 1000;
    kpl::qos_command_block_t set{kpl::qos_command_block_t::set_report_interval, 4, &interval, 0};
    EXPECT_EQ(rx_.on_command(3, &set), 0);
    EXPECT_EQ(rx_.on_command(8, &set), -1);
    EXPECT_EQ(rx_.on_command(3, nullptr), -1);
    kpl::qos_command_block_t other{999, 0, nullptr, 0};
    EXPECT_EQ(rx_.on_command(3, &other), -1);
    packet(3, 1);
    // The limit is inclusive: 999 ms is too early and 1000 ms sends the report.
    clock_.advance_ms(999);
    packet(3, 2);
    EXPECT_TRUE(sink_.sent.empty());
    clock_.advance_ms(1);
    packet(3, 3);
    EXPECT_EQ(sink_.sent.size(), 1u);

    kpl::qos_command_block_t confirm{kpl::qos_command_block_t::send_confirm, 0, nullptr, 0};
    // Unlike a report, the confirmation goes out during the command itself, without waiting for a
    // packet. Its first byte 0x3a is type 58 and its third is media 2.
    EXPECT_EQ(rx_.on_command(2, &confirm), 0);
    ASSERT_EQ(sink_.sent.size(), 2u);
    EXPECT_EQ(sink_.sent[1].kind, 1);
    EXPECT_EQ(sink_.sent[1].hex, "3a0102" "00000000" "00000000");
}

// Probe packets are counted by account_packet apart from the media streams, and the probe end PDU
// turns that count into a type 1 report. Three probes are not enough, eight are.
TEST_F(QosReceiver, ProbeEndSendsAProbeReportOnlyAboveThreeExpected) {
    struct row_t {
        uint16_t probes;  // probe numbers 0 .. probes-1
        bool report;
    };
    for (const row_t& r : {row_t{3, false}, row_t{8, true}}) {
        recording_sink_t sink;
        qos_receiver_t rx(&sink);
        uint8_t drop = 0;
        uint16_t count = 0;
        msg_db_t* const* list = nullptr;
        for (uint16_t i = 0; i < r.probes; ++i) {
            // Probe numbers carry the top bit, so the third one is 0x8002.
            kpl::qos_data_header_t h = data_header(3, static_cast<uint16_t>(0x8000 | i), 0, 2, now());
            h.byte0 |= 2;  // probe
            // The low bit marks the last probe, and account_packet answers 1 for that packet and 0
            // for the others.
            if (i + 1 == r.probes) h.byte0 |= 1;
            EXPECT_EQ(rx.account_packet(now(), h, 500), i + 1 == r.probes ? 1 : 0);
        }
        // An ordinary packet creates the media 3 stream whose period is checked after the probe
        // end.
        rx.on_media_packet(now(), data_header(3, 7, 0), nullptr, drop, count, list, 100);
        clock_.advance_ms(10);
        kpl::qos_probe_end_pdu_t end;
        end.probe_stream = 2;
        msg_db_holder_t c(encoded(end));
        EXPECT_EQ(rx.on_qos_pdu(now(), c.get()), 0);
        const auto reports = sink.of_type(1);
        ASSERT_EQ(reports.size(), r.report ? 1u : 0u) << r.probes;
        if (r.report) {
            EXPECT_EQ(reports[0].kind, 1);
            msg_db_holder_t rc(packet_test::chain_of_hex(reports[0].hex));
            kpl::qos_recv_report_pdu_t p(1);
            kpl::byte_reader_t rd(rc.get());
            ASSERT_EQ(p.decode(rd, false), 0u);
            EXPECT_EQ(p.items[0].sub_stream, 2);
            EXPECT_EQ(p.items[0].report.expected, 8u);
            EXPECT_EQ(p.items[0].report.probe, 1);
        }
        // The ordinary streams restarted at the probe end.
        EXPECT_TRUE(rx.stream_report(3)->in_period());
        // The probe period is closed for both rows, including the one too short to be reported.
        EXPECT_FALSE(rx.probe_report(2)->in_period());
    }
}

// ---------------------------------------------------------------- PDUs from the sender

TEST_F(QosReceiver, RetransmissionSettingsRows) {
    packet(3, 1, lc_flag);  // creates the loss control with media 3's 2 tries
    kpl::loss_control_receiver_t* lc = rx_.loss_control(3);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->max_tries(), 2);
    struct row_t {
        uint8_t tries;
        int copies;  // -1: no parameter
        uint8_t want_tries;
        uint8_t want_copies;
    };
    // The rows build on each other. Tries of 11 and 0 are refused and leave 2, and 3 copies do not
    // take either, leaving 1, though the PDU still returns 0. The last row has no copies
    // parameter, so the 2 from the row before stays.
    for (const row_t& r : {row_t{11, 3, 2, 1}, row_t{0, 3, 2, 1}, row_t{5, 2, 5, 2}, row_t{4, -1, 4, 2}}) {
        kpl::qos_media_byte_pdu_t p(kpl::qos_type::retrans_info, 3, r.tries);
        if (r.copies >= 0) {
            kpl::para_value_t v;
            v.set_scalar(kpl::para_value_t::kind_u8, static_cast<uint64_t>(r.copies));
            p.params()->set("qos_mx_ack_num", v);
        }
        EXPECT_EQ(pdu(p), 0);
        EXPECT_EQ(lc->max_tries(), r.want_tries) << int(r.tries);
        EXPECT_EQ(lc->copies(), r.want_copies) << int(r.tries);
    }
    // Set 1 chosen by a selector: a new loss control of media 2 takes it only
    // when both sets are valid and the mode says so.
    kpl::qos_media_byte_pdu_t s0(kpl::qos_type::retrans_info, 2, 6);
    kpl::qos_media_byte_pdu_t s1(kpl::qos_type::retrans_info, 2, 9);
    // Media 2 has no loss control yet, so both settings must be remembered until a packet creates
    // one. Selector 0 fills set 0 with 6 tries and selector 5 fills set 1 with 9.
    EXPECT_EQ(pdu(s0, 0), 0);
    EXPECT_EQ(pdu(s1, 5), 0);
    rx_.reset_stream(2, 1, 7);
    packet(2, 1);  // media 2 with mode 1 takes the loss control path
    ASSERT_NE(rx_.loss_control(2), nullptr);
    EXPECT_EQ(rx_.loss_control(2)->max_tries(), 9);
    // The second argument is the mode. Back at 0, the new loss control takes set 0 with its 6
    // tries, and the packet carries the flag that asks for loss control.
    rx_.reset_stream(2, 0, 7);
    packet(2, 1, lc_flag);
    EXPECT_EQ(rx_.loss_control(2)->max_tries(), 6);
}

TEST_F(QosReceiver, ConfirmRequestNotifiesAndOwnTypesAreIgnored) {
    kpl::qos_media_value_pdu_t req(kpl::qos_type::loss_congestion_confirm_request, 3, 77);
    EXPECT_EQ(pdu(req), 0);
    ASSERT_EQ(sink_.notified.size(), 1u);
    EXPECT_EQ(sink_.notified[0].code, 210);
    EXPECT_EQ(sink_.notified[0].media, 3);
    EXPECT_TRUE(sink_.notified[0].data.empty());
    kpl::qos_set_remote_bw_pdu_t bw(2, 300);
    kpl::qos_media_value_pdu_t note(kpl::qos_type::loss_congestion_confirm_notification, 2, 0);
    // The receiver sends these two types itself. Coming in, they return 0 but cause neither a
    // notification nor a reply.
    EXPECT_EQ(pdu(bw), 0);
    EXPECT_EQ(pdu(note), 0);
    EXPECT_EQ(sink_.notified.size(), 1u);
    EXPECT_TRUE(sink_.sent.empty());
    // Malformed: media 8 in a confirm request; a null chain.
    msg_db_holder_t bad(packet_test::chain_of_hex("3901" "08" "00000000" "00000000"));
    EXPECT_EQ(rx_.on_qos_pdu(now(), bad.get()), -1);
    EXPECT_EQ(rx_.on_qos_pdu(now(), nullptr), -1);
}

TEST_F(QosReceiver, NetworkInfoAndFiveSecondQualityNotifications) {
    // The stream must exist first, as network information for a media without one is ignored.
    packet(3, 1);
    kpl::qos_network_info_pdu_t ni;
    ni.count = 2;
    ni.entries[0] = {3, 1111, 2222, 4};
    ni.entries[1] = {5, 1, 1, 1};  // no stream: ignored
    kpl::para_value_t v;
    v.set_scalar(kpl::para_value_t::kind_u8, 6);
    ni.params()->set("bw_level_video", v);
    EXPECT_EQ(pdu(ni), 0);
    // This is the level of media 3. Had the entry for media 5 been taken, the minimum would be 1.
    EXPECT_EQ(rx_.min_level(), 4);
    // Half the packets lost over 5 s: the notification carries level 0.
    uint16_t seq = 2;
    // Numbers 2, 5, 8 and so on arrive, so two of every three are missing. Twenty steps of 300 ms
    // make 6 s, enough to pass the 5 s mark.
    for (int i = 0; i < 20; ++i) {
        clock_.advance_ms(300);
        packet(3, seq);
        seq = static_cast<uint16_t>(seq + 3);
    }
    ASSERT_FALSE(sink_.notified.empty());
    const auto& n = sink_.notified[0];
    EXPECT_EQ(n.code, 201);
    EXPECT_EQ(n.media, 3);
    ASSERT_EQ(n.data.size(), 64u);
    kpl::qos_stream_quality_t q;
    // Copying into a struct avoids reading raw bytes through a misaligned pointer, and the size
    // check before it keeps the copy inside the data.
    std::memcpy(&q, n.data.data(), 64);
    EXPECT_EQ(q.receive_level, 0);
    EXPECT_EQ(q.stream_level, 0);
    EXPECT_EQ(q.bw_level, 6);
    EXPECT_EQ(q.net_value1, 1111u);
    EXPECT_EQ(q.net_value2, 2222u);
    EXPECT_GT(q.loss_5s, 500u);
    EXPECT_EQ(rx_.min_level(), 0);
}

TEST_F(QosReceiver, StatisticsLineAfterAMinuteWithLossControl) {
    packet(3, 1, lc_flag);
    clock_.advance_ms(60000);
    packet(3, 2, lc_flag);
    // Exactly 60000 ms is not enough; the line goes out with a packet that comes later than that,
    // here at 60001 ms.
    EXPECT_TRUE(sink_.of_type(52).empty());
    clock_.advance_ms(1);
    packet(3, 3, lc_flag);
    const auto lines = sink_.of_type(52);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, 0);
    msg_db_holder_t c(packet_test::chain_of_hex(lines[0].hex));
    kpl::qos_monitor_pdu_t m;
    kpl::byte_reader_t r(c.get());
    ASSERT_EQ(m.decode(r, false), 0u);
    EXPECT_EQ(m.monitor_kind, 20);
    const std::string head = "00000000-0000-0000-0000-000000000000,CRLPS,0,3,255,";
    EXPECT_EQ(m.text.substr(0, head.size()), head);
    // One comma after the channel and 18 more make 19, so the line has 20 fields.
    EXPECT_EQ(std::count(m.text.begin(), m.text.end(), ','), 1 + 18);

    // The channel text: two little-endian halves.
    const uint8_t id[16] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                            0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    // The first eight bytes read as 0x0123456789ABCDEF and the last eight as 0xFEDCBA9876543210,
    // which the line prints as 01234567-89AB-CDEF and FEDC-BA9876543210.
    EXPECT_EQ(rx_.set_option(0, id), 0);
    const uint32_t monitor = 42;
    EXPECT_EQ(rx_.set_option(1, &monitor), 0);
    EXPECT_EQ(rx_.set_option(7, &monitor), -1);
    EXPECT_EQ(rx_.set_option(0, nullptr), -1);
    clock_.advance_ms(60001);
    packet(3, 4, lc_flag);
    const auto second = sink_.of_type(52);
    ASSERT_EQ(second.size(), 2u);
    msg_db_holder_t c2(packet_test::chain_of_hex(second[1].hex));
    kpl::qos_monitor_pdu_t m2;
    kpl::byte_reader_t r2(c2.get());
    ASSERT_EQ(m2.decode(r2, false), 0u);
    // The 50 characters are 36 of channel, 7 of ",CRLPS,", 5 of "42,3," and the first two digits
    // of 255.
    EXPECT_EQ(m2.text.substr(0, 50), "01234567-89AB-CDEF-FEDC-BA9876543210,CRLPS,42,3,25");
}

TEST_F(QosReceiver, BandwidthOverrideFileRows) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("qos_override_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "remote_qos.ini").string();
    // Mode w empties the file first, so nothing of a longer row remains. A failed ASSERT leaves
    // the lambda, not the test.
    auto write = [&](const std::string& text) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    struct row_t {
        const char* text;
        const char* sent;  // hex, or "" for nothing
    };
    // The rows share one receiver, so their order counts: the second repeats the pair just sent.
    // Parsing skips blanks and a plus sign and ignores text behind the number. 500 is sent as
    // 000001f4, and 259 becomes media 3, as 259 - 256 = 3, with 777 as 00000309.
    const row_t rows[] = {
        {"3\n500\n", "360103000001f400000000"},
        {"3\n500\n", ""},  // the same pair again
        {"  +3 kbit\n 501 \n", "360103000001f500000000"},
        {"8\n500\n", ""},
        {"0\n500\n", ""},
        {"259\n777\n", "360103000003" "0900000000"},  // media 259 modulo 256
        {"", ""},
    };
    for (const row_t& r : rows) {
        write(r.text);
        const size_t before = sink_.sent.size();
        rx_.apply_bandwidth_override(path);
        if (*r.sent) {
            ASSERT_EQ(sink_.sent.size(), before + 1) << r.text;
            EXPECT_EQ(sink_.sent.back().hex, r.sent) << r.text;
            EXPECT_EQ(sink_.sent.back().kind, 1);
        } else {
            EXPECT_EQ(sink_.sent.size(), before) << r.text;
        }
    }
    std::filesystem::remove_all(dir);
    const size_t before = sink_.sent.size();
    rx_.apply_bandwidth_override(path);  // missing file
    EXPECT_EQ(sink_.sent.size(), before);
}

}  // namespace
