/*
 * Runs one connection as a PDU layer between an upper sink and a lower socket. Outgoing payloads
 * pass through send_post, which seals or shares them, adds a header and hands them by way of
 * finish_and_offer to offer; bytes the lower socket refuses wait in m_pending and must drain
 * before newer PDUs go out. Incoming bytes gather in m_rcv_buf, where on_data_indicate cuts them
 * into PDUs and dispatch picks a handler by type and by m_status_second. Keep-alives share this
 * path and carry round-trip, loss and interval figures. make_codecs has to run before traffic
 * flows, since both directions need the header codecs it creates.
 */
#include "tp/h/pkg_socket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/log_control.h"
#include "common/platform/util/h/msg_db.h"
#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/text_stream.h"
#include "common/platform/util/h/thread_wrapper.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/deferred_timer_op.h"
#include "tp/h/socket_options.h"
#include "tp/h/tp_util.h"

namespace kpl {

namespace {

constexpr uint32_t k_block = 1024;

msg_db_t* new_block(uint32_t size = k_block) { return msg_db_t::new_instance(size, nullptr, 0, 0); }

// Copies a chain into one contiguous buffer, stopping at limit bytes. With blocks of 12 and 30
// bytes and a limit of 20, the second block contributes 8. A null chain gives an empty vector,
// which handle_data relies on for empty payloads.
std::vector<uint8_t> flatten(const msg_db_t* chain, uint32_t limit = 0xFFFFFFFFu) {
    std::vector<uint8_t> out;
    for (const msg_db_t* n = chain; n && out.size() < limit; n = n->next) {
        const uint32_t k = std::min<uint32_t>(n->readable(), limit - static_cast<uint32_t>(out.size()));
        out.insert(out.end(), n->read_pos, n->read_pos + k);
    }
    return out;
}

// Copies n bytes into a fresh block that the caller owns. The size is raised to at least 1 so that
// an empty input still yields a real, empty block; null therefore means that the allocation
// failed.
msg_db_t* chain_from(const uint8_t* p, uint32_t n) {
    msg_db_t* m = new_block(std::max<uint32_t>(n, 1));
    if (!m) return nullptr;
    if (n) std::memcpy(m->write_pos, p, n);
    msg_db_t::commit(m, n);
    return m;
}

// Hashes a followed by b as one message. The digest depends on that order, so the filling and the
// verifying side must both pass the authentication bytes first.
void sha512_over(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint8_t out[64]) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    unsigned int n = 0;
    EVP_DigestInit_ex(c, EVP_sha512(), nullptr);
    EVP_DigestUpdate(c, a.data(), a.size());
    EVP_DigestUpdate(c, b.data(), b.size());
    EVP_DigestFinal_ex(c, out, &n);
    EVP_MD_CTX_free(c);
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened to uint32_t before the shift, because a promoted int would overflow for a
// first byte of 0x80 or more. The bytes 00 00 01 02 give 258.
uint32_t get_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t index_diff(uint32_t x, uint32_t y) { return link_history_t::index_diff(x, y); }

// Adds an option to an extension block and marks the block as carrying options.
void add_ext_option(tp_pdu_extension_t* e, uint32_t type, const uint8_t* data, uint32_t length) {
    uint8_t first = 0;
    // If a first flag byte exists, the options bit is merged into it so that flags set earlier
    // survive; otherwise a first flag byte is appended. Calling this for several options in a row
    // thus leaves a single flag byte.
    if (e->get_flag(0, first) == 0)
        e->set_flag(0, static_cast<uint8_t>(first | tp_pdu_extension_t::flag_options));
    else
        e->append_flag(tp_pdu_extension_t::flag_options);
    e->add_option(type, data, length);
}

}  // namespace

uint32_t pkg_t::now() { return current_ticks(); }

// ------------------------------------------------------------------ statistics

bool pkg_t::read_index_pair(const tp_pdu_extension_t* e, uint32_t& w, uint32_t& peer) {
    // The option holds two big-endian words, as send_keepalive writes them: bytes 0 to 3 are w and
    // bytes 4 to 7 are peer. A missing extension, a missing option or fewer than 8 bytes returns
    // false and leaves both outputs untouched.
    const tp_pdu_extension_t::option_t* o = e ? e->find_option(pkg_ext_opt::index_pair) : nullptr;
    if (!o || o->data.size() < 8) return false;
    w = get_be32(o->data.data());
    peer = get_be32(o->data.data() + 4);
    return true;
}

// Encodes the send history into a scratch block and attaches its bytes as an option. The report is
// optional: if the block cannot be had or the encoding fails, the extension stays as it was and
// the PDU still goes out.
void pkg_t::add_loss_report(tp_pdu_extension_t* e) {
    msg_db_t* block = new_block(pkg_ext_opt::loss_report_block);
    if (!block) return;
    if (m_snd_history.encode(block) == 0) {
        const std::vector<uint8_t> bytes = flatten(block);
        add_ext_option(e, pkg_ext_opt::loss_report, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    msg_db_t::release(block);
}

void pkg_t::close_interval(uint32_t w) {
    if ((m_status_second != pkg_state::blocked && m_status_second != pkg_state::connected) || !m_snd_history.active)
        return;
    const uint32_t old = m_snd_history.index;
    // The index is taken over even when no interval ends. Moving from 7 to 8 records the figures
    // below, while a repeated 7 or an older 5 sets the index and leaves the counters running.
    m_snd_history.index = w;
    if (old >= w) return;
    // The round trip and the sequence figures are stored before the restart, because restart
    // begins a new count and the finished interval's values would be lost.
    m_snd_history.record_rtt(static_cast<int32_t>(m_rtt.last), w);
    m_snd_history.record(m_seq_stat.out_of_order, m_seq_stat.max_gap, static_cast<uint8_t>(m_seq_stat.loss_percent()));
    m_snd_history.close_counters();
    m_seq_stat.restart();
}

// Formats the histories as one comma-separated text line. Without force it returns an empty string
// until the history is due or its window is full, so callers can invoke it on every interval. The
// peer index comes from the receive history when that is active, and from the send history
// otherwise.
std::string pkg_t::dump(bool force) {
    if (!m_snd_history.active) return {};
    const uint32_t ref = m_rcv_history.active ? m_rcv_history.peer_index : m_snd_history.peer_index;
    if (!force && !m_snd_history.due(ref) && !m_snd_history.window_full()) return {};
    std::vector<char> buffer(5120);
    text_stream_t s(buffer.data(), static_cast<uint32_t>(buffer.size()));
    uuid_t app;
    std::memcpy(&app, m_app_uid, sizeof app);
    std::string app_text, uid_text;
    s << uuid_t::to_string(app, app_text).c_str() << ",PKG-DUMP," << m_dump_id << "," << static_cast<uint32_t>(m_dump_flag)
      << "," << uuid_t::to_string(m_uid, uid_text).c_str() << "," << m_channel_id << ",";
    if (m_rcv_history.active)
        m_snd_history.dump_text_with_peer(m_rcv_history, s);
    else
        m_snd_history.dump_text(s);
    s << ",";
    std::string text(s.view());
    // The record is written on a server that has been given a non-zero dump id; in other cases the
    // caller just gets the text.
    if (m_is_server && m_dump_id != 0) write_monitor_record(text.c_str(), uuid_t{});
    return text;
}

pkg_t::pkg_t(uint32_t mode, bool is_server, thread_wrapper_t* thread)
    : m_thread(thread ? thread : thread_wrapper_t::current()),
      m_is_server(is_server),
      m_mode(mode),
      m_session_info(session_info()),
      m_keepalive_timer(pkg_timer::keepalive, m_thread),
      m_report_timer(pkg_timer::report, m_thread) {
    m_last_send = m_last_receive = now();
    // This also arms the keep-alive timer, so a new object ticks from construction on. It reads
    // m_is_server and m_mode, which the initializer list has set by then.
    set_alive_time(default_alive_ms);
}

pkg_t::~pkg_t() {
    // Both timers were armed with this object as their target, so they are cancelled before the
    // buffers go away.
    m_keepalive_timer.cancel();
    m_report_timer.cancel();
    msg_db_t::release_ptr(&m_rcv_buf);
    msg_db_t::release_ptr(&m_pending);
}

void* pkg_t::query(uint64_t iid) {
    if (iid == iid_identity) return static_cast<async_socket_it*>(this);
    if (iid == iid_ref_count) return self_count();
    return nullptr;
}

void pkg_t::set_sink(async_socket_sink_it* sink) {
    if (!sink) {
        m_sink.forget();
        // A socket without a sink has nobody to report to, so detaching the sink also ends the
        // keep-alive timer.
        destroy_keepalive_timer();
        return;
    }
    m_sink.assign(sink);
}

// Chooses the header format by transport. A stream has no message boundaries, so its header
// carries a length; a datagram ends where the PDU data ends. A null context counts as a datagram
// link.
void pkg_t::make_codecs(socket_ctx_t* ctx) {
    const bool stream = ctx && ctx->is_stream();
    if (stream) {
        m_rcv_hdr = std::make_unique<pdu_with_length_t>();
        m_snd_hdr = std::make_unique<pdu_with_length_t>();
    } else {
        m_rcv_hdr = std::make_unique<tp_pdu_base_t>();
        m_snd_hdr = std::make_unique<tp_pdu_base_t>();
    }
    // A header decoded by the previous codec must not be paired with a body read by the new one.
    m_have_header = false;
    m_is_udp = !stream;
    // The histories print loss figures only for a datagram link.
    m_snd_history.datagram = m_rcv_history.datagram = m_is_udp;
}

void pkg_t::set_camouflage(socket_ctx_t* ctx) {
    if (ctx && (ctx->m_type & ctx_fhttp) == ctx_fhttp) {
        // The two roles mirror each other: what a client sends (96) is what a server skips, and
        // what a server sends (92) is what a client skips. Changing one number needs the same
        // change on the other side.
        m_camo_skip = m_is_server ? 96 : 92;
        m_camo_send = m_is_server ? 92 : 96;
    }
}

// ------------------------------------------------------------------ timing

int pkg_t::set_alive_time(uint32_t a) {
    // Accepts 10 seconds to 1 hour in milliseconds; other values change nothing.
    if (a < 10000 || a > 3600000) return pkg_rc::unsupported;
    // A server waits twice as long as a client given the same setting, so the client has time to
    // speak first.
    m_alive = m_is_server ? 2 * a : a;
    m_retries = 4;
    uint32_t c = m_alive;
    if (m_mode & pkg_mode::rlb) {
        // Multiplying by 0xAAAAAAAB and keeping the high word is a division by 1.5 without a
        // divide. For a server with a = 30000, m_alive is 60000, c becomes 40000 here and 20000
        // after the halving below, and the keep-alive interval ends up as 5000.
        if (m_is_server) c = static_cast<uint32_t>((uint64_t{c} * 0xAAAAAAABull) >> 32);
        c = std::max<uint32_t>(c / 2, 15000);
    }
    m_reliable_alive = c;
    m_keepalive_interval = std::clamp<uint32_t>(c / 4, 3000, 10000);
    m_twice_interval = 2 * m_keepalive_interval;
    m_keepalive_timer.cancel();
    m_keepalive_timer.set(this, m_keepalive_interval, 0xFFFFFFFFu, true);
    // The active flag is saved and put back around configure, so that a changed alive time neither
    // starts nor stops the send history.
    const bool was_active = m_snd_history.active;
    m_snd_history.configure(m_keepalive_interval, m_is_udp);
    m_rcv_history.configure(m_keepalive_interval, m_is_udp);
    m_snd_history.active = was_active;
    return 0;
}

void pkg_t::restart_report_timer() {
    m_report_timer.cancel();
    m_report_timer.set(this, m_keepalive_interval, 0xFFFFFFFFu, true);
}

void pkg_t::restart_keepalive_timer(uint32_t interval) {
    // Intervals of 640 ms or more are rounded up to a multiple of 640, so 3000 becomes 3200.
    // Shorter ones are used as given.
    if (interval >= 640) interval = (interval + 639) / 640 * 640;
    m_keepalive_timer.cancel();
    m_keepalive_timer.set(this, interval, 0xFFFFFFFFu, true);
}

void pkg_t::record_rtt(uint32_t rtt) {
    m_rtt.last = rtt;
    if (m_rtt_measured) {
        m_rtt.minimum = std::min(m_rtt.minimum, rtt);
        m_rtt.second_minimum = std::min(m_rtt.second_minimum, rtt);
        // Weighs the new sample by one quarter and the old average by three. After a first sample
        // of 100, a sample of 60 gives (60 + 300) >> 2 = 90, while the minimum drops to 60 at
        // once.
        m_rtt.smoothed = (rtt + 3 * m_rtt.smoothed) >> 2;
    } else {
        // The first sample seeds all the figures, since averaging or comparing with unmeasured
        // values would distort them.
        m_rtt.minimum = m_rtt.second_minimum = m_rtt.smoothed = rtt;
        m_rtt_measured = true;
    }
}

void pkg_t::report_rtt() {
    if (!m_sink) return;
    // The hold keeps the sink alive during the callback even if the callback detaches it. The sink
    // gets a copy of the record, so it cannot alter the running figures.
    auto hold = m_sink.hold();
    pkg_rtt_t copy = m_rtt;
    m_sink->set_opt(pkg_opt::rtt_record, &copy);
}

// ------------------------------------------------------------------ options

int pkg_t::set_opt(int id, void* value) {
    switch (id) {
    case pkg_opt::lower:
        m_lower.reset(static_cast<async_socket_it*>(value));
        return 0;
    case pkg_opt::alive_time: {
        if (!value) return pkg_rc::missing;
        // Values below 10 seconds are raised rather than refused. The activity clocks restart too,
        // so that silence gathered under the old setting is not measured against the new one.
        const uint32_t a = std::max<uint32_t>(*static_cast<uint32_t*>(value), 10000);
        set_alive_time(a);
        m_last_send = m_last_receive = now();
        return 0;
    }
    case 8:
    case 9:
    case 14:
    case 16:
    case pkg_opt::stats_enable:
        return 0;
    case pkg_opt::retries: {
        if (!value) return pkg_rc::missing;
        // More retries mean shorter intervals within the same alive time: with m_reliable_alive at
        // 30000 and 6 retries the interval is 5000. The clamp keeps it between 3 and 10 seconds,
        // and fewer than 4 retries count as 4.
        m_retries = std::max<uint32_t>(*static_cast<uint32_t*>(value), 4);
        m_keepalive_interval = std::clamp<uint32_t>(m_reliable_alive / m_retries, 3000, 10000);
        m_twice_interval = 2 * m_keepalive_interval;
        restart_keepalive_timer(m_keepalive_interval);
        m_last_send = m_last_receive = now();
        return 0;
    }
    case pkg_opt::app_uid:
        if (!value) return pkg_rc::missing;
        std::memcpy(m_app_uid, value, 16);
        return 0;
    case pkg_opt::restart_keepalive:
        restart_keepalive_timer(m_keepalive_interval);
        return 0;
    case pkg_opt::dump_id:
        if (!value) return pkg_rc::missing;
        // The value is a packed 5-byte record: four bytes of id in host order, then one flag byte.
        // It is copied because the pointer need not be aligned.
        std::memcpy(&m_dump_id, value, 4);
        m_dump_flag = static_cast<const uint8_t*>(value)[4];
        return 0;
    default:
        return m_lower ? m_lower->set_opt(id, value) : pkg_rc::no_lower;
    }
}

int pkg_t::get_opt(int id, void* out) {
    switch (id) {
    case pkg_opt::min_rtt:
        if (!out) return pkg_rc::missing;
        *static_cast<uint32_t*>(out) = m_rtt.minimum;
        return 0;
    case pkg_opt::channel_id:
        if (!out) return pkg_rc::missing;
        *static_cast<uint32_t*>(out) = m_channel_id;
        return 0;
    case pkg_opt::is_udp:
        if (!out) return pkg_rc::missing;
        *static_cast<uint8_t*>(out) = m_is_udp ? 1 : 0;
        return 0;
    case pkg_opt::connection_uid:
        if (!out) return pkg_rc::missing;
        std::memcpy(out, &m_uid, 16);
        return 0;
    case 13:
    case 15:
        return pkg_rc::unsupported;
    case 38:
    case 39:
        return 0;
    case pkg_opt::metrics_enabled:
        // Zero is written first as the default, then the lower socket may overwrite it. Its result
        // is ignored, so the query succeeds even without a lower socket.
        if (out) *static_cast<uint8_t*>(out) = 0;
        if (m_lower) m_lower->get_opt(id, out);
        return 0;
    default:
        return m_lower ? m_lower->get_opt(id, out) : pkg_rc::no_lower;
    }
}

int pkg_t::on_monitor(const char* text, uint32_t length) {
    if (!m_sink) return 0;
    auto hold = m_sink.hold();
    return m_sink->on_monitor(text, length);
}

void pkg_t::on_error(int sys_err, int user_err, async_socket_it* socket) {
    if (!m_sink) return;
    KPL_LOG_INFO("pkg_t::on_error has error to notify" << kv("sys_err", sys_err) << kv("user_err", user_err)
                                                       << kv("socket", static_cast<const void*>(socket))
                                                       << log_this(this));
    auto hold = m_sink.hold();
    // The sink is given this object instead of the socket that failed, because this is the socket
    // the upper layer holds.
    m_sink->on_error(sys_err, user_err, this);
}

// ------------------------------------------------------------------ sending

bool pkg_t::flush_pending() {
    if (!m_pending) return true;
    if (!m_lower) return false;
    async_socket_param_t p;
    p.m_send_len = msg_db_t::length(m_pending);
    const int r = m_lower->send_post(m_pending, nullptr, &p);
    if (r == pkg_rc::would_block) {
        msg_db_t::skip(m_pending, p.m_send_len);
        msg_db_t::drop_empty(&m_pending);
        return m_pending == nullptr;
    }
    msg_db_t::release_ptr(&m_pending);
    return true;
}

// Takes ownership of pdu on every path, so callers must not touch it afterwards. A result of
// would_block does not mean the PDU was lost: its unsent tail has been moved to m_pending, and
// sending it again would duplicate it.
int pkg_t::offer(msg_db_t* pdu) {
    if (!pdu) return pkg_rc::missing;
    if (!m_lower) {
        msg_db_t::release(pdu);
        return pkg_rc::no_lower;
    }
    if (m_is_udp && pdu->next) {
        // One datagram per PDU: the transport sends each gathered batch alone.
        msg_db_t* flat = msg_db_t::compact(pdu);
        msg_db_t::release(pdu);
        pdu = flat;
        if (!pdu) return pkg_rc::missing;
    }
    async_socket_param_t p;
    p.m_send_len = msg_db_t::length(pdu);
    const int r = m_lower->send_post(pdu, nullptr, &p);
    if (r == pkg_rc::would_block) {
        msg_db_t::skip(pdu, p.m_send_len);
        msg_db_t::drop_empty(&pdu);
        if (pdu) {
            msg_db_t* rest = msg_db_t::clone(pdu);
            msg_db_t::release(pdu);
            // New leftovers go behind older ones, which keeps the byte order on the wire.
            if (m_pending) {
                if (msg_db_t::append(m_pending, rest) != 0) msg_db_t::release(rest);
            } else {
                m_pending = rest;
            }
        }
        return pkg_rc::would_block;
    }
    msg_db_t::release(pdu);
    return r;
}

int pkg_t::finish_and_offer(msg_db_t* pdu, uint32_t slot_offset, bool with_slot) {
    // The digest goes in before the checksum prefix is built, because the prefix is computed over
    // the PDU and would no longer match if the slot changed later. The offset also counts from the
    // PDU start, without the prefix.
    if (with_slot && !m_auth_bytes.empty()) fill_auth_slot(pdu, slot_offset);
    if (m_checksum) {
        msg_db_t* prefix = new_block(8);
        if (prefix && write_checksum_prefix(prefix, m_checksum_seed, pdu) == 0 && msg_db_t::append(prefix, pdu) == 0) {
            pdu = prefix;
        } else {
            msg_db_t::release(prefix);
        }
    }
    return offer(pdu);
}

// Sends up to m_send_len bytes of chain as one data PDU; a length of 0 means the whole chain. The
// caller keeps its chain, and a given callback is released on each way out. Success means the PDU
// was sent or queued, and m_send_len then tells how many of the caller's bytes were taken.
int pkg_t::send_post(msg_db_t* chain, postpone_it* callback, async_socket_param_t* param) {
    async_socket_param_t local;
    if (!param) {
        local.m_send_len = msg_db_t::length(chain);
        param = &local;
    }
    // A blocked socket fails this test as well, so nothing new is accepted until on_send or a
    // successful keep-alive brings it back to connected.
    if (m_status_second != pkg_state::connected) {
        param->m_send_len = 0;
        if (callback) callback->release();
        return pkg_rc::not_connected;
    }
    if (!chain) {
        param->m_send_len = 0;
        if (callback) callback->release();
        return pkg_rc::missing;
    }
    uint32_t len = std::min(param->m_send_len ? param->m_send_len : msg_db_t::length(chain), msg_db_t::length(chain));
    // The payload: the caller's bytes shared, or sealed.
    msg_db_t* payload = nullptr;
    if (m_cipher.started()) {
        std::vector<uint8_t> plain = flatten(chain, len), sealed;
        if (m_cipher_mode != 5 || m_cipher.seal(plain.data(), static_cast<uint32_t>(plain.size()), sealed) != 0) {
            param->m_send_len = 0;
            if (callback) callback->release();
            return pkg_rc::not_connected;
        }
        payload = chain_from(sealed.data(), static_cast<uint32_t>(sealed.size()));
    } else if (len > 0) {
        payload = msg_db_t::duplicate(chain);
        const uint32_t extra = msg_db_t::length(payload) - len;
        if (extra > 0) {
            // Cut the tail the caller did not offer.
            msg_db_t* head = msg_db_t::split(payload, len);
            msg_db_t::release(payload);
            payload = head;
        }
    }
    const uint32_t data_len = msg_db_t::length(payload);
    if (data_len == 0) {
        msg_db_t::release(payload);
        param->m_send_len = 0;
        if (callback) callback->release();
        return pkg_rc::missing;
    }
    touch_send();
    if (callback) {
        callback->invoke(chain);
        callback->release();
    }
    // Older bytes have to leave first. On a stream the new PDU would otherwise land in the middle
    // of one that is half sent.
    if (m_pending && !flush_pending()) {
        msg_db_t::release(payload);
        set_state(pkg_state::blocked);
        param->m_send_len = 0;
        return pkg_rc::would_block;
    }
    const bool trailer = m_ext_mode && m_is_udp && !m_tag_trailer.empty();
    uint32_t body = data_len;
    pdu_data_header_t dh(m_snd_hdr.get());
    if (m_ext_mode) {
        dh.extension().clear();
        if (m_is_udp && data_len + dh.extension().encoded_size() == 892) {
            // No data PDU of that size leaves this socket.
            dh.extension().enable_padding();
            dh.extension().set_padding(1, nullptr);
        }
        // Computed after the padding step, since one padding byte changes the encoded size. The
        // header is written before the payload is appended, so this sum must already count the
        // trailer that is appended last.
        body = data_len + dh.extension().encoded_size() + 6 + (trailer ? static_cast<uint32_t>(m_tag_trailer.size()) : 0);
    }
    if (body > max_data_body && !m_is_udp) {
        msg_db_t::release(payload);
        param->m_send_len = 0;
        return pkg_rc::unsupported;
    }
    msg_db_t* pdu = new_block();
    if (!pdu) {
        msg_db_t::release(payload);
        param->m_send_len = 0;
        return pkg_rc::missing;
    }
    m_snd_hdr->set(pdu_type::data, static_cast<uint16_t>(body));
    // In extension mode each data PDU takes the next sequence number, from which the receiver
    // derives its loss and order figures.
    int rc = m_ext_mode ? dh.encode(pdu, m_data_seq++, m_channel_id) : m_snd_hdr->encode(pdu);
    if (rc != 0 || msg_db_t::append(pdu, payload) != 0) {
        msg_db_t::release(pdu);
        msg_db_t::release(payload);
        param->m_send_len = 0;
        return pkg_rc::missing;
    }
    if (trailer) {
        msg_db_t* t = chain_from(m_tag_trailer.data(), static_cast<uint32_t>(m_tag_trailer.size()));
        if (t && msg_db_t::append(pdu, t) != 0) msg_db_t::release(t);
    }
    // Data PDUs carry no authentication slot, so no offset is needed; control PDUs are the ones
    // that get a digest.
    rc = finish_and_offer(pdu, 0, false);
    // The unsent tail is already held in m_pending, so the call still reports success. Returning
    // an error here would make the caller send the same data twice.
    if (rc == pkg_rc::would_block) set_state(pkg_state::blocked);
    // Counts the caller's plain bytes, not the sealed length, which can differ.
    param->m_send_len = len;
    ++m_snd_history.sent_total;
    return 0;
}

int pkg_t::send_close_pdu(uint32_t reason) {
    if (!m_lower || !m_snd_hdr) return pkg_rc::no_lower;
    // A close must not overtake queued data, so it is not sent while older bytes are still stuck.
    if (!flush_pending()) return pkg_rc::would_block;
    pdu_close_t plain(m_snd_hdr.get());
    pdu_close_ext_t ext(m_snd_hdr.get(), m_channel_id);
    pdu_close_t& c = m_ext_mode ? static_cast<pdu_close_t&>(ext) : plain;
    const bool slot = m_ext_mode && m_is_udp && !m_auth_bytes.empty();
    if (m_ext_mode) {
        if (!m_tag_text.empty()) {
            c.extension()->enable_padding();
            std::vector<uint8_t> t(1, m_tag_byte);
            t.insert(t.end(), m_tag_text.begin(), m_tag_text.end());
            c.extension()->set_padding(static_cast<uint32_t>(t.size()), t.data());
        }
        if (slot) {
            // The slot is reserved as zeros because the digest covers the whole PDU including the
            // slot. The receiver zeroes the same bytes before it computes its own digest.
            uint8_t zero[pdu_auth_slot_size] = {};
            add_ext_option(c.extension(), pdu_auth_option, zero, pdu_auth_slot_size);
        }
    }
    msg_db_t* pdu = new_block();
    if (!pdu) return pkg_rc::missing;
    m_snd_hdr->set(pdu_type::close, static_cast<uint16_t>(c.body_length()));
    if (m_snd_hdr->encode(pdu) != 0 || c.encode(pdu, reason) != 0) {
        msg_db_t::release(pdu);
        return pkg_rc::missing;
    }
    const uint32_t at = c.extension() ? c.extension()->marker_offset : 0;
    return finish_and_offer(pdu, at, slot);
}

// Sends a keep-alive while connected or blocked. It doubles as a probe for a blocked socket: when
// the lower socket takes the PDU, on_send is called to resume sending and to tell the sink.
void pkg_t::send_keepalive(bool with_report) {
    if ((m_status_second != pkg_state::blocked && m_status_second != pkg_state::connected) || !m_lower || !m_snd_hdr)
        return;
    // The send clock moves even if the flush below fails, so the attempt itself counts as
    // activity.
    touch_send();
    if (!flush_pending()) return;
    ensure_auth_bytes();
    pdu_keepalive_t plain(m_snd_hdr.get(), false);
    pdu_keepalive_ext_t ext(m_snd_hdr.get());
    pdu_keepalive_t& k = m_ext_mode ? static_cast<pdu_keepalive_t&>(ext) : plain;
    const bool slot = m_ext_mode && m_is_udp && !m_auth_bytes.empty();
    if (m_ext_mode) {
        if (with_report) {
            // The flag goes in before the first option, so that add_ext_option merges its own bit
            // into the same byte.
            k.extension()->append_flag(1);
            uint8_t pair[8];
            put_be32(pair, m_snd_history.index);
            put_be32(pair + 4, m_rcv_history.peer_index);
            add_ext_option(k.extension(), pkg_ext_opt::index_pair, pair, sizeof pair);
        }
        // A client adds its loss report once its own index and the peer's are more than 3 apart.
        // Otherwise the report travels with the answers in handle_keepalive.
        if (!m_is_server && m_snd_history.active && index_diff(m_snd_history.index, m_snd_history.peer_index) > 3)
            add_loss_report(k.extension());
        if (!m_tag_text.empty()) {
            k.extension()->enable_padding();
            std::vector<uint8_t> t(1, m_tag_byte);
            t.insert(t.end(), m_tag_text.begin(), m_tag_text.end());
            k.extension()->set_padding(static_cast<uint32_t>(t.size()), t.data());
        }
        if (slot) {
            uint8_t zero[pdu_auth_slot_size] = {};
            add_ext_option(k.extension(), pdu_auth_option, zero, pdu_auth_slot_size);
        }
    }
    msg_db_t* pdu = new_block();
    if (!pdu) return;
    if (k.encode(pdu, now(), ++m_keepalive_seq, m_channel_id) != 0) {
        msg_db_t::release(pdu);
        return;
    }
    const bool was_blocked = m_status_second == pkg_state::blocked;
    const int r = finish_and_offer(pdu, m_ext_mode ? k.extension()->marker_offset : 0, slot);
    if (r == 0 && was_blocked) on_send(0, m_lower.get());
}

// ------------------------------------------------------------------ authentication slot

void pkg_t::ensure_auth_bytes() {
    // A server builds its authentication bytes when it first needs them.
    if (m_is_server && m_ext_mode && m_is_udp && m_auth_bytes.empty() &&
        (m_status_second == pkg_state::connected || m_status_second == pkg_state::blocked))
        build_auth_bytes(auth_input_of(m_sink.get()), m_channel_id, m_uid);
}

socket_blob_t pkg_t::auth_input_of(async_socket_sink_it* owner) {
    socket_blob_t input;
    if (owner && owner->get_opt(pkg_opt::auth_input, &input) != 0) input = socket_blob_t{};
    return input;
}

// Builds the text that is hashed ahead of each signed PDU: the channel as 8 hex digits, the
// connection id, then the input in uppercase hex. Channel 0x1A2B starts it with 00001A2B, and an
// input byte 0x3F adds 3F. Both ends must produce identical text. Empty input leaves the bytes
// empty, which turns signing off.
void pkg_t::build_auth_bytes(const socket_blob_t& input, uint32_t channel, const uuid_t& uid) {
    m_auth_bytes.clear();
    if (input.length == 0 || !input.bytes) return;
    char head[9];
    std::snprintf(head, sizeof head, "%08X", channel);
    std::string text(head);
    std::string id;
    text += uuid_t::to_string(uid, id);
    static const char* hex = "0123456789ABCDEF";
    for (uint16_t i = 0; i < input.length; ++i) {
        text += hex[input.bytes[i] >> 4];
        text += hex[input.bytes[i] & 15];
    }
    m_auth_bytes.assign(text.begin(), text.end());
}

// Hashes the authentication bytes and the complete PDU, then overwrites the slot with the digest.
// The slot must still hold zeros at this point, and offset counts from the first header byte. A
// slot that would reach past the end returns false and leaves the PDU unchanged.
bool pkg_t::fill_auth_slot(msg_db_t* pdu, uint32_t offset) const {
    std::vector<uint8_t> bytes = flatten(pdu);
    if (offset + pdu_auth_slot_size > bytes.size()) return false;
    uint8_t digest[64];
    sha512_over(m_auth_bytes, bytes, digest);
    return msg_db_t::poke(pdu, digest, pdu_auth_slot_size, offset) == 0;
}

// Takes the bytes by value because it clears the slot in its copy to rebuild what the sender
// hashed. The comparison runs in constant time, so its duration does not show how many bytes
// matched.
bool pkg_t::verify_auth_slot(std::vector<uint8_t> bytes, uint32_t offset) const {
    if (m_auth_bytes.empty() || offset + pdu_auth_slot_size > bytes.size()) return false;
    uint8_t got[64];
    std::memcpy(got, bytes.data() + offset, 64);
    std::memset(bytes.data() + offset, 0, 64);
    uint8_t want[64];
    sha512_over(m_auth_bytes, bytes, want);
    return CRYPTO_memcmp(got, want, 64) == 0;
}

// The trailer is the tag byte followed by the tag text, or nothing when the text is empty. It must
// be rebuilt after either changes, because send_post appends it and handle_data strips it by its
// length.
void pkg_t::rebuild_tag_trailer() {
    m_tag_trailer.clear();
    if (m_tag_text.empty()) return;
    m_tag_trailer.push_back(m_tag_byte);
    m_tag_trailer.insert(m_tag_trailer.end(), m_tag_text.begin(), m_tag_text.end());
}

// Derives a key for this connection from the secret, the connection id and the session info. Each
// role starts the cipher with its own direction, so both ends must agree on who is the server. The
// local key copy is wiped once the cipher has been started.
bool pkg_t::start_cipher(const std::vector<uint8_t>& secret) {
    uint8_t key[32];
    if (derive_session_key(secret, m_uid, m_session_info, key) != 0) return false;
    m_cipher.start(key, m_is_server ? session_cipher_t::server_direction : session_cipher_t::client_direction);
    OPENSSL_cleanse(key, sizeof key);
    return true;
}

// ------------------------------------------------------------------ receiving

bool pkg_t::leftover(const msg_db_t* pdu) const { return m_is_udp && msg_db_t::length(pdu) > 0; }

int pkg_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t* ctx) {
    if (!chain) return pkg_rc::missing;
    if (m_camo_skip > 0) {
        const uint32_t n = msg_db_t::length(chain);
        // The prefix may arrive in pieces. With 92 bytes to skip and a first chunk of 50, the
        // chunk is dropped and 42 remain; a following chunk of 60 then keeps its last 18 bytes.
        if (n <= m_camo_skip) {
            m_camo_skip -= n;
            msg_db_t::release(chain);
            return 0;
        }
        msg_db_t::skip(chain, m_camo_skip);
        m_camo_skip = 0;
    }
    msg_db_t::drop_empty(&m_rcv_buf);
    m_last_receive = now();
    if (!m_sink) {
        msg_db_t::release(chain);
        return 0;
    }
    // Callbacks further down may drop the last outside reference, so the object holds one to
    // itself until this call returns.
    ref_auto_ptr<ref_count_it> self(self_count());
    if (m_rcv_buf) {
        if (msg_db_t::append(m_rcv_buf, chain) != 0) msg_db_t::release(chain);
    } else {
        m_rcv_buf = chain;
    }
    if (m_checksum && m_is_udp) {
        uint8_t first = 0;
        const uint32_t have = msg_db_t::length(m_rcv_buf);
        if (msg_db_t::peek(m_rcv_buf, &first, 1, 0) != 0) return 0;
        // Connect PDUs travel without a checksum prefix, and so does a 5-byte close whose last
        // four bytes are 00 00 01 FD. Everything else must start with a valid prefix.
        bool bare = first == pdu_type::connect_request || first == pdu_type::connect_response;
        if (first == pdu_type::close && have == 5) {
            uint8_t r[4];
            if (msg_db_t::peek(m_rcv_buf, r, 4, 1) == 0 && r[0] == 0 && r[1] == 0 && r[2] == 0x01 && r[3] == 0xFD)
                bare = true;
        }
        if (!bare) {
            // The checksum covers at most 16 bytes after the 4-byte prefix word: a 10-byte
            // datagram is checked over 6 bytes, a long one over its first 16.
            std::vector<uint8_t> head = flatten(m_rcv_buf, 20);
            bool ok = head.size() > 4;
            if (ok) {
                // The flag bits of the first byte: bit 3 (a filler follows)
                // is the sender's to set, the other three must be clear.
                const uint32_t got = get_be32(head.data());
                const uint32_t want =
                    checksum_prefix(m_checksum_seed, head.data() + 4, static_cast<uint32_t>(head.size() - 4)) |
                    (got & 0x08000000u);
                uint32_t consumed = 0;
                ok = want == got && read_checksum_prefix(m_rcv_buf, consumed) == 0;
            }
            if (!ok) {
                // A mismatch drops the datagram and counts it, and the link stays up.
                ++m_bad_pdus;
                msg_db_t::release_ptr(&m_rcv_buf);
                return 0;
            }
        }
    }
    int result = 0;
    // Cuts complete PDUs off the buffer until it runs dry. On a stream a decoded header is
    // remembered in m_have_header, so a body that arrives later continues here without reading the
    // header twice.
    while (m_rcv_buf && msg_db_t::length(m_rcv_buf) > 0 && m_rcv_hdr) {
        // The raw datagram, for authentication slots.
        std::vector<uint8_t> raw;
        if (!m_have_header) {
            const uint32_t have = msg_db_t::length(m_rcv_buf);
            if (!m_rcv_hdr->has_header(have)) break;
            // Copied before decode consumes the header, because an authentication digest covers
            // the header bytes too.
            if (m_is_udp) raw = flatten(m_rcv_buf);
            if (m_rcv_hdr->decode(m_rcv_buf) != 0) {
                result = pkg_rc::bad_pdu;
                break;
            }
            m_hdr_type = m_rcv_hdr->get_type();
            m_hdr_body = m_rcv_hdr->body_length(m_rcv_buf);
            m_have_header = true;
        }
        if (!m_rcv_hdr->has_body(msg_db_t::length(m_rcv_buf))) break;
        // A PDU without a body gets an empty block, so that handlers have a chain to read from.
        msg_db_t* pdu = m_hdr_body ? msg_db_t::split(m_rcv_buf, m_hdr_body) : new_block(1);
        msg_db_t::drop_empty(&m_rcv_buf);
        m_have_header = false;
        m_raw_pdu = std::move(raw);
        result = dispatch(m_hdr_type, pdu, ctx);
        msg_db_t::release(pdu);
        // handle_close has already emptied the buffer, dropped the lower socket and told the sink,
        // so nothing here may go on.
        if (result == pkg_rc::peer_closed) return 0;
        if (result != 0) break;
        // Some handlers close the socket and still return 0, which makes this check necessary to
        // stop the loop.
        if (m_status_second == pkg_state::closed) break;
    }
    switch (result) {
    case 0:
        return 0;
    case pkg_rc::unparsable:
        close_unparsable();
        return 0;
    case pkg_rc::negotiation:
        send_close_pdu(pkg_rc::negotiation);
        close_unparsable();
        return 0;
    case pkg_rc::bad_pdu:
        // Datagrams are independent, so one bad PDU costs just its own datagram. On a stream the
        // start of the next PDU can no longer be found, and the connection has to end.
        if (m_is_udp) {
            msg_db_t::release_ptr(&m_rcv_buf);
            ++m_bad_pdus;
            m_have_header = false;
            return 0;
        }
        if (m_mode & pkg_mode::rlb) {
            msg_db_t::release_ptr(&m_rcv_buf);
            send_close_pdu(pkg_rc::transport_lost);
            if (m_lower) m_lower->close(pkg_rc::transport_lost);
            set_state(pkg_state::closed);
            if (m_sink) {
                auto hold = m_sink.hold();
                // In this mode the loss is reported through on_send, and the sink stays attached
                // so that the upper layer can react to it.
                m_sink->on_send(pkg_rc::transport_lost, this);
            }
            return 0;
        }
        close_unparsable();
        return 0;
    default:
        return result;
    }
}

void pkg_t::close_unparsable() {
    ref_auto_ptr<ref_count_it> self(self_count());
    msg_db_t::release_ptr(&m_rcv_buf);
    m_have_header = false;
    if (m_lower) {
        m_lower->close(pkg_rc::unparsable);
        deferred_timer_op_t::start(m_lower.get());
    }
    // The state changes before the callback, so a sink that calls back into this object finds it
    // closed.
    set_state(pkg_state::closed);
    if (m_sink) {
        auto hold = m_sink.hold();
        m_sink->on_close(pkg_rc::unparsable, this);
    }
}

// Decides by PDU type and state. A return of 0 means handled or deliberately ignored, while
// bad_pdu lets on_data_indicate choose between dropping a datagram and ending a stream. Connect
// PDUs are accepted in one role each: requests by a server, responses by a client.
int pkg_t::dispatch(uint8_t type, msg_db_t* pdu, socket_ctx_t* ctx) {
    const uint32_t st = m_status_second;
    switch (type) {
    case pdu_type::connect_request:
        if (!m_is_server) return pkg_rc::bad_pdu;
        return handle_request(pdu);
    case pdu_type::connect_response:
        if (m_is_server) return pkg_rc::bad_pdu;
        return handle_response(pdu);
    case pdu_type::keepalive:
    case pdu_type::keepalive_response:
        if (st == pkg_state::closed) return pkg_rc::bad_pdu;
        if (st == pkg_state::handshaking) {
            if (type == pdu_type::keepalive_response) return handle_keepalive(pdu, true);
            if (!m_is_udp || !m_is_server) return pkg_rc::bad_pdu;
            return handle_unknown_channel(type, pdu);
        }
        return handle_keepalive(pdu, type == pdu_type::keepalive_response);
    case pdu_type::data:
        if (st == pkg_state::blocked || st == pkg_state::connected) return handle_data(pdu, ctx);
        if (st == pkg_state::handshaking && m_is_udp) {
            // Datagrams can arrive out of order, so data may overtake the connect response. The
            // client ignores it without counting it as bad.
            if (!m_is_server) return 0;
            return handle_unknown_channel(type, pdu);
        }
        return pkg_rc::bad_pdu;
    case pdu_type::no_operation:
        return st == pkg_state::closed ? pkg_rc::bad_pdu : 0;
    case pdu_type::close:
        return handle_close(pdu);
    default:
        return pkg_rc::bad_pdu;
    }
}

int pkg_t::handle_request(msg_db_t* pdu) {
    uint16_t version = 0;
    // The version is peeked first because it selects which request layout decodes the body. A
    // version without a decoder is dropped on a datagram link and answered with a negotiation
    // close on a stream.
    peek_body_u16(pdu, version);
    std::unique_ptr<pdu_request_t> req = make_request_for_decoding(m_rcv_hdr.get(), version);
    if (!req) return m_is_udp ? pkg_rc::bad_pdu : pkg_rc::negotiation;
    uint32_t consumed = 0;
    if (req->decode(pdu, consumed) != 0) return m_is_udp ? pkg_rc::bad_pdu : pkg_rc::negotiation;
    // Bytes behind the request are split off and handed to on_request, which must release them.
    // The raw copy stays owned here and is released after the call.
    msg_db_t* rest = msg_db_t::length(pdu) ? msg_db_t::split(pdu, msg_db_t::length(pdu)) : nullptr;
    msg_db_t* copy = m_is_udp && !m_raw_pdu.empty() ? chain_from(m_raw_pdu.data(), static_cast<uint32_t>(m_raw_pdu.size())) : nullptr;
    const int r = on_request(*req, rest, copy);
    msg_db_t::release(copy);
    if (m_is_udp && r == pkg_rc::bad_pdu) return r;
    return 0;
}

int pkg_t::handle_response(msg_db_t* pdu) {
    // The client's checks live in pkg_cli_t::on_response_pdu.
    (void)pdu;
    return pkg_rc::bad_pdu;
}

int pkg_t::handle_keepalive(msg_db_t* pdu, bool response) {
    std::unique_ptr<pdu_keepalive_t> k;
    if (response)
        k = std::make_unique<pdu_keepalive_resp_t>(m_rcv_hdr.get(), m_ext_mode);
    else
        k = std::make_unique<pdu_keepalive_t>(m_rcv_hdr.get(), m_ext_mode);
    if (k->decode(pdu) != 0) return pkg_rc::bad_pdu;
    if (leftover(pdu)) return pkg_rc::bad_pdu;
    if (m_ext_mode && m_is_udp && !m_auth_bytes.empty()) {
        tp_pdu_extension_t* e = k->extension();
        // marker_remaining counts the bytes from the slot to the end of the datagram, so the slot
        // offset is the difference: 200 raw bytes with 64 remaining put it at 136. The size check
        // comes first to keep that subtraction from wrapping.
        if (!e || !e->marker_seen || m_raw_pdu.size() < e->marker_remaining) return pkg_rc::bad_pdu;
        if (!verify_auth_slot(m_raw_pdu,
                              static_cast<uint32_t>(m_raw_pdu.size()) - e->marker_remaining))
            return pkg_rc::bad_pdu;
    }
    if ((m_mode & pkg_mode::rlb) && (m_channel_id == 0 || k->channel_id == 0)) return 0;
    // A different channel id moves the socket to closed. The return of 0 then ends the receive
    // loop through its state check.
    if (k->channel_id != m_channel_id) {
        set_state(pkg_state::closed);
        return 0;
    }
    if (!response) {
        touch_send();
        // A flushed pending chain does not stop the interval from closing.
        const bool drained = flush_pending();
        bool with_report = false;
        uint32_t w = 0, peer = 0;
        // A client follows the interval index the server sends: it stores the peer index, closes
        // the running interval and restarts its report timer, so that the next tick is measured
        // from this exchange.
        if (!m_is_server && m_ext_mode && m_snd_history.active && read_index_pair(k->extension(), w, peer)) {
            m_snd_history.peer_index = peer;
            close_interval(w);
            dump(false);
            restart_report_timer();
            with_report = true;
        }
        // The figures above are updated even when older bytes are stuck, but the answer waits its
        // turn and is given up for this keep-alive.
        if (!drained) return 0;
        ensure_auth_bytes();
        pdu_keepalive_resp_t plain(m_snd_hdr.get(), *k, false);
        pdu_keepalive_resp_ext_t ext(m_snd_hdr.get(), *k);
        pdu_keepalive_resp_t& a = m_ext_mode ? static_cast<pdu_keepalive_resp_t&>(ext) : plain;
        const bool slot = m_ext_mode && m_is_udp && !m_auth_bytes.empty();
        if (m_ext_mode) {
            if (with_report) add_loss_report(a.extension());
            if (!m_tag_text.empty()) {
                a.extension()->enable_padding();
                a.extension()->set_padding(static_cast<uint32_t>(m_tag_trailer.size()), m_tag_trailer.data());
            }
            if (slot) {
                uint8_t zero[pdu_auth_slot_size] = {};
                add_ext_option(a.extension(), pdu_auth_option, zero, pdu_auth_slot_size);
            }
        }
        msg_db_t* out = new_block();
        if (!out) return 0;
        if (a.encode_answer(out, m_channel_id) != 0) {
            msg_db_t::release(out);
            return 0;
        }
        const bool was_blocked = m_status_second == pkg_state::blocked;
        const int r = finish_and_offer(out, m_ext_mode ? a.extension()->marker_offset : 0, slot);
        if (r == 0 && was_blocked) on_send(0, m_lower.get());
        return 0;
    }
    const uint32_t t = now();
    // The signed difference copes with a tick counter that wraps: a timestamp of 0xFFFFFFF6 and a
    // current tick of 5 give 15 ms. Zero or negative results yield no sample.
    if (static_cast<int32_t>(t - k->timestamp) <= 0) return 0;
    record_rtt(t - k->timestamp);
    report_rtt();
    return 0;
}

int pkg_t::handle_data(msg_db_t* pdu, socket_ctx_t* ctx) {
    uint32_t payload_len = msg_db_t::length(pdu);
    if (m_ext_mode) {
        pdu_data_header_t dh(m_rcv_hdr.get());
        if (dh.decode(pdu) != 0) return pkg_rc::bad_pdu;
        // The sequence number is counted before the payload is checked, so a PDU rejected further
        // down still counts as arrived.
        m_seq_stat.add(dh.sequence);
        payload_len = msg_db_t::length(pdu);
        if (!m_tag_trailer.empty() && m_is_udp) {
            const uint32_t tl = static_cast<uint32_t>(m_tag_trailer.size());
            if (payload_len < tl) return pkg_rc::bad_pdu;
            // The trailer is not payload: with 100 bytes left and a 9-byte trailer, 91 go on to
            // the sink.
            payload_len -= tl;
        }
    }
    msg_db_t* payload = payload_len ? msg_db_t::split(pdu, payload_len) : nullptr;
    if (m_ext_mode && !m_tag_trailer.empty() && m_is_udp) {
        if (msg_db_t::length(pdu) != m_tag_trailer.size()) {
            msg_db_t::release(payload);
            return pkg_rc::bad_pdu;
        }
        msg_db_t::skip(pdu, static_cast<uint32_t>(m_tag_trailer.size()));
    }
    if (m_cipher.started()) {
        std::vector<uint8_t> sealed = flatten(payload), plain;
        msg_db_t::release(payload);
        payload = nullptr;
        if (m_cipher_mode != 5 || m_cipher.open(sealed.data(), static_cast<uint32_t>(sealed.size()), plain) != 0)
            return pkg_rc::bad_pdu;
        payload = chain_from(plain.data(), static_cast<uint32_t>(plain.size()));
    }
    // Empty data still reaches the sink, as an empty block.
    if (!payload) payload = new_block(1);
    ++m_snd_history.received_total;
    if (!m_sink) {
        msg_db_t::release(payload);
        return 0;
    }
    auto hold = m_sink.hold();
    const int r = m_sink->on_data_indicate(payload, this, ctx);
    // Only stop is passed on to the caller. Other sink results become 0, so that a sink error is
    // not mistaken for a malformed PDU.
    return r == pkg_rc::stop ? pkg_rc::stop : 0;
}

int pkg_t::handle_close(msg_db_t* pdu) {
    pdu_close_t plain(m_rcv_hdr.get());
    pdu_close_ext_t ext(m_rcv_hdr.get(), 0);
    pdu_close_t& c = m_ext_mode ? static_cast<pdu_close_t&>(ext) : plain;
    // A datagram link with authentication bytes takes a close only with an
    // authentication slot that verifies, as it takes keep-alives.
    const bool signed_link = m_ext_mode && m_is_udp && !m_auth_bytes.empty();
    if (c.decode(pdu) != 0) {
        // A bare close (reason only) also ends an extension-mode link, unless
        // the link's control PDUs are signed: a bare close carries no slot.
        if (!m_ext_mode || signed_link) return pkg_rc::bad_pdu;
        if (c.reason == 0) return pkg_rc::bad_pdu;
    } else if (leftover(pdu)) {
        return pkg_rc::bad_pdu;
    } else if (signed_link) {
        const tp_pdu_extension_t* e = c.extension();
        if (!e || !e->marker_seen || m_raw_pdu.size() < e->marker_remaining ||
            !verify_auth_slot(m_raw_pdu, static_cast<uint32_t>(m_raw_pdu.size()) - e->marker_remaining))
            return pkg_rc::bad_pdu;
    }
    ref_auto_ptr<ref_count_it> self(self_count());
    msg_db_t::release_ptr(&m_rcv_buf);
    if (m_lower) {
        ref_auto_ptr<async_socket_it> lower = m_lower;
        defer_socket_release(lower.get(), nullptr, nullptr, false);
        lower->close(static_cast<int>(c.reason));
        // Cleared before on_close, so that base_on_close finds no lower socket and does not close
        // it a second time.
        m_lower.reset();
    }
    on_close(static_cast<int>(c.reason), nullptr);
    return pkg_rc::peer_closed;
}

// ------------------------------------------------------------------ events from below

void pkg_t::on_send(int reason, async_socket_it*) {
    if (m_status_second == pkg_state::handshaking) return;
    // Back to connected before the sink is told, because send_post refuses data in the blocked
    // state and the sink may send from within its callback.
    if (m_status_second == pkg_state::blocked) set_state(pkg_state::connected);
    if (m_pending) flush_pending();
    if (!m_sink) return;
    auto hold = m_sink.hold();
    m_sink->on_send(reason, this);
}

void pkg_t::base_on_close(int reason) {
    ref_auto_ptr<ref_count_it> self(self_count());
    // Has to be worked out before set_state changes the states it reads.
    const bool failed_handshake =
        m_status_second == pkg_state::handshaking && m_status_first == pkg_state::closed;
    set_state(pkg_state::closed);
    if (!failed_handshake) destroy_keepalive_timer();
    if (m_lower) {
        // The lower socket moves to a local first, so a nested call during close does not find it
        // in m_lower again.
        ref_auto_ptr<async_socket_it> lower = std::move(m_lower);
        lower->close(reason);
    }
    if (!m_sink) return;
    auto hold = m_sink.hold();
    async_socket_sink_it* s = m_sink.get();
    // A client whose handshake failed has not yet had its connect result, so it gets the failure
    // as that result instead of a close for a connection it never had.
    if (failed_handshake && !m_is_server)
        s->on_connect_exx(reason, this, nullptr, m_peer_ctx.get(), m_uid);
    else
        s->on_close(reason, this);
}

void pkg_t::on_close(int reason, async_socket_it*) { base_on_close(reason); }

// Closes from the upper side. A connected peer is told with a close PDU first, while the lower
// socket is still there to carry it. Queued and half-received bytes are then discarded, and
// calling it on a closed socket just repeats the cleanup.
int pkg_t::close(int reason) {
    ref_auto_ptr<ref_count_it> self(self_count());
    if (m_status_second == pkg_state::connected) send_close_pdu(static_cast<uint32_t>(reason));
    if (m_status_second != pkg_state::closed && m_lower) {
        set_state(pkg_state::closed);
        m_lower->close(reason);
    } else if (m_status_second != pkg_state::closed) {
        set_state(pkg_state::closed);
    }
    msg_db_t::release_ptr(&m_rcv_buf);
    msg_db_t::release_ptr(&m_pending);
    m_have_header = false;
    // After a lost transport the sink and the keep-alive timer stay in place. With any other
    // reason the sink is forgotten, so it gets no further callbacks.
    if (reason != pkg_rc::transport_lost) {
        m_sink.forget();
        destroy_keepalive_timer();
    }
    m_lower.reset();
    return 0;
}

int pkg_t::on_request(pdu_request_t&, msg_db_t* rest, msg_db_t*) {
    // The base version takes no requests but still owns rest, so it releases it. An override takes
    // over the same duty.
    msg_db_t::release(rest);
    return pkg_rc::unsupported;
}

int pkg_t::on_response(pdu_response_t&, msg_db_t* rest, int) {
    msg_db_t::release(rest);
    return pkg_rc::unsupported;
}

}  // namespace kpl
