/*
 * Finds missing sequence numbers on the receiving side, asks for them again and decides when to
 * stop waiting. on_packet notes gaps in losses_, sends first requests and passes accepted packets
 * to the in-order queue; timer_work repeats requests left unanswered for too long. An entry can
 * end because its packet arrives, its group completes, a notice says it is skipped, or it is given
 * up; without a packet, the queue has to be told to stop waiting. The repair delay estimator
 * measures how long repairs take and can stretch the repeat interval.
 */
#include "tp/h/qos_loss_control.h"

#include <algorithm>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "tp/h/qos_ext_area.h"

namespace kpl {

namespace {

// Elapsed ms from t to now: now − t, one less when now is numerically below t.
uint32_t elapsed(uint32_t now, uint32_t t) { return now - t - (now < t ? 1 : 0); }

// Equal numbers count as after, and the 16-bit difference works across the wrap: 2 against 65534
// gives 4, so true.
bool is_after(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) < 0x8000; }

}  // namespace

// ---------------------------------------------------------------- repair delay

void repair_delay_estimator_t::reset() {
    for (slot_t& s : slots_) s = {0, 0};
    // A zeroed slot 0 would pass for a stamp of number 0. Number 1 does not map to slot 0, so it
    // marks the slot as unused.
    slots_[0].seq = 1;
    count_ = window_start_ = max_sample_ = min_sample_ = 0;
    bins_.fill(0);
}

void repair_delay_estimator_t::stamp(uint16_t seq, uint32_t now) {
    slot_t& s = slots_[seq % slot_count];
    if (s.seq == seq) return;
    s.seq = seq;
    s.tick = now;
}

void repair_delay_estimator_t::on_packet(uint16_t seq, uint32_t now, bool in_order) {
    if (elapsed(now, last_tick_) > 5000) {
        reset();
        last_seq_ = seq;
    }
    last_tick_ = now;
    if (in_order && is_after(seq, last_seq_)) {
        const uint16_t gap = static_cast<uint16_t>(seq - static_cast<uint16_t>(last_seq_ + 1));
        if (gap >= 50) {
            reset();
        } else {
            // Missing numbers get the time at which their gap showed. With last_seq_ 10, packet 13
            // at 1000 stamps 11 to 13; if 11 is repaired at 1080 the sample is 80, and outside
            // histogram mode an estimate of 40 becomes (80 + 120) / 4 = 50.
            for (uint16_t s = static_cast<uint16_t>(last_seq_ + 1); s != seq; ++s) stamp(s, now);
        }
        stamp(seq, now);
        last_seq_ = seq;
        return;
    }
    // A retransmission newer than last_seq_ wraps to a large difference and restarts here too.
    if (static_cast<uint16_t>(last_seq_ - seq) > 50) {
        reset();
        last_seq_ = seq;
        return;
    }
    const slot_t& s = slots_[seq % slot_count];
    if (s.seq != seq) return;
    sample = std::min<uint32_t>(elapsed(now, s.tick), 5000);
    if (histogram_mode)
        histogram_add(now, 0);
    else
        estimate = (sample + 3 * estimate) / 4;
}

void repair_delay_estimator_t::histogram_add(uint32_t now, uint32_t s) {
    if (window_start_ == 0) window_start_ = now;
    uint32_t v = s != 0 ? s : sample;
    // Keeps the bin index at 1999 / 50 = 39 or less.
    v = std::min<uint32_t>(v, 1999);
    if (min_sample_ == 0 || min_sample_ > v) min_sample_ = v;
    if (max_sample_ == 0 || max_sample_ < v) max_sample_ = v;
    ++bins_[v / 50];
    ++count_;
    if (elapsed(now, window_start_) <= 5000 || count_ == 0) return;
    const uint32_t threshold = count_ < 20 ? 500 : 200;
    uint32_t result = 50 * (min_sample_ / 50 + 1);
    uint32_t sum = 0;
    // Walks down from the slowest bin until the share seen passes the threshold, then takes that
    // bin's upper edge. Of 30 samples, 3 in bin 12 make 100 per mille and 6 more in bin 8 make
    // 300, above 200, so the estimate is 450. If the share is not passed, the upper edge of the
    // fastest bin stands.
    for (uint32_t b = max_sample_ / 50; b > min_sample_ / 50 && b < 40; --b) {
        if (bins_[b] == 0) continue;
        sum += bins_[b];
        if (uint64_t{sum} * 1000 / count_ > threshold) {
            result = 50 * (b + 1);
            break;
        }
    }
    estimate = result;
    window_start_ = now;
    min_sample_ = max_sample_ = count_ = 0;
    bins_.fill(0);
}

// ---------------------------------------------------------------- loss control

loss_control_receiver_t::loss_control_receiver_t(loss_control_receiver_sink_it* sink, uint8_t media,
                                                 uint8_t max_tries)
    : sink_(sink), media_(media), max_tries_(max_tries), delay_(std::make_unique<repair_delay_estimator_t>()) {
    // Without a timer wheel on this thread the owner drives timer_work().
    (void)timer_.set(this, timer_ms, 0, true);
}

loss_control_receiver_t::~loss_control_receiver_t() {
    if (timer_.is_armed()) timer_.cancel();
    pending_acks_.clear();
    queue_.clear();
}

int loss_control_receiver_t::tries_of(uint16_t seq) const {
    // A free entry has seq -1, which no 16-bit number equals, so a number with 0 tries stays
    // distinct from one not tracked.
    const loss_entry_t& e = losses_[seq % table_size];
    return e.seq == seq ? e.tries : -1;
}

void loss_control_receiver_t::free_all() {
    for (loss_entry_t& e : losses_) e = loss_entry_t{};
}

void loss_control_receiver_t::drop_outstanding(uint32_t n) { outstanding_ = outstanding_ > n ? outstanding_ - n : 0; }

int loss_control_receiver_t::set_groups_on(const uint8_t* flags) {
    if (!flags) return -1;
    groups_on_ = (*flags & 1) != 0;
    return 0;
}

void loss_control_receiver_t::restart(uint16_t seq) {
    // Makes seq the next number in line; the zero tick keeps the next packet from counting as one
    // after a long silence.
    highest_ = static_cast<uint16_t>(seq - 1);
    last_packet_tick_ = 0;
}

loss_stats_t loss_control_receiver_t::take_stats() {
    const loss_stats_t s = stats_;
    stats_ = loss_stats_t{};
    return s;
}

// Leaves outstanding_ alone; timer_work lowers it once for the whole batch it gives up.
void loss_control_receiver_t::give_up(loss_entry_t& e) {
    ++stats_.given_up;
    queue_.stop_waiting(static_cast<uint16_t>(e.seq), false);
    e = loss_entry_t{};
}

uint32_t loss_control_receiver_t::settle_entry(uint32_t index, uint32_t stamp) {
    if (index >= table_size) return table_size;
    loss_entry_t& e = losses_[index];
    if (e.seq != -1) give_up(e);
    e.stamp = stamp;
    return 0;
}

msg_db_t* loss_control_receiver_t::feed_groups(const qos_data_header_t& header, msg_db_t* packet) {
    if (!groups_on_ || !groups_allowed_ || !packet) return packet;
    uint8_t l = 0;
    // A packet with nothing after its header still fills its number, but the queue gets null in
    // its place.
    if (qos_data_header_length(packet, l) && msg_db_t::length(packet) == l) {
        ++stats_.header_only;
        return nullptr;
    }
    const uint32_t n = groups_.on_packet(header, packet);
    if (n != 0) {
        stats_.group_packets += n;
        ++stats_.groups_completed;
    }
    return packet;
}

// The number has to be counted in outstanding_ before the call, since success takes one off. index
// has to be seq modulo table_size.
bool loss_control_receiver_t::settle_by_group(uint32_t index, uint16_t seq) {
    if (!groups_on_ || !groups_allowed_ || !groups_.is_complete(index, seq)) return false;
    ++stats_.settled_by_group;
    queue_.stop_waiting(seq, true);
    losses_[index] = loss_entry_t{};
    drop_outstanding(1);
    return true;
}

void loss_control_receiver_t::append_nack(uint16_t seq) {
    nack_list_[nack_count_++] = seq;
    // Sending resets the count, so the next write stays inside the list.
    if (nack_count_ >= max_nack) emit_nack();
}

void loss_control_receiver_t::flush_group_acks() {
    if (pending_acks_.empty() || !sink_) return;
    std::vector<group_item_t> items;
    // Acks beyond max_count stay queued for a later call.
    while (!pending_acks_.empty() && items.size() < group_ack_t::max_count) {
        items.push_back(pending_acks_.front());
        pending_acks_.pop_front();
    }
    group_ack_t ack(media_, std::move(items));
    for (uint8_t i = 0; i < copies_; ++i) sink_->on_group_ack(&ack);
}

void loss_control_receiver_t::emit_nack() {
    if (nack_count_ == 0) return;
    nack_t nack(media_, std::vector<uint16_t>(nack_list_.begin(), nack_list_.begin() + nack_count_));
    nack_count_ = 0;
    if (delay_) {
        ++nack_serial_;
        // The shift drops the top 8 bits of the tick; on_packet puts them back from its own clock
        // when a retransmission echoes this value.
        nack.set_ts(nack_serial_ | (current_ticks() << 8));
    }
    flush_group_acks();
    if (sink_)
        for (uint8_t i = 0; i < copies_; ++i) sink_->on_nack(&nack);
}

// Returns 1 for an accepted packet. It returns 0 for a number that is not awaited, which counts as
// a duplicate and does not reach the queue.
int loss_control_receiver_t::on_packet(uint16_t seq, const qos_data_header_t& header, msg_db_t* packet,
                                       uint8_t& deliver_now, uint16_t& released_count,
                                       msg_db_t* const*& released) {
    const bool retransmitted = (header.flags & qos_flag::retransmission) != 0;
    if (!retransmitted) new_seen_ = true;
    deliver_now = in_order_queue_t::hold;

    const uint32_t now = current_ticks();
    if (last_packet_tick_ == 0) last_packet_tick_ = now;
    if (elapsed(now, last_packet_tick_) > 5000) {
        // A long silence: start a fresh window at this packet.
        free_all();
        highest_ = static_cast<uint16_t>(seq - 1);
        outstanding_ = 0;
        queue_.clear();
        queue_.restart(seq);
        pending_acks_.clear();
        groups_.clear_all(now);
    }
    last_packet_tick_ = now;

    bool echo_taken = false;
    if (retransmitted && (header.flags & qos_flag::echo) && delay_) {
        // Rebuilds the tick stored by emit_nack: with now at 0x01000250 and 0x000200 echoed above
        // the low byte, the request left at 0x01000200, 80 ms ago. If the low 24 bits have wrapped
        // since, the result lies above now and is ignored.
        const uint32_t nack_time = (header.time_stamp >> 8) | (now & 0xFF000000u);
        if (nack_time < now) {
            delay_->histogram_add(now, now - nack_time);
            echo_taken = true;
        }
    }

    int result = 0;
    int filled_tries = -1;
    bool fed = false;
    msg_db_t* to_queue = packet;
    const uint16_t next = static_cast<uint16_t>(highest_ + 1);
    if (is_after(seq, next)) {
        if (seq != next) {
            const uint16_t missing = static_cast<uint16_t>(seq - next);
            if (missing > max_jump) {
                // Too far ahead to ask for the gap: deliver everything held and start over.
                ++accepted_;
                queue_.insert(seq, packet, deliver_now, released_count, released, true);
                outstanding_ = 0;
                free_all();
                highest_ = seq;
                return 1;
            }
            for (uint16_t i = next; i != seq; ++i) {
                loss_entry_t& e = losses_[i % table_size];
                // An older number that maps to the same place may still be waiting; giving it up
                // keeps the queue from being held by a loss nobody tracks.
                if (e.seq != -1 && e.seq != i) give_up(e);
                e = {i, 0, now};
            }
        }
        loss_entry_t& own = losses_[seq % table_size];
        if (own.seq != -1 && own.seq != seq) give_up(own);

        // First requests: a loss is asked for once the packet three numbers after it is here.
        const uint16_t first = static_cast<uint16_t>(highest_ - 2);
        // Picks up where the last advance stopped. With highest_ 10 and seq 14 it covers 8 to 11,
        // so 11 is asked for at once, while 12 and 13 wait for 15 and 16.
        const uint16_t steps = static_cast<uint16_t>(static_cast<uint16_t>(seq - 3) - first);
        for (uint32_t k = 0; k <= steps; ++k) {
            const uint16_t i = static_cast<uint16_t>(first + k);
            const uint32_t index = i % table_size;
            loss_entry_t& e = losses_[index];
            if (e.seq != i || e.tries != 0) continue;
            if (!fed) {
                // The packet is counted before the check below, so that a group it completes
                // spares the request.
                to_queue = feed_groups(header, packet);
                fed = true;
            }
            ++outstanding_;
            if (settle_by_group(index, i)) continue;
            ++e.tries;
            e.stamp = current_ticks();
            append_nack(i);
        }
        emit_nack();
        highest_ = seq;
        result = 1;
    } else {
        loss_entry_t& e = losses_[seq % table_size];
        if (e.seq != seq) {
            ++late_total_;
            ++stats_.duplicates;
            deliver_now = in_order_queue_t::hold;
        } else {
            // Saved before the entry is wiped, because the delay measurement below needs it.
            filled_tries = e.tries;
            e = loss_entry_t{};
            if (retransmitted) drop_outstanding(1);
            result = 1;
        }
    }
    if (result == 1) {
        // After several requests a repair cannot be matched to one of them, so only a single try
        // gives a usable delay. An echo has already measured it exactly.
        if (delay_ && !echo_taken && (!retransmitted || filled_tries == 1))
            delay_->on_packet(seq, now, !retransmitted);
        ++accepted_;
        if (!fed) to_queue = feed_groups(header, packet);
        queue_.insert(seq, to_queue, deliver_now, released_count, released, false);
    }
    ++stats_.packets;
    if (retransmitted) ++stats_.retransmissions;
    stats_.delivered += released_count + (deliver_now == in_order_queue_t::deliver ? 1 : 0);
    return result;
}

void loss_control_receiver_t::on_skip_notice(msg_db_t* packet) {
    if (!groups_on_ || !groups_allowed_ || !packet) return;
    uint8_t l = 0, flags = 0;
    if (!qos_data_header_length(packet, l) || l <= 20 || read_ext_flags(packet, &flags) != 1) return;
    uint16_t skip = 0;
    if (!take_ext2(packet, flags, l, skip) || skip == qos_ext::no_skip) return;
    loss_entry_t& e = losses_[skip % table_size];
    // A notice for a number no longer awaited changes nothing, so a repeated notice does not lower
    // outstanding_ twice.
    if (e.seq != skip) return;
    drop_outstanding(1);
    e = loss_entry_t{};
    queue_.stop_waiting(skip, false);
    ++stats_.settled_by_notice;
}

void loss_control_receiver_t::timer_work(timer_it*) {
    if (outstanding_ == 0) return;
    uint32_t c = (rtt_code_ & 0x7F) * 32;
    // Adds half to a short interval and a quarter to a longer one: code 1 gives 32 + 16 = 48, code
    // 4 gives 128 + 32 = 160. The measured repair delay can only raise the result.
    c = c > 32 ? c + c / 4 : c + c / 2;
    if (c == 0) c = 30;
    if (delay_ && delay_->estimate > c) c = delay_->estimate;
    stats_.nack_interval = c;

    const uint32_t now = current_ticks();
    nack_count_ = 0;
    uint32_t given_up = 0;
    const uint16_t expected = queue_.expected();
    const uint32_t span = static_cast<uint16_t>(queue_.end() - expected);
    for (uint32_t i = 0; i <= span && i < table_size; ++i) {
        const uint32_t index = (expected + i) % table_size;
        loss_entry_t& e = losses_[index];
        if (e.seq == -1 || elapsed(now, e.stamp) <= c) continue;
        if (e.tries < max_tries_) {
            // An entry without a try has its first request still to come from on_packet.
            if (e.tries == 0 || nack_count_ >= 1022) continue;
            if (settle_by_group(index, static_cast<uint16_t>(e.seq))) continue;
            ++e.tries;
            e.stamp = now;
            append_nack(static_cast<uint16_t>(e.seq));
        } else if (new_seen_ || e.tries >= 15) {
            give_up(e);
            ++given_up;
        } else {
            ++e.tries;
        }
    }
    given_up_total_ += given_up;
    drop_outstanding(given_up);
    emit_nack();
    new_seen_ = false;
}

}  // namespace kpl
