/*
 * Keeps copies of sent media packets so that they can go out again when the peer reports them
 * missing. store() files each packet under its sequence number in one of two generations;
 * on_nack() and resend_one() look it up with find() and pass it to the sink. One tracker records
 * the packet groups sent, another the groups acknowledged. NACKs also steer storing: once one
 * carries a time stamp, store() links packets by their distances, and add_neighbours() later puts
 * those links into a packet's extension.
 */
#include "tp/h/qos_retrans_buffer.h"

#include <algorithm>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "tp/h/qos_ext_area.h"

namespace kpl {

namespace {
// When the counter has wrapped, the result is one less than the modulo difference: now 5 and t
// 0xFFFFFFFE give 7 - 1 = 6.
uint32_t elapsed(uint32_t now, uint32_t t) { return now - t - (now < t ? 1 : 0); }
}  // namespace

retransmission_buffer_t::retransmission_buffer_t(qos_resend_sink_it* sink, uint8_t media, uint16_t window)
    : sink_(sink), media_(media), window_(window == 0 || window > 511 ? max_window : window) {}

retransmission_buffer_t::~retransmission_buffer_t() {
    for (sent_packet_t& e : current_) release(e);
    for (sent_packet_t& e : previous_) release(e);
}

void retransmission_buffer_t::release(sent_packet_t& e) { msg_db_t::release_ptr(&e.chain); }

sent_packet_t* retransmission_buffer_t::find(uint16_t seq) {
    const uint32_t i = seq % window_;
    // Numbers that are equal modulo the window share a slot, so the stored number has to match as
    // well. With a window of 100, packets 105 and 205 both use slot 5: 205 sits in current_ and
    // 105 in previous_.
    if (current_[i].chain && current_[i].seq == seq) return &current_[i];
    if (previous_[i].chain && previous_[i].seq == seq) return &previous_[i];
    return nullptr;
}

void retransmission_buffer_t::store(uint16_t seq, const qos_data_header_t& header, const msg_db_t* packet,
                                    uint32_t value, uint8_t small_value, uint32_t now,
                                    qos_ext_summary_t* summary_out) {
    if (!packet || value == 0 || (header.flags & qos_flag::retransmission)) return;
    ++stored_;
    const uint32_t i = seq % window_;
    sent_packet_t& cur = current_[i];
    sent_packet_t& prev = previous_[i];
    if (cur.chain) {
        // Media 2 keeps the older packet whatever its age. For other media, a packet that is
        // keep_ms old or more is dropped together with the one before it.
        if (media_ != 2 && elapsed(now, cur.stamp) >= keep_ms) {
            release(cur);
            release(prev);
        } else {
            release(prev);
            prev = cur;
            cur.chain = nullptr;
            prev.stamp = now;
        }
    }
    cur = sent_packet_t{};
    cur.seq = seq;
    // The entry owns this copy until release(); a null copy leaves the slot empty as far as find()
    // is concerned.
    cur.chain = msg_db_t::duplicate(packet);
    cur.value = value;
    const uint8_t h[8] = {header.byte0,
                          header.rtt_code,
                          static_cast<uint8_t>(header.seq >> 8),
                          static_cast<uint8_t>(header.seq),
                          static_cast<uint8_t>(header.time_stamp >> 24),
                          static_cast<uint8_t>(header.time_stamp >> 16),
                          static_cast<uint8_t>(header.time_stamp >> 8),
                          static_cast<uint8_t>(header.time_stamp)};
    std::copy(h, h + 8, cur.header);
    cur.flags = header.flags;
    cur.stamp = now;
    cur.small_value = small_value;

    if (header.flags & qos_flag::loss_controlled) {
        qos_packet_group_t g;
        if (read_packet_group(cur.chain, g)) {
            cur.group_state = 2;
            cur.item = g.item;
            cur.summary.ext_flags = g.ext_flags;
            cur.summary.header_length = g.header_length;
            cur.summary.group = g.item.group;
            cur.summary.group_size = g.size;
            if (nack_has_ts_) {
                cur.backward = sent_groups_.on_sent(seq, g.item);
                // backward holds up to two one-byte distances, low byte first. For packet 110 and
                // 0x0503, packet 107 gets forward 3 and packet 105 gets 5. A second link to the
                // same packet shifts the first into the high byte, and a third pushes the oldest
                // out.
                for (int k = 0; k < 2; ++k) {
                    const uint8_t b = static_cast<uint8_t>(cur.backward >> (8 * k));
                    if (b == 0) continue;
                    sent_packet_t* earlier = find(static_cast<uint16_t>(seq - b));
                    if (!earlier) break;
                    earlier->forward = earlier->forward == 0 ? b : static_cast<uint16_t>((earlier->forward << 8) | b);
                }
            }
        } else {
            cur.group_state = 1;
            uint8_t l = 0;
            if (qos_data_header_length(cur.chain, l)) cur.summary.header_length = l;
            if (l > 20) read_ext_flags(cur.chain, &cur.summary.ext_flags);
        }
    }
    if (summary_out) *summary_out = cur.summary;
}

void retransmission_buffer_t::on_nack(const nack_t& nack) {
    if (!sink_ || nack.seqs.empty()) return;
    const uint32_t ts = nack.get_ts();
    if (ts != 0 && ts == last_nack_ts_) return;  // another copy of the same NACK
    last_nack_ts_ = ts;
    nack_has_ts_ = ts != 0;
    const uint32_t now = current_ticks();
    for (uint16_t s : nack.seqs) {
        sent_packet_t* e = find(s);
        if (!e) continue;
        // The first resend goes at once; later ones wait resend_gap_ms from the last stamp, so a
        // NACK that crossed a resend on the way does not repeat it.
        if (e->resends != 0 && elapsed(now, e->stamp) < resend_gap_ms) continue;
        e->stamp = now;
        ++e->resends;
        sink_->resend(media_, *e, ts);
        ++resent_;
    }
}

void retransmission_buffer_t::resend_one(uint16_t seq) {
    sent_packet_t* e = find(seq);
    if (!e || !sink_) return;
    e->stamp = current_ticks();
    sink_->resend(media_, *e, 0);
}

void retransmission_buffer_t::on_group_ack(const group_ack_t& ack) {
    for (const group_item_t& item : ack.items) acked_groups_.on_group_ack(item);
}

bool retransmission_buffer_t::is_group_acked(uint16_t seq) {
    sent_packet_t* e = find(seq);
    if (!e) return false;
    // Bit 4 remembers a positive answer, so the tracker is not asked again. Bit 2 says that the
    // group could be read when the packet was stored; without it there is no item to ask about.
    if (e->group_state & 4) return true;
    if ((e->group_state & 2) == 0) return false;
    if (!acked_groups_.is_acked(e->item)) return false;
    e->group_state |= 4;
    return true;
}

bool retransmission_buffer_t::add_neighbours(uint16_t seq, qos_data_header_t& header, qos_ext_summary_t& extension) {
    if (!nack_has_ts_) return false;
    sent_packet_t* e = find(seq);
    if (!e || (e->backward == 0 && e->forward == 0)) return false;
    extension.ext_flags |= qos_ext::neighbours;
    extension.backward = e->backward;
    extension.forward = e->forward;
    header.flags = static_cast<uint8_t>((header.flags & 0x1F) | qos_flag::neighbours);
    return true;
}

}  // namespace kpl
