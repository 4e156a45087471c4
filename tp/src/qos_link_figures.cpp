/*
 * Turns raw link measurements into figures that can be compared: loss in per mille over a sliding
 * window, a smoothed trend of the delay between sending and arrival, and a score from 0 to 100 for
 * a measuring round. The loss window, the trend estimator and the scorer share no state. The
 * scorer collects samples through add() until close() averages them and works out the score; the
 * closed figures stay in place until the next add() starts a new round.
 */
#include "tp/h/qos_link_figures.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kpl {

uint32_t loss_window_t::update(uint32_t expected, uint32_t lost) {
    if (expected >= 1 && expected <= 65534) {
        samples_.push_back({expected, lost});
        total_lost_ += lost;
        total_expected_ += expected;
        // Old samples go only while the rest still exceeds the window. With a window of 100 and
        // three samples of 60, the total of 180 falls to 120 and stays there, as 60 would no
        // longer fill the window.
        while (total_expected_ > window_ && !samples_.empty() && total_expected_ > samples_.front().expected &&
               total_expected_ - samples_.front().expected > window_) {
            total_expected_ -= samples_.front().expected;
            total_lost_ = total_lost_ >= samples_.front().lost ? total_lost_ - samples_.front().lost : 0;
            samples_.pop_front();
        }
    }
    uint32_t r = 0;
    if (total_expected_ != 0) {
        const uint64_t lost_part = total_lost_ % 65536;
        // Dividing by at least the window keeps a short history from looking bad: 1 lost of 10
        // with a window of 100 gives 10 per mille, not 100.
        r = static_cast<uint32_t>(std::min<uint64_t>(lost_part * 1000 / std::max(total_expected_, window_), 1000));
    }
    if (samples_.size() > window_) clear();
    return r;
}

void loss_window_t::clear() {
    samples_.clear();
    total_expected_ = 0;
    total_lost_ = 0;
}

int32_t delay_trend_estimator_t::trend_sample(uint32_t send, uint32_t arrival) {
    if (last_send == 0 && last_arrival == 0) {
        last_send = send;
        last_arrival = arrival;
        return trend;
    }
    const uint32_t d = arrival - last_arrival;
    // An arrival earlier than the last one wraps to a huge gap and restarts the estimate too.
    if (d > 10000) {
        reset();
        last_send = send;
        last_arrival = arrival;
        return 0;
    }
    const int32_t x = static_cast<int32_t>(d - (send - last_send));
    if (x > 10000 || x < -10000) {
        reset();
        return 0;
    }
    // acc counts in 1/1024 of a time unit and drains by 4 per unit of arrival time. From zero, a
    // send gap of 20 and an arrival gap of 36 give x = 16 and acc = 16384 - 144 = 16240, so trend
    // moves by 15 / 8 = 1.
    const int64_t next_acc = int64_t{acc} + 1024 * int64_t{x} - 4 * int64_t{d};
    acc = next_acc < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(next_acc, INT32_MAX));
    trend += (acc / 1024 - trend) / 8;
    if (trend < 0) trend = 0;
    last_send = send;
    last_arrival = arrival;
    return trend;
}

void link_quality_scorer_t::figure_t::add(uint32_t v) {
    sum += v;
    max = std::max(max, v);
    min = std::min(min, v);
}

void link_quality_scorer_t::add(uint32_t rtt_ms, uint32_t queue_delay_ms, uint32_t jitter_ms, uint32_t loss,
                                const loss_transitions_t& t, uint32_t expected_packets, uint32_t send_bps,
                                uint32_t receive_bps, uint32_t loss_steps_now, uint32_t heavy_loss_steps_now,
                                uint32_t burst_loss_steps_now, uint32_t high_delay_steps_now) {
    if (restart) {
        count = 0;
        rtt.start(rtt_ms);
        queue_delay.start(queue_delay_ms);
        jitter.start(jitter_ms);
        send_rate.start(send_bps);
        receive_rate.start(receive_bps);
        loss_max = loss_min = loss;
        ok_lost = t.ok_lost;
        lost_lost = t.lost_lost;
        expected = expected_packets;
        restart = false;
    } else {
        rtt.add(rtt_ms);
        queue_delay.add(queue_delay_ms);
        jitter.add(jitter_ms);
        send_rate.add(send_bps);
        receive_rate.add(receive_bps);
        loss_max = std::max(loss_max, loss);
        loss_min = std::min(loss_min, loss);
        ok_lost += t.ok_lost;
        lost_lost += t.lost_lost;
        expected += expected_packets;
    }
    ++count;
    loss_steps = loss_steps_now;
    heavy_loss_steps = heavy_loss_steps_now;
    burst_loss_steps = burst_loss_steps_now;
    high_delay_steps = high_delay_steps_now;
}

namespace {

// Takes the factor of the last threshold not above v, so from has to ascend and start at 0. A rate
// of 200000 reaches 192000 but not 256000 and gets 30.
template <size_t N>
uint32_t step_lookup(uint32_t v, const uint32_t (&from)[N], const uint32_t (&factor)[N]) {
    uint32_t f = factor[0];
    for (size_t i = 0; i < N; ++i)
        if (v >= from[i]) f = factor[i];
    return f;
}

}  // namespace

uint32_t link_quality_scorer_t::rate_factor_of(uint32_t bps) {
    static const uint32_t from[] = {0, 96000, 160000, 192000, 256000, 384000, 512000, 768000, 1024000, 1536000, 2048000};
    static const uint32_t factor[] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    return step_lookup(bps, from, factor);
}

uint32_t link_quality_scorer_t::delay_factor_of(uint32_t rtt_ms) {
    static const uint32_t from[] = {0, 10, 20, 50, 100, 200, 350, 600, 1000};
    static const uint32_t factor[] = {100, 95, 90, 85, 80, 70, 60, 50, 40};
    return step_lookup(rtt_ms, from, factor);
}

uint32_t link_quality_scorer_t::loss_factor_of(uint32_t per_mille) {
    static const uint32_t from[] = {0, 10, 30, 70, 100, 150, 200, 300, 400};
    static const uint32_t factor[] = {100, 90, 80, 70, 60, 50, 40, 30, 20};
    return step_lookup(per_mille, from, factor);
}

void link_quality_scorer_t::close(uint32_t now, uint32_t rate_bps, uint8_t decision_code, uint8_t decision_reason) {
    reason = decision_reason;
    closed_at = now;
    rate = rate_bps;
    code = decision_code;
    if (count != 0) {
        if (expected != 0) run_share = static_cast<uint32_t>((uint64_t{lost_lost} + ok_lost) * 1000 / expected);
        // sum turns from a total into an average here, which the delay factor below relies on.
        for (figure_t* f : {&rtt, &queue_delay, &jitter, &send_rate, &receive_rate}) f->sum /= count;
    }
    rate_factor = rate_factor_of(rate);
    delay_factor = delay_factor_of(static_cast<uint32_t>(std::min<uint64_t>(rtt.sum, UINT32_MAX)));
    uint64_t d = loss_max;
    if (ok_lost != 0) {
        run_ratio = static_cast<uint32_t>(uint64_t{lost_lost} * 10 / ok_lost);
        // Losses that follow a loss weigh double: loss_max 60 with ok_lost 10 and lost_lost 5
        // becomes 60 * 20 / 15 = 80, which lowers the loss factor from 80 to 70.
        d = d * (uint64_t{ok_lost} + 2 * uint64_t{lost_lost}) / (uint64_t{ok_lost} + lost_lost);
    } else {
        run_ratio = 0;
    }
    loss_factor = loss_factor_of(static_cast<uint32_t>(std::min<uint64_t>(d, UINT32_MAX)));
    // Each factor is at most 100, so the score stays within 100. A rate below 96000 has factor 0
    // and brings the whole score to 0.
    score = rate_factor * delay_factor * loss_factor / 10000;
    restart = true;
}

}  // namespace kpl
