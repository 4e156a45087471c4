#include "tp/h/link_history.h"

#include <algorithm>

#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/text_stream.h"
#include "tp/h/byte_cursor.h"

namespace kpl {

namespace {

// x − y, one less when x is numerically below y.
uint32_t diff(uint32_t x, uint32_t y) { return x - y - (x < y ? 1 : 0); }
bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
constexpr uint32_t record_size = 13;

}  // namespace

link_history_t::link_history_t() {
    window_tick = current_ticks();
    configure(min_interval, true);
}

void link_history_t::configure(uint32_t new_interval, bool is_datagram) {
    interval = std::max(new_interval, min_interval);
    half = std::max<uint32_t>(span_ms / interval, 1);
    length = 2 * half;
    datagram = is_datagram;
    loss.assign(length, no_loss);
    rtt.assign(length, -1);
    sent.assign(length, -1);
    received.assign(length, -1);
    window_tick = current_ticks();
    sent_total = received_total = sent_prev = received_prev = 0;
    index = peer_index = 0;
    base = 1;
}

uint32_t link_history_t::slot_of(uint32_t w) const { return diff(w, base) % length; }

void link_history_t::record(uint32_t ooo, uint32_t disorder, uint8_t l) {
    out_of_order = ooo;
    max_disorder = disorder;
    loss[slot_of(index)] = l;
}

void link_history_t::record_rtt(int32_t value, uint32_t w) { rtt[slot_of(w)] = value; }

void link_history_t::close_counters() {
    const uint32_t s = slot_of(index);
    sent[s] = static_cast<int32_t>(static_cast<uint32_t>(sent_total - sent_prev));
    received[s] = static_cast<int32_t>(static_cast<uint32_t>(received_total - received_prev));
    sent_prev = sent_total;
    received_prev = received_total;
}

void link_history_t::shift() {
    auto move = [this](auto& v, auto empty) {
        std::copy(v.begin() + half, v.begin() + length, v.begin());
        std::fill(v.begin() + half, v.begin() + length, empty);
    };
    move(loss, no_loss);
    move(rtt, -1);
    move(sent, -1);
    move(received, -1);
    window_tick = current_ticks();
    base += half;
}

bool link_history_t::window_full() const {
    return current_ticks() - window_tick >= settle_ms && diff(index, base) + 1 >= length;
}

bool link_history_t::due(uint32_t ref) const {
    return current_ticks() - window_tick >= settle_ms && after(ref, base) && diff(ref, base) + 1 > half;
}

bool link_history_t::in_window(uint32_t v) const { return v == base || (after(v, base) && diff(v, base) <= length); }

int link_history_t::encode(msg_db_t* chain) const {
    const uint32_t s = slot_of(index);
    uint32_t g = 1;
    if (after(index, peer_index) && diff(index, peer_index) <= length) g = diff(index, peer_index);
    const uint32_t n = std::min(s + 1, g);
    if (!chain || chain_room(chain) < 13 + record_size * n) return 24;
    byte_writer_t w(chain);
    w.write_u32(index).write_u32(out_of_order).write_u32(max_disorder).write_u8(static_cast<uint8_t>(n));
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t slot = s - k;
        w.write_u8(loss[slot])
            .write_u32(static_cast<uint32_t>(rtt[slot]))
            .write_u32(static_cast<uint32_t>(sent[slot]))
            .write_u32(static_cast<uint32_t>(received[slot]));
    }
    return w.status == 0 ? 0 : 24;
}

int link_history_t::decode(msg_db_t* chain) {
    if (!chain) return 15;
    byte_reader_t r(chain);
    uint32_t c = 0;
    r.read_u32(c);
    if (r.status != 0 || !in_window(c)) return 15;
    if (after(c, peer_index)) peer_index = c;
    uint8_t n = 0;
    r.read_u32(out_of_order).read_u32(max_disorder).read_u8(n);
    if (r.status != 0) return 15;
    int64_t slot = slot_of(c);
    for (uint32_t k = 0; k < n && slot >= 0; ++k, --slot) {
        uint8_t l = 0;
        uint32_t a = 0, b = 0, d = 0;
        r.read_u8(l).read_u32(a).read_u32(b).read_u32(d);
        if (r.status != 0) return 15;
        loss[slot] = l;
        rtt[slot] = static_cast<int32_t>(a);
        sent[slot] = static_cast<int32_t>(b);
        received[slot] = static_cast<int32_t>(d);
    }
    return 0;
}

void link_history_t::list(text_stream_t& s, const std::vector<int32_t>& v, uint32_t n) {
    s << ",|";
    for (uint32_t i = 0; i < n; ++i) {
        if (v[i] == -1)
            s << "N";
        else
            s << v[i];
        s << "|";
    }
}

void link_history_t::loss_list(text_stream_t& s, const std::vector<uint8_t>& v, uint32_t n) {
    s << ",|";
    for (uint32_t i = 0; i < n; ++i) {
        if (v[i] == no_loss)
            s << "N";
        else
            s << static_cast<uint32_t>(v[i]);
        s << "|";
    }
}

void link_history_t::header(text_stream_t& s) const {
    local_time_t t;
    get_local_time(t, true);
    s << t << "," << interval;
}

bool link_history_t::dump_text(text_stream_t& s) {
    header(s);
    list(s, sent, half);
    list(s, received, half);
    list(s, rtt, half);
    if (datagram) {
        loss_list(s, loss, half);
        s << "," << out_of_order << "," << max_disorder << "," << static_cast<unsigned long long>(sent_total) << ","
          << static_cast<unsigned long long>(received_total) << ",";
    }
    const bool ok = s.ok();
    shift();
    return ok;
}

bool link_history_t::dump_text_with_peer(link_history_t& peer, text_stream_t& s) {
    header(s);
    const uint32_t n = half;
    const uint32_t pn = std::min(half, peer.half);
    list(s, sent, n);
    list(s, peer.sent, pn);
    list(s, peer.received, pn);
    list(s, received, n);
    list(s, rtt, n);
    list(s, peer.rtt, pn);
    if (datagram) {
        loss_list(s, peer.loss, pn);
        loss_list(s, loss, n);
        s << "," << peer.out_of_order << "," << out_of_order << "," << peer.max_disorder << "," << max_disorder
          << ",";
    }
    const bool ok = s.ok();
    shift();
    peer.shift();
    return ok;
}

}  // namespace kpl
