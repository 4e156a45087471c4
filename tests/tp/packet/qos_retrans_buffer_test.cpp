// The retransmission buffer: NACK copies and the 35 ms gap, two generations
// per slot and their expiry, group acknowledgements and neighbour offsets.
#include <gtest/gtest.h>

#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "compat/clock/clock.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tests/tp/packet/qos_media_support.h"
#include "tp/h/qos_ext_area.h"
#include "tp/h/qos_groups.h"
#include "tp/h/qos_retrans_buffer.h"

namespace {

using kpl::msg_db_holder_t;
using kpl::retransmission_buffer_t;
using packet_test::data_header;

struct resend_log_t final : kpl::qos_resend_sink_it {
    struct item_t {
        uint16_t seq;
        uint32_t ts;
    };
    // The parameter hides the member of the same name, hence this->media. A test using a buffer of
    // another media has to set the member first, or this check fails.
    void resend(uint8_t media, kpl::sent_packet_t& e, uint32_t ts) override {
        EXPECT_EQ(media, this->media);
        log.push_back({e.seq, ts});
    }
    uint8_t media = 3;
    std::vector<item_t> log;
};

// A ts of 0 builds a NACK without a timestamp. The media is fixed at 3, even for the media 2
// buffer below, which still answers it.
kpl::nack_t nack_for(std::vector<uint16_t> seqs, uint32_t ts) {
    kpl::nack_t n(3, std::move(seqs));
    if (ts) n.set_ts(ts);
    return n;
}

class RetransBuffer : public ::testing::Test {
protected:
    compat::manual_clock clock_{3'000'000};
    compat::scoped_clock_source src_{clock_};
    resend_log_t sink_;
    uint32_t now() const { return compat::tick_count(); }
    // Packets are stored with a value of 1, since 0 would keep them out, and at the current manual
    // time, from which their expiry is measured.
    void store(retransmission_buffer_t& b, uint16_t seq, const packet_test::media_packet_spec_t& spec = {},
               uint8_t flags = 0) {
        msg_db_holder_t p(packet_test::media_packet(spec));
        b.store(seq, data_header(3, seq, flags), p.get(), 1, 0, now());
    }
};

TEST_F(RetransBuffer, NackCopiesAndTheResendGap) {
    retransmission_buffer_t b(&sink_, 3, 512);
    for (uint16_t s = 1; s <= 10; ++s) store(b, s);
    EXPECT_EQ(b.stored(), 10u);
    // The loss control hands the same NACK over three times: one resend.
    const kpl::nack_t n = nack_for({4, 7}, 0x0100 | 1);
    // The clock does not move and the timestamp is the same, so numbers 4 and 7 are resent once
    // each, and the NACK's timestamp goes along to the sink.
    for (int i = 0; i < 3; ++i) b.on_nack(n);
    ASSERT_EQ(sink_.log.size(), 2u);
    EXPECT_EQ(sink_.log[0].seq, 4);
    EXPECT_EQ(sink_.log[0].ts, 0x0101u);
    struct row_t {
        uint32_t gap_ms;
        size_t resends;
    };
    // The second NACK carries a new timestamp, so the gap decides: 20 ms is below 35 and gives no
    // second resend, 40 ms does.
    for (const row_t& r : {row_t{20, 1}, row_t{40, 2}}) {
        resend_log_t sink;
        retransmission_buffer_t rb(&sink, 3, 512);
        store(rb, 5);
        rb.on_nack(nack_for({5}, 0x1001));
        clock_.advance_ms(r.gap_ms);
        rb.on_nack(nack_for({5}, 0x1002));
        EXPECT_EQ(sink.log.size(), r.resends) << r.gap_ms;
    }
    // Not stored: a null packet, value 0, a retransmission.
    retransmission_buffer_t c(&sink_, 3, 512);
    msg_db_holder_t p(packet_test::media_packet({}));
    c.store(1, data_header(3, 1, 0), nullptr, 1, 0, now());
    c.store(2, data_header(3, 2, 0), p.get(), 0, 0, now());
    c.store(3, data_header(3, 3, kpl::qos_flag::retransmission), p.get(), 1, 0, now());
    EXPECT_EQ(c.stored(), 0u);
    EXPECT_EQ(c.find(1), nullptr);
}

TEST_F(RetransBuffer, TwoGenerationsAndExpiry) {
    struct row_t {
        const char* name;
        uint8_t media;
        uint32_t later_ms;
        bool old_kept;
    };
    const row_t rows[] = {
        {"overwritten soon: previous generation", 3, 100, true},
        {"2500 ms later: both dropped", 3, 2500, false},
        {"desktop share keeps the previous generation", 2, 2500, true},
    };
    for (const row_t& r : rows) {
        resend_log_t sink;
        sink.media = r.media;
        retransmission_buffer_t b(&sink, r.media, 512);
        store(b, 5);
        clock_.advance_ms(r.later_ms);
        // The window of 512 gives 517 the slot of 5, as 517 - 512 = 5. Packet 5 stays on as the
        // previous generation if it is recent enough or the buffer's media is 2.
        store(b, 517);  // same slot
        b.on_nack(nack_for({5, 517}, 0x2001));
        std::vector<uint16_t> got;
        for (const auto& i : sink.log) got.push_back(i.seq);
        EXPECT_EQ(got, r.old_kept ? (std::vector<uint16_t>{5, 517}) : (std::vector<uint16_t>{517})) << r.name;
    }
    // A third packet in the slot pushes the first one out.
    retransmission_buffer_t b(&sink_, 3, 512);
    store(b, 5);
    store(b, 517);
    // 1029 - 1024 = 5, the same slot once more. With room for two generations, 1029 and 517 remain
    // and 5 is lost.
    store(b, 1029);
    EXPECT_EQ(b.find(5), nullptr);
    EXPECT_NE(b.find(517), nullptr);
    // Window rules.
    EXPECT_EQ(retransmission_buffer_t(&sink_, 3, 0).window(), 512);
    // A window of 0 or one of 600 becomes 512, while 100 is taken as given.
    EXPECT_EQ(retransmission_buffer_t(&sink_, 3, 600).window(), 512);
    EXPECT_EQ(retransmission_buffer_t(&sink_, 3, 100).window(), 100);
}

TEST_F(RetransBuffer, GroupAcksAndNeighbourOffsets) {
    retransmission_buffer_t b(&sink_, 3, 512);
    packet_test::media_packet_spec_t g;
    g.ext_flags = kpl::qos_ext::group;
    g.group = 40;
    g.group_size = 3;
    const uint8_t lc = kpl::qos_flag::loss_controlled;
    // Neighbour offsets only once a NACK with "ts:" has been seen.
    store(b, 10, g, lc);
    EXPECT_FALSE(b.nack_has_ts());
    b.on_nack(nack_for({10}, 0x3001));
    EXPECT_TRUE(b.nack_has_ts());
    store(b, 20, g, lc);
    store(b, 22, g, lc);
    store(b, 23, g, lc);
    // Packet 10 was stored before the timestamped NACK and does not count, so 20 has no neighbour
    // behind it.
    EXPECT_EQ(b.find(20)->backward, 0);
    EXPECT_EQ(b.find(22)->backward, 2);
    // High byte 1 is the distance to 22 and low byte 3 the distance to 20. With one neighbour
    // known, as for 22, it sits in the low byte.
    EXPECT_EQ(b.find(23)->backward, 0x0103);
    EXPECT_EQ(b.find(20)->forward, 0x0203);  // 2 from 22, then 3 from 23
    EXPECT_EQ(b.find(22)->forward, 1);
    kpl::qos_data_header_t h = data_header(3, 23, lc | 0x40);
    kpl::qos_ext_summary_t ext;
    EXPECT_TRUE(b.add_neighbours(23, h, ext));
    EXPECT_EQ(h.flags, lc | kpl::qos_flag::neighbours);
    EXPECT_EQ(ext.backward, 0x0103);
    EXPECT_EQ(ext.ext_flags & kpl::qos_ext::neighbours, kpl::qos_ext::neighbours);
    // A NACK without "ts:" stops the offsets.
    b.on_nack(nack_for({20}, 0));
    EXPECT_FALSE(b.nack_has_ts());
    store(b, 24, g, lc);
    EXPECT_EQ(b.find(24)->backward, 0);
    // Packet 23 still had offsets to give a moment ago; without timestamps in the NACKs they are
    // withheld.
    EXPECT_FALSE(b.add_neighbours(23, h, ext));

    EXPECT_FALSE(b.is_group_acked(22));
    // The acknowledgement names group 40 and an SSRC, not packet numbers, so packet 22 counts as
    // acknowledged through its group.
    kpl::group_ack_t ack(3, {{40, 0x11223344}});
    b.on_group_ack(ack);
    EXPECT_TRUE(b.is_group_acked(22));
    EXPECT_TRUE(b.find(22)->group_state & 4);
    store(b, 30, {}, lc);  // no group field
    EXPECT_EQ(b.find(30)->group_state, 1);
    EXPECT_FALSE(b.is_group_acked(30));
    EXPECT_FALSE(b.is_group_acked(31));
}

TEST(GroupControl, SenderOffsetsAndSweeps) {
    compat::manual_clock clock{1'000};
    compat::scoped_clock_source src{clock};
    kpl::group_control_sender_t s;
    // Same group number under two SSRCs; they are tracked apart, so acknowledging b leaves a open.
    const kpl::group_item_t a{7, 1}, b{7, 2};
    EXPECT_EQ(s.on_sent(10, a), 0);
    EXPECT_EQ(s.on_sent(12, a), 2);
    // 13 is 1 past 12 and 3 past 10, giving 0x01 and 0x03. At 300 the nearest is 287 back, too far
    // for one byte.
    EXPECT_EQ(s.on_sent(13, a), 0x0103);
    EXPECT_EQ(s.on_sent(300, a), 0);  // distance above 255
    s.on_group_ack(b);
    EXPECT_TRUE(s.is_acked(b));
    EXPECT_FALSE(s.is_acked(a));
    EXPECT_EQ(s.ssrc_count(), 2u);
    // An SSRC unused for 300000 ms goes at the next sweep; sweeps run at most
    // every 300000 ms.
    clock.advance_ms(249000);
    // This use at 249000 ms keeps a alive through the sweep at 349000 ms, when it has been idle
    // for 100000 ms.
    s.on_sent(14, a);
    clock.advance_ms(100000);
    EXPECT_FALSE(s.is_acked(b));  // b idle 349000 ms: gone
    EXPECT_EQ(s.ssrc_count(), 1u);
    s.on_group_ack(b);
    clock.advance_ms(290000);
    EXPECT_FALSE(s.sweep_and_is_empty());  // a idle 390000 ms, but the last sweep was 290000 ms ago
    EXPECT_EQ(s.ssrc_count(), 2u);
    clock.advance_ms(10001);
    // The last sweep was 300001 ms ago. By now a has been idle for 400001 ms and b for 300001 ms,
    // so both go.
    EXPECT_TRUE(s.sweep_and_is_empty());
}

TEST(GroupControl, ReceiverCountsFecAndNeighbours) {
    compat::manual_clock clock{1'000};
    compat::scoped_clock_source src{clock};
    std::deque<kpl::group_item_t> acks;
    kpl::group_control_receiver_t r(&acks);
    packet_test::media_packet_spec_t g;
    g.ext_flags = kpl::qos_ext::group;
    g.group = 9;
    g.group_size = 3;
    auto feed = [&](uint16_t seq, const packet_test::media_packet_spec_t& spec, uint8_t flags = 0) {
        msg_db_holder_t p(packet_test::media_packet(spec));
        return r.on_packet(data_header(3, seq, flags), p.get());
    };
    EXPECT_EQ(feed(1, g), 0u);
    packet_test::media_packet_spec_t unsized = g;
    unsized.group_size = 0xFF;  // keeps the size stated before
    EXPECT_EQ(feed(2, unsized), 0u);
    // Third packet of a group of 3: the call returns the size and queues one acknowledgement. A
    // fourth packet afterwards queues nothing more.
    EXPECT_EQ(feed(3, g), 3u);
    EXPECT_EQ(acks.size(), 1u);
    EXPECT_EQ(feed(4, g), 0u);
    EXPECT_EQ(acks.size(), 1u);
    packet_test::media_packet_spec_t zero = g;
    zero.group_size = 0;
    EXPECT_EQ(feed(5, zero), 0u);

    struct fec_row_t {
        uint8_t count;
        std::vector<uint16_t> members;
    };
    // A count of 2 protects 500 itself and the next two. Counts of 0 and 128 are refused, so not
    // even 500 becomes a member.
    for (const fec_row_t& f : {fec_row_t{2, {500, 501, 502}}, fec_row_t{0, {}}, fec_row_t{128, {}}}) {
        std::deque<kpl::group_item_t> q;
        kpl::group_control_receiver_t rr(&q);
        packet_test::media_packet_spec_t fec = g;
        fec.group = 77;
        fec.payload_type = 110;
        fec.rtp_body = {f.count, 0, 0};
        msg_db_holder_t p(packet_test::media_packet(fec));
        rr.on_packet(data_header(3, 500, 0), p.get());
        // The range starts two numbers before the FEC packet and ends three after the last member,
        // to catch a span that is too wide.
        for (uint16_t s = 498; s <= 505; ++s) {
            kpl::group_item_t it;
            const bool member = rr.member_of(s, it);
            const bool want = std::find(f.members.begin(), f.members.end(), s) != f.members.end();
            EXPECT_EQ(member, want) << int(f.count) << " at " << s;
        }
    }
    // Backward word 0x0301 at 100 names 99 and 97; forward offsets are read too
    // (not on FEC packets); the field is zeroed after reading.
    std::deque<kpl::group_item_t> q;
    kpl::group_control_receiver_t rr(&q);
    packet_test::media_packet_spec_t n = g;
    n.ext_flags |= kpl::qos_ext::neighbours;
    // The bytes are distances back: 100 - 1 = 99 and 100 - 3 = 97. The forward word gives 100 + 2
    // = 102.
    n.backward = 0x0301;
    n.forward = 0x0002;
    msg_db_holder_t p(packet_test::media_packet(n));
    rr.on_packet(data_header(3, 100, kpl::qos_flag::neighbours), p.get());
    kpl::group_item_t it;
    EXPECT_TRUE(rr.member_of(99, it));
    EXPECT_TRUE(rr.member_of(97, it));
    EXPECT_TRUE(rr.member_of(102, it));
    EXPECT_FALSE(rr.member_of(98, it));
    uint16_t bw = 1, fw = 1;
    uint8_t l = 0;
    ASSERT_TRUE(kpl::qos_data_header_length(p.get(), l));
    EXPECT_TRUE(kpl::take_ext3(p.get(), n.ext_flags, l, bw, fw));
    EXPECT_EQ(bw, 0);
    EXPECT_EQ(fw, 0);
}

TEST(QosExtArea, OffsetsAndShortChains) {
    uint32_t size = 9;
    EXPECT_EQ(kpl::ext_offset(1, 0, size), 0u);
    EXPECT_EQ(size, 0u);
    // Field 3 comes after 21 bytes of header, the 4-byte field, 3 bytes of group and 2 of skip, so
    // it starts at 30.
    EXPECT_EQ(kpl::ext_offset(3, 0x0F, size), 21u + 4 + 3 + 2);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(kpl::ext_offset(1, 0x03, size), 25u);
    EXPECT_EQ(size, 3u);
    msg_db_holder_t twenty(packet_test::chain_of(std::vector<uint8_t>(20, 0)));
    uint8_t flags = 0;
    EXPECT_EQ(kpl::read_ext_flags(twenty.get(), &flags), 0);
    // The group field needs L of 24 (28 with the 4-byte field).
    packet_test::media_packet_spec_t g;
    g.ext_flags = kpl::qos_ext::group | kpl::qos_ext::field4;
    g.group = 0x1234;
    g.group_size = 5;
    msg_db_holder_t p(packet_test::media_packet(g));
    uint8_t out[3];
    EXPECT_TRUE(kpl::read_ext1(p.get(), g.ext_flags, 28, out));
    EXPECT_EQ(out[0] | (out[1] << 8), 0x1234);
    EXPECT_EQ(out[2], 5);
    // The group field ends at 21 + 4 + 3 = 28, so a length of 27 cuts off its last byte.
    EXPECT_FALSE(kpl::read_ext1(p.get(), g.ext_flags, 27, out));
    EXPECT_FALSE(kpl::read_ext1(p.get(), kpl::qos_ext::field4, 28, out));
}

TEST(QosExtArea, RtpFecDetection) {
    struct row_t {
        const char* name;
        std::vector<uint8_t> rtp;
        int count;
    };
    // The count follows the 12-byte header, the CSRCs and the extension: one CSRC puts it at 16,
    // one extension word at 12 + 4 + 4 = 20. Padding comes off the end first: of 16 bytes, 3 of
    // padding leave 13 and the count survives, while 4 leave 12 and nothing to read.
    const row_t rows[] = {
        {"plain", {0x80, 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 4, 9}, 4},
        {"marker bit", {0x80, 0x80 | 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 6}, 6},
        {"other type", {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 4}, -1},
        {"version 1", {0x40, 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 4}, -1},
        {"one CSRC", {0x81, 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4, 7}, 7},
        {"CSRC past the end", {0x82, 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4, 7}, -1},
        {"extension of one word",
         {0x90, 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 3}, 3},
        {"extension too long", {0x90, 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 9, 1, 2, 3, 4, 3}, -1},
        {"padding", {0xA0, 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 5, 0, 0, 3}, 5},
        {"padding eats the count", {0xA0, 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 5, 0, 0, 4}, -1},
        {"header only", {0x80, 110, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, -1},
    };
    for (const row_t& r : rows)
        EXPECT_EQ(kpl::rtp_fec_protected_count(r.rtp.data(), static_cast<uint32_t>(r.rtp.size())), r.count)
            << r.name;
}

}  // namespace

namespace {

// A data header length of 20 or less carries no extension area: no group,
// no skip notice, no neighbour offsets.
TEST(QosExtArea, ShortDataHeaderCarriesNoExtensions) {
    compat::manual_clock clock{1'000};
    compat::scoped_clock_source src{clock};
    packet_test::media_packet_spec_t g;
    g.ext_flags = kpl::qos_ext::group | kpl::qos_ext::skip;
    g.group = 3;
    // At a normal header length a group of size 1 would be complete with this one packet, so the 0
    // and the empty queue below come from the short length.
    g.group_size = 1;
    g.skip = 0;
    std::vector<uint8_t> bytes = packet_test::media_packet_bytes(g);
    // Byte 6 of the packet is the header length L. The extension bytes are still there; the length
    // alone hides them.
    bytes[6] = 20;  // L below 21
    msg_db_holder_t p(packet_test::chain_of(bytes));
    kpl::qos_packet_group_t out;
    EXPECT_FALSE(kpl::read_packet_group(p.get(), out));
    std::deque<kpl::group_item_t> acks;
    kpl::group_control_receiver_t r(&acks);
    EXPECT_EQ(r.on_packet(data_header(3, 1, 0), p.get()), 0u);
    EXPECT_TRUE(acks.empty());
    uint16_t skip = 1;
    EXPECT_FALSE(kpl::take_ext2(p.get(), g.ext_flags, 20, skip));
    msg_db_holder_t empty(packet_test::chain_of({}));
    uint8_t l = 0;
    EXPECT_FALSE(kpl::qos_data_header_length(empty.get(), l));
    EXPECT_FALSE(kpl::read_packet_group(nullptr, out));
}

}  // namespace
