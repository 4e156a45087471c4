// Packet groups of QoS media streams. A sender divides the packets of each
// stream (named by its RTP SSRC) into groups; every packet of a group carries
// the group number and size, and neighbour offsets name up to two earlier
// and two later packets of the same group. The receiver counts the packets of
// each group and acknowledges complete ones; it stops asking for a lost
// packet whose group is complete. The sender records acknowledged groups.
//
// Records of an SSRC unused for 300000 ms go at the next sweep (sweeps run at
// most every 300000 ms). Used on the owning loss control receiver's or
// retransmission buffer's thread; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "tp/h/qos_pdu.h"

namespace kpl {

struct msg_db_t;

// The group slots of one SSRC, indexed by group number modulo 512.
class divide_into_groups_t {
public:
    static constexpr uint32_t slot_count = 512;
    struct slot_t {
        uint16_t group = 0;
        uint8_t count = 0;
        uint8_t size = 0;
        bool complete = false;
        uint16_t last_seq = 0;
        uint16_t prev_seq = 0;
    };
    virtual ~divide_into_groups_t() = default;

    slot_t& slot(uint16_t group) { return slots_[group % slot_count]; }
    bool holds(uint16_t group) const { return slots_[group % slot_count].group == group; }
    // Resets the slot when it holds another group; whether it did.
    bool claim(uint16_t group, uint32_t now);
    // Takes a stated size (not 0xFF), answers the slot's size through `size`
    // and the new count.
    uint8_t count_packet(uint16_t group, uint8_t& size);
    void mark_complete(uint16_t group) { slot(group).complete = true; }
    bool is_complete(uint16_t group) const { return holds(group) && slots_[group % slot_count].complete; }
    // The backward offsets word of packet `seq`, counted as sent in the slot.
    static uint16_t note_sent(slot_t& s, uint16_t seq);

    uint32_t last_use = 0;

private:
    std::array<slot_t, slot_count> slots_{};
};

class group_control_base_t {
public:
    static constexpr uint32_t idle_limit_ms = 300000;
    virtual ~group_control_base_t() { clear_all(0); }

    divide_into_groups_t* find(const group_item_t& item);
    divide_into_groups_t* find_or_create(const group_item_t& item);
    void sweep(uint32_t now);
    void clear_all(uint32_t now);
    bool sweep_and_is_empty();
    size_t ssrc_count() const { return map_.size(); }

protected:
    std::map<uint32_t, std::unique_ptr<divide_into_groups_t>> map_;
    uint32_t last_sweep_ = 0;
};

class group_control_receiver_t : public group_control_base_t {
public:
    static constexpr uint32_t member_count = 1024;
    explicit group_control_receiver_t(std::deque<group_item_t>* pending_acks) : pending_acks_(pending_acks) {}

    // Counts one received data packet; the group size when it completed its
    // group (the group's item is then queued for acknowledgement), else 0.
    uint32_t on_packet(const qos_data_header_t& header, msg_db_t* packet);
    bool is_complete(uint32_t index, uint16_t seq);
    // Records `item` at seq − b (backward) or seq + b for each non-zero byte b.
    void mark_neighbours(uint16_t offsets, bool backward, uint16_t seq, const group_item_t& item);
    // The group recorded for `seq`, if any.
    bool member_of(uint16_t seq, group_item_t& out) const;

private:
    struct member_t {
        bool used = false;
        uint16_t seq = 0;
        group_item_t item;
    };
    void record(uint16_t seq, const group_item_t& item);

    std::deque<group_item_t>* pending_acks_;
    std::array<member_t, member_count> members_{};
};

class group_control_sender_t : public group_control_base_t {
public:
    // Counts packet `seq` as sent in its group; its backward offsets word.
    uint16_t on_sent(uint16_t seq, const group_item_t& item);
    void on_group_ack(const group_item_t& item);
    bool is_acked(const group_item_t& item);
};

}  // namespace kpl
