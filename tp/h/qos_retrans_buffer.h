// The sending side's answer to NACKs: keeps a copy of each media packet of
// one media index as first sent, hands requested packets to a resend sink,
// records the groups the receiver acknowledges and works out the neighbour
// offsets data packets of a group carry. Two generations per slot keep a
// packet overwritten by a newer one with the same slot for a while.
// Used from one thread; no locks.
#pragma once

#include <array>
#include <cstdint>

#include "tp/h/qos_groups.h"
#include "tp/h/qos_pdu.h"

namespace kpl {

struct msg_db_t;

// What the sender read from a packet's extension area.
struct qos_ext_summary_t {
    uint8_t ext_flags = 0;
    uint8_t header_length = 0;
    uint16_t group = 0;
    uint8_t group_size = 0;
    uint16_t backward = 0;
    uint16_t forward = 0;
};

struct sent_packet_t {
    uint8_t header[8] = {};  // the data header's first 8 bytes
    uint8_t flags = 0;
    msg_db_t* chain = nullptr;  // owned duplicate
    uint32_t value = 0;
    uint8_t small_value = 0;
    uint32_t stamp = 0;
    uint16_t resends = 0;
    uint16_t seq = 0;
    uint8_t group_state = 0;  // 0 not examined, 1 no group, 2 group read; | 4 acknowledged
    group_item_t item;
    uint16_t backward = 0;
    uint16_t forward = 0;
    qos_ext_summary_t summary;
};

class qos_resend_sink_it {
public:
    // `ts`: the NACK's "ts:" value to echo (0 for none).
    virtual void resend(uint8_t media, sent_packet_t& entry, uint32_t ts) = 0;

protected:
    virtual ~qos_resend_sink_it() = default;
};

class retransmission_buffer_t {
public:
    static constexpr uint16_t max_window = 512;
    static constexpr uint32_t keep_ms = 2000;
    static constexpr uint32_t resend_gap_ms = 35;

    // A window of 0 or above 511 becomes 512.
    retransmission_buffer_t(qos_resend_sink_it* sink, uint8_t media, uint16_t window);
    ~retransmission_buffer_t();
    retransmission_buffer_t(const retransmission_buffer_t&) = delete;
    retransmission_buffer_t& operator=(const retransmission_buffer_t&) = delete;

    // Keeps a copy of a packet sent for the first time (not for a null
    // packet, a value of 0 or a retransmission).
    void store(uint16_t seq, const qos_data_header_t& header, const msg_db_t* packet, uint32_t value,
               uint8_t small_value, uint32_t now, qos_ext_summary_t* summary_out = nullptr);
    // Resends what the NACK asks for; a repeated copy (same non-zero "ts:")
    // is ignored, and a packet resent less than 35 ms ago is skipped.
    void on_nack(const nack_t& nack);
    void resend_one(uint16_t seq);
    void on_group_ack(const group_ack_t& ack);
    bool sweep_groups() { return acked_groups_.sweep_and_is_empty(); }
    bool is_group_acked(uint16_t seq);
    // Puts the neighbour offsets of stored packet `seq` into a packet about to
    // be resent; whether it did.
    bool add_neighbours(uint16_t seq, qos_data_header_t& header, qos_ext_summary_t& extension);

    uint16_t window() const { return window_; }
    uint32_t stored() const { return stored_; }
    uint32_t resent() const { return resent_; }
    bool nack_has_ts() const { return nack_has_ts_; }
    // The entry holding `seq` (current generation first), or null.
    sent_packet_t* find(uint16_t seq);

private:
    static void release(sent_packet_t& e);

    qos_resend_sink_it* sink_;
    uint8_t media_;
    uint16_t window_;
    std::array<sent_packet_t, max_window> current_{};
    std::array<sent_packet_t, max_window> previous_{};
    uint32_t stored_ = 0;
    uint32_t resent_ = 0;
    group_control_sender_t acked_groups_;
    group_control_sender_t sent_groups_;
    uint32_t last_nack_ts_ = 0;
    bool nack_has_ts_ = false;
};

}  // namespace kpl
