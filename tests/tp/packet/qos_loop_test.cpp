// A QoS sender and receiver joined by a seeded lossy path on the manual
// clock: the sender keeps every packet in its retransmission buffer and
// answers the receiver's NACKs (echoing their "ts:"), groups of four data
// packets and one FEC packet are acknowledged, and the receiver delivers in
// order whatever it does not give up.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "compat/clock/clock.h"
#include "tests/tp/packet/packet_chain_support.h"
#include "tests/tp/packet/qos_media_support.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/qos_ext_area.h"
#include "tp/h/qos_receiver.h"
#include "tp/h/qos_retrans_buffer.h"

namespace {

using kpl::msg_db_holder_t;
using kpl::msg_db_t;

// Data headers, the buffer, the settings PDU and the loss_control lookups have to agree on this
// index.
constexpr uint8_t media = 3;
constexpr uint32_t ssrc = 0x5EED0001;

// Stands on both sides of the path as the sink of receiver and buffer. A packet goes from
// send_packet through carry into the receiver, whose feedback comes back through send to the
// buffer, whose answer leaves through resend and carry again. rx and buffer must be set before the
// first packet.
struct loop_t final : kpl::qos_receiver_sink_it, kpl::qos_resend_sink_it {
    loop_t(uint32_t seed, double forward_loss, double reverse_loss)
        : rng(seed), forward_loss(forward_loss), reverse_loss(reverse_loss) {}

    // Receiver → sender: NACKs and group ACKs, through the reverse path.
    int send(int kind, uint8_t, msg_db_t* message) override {
        // The holder takes over the message, so the early returns below release it too.
        msg_db_holder_t m(message);
        if (kind != 2) return 0;
        kpl::byte_reader_t r(m.get());
        uint8_t type = 0, version = 0;
        r.read_u8(type).read_u8(version);
        // Noted before the loss draw, so order also holds PDUs the reverse path then drops, while
        // nacks and group_acks count only what reached the sender.
        order.push_back(type);
        if (chance(rng) < reverse_loss) return 0;
        if (type == kpl::qos_type::nack) {
            kpl::nack_t nack;
            // The two header bytes are already read, so the version has to be handed over before
            // decode continues with the rest.
            nack.set_version_byte(version);
            EXPECT_EQ(nack.decode(r, true), 0u);
            nacks.push_back(nack.seqs);
            buffer->on_nack(nack);
        } else if (type == kpl::qos_type::group_ack) {
            kpl::group_ack_t ack;
            ack.set_version_byte(version);
            EXPECT_EQ(ack.decode(r, true), 0u);
            group_acks += ack.items.size();
            buffer->on_group_ack(ack);
        }
        return 0;
    }
    int on_notify(uint8_t, const kpl::qos_command_block_t*) override { return 0; }
    int spare() override { return 0; }

    // Sender → receiver, through the forward path.
    void resend(uint8_t, kpl::sent_packet_t& e, uint32_t ts) override {
        // A resend draws against the forward loss like a first send, so a repair can itself be
        // lost and asked for again. A zero ts means there is no stamp to echo, and the echo flag
        // stays off.
        kpl::qos_data_header_t h = packet_test::data_header(media, e.seq, 0);
        h.flags = static_cast<uint8_t>(e.flags | kpl::qos_flag::retransmission | (ts ? kpl::qos_flag::echo : 0));
        h.time_stamp = ts;
        ++resends;
        carry(h, e.chain);
    }

    // Hands the receiver a duplicate, so the caller's packet stays usable for later resends. A
    // drop of 0 means this packet is delivered now; the listed packets were held back behind it
    // and follow it, which is why its number is recorded first.
    void carry(const kpl::qos_data_header_t& h, msg_db_t* packet) {
        if (chance(rng) < forward_loss) return;
        msg_db_holder_t copy(msg_db_t::duplicate(packet));
        uint8_t drop = 0;
        uint16_t count = 0;
        msg_db_t* const* list = nullptr;
        rx->on_media_packet(compat::tick_count(), h, copy.get(), drop, count, list, 0);
        if (drop == 0) delivered.push_back(h.seq);
        for (uint16_t i = 0; i < count; ++i) {
            const auto b = packet_test::bytes_of(list[i]);
            // A released chain comes without its header, so its number is read from the last two
            // body bytes, where send_packet put it: 0xFA and 0x00 give 64000.
            delivered.push_back(static_cast<uint16_t>((b[b.size() - 2] << 8) | b.back()));
        }
    }

    // Without groups the fec request is ignored, and every fifth packet becomes ordinary data with
    // no group field.
    void send_packet(uint16_t seq, uint16_t group, bool fec) {
        packet_test::media_packet_spec_t spec;
        spec.ext_flags = groups ? kpl::qos_ext::group : 0;
        fec = fec && groups;
        spec.group = group;
        spec.group_size = 4;
        spec.ssrc = ssrc;
        spec.payload_type = fec ? 110 : 96;
        spec.rtp_body = {static_cast<uint8_t>(fec ? 4 : 0), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        msg_db_holder_t p(packet_test::media_packet(spec));
        const kpl::qos_data_header_t h =
            packet_test::data_header(media, seq, kpl::qos_flag::loss_controlled, 0, compat::tick_count(), 2);
        // Stored before the path can drop it; otherwise a lost packet could not be resent.
        buffer->store(seq, h, p.get(), 1, 0, compat::tick_count());
        carry(h, p.get());
    }

    // Both directions draw from this one generator, so one extra draw anywhere changes every later
    // loss of the row. Draws lie in [0, 1), so a loss of 0.0 drops nothing.
    std::mt19937 rng;
    std::uniform_real_distribution<double> chance{0.0, 1.0};
    double forward_loss, reverse_loss;
    kpl::qos_receiver_t* rx = nullptr;
    kpl::retransmission_buffer_t* buffer = nullptr;
    std::vector<uint16_t> delivered;
    std::vector<std::vector<uint16_t>> nacks;
    size_t group_acks = 0;
    std::vector<uint8_t> order;  // PDU types as the receiver sent them
    bool groups = true;
    uint32_t resends = 0;
};

struct loop_row_t {
    const char* name;
    uint32_t seed;
    double forward_loss, reverse_loss;
    uint32_t packets;
    uint16_t first_seq;
    // Bounds only the numbers given up, not those settled by a group: 0.98 of 2000 allows 40.
    double min_delivered;  // share of the sent numbers
    bool groups;
};

TEST(QosLoop, RepairsThroughTheRetransmissionBuffer) {
    const loop_row_t rows[] = {
        {"1 % loss", 11, 0.01, 0.0, 2000, 0, 0.999, true},
        {"5 % loss", 12, 0.05, 0.0, 2000, 0, 0.995, true},
        {"10 % loss, 5 % of feedback lost", 13, 0.10, 0.05, 2000, 0, 0.98, true},
        {"across the wrap", 14, 0.05, 0.02, 3000, 0, 0.99, true},
        {"5 % loss without groups: every loss asked for", 15, 0.05, 0.0, 2000, 0, 0.999, false},
        {"10 % loss without groups, 10 % of NACKs lost", 16, 0.10, 0.10, 2000, 0, 0.995, false},
    };
    for (const loop_row_t& row : rows) {
        compat::manual_clock clock{5'000'000};
        compat::scoped_clock_source src{clock};
        // Declared before the receiver and the buffer, which keep it as their sink, so it is
        // destroyed after them.
        loop_t loop(row.seed, row.forward_loss, row.reverse_loss);
        kpl::qos_receiver_t rx(&loop);
        kpl::retransmission_buffer_t buffer(&loop, media, 512);
        loop.rx = &rx;
        loop.groups = row.groups;
        loop.buffer = &buffer;
        const uint8_t on = 1;
        rx.set_option(10, &on);
        kpl::qos_media_byte_pdu_t settings(kpl::qos_type::retrans_info, media, 3);
        // The peer's group setting goes in before any media, and in the rows without groups as
        // well; those differ only in the packets they send.
        kpl::para_value_t fec;
        fec.set_scalar(kpl::para_value_t::kind_u8, 1);
        settings.params()->set("peer_qos_fec_gr", fec);
        msg_db_holder_t sp(packet_test::empty_chain(128));
        kpl::byte_writer_t w(sp.get());
        ASSERT_EQ(settings.encode(w, false), 0u);
        ASSERT_EQ(rx.on_qos_pdu(compat::tick_count(), sp.get()), 0);

        // Only the row of 3000 packets qualifies: from 64000 it sends 1536 numbers up to 65535 and
        // 1464 from 0 on.
        const bool wrap = row.first_seq == 0 && row.packets > 2000;
        uint16_t seq = wrap ? 64000 : row.first_seq;
        if (wrap) {
            // Start the window just before the wrap: a first packet below 0x8000, then a jump.
            loop.send_packet(32000, 1, false);
            // seq is not advanced, so the loop below sends 64000 again and the receiver must not
            // deliver it twice.
            loop.send_packet(seq, 2, false);
        }
        const uint16_t start = seq;
        for (uint32_t i = 0; i < row.packets; ++i, ++seq) {
            // Five consecutive numbers share a group, the fifth being its FEC packet: i = 0 to 4
            // is group 100, i = 5 to 9 group 101.
            loop.send_packet(seq, static_cast<uint16_t>(100 + i / 5), i % 5 == 4);
            clock.advance_ms(10);
            auto* lc = rx.loss_control(media);
            // Five packets at 10 ms each make up the 50 ms timer period.
            if (i % 5 == 4 && lc) lc->timer_work();
        }
        // Let the repairs finish.
        for (int i = 0; i < 400; ++i) {
            clock.advance_ms(50);
            if (auto* lc = rx.loss_control(media)) lc->timer_work();
        }

        // In order, never twice.
        std::set<uint16_t> seen;
        for (size_t i = 0; i < loop.delivered.size(); ++i) {
            ASSERT_TRUE(seen.insert(loop.delivered[i]).second) << row.name << ": " << loop.delivered[i] << " twice";
            if (i > 0) {
                // The 16-bit difference accepts gaps and the wrap but no step back: 65535 to 0
                // gives 0, while 5 to 4 gives 65534 and fails.
                ASSERT_LT(static_cast<uint16_t>(loop.delivered[i] - loop.delivered[i - 1] - 1), 0x7FFF) << row.name;
            }
        }
        // Counts only numbers of the run itself; 32000, sent ahead of the wrap, lies 33536 past
        // the start and drops out.
        uint32_t from_run = 0;
        for (uint16_t s : loop.delivered)
            if (static_cast<uint16_t>(s - start) < row.packets) ++from_run;
        // A number not delivered was settled by its complete group (its FEC
        // packet stands in for it) or given up after its requests.
        const kpl::loss_stats_t st = rx.loss_control(media)->take_stats();
        EXPECT_EQ(row.packets - from_run, st.settled_by_group + st.given_up) << row.name;
        EXPECT_LE(st.given_up, static_cast<uint32_t>((1.0 - row.min_delivered) * row.packets)) << row.name;
        EXPECT_EQ(st.groups_completed > 0, row.groups) << row.name;
        if (!row.groups) {
            EXPECT_EQ(st.settled_by_group, 0u) << row.name;
            // At least half the expected first losses must be resent, so more than 50 for 5 % of
            // 2000. With groups, complete ones settle losses unasked, so only the check for some
            // resend applies.
            EXPECT_GT(loop.resends, row.forward_loss * row.packets / 2) << row.name;
        }
        EXPECT_GT(loop.resends, 0u) << row.name;
        EXPECT_EQ(loop.group_acks > 0, row.groups) << row.name;
        // Group ACKs go out only just ahead of a NACK.
        for (size_t i = 0; i < loop.order.size(); ++i)
            if (loop.order[i] == kpl::qos_type::group_ack) {
                // A group ACK as the last PDU, or followed by another one, fails here.
                ASSERT_LT(i + 1, loop.order.size()) << row.name;
                EXPECT_EQ(loop.order[i + 1], kpl::qos_type::nack) << row.name;
            }
        // Every NACK is within the 512 limit.
        for (const auto& n : loop.nacks) EXPECT_LE(n.size(), 512u);
        // The sender sees complete groups acknowledged.
        uint32_t acked = 0;
        // seq is one past the last number sent, so this looks back over the final 500 numbers.
        for (uint32_t i = 0; i < 500; ++i) acked += buffer.is_group_acked(static_cast<uint16_t>(seq - 1 - i)) ? 1 : 0;
        EXPECT_EQ(acked > 0, row.groups) << row.name;
    }
}

}  // namespace
