// Interval histories of a packet link. The sending history records this
// side's round-trip time, loss and message counts per closed interval; the
// receiving one holds the copy of the peer's history that its loss reports
// carry. A ring of slots covers two halves of 180 seconds; after a half has
// been dumped the ring shifts by a half. Slot of window index w:
// (w − base) modulo length. A plain record used on its packet socket's thread.
//
// Loss-report block (big-endian): u32 index, u32 out_of_order, u32
// max_disorder, u8 n, then n records of u8 loss, i32 rtt, i32 sent, i32
// received for slots s, s − 1, … (s the slot of index).
#pragma once

#include <cstdint>
#include <vector>

namespace kpl {

struct msg_db_t;
class text_stream_t;

class link_history_t {
public:
    static constexpr uint32_t min_interval = 3750;
    static constexpr uint32_t span_ms = 180000;
    static constexpr uint32_t settle_ms = 90000;
    static constexpr uint8_t no_loss = 255;

    link_history_t();

    void configure(uint32_t interval, bool datagram);
    void record(uint32_t out_of_order, uint32_t max_disorder, uint8_t loss);
    void record_rtt(int32_t rtt, uint32_t w);
    void close_counters();
    void shift();
    bool window_full() const;
    bool due(uint32_t ref) const;
    bool in_window(uint32_t v) const;
    // 0, or 24 when the chain has no room or is locked.
    int encode(msg_db_t* chain) const;
    // 0, or 15 on a short read or an index outside the window.
    int decode(msg_db_t* chain);
    // Appends the dump text and shifts; the stream's ok flag.
    bool dump_text(text_stream_t& stream);
    bool dump_text_with_peer(link_history_t& peer, text_stream_t& stream);

    uint32_t slot_of(uint32_t w) const;
    // x − y, one less when x is numerically below y (the tick rule).
    static uint32_t index_diff(uint32_t x, uint32_t y) { return x - y - (x < y ? 1 : 0); }

    bool active = false;
    uint64_t sent_total = 0, received_total = 0;
    uint64_t sent_prev = 0, received_prev = 0;
    uint32_t peer_index = 0;
    uint32_t index = 0;
    uint32_t out_of_order = 0, max_disorder = 0;
    std::vector<uint8_t> loss;
    std::vector<int32_t> rtt, sent, received;
    uint32_t interval = min_interval;
    uint32_t half = 0;
    uint32_t length = 0;
    uint32_t window_tick = 0;
    bool datagram = true;
    uint32_t base = 1;

private:
    static void list(text_stream_t& s, const std::vector<int32_t>& v, uint32_t n);
    static void loss_list(text_stream_t& s, const std::vector<uint8_t>& v, uint32_t n);
    void header(text_stream_t& s) const;
};

}  // namespace kpl
