/*
 * Sizes a send window from acknowledgements: on_acked tracks a recent minimum round trip and a
 * slowly decaying delivery rate, and window multiplies them.
 */
#include "tp/h/rlb_window.h"

#include <algorithm>

namespace kpl {

void rlb_window_t::on_acked(uint32_t first_send, uint32_t sends, uint32_t now) {
    // After a resend the ack could belong to either send, so it gives no sample.
    if (sends == 1) {
        const uint32_t sample = std::max<uint32_t>(now - first_send, 1);
        if (m_min_rtt == 0 || sample <= m_min_rtt || now - m_min_rtt_at >= rtt_memory_ms) {
            m_min_rtt = sample;
            m_min_rtt_at = now;
        }
    }
    if (!m_period_open) {
        m_period_open = true;
        m_period_start = now;
        m_period_acked = 0;
        return;
    }
    ++m_period_acked;
    const uint32_t span = now - m_period_start;
    if (span < std::max(m_min_rtt, min_period_ms)) return;
    // 50 acks in 100 ms give 500 per second; an old rate of 800 still holds at 700.
    const uint32_t rate = static_cast<uint32_t>(uint64_t{m_period_acked} * 1000 / span);
    // The highest recent rate, let go of slowly when the path slows down.
    m_rate = std::max(rate, m_rate - m_rate / 8);
    m_period_start = now;
    m_period_acked = 0;
}

uint32_t rlb_window_t::window(uint32_t capacity) const {
    const uint64_t bdp = uint64_t{m_rate} * m_min_rtt / 1000;
    const uint64_t w = std::max<uint64_t>(2 * bdp, floor);
    // Capacity wins even over floor.
    return static_cast<uint32_t>(std::min<uint64_t>(w, capacity));
}

}  // namespace kpl
