// Loss control of one media index on the receiving side of a QoS stream.
//
// It finds gaps in the 16-bit sequence numbers and asks the sender for the
// missing packets with NACKs: first when the packet three numbers after a
// loss arrives, then again from a 50 ms timer at an interval taken from the
// sender's round-trip code and the measured repair delay, until the loss has
// been asked for `max_tries` times; it then gives up. Packets go back into
// order through the in-order queue. With packet groups on, complete groups
// are acknowledged with group ACKs (sent just ahead of each NACK) and losses
// inside them are settled without a request.
//
// Everything, the timer included, runs on the thread that owns the QoS
// receiver (the thread that created this object). No locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/platform/util/h/timer.h"
#include "tp/h/in_order_queue.h"
#include "tp/h/qos_groups.h"
#include "tp/h/qos_pdu.h"

namespace kpl {

struct msg_db_t;

class loss_control_receiver_sink_it {
public:
    // The PDU stays the caller's; it is destroyed after the call.
    virtual void on_nack(nack_t* nack) = 0;
    virtual void on_group_ack(group_ack_t* ack) = 0;
    // Answered 100 by the QoS receiver; never called by the loss control.
    virtual int feedback_level() = 0;

protected:
    virtual ~loss_control_receiver_sink_it() = default;
};

// How long missing packets take to turn up, in ms.
class repair_delay_estimator_t {
public:
    static constexpr uint32_t slot_count = 1024;
    static constexpr uint32_t bin_count = 41;
    repair_delay_estimator_t() { reset(); }

    // `in_order`: the packet was not retransmitted.
    void on_packet(uint16_t seq, uint32_t now, bool in_order);
    // One delay sample (0: the last measured one) into the histogram, which
    // sets `estimate` every 5 s.
    void histogram_add(uint32_t now, uint32_t s);
    void reset();

    uint32_t sample = 100;
    uint32_t estimate = 100;
    bool histogram_mode = true;

private:
    void stamp(uint16_t seq, uint32_t now);

    struct slot_t {
        uint16_t seq;
        uint32_t tick;
    };
    std::array<slot_t, slot_count> slots_{};
    uint16_t last_seq_ = 0;
    uint32_t last_tick_ = 0;
    std::array<uint16_t, bin_count> bins_{};
    uint32_t count_ = 0;
    uint32_t window_start_ = 0;
    uint32_t max_sample_ = 0;
    uint32_t min_sample_ = 0;
};

struct loss_stats_t {
    uint32_t packets = 0;
    uint32_t delivered = 0;
    uint32_t retransmissions = 0;
    uint32_t duplicates = 0;
    uint32_t given_up = 0;
    uint32_t group_packets = 0;
    uint32_t groups_completed = 0;
    uint32_t settled_by_notice = 0;
    uint32_t header_only = 0;
    uint32_t settled_by_group = 0;
    uint32_t nack_interval = 0;
};

class loss_control_receiver_t : public timer_sink_it {
public:
    static constexpr uint32_t table_size = 1024;
    static constexpr uint32_t max_nack = 512;
    static constexpr uint32_t max_jump = 50;
    static constexpr uint32_t timer_ms = 50;

    // Arms the 50 ms timer on the calling thread (when it has a timer wheel).
    loss_control_receiver_t(loss_control_receiver_sink_it* sink, uint8_t media, uint8_t max_tries);
    ~loss_control_receiver_t() override;
    loss_control_receiver_t(const loss_control_receiver_t&) = delete;
    loss_control_receiver_t& operator=(const loss_control_receiver_t&) = delete;

    // One loss-controlled packet. `deliver_now` 0: the caller delivers
    // `packet` now; 255: not. `released_count` (zeroed by the caller) and
    // `released`: the packets the in-order queue releases, in order, owned
    // by the queue until the next call. 1 when taken, 0 for a duplicate or
    // a stale packet.
    int on_packet(uint16_t seq, const qos_data_header_t& header, msg_db_t* packet, uint8_t& deliver_now,
                  uint16_t& released_count, msg_db_t* const*& released);
    void on_skip_notice(msg_db_t* packet);
    void timer_work(timer_it* timer) override;
    void timer_work() { timer_work(nullptr); }
    // The counters, zeroed.
    loss_stats_t take_stats();

    void set_rtt_code(uint32_t code) { rtt_code_ = code; }
    void set_max_tries(uint8_t n) { max_tries_ = n; }
    void set_copies(uint8_t n) {
        if (n >= 1 && n <= 5) copies_ = n;
    }
    // Bit 0 of the byte; -1 without one.
    int set_groups_on(const uint8_t* flags);
    void set_groups_allowed(bool on) { groups_allowed_ = on; }
    void restart(uint16_t seq);
    // Gives loss entry `index` up; 1024 for a bad index, else 0.
    uint32_t settle_entry(uint32_t index, uint32_t stamp);
    // One packet to the group control alone; the packet, or null when it
    // carries nothing but its data header.
    msg_db_t* feed_groups(const qos_data_header_t& header, msg_db_t* packet);

    uint8_t media() const { return media_; }
    uint8_t max_tries() const { return max_tries_; }
    uint8_t copies() const { return copies_; }
    bool groups_on() const { return groups_on_; }
    bool groups_allowed() const { return groups_allowed_; }
    uint16_t highest() const { return highest_; }
    uint32_t outstanding() const { return outstanding_; }
    uint32_t accepted() const { return accepted_; }
    uint32_t given_up_total() const { return given_up_total_; }
    uint32_t late_total() const { return late_total_; }
    const loss_stats_t& stats() const { return stats_; }
    const repair_delay_estimator_t* delay() const { return delay_.get(); }
    repair_delay_estimator_t* delay() { return delay_.get(); }
    const in_order_queue_t& queue() const { return queue_; }
    size_t pending_acks() const { return pending_acks_.size(); }
    // The tries of the loss entry that holds `seq`, or -1.
    int tries_of(uint16_t seq) const;

private:
    struct loss_entry_t {
        int32_t seq = -1;
        uint8_t tries = 0;
        uint32_t stamp = 0;
    };

    void free_all();
    void drop_outstanding(uint32_t n);
    bool settle_by_group(uint32_t index, uint16_t seq);
    void append_nack(uint16_t seq);
    void emit_nack();
    void flush_group_acks();
    void give_up(loss_entry_t& e);

    loss_control_receiver_sink_it* sink_;
    uint8_t media_;
    std::array<loss_entry_t, table_size> losses_{};
    timer_elem_t timer_;
    uint16_t highest_ = 0xFFFF;
    uint32_t last_packet_tick_ = 0;
    std::array<uint16_t, max_nack> nack_list_{};
    uint16_t nack_count_ = 0;
    uint32_t rtt_code_ = 100;
    uint32_t outstanding_ = 0;
    in_order_queue_t queue_;
    uint32_t accepted_ = 0;
    uint32_t given_up_total_ = 0;
    uint32_t late_total_ = 0;
    bool new_seen_ = false;
    uint8_t max_tries_;
    uint8_t copies_ = 1;
    bool groups_on_ = false;
    bool groups_allowed_ = false;
    std::deque<group_item_t> pending_acks_;
    group_control_receiver_t groups_{&pending_acks_};
    loss_stats_t stats_;
    uint8_t nack_serial_ = 0;
    std::unique_ptr<repair_delay_estimator_t> delay_;
};

}  // namespace kpl
