/*
 * Measures one incoming stream, period by period: packets expected and lost, bitrate, jitter and
 * delay trend. A period is opened by reset, fed by on_packet and closed by finish, which fills the
 * record; the record has to be read before the next reset wipes it. Main and loss-controlled
 * packets have separate numbering, so each has its own space with its own arrival map. Finished
 * periods also add up to longer sums, which aggregate_5s turns into averages and notify_quality
 * delivers and clears, in that order.
 */
#include "tp/h/qos_receive_stats.h"

#include <algorithm>
#include <cstring>

#include "tp/h/qos_ext_area.h"
#include "tp/h/qos_receiver.h"

namespace kpl {

receiver_report_t::receiver_report_t(uint8_t sub_stream, uint8_t media, uint8_t probe)
    : sub_stream_(sub_stream), media_(media) {
    record_.probe = probe;
}

void receiver_report_t::reset(bool first, uint32_t now) {
    period_start_ = now;
    in_period_ = true;
    max_trend_ = 0;
    bytes_ = 0;
    // The probe mark belongs to the stream and not to the period, so it is carried over the wipe
    // of the record.
    const uint8_t probe = record_.probe;
    record_ = qos_stream_report_t{};
    record_.probe = probe;
    for (space_t* s : {&main_, &lc_}) {
        // With min one above max, a space that gets no packet has a span of 0: max 99 gives min
        // 100, and 99 - 100 wraps to 65535. If 100 to 104 arrive, the span is 5.
        s->min = static_cast<uint16_t>(s->max + 1);
        s->first_pending = first;
        // A 1 means missing. Every number counts as lost until on_packet clears its entry.
        std::fill(s->map.begin(), s->map.end(), uint8_t{1});
        s->last_offset = 0;
        s->base = probe == 1 ? 0 : static_cast<uint16_t>(s->max + 1);
    }
    if (first) track_min_ = true;
}

uint8_t receiver_report_t::on_packet(uint32_t now, const qos_data_header_t& header, uint32_t length, uint16_t seq) {
    bytes_ += length;
    // A retransmission adds to the bitrate only; its number and timing would distort loss and
    // jitter.
    if (header.flags & qos_flag::retransmission) return 0;
    if (main_.first_pending && lc_.first_pending) {
        jitter_ = 0;
    } else {
        // The smaller of the two unsigned differences is the distance in either direction, also
        // across the wrap: 10 and 4294967290 are 16 apart.
        const uint32_t d_ts = std::min(header.time_stamp - last_ts_, last_ts_ - header.time_stamp);
        const uint32_t d_arr = now - last_arrival_;
        const uint32_t diff = d_arr > d_ts ? d_arr - d_ts : d_ts - d_arr;
        // Keeps seven eighths of the old value: jitter 8 and a new difference of 16 give 7 + 2 =
        // 9.
        jitter_ = jitter_ * 7 * 0.125f + static_cast<float>(diff) * 0.125f;
        const int32_t t = delay_.trend_sample(header.time_stamp, now);
        if (t > 0) max_trend_ = std::max(max_trend_, static_cast<uint32_t>(t));
    }
    space_t& s = (header.flags & qos_flag::loss_controlled) ? lc_ : main_;
    if (s.first_pending) {
        s.first_pending = false;
        s.min = s.base = s.max = seq;
    } else {
        // Only the first period may move min down for packets out of order. Later ones begin right
        // after the previous max, and a straggler from before must not widen them.
        if (track_min_ && static_cast<uint16_t>(s.min - seq) < 0x8000) s.min = seq;
        // Newer is meant modulo 65536: after 65534, number 2 is 4 ahead and becomes the max.
        if (static_cast<uint16_t>(seq - s.max) < 0x8000) s.max = seq;
    }
    const uint16_t offset = static_cast<uint16_t>(seq - s.base);
    s.last_offset = offset;
    if (offset >= map_span) return out_of_window;
    s.map[offset] = 0;
    last_arrival_ = now;
    last_ts_ = header.time_stamp;
    return 0;
}

// A span across the wrap of the 16-bit numbers (max numerically below min)
// counts the numbers between them, as any other span does; adding 65536 for
// it would report some 65536 packets expected for a period of a few.
uint32_t receiver_report_t::span(const space_t& s) {
    const uint16_t d = static_cast<uint16_t>(s.max - s.min);
    return d >= 0x8000 ? 0 : uint32_t{d} + 1;
}

void receiver_report_t::set_map_bit(uint32_t k, uint8_t lost) {
    if (k >= map_bit_limit || !lost) return;
    // The first packet has the highest bit of a byte: k = 10 sets 0x20 in byte 1.
    record_.loss_map[k / 8] |= static_cast<uint8_t>(0x80u >> (k % 8));
}

// Counts pairs of neighbours, taking the first packet as if one had arrived before it. The map 0,
// 1, 1, 0 with count 3 gives one each of ok_ok, ok_lost, lost_lost and lost_ok, hence 2 lost in
// finish.
void receiver_report_t::classify(const space_t& s, uint16_t count, uint32_t first_bit) {
    if (s.map[0] == 0)
        ++record_.ok_ok;
    else
        ++record_.ok_lost;
    if (count >= map_span) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t a = s.map[i], b = s.map[i + 1];
        if (!a && !b)
            ++record_.ok_ok;
        else if (!a)
            ++record_.ok_lost;
        else if (!b)
            ++record_.lost_ok;
        else
            ++record_.lost_lost;
        set_map_bit(first_bit + i, a);
    }
}

int receiver_report_t::finish(uint32_t now) {
    in_period_ = false;
    if (record_.probe == 1) {
        // A probe ends with its last packet, so the wait for the end message does not lower the
        // bitrate. Its numbers count from 0, so a max of 49 means 50 expected.
        record_.duration = last_arrival_ - period_start_;
        record_.expected = uint32_t{main_.max} + 1;
    } else {
        record_.duration = now - period_start_;
        record_.expected = span(main_) + span(lc_);
    }
    if (record_.duration != 0)
        record_.bitrate = static_cast<uint32_t>(static_cast<double>(bytes_) * 8000.0 / record_.duration);
    record_.last_time_stamp = last_ts_;
    record_.idle = last_arrival_ < now ? now - last_arrival_ : 0;
    record_.jitter = static_cast<uint32_t>(jitter_ + 0.5f);
    record_.delay_trend = max_trend_;

    const uint16_t p = main_.last_offset, q = lc_.last_offset;
    if ((p != 0 || q != 0) && uint32_t{p} + q < record_.expected) {
        uint32_t bits1 = 0, bits2 = 0;
        if (p != 0) {
            classify(main_, p, 0);
            if (p < map_span) bits1 = uint32_t{p} + 1;
        }
        if (q != 0) {
            // The loss-controlled bits follow the main ones: with p = 9 the main space fills bits
            // 0 to 9 and this one starts at 10.
            classify(lc_, q, uint32_t{p} + 1);
            if (q < map_span) bits2 = uint32_t{q} + 1;
        }
        record_.map_bits = static_cast<uint16_t>(bits1 + bits2);
        record_.map_bytes = static_cast<uint16_t>((record_.map_bits + 7) / 8);
    }
    record_.lost = uint32_t{record_.ok_lost} + record_.lost_lost;
    period_start_ = now;
    track_min_ = false;

    ++periods_;
    expected_5s_ += record_.expected;
    lost_5s_ += record_.lost;
    quality_.avg_jitter += record_.jitter;
    quality_.avg_delay_trend += record_.delay_trend;
    quality_.avg_bitrate += record_.bitrate;
    quality_.expected_total += record_.expected;
    quality_.lost_total += record_.lost;
    const uint32_t r = window_.update(record_.expected, record_.lost);
    if (r > quality_.max_window_loss) quality_.max_window_loss = r;
    if (record_.lost_lost > quality_.max_lost_run) quality_.max_lost_run = record_.lost_lost;
    return 0;
}

void receiver_report_t::set_network_info(uint32_t net_value1, uint32_t net_value2, uint8_t level, uint8_t bw_level) {
    quality_.net_value1 = net_value1;
    quality_.net_value2 = net_value2;
    quality_.stream_level = level;
    quality_.bw_level = bw_level;
}

void receiver_report_t::aggregate_5s(uint8_t& min_level, uint32_t& smoothed_loss) {
    // Without finished periods or expected packets there is nothing to divide by, and both shared
    // values stay as they are.
    if (periods_ == 0 || expected_5s_ == 0) return;
    quality_.avg_jitter /= periods_;
    quality_.avg_delay_trend /= periods_;
    quality_.avg_bitrate /= periods_;
    // Loss is in thousandths: 5 of 200 give 25. Above 500, or with a high delay trend, the level
    // drops to 0 for all streams through min_level.
    quality_.loss_5s = lost_5s_ * 1000 / expected_5s_;
    if (quality_.loss_5s > 500 || quality_.avg_delay_trend > 5000) {
        quality_.stream_level = 0;
        min_level = 0;
    }
    smoothed_loss = (3 * smoothed_loss + quality_.loss_5s) / 4;
}

// The sink gets a pointer to quality_ itself and has to use it during the call, since the averages
// are cleared right after. The running totals and the network values stay.
void receiver_report_t::notify_quality(qos_receiver_sink_it* sink, uint8_t min_level) {
    quality_.receive_level = min_level;
    quality_.pad0 = 0;
    if (sink) {
        qos_command_block_t block;
        block.code = qos_command_block_t::stream_quality;
        block.length = sizeof(quality_);
        block.data = &quality_;
        sink->on_notify(media_, &block);
    }
    periods_ = 0;
    expected_5s_ = lost_5s_ = 0;
    quality_.loss_5s = quality_.max_window_loss = 0;
    quality_.max_lost_run = 0;
    quality_.avg_jitter = quality_.avg_delay_trend = quality_.avg_bitrate = 0;
}

}  // namespace kpl
