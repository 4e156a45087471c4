// Two small estimators of the QoS path: the one-way delay trend of a media
// stream (receive side) and the link quality score of a congestion-control
// period (send side). Plain records, used on their owner's thread.
#pragma once

#include <cstdint>
#include <deque>

namespace kpl {

// The loss rate over the most recent samples that hold about `window`
// expected packets, in per mille.
class loss_window_t {
public:
    explicit loss_window_t(uint32_t window = 50) : window_(window) {}
    // Adds a sample (ignored unless 1 to 65534 packets were expected) and
    // answers the windowed loss rate, 0 to 1000.
    uint32_t update(uint32_t expected, uint32_t lost);
    void clear();
    uint32_t total_expected() const { return total_expected_; }
    uint32_t total_lost() const { return total_lost_; }
    uint32_t samples() const { return static_cast<uint32_t>(samples_.size()); }

private:
    struct sample_t {
        uint32_t expected;
        uint32_t lost;
    };
    std::deque<sample_t> samples_;
    uint32_t total_expected_ = 0;
    uint32_t total_lost_ = 0;
    uint32_t window_;
};

// Growth of the one-way delay, accumulated with a slow drain, in ms.
struct delay_trend_estimator_t {
    uint32_t last_send = 0;
    uint32_t last_arrival = 0;
    int32_t acc = 0;  // 1/1024 ms
    int32_t trend = 0;

    // Send time (the sender's clock) and arrival tick of one packet, in ms.
    int32_t trend_sample(uint32_t send, uint32_t arrival);
    void reset() { *this = delay_trend_estimator_t{}; }
};

// Transition counters of a loss map.
struct loss_transitions_t {
    uint32_t ok_ok = 0;
    uint32_t ok_lost = 0;
    uint32_t lost_ok = 0;
    uint32_t lost_lost = 0;
};

// Averages one period of congestion-control steps and rates the link 0..100
// from throughput, delay and loss.
struct link_quality_scorer_t {
    struct figure_t {
        uint64_t sum = 0;  // the average once the period is closed
        uint32_t max = 0;
        uint32_t min = 0;
        void start(uint32_t v) { sum = max = min = v; }
        void add(uint32_t v);
    };

    bool restart = true;
    uint32_t count = 0;
    // Steps of the scoring period with loss, heavy loss, bursty loss and a high delay.
    uint32_t loss_steps = 0, heavy_loss_steps = 0, burst_loss_steps = 0, high_delay_steps = 0;
    uint32_t closed_at = 0;
    uint32_t rate = 0;
    uint8_t code = 0;
    uint8_t reason = 0;
    uint32_t score = 0;
    uint32_t rate_factor = 0;
    uint32_t delay_factor = 0;
    uint32_t loss_factor = 0;
    uint32_t run_ratio = 0;
    figure_t rtt, queue_delay, jitter, send_rate, receive_rate;
    uint32_t loss_max = 0;
    uint32_t loss_min = 0;
    uint32_t ok_lost = 0;
    uint32_t lost_lost = 0;
    uint32_t expected = 0;
    uint32_t run_share = 0;

    // `loss` per mille; `expected` packets of the step.
    void add(uint32_t rtt_ms, uint32_t queue_delay_ms, uint32_t jitter_ms, uint32_t loss,
             const loss_transitions_t& transitions, uint32_t expected_packets, uint32_t send_bps, uint32_t receive_bps,
             uint32_t loss_steps_now, uint32_t heavy_loss_steps_now, uint32_t burst_loss_steps_now,
             uint32_t high_delay_steps_now);
    void close(uint32_t now, uint32_t rate_bps, uint8_t decision_code, uint8_t decision_reason);

    static uint32_t rate_factor_of(uint32_t bps);
    static uint32_t delay_factor_of(uint32_t rtt_ms);
    static uint32_t loss_factor_of(uint32_t per_mille);
};

}  // namespace kpl
