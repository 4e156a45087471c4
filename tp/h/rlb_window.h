// The send window of a reliable datagram connection: how many packets may
// be in flight, sized from the path's bandwidth × round trip within the
// send buffer's capacity (which the connection's handshake settled).
//
// The round trip is the smallest of the last ten seconds' samples (a packet
// acknowledged after its first transmission: acknowledgement tick − send
// tick), so queueing on the path does not inflate it; the bandwidth is the
// highest delivery rate over the recent measuring periods (one round trip,
// at least 20 ms, each). The window is twice their product, never below
// 64 (the fixed window this connection had before it measured anything)
// nor above the capacity. Twice the product keeps the link busy through the
// round trip a loss takes to be noticed and repaired, and lets a window that
// limits the rate grow on the next period.
//
// Threads: owned by its connection's thread, like the connection.
#pragma once

#include <cstdint>

namespace kpl {

class rlb_window_t {
public:
    // A packet was acknowledged at tick `now`; first_send and sends are
    // those of its entry (a resent packet gives no round-trip sample).
    void on_acked(uint32_t first_send, uint32_t sends, uint32_t now);
    // The packets that may be in flight with a send buffer of `capacity`.
    uint32_t window(uint32_t capacity) const;
    uint32_t min_rtt_ms() const { return m_min_rtt; }
    // Delivery rate in packets per second (the highest recent period's).
    uint32_t rate_per_s() const { return m_rate; }

    static constexpr uint32_t floor = 64;             // packets
    static constexpr uint32_t rtt_memory_ms = 10000;  // how long the smallest round trip stands
    static constexpr uint32_t min_period_ms = 20;     // shortest rate measuring period

private:
    uint32_t m_min_rtt = 0;  // 0: no sample yet
    uint32_t m_min_rtt_at = 0;
    uint32_t m_period_start = 0;
    uint32_t m_period_acked = 0;
    bool m_period_open = false;
    uint32_t m_rate = 0;  // packets per second
};

}  // namespace kpl
