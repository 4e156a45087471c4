/*
 * Estimates the send rate a connection can use from periodic receiver reports. step() sums the
 * reports, updates the trackers for round trip, queuing delay and loss, decides on a decrease,
 * runs the current phase and derives the rate to hand out, which can be lower than the estimate.
 * phase is 0 when steady, 2 while probing upward and 3 while testing whether loss comes from the
 * rate; cap_probe and fast_ramp select the kind of probe. The trackers must run before the
 * decision, which reads their counters. Times are in milliseconds, losses in parts per thousand.
 */
#include "tp/h/qos_congestion.h"

#include <algorithm>

namespace kpl {

namespace {

// Unsigned subtraction stays right when the tick counter wraps: now 5 and t 0xFFFFFFFB give 10.
uint32_t since(uint32_t now, uint32_t t) { return now - t; }
// Multiplies in 64 bits, so large rates do not overflow before the division, and rounds down. den
// must not be zero.
uint32_t pct(uint32_t v, uint32_t num, uint32_t den) { return static_cast<uint32_t>(uint64_t{v} * num / den); }
uint32_t sub_floor(uint32_t v, uint32_t d) { return v > d ? v - d : 0; }

}  // namespace

congestion_control_t::congestion_control_t(int32_t m) : mode(m) {}

// The larger margin wins: a floor of 100 gives 150 (140 against 150), a floor of 300 gives 380
// (380 against 350). With limited the result stops at 400.
uint32_t congestion_control_t::congestion_threshold(uint32_t floor, bool limited) {
    const uint32_t t = std::max(pct(floor, 12, 10) + 20, floor + 50);
    return limited ? std::min<uint32_t>(t, 400) : t;
}

// True when a higher estimate would be of no use: est is at the maximum already, or too little of
// it is used. With with_severe it also holds for 60 s after severe mode, once est has passed the
// rate held before that mode, so the climb pauses there.
bool congestion_control_t::application_limited(uint32_t now, uint32_t est, bool with_severe) const {
    if (est >= max_rate) return true;
    if (est >= high_rate && used_rate < pct(est, 7, 10)) return true;
    if (est >= high_rate / 2 && used_rate < est / 2) return true;
    if (relaxed_limit && est >= high_rate && used_rate < pct(est, 3, 10)) return true;
    if (with_severe && severe_count != 0 && since(now, severe_end) < 60000 && est > severe_prev &&
        est > std::max(severe_prev / 2, 256 * Ki))
        return true;
    return false;
}

// Picks the new rate by cause. Reason 7 goes halfway to 512 Ki, but keeps at most three quarters:
// 2048 Ki gives 1280 Ki, 600 Ki gives 450 Ki. Otherwise 95 % of the received rate is the result or
// its lower bound: 1024 Ki with 800 Ki received gives 760 Ki rather than 512 Ki.
uint32_t congestion_control_t::cut_rate(uint8_t reason) const {
    uint32_t r;
    const uint32_t recv95 = pct(recv_avg, 95, 100);
    if (reason == 7) {
        r = std::min(std::max((estimate + 512 * Ki) / 2, 512 * Ki), pct(estimate, 3, 4));
    } else if (profile == 3) {
        r = recv95;
    } else if (steady_cuts == 1 && send_rate > pct(estimate, 7, 10)) {
        // apply_decrease() counts the cut before calling here, so 1 means the first one.
        r = recv95;
    } else if (estimate <= 512 * Ki) {
        r = std::max(pct(estimate, 3, 4), recv95);
    } else {
        r = std::max(estimate / 2, recv95);
    }
    // A cut must not raise the rate, even when more was received than estimated; only min_rate,
    // applied last, can lift it.
    r = std::min(r, estimate);
    return std::max(r, min_rate);
}

// Keeps a margin under the estimate: 90 %, or 80 % with lasting heavy delay or a strong trend, but
// not below 160 Ki. So 170 Ki gives 160 Ki and 1000 Ki gives 900 Ki, while estimates up to 160 Ki
// go out whole. In mode 2 the three seconds after a fast drop replace this with 45 %.
uint32_t congestion_control_t::handed_out(uint32_t now, uint32_t est) const {
    uint32_t r = est;
    if (est > 160 * Ki)
        r = std::max(heavy_count > 5 || qd_trend > 5 ? pct(est, 8, 10) : pct(est, 9, 10), 160 * Ki);
    if (mode == 2 && fast_drop && since(now, fast_drop_tick) < 3000) r = pct(est, 45, 100);
    return r;
}

// Sets the next rate to try and restarts the wait and the phase's loss counters. Steps are larger
// outside the band left by the last probe end or cut: 1000 Ki aims at 1200 Ki outside and 1100 Ki
// inside. The fixed additions matter at low rates: a fast ramp from 20 Ki aims at 44 Ki, not 40
// Ki.
void congestion_control_t::new_target(uint32_t now, uint32_t base, uint8_t& code, uint8_t& state) {
    last_change = now;
    state = 1;
    phase_bursts = 0;
    phase_loss_time = 0;
    uint32_t t;
    if (fast_ramp && base < 512000)
        t = std::max(2 * base, base + 24 * Ki);
    else if (recovering || cap_probe || base < band_low || base >= band_high)
        t = std::max(pct(base, 12, 10), base + 24 * Ki);
    else
        t = std::max(pct(base, 11, 10), base + 16 * Ki);
    probe_target = std::min(t, max_rate);
    code = 3;
}

// Opens the round that tests whether less traffic means less loss. The estimate stays, and
// probe_target becomes confirm_rate less the episode's loss. With both rates at 1000 Ki, a loss of
// 300 gives 700 Ki; a loss of 900 is held to a factor of 0.2, and the resulting 200 Ki is lifted
// to 400 Ki by the lower bound.
void congestion_control_t::enter_confirming(uint32_t now, uint8_t& code) {
    phase = 3;
    probe_count = 0;
    last_change = now;
    float f = static_cast<float>(1000 - std::min<uint32_t>(episode_loss, 1000)) / 1000.0f;
    if (f < 0.2f) f = 0.2f;
    const uint32_t scaled = static_cast<uint32_t>(static_cast<float>(confirm_rate) * f);
    probe_target = std::max(scaled, std::min({pct(estimate, 4, 10), 512 * Ki, pct(confirm_rate, 8, 10)}));
    confirm_expected = confirm_lost = 0;
    // Calm times start over, so confirm_outcome() sees only calm gathered within the round.
    calm_qd = calm_rtt = calm_loss = 0;
    loss_time = heavy_time = phase_loss_time = 0;
    qd_trend = 0;
    code = 5;
}

// Ends with the estimate or the received rate up to the target, whichever is higher, so a failed
// probe does not lower the rate. estimate still holds its old value, since step() stores the new
// rate later; the band is drawn around that old value. The higher probe_count lengthens the wait
// for the next probe.
void congestion_control_t::probe_end(uint32_t now, uint32_t& rate, uint8_t& code) {
    phase = 0;
    phase_tick = last_probe_end = now;
    fast_ramp = cap_probe = false;
    rate = std::max(estimate, std::min(recv_avg, probe_target));
    band_low = pct(estimate, 9, 10);
    band_high = pct(estimate, 13, 10);
    ++probe_count;
    code = 4;
}

// Accepts the probed rate as far as traffic filled it: the lowest of target, sent and media rate.
// Targets under 128 Ki and a target at the maximum are accepted without that proof. A raise sets
// probe_count back to zero, which shortens later waits.
bool congestion_control_t::probe_raise(uint32_t now, uint32_t& rate, uint8_t& code, uint8_t& state, bool limits) {
    uint32_t r = std::min({probe_target, send_rate, media_rate});
    if (probe_target < 128 * Ki || probe_target == max_rate) r = probe_target;
    if (limits && recovering) r = std::min(r, recv_avg);
    // Too little was sent to prove even the estimate, so it stands and only the target moves: a
    // target of 1600 Ki goes on to 1700 Ki.
    if (r < estimate) {
        rate = estimate;
        probe_target = std::max(probe_target + probe_target / 16, pct(estimate, 11, 10));
        last_change = now;
        return false;
    }
    rate = r;
    probe_count = 0;
    if (limits && application_limited(now, r, false)) {
        app_limited = true;
        // A probe that succeeds while application-limited ends instead.
        phase = 0;
        phase_tick = last_probe_end = now;
        fast_ramp = cap_probe = false;
        recovering = false;
        code = 4;
        return true;
    }
    new_target(now, r, code, state);
    return true;
}

// Compares the round's loss m with the loss that led to it. A clear fall means the rate caused the
// loss, so the rate is cut and the result is true. Otherwise the loss is treated as independent of
// the rate, and only the caps for high loss apply.
bool congestion_control_t::confirm_outcome(uint32_t now, uint32_t m, uint32_t q, uint32_t& rate, uint8_t& limit) {
    const bool congestion = (estimate <= 512000 && m < 50) ||
                            (estimate > 512000 && (m < episode_loss / 2 || m + 100 < episode_loss));
    if (congestion) {
        // Cuts by the share of loss that went away: an estimate of 1,000,000 with loss falling
        // from 300 to 50 gives 750,000. Signed 64 bits hold both the negative difference and the
        // product.
        const int64_t scaled = (static_cast<int64_t>(m) - episode_loss + 1000) * estimate / 1000;
        uint64_t r = static_cast<uint64_t>(std::max<int64_t>(scaled, 0));
        r = std::max<uint64_t>({r, recv_avg, probe_target,
                                estimate <= 512 * Ki ? pct(estimate, 3, 4) : estimate / 2});
        if (estimate > 512000 && m > 50) r = std::max<uint64_t>(r, 512000);
        r = std::min<uint64_t>(r, estimate);
        rate = static_cast<uint32_t>(r);
        if (rate <= min_rate) {
            rate = min_rate;
            limit = 0;
        }
        slow_probe = false;
        episode_loss = m;
        failed_confirms = 0;
        last_decrease = phase_tick = now;
        return true;
    }
    episode_loss = m;
    ++failed_confirms;
    last_decrease = phase_tick = now;
    // cap2 pulls a high estimate down, cap1 tells how far a new probe may climb. cap1 is never the
    // higher one (a loss of 580 gives 2 Mi against 4 Mi), so a probe does not aim at a rate that
    // cap2 would cut on the same loss.
    const uint32_t cap1 = m <= 560 ? 4 * Mi : m <= 640 ? 2 * Mi : m <= 710 ? Mi : 512 * Ki;
    const uint32_t cap2 = m <= 600 ? 4 * Mi : m <= 680 ? 2 * Mi : m <= 750 ? Mi : 512 * Ki;
    if (cap2 < estimate) {
        // Gives up at most half at once: at a loss of 700 an estimate of 3 Mi goes to 1.5 Mi, not
        // to the cap of 1 Mi.
        rate = std::max(estimate / 2, cap2);
        slow_probe = rate < pct(cap2, 12, 10);
    } else if (estimate < pct(cap1, 85, 100) && !skip_confirm && calm_qd > 3000 && rtt_smooth < 300 && q < 100) {
        // Only arms the capped probe; step_confirming() then sees phase 2 and sets the first
        // target.
        phase = 2;
        cap_probe = true;
        cap_rate = cap1;
    }
    skip_confirm = false;
    return false;
}

// The received rates of the last steps (up to six) and their average.
void congestion_control_t::update_receive_history(uint32_t gap, uint32_t period) {
    if (gap > 3000) recv_history.clear();
    // A long period enters the average up to three times, so 1000 ms counts twice and time gets
    // its weight.
    const uint32_t reps = std::clamp<uint32_t>(period / 400, 1, 3);
    for (uint32_t i = 0; i < reps; ++i) {
        if (recv_history.empty()) {
            recv_avg = receive_sum;
            // The first steps set the average but are not kept, for longer on slow paths: at a
            // round trip of 900 the fifth step is the first one stored. rtt_smooth is still the
            // previous step's value here.
            if (steps > 1 && steps - 1 > rtt_smooth / 300) recv_history.push_back(receive_sum);
        } else {
            recv_history.push_back(receive_sum);
            if (recv_history.size() > 6) recv_history.pop_front();
            uint64_t sum = 0;
            for (uint32_t v : recv_history) sum += v;
            recv_avg = static_cast<uint32_t>(sum / recv_history.size());
        }
    }
}

// The smoothed round trip, its code and the floor it is judged against.
void congestion_control_t::track_round_trip(uint32_t now) {
    // Zero marks the first sample, which is taken whole. rtt_avg is at least 1, so the mark does
    // not come back by itself.
    rtt_smooth = rtt_smooth == 0 ? rtt_avg : (3 * rtt_smooth + rtt_avg) / 4;
    rtt_code = rtt_code_from(rtt_smooth);
    rtt_min = std::min(rtt_min, rtt_avg);
    // A lower sample moves the floor at once. A longer path is accepted only after 120 s, when the
    // lowest value since the last change takes over; without that, a route going from 100 to 180
    // would look like lasting congestion.
    if (rtt_avg < rtt_floor || since(now, floor_tick) > 120000) {
        rtt_floor = std::min<uint32_t>(std::min(rtt_min, rtt_smooth), 400);
        floor_tick = now;
        rtt_min = 0xFFFF;
    }
}

// How long the round trip has stayed under the congestion threshold of floor F.
void congestion_control_t::track_calm_round_trip(uint32_t d, uint32_t F) {
    // Both the latest and the smoothed value must be low, so one good step after congestion does
    // not start the calm time.
    if (std::max(rtt_avg, rtt_smooth) < congestion_threshold(F)) {
        calm_rtt += d;
        rtt_code_flagged = rtt_code;
    } else {
        calm_rtt = 0;
        rtt_code_flagged = static_cast<uint8_t>(rtt_code + 0x80);
    }
}

// The queuing delay's level and trend and the flags drawn from them (q: this
// step's delay, F: the round-trip floor); true when the delay turned high in
// this step.
bool congestion_control_t::track_queue_delay(uint32_t now, uint32_t d, uint32_t q, uint32_t F) {
    // A delay this small counts as an empty queue and wipes out the trend at once. The limit is 25
    // for F at 100 and 50 for F at 400.
    if (q < std::max<uint32_t>(F / 8, 25)) {
        qd_trend = 0;
        qd_level = qd_ref = q;
    } else {
        // The level moves in bounded steps instead of following q, so the trend shows how long a
        // rise lasts. From level 20 a delay held at 300 lifts the level to 60, 100, 140 and 180,
        // which makes a trend of 4. At level 100 the band runs from 60 to 140.
        const uint32_t lo = qd_level < 40 ? pct(qd_level, 8, 10) : std::min(pct(qd_level, 8, 10), qd_level - 40);
        const uint32_t hi = std::max(pct(qd_level, 12, 10), qd_level + 40);
        if (q < qd_ref / 4) {
            // Below a quarter of the reference the queue has drained, so the trend goes at once
            // and not step by step.
            qd_ref = q;
            if (qd_trend > 0) qd_level = 0, qd_trend = 0;
        } else if (q < lo && q < pct(qd_prev, 11, 10)) {
            if (qd_trend != 0) {
                qd_level = lo;
                --qd_trend;
            } else {
                qd_level = q;
            }
            qd_ref = q;
        } else if (q > hi && q > pct(qd_ref, 9, 10)) {
            qd_level = hi;
            qd_trend = std::min<int32_t>(std::max<int32_t>(qd_trend, 0) + 1, 32);
            if (q > qd_ref) qd_ref = q;
        }
    }
    qd_prev = q;
    qd_max = std::max(qd_max, q);
    // Between the two limits the calm time is kept as it is: with F at 200, a delay below 50 adds
    // to it and one above 100 clears it.
    if (q < std::max<uint32_t>(F / 4, 25))
        calm_qd += d;
    else if (q > std::max<uint32_t>(F / 2, 100))
        calm_qd = 0;
    if (q > std::max<uint32_t>(F / 4, 50)) {
        qd_quiet = false;
        quiet_tick = now;
    } else if (since(now, quiet_tick) > 2000) {
        qd_quiet = true;
    }
    // Heavy delay needs both a long queue and a round trip well above the floor. A q from 100 to
    // 350 leaves the count standing, so a short dip does not reset it.
    const uint32_t rtt_high = std::max(2 * F, F + 500);
    if (q >= 351 && rtt_avg > rtt_high)
        ++heavy_count;
    else if (q < 100)
        heavy_count = 0;
    bool qd_high_now = false;
    if (q > std::max<uint32_t>(F, 500) && rtt_avg > rtt_high && qd_trend >= 4) {
        // The flag outlasts its cause by 2 s, while the return value is true only in a step that
        // meets the condition itself.
        qd_high = qd_high_now = true;
        qd_high_tick = now;
    } else if (since(now, qd_high_tick) > 2000) {
        qd_high = false;
    }
    if (q > std::max<uint32_t>(F, 1500) && rtt_avg > std::max(2 * F, F + 2000) && qd_trend >= 13) {
        qd_very_high = true;
        qd_very_high_tick = now;
    } else if (since(now, qd_very_high_tick) > 800) {
        qd_very_high = false;
    }
    if (q > std::max<uint32_t>(F, 100) && rtt_avg > std::max(2 * F, F + 200)) ++high_delay_steps;
    return qd_high_now;
}

// This step's loss, the background loss and the smoothed losses.
void congestion_control_t::track_loss(uint32_t now) {
    if (expected_sum < 65535) {
        loss_now = loss_window.update(expected_sum, lost_sum);
    } else {
        // Counts this large are not fed to the window; the loss then comes from its totals. The
        // divisor is at least 50, so 5 lost of 10 give 100 and not 500.
        const uint32_t te = loss_window.total_expected();
        loss_now = te == 0 ? 0 : std::min<uint32_t>(pct(loss_window.total_lost() % 65536, 1000, std::max(te, 50u)), 1000);
    }
    // Background loss is learned only in quiet steady steps, more than 2 s after the last phase
    // change, so loss caused by a probe or a full queue does not raise it. A new value needs more
    // than 500 expected and 60 s, and stops at 100.
    if (qd_quiet && !qd_high && loss_now < 120 && phase == 0 && since(now, phase_tick) > 2000) {
        base_expected += expected_sum;
        base_lost += lost_sum;
        if (base_expected > 500 && since(now, base_tick) >= 60000) {
            base_loss = std::min<uint32_t>(100, pct(base_lost, 1000, base_expected));
            base_expected = base_lost = 0;
            base_tick = now;
        }
    }
    loss_half = loss_now / 2 + loss_half / 2;
    loss_slow = (31 * loss_slow + loss_now) / 32;
    // Loss has faded since a round that did not confirm congestion, so the next loss decrease may
    // go ahead without asking first.
    if (failed_confirms != 0 && loss_slow < 100) {
        failed_confirms = 0;
        skip_confirm = true;
    }
}

// A loss episode over the background loss B: its time, its sums and the
// steps of heavy and bursty loss.
void congestion_control_t::track_loss_episode(uint32_t d, uint32_t B, const loss_transitions_t& tr) {
    // Zero loss_time means that no episode is running, so the sums start afresh for the next one.
    if (loss_time == 0) episode_expected = episode_lost = episode_send = episode_receive = 0;
    bool heavy_step = false;
    if (loss_now > B || loss_half > B + 20) {
        // Three ranges drive the loss clock. With B at 30, a loss up to 30 or a step without
        // losses winds it back by 100, a loss up to 80 leaves it standing, and more runs it on. It
        // is cleared once both loss_now and loss_half are back near B.
        if (loss_now <= std::max<uint32_t>(B, 20) || lost_sum == 0) {
            loss_time = sub_floor(loss_time, 100);
            heavy_time = sub_floor(heavy_time, 100);
        } else if (loss_now <= std::max<uint32_t>(2 * B, 80)) {
        } else {
            loss_time += d;
            if (phase != 0) phase_loss_time += d;
            episode_expected += expected_sum;
            episode_lost += lost_sum;
            episode_send += send_rate;
            episode_receive += receive_sum;
            ++loss_steps;
            calm_loss = 0;
            // The window and this step alone must both reach 300, so an old burst still in the
            // window does not make a step heavy.
            if (loss_now >= 300 && pct(lost_sum, 1000, expected_sum) >= 300) {
                heavy_time += d;
                ++heavy_loss_steps;
                heavy_step = true;
            }
        }
    } else {
        calm_loss += d;
        loss_time = heavy_time = 0;
    }
    bool bursty = false;
    if (loss_now > 200 || heavy_step) {
        // Bursty means that losses follow one another: with 2 changes from received to lost, more
        // than 10 lost-after-lost pairs are needed, and in any case more than 8.
        bursty = tr.lost_lost > std::max<uint32_t>(5 * tr.ok_lost, 8);
        if (bursty) {
            if (phase != 0) ++phase_bursts;
            ++burst_loss_steps;
        }
    }
}

// Runs one control step; the calls below depend on their order. Without records or expected
// packets it returns early with the bare estimate and the previous state and limit. last_step then
// stays as it was, so the next usable step sees a longer gap and may count as late.
cc_step_result_t congestion_control_t::step(uint32_t now, bool busy, const cc_report_set_t& reports) {
    cc_step_result_t out;
    // Application limit.
    app_limited = busy || application_limited(now, estimate, true);
    if (recovering && since(now, severe_end) > 60000) recovering = false;

    // Aggregates.
    const uint32_t d = std::min<uint32_t>(reports.period, 500);
    receive_sum = expected_sum = lost_sum = 0;
    uint64_t qd = 0, jit = 0, rtt = 0;
    loss_transitions_t tr;
    for (const cc_report_t& r : reports.records) {
        receive_sum += r.receive_rate;
        expected_sum += r.expected;
        lost_sum += r.lost;
        qd += r.queue_delay;
        jit += r.jitter;
        rtt += r.rtt;
        tr.ok_ok += r.ok_ok;
        tr.ok_lost += r.ok_lost;
        tr.lost_ok += r.lost_ok;
        tr.lost_lost += r.lost_lost;
    }
    if (reports.records.empty() || expected_sum == 0) {
        out.rate = estimate;
        out.state = last_state;
        out.limit = last_limit;
        return out;
    }
    const uint32_t n = static_cast<uint32_t>(reports.records.size());
    queue_delay_avg = static_cast<uint32_t>(qd / n);
    jitter_avg = static_cast<uint32_t>(jit / n);
    rtt_avg = std::max<uint32_t>(static_cast<uint32_t>(rtt / n), 1);
    transitions = tr;
    ++steps;
    const uint32_t gap = since(now, last_step);
    const bool late = gap > 1500;
    last_step = now;

    update_receive_history(gap, reports.period);

    track_round_trip(now);
    const uint32_t F = rtt_floor;
    track_calm_round_trip(d, F);

    const uint32_t q = std::max<uint32_t>(queue_delay_avg, 1);
    const bool qd_high_now = track_queue_delay(now, d, q, F);

    track_loss(now);

    // Read after track_loss(), which may just have set a new background loss.
    const uint32_t B = base_loss;
    track_loss_episode(d, B, tr);

    bool scorer_closed = false, scorer_asks = false;
    feed_scorer(now, B, tr, out, scorer_closed, scorer_asks);

    decision_t dec;
    dec.rate = estimate;
    decide(now, scorer_asks, qd_high_now, tr, out, dec);

    // Taken before step_phase() can change the phase. A loss decrease counts as steady, because
    // loss_decision() has already ended the phase.
    const uint8_t phase_at_decision = dec.decrease && dec.reason == 2 ? 0 : phase;
    step_phase(now, F, q, late, dec);
    apply_decrease(now, phase_at_decision, dec);

    wait_for_probe(now, F, q, dec);

    // The new estimate.
    estimate = dec.rate;

    // Works on estimate directly, so it has to follow the line that stores dec.rate, or its
    // changes would be overwritten.
    track_severe(now, F, q, late, dec);

    uint32_t handed = hand_out(now, F, q, dec, out);
    handed = apply_limits(now, handed, dec.limit, out);

    close_scorer_on_decision(now, scorer_closed, handed, dec, out);

    // Summary.
    confirm_pending = false;
    // Kept for a later step without usable reports, which repeats them.
    last_state = dec.state;
    last_limit = dec.limit;
    out.rate = handed;
    out.state = dec.state;
    out.limit = dec.limit;
    const uint8_t code = dec.code, reason = dec.reason;
    step_summary = {reports.period,
                    handed,
                    phase == 2 ? probe_target : 0,
                    phase,
                    code,
                    reason,
                    receive_sum / 1024,
                    send_rate / 1024,
                    rtt_avg,
                    queue_delay_avg,
                    qd_trend,
                    loss_time,
                    loss_now,
                    tr.ok_ok,
                    tr.ok_lost,
                    tr.lost_ok,
                    tr.lost_lost,
                    expected_sum};
    return out;
}

// The scorer takes the step's figures; every 10 s it closes a period, and a
// period of bursty loss above the base loss asks for a loss decrease.
void congestion_control_t::feed_scorer(uint32_t now, uint32_t B, const loss_transitions_t& tr, cc_step_result_t& out,
                                       bool& scorer_closed, bool& scorer_asks) {
    scorer.add(rtt_avg, queue_delay_avg, jitter_avg, loss_now, tr, expected_sum, send_rate, receive_sum, loss_steps,
               heavy_loss_steps, burst_loss_steps, high_delay_steps);
    if (since(now, scorer_tick) > 10000) {
        out.scored = true;
        scorer_closed = true;
        scorer_tick = now;
        // The step count is saved before close(), while run_share is read after it.
        const uint32_t period_steps = scorer.count;
        scorer.close(now, estimate, 0, 0);
        // With B at 30 the share must pass 80, with B at 60 it must pass 120. It becomes
        // episode_loss here, because the loss clock may not have run long enough to give one.
        if (period_steps > 25 && burst_loss_steps > 4 && scorer.run_share > std::max<uint32_t>(2 * B, 80)) {
            episode_loss = scorer.run_share;
            scorer_asks = true;
        }
        loss_steps = heavy_loss_steps = burst_loss_steps = high_delay_steps = 0;
    }
}

// The decision: clear, a queuing-delay or heavy-loss decrease, the rule on
// very high delay with lost runs, a loss decrease (after confirmation), or
// rising queuing delay; a loss decrease at rates too small to matter is
// dropped.
void congestion_control_t::decide(uint32_t now, bool scorer_asks, bool qd_high_now, const loss_transitions_t& tr,
                                  cc_step_result_t& out, decision_t& dec) {
    uint8_t &state = dec.state, &code = dec.code, &reason = dec.reason;
    bool &decrease = dec.decrease, &queue_rule = dec.queue_rule;
    // Being clear comes first and shuts out the decreases below, even one the scorer asks for.
    if (calm_loss > 3000 && (calm_rtt > 3000 || (calm_qd > 3000 && rtt_smooth < 600))) {
        state = 0;
    } else if (qd_high && qd_trend >= 13 && mode == 1 && since(now, last_decrease) > 5000) {
        decrease = queue_rule = true;
        reason = 1;
    } else if (heavy_count > 15 && since(now, last_decrease) > 5000 && estimate > 128 * Ki) {
        decrease = queue_rule = true;
        reason = 7;
        // Starts over, so another such cut needs sixteen new heavy steps.
        heavy_count = 0;
    } else {
        bool rule_c = false;
        // The first match only arms the rule; another between 5 and 30 s later fires it, at most
        // once in 60 s. Matches at 100 s and 110 s fire, while one at 103 s is passed over.
        if ((qd_very_high || heavy_count >= 9) && !severe && tr.lost_lost > 40 && since(now, rule_c_match) > 5000) {
            if (rule_c_match != 0 && since(now, rule_c_match) < 30000 && since(now, rule_c_fired) > 60000) {
                decrease = queue_rule = rule_c = true;
                reason = 1;
                rule_c_fired = now;
            }
            rule_c_match = now;
        }
        // Lasting heavy delay bars the loss rule and leaves the case to the delay rules. Profile 3
        // takes no loss decreases at all.
        if (!rule_c && profile != 3 && heavy_count <= 4 && (scorer_asks || loss_time > 4000)) {
            loss_decision(now, out, dec);
        } else if (!rule_c && qd_high_now) {
            state = 3;
        }
    }
    if (decrease) {
        state = 4;
        code = 7;
        last_decrease = now;
        // Without this reset the same build-up could trigger the next cut as well; the trend has
        // to grow anew.
        if (queue_rule) qd_level = 0, qd_trend = 0;
        // With so little traffic a lower rate would change nothing, so the decrease is withdrawn.
        // The phase that loss_decision() ended and the timers it set stay that way.
        if (reason == 2 && ((send_rate < 64 * Ki && receive_sum < 64 * Ki && media_rate < 64 * Ki) ||
                            (peak_rate == estimate && media_rate < estimate / 4 && send_rate < estimate / 4))) {
            decrease = false;
            state = 1;
            code = 0;
        }
    }
}

// A loss decrease: asked for, confirmed first unless a recent decrease, a
// confirming phase or small rates make the pending confirmation decide.
void congestion_control_t::loss_decision(uint32_t now, cc_step_result_t& out, decision_t& dec) {
    uint8_t& reason = dec.reason;
    bool& decrease = dec.decrease;
    bool go = false;
    // Within 10 s of a request no new one goes out, and only a confirmation that has arrived lets
    // the decrease through.
    if (since(now, last_confirm_request) <= 10000 ||
        (slow_probe && loss_slow <= episode_loss + 60 && since(now, last_loss_decrease) < 60000)) {
        go = confirm_pending;
    } else if (since(now, last_loss_decrease) <= std::min<uint32_t>(30000 * (failed_confirms + 1), 180000) ||
               since(now, last_decrease) < 5001 || phase == 3 ||
               (confirm_rate <= estimate / 2 && media_rate <= 640 * Ki)) {
        // The pause after a loss decrease grows with the failed rounds: two failures give 90 s,
        // and it stops at 180 s.
        go = confirm_pending;
    } else if (confirm_pending) {
        go = true;
    } else if (!skip_confirm) {
        // Asks the caller for a confirmation; the decrease waits until a step finds
        // confirm_pending set. step() clears that flag at its end, so a confirmation counts for
        // one full step.
        out.confirm = true;
        last_confirm_request = now;
    } else {
        confirm_pending = true;
        go = true;
    }
    if (go && (confirm_rate > estimate / 2 || confirm_rate > 640 * Ki)) {
        decrease = true;
        reason = 2;
        // Ends a running probe, so step_phase() has nothing to do in this step and
        // apply_decrease() can open the confirmation round.
        phase = 0;
        cap_probe = false;
        ++decrease_count;
        // Only the loss clock has sums behind it: 40 lost of 200 expected give 200. When the
        // scorer alone asked, its share stays in episode_loss.
        if (loss_time > 4000) episode_loss = episode_expected == 0 ? 0 : pct(episode_lost, 1000, episode_expected);
        loss_time = heavy_time = 0;
        last_loss_decrease = last_confirm_request = now;
    }
}

// The phase's step: a capped probe, a fast ramp, a probe or a confirmation round.
void congestion_control_t::step_phase(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec) {
    if (phase == 2 && cap_probe && !fast_ramp) {
        step_capped_probe(now, F, q, late, dec);
    } else if (phase == 2 && fast_ramp) {
        step_fast_ramp(now, F, q, late, dec);
    } else if (phase == 2) {
        step_probe(now, F, q, late, dec);
    } else if (phase == 3) {
        step_confirming(now, F, q, dec);
    }
}

// A probe capped at cap_rate: raised while round trip, loss and delay stay low, else ended.
void congestion_control_t::step_capped_probe(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec) {
    uint32_t& rate = dec.rate;
    uint8_t& state = dec.state;
    uint8_t& code = dec.code;
    uint8_t& reason = dec.reason;
    // The limits follow the path: F at 100 allows 350, F at 400 allows 700. Loss is judged against
    // the episode's own level, so 300 allows 360 and 600 allows 680.
    const bool rtt_ok = rtt_smooth <= std::min(F + 300, pct(F, 15, 10) + 200);
    const bool loss_ok = loss_half <= std::min(pct(episode_loss, 12, 10), episode_loss + 80);
    const bool rest_ok =
        q < 301 && state != 3 && !late && (probe_count < 2 || recovering || estimate <= 256 * Ki || qd_trend < 3);
    if (rtt_ok && loss_ok && rest_ok) {
        if (since(now, last_change) > 4000) {
            probe_raise(now, rate, code, state, false);
            if (rate >= cap_rate) {
                // At the cap the phase stays 2 without cap_probe, so later steps treat it as an
                // ordinary probe.
                rate = cap_rate;
                app_limited = true;
                cap_probe = false;
            }
        }
    } else {
        probe_end(now, rate, code);
        // Loss is named as the reason only if round trip and delay were fine.
        reason = (rtt_ok && rest_ok) ? 2 : 1;
    }
}

// The fast ramp at the start: ended (to the received rate) once delay or loss
// shows, else aimed higher.
void congestion_control_t::step_fast_ramp(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec) {
    uint32_t& rate = dec.rate;
    uint8_t& state = dec.state;
    uint8_t& limit = dec.limit;
    uint8_t& code = dec.code;
    uint8_t& reason = dec.reason;
    int stop_reason = -1;
    if (mode == 0) {
        if (fast_strict && heavy_time > 500 && steps <= 3)
            stop_reason = reason;
        else if (phase_loss_time > 1000)
            stop_reason = 2;
        else if ((qd_trend >= 3 && rtt_avg > F + 500) || q >= 501 || late)
            stop_reason = 1;
    } else if (mode == 2 ? rtt_avg > F + 1000 : rtt_smooth > F + 1000) {
        stop_reason = 1;
    }
    // True while the ramp has to wait: some calm time is not yet over 800 ms and the last change
    // is at most 5 s old. A strict first round skips the wait when round trip and delay are both
    // short. A stop reason takes effect only while waiting; otherwise the target is accepted.
    const bool calm = (calm_qd <= 800 || calm_rtt <= 800 || calm_loss <= 800) &&
                      (!fast_strict || rtt_avg >= 150 || q >= 100) && since(now, last_change) <= 5000;
    if (calm) {
        if (stop_reason >= 0) {
            phase = 0;
            phase_tick = last_probe_end = now;
            fast_ramp = false;
            // The strict first round can lower the rate: 300 Ki with 200 Ki received gives 190 Ki,
            // in mode 0 not less than half the estimate. Later rounds keep the estimate as long as
            // the target allows it.
            if (fast_strict) {
                rate = std::min(estimate, pct(recv_avg, 95, 100));
                if (rate <= min_rate) rate = min_rate, limit = 0;
                if (mode == 0) rate = std::max(rate, estimate / 2);
                top_rate = rate;
            } else {
                rate = std::min(std::max(pct(recv_avg, 95, 100), estimate), probe_target);
            }
            fast_strict = false;
            code = 4;
            reason = static_cast<uint8_t>(stop_reason);
        }
    } else {
        // The target is accepted without asking how much was really sent, unlike in probe_raise().
        rate = std::max(probe_target, estimate);
        if (rate >= ramp_goal || rate >= max_rate) {
            fast_ramp = false;
            phase = 0;
            phase_tick = last_probe_end = now;
        } else {
            new_target(now, rate, code, state);
        }
        // All three calm times start over, so the next raise needs fresh calm or the 5 s limit.
        calm_qd = calm_rtt = calm_loss = 0;
        probe_count = 0;
        fast_strict = false;
    }
}

// A probe: ended on delay or loss (the thresholds by mode and rate), else
// raised after a wait.
void congestion_control_t::step_probe(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec) {
    uint32_t& rate = dec.rate;
    uint8_t& state = dec.state;
    uint8_t& code = dec.code;
    uint8_t& reason = dec.reason;
    int end_reason = -1;
    // In mode 0 the limits tighten as the rate grows: below 64 Ki only very long delay or heavy
    // loss ends a probe, in the middle range bursts and the delay trend can too, and above it a
    // delay of 301 is enough. Other modes watch the round trip alone.
    if (mode == 0 && estimate < 64 * Ki) {
        if (rtt_smooth > F + 2000 && q >= 1501)
            end_reason = 1;
        else if (heavy_time > 500)
            end_reason = 2;
    } else if (mode == 0 && estimate <= 2516582) {
        // The first two probes accept a growing trend as long as state 3 is not reached; later
        // ones end once the trend is 3, unless recovering or at a low rate.
        if (state == 3)
            end_reason = 1;
        else if (phase_bursts != 0 || phase_loss_time > 1500 || loss_time > 1000)
            end_reason = 2;
        else if (probe_count < 2 || recovering || estimate <= 256 * Ki)
            end_reason = late ? 1 : -1;
        else if (loss_time < 351)
            end_reason = (qd_trend < 3 && !late) ? -1 : 1;
        else
            end_reason = qd_trend < 3 ? 2 : 1;
    } else if (mode == 0) {
        // The round-trip limit is 450 for F at 100 and 600 for F at 200.
        if (rtt_smooth > std::min(F + 500, pct(F, 15, 10) + 300) || q >= 301)
            end_reason = 1;
        else if (loss_time > 500)
            end_reason = 2;
    } else if (rtt_smooth > F + 1000) {
        end_reason = 1;
    }
    if (end_reason >= 0) {
        probe_end(now, rate, code);
        reason = static_cast<uint8_t>(end_reason);
    } else if (since(now, last_change) > 10000 || (recovering && since(now, last_change) > 3000) ||
               (state == 0 && probe_target < 512 * Ki && since(now, last_change) > 5000)) {
        probe_raise(now, rate, code, state, true);
    }
}

// The confirmation round: loss counted after its first round trips, the
// outcome taken after 7 s.
void congestion_control_t::step_confirming(uint32_t now, uint32_t F, uint32_t q, decision_t& dec) {
    uint32_t& rate = dec.rate;
    uint8_t& state = dec.state;
    uint8_t& limit = dec.limit;
    uint8_t& code = dec.code;
    uint8_t& reason = dec.reason;
    const uint32_t t = since(now, last_change);
    // Early reports still show loss from the old rate, so they are left out. With F at 200,
    // counting starts after 2.5 s and the outcome follows after 7.2 s.
    if (t > F + 2300) {
        confirm_expected += expected_sum;
        confirm_lost += lost_sum;
    }
    if (t > F + 7000) {
        phase = 0;
        loss_time = heavy_time = 0;
        const uint32_t m = confirm_expected == 0 ? 0 : pct(confirm_lost, 1000, confirm_expected);
        code = 6;
        // Has to come before confirm_outcome(), which overwrites episode_loss with m.
        reason = state == 3 ? 1 : (m > 200 && m > pct(episode_loss, 15, 10) ? 2 : 0);
        confirm_outcome(now, m, q, rate, limit);
        // The outcome may have started a capped probe; its first target is set here, and code
        // becomes 3 instead of 6.
        if (phase == 2 && cap_probe) new_target(now, estimate, code, state);
    }
}

// A decrease taken in the steady phase cuts the rate (a loss decrease enters
// a confirmation round instead).
void congestion_control_t::apply_decrease(uint32_t now, uint8_t phase_at_decision, decision_t& dec) {
    uint32_t& rate = dec.rate;
    uint8_t& limit = dec.limit;
    uint8_t& code = dec.code;
    uint8_t& reason = dec.reason;
    bool& decrease = dec.decrease;
    if (decrease) {
        // A delay decrease decided during a probe does not cut the rate here; the probe's own step
        // has already dealt with it.
        if (phase_at_decision == 0) {
            ++steady_cuts;
            if (reason == 2) {
                // The rate is not cut yet: the round first finds out whether a cut would help.
                enter_confirming(now, code);
            } else {
                band_low = pct(estimate, 8, 10);
                band_high = pct(estimate, 12, 10);
                rate = cut_rate(reason);
                if (rate == min_rate) limit = 0;
                // slow_probe makes loss_decision() hold back for up to 60 s while the slow loss
                // stays near the episode's.
                slow_probe = reason == 7 || rate < recv_avg;
                last_decrease = now;
                probe_count = 0;
                code = 7;
            }
        } else if (reason == 2) {
            // Reached when a delay decrease was decided outside the steady phase and the phase's
            // step then changed the reason to loss.
            enter_confirming(now, code);
        }
    }
}

// In the steady phase: the wait before the next probe, by rate and probes
// done; the fast start, or a probe once the wait is over and the rate used.
void congestion_control_t::wait_for_probe(uint32_t now, uint32_t F, uint32_t q, decision_t& dec) {
    uint32_t& rate = dec.rate;
    uint8_t& state = dec.state;
    uint8_t& code = dec.code;
    if (phase == 0 && !severe) {
        uint32_t W;
        const uint32_t p = probe_count;
        // The wait grows with the rate and with the probes ended since the last raise. In the
        // second rate range, p of 0, 1 and 2 gives 30, 60 and 90 s, then 120 s.
        if (estimate <= 256 * Ki)
            W = 30000;
        else if (estimate <= 1258291)
            W = p < 3 ? (p + 1) * 30000 : 120000;
        else if (estimate <= 2516582)
            W = p < 3 ? (p + 1) * 60000 : 240000;
        else
            W = p == 0 ? 60000 : p <= 2 ? p * 120000 : 600000;
        // Near a rate where three probes have ended, the next try waits at least two minutes.
        // recovering is checked last and replaces all of this with 10 s.
        if (peak_rate > 512 * Ki && estimate > peak_rate / 2) W = std::max<uint32_t>(W, 120000);
        if (profile == 3) W = std::max<uint32_t>(W, 180000);
        if (recovering) W = 10000;
        // The fast start happens once and needs neither the clear state nor a well-used rate.
        if (fast_start && !fast_used && rtt_smooth < 1000) {
            phase = 2;
            cap_probe = false;
            fast_used = fast_ramp = fast_strict = true;
            if (fast_start == 2) calm_qd = calm_rtt = calm_loss = 0;
            new_target(now, rate, code, state);
        } else {
            // A very low rate in mode 0 may probe without the clear state, as long as delay is
            // short and no loss episode is running.
            const bool open = state == 0 || (mode == 0 && estimate < 64 * Ki && rtt_smooth < F + 500 && q < 300 &&
                                             qd_trend < 2 && loss_time == 0);
            // Raising a rate the sender does not fill would prove nothing, so about half of it
            // must be in use, or 70 % at high rates and in mode 2.
            bool uses = relaxed_limit || recovering;
            if (!uses) {
                if (estimate < high_rate && mode != 2)
                    uses = used_rate > estimate / 2 || estimate < used_rate + 32 * Ki || estimate < 128 * Ki;
                else
                    uses = used_rate > pct(estimate, 7, 10);
            }
            if (open && since(now, last_probe_end) > W && !app_limited && uses) {
                phase = 2;
                fast_ramp = cap_probe = false;
                new_target(now, rate, code, state);
            }
        }
    }
}

// Severe mode (mode 0): entered on a very high, growing delay, left once it
// falls; meanwhile the estimate stays at the floor.
void congestion_control_t::track_severe(uint32_t now, uint32_t F, uint32_t q, bool late, decision_t& dec) {
    uint8_t& limit = dec.limit;
    uint8_t& code = dec.code;
    uint8_t& reason = dec.reason;
    if (mode == 0) {
        if (severe) {
            // A late step is not taken as recovery, since its low figures follow a gap in the
            // reports.
            if ((q < 300 || rtt_smooth < 500) && !late) {
                severe = false;
                // Returns to the saved rate or 90 % of the received one, whichever is higher, but
                // not above the rate before. From 2000 Ki with 600 Ki received, 1000 Ki is saved
                // and comes back even if little arrives meanwhile.
                uint32_t r = std::min(std::max(pct(recv_avg, 9, 10), severe_saved), severe_prev);
                r = std::max(r, min_rate);
                estimate = r;
                probe_count = 0;
                ++severe_count;
                severe_time += now - severe_start;
                severe_end = now;
                last_decrease = now;
                // Below 1 Mi, recovering shortens the waits for probes over the next 60 s.
                if (r < Mi && profile != 3) recovering = true;
                dec.severe_ended = true;
                code = 7;
                reason = 5;
            }
        } else if (qd_trend > 2 && rtt_avg > F + 4000 && q > 2000) {
            severe = true;
            severe_saved = std::max({std::min(pct(recv_avg, 9, 10), estimate), min_rate, estimate / 2});
            severe_prev = estimate;
            severe_start = now;
            severe_steps = 0;
            fast_used = true;
        }
        if (severe) {
            // Repeated in each severe step, because the rules before it may have stored a higher
            // estimate.
            estimate = std::min<uint32_t>(estimate, floor_rate);
            phase = 0;
            phase_tick = last_probe_end = now;
            fast_ramp = cap_probe = false;
            probe_target = 0;
            limit = 1;
            ++severe_steps;
        }
    }
}

// The handed-out rate: below the estimate on heavy loss or delay, cut hard
// (ending a probe) on a very high growing delay.
uint32_t congestion_control_t::hand_out(uint32_t now, uint32_t F, uint32_t q, decision_t& dec, cc_step_result_t& out) {
    uint8_t& limit = dec.limit;
    uint8_t& reason = dec.reason;
    bool& decrease = dec.decrease;
    // The step that leaves severe mode hands out its new estimate itself.
    uint32_t handed = dec.severe_ended ? estimate : handed_out(now, estimate);
    if (mode == 2 && fast_drop && since(now, fast_drop_tick) >= 3000) fast_drop = false;
    if (!severe && qd_trend > 2 && rtt_avg > F + 2000 && q > 1500) {
        // Cuts the handed-out rate but not the estimate, so the rate can return once the queue
        // drains. 900 Ki with 100 Ki received and a media rate of 500 Ki gives 300 Ki.
        handed = std::min(handed, std::max({2 * recv_avg, media_rate / 2, handed / 3, min_rate}));
        if (phase == 2) {
            phase = 0;
            phase_tick = last_probe_end = now;
            fast_ramp = cap_probe = false;
        }
    }
    if (severe) handed = std::min<uint32_t>(handed, floor_rate);
    top_rate = std::max(top_rate, estimate);
    if (decrease && reason != 2) top_rate = estimate;
    if (phase == 2) {
        limit = 4;
        out.probe = probe_target;
    } else {
        // Held as it was while a probe runs; backoff_tick() uses it as the lower bound after a
        // fast drop in mode 2.
        steady_rate = estimate;
    }
    return handed;
}

// Limits: the peak after three probes, the maximum, a forced rate, min_rate
// above the floor.
uint32_t congestion_control_t::apply_limits(uint32_t now, uint32_t handed, uint8_t& limit, cc_step_result_t& out) {
    // Three probes ended without a raise mark the estimate as a peak, which lengthens later waits
    // near it.
    if (probe_count == 3) peak_rate = std::max(peak_rate, estimate);
    handed = std::min(handed, max_rate);
    out.probe = std::min(out.probe, max_rate);
    if (forced_rate != 0) {
        // Comes after the maximum and so overrides it. A running phase is ended, since it would
        // move the rate away from the forced one.
        handed = estimate = forced_rate;
        if (phase != 0) {
            phase = 0;
            phase_tick = last_probe_end = now;
            fast_ramp = cap_probe = false;
            if (limit == 4) limit = 1;
        }
        out.probe = 0;
    }
    // Rates at or below floor_rate, as in severe mode, are left alone; only values between floor
    // and minimum are lifted.
    if (handed < min_rate && handed > floor_rate) handed = min_rate;
    if (estimate < min_rate && estimate > floor_rate) estimate = min_rate;
    return handed;
}

// A decision closes the scorer's period (unless the 10-s close just did);
// otherwise the period keeps the step's code and reason.
void congestion_control_t::close_scorer_on_decision(uint32_t now, bool scorer_closed, uint32_t handed,
                                                    const decision_t& dec, cc_step_result_t& out) {
    const uint8_t code = dec.code, reason = dec.reason;
    if (!scorer_closed && code != 0) {
        scorer.close(now, handed, code, reason);
        // Codes 1 and 3 close the period without reporting it as scored, so a new probe target
        // alone yields no score.
        if (code != 1 && code != 3) out.scored = true;
        loss_steps = heavy_loss_steps = burst_loss_steps = high_delay_steps = 0;
    } else {
        scorer.code = code;
        scorer.reason = reason;
    }
}

// Starts severe mode on request, without the delay signs that track_severe() waits for. Modes
// other than 0 and a severe mode already running ignore the call. The received rate is not
// consulted, so half the estimate is saved for the return. The caller's rate is lowered too, and a
// forced rate has the last word.
void congestion_control_t::enter_severe(uint32_t now, uint32_t& rate) {
    if (mode != 0 || severe) return;
    severe = true;
    severe_prev = estimate;
    severe_saved = std::max(estimate / 2, min_rate);
    estimate = std::min<uint32_t>(estimate, floor_rate);
    rate = std::min<uint32_t>(rate, floor_rate);
    last_decrease = severe_start = now;
    severe_steps = 0;
    phase = 0;
    fast_ramp = false;
    fast_used = true;
    if (forced_rate != 0) rate = estimate = forced_rate;
}

// Lowers the rate outside step(), only when the last decrease is more than 5 s old. It also works
// when reports stop: outside mode 2, half the estimate then stands in for the received rate, so
// 1000 Ki falls to 475 Ki and about 427 Ki is handed out.
void congestion_control_t::backoff_tick(uint32_t now, uint32_t& rate) {
    if (since(now, last_decrease) <= 5000) return;
    if (mode != 2) {
        uint32_t L = recv_avg;
        if (L == 0 || since(now, last_step) > 2000) {
            L = estimate / 2;
            recv_avg = L;
        }
        estimate = std::min(estimate, pct(L, 95, 100));
    } else if (phase == 2 && !fast_ramp) {
        // In mode 2 a running probe takes the blame: the estimate stays, the next probe is put
        // off, and the handed-out rate drops for three seconds.
        probe_count += 3;
        fast_drop = true;
        fast_drop_tick = now;
        phase_tick = last_probe_end = now;
    } else {
        estimate = 2 * estimate / 3;
        if (fast_ramp) {
            if (recv_avg == 0) recv_avg = estimate / 2;
            estimate = std::min(estimate, pct(recv_avg, 95, 100));
        }
    }
    estimate = std::max(estimate, min_rate);
    rate = pct(estimate, 9, 10);
    if (mode == 2 && fast_drop) rate = std::max(pct(estimate, 6, 10), steady_rate);
    if (forced_rate != 0) rate = estimate = forced_rate;
    last_decrease = now;
    phase = 0;
    fast_ramp = false;
}

// Stops a running phase, a confirmation round included, without touching the estimate, and
// restarts the wait for the next probe. In the steady phase it does nothing.
int congestion_control_t::end_probe(uint32_t now) {
    if (phase != 0) {
        phase = 0;
        phase_tick = last_probe_end = now;
        fast_ramp = false;
    }
    return 0;
}

// Tracks the round trip without a full step and returns 0 without records, 500 while calm, else
// the floor plus 50. It advances the same members as step(), so reports given to both would be
// smoothed in twice. The floor is not held to 400 here.
uint32_t congestion_control_t::rtt_code_of(uint32_t now, const cc_report_set_t& reports) {
    if (reports.records.empty()) return 0;
    const uint32_t d = std::min<uint32_t>(reports.period, 500);
    uint64_t rtt = 0;
    for (const cc_report_t& r : reports.records) rtt += r.rtt;
    const uint32_t avg = std::max<uint32_t>(static_cast<uint32_t>(rtt / reports.records.size()), 1);
    rtt_smooth = rtt_smooth == 0 ? avg : (3 * rtt_smooth + avg) / 4;
    rtt_code = rtt_code_from(rtt_smooth);
    rtt_min = std::min(rtt_min, avg);
    if (avg < rtt_floor || since(now, floor_tick) > 120000) {
        rtt_floor = std::min(rtt_min, rtt_smooth);
        floor_tick = now;
        rtt_min = 0xFFFF;
    }
    if (std::max(avg, rtt_smooth) < congestion_threshold(rtt_floor, false)) {
        calm_rtt += d;
        rtt_code_flagged = rtt_code;
        return 500;
    }
    calm_rtt = 0;
    rtt_code_flagged = static_cast<uint8_t>(rtt_code + 0x80);
    return rtt_floor + 50;
}

// Derives rate and state from a single report: state 0 takes the measured rate as the new
// estimate, 1 holds close to it and 2 cuts. Only state 0 writes estimate; the other results go out
// through rate alone.
void congestion_control_t::loss_rule(uint32_t value, const cc_report_t& report, uint32_t& rate, uint8_t& state) {
    if (report.expected == 0 || report.lost >= report.expected) {
        rate = estimate;
        state = 1;
        return;
    }
    // The result is at least 1, so the unsigned difference cannot drop below zero and wrap.
    const uint32_t f = report.t1 + report.t2 >= report.t3 ? 1 : report.t3 - report.t1 - report.t2;
    rtt_code = rtt_code_from(f);
    rtt_code_flagged = rtt_code;
    if (f >= congestion_threshold(rtt_floor, false)) rtt_code_flagged = static_cast<uint8_t>(rtt_code + 0x80);
    const uint32_t m = pct(report.lost, 1000, report.expected);
    // Makes up for the background loss only: 950,000 received with both m and base_loss at 50
    // gives 1,000,000. Loss above the base is not made up for and so lowers the result.
    const uint64_t r = uint64_t{report.receive_rate / (1000 - std::min(m, base_loss))} * 1000;
    const uint32_t sender = report.sender_rate;
    const uint32_t rr = static_cast<uint32_t>(std::min<uint64_t>(r, UINT32_MAX));
    // Nearly all that was sent arrived and the queue is short: with a floor of 200, the delay must
    // be below 45.
    if (rr > pct(sender, 95, 100) && report.queue_delay < rtt_floor / 8 + 20) {
        if (m > base_loss) {
            state = 2;
            rate = pct(std::min(sender, rr), 875, 1000);
        } else {
            state = 0;
            const uint32_t previous = estimate;
            rate = std::min(rr, sender);
            estimate = rate;
            if (rate > previous) {
                // Remembers the last ten raises, each with the estimate before it.
                raise_history.emplace_back(value, previous);
                if (raise_history.size() > 10) raise_history.pop_front();
                last_raise = value;
            }
        }
    } else if (m > base_loss || report.queue_delay >= rtt_floor / 4 + 50) {
        // Loss above the base, or a delay from 100 on with a floor of 200, takes 12.5 % off the
        // lower of the two rates.
        state = 2;
        rate = pct(std::min(sender, rr), 875, 1000);
    } else {
        state = 1;
        rate = std::min(pct(rr, 95, 100), sender);
    }
    rate = std::max(rate, min_rate);
}

}  // namespace kpl
