/*
 * Tracks packets in groups per SSRC, so that a receiver can tell when a group is full and a sender
 * can tell which groups were acknowledged. Both sides keep a map from SSRC to a block of group
 * slots and drop blocks left idle too long. The receiver remembers which group nearby sequence
 * numbers belong to, counts packets and queues an ack for a full group; a later query about a lost
 * number goes through that memory to the group's slot. The sender notes the distances between
 * packets of a group, in the byte layout that mark_neighbours unpacks.
 */
#include "tp/h/qos_groups.h"

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "tp/h/qos_ext_area.h"

namespace kpl {

// ---------------------------------------------------------------- group slots

bool divide_into_groups_t::claim(uint16_t group, uint32_t now) {
    last_use = now;
    slot_t& s = slot(group);
    if (s.group == group) return false;
    // The slot may still hold another group, whose count and size must not carry over.
    s = slot_t{};
    s.group = group;
    return true;
}

// The slot must already be claimed for this group, which is not checked here. A size of 0xFF means
// the packet does not state one: the stored size stays and is handed back through size.
uint8_t divide_into_groups_t::count_packet(uint16_t group, uint8_t& size) {
    slot_t& s = slot(group);
    if (size != 0xFF && size != s.size) s.size = size;
    size = s.size;
    return ++s.count;
}

// Packs the distances to the two packets sent before. For 100, 101, 103 it returns 0, then 1, then
// 0x0203 (103 - 101 = 2, 103 - 100 = 3). A distance over 255 does not fit its byte and is left
// out; the 16-bit casts keep distances right across the wrap.
uint16_t divide_into_groups_t::note_sent(slot_t& s, uint16_t seq) {
    uint16_t result = 0;
    if (s.count >= 1) {
        const uint16_t d0 = static_cast<uint16_t>(seq - s.last_seq);
        if (d0 <= 255) {
            result = d0;
            if (s.count >= 2) {
                const uint16_t d1 = static_cast<uint16_t>(seq - s.prev_seq);
                if (d1 <= 255) result = static_cast<uint16_t>((d0 << 8) | d1);
            }
        }
    }
    s.prev_seq = s.last_seq;
    s.last_seq = seq;
    ++s.count;
    return result;
}

// ---------------------------------------------------------------- per-SSRC map

divide_into_groups_t* group_control_base_t::find(const group_item_t& item) {
    auto it = map_.find(item.ssrc);
    return it == map_.end() ? nullptr : it->second.get();
}

divide_into_groups_t* group_control_base_t::find_or_create(const group_item_t& item) {
    auto& p = map_[item.ssrc];
    if (!p) p = std::make_unique<divide_into_groups_t>();
    return p.get();
}

// With last_sweep_ at 0 the call only starts the clock. Later the map is walked at most once per
// idle_limit_ms. Callers sweep before they look up a block, because the erase would leave an
// earlier pointer dangling.
void group_control_base_t::sweep(uint32_t now) {
    if (map_.empty()) return;
    if (last_sweep_ == 0) {
        last_sweep_ = now;
        return;
    }
    if (now - last_sweep_ < idle_limit_ms) return;
    for (auto it = map_.begin(); it != map_.end();) {
        if (now - it->second->last_use >= idle_limit_ms)
            it = map_.erase(it);
        else
            ++it;
    }
    last_sweep_ = now;
}

void group_control_base_t::clear_all(uint32_t now) {
    last_sweep_ = now;
    map_.clear();
}

bool group_control_base_t::sweep_and_is_empty() {
    sweep(current_ticks());
    return map_.empty();
}

// ---------------------------------------------------------------- receiver

void group_control_receiver_t::record(uint16_t seq, const group_item_t& item) {
    member_t& m = members_[seq % member_count];
    if (m.used && m.seq == seq && m.item == item) return;
    m.used = true;
    m.seq = seq;
    m.item = item;
}

// Reverses the packing of note_sent: offsets 0x0203 going backward from 103 mark 100 and 101. A
// zero byte stands for no neighbour.
void group_control_receiver_t::mark_neighbours(uint16_t offsets, bool backward, uint16_t seq,
                                               const group_item_t& item) {
    for (int i = 0; i < 2; ++i) {
        const uint8_t b = static_cast<uint8_t>(offsets >> (8 * i));
        if (b == 0) continue;
        record(static_cast<uint16_t>(backward ? seq - b : seq + b), item);
    }
}

bool group_control_receiver_t::member_of(uint16_t seq, group_item_t& out) const {
    const member_t& m = members_[seq % member_count];
    if (!m.used || m.seq != seq) return false;
    out = m.item;
    return true;
}

uint32_t group_control_receiver_t::on_packet(const qos_data_header_t& header, msg_db_t* packet) {
    qos_packet_group_t g;
    if (!read_packet_group(packet, g) || g.size == 0) return 0;
    const uint32_t now = current_ticks();
    sweep(now);
    divide_into_groups_t* groups = find_or_create(g.item);
    if (!groups) return 0;

    const int protected_count = packet_fec_protected_count(packet, g.header_length);
    const bool fec = protected_count >= 0;
    if (protected_count >= 1 && protected_count <= 127) {
        // Covers the packet's own number and those after it, up to the first already held for this
        // group: a count of 2 at 50 records 50, 51 and 52.
        for (int i = 0; i <= protected_count; ++i) {
            const uint16_t s = static_cast<uint16_t>(header.seq + i);
            const member_t& m = members_[s % member_count];
            if (m.used && m.seq == s && m.item == g.item) break;
            record(s, g.item);
        }
    }
    if (header.flags & qos_flag::neighbours) {
        uint16_t backward = 0, forward = 0;
        if (take_ext3(packet, g.ext_flags, g.header_length, backward, forward)) {
            mark_neighbours(backward, true, header.seq, g.item);
            if (!fec) mark_neighbours(forward, false, header.seq, g.item);
        }
    }

    // claim() has to come first, so that a slot taken over from another group counts from zero.
    groups->claim(g.item.group, now);
    uint8_t size = g.size;
    const uint8_t count = groups->count_packet(g.item.group, size);
    // Testing for equality keeps the next packet of a full group, at the same size, from queueing
    // a second ack.
    if (count == size) {
        if (pending_acks_) pending_acks_->push_back(g.item);
        groups->mark_complete(g.item.group);
        return size;
    }
    return 0;
}

// index has to be seq modulo member_count, the place record() uses; with another index the number
// check fails and the answer is false.
bool group_control_receiver_t::is_complete(uint32_t index, uint16_t seq) {
    if (index >= member_count) return false;
    const member_t& m = members_[index];
    if (!m.used || m.seq != seq) return false;
    sweep(current_ticks());
    if (map_.empty()) return false;
    divide_into_groups_t* groups = find(m.item);
    return groups && groups->is_complete(m.item.group);
}

// ---------------------------------------------------------------- sender

uint16_t group_control_sender_t::on_sent(uint16_t seq, const group_item_t& item) {
    const uint32_t now = current_ticks();
    sweep(now);
    divide_into_groups_t* groups = find_or_create(item);
    if (!groups) return 0;
    groups->claim(item.group, now);
    return divide_into_groups_t::note_sent(groups->slot(item.group), seq);
}

void group_control_sender_t::on_group_ack(const group_item_t& item) {
    const uint32_t now = current_ticks();
    sweep(now);
    divide_into_groups_t* groups = find_or_create(item);
    if (!groups) return;
    groups->claim(item.group, now);
    groups->mark_complete(item.group);
}

// Uses find() so that a query neither creates a block nor keeps an idle one alive.
bool group_control_sender_t::is_acked(const group_item_t& item) {
    sweep(current_ticks());
    divide_into_groups_t* groups = find(item);
    return groups && groups->is_complete(item.group);
}

}  // namespace kpl
