// The sending side's rate controller of the QoS protocol. At each receiver
// report its owner hands it the report figures of the streams it sends and
// gets back the rate to send at (bit/s), a state and a probe target. The
// estimate falls on loss episodes (after a confirmation round), on growing
// queuing delay and on bursty loss, and rises by probing: after a wait it
// asks for more and keeps the higher rate while delay and loss stay low. It
// also turns the round trip into the 7-bit code with a congestion bit that
// data headers carry. Rates in bit/s (Ki = 1024), times in ms ticks, loss
// in per mille. A plain object used on its owner's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "tp/h/qos_link_figures.h"

namespace kpl {

struct cc_report_t {
    uint32_t sender_rate = 0;  // the leading word; read by loss_rule only
    uint32_t receive_rate = 0;
    uint32_t expected = 0;
    uint32_t lost = 0;
    uint32_t queue_delay = 0;
    uint32_t jitter = 0;
    uint32_t rtt = 0;
    uint16_t ok_ok = 0, ok_lost = 0, lost_ok = 0, lost_lost = 0;
    uint32_t t1 = 0, t2 = 0, t3 = 0;  // loss_rule's time fields
};

struct cc_report_set_t {
    uint32_t period = 0;
    std::vector<cc_report_t> records;
};

struct cc_step_result_t {
    uint32_t rate = 0;
    uint8_t state = 1;  // 0 clear, 1 hold, 3 queuing delay rising, 4 decrease
    uint8_t limit = 1;  // 1, 0 raised to min_rate, 4 probing
    uint32_t probe = 0;
    bool scored = false;
    bool confirm = false;
};

struct cc_step_summary_t {
    uint32_t period = 0, rate = 0, probe_target = 0;
    uint8_t phase = 0, code = 0, reason = 0;
    uint32_t receive_kbps = 0, send_kbps = 0, rtt = 0, queue_delay = 0;
    int32_t qd_trend = 0;
    uint32_t loss_time = 0, loss_now = 0;
    uint32_t ok_ok = 0, ok_lost = 0, lost_ok = 0, lost_lost = 0, expected = 0;
};

class congestion_control_t {
public:
    static constexpr uint32_t Ki = 1024;
    static constexpr uint32_t Mi = 1048576;

    explicit congestion_control_t(int32_t mode);
    virtual ~congestion_control_t() = default;

    cc_step_result_t step(uint32_t now, bool busy, const cc_report_set_t& reports);
    void set_estimate(uint32_t rate) { estimate = rate; }
    void enter_severe(uint32_t now, uint32_t& rate);
    void backoff_tick(uint32_t now, uint32_t& rate);
    int end_probe(uint32_t now);
    uint32_t rtt_code_of(uint32_t now, const cc_report_set_t& reports);
    void loss_rule(uint32_t value, const cc_report_t& report, uint32_t& rate, uint8_t& state);

    // Pieces of the step, also used on their own.
    // max(1.2 floor + 20, floor + 50), at most 400 when `limited`.
    static uint32_t congestion_threshold(uint32_t floor, bool limited = true);
    // The 7-bit code of a smoothed round trip.
    static uint8_t rtt_code_from(uint32_t rtt_ms) { return rtt_ms >= 4064 ? 127 : static_cast<uint8_t>((rtt_ms + 31) / 32); }
    // The rate a decrease of `reason` cuts the estimate to (not below min_rate).
    uint32_t cut_rate(uint8_t reason) const;
    // The rate handed out for an estimate.
    uint32_t handed_out(uint32_t now, uint32_t est) const;
    // The outcome of a confirmation round that measured m per mille: sets
    // the rate and the confirmation figures; true for the congestion outcome.
    bool confirm_outcome(uint32_t now, uint32_t m, uint32_t q, uint32_t& rate, uint8_t& limit);

    // State, open to the owner (it keeps the rates below up to date).
    int32_t mode;
    int32_t profile = 0;
    uint32_t estimate = 133120, min_rate = 133120, max_rate = 10485760, high_rate = 3145728;
    uint16_t floor_rate = 40960;
    uint32_t forced_rate = 0, peak_rate = 0, top_rate = 0;
    uint32_t used_rate = 0, send_rate = 0, media_rate = 0, confirm_rate = 0, ramp_goal = 0;
    uint8_t fast_start = 0;
    bool relaxed_limit = false;
    bool confirm_pending = false;

    uint32_t receive_sum = 0, expected_sum = 0, lost_sum = 0;
    uint32_t queue_delay_avg = 0, jitter_avg = 0, rtt_avg = 1;
    loss_transitions_t transitions;
    std::deque<uint32_t> recv_history;
    uint32_t recv_avg = 0;

    uint32_t rtt_smooth = 0, rtt_min = 0xFFFF, rtt_floor = 0xFFFF, floor_tick = 0;
    uint8_t rtt_code = 0, rtt_code_flagged = 0;

    uint32_t qd_level = 0, qd_ref = 0, qd_prev = 0, qd_max = 0;
    int32_t qd_trend = 0;

    loss_window_t loss_window{50};
    uint32_t loss_now = 0, loss_half = 0, loss_slow = 0;
    uint32_t base_loss = 0, base_expected = 0, base_lost = 0, base_tick = 0;
    uint32_t episode_loss = 0, episode_expected = 0, episode_lost = 0, episode_send = 0, episode_receive = 0;

    uint32_t calm_qd = 0, calm_rtt = 0, calm_loss = 0, loss_time = 0, heavy_time = 0, phase_loss_time = 0;

    bool qd_quiet = false, qd_high = false, qd_very_high = false;
    uint32_t quiet_tick = 0, qd_high_tick = 0, qd_very_high_tick = 0;
    bool severe = false;
    uint32_t severe_saved = 0, severe_prev = 0;
    bool app_limited = false, recovering = true, skip_confirm = true, slow_probe = true;
    bool cap_probe = false;
    uint32_t cap_rate = 0;
    bool fast_ramp = false, fast_used = false, fast_strict = false, fast_drop = false;
    uint32_t fast_drop_tick = 0;

    uint32_t steps = 0, heavy_count = 0, probe_count = 0, failed_confirms = 0, phase_bursts = 0, steady_cuts = 0;
    // Steps of the scoring period with loss, heavy loss, bursty loss and a high delay.
    uint32_t loss_steps = 0, heavy_loss_steps = 0, burst_loss_steps = 0, high_delay_steps = 0;
    uint32_t decrease_count = 0, severe_count = 0, severe_time = 0, severe_steps = 0, severe_start = 0, severe_end = 0;

    uint8_t phase = 0;  // 0 steady, 2 probing, 3 confirming loss
    uint32_t probe_target = 0;
    uint32_t last_change = 0, phase_tick = 0, last_probe_end = 0, last_decrease = 0, last_loss_decrease = 0,
             last_confirm_request = 0, last_step = 0;
    uint32_t rule_c_match = 0, rule_c_fired = 0;
    uint32_t band_low = 0, band_high = 0;
    uint32_t confirm_expected = 0, confirm_lost = 0;
    uint32_t steady_rate = 0;
    link_quality_scorer_t scorer;
    uint32_t scorer_tick = 0;
    std::deque<std::pair<uint32_t, uint32_t>> raise_history;
    uint32_t last_raise = 0;
    uint8_t last_state = 1, last_limit = 1;
    cc_step_summary_t step_summary;

private:
    bool application_limited(uint32_t now, uint32_t est, bool with_severe) const;
    void new_target(uint32_t now, uint32_t base, uint8_t& code, uint8_t& state);
    void enter_confirming(uint32_t now, uint8_t& code);
    void probe_end(uint32_t now, uint32_t& rate, uint8_t& code);
    bool probe_raise(uint32_t now, uint32_t& rate, uint8_t& code, uint8_t& state, bool limits);
    // The measuring parts of step, in its order.
    void update_receive_history(uint32_t gap, uint32_t period);
    void track_round_trip(uint32_t now);
    void track_calm_round_trip(uint32_t d, uint32_t F);
    bool track_queue_delay(uint32_t now, uint32_t d, uint32_t q, uint32_t F);
    void track_loss(uint32_t now);
    void track_loss_episode(uint32_t d, uint32_t B, const loss_transitions_t& tr);
    // The deciding parts of step, in its order; each works on the step's
    // decision so far.
    struct decision_t {
        uint8_t state = 1, limit = 1, code = 0, reason = 0;
        uint32_t rate = 0;
        bool decrease = false, queue_rule = false;
        bool severe_ended = false;  // severe mode ended in this step
    };
    void feed_scorer(uint32_t now, uint32_t B, const loss_transitions_t& tr, cc_step_result_t& out, bool& scorer_closed,
                     bool& scorer_asks);
    void decide(uint32_t now, bool scorer_asks, bool qd_high_now, const loss_transitions_t& tr, cc_step_result_t& out,
                decision_t& dec);
    void loss_decision(uint32_t now, cc_step_result_t& out, decision_t& dec);
    void step_phase(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec);
    void step_capped_probe(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec);
    void step_fast_ramp(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec);
    void step_probe(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec);
    void step_confirming(uint32_t now, uint32_t F, uint32_t q, decision_t& dec);
    void apply_decrease(uint32_t now, uint8_t phase_at_decision, decision_t& dec);
    void wait_for_probe(uint32_t now, uint32_t F, uint32_t q, decision_t& dec);
    void track_severe(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec);
    uint32_t hand_out(uint32_t now, uint32_t F, uint32_t q, decision_t& dec, cc_step_result_t& out);
    uint32_t apply_limits(uint32_t now, uint32_t handed, uint8_t& limit, cc_step_result_t& out);
    void close_scorer_on_decision(uint32_t now, bool scorer_closed, uint32_t handed, const decision_t& dec,
                                  cc_step_result_t& out);
};

}  // namespace kpl
