/*
 * Puts numbered, acknowledged and ordered delivery between a user sink and a lower socket. Sent
 * packets stay in the m_snd ring until they are acknowledged or given up, and received ones pass
 * through m_rcv and m_delivery to the user in order; a send limit of 0 bypasses all of this. Over
 * datagrams, losses are repaired by the timer and by gaps seen in acknowledgements; over a stream,
 * held packets are sent again after a reconnect. The client end reconnects by itself, while the
 * server end waits for a new lower socket and can be found by channel id in a per-thread or
 * process-wide container.
 */
#include "tp/h/rlb_socket.h"
#include "tp/h/rlb_container_pin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_control.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/deferred_timer_op.h"
#include "tp/h/pkg_channel_slots.h"
#include "tp/h/pkg_client_socket.h"
#include "tp/h/socket_ctx.h"

namespace kpl {

namespace {

constexpr uint32_t k_main_timer = 1;
constexpr uint32_t k_metric_timer = 2;
constexpr uint32_t k_block = 1024;

// True if e is older than s. The test looks at half the number space, so it works across the wrap:
// 65535 comes before 0, since the distance from 0 to 65535 is above 0x7FFF.
bool before(uint16_t e, uint16_t s) { return rlb_distance(s, e) > 0x7FFF; }

// Inserts `seq` into an ordered list, walking from its newest end.
bool insert_ordered(std::vector<uint16_t>& list, uint16_t seq) {
    // A number already in the list is refused with false. Putting 0 into {65534, 65535, 1} steps
    // over 1, stops at 65535 and gives {65534, 65535, 0, 1}. Numbers that arrive in order stop at
    // the first step.
    auto it = list.end();
    while (it != list.begin()) {
        auto prev = it - 1;
        if (*prev == seq) return false;
        if (before(*prev, seq)) break;
        it = prev;
    }
    list.insert(it, seq);
    return true;
}

void erase_value(std::vector<uint16_t>& list, uint16_t seq) {
    auto it = std::find(list.begin(), list.end(), seq);
    if (it != list.end()) list.erase(it);
}

}  // namespace

uint16_t rlb_distance(uint16_t a, uint16_t b) {
    // When b is below a, the result is one less than the modulo-65536 difference: from 65534 to 1
    // it is 2.
    return b >= a ? static_cast<uint16_t>(b - a) : static_cast<uint16_t>(b - a - 1);
}

uint32_t rlb_capacity(uint32_t requested) {
    // Yields a power of two from 16 to 4096, rounding down: 100 gives 64, 0 gives 16 and 10000
    // gives 4096. The rings are indexed with seq & (size - 1), which needs a power of two; as such
    // a size also divides 65536, slots continue evenly when the number wraps.
    uint32_t c = 16;
    while (c * 2 <= requested && c < 4096) c *= 2;
    return c;
}

uint32_t rlb_t::now() { return current_ticks(); }

// The timers and the metrics take m_thread, so a null thread argument ties them to the thread that
// runs the constructor.
rlb_t::rlb_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t send_limit, bool is_client,
             thread_wrapper_t* thread)
    : m_user(user),
      m_thread(thread ? thread : thread_wrapper_t::current()),
      m_channel_id(channel_id),
      m_uid(uid),
      m_send_limit(send_limit),
      m_is_client(is_client),
      m_last_send_tick(now()),
      m_main_timer(k_main_timer, m_thread),
      m_metric_timer(k_metric_timer, m_thread),
      m_metrics(uid, m_thread),
      m_ack_obj(std::make_unique<rlb_ack_t>(256, rlb_type::ack)),
      m_data_obj(std::make_unique<rlb_data_t>()) {
    // The sink given here counts as seen: only later changes are counted.
    m_metrics.note_user(user);
}

rlb_t::~rlb_t() {
    // The timers go first, so that no tick can reach the rings while their entries are being
    // freed.
    m_main_timer.cancel();
    m_metric_timer.cancel();
    for (send_entry_t& e : m_snd)
        if (e.in_use) free_entry(e);
    for (recv_entry_t& e : m_rcv) msg_db_t::release_ptr(&e.payload);
    msg_db_t::release_ptr(&m_pending);
}

void* rlb_t::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return self_count();
    return nullptr;
}

void rlb_t::set_ext(bool on) {
    // Both codec objects are replaced, and with them the packet layout. The two peers have to use
    // the same mode, or the fields after the type byte are read at the wrong places.
    m_ext_mode = on;
    if (on) {
        m_ack_obj = std::make_unique<rlb_ack_ext_t>();
        m_data_obj = std::make_unique<rlb_data_ext_t>();
        m_timestamp_mode = true;
    } else {
        m_ack_obj = std::make_unique<rlb_ack_t>(256, rlb_type::ack);
        m_data_obj = std::make_unique<rlb_data_t>();
        m_timestamp_mode = m_datagram;
    }
}

int rlb_t::resize(uint32_t send_cap, uint32_t receive_cap) {
    // assign() overwrites raw payload pointers without releasing them, so both rings must be idle.
    // With no packet held and none waiting for delivery, no slot owns a chain.
    if (m_snd_used != 0 || !m_delivery.empty() || !m_to_ack.empty()) return rlb_code::busy;
    m_snd.assign(rlb_capacity(send_cap), send_entry_t{});
    m_rcv.assign(rlb_capacity(receive_cap), recv_entry_t{});
    // The search for the oldest packet starts at m_snd_head, so it has to match the emptied ring.
    m_snd_head = m_next_seq;
    return 0;
}

uint32_t rlb_t::sends_of(uint16_t seq) const {
    if (m_snd.empty()) return 0;
    // A slot is shared by all numbers with the same low bits, hence the check of the stored
    // number. A packet already acknowledged or given up counts 0.
    const send_entry_t& e = m_snd[seq & (m_snd.size() - 1)];
    return e.in_use && e.seq == seq ? e.count : 0;
}

void rlb_t::start_main_timer() {
    // With a send limit of 0 nothing is held or acknowledged, so there is no work for this timer.
    if (m_send_limit == 0 || m_main_timer.is_armed()) return;
    m_main_timer.set(this, tick_ms, 0xFFFFFFFFu, true);
}

void rlb_t::start_metric_timer() {
    if (!m_metrics.metrics_enabled() || m_metric_timer.is_armed()) return;
    m_metric_timer.set(this, rlb_metrics_t::metric_period_ms, 0xFFFFFFFFu, true);
}

void rlb_t::write_metric(int code, bool final) { m_metrics.write_metric(code, final, m_is_client, m_user.get()); }

void rlb_t::metric_tick() {
    m_metrics.note_tick(m_from, m_lower.get(), m_user.get());
    if (m_lower) {
        uint32_t one = 1;
        m_lower->set_opt(41, &one);
    }
    if (m_user) {
        auto hold = m_user.hold();
        m_metrics.write_dump(m_is_client, m_user.get(), m_stats);
    }
}

// ------------------------------------------------------------------ options

int rlb_t::set_opt(int id, void* value) {
    // This applies to each option, so option 0 can replace the lower socket but not clear it.
    if (!value) return rlb_code::missing;
    switch (id) {
    case 0:
        m_lower.reset(static_cast<async_socket_it*>(value));
        return 0;
    case 7:
    case 20:
        return m_lower ? m_lower->set_opt(id, value) : rlb_code::no_lower;
    case 9: {
        m_metrics.rtt.set(*static_cast<uint32_t*>(value));
        // A larger round-trip time is adopted at once, a smaller one only halfway. From 200, a
        // sample of 400 gives 400, while a sample of 100 gives 150. Samples are first held within
        // 30 to 1000, but the metrics above get the raw value.
        const uint32_t s = std::clamp<uint32_t>(*static_cast<uint32_t*>(value), 30, 1000);
        m_rto_ms = s < m_rto_ms ? (s + m_rto_ms) / 2 : s;
        if (m_user) {
            auto hold = m_user.hold();
            // The sink gets a pointer to a copy, so it cannot change m_rto_ms through it.
            uint32_t rto = m_rto_ms;
            m_user->set_opt(9, &rto);
        }
        return 0;
    }
    case 14:
        // Held packets would lose their slots and leak their payloads, so the ring can only change
        // size when it is empty.
        if (m_snd_used != 0) return rlb_code::busy;
        m_snd.assign(rlb_capacity(*static_cast<uint32_t*>(value)), send_entry_t{});
        m_snd_head = m_next_seq;
        return 0;
    case 16:
        if (!m_delivery.empty() || !m_to_ack.empty()) return rlb_code::busy;
        // Nothing is waiting for delivery or acknowledgement here, so the old ring can be dropped.
        for (recv_entry_t& e : m_rcv) msg_db_t::release_ptr(&e.payload);
        m_rcv.assign(rlb_capacity(*static_cast<uint32_t*>(value)), recv_entry_t{});
        return 0;
    case 17:
        // This is the upper bound of the resend interval; multiplied by the send limit, it also
        // sets how long the receiver waits at a gap.
        m_max_resend_ms = std::clamp<uint32_t>(*static_cast<uint32_t*>(value), 2000, 5000);
        return 0;
    case 21:
        // The value must point to 16 readable bytes. They are kept because the server end passes
        // them on to each lower socket that takes over after a break.
        std::memcpy(m_app_uid, value, 16);
        m_metrics.set_app_uid(m_app_uid);
        if (m_lower) m_lower->set_opt(21, value);
        return 0;
    default:
        return m_lower ? m_lower->set_opt(id, value) : rlb_code::unsupported;
    }
}

int rlb_t::get_opt(int id, void* out) {
    switch (id) {
    case 12:
        // The caller receives a complete acknowledgement packet and owns it. Building it counts as
        // a report of the waiting numbers, or empties the list in stream mode.
        if (!out) return rlb_code::missing;
        *static_cast<msg_db_t**>(out) = m_send_limit == 0 ? nullptr : build_ack(16);
        return 0;
    case 13:
        if (!out) return rlb_code::missing;
        *static_cast<uint32_t*>(out) = static_cast<uint32_t>(m_snd.size());
        return 0;
    case 15:
        if (!out) return rlb_code::missing;
        *static_cast<uint32_t*>(out) = static_cast<uint32_t>(m_rcv.size());
        return 0;
    case 35:
        if (!out) return rlb_code::missing;
        std::memcpy(out, &m_uid, 16);
        return 0;
    case 37:
        if (!m_user) return rlb_code::no_lower;
        return m_user->get_opt(id, out);
    default:
        return m_lower ? m_lower->get_opt(id, out) : rlb_code::no_lower;
    }
}

int rlb_t::on_monitor(const char* text, uint32_t length) {
    if (!m_user) return 0;
    auto hold = m_user.hold();
    return m_user->on_monitor(text, length);
}

void rlb_t::on_error(int sys_err, int user_err, async_socket_it* socket) {
    if (!m_user) return;
    KPL_LOG_INFO("rlb_t::on_error has error to notify" << kv("sys_err", sys_err) << kv("user_err", user_err)
                                                       << kv("socket", static_cast<const void*>(socket))
                                                       << log_this(this));
    auto hold = m_user.hold();
    // The user is given this object in place of the lower socket, which is only logged: it deals
    // with this layer alone.
    m_user->on_error(sys_err, user_err, this);
}

// ------------------------------------------------------------------ sending

void rlb_t::free_entry(send_entry_t& e) {
    // The entry owns the payload, its inverted copy and one reference to the callback. Each entry
    // that is in use has to end here, and the caller adjusts m_snd_used.
    msg_db_t::release_ptr(&e.payload);
    msg_db_t::release_ptr(&e.complement);
    if (e.callback) {
        e.callback->release();
        e.callback = nullptr;
    }
    e.in_use = false;
}

rlb_t::send_entry_t* rlb_t::oldest_entry() {
    if (m_snd_used == 0 || m_snd.empty()) return nullptr;
    const uint32_t mask = static_cast<uint32_t>(m_snd.size() - 1);
    // Starts at the last known oldest number and steps over freed slots. Storing the result in
    // m_snd_head spares later searches the same steps.
    for (uint16_t s = m_snd_head; s != m_next_seq; ++s) {
        send_entry_t& e = m_snd[s & mask];
        if (e.in_use && e.seq == s) {
            m_snd_head = s;
            return &e;
        }
    }
    return nullptr;
}

int rlb_t::append_ack_block(msg_db_t* out, uint32_t budget) {
    // Nothing is written here, not even a count byte.
    if (m_send_limit == 0) return 0;
    m_ack_obj->reset();
    if (!m_datagram) {
        // In stream mode one range from the oldest to the newest waiting number covers the list,
        // which is then emptied: each number is reported once.
        if (!m_to_ack.empty()) m_ack_obj->push_range(m_to_ack.front(), m_to_ack.back());
        m_to_ack.clear();
    } else {
        int32_t b = static_cast<int32_t>(budget);
        bool open = false;
        uint16_t start = 0, last = 0;
        uint32_t pushed = 0;
        const uint32_t mask = m_rcv.empty() ? 0 : static_cast<uint32_t>(m_rcv.size() - 1);
        std::vector<uint16_t> keep;
        keep.reserve(m_to_ack.size());
        // Joins neighbouring numbers into ranges, each closed range costing 2 of the budget. With
        // 5, 6, 7, 9 and 12 waiting, the ranges are 5-7, 9-9 and 12-12. The budget of 8 used for
        // data packets allows at most four.
        size_t i = 0;
        for (; i < m_to_ack.size() && b > 0; ++i) {
            const uint16_t s = m_to_ack[i];
            recv_entry_t& e = m_rcv[s & mask];
            // A datagram that carries an acknowledgement can be lost, so a number stays listed
            // after being reported. It is dropped on its ninth pass, when reports reaches 9.
            if (++e.reports <= 8) keep.push_back(s);
            if (!open) {
                start = last = s;
                open = true;
            } else if (static_cast<uint16_t>(last + 1) == s) {
                last = s;
            } else {
                if (m_ack_obj->push_range(start, last) == 0) ++pushed;
                b -= 2;
                start = last = s;
            }
        }
        if (open && b > 0) {
            if (m_ack_obj->push_range(start, last) == 0) ++pushed;
        }
        // Numbers not reached within the budget go behind the kept ones, which keeps the list in
        // order for the next call.
        keep.insert(keep.end(), m_to_ack.begin() + static_cast<long>(i), m_to_ack.end());
        m_to_ack.swap(keep);
        // A budget of 128 marks the packet sent by the timer, which carries at least three ranges
        // when anything is waiting: with only 20 waiting, 20-20 is written three times. Repeats
        // free nothing more at the receiver.
        const uint32_t minimum = budget == 128 ? 3 : 1;
        while (open && pushed < minimum && m_ack_obj->push_range(start, start) == 0) ++pushed;
    }
    return m_ack_obj->encode(out);
}

msg_db_t* rlb_t::build_data(uint8_t type, msg_db_t* payload, uint16_t seq, postpone_it* callback) {
    ++m_stats.packets_sent;
    // The callback runs on the payload before it is copied, so what it changes goes into this
    // packet. It runs again for each resend.
    if (callback) callback->invoke(payload);
    msg_db_t* out = msg_db_t::new_instance(k_block, nullptr, 0, 0);
    if (!out) return nullptr;
    msg_db_t::write(out, &type, 1, nullptr);
    // The time stamp is taken when the packet is built, so a resend carries a new one under its
    // old number.
    m_data_obj->encode_header(out, seq, m_timestamp_mode);
    append_ack_block(out, 8);
    if (payload) {
        // The packet gets a duplicate because the entry keeps its own payload for later resends.
        // If it cannot be appended, ownership stays here and it is released.
        msg_db_t* dup = msg_db_t::duplicate(payload);
        if (dup && msg_db_t::append(out, dup) != 0) msg_db_t::release(dup);
    }
    if (monitoring()) m_metrics.bandwidth.on_sent(msg_db_t::length(out));
    return out;
}

msg_db_t* rlb_t::build_ack(uint32_t budget) {
    msg_db_t* out = msg_db_t::new_instance(k_block, nullptr, 0, 0);
    if (!out) return nullptr;
    const uint8_t t = rlb_type::ack;
    msg_db_t::write(out, &t, 1, nullptr);
    // The budget sets how many ranges fit and, at 128, the minimum number of them.
    append_ack_block(out, budget);
    return out;
}

int rlb_t::offer(msg_db_t* packet) {
    // Takes over the packet whatever the result: it is released once sent, or else kept in
    // m_pending. That slot holds one packet, and an earlier one in it is released.
    if (!packet) return rlb_code::missing;
    if (!m_lower) {
        msg_db_t::release_ptr(&m_pending);
        m_pending = packet;
        return rlb_code::no_lower;
    }
    async_socket_param_t p;
    p.m_send_len = msg_db_t::length(packet);
    const int r = m_lower->send_post(packet, nullptr, &p);
    if (r == 0) {
        msg_db_t::release(packet);
        return 0;
    }
    // Part of the packet has gone out, with its length in m_send_len. Skipping that part leaves
    // the rest to follow, so the peer does not get the same bytes twice.
    if (r == rlb_code::would_block) msg_db_t::skip(packet, p.m_send_len);
    msg_db_t::release_ptr(&m_pending);
    m_pending = packet;
    return r;
}

bool rlb_t::flush_pending() {
    if (!m_pending) return true;
    msg_db_t* p = m_pending;
    // The slot must be emptied first: offer() releases whatever m_pending holds before it stores a
    // packet, which would free the very packet being sent.
    m_pending = nullptr;
    return offer(p) == 0;
}

int rlb_t::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    // On each refusal the callback reference is released here and the chain stays with the caller.
    // Only the result taken moves both into the ring, where free_entry() ends them.
    if (!chain) {
        if (callback) callback->release();
        return rlb_code::missing;
    }
    if (!m_lower) {
        if (callback) callback->release();
        return rlb_code::no_lower;
    }
    if (m_send_limit == 0) {
        ++m_stats.packets_sent;
        if (callback) callback->invoke(chain);
        const int r = m_lower->send_post(chain, nullptr, param);
        if (callback) callback->release();
        return r;
    }
    // A packet is still waiting for the lower socket. Another one would replace it in the single
    // slot, so the user has to try again after on_send(0).
    if (m_pending) {
        if (param) param->m_send_len = 0;
        if (callback) callback->release();
        return rlb_code::pending;
    }
    if (m_snd.empty()) m_snd.assign(64, send_entry_t{});
    const uint32_t mask = static_cast<uint32_t>(m_snd.size() - 1);
    send_entry_t& e = m_snd[m_next_seq & mask];
    // The ring is full when the slot for the new number is still held. In a ring of 64, number 100
    // has to wait until 36 is freed; its number is noted so that remove_sent() can report exactly
    // that event.
    if (e.in_use) {
        m_blocked = true;
        m_blocked_seq = e.seq;
        if (param) param->m_send_len = 0;
        if (callback) callback->release();
        return rlb_code::would_block;
    }
    // The ring has room but the window is used up. The flag makes window_reopened() tell the user
    // once space returns.
    if (m_snd_used >= send_window()) {
        m_window_blocked = true;
        if (param) param->m_send_len = 0;
        if (callback) callback->release();
        return rlb_code::would_block;
    }
    const uint32_t t = now();
    // With nothing held, the head can skip all numbers that are already finished.
    if (m_snd_used == 0) m_snd_head = m_next_seq;
    e.seq = m_next_seq;
    e.in_use = true;
    e.payload = chain;
    e.callback = callback;
    e.first_send = e.last_send = t;
    e.count = 1;
    // Unlike the packet number, the serial is new for each send, including resends. It shows the
    // order in which packets really left.
    e.serial = ++m_send_serial;
    ++m_snd_used;
    m_last_send_tick = t;
    if (param) param->m_send_len = msg_db_t::length(chain);
    // The result is not needed: the entry is already held, so a failed send is made up for from
    // m_pending or by a resend.
    offer(build_data(rlb_type::data, chain, m_next_seq, callback));
    ++m_next_seq;
    m_stats.max_sends_seen = std::max<uint32_t>(m_stats.max_sends_seen, 1);
    return rlb_code::taken;
}

uint32_t rlb_t::send_window() const {
    const uint32_t cap = static_cast<uint32_t>(m_snd.size());
    return m_datagram ? m_window.window(cap) : cap;
}

bool rlb_t::window_reopened() {
    // Clearing the flag makes this true once per block, so the user gets one signal and not one
    // per acknowledgement.
    if (!m_window_blocked || m_snd_used >= send_window()) return false;
    m_window_blocked = false;
    return true;
}

int rlb_t::remove_sent(uint16_t seq, uint16_t* oldest, bool acked) {
    m_last_ack_tick = now();
    if (m_snd.empty()) return rlb_code::no_lower;
    send_entry_t& e = m_snd[seq & (m_snd.size() - 1)];
    if (e.in_use && e.seq == seq) {
        // A packet that was given up is left out, as it says nothing about how the path carries
        // traffic.
        if (acked) m_window.on_acked(e.first_send, e.count, m_last_ack_tick);
        // The signed difference compares serials correctly across the wrap of the counter.
        // m_acked_serial moves forward only.
        if (static_cast<int32_t>(e.serial - m_acked_serial) > 0) m_acked_serial = e.serial;
        free_entry(e);
        --m_snd_used;
        // This is the slot that stopped send_post(), so the caller has to signal the user. That
        // result takes precedence over 7, which says that nothing is held any more.
        if (m_blocked && m_blocked_seq == seq) {
            m_blocked = false;
            return rlb_code::unblocked;
        }
        return m_snd_used ? 0 : 7;
    }
    if (m_snd_used == 0) return 7;
    send_entry_t* o = oldest_entry();
    // The number is not held. Handing back the oldest held one lets apply_ack() jump ahead instead
    // of testing each number in between.
    if (oldest && o) *oldest = o->seq;
    return rlb_code::duplicate;
}

void rlb_t::apply_ack(const rlb_ack_t& block) {
    // The block may be m_ack_obj itself, which append_ack_block() resets and refills. Sending
    // while the ranges are still being read would change them, so the user is told only after the
    // loop, and the path that breaks the link returns at once.
    const uint32_t n = std::min<uint32_t>(block.count(), block.capacity());
    bool signal = false;
    const uint32_t cap = static_cast<uint32_t>(m_snd.size());
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        const uint16_t first = block.value(i);
        // A range includes its last number; adding 1 turns it into an exclusive end.
        const uint16_t end = static_cast<uint16_t>(block.value(i + 1) + 1);
        const uint16_t span = rlb_distance(first, end);
        // No valid range can be longer than the ring, since no more packets than that are ever
        // held. With a ring of 64, the range 10 to 200 has a span of 191 and ends up here.
        if (span > cap) {
            const std::string peer = m_peer_ctx ? m_peer_ctx->dump() : std::string("NULL");
            char tail[64];
            std::snprintf(tail, sizeof tail, ",%p", static_cast<const void*>(this));
            const std::string line = ",RLB-SENDBUF_ACK_INVALID," + std::to_string(first) + "," + std::to_string(end) +
                                     "," + std::to_string(span) + "," + peer + tail;
            KPL_LOG_WARNING(line);
            write_monitor_record(line.c_str(), uuid_t{});
            if (!m_datagram) {
                break_link();
                return;
            }
            // Walk only the packets held, not the whole claimed range.
            const uint32_t mask = cap - 1;
            // Costs at most one pass over the ring, however large the claimed range is.
            for (uint32_t k = 0; k < cap && m_snd_used; ++k) {
                send_entry_t& e = m_snd[k & mask];
                if (!e.in_use || rlb_distance(first, e.seq) >= span) continue;
                if (m_dead_count && e.seq == m_dead_seq) m_dead_count = 0;
                if (remove_sent(e.seq, nullptr) == rlb_code::unblocked) signal = true;
            }
            continue;
        }
        uint16_t j = first;
        if (!m_datagram) {
            if (send_entry_t* o = oldest_entry(); o && o->seq != first) j = o->seq;
        }
        uint32_t steps = 0;
        // The counter ends the walk after cap + 2 rounds at most, which is 66 for a ring of 64.
        while (j != end && steps++ <= cap + 1) {
            // The packet due next in a go-back has just been acknowledged, so it need not be sent
            // again.
            if (m_go_back && m_go_back_seq == j) ++m_go_back_seq;
            // The packet that caused the last break got through, so the count of failed links
            // starts again.
            if (m_dead_count && j == m_dead_seq) m_dead_count = 0;
            uint16_t oldest = j;
            const int r = remove_sent(j, &oldest);
            if (r == rlb_code::unblocked) signal = true;
            // Jumps to the oldest held packet if it lies inside the range. For 10 to 40 with 30
            // the oldest held, 20 is less than 31 and j becomes 30. If the oldest were 5, the
            // distance from 10 would be 65530 and the walk would go on with 11.
            if (r == rlb_code::duplicate && rlb_distance(j, oldest) < rlb_distance(j, end) && oldest != j) {
                j = oldest;
                continue;
            }
            if (r == 7) break;
            ++j;
        }
    }
    if (window_reopened()) signal = true;
    // One signal covers all ranges, however many packets they freed.
    if (signal && m_user) {
        auto hold = m_user.hold();
        m_user->on_send(0, this);
    }
}

void rlb_t::dead_link(uint16_t seq) {
    // Three breaks are allowed without an acknowledgement of the packet that caused the latest
    // one; the fourth call closes the connection. Before each break, the counts of the held
    // packets are cut to 30 at most.
    if (m_dead_count < 3) {
        m_dead_seq = seq;
        for (send_entry_t& e : m_snd)
            if (e.in_use) e.count = std::min<uint32_t>(e.count, 30);
        ++m_dead_count;
        break_link();
        return;
    }
    layer_on_close(rlb_code::dead);
}

int rlb_t::resend(send_entry_t& e, uint16_t s, uint32_t t) {
    ++m_stats.resends;
    // From the sixth send on, the packet is reported as slow; the metrics limit how often a line
    // is written.
    if (e.count > 4 && monitoring()) {
        auto hold = m_user.hold();
        m_metrics.slow_packet(m_is_client, m_user.get());
    }
    e.last_send = t;
    uint8_t type = rlb_type::data;
    msg_db_t* body = e.payload;
    // After ten sends, odd counts carry the bits inverted: counts 11 and 13 go inverted, count 12
    // goes plain. The type tells the receiver to invert the payload back. The inverted copy is
    // made once and kept in the entry, and if it cannot be made the plain payload goes out.
    if (m_timestamp_mode && e.count > 10) {
        if (!e.complement) e.complement = msg_db_t::inverted_copy(e.payload);
        if (e.complement && (e.count % 2) == 1) {
            type = rlb_type::data_complemented;
            body = e.complement;
        }
    }
    // Results of this method: 0 lets the caller go on, 1 means the lower socket did not take the
    // packet, and 2 means the link was given up. After 1 or 2 the caller's loop has to end.
    const int r = offer(build_data(type, body, s, e.callback));
    if (r == rlb_code::pending) {
        // The lower socket has no connection to carry it now: nothing is
        // kept pending (that would hold back the application's sends); the
        // entry stays held and goes again when its next interval is due.
        msg_db_t::release_ptr(&m_pending);
    } else if (r != 0) {
        return 1;
    }
    ++e.count;
    // The new serial restarts the gap test in resend_gaps() for this packet.
    e.serial = ++m_send_serial;
    if (e.count >= dead_sends) {
        dead_link(s);
        return 2;
    }
    // The worse the losses, the fewer resends fit into a tick: a new maximum of 6 sets the budget
    // to 4, one of 11 sets it to 2. As the maximum only rises, this step does not raise the budget
    // again.
    if (e.count > m_stats.max_sends_seen) {
        m_stats.max_sends_seen = e.count;
        if (e.count > 10)
            m_resend_budget = 2;
        else if (e.count > 5)
            m_resend_budget = 4;
    }
    return 0;
}

void rlb_t::resend_tick() {
    uint32_t budget = m_resend_budget;
    const uint32_t t = now();
    // The ring must not be empty here, which the caller checks: a size of 0 would give a mask of
    // all ones.
    const uint32_t mask = static_cast<uint32_t>(m_snd.size() - 1);
    for (uint16_t s = m_snd_head; s != m_next_seq && budget > 0 && m_snd_used; ++s) {
        send_entry_t& e = m_snd[s & mask];
        if (!e.in_use || e.seq != s) continue;
        // A limit of 0xFFFFFFFF, that is -1, means that a packet is never given up. Otherwise it
        // is freed once it has been sent that often, and since this may end a block, the user may
        // have to be told.
        if (static_cast<uint32_t>(m_send_limit) != 0xFFFFFFFFu && e.count >= static_cast<uint32_t>(m_send_limit)) {
            const bool freed = remove_sent(s, nullptr, false) == rlb_code::unblocked;
            if ((window_reopened() || freed) && m_user) {
                auto hold = m_user.hold();
                m_user->on_send(0, this);
            }
            continue;
        }
        // The wait grows with each send up to m_max_resend_ms. With m_rto_ms at 50 it is 150 ms
        // after the first send, 200 after the second and 250 after the third.
        const uint32_t interval = std::min(m_max_resend_ms, e.count * m_rto_ms + 100);
        if (t - e.last_send < interval) continue;
        // Only packets that are due use up the budget; those skipped above cost nothing.
        --budget;
        if (resend(e, s, t) != 0) return;
    }
}

void rlb_t::resend_gaps() {
    // With a packet pending the lower socket is already behind, and offer() would replace that
    // packet with the resend.
    if (!m_datagram || m_snd_used == 0 || m_snd.empty() || m_pending || !m_lower) return;
    const uint32_t t = now();
    const uint32_t mask = static_cast<uint32_t>(m_snd.size() - 1);
    const uint32_t limit = static_cast<uint32_t>(m_send_limit);
    for (uint16_t s = m_snd_head; s != m_next_seq && m_snd_used; ++s) {
        send_entry_t& e = m_snd[s & mask];
        if (!e.in_use || e.seq != s) continue;
        // A packet counts as lost once something sent at least reorder_margin serials later has
        // been acknowledged. Smaller gaps may be mere reordering. The resend gets a fresh serial,
        // so only an acknowledgement of later traffic can trigger it here again, and no interval
        // is needed.
        if (static_cast<int32_t>(m_acked_serial - e.serial) < static_cast<int32_t>(reorder_margin)) continue;
        // A packet at its send limit is the timer's to give up.
        if (limit != 0xFFFFFFFFu && e.count >= limit) continue;
        if (resend(e, s, t) != 0) return;
    }
}

void rlb_t::timer_work(timer_it* timer) {
    // This reference keeps the object alive to the end of the method, even if a callback drops the
    // last one held elsewhere.
    ref_auto_ptr<ref_count_it> self(self_count());
    if (timer && timer->timer_id() == k_metric_timer) {
        metric_tick();
        return;
    }
    // While the pending packet cannot leave, the rest of the tick is skipped, as any new packet
    // would take its place.
    if (m_pending && !flush_pending()) return;
    if (m_send_limit == 0) {
        m_main_timer.cancel();
        return;
    }
    const uint32_t t = now();
    if (m_datagram) {
        if (!m_snd.empty()) resend_tick();
        // resend_tick() may have closed the connection through dead_link(), which gives up the
        // lower socket and cancels this timer. Nothing more may be sent then.
        if (!m_lower && !m_main_timer.is_armed()) return;
        // A gap the sender gave up: the packet after it has waited too long.
        if (!m_delivery.empty() && static_cast<uint32_t>(m_send_limit) != 0xFFFFFFFFu && !m_rcv.empty()) {
            const recv_entry_t& e = m_rcv[m_delivery.front() & (m_rcv.size() - 1)];
            // The product is computed in 64 bits, as a large limit would overflow 32. With a limit
            // of 10 and 2000 ms the receiver waits 20000 ms.
            const uint64_t wait = uint64_t{static_cast<uint32_t>(m_send_limit)} * m_max_resend_ms;
            if (t - e.arrival >= wait) {
                skip_to(m_delivery.front());
                deliver();
            }
        }
    } else if (send_entry_t* o = oldest_entry(); o && t - o->last_send >= stream_stall_ms) {
        // Restarting the time gives the next link a full stream_stall_ms before the same packet
        // can break it.
        o->last_send = t;
        char line[64];
        std::snprintf(line, sizeof line, ",RLB-SENDBUF,%u,%p", static_cast<unsigned>(o->seq),
                      static_cast<const void*>(this));
        KPL_LOG_WARNING(line);
        write_monitor_record(line, uuid_t{});
        break_link();
        return;
    }
    // Data packets carry acknowledgements along, so a separate one goes out only after 50 ms
    // without new data from this side, or after five or more data packets received.
    if (t - m_last_send_tick >= 50 || m_data_since_ack > 4) {
        m_data_since_ack = 0;
        if (!m_to_ack.empty()) {
            m_last_send_tick = t;
            msg_db_t* ack = build_ack(128);
            if (ack && monitoring()) m_metrics.bandwidth.on_sent(msg_db_t::length(ack));
            offer(ack);
        }
    }
    // Continues a go-back that the lower socket interrupted, with one packet per tick. It is
    // placed in m_pending directly and leaves with the next flush.
    if (!m_datagram && !m_pending && m_go_back) {
        const uint32_t mask = static_cast<uint32_t>(m_snd.size() - 1);
        while (m_go_back && m_go_back_seq != m_next_seq) {
            send_entry_t& e = m_snd[m_go_back_seq & mask];
            // The number moves on before the checks, so freed entries are passed over and none is
            // sent twice.
            const uint16_t s = m_go_back_seq++;
            if (!e.in_use || e.seq != s) continue;
            m_pending = build_data(rlb_type::data, e.payload, s, e.callback);
            break;
        }
        if (m_go_back_seq == m_next_seq) m_go_back = false;
    }
}

// ------------------------------------------------------------------ receiving

void rlb_t::drop_to_ack(uint16_t seq) { erase_value(m_to_ack, seq); }

void rlb_t::skip_to(uint16_t to) {
    const uint32_t mask = static_cast<uint32_t>(m_rcv.size() - 1);
    while (m_next_deliver != to) {
        recv_entry_t& e = m_rcv[m_next_deliver & mask];
        if (e.seq == m_next_deliver && !e.delivered) {
            deliver();
            continue;
        }
        ++m_stats.skipped;
        ++m_next_deliver;
    }
}

int rlb_t::insert(uint16_t seq, uint16_t ts, msg_db_t* payload) {
    if (m_rcv.empty()) return rlb_code::no_lower;
    const uint32_t cap = static_cast<uint32_t>(m_rcv.size());
    // Numbers from one ring size behind m_next_deliver to one ahead are accepted: with 64 slots
    // and 100 next, that is 36 to 163. The older half is needed to recognise repeats and
    // acknowledge them again.
    const uint16_t low = static_cast<uint16_t>(m_next_deliver - cap);
    if (static_cast<uint16_t>(seq - low) >= 2 * cap) {
        // Newer than the window: in datagram mode the sender's buffer (as
        // large as this one) has given up everything before seq − cap + 1.
        const uint16_t ahead = static_cast<uint16_t>(seq - m_next_deliver);
        // An offset of 0x8000 or more means an old number, not a new one. A sender that never
        // gives up still holds the missing packets, so jumping over them would lose data.
        if (!m_datagram || ahead >= 0x8000 || static_cast<uint32_t>(m_send_limit) == 0xFFFFFFFFu)
            return rlb_code::refused;
        skip_to(static_cast<uint16_t>(seq - cap + 1));
    }
    recv_entry_t& e = m_rcv[seq & (cap - 1)];
    bool dup = false;
    if (e.seq == seq) {
        dup = true;
    } else if (e.seq >= 0 && !e.delivered) {
        // The slot still holds an undelivered packet. A stream refuses the new one; datagram mode
        // lets a newer number push the older packet out, but not the reverse.
        if (!m_datagram) return rlb_code::refused;
        if (before(seq, static_cast<uint16_t>(e.seq))) return rlb_code::refused;
        msg_db_t::release_ptr(&e.payload);
        e.delivered = true;
        erase_value(m_delivery, static_cast<uint16_t>(e.seq));
    }
    // The report count is kept in the slot, so the slot's former number must leave m_to_ack before
    // a new one moves in. Otherwise two listed numbers would share one count.
    if (m_datagram && e.seq >= 0) drop_to_ack(static_cast<uint16_t>(e.seq));
    e.seq = seq;
    e.timestamp = ts;
    e.reports = 0;
    e.arrival = now();
    // A repeat is listed again with its count at 0: the sender would not have repeated it had the
    // acknowledgement arrived.
    insert_ordered(m_to_ack, seq);
    if (dup) return rlb_code::duplicate;
    msg_db_t::release_ptr(&e.payload);
    e.payload = payload;
    e.delivered = false;
    if (!insert_ordered(m_delivery, seq)) return rlb_code::duplicate;
    return rlb_code::taken;
}

void rlb_t::deliver() {
    const uint32_t mask = static_cast<uint32_t>(m_rcv.size() - 1);
    while (!m_delivery.empty() && m_delivery.front() == m_next_deliver) {
        recv_entry_t& e = m_rcv[m_next_deliver & mask];
        // The slot, the list and m_next_deliver are all updated before the user is called, so a
        // call back into this object finds a consistent state. The user takes over the chain.
        e.delivered = true;
        msg_db_t* p = e.payload;
        e.payload = nullptr;
        m_delivery.erase(m_delivery.begin());
        ++m_next_deliver;
        if (m_user && p) {
            auto hold = m_user.hold();
            m_user->on_data_indicate(p, this, nullptr);
        } else {
            msg_db_t::release(p);
        }
    }
}

void rlb_t::protocol_error(msg_db_t* chain) {
    msg_db_t::release(chain);
    // A bad datagram is just dropped and the connection goes on. In a stream the packet boundaries
    // can no longer be relied on, so the link is closed and the user gets an error and then a
    // close.
    if (m_datagram) return;
    ref_auto_ptr<ref_count_it> self(self_count());
    if (m_lower) {
        ref_auto_ptr<async_socket_it> lower = std::move(m_lower);
        lower->close(rlb_code::protocol);
        deferred_timer_op_t::start(lower.get());
    }
    if (m_user) {
        auto hold = m_user.hold();
        m_user->on_error(0, rlb_code::protocol, this);
        m_user->on_close(rlb_code::protocol, this);
    }
}

int rlb_t::on_data_indicate(msg_db_t* chain, async_socket_it* from, socket_ctx_t* ctx) {
    // On these two early returns the chain stays with the caller; after them it is passed on or
    // released here.
    if (!m_user) return rlb_code::no_lower;
    if (!chain) return rlb_code::missing;
    // metric_tick() compares this with the current lower socket to notice data that came from
    // another one.
    m_from = from;
    ref_auto_ptr<ref_count_it> self(self_count());
    if (monitoring()) m_metrics.bandwidth.on_received(msg_db_t::length(chain));
    // Without a send limit there are no headers, so the data goes up as it came.
    if (m_send_limit == 0) {
        ++m_stats.packets_received;
        auto hold = m_user.hold();
        return m_user->on_data_indicate(chain, this, ctx);
    }
    uint8_t type = 0;
    if (read_rlb_type(chain, type) != 0) {
        msg_db_t::release(chain);
        return rlb_code::would_block;
    }
    if (type == rlb_type::ack) {
        m_ack_obj->reset();
        if (m_ack_obj->decode(chain) != 0) {
            protocol_error(chain);
            return rlb_code::protocol;
        }
        apply_ack(*m_ack_obj);
        // The acknowledgement may have moved m_acked_serial, which is what shows up gaps.
        resend_gaps();
        msg_db_t::drop_empty(&chain);
        // Whatever follows the acknowledgement block in the same chain is user data and goes up
        // without a number.
        if (chain && m_user) {
            auto hold = m_user.hold();
            m_user->on_data_indicate(chain, this, ctx);
        } else {
            msg_db_t::release(chain);
        }
        return 0;
    }
    if (type == rlb_type::data || type == rlb_type::data_complemented) {
        ++m_data_since_ack;
        m_data_obj->reset();
        uint16_t ts = 0, seq = 0;
        if (m_data_obj->decode_data(chain, ts, seq, m_timestamp_mode) != 0) {
            protocol_error(chain);
            return rlb_code::protocol;
        }
        apply_ack(*m_data_obj->ack_part());
        resend_gaps();
        ++m_stats.packets_received;
        if (monitoring()) m_metrics.loss.on_seq(seq);
        msg_db_t::drop_empty(&chain);
        // The header has been consumed by now, so only the payload is turned back to its plain
        // form.
        if (type == rlb_type::data_complemented && chain) msg_db_t::invert(chain);
        const int r = insert(seq, ts, chain);
        if (r == rlb_code::no_lower) {
            msg_db_t::release(chain);
            return rlb_code::no_lower;
        }
        // Refused packets are counted as duplicates too. Only a packet that was taken stays in the
        // ring.
        if (r != rlb_code::taken) {
            msg_db_t::release(chain);
            ++m_stats.duplicates;
        }
        deliver();
        return 0;
    }
    protocol_error(chain);
    return rlb_code::protocol;
}

// ------------------------------------------------------------------ events

void rlb_t::on_connect_exx(int reason, async_socket_it* socket, thread_wrapper_t* thread, socket_ctx_t* ctx,
                           const uuid_t& uid) {
    // The uid is stored first, because common_connect() passes m_uid on to the user.
    m_uid = uid;
    m_metrics.set_uid(uid);
    on_connect_ex(reason, socket, thread, ctx);
}

void rlb_t::common_connect(int reason, async_socket_it* lower, thread_wrapper_t* thread, socket_ctx_t* ctx) {
    if (reason != 0) {
        if (m_user) {
            auto hold = m_user.hold();
            m_user->on_connect_exx(reason, this, thread, ctx, m_uid);
        }
        return;
    }
    if (lower != m_lower.get()) m_lower.reset(lower);
    if (m_datagram && m_lower) {
        uint8_t enabled = 0;
        m_lower->get_opt(42, &enabled);
        m_metrics.set_metrics_enabled(enabled != 0);
        if (enabled && !m_metric_timer.is_armed()) {
            m_from = m_lower.get();
            start_metric_timer();
        }
    }
    socket_ctx_t* sizes = nullptr;
    if (m_lower) m_lower->get_opt(m_is_client ? 2 : 3, &sizes);
    if (!sizes) return;
    // The rings are sized only while idle; on a later connect with packets held they stay as they
    // are, and so do those packets.
    if (m_snd_used == 0 && m_delivery.empty() && m_to_ack.empty()) {
        const bool v3 = sizes->m_version >= 3;
        // Version 3 carries the sizes in the handshake (a client's context asks,
        // the server's answer may lower them); earlier versions keep 64.
        if (v3)
            resize(std::min<uint32_t>(sizes->m_rlb_snd_size, m_send_bound),
                   std::min<uint32_t>(sizes->m_rlb_rcv_size, m_receive_bound));
        else
            resize(64, 64);
        if (v3 && m_datagram) m_timestamp_mode = true;
    }
    // The user is told after the rings are ready, since it may start sending from within this
    // call.
    if (m_user) {
        auto hold = m_user.hold();
        m_user->on_connect_exx(0, this, thread, ctx, m_uid);
    }
    if (m_datagram && m_send_limit != 0 && m_lower) m_metrics.start_monitors(m_user.get());
}

void rlb_t::layer_on_send(int code) {
    ref_auto_ptr<ref_count_it> self(self_count());
    if (code == rlb_code::broken) {
        if (m_user) {
            auto hold = m_user.hold();
            write_metric(rlb_metric_code::broken);
            m_user->on_send(rlb_code::broken, this);
        }
        // Only the timers stop. The held packets and their numbers stay for the link that follows.
        m_main_timer.cancel();
        m_metric_timer.cancel();
        return;
    }
    if (code == rlb_code::restored) {
        if (m_user) {
            auto hold = m_user.hold();
            write_metric(rlb_metric_code::restored);
        }
        start_metric_timer();
        // What is pending may be the tail of a packet whose start went over the old link. On the
        // new one it would be read as the beginning of a packet. Data packets are still held in
        // the ring and go out again from there.
        msg_db_t::release_ptr(&m_pending);
        m_rto_ms = 50;
        m_main_timer.cancel();
        start_main_timer();
        if (!m_datagram) {
            if (send_entry_t* o = oldest_entry()) {
                // A stream may have lost anything that was not acknowledged, so sending starts
                // again at the oldest held packet. Its send time is renewed so that the stall
                // check does not break the new link at once.
                m_go_back = true;
                m_go_back_seq = o->seq;
                o->last_send = now();
            }
        }
        ++m_stats.reconnects;
    }
    flush_pending();
    if (!m_datagram && !m_pending && (code == rlb_code::restored || m_go_back) && !m_snd.empty()) {
        const uint32_t mask = static_cast<uint32_t>(m_snd.size() - 1);
        // Sends as many held packets as the lower socket accepts. When one does not go through, it
        // waits in m_pending and m_go_back stays set, so the next on_send() or tick continues
        // after it.
        while (m_go_back && m_go_back_seq != m_next_seq) {
            send_entry_t& e = m_snd[m_go_back_seq & mask];
            const uint16_t s = m_go_back_seq++;
            if (!e.in_use || e.seq != s || !e.payload) continue;
            e.last_send = now();
            ++e.count;
            if (offer(build_data(rlb_type::data, e.payload, s, e.callback)) != 0) break;
        }
        if (m_go_back_seq == m_next_seq) m_go_back = false;
    }
    if (m_user) {
        auto hold = m_user.hold();
        m_user->on_send(code, this);
        // With nothing pending, the user may send again at once.
        if (!m_pending) m_user->on_send(0, this);
    }
}

void rlb_t::on_send(int reason, async_socket_it*) { layer_on_send(reason); }

void rlb_t::layer_on_close(int reason) {
    ref_auto_ptr<ref_count_it> self(self_count());
    m_main_timer.cancel();
    m_metric_timer.cancel();
    if (m_user) {
        auto hold = m_user.hold();
        // These lines need the user and running monitors, so they come before stop_monitors(),
        // which writes the closing line itself.
        if (reason == rlb_metric_code::dead || reason == rlb_metric_code::alive_timeout) write_metric(reason);
        m_metrics.stop_monitors(m_is_client, m_user.get());
        m_metrics.write_dump(m_is_client, m_user.get(), m_stats);
    } else {
        m_metrics.stop_monitors(m_is_client, nullptr);
    }
    if (m_lower) {
        // The member is given up before close(), so a call back into this object no longer finds
        // the old socket.
        ref_auto_ptr<async_socket_it> lower = std::move(m_lower);
        lower->close(reason);
    }
    // m_user is tested again because the calls above may have changed it. The close notice comes
    // last, when the timers and the lower socket are already gone.
    if (m_user) {
        auto hold = m_user.hold();
        m_user->on_close(reason, this);
    }
}

void rlb_t::on_close(int reason, async_socket_it*) { layer_on_close(reason); }

int rlb_t::close(int reason) {
    ref_auto_ptr<ref_count_it> self(self_count());
    // Unlike layer_on_close(), this is the user's own request, so it gets no on_close() call.
    if (m_user) {
        auto hold = m_user.hold();
        m_metrics.stop_monitors(m_is_client, m_user.get());
    } else {
        m_metrics.stop_monitors(m_is_client, nullptr);
    }
    m_main_timer.cancel();
    m_metric_timer.cancel();
    if (m_lower) {
        ref_auto_ptr<async_socket_it> lower = std::move(m_lower);
        lower->close(reason);
    }
    return 0;
}

// ------------------------------------------------------------------ client end

rlb_cli_t::rlb_cli_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t send_limit,
                     thread_wrapper_t* thread)
    : rlb_t(channel_id, uid, user, send_limit, true, thread), m_window_start(now()) {}

rlb_cli_t::~rlb_cli_t() = default;

void rlb_cli_t::on_connect_ex(int reason, async_socket_it* lower, thread_wrapper_t* thread, socket_ctx_t* ctx) {
    // A null context keeps the one from an earlier connect, which later notices still pass on.
    if (ctx) m_peer_ctx.reset(ctx);
    ref_auto_ptr<ref_count_it> self(self_count());
    if (!m_user) return;
    if (reason == 0 && lower) {
        uint8_t udp = 0;
        lower->get_opt(11, &udp);
        m_datagram = udp != 0;
        if (!m_ext_mode) m_timestamp_mode = false;
        m_rto_ms = 50;
        start_main_timer();
        // Only a packet client can reconnect. Keeping it apart from m_lower is what later lets a
        // broken link be restored instead of closed.
        if (auto* p = dynamic_cast<pkg_cli_t*>(lower)) {
            m_pkg.reset(p);
            m_channel_id = p->channel_id();
        }
        common_connect(0, lower, thread, ctx);
        return;
    }
    if (reason == rlb_code::broken) {
        if (m_pkg) {
            // The timer stops and the user hears of the break before reconnect() runs, since its
            // outcome starts the timer again.
            m_main_timer.cancel();
            layer_on_send(rlb_code::broken);
            m_pkg->reconnect();
        } else {
            auto hold = m_user.hold();
            m_user->on_connect_ex(502, this, nullptr, m_peer_ctx.get());
        }
        return;
    }
    if (reason == rlb_code::restored) {
        start_main_timer();
        return;
    }
    auto hold = m_user.hold();
    m_user->on_connect_exx(reason, this, nullptr, m_peer_ctx.get(), m_uid);
}

void rlb_cli_t::on_send(int code, async_socket_it*) {
    if (code == 514) {
        if (m_user) {
            auto hold = m_user.hold();
            m_user->on_send(514, this);
        }
        return;
    }
    if (code == rlb_code::restored) start_main_timer();
    layer_on_send(code);
    if (!m_datagram && code == rlb_code::restored) {
        // Four reconnects within 9999 ms of the first are reported as a storm. With reconnects at
        // 0, 2000, 5000 and 9000 ms, the fourth triggers the notice and the count starts again.
        if (m_reconnects == 0) m_window_start = now();
        ++m_reconnects;
        if (m_reconnects >= 4 && now() - m_window_start <= 9999) {
            m_reconnects = 0;
            if (m_user) {
                auto hold = m_user.hold();
                m_user->on_send(rlb_code::retry_storm, this);
            }
        }
    }
}

void rlb_cli_t::break_link() { on_close(rlb_code::broken, nullptr); }

void rlb_cli_t::on_close(int reason, async_socket_it*) {
    // These reasons mean a lost link, not an end, so the client tries to reconnect. Without a
    // packet client, the same reasons close the connection.
    if ((reason == rlb_code::broken || reason == 502 || reason == 15) && m_pkg) {
        ref_auto_ptr<ref_count_it> self(self_count());
        m_main_timer.cancel();
        layer_on_send(rlb_code::broken);
        // The local reference keeps the packet client alive during reconnect(), even if a callback
        // replaces m_pkg.
        ref_auto_ptr<pkg_cli_t> p = m_pkg;
        p->reconnect();
        return;
    }
    layer_on_close(reason);
}

// ------------------------------------------------------------------ server end

rlb_svr_t::rlb_svr_t(uint32_t channel_id, const uuid_t& uid, async_socket_sink_it* user, int32_t send_limit,
                     channel_slots_t* slots, thread_wrapper_t* thread)
    : rlb_t(channel_id, uid, user, send_limit, false, thread), m_slots(slots) {}

rlb_svr_t::~rlb_svr_t() {
    if (m_lower) m_lower->close(0);
    // close() sets the channel id to 0, so the slot is released here only if close() has not done
    // it.
    if (m_channel_id && m_slots) m_slots->release(m_channel_id);
}

svr_socket_container_t* rlb_svr_t::container() const {
    // m_shared has to keep its value while the socket is registered, or removal would look in the
    // wrong container.
    return m_shared ? svr_container_shared_instance() : svr_container_instance();
}

void rlb_svr_t::unregister() {
    if (m_registered) {
        if (svr_socket_container_t* c = container()) {
            // The container holds a reference to this socket, and removing it may drop the last
            // one. The caller must therefore hold its own, as close() does.
            c->remove(m_channel_id);
            if (!m_shared && c->is_empty()) svr_container_destroy_for_thread();
        }
        m_registered = false;
    }
}

int rlb_svr_t::close(int reason) {
    ref_auto_ptr<ref_count_it> self(self_count());
    if (m_channel_id) {
        unregister();
        if (m_slots) m_slots->release(m_channel_id);
        // Makes a second close() skip the release of the channel, and the destructor too.
        m_channel_id = 0;
    }
    return rlb_t::close(reason);
}

void rlb_svr_t::on_connect_ex(int reason, async_socket_it* lower, thread_wrapper_t* thread, socket_ctx_t* ctx) {
    if (ctx) m_peer_ctx.reset(ctx);
    ref_auto_ptr<ref_count_it> self(self_count());
    if (!lower) return;
    if (reason == 0) {
        m_lower.reset(lower);
        m_from = lower;
        uint8_t udp = 0;
        lower->get_opt(11, &udp);
        m_datagram = udp != 0;
        if (!m_ext_mode) m_timestamp_mode = false;
        m_rto_ms = 50;
        start_main_timer();
        uint32_t id = 0;
        if (lower->get_opt(10, &id) == 0 && id) m_channel_id = id;
        if (m_channel_id && !m_registered) {
            // m_shared must be known before container() is called, because it selects the
            // container.
            m_shared = svr_uses_shared_container(lower);
            svr_socket_container_t* c = container();
            // An id already in the container is refused, and the socket then stays unregistered so
            // that it does not remove the other one's entry later.
            m_registered = c && c->add(m_channel_id, this) == 0;
        }
        common_connect(0, lower, thread, ctx);
        return;
    }
    if (reason == rlb_code::restored) {
        // The old socket is closed before it is replaced, so two links do not serve one
        // connection. The new one needs this sink and the application id before traffic resumes.
        if (m_lower && m_lower.get() != lower) m_lower->close(rlb_code::restored);
        m_lower.reset(lower);
        m_from = lower;
        lower->set_sink(this);
        lower->set_opt(21, m_app_uid);
        layer_on_send(rlb_code::restored);
        return;
    }
    if (m_user) {
        auto hold = m_user.hold();
        m_user->on_connect_exx(reason, this, thread, m_peer_ctx.get(), m_uid);
    }
}

void rlb_svr_t::break_link() {
    ref_auto_ptr<ref_count_it> self(self_count());
    if (m_lower) {
        // Only the link ends here. The socket stays registered and keeps its held packets until a
        // new lower socket arrives with the reason restored.
        ref_auto_ptr<async_socket_it> lower = std::move(m_lower);
        lower->close(rlb_code::broken);
    }
    layer_on_send(rlb_code::broken);
}

// ------------------------------------------------------------------ container

uint32_t svr_socket_container_t::shard_of(uint32_t id) {
    const uint32_t b0 = id & 0xFF, b1 = (id >> 8) & 0xFF, b2 = (id >> 16) & 0xFF, b3 = id >> 24;
    // The result is always 0 to 255, matching the 256 shards. For 0x01020304 it is (3 ^ 2 ^ 1) | 4
    // = 4.
    return (b1 ^ b2 ^ b3) | b0;
}

int svr_socket_container_t::add_entry(uint32_t id, async_socket_it* socket) {
    shard_t& shard = m_shards[shard_of(id)];
    // An id in use is refused with 10, and the existing socket stays.
    if (shard.count(id)) return 10;
    shard.emplace(id, ref_auto_ptr<async_socket_it>(socket));
    return 0;
}

int svr_socket_container_t::remove_entry(uint32_t id, ref_auto_ptr<async_socket_it>& gone) {
    shard_t& shard = m_shards[shard_of(id)];
    auto it = shard.find(id);
    if (it == shard.end()) return 5;
    // The reference goes to the caller, so the socket can only be destroyed after its entry is
    // gone and, in the shared container, after the lock is released.
    gone = std::move(it->second);
    shard.erase(it);
    return 0;
}

bool svr_socket_container_t::find_entry(uint32_t id, ref_auto_ptr<async_socket_it>& out) const {
    const shard_t& shard = m_shards[shard_of(id)];
    auto it = shard.find(id);
    if (it == shard.end()) return false;
    out = it->second;
    return true;
}

void svr_socket_container_t::take_all(std::vector<shard_t>& gone) {
    gone.resize(256);
    // Swapping leaves each shard empty and moves the references out without destroying a socket
    // inside the loop.
    for (size_t i = 0; i < 256; ++i) gone[i].swap(m_shards[i]);
}

bool svr_socket_container_t::find_socket(bool multi_thread, uint32_t id, ref_auto_ptr<async_socket_it>& out) {
    // A thread without a container has no channels: nothing is made for a lookup.
    svr_socket_container_t* c = multi_thread ? static_cast<svr_socket_container_t*>(svr_socket_container_mt::shared_instance())
                                             : static_cast<svr_socket_container_t*>(svr_socket_container_st::current());
    return c && c->find(id, out);
}

// ------------------------------------------------------- per-thread container

namespace {
thread_local svr_socket_container_st* t_container = nullptr;
}

svr_socket_container_st* svr_socket_container_st::instance() {
    // Each thread makes its own container on first use, so this one needs no lock.
    if (!t_container) t_container = new svr_socket_container_st();
    return t_container;
}

svr_socket_container_st* svr_socket_container_st::current() { return t_container; }

void svr_socket_container_st::destroy_for_thread() {
    svr_socket_container_st* c = t_container;
    // The pointer is cleared before the sockets are released. If one of their destructors comes
    // back here, it finds no container and cannot delete this one a second time.
    t_container = nullptr;
    if (!c) return;
    c->clear();
    delete c;
}

int svr_socket_container_st::add(uint32_t id, async_socket_it* socket) {
    const int rc = add_entry(id, socket);
    // Each entry added holds one pin, which remove() gives back; a refused id takes none.
    if (rc == 0) pin();
    return rc;
}

int svr_socket_container_st::remove(uint32_t id) {
    ref_auto_ptr<async_socket_it> gone;
    const int rc = remove_entry(id, gone);
    if (rc == 0) unpin();
    return rc;
}

void svr_socket_container_st::clear() {
    // Released after the shards are empty: a socket's destructor may use the container.
    std::vector<shard_t> gone;
    take_all(gone);
}

int svr_container_pin_t::pin() {
    // A pin object holds at most one pin, so a second call returns 10 and changes nothing. The
    // first call creates the thread's container if there is none.
    if (m_container) return 10;
    m_container = svr_socket_container_st::instance();
    m_container->pin();
    return 0;
}

void svr_container_pin_t::unpin() {
    svr_socket_container_st* c = m_container;
    m_container = nullptr;
    if (!c) return;
    c->unpin();
    // The container is destroyed only from the thread it belongs to, since destroy_for_thread()
    // acts on the calling thread's container.
    if (c->is_empty() && c == svr_socket_container_st::current()) svr_socket_container_st::destroy_for_thread();
}

// ------------------------------------------------------- process-wide container

svr_socket_container_mt* svr_socket_container_mt::shared_instance() {
    return lazy_singleton_t<svr_socket_container_mt>::instance();
}

int svr_socket_container_mt::add(uint32_t id, async_socket_it* socket) {
    std::lock_guard<thread_mutex> g(mutex());
    return add_entry(id, socket);
}

int svr_socket_container_mt::remove(uint32_t id) {
    ref_auto_ptr<async_socket_it> gone;  // released after the lock
    std::lock_guard<thread_mutex> g(mutex());
    return remove_entry(id, gone);
}

bool svr_socket_container_mt::find(uint32_t id, ref_auto_ptr<async_socket_it>& out) const {
    std::lock_guard<thread_mutex> g(mutex());
    // The reference is taken under the lock, so another thread's remove() cannot destroy the
    // socket between the lookup and its use.
    return find_entry(id, out);
}

void svr_socket_container_mt::clear() {
    // Released after the lock: a socket's destructor may use the container.
    std::vector<shard_t> gone;
    std::lock_guard<thread_mutex> g(mutex());
    take_all(gone);
}

bool svr_uses_shared_container(async_socket_it* lower) {
    uint8_t shared = 0;
    // A missing socket or one that does not know the option counts as not shared, which leads to
    // the per-thread container.
    if (!lower || lower->get_opt(22, &shared) != 0) return false;
    return shared != 0;
}

}  // namespace kpl
