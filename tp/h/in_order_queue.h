// Puts the media packets of one stream back into sequence order. A packet
// that is next is delivered by the caller at once; one that runs ahead is
// held (as a duplicate chain) until the packets before it arrive or are
// given up (stop_waiting); one behind the delivery point is refused.
// Sequence numbers are 16-bit; a is after b when (a − b) mod 65536 < 0x8000.
// Used on the loss control receiver's thread.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

namespace kpl {

struct msg_db_t;

class in_order_queue_t {
public:
    static constexpr uint32_t max_release = 1024;
    static constexpr uint8_t deliver = 0;
    static constexpr uint8_t hold = 255;

    in_order_queue_t() = default;
    ~in_order_queue_t();
    in_order_queue_t(const in_order_queue_t&) = delete;
    in_order_queue_t& operator=(const in_order_queue_t&) = delete;

    // `packet` may be null (a number that carries nothing). `deliver_now`:
    // 0 when the caller delivers `packet` itself now, else 255. The chains
    // released in order (at most 1024) stay owned by the queue until the
    // next insert or clear. Always 0.
    int insert(uint16_t seq, msg_db_t* packet, uint8_t& deliver_now, uint16_t& released_count,
               msg_db_t* const*& released, bool flush_all = false);
    // `seq` will not come.
    void stop_waiting(uint16_t seq, bool append);
    void restart(uint16_t seq);
    void clear();

    // Ring mode: packets stored by sequence number modulo 1024 between a head
    // (the next number to deliver, `ring_base`) and a tail. A number behind
    // the head or 0x8000 or more ahead of it is refused; one 1024 or more
    // ahead moves the head on. Same results as insert.
    int ring_insert(uint16_t seq, msg_db_t* packet, uint8_t& deliver_now, uint16_t& released_count,
                    msg_db_t* const*& released);
    void ring_stop_waiting(uint16_t seq);
    void ring_extend(uint16_t seq);
    uint16_t ring_head() const { return ring_head_; }
    uint16_t ring_tail() const { return ring_tail_; }
    uint16_t ring_base() const { return ring_base_; }

    uint16_t expected() const { return expected_; }
    uint16_t end() const { return end_; }
    uint32_t held() const { return static_cast<uint32_t>(held_.size()); }

private:
    struct node_t {
        uint16_t seq;
        msg_db_t* chain;
    };

    static bool after(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) < 0x8000 && a != b; }
    static bool at_or_after(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) < 0x8000; }
    void release_out();
    void drain(bool forced);
    void drain_all();
    void move_out(node_t& n);

    static constexpr uint16_t ring_size = 1024;
    struct ring_entry_t {
        int32_t seq = -1;
        msg_db_t* chain = nullptr;
        bool present = false;
    };
    void ring_advance();
    // `moved`: the head moved just before (then reaching the tail also
    // releases the tail's packet).
    void ring_drain(bool moved);
    void ring_store(uint16_t i, uint16_t seq, msg_db_t* packet);
    bool ring_in_range(uint16_t i) const;

    uint16_t expected_ = 0;
    uint16_t end_ = 0;
    std::vector<ring_entry_t> ring_ = std::vector<ring_entry_t>(ring_size);
    uint16_t ring_head_ = 0;
    uint16_t ring_tail_ = 0;
    uint16_t ring_base_ = 0;
    uint32_t ring_tick_ = 0;
    std::list<node_t> held_;
    std::vector<msg_db_t*> out_;
};

}  // namespace kpl
