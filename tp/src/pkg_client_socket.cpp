/*
 * Runs the client end of a packet channel on top of a lower socket. A finished lower connect
 * enters on_connect_ex, which prepares keys and codecs and sends a connect request; the reply
 * passes through handle_response, which decodes and checks it, and on_response, which opens or
 * resumes the channel and tells the sink. Timers resend the request on UDP, limit how long a
 * reconnect may take and watch for silence. In reliable mode a lost lower socket suspends the
 * channel, and a later handshake resumes it under the same channel id and uid; other losses end
 * it. m_status_second is the current state, and m_status_first is read as the one before it.
 */
#include "tp/h/pkg_client_socket.h"

#include <algorithm>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "tp/h/deferred_timer_op.h"
#include "tp/h/rlb_socket.h"

namespace kpl {

namespace {

constexpr uint32_t k_handshake_timer = pkg_timer::handshake;
constexpr uint32_t k_reconnect_timer = pkg_timer::reconnect;
// One-shot timers are armed as repeating ones and cancelled when they fire:
// a timer keeps its owning thread only while it repeats.
constexpr uint32_t k_repeat = 0xFFFFFFFFu;

// Tells on_close which reasons end the channel even in reliable mode. For example, 505 and 1000
// are final, while 506 still leads to a reconnect.
bool final_close_reason(int reason) {
    return reason == 0 || reason == 505 || reason == 513 || reason == 517 || reason == 524 || reason > 999;
}

std::string option_text(const pdu_header_option_t& o) {
    return std::string(reinterpret_cast<const char*>(o.data), o.length);
}

pdu_header_option_t text_option(uint8_t type, const std::string& text) {
    pdu_header_option_t o;
    o.type = type;
    // The length field has 8 bits. Text of 300 bytes is cut to 255; without the limit the length
    // would wrap to 44.
    o.length = static_cast<uint8_t>(std::min<size_t>(text.size(), 255));
    std::memcpy(o.data, text.data(), o.length);
    return o;
}

}  // namespace

pkg_cli_t::pkg_cli_t(uint32_t mode, thread_wrapper_t* thread)
    : pkg_t(mode, false, thread), m_handshake_timer(k_handshake_timer, m_thread),
      m_reconnect_timer(k_reconnect_timer, m_thread) {
    // The uid is made once per object and sent in every request, including those that resume the
    // channel. On UDP, on_response uses it to recognise replies meant for this client.
    create_uuid(&m_uid);
}

pkg_cli_t::~pkg_cli_t() {
    m_handshake_timer.cancel();
    m_reconnect_timer.cancel();
}

// Returns the first m_camo_send bytes of the request text, to go in front of a connect request, or
// null if none are due. The count is cleared afterwards, so a resent request does not carry the
// text again. substr shortens the result if the text has fewer bytes than asked.
msg_db_t* pkg_cli_t::camouflage_text() {
    if (m_camo_send == 0) return nullptr;
    const std::string t = camouflage_request_text().substr(0, m_camo_send);
    msg_db_t* m = msg_db_t::new_instance(static_cast<uint32_t>(t.size()), nullptr, 0, 0);
    if (m) {
        std::memcpy(m->write_pos, t.data(), t.size());
        msg_db_t::commit(m, static_cast<uint32_t>(t.size()));
    }
    m_camo_send = 0;
    return m;
}

void pkg_cli_t::lower_close_release(int reason) {
    if (!m_lower) return;
    // The local reference keeps the socket alive through close, and because the member is moved
    // out first, a nested call finds nothing left to close.
    ref_auto_ptr<async_socket_it> lower = std::move(m_lower);
    lower->close(reason);
}

std::string pkg_cli_t::uid_text() const {
    std::string text;
    return uuid_t::to_string(m_uid, text);
}

std::string pkg_cli_t::app_uid_text() const {
    uuid_t app;
    std::memcpy(&app, m_app_uid, sizeof app);
    std::string text;
    return uuid_t::to_string(app, text);
}

// Builds the data that travels with a connect request, in the order multi header, the sink's own
// data, first data. The caller owns the chain, which is null when nothing applies. Header and
// first data go out only while no channel id is assigned, so a resumed channel does not send them
// twice. They are cloned because each resend collects them again from the context. from_timer
// changes nothing but the log text.
msg_db_t* pkg_cli_t::collect_outband(bool from_timer) {
    msg_db_t* out = nullptr;
    auto add = [&out](msg_db_t* c) {
        if (!c) return;
        if (!out)
            out = c;
        else if (msg_db_t::append(out, c) != 0)
            msg_db_t::release(c);
    };
    socket_ctx_t* ctx = m_local_ctx.get();
    if (m_channel_id == 0 && ctx && ctx->is_multi() && ctx->m_multi_header) add(msg_db_t::clone(ctx->m_multi_header));
    if (m_sink) {
        msg_db_t* extra = nullptr;
        auto hold = m_sink.hold();
        if (m_sink->get_opt(pkg_opt::out_of_band, &extra) == 0) add(extra);
    }
    if (m_channel_id == 0 && ctx && ctx->m_first_data) {
        if (from_timer)
            KPL_LOG_INFO("pkg_cli_t::timer_work should be not reconnect case"
                         << kv("m_channel_id", m_channel_id) << kv("m_app_uid", app_uid_text()) << log_this(this));
        else
            KPL_LOG_INFO("pkg_cli_t::on_connect_ex should be not reconnect case"
                         << kv("m_channel_id", m_channel_id) << kv("m_app_uid", app_uid_text()) << log_this(this));
        add(msg_db_t::clone(ctx->m_first_data));
    }
    return out;
}

void pkg_cli_t::on_connect_ex(int reason, async_socket_it* io, thread_wrapper_t* from_thread, socket_ctx_t* remote) {
    if (reason != 0)
        KPL_LOG_INFO("pkg_cli_t::on_connect_ex reason = " << reason << kv("socket", static_cast<const void*>(io))
                                                          << kv("from_thr", static_cast<const void*>(from_thread))
                                                          << kv("m_status.second", m_status_second)
                                                          << kv("remote_ctx", static_cast<const void*>(remote))
                                                          << kv("m_send_ticks.elapsed()", now() - m_send_ticks)
                                                          << kv("m_uid", uid_text()) << log_this(this));
    else
        KPL_LOG_INFO("pkg_cli_t::on_connect_ex reason = " << reason << kv("socket", static_cast<const void*>(io))
                                                          << kv("from_thr", static_cast<const void*>(from_thread))
                                                          << kv("m_status.second", m_status_second)
                                                          << kv("remote_ctx", static_cast<const void*>(remote))
                                                          << kv("m_uid", uid_text()) << log_this(this));
    // The sink calls below may drop the last outside reference, so this one keeps the object alive
    // until the method returns.
    ref_auto_ptr<ref_count_it> self(self_count());
    if (!m_keepalive_timer.is_armed()) m_keepalive_timer.set(this, m_keepalive_interval, 0xFFFFFFFFu, true);
    m_send_ticks = now();
    // The channel is being resumed. Success falls through to a new handshake. Failure is not
    // reported to the sink yet: the reconnect timer keeps running, and its expiry in timer_work
    // decides the outcome.
    if (m_status_second == pkg_state::suspended) {
        if (reason == 0) {
            m_reconnect_timer.cancel();
        } else {
            if (!m_reconnect_timer.is_armed()) m_reconnect_timer.set(this, reconnect_timeout_ms, k_repeat, true);
            return;
        }
    }
    if (remote) m_peer_ctx.reset(remote);
    if (reason != 0) {
        destroy_keepalive_timer();
        if (m_sink) {
            auto hold = m_sink.hold();
            m_sink->on_connect_ex(reason, this, from_thread, remote);
        }
        // The sink is forgotten before the sockets close, so code that tests m_sink during those
        // closes finds none.
        m_sink.forget();
        // If io is the stored lower socket, the next line closes it; testing for that here avoids
        // closing it twice.
        if (io && io != m_lower.get()) io->close(reason);
        lower_close_release(reason);
        return;
    }
    socket_ctx_t* ctx = nullptr;
    if (!io || io->get_opt(pkg_opt::local_ctx, &ctx) != 0 || !ctx) return;
    // The key pair is generated once and reused by resent and resumed requests. A late reply to an
    // earlier request can therefore still be matched with the private half.
    if ((ctx->m_type & ctx_key_agreement) && !m_dh_ready) {
        if (m_dh.generate(dh_group_768_prime(), dh_group_generator) != 0) {
            KPL_LOG_ERROR("pkg_cli_t::on_connect_ex no key pair, no request" << log_this(this));
            return;
        }
        m_dh_ready = true;
    }
    set_alive_time(ctx->m_alive_time);
    set_camouflage(ctx);
    make_codecs(ctx);
    m_local_ctx.reset(ctx);
    if (m_is_udp) ctx->m_type |= ctx_datagram_peer;
    // On the first connect in reliable mode, an rlb_cli_t is placed between this object and the
    // original sink. The state test and the cast keep a later connect from wrapping the sink a
    // second time.
    if (m_status_first == pkg_state::closed && m_status_second == pkg_state::closed && (m_mode & pkg_mode::rlb) &&
        m_sink && !dynamic_cast<rlb_cli_t*>(m_sink.get())) {
        auto end = make_ref<rlb_cli_t>(m_channel_id, m_uid, m_sink.get(), static_cast<int32_t>(ctx->m_retries),
                                       m_thread);
        m_sink.assign(end.get());
    }
    m_lower.reset(io);
    set_state(pkg_state::handshaking);
    connect_request(collect_outband(false));
    // A datagram may be lost, so on UDP the request is repeated until a reply cancels the timer. A
    // stream socket needs no resend.
    if (m_is_udp) {
        m_handshake_timer.cancel();
        m_handshake_timer.set(this, m_shakehands_interval, k_repeat, true);
    }
}

// Encodes and sends one connect request in the format of the context's version. It takes over
// outband_db: the early exits below release it, and after encode it is not touched here again.
// Each call makes a new digest from the current time, the uid and the mode.
int pkg_cli_t::connect_request(msg_db_t* outband_db) {
    // A new multi channel must carry out-of-band data, since that is where collect_outband puts
    // the multi header. With none, nothing is sent.
    if ((m_mode & pkg_mode::multi) && m_channel_id == 0 && !outband_db) return pkg_rc::refused_digest;
    // The clock value also serves to time the handshake: on_response subtracts the echoed value
    // from its own clock. Sent at 1000 and answered at 1080, the handshake took 80 ms. Unsigned
    // subtraction stays right when the clock wraps.
    const uint32_t rand = now();
    if (outband_db)
        KPL_LOG_INFO("pkg_cli_t::connect_request"
                     << kv("m_status.second", m_status_second) << kv("outband_db", static_cast<const void*>(outband_db))
                     << kv("outband_db->length()", msg_db_t::length(outband_db)) << kv("m_is_udp", m_is_udp ? 1 : 0)
                     << kv("rand", rand) << kv("m_app_uid", app_uid_text()) << kv("m_mode", m_mode)
                     << kv("m_uid", uid_text()) << log_this(this));
    else
        KPL_LOG_INFO("pkg_cli_t::connect_request"
                     << kv("m_status.second", m_status_second) << kv("outband_db", static_cast<const void*>(outband_db))
                     << kv("m_is_udp", m_is_udp ? 1 : 0) << kv("rand", rand) << kv("m_app_uid", app_uid_text())
                     << kv("m_mode", m_mode) << kv("m_uid", uid_text()) << log_this(this));
    if (!m_lower || !m_local_ctx || !m_snd_hdr) {
        msg_db_t::release(outband_db);
        return pkg_rc::no_lower;
    }
    socket_ctx_t* ctx = m_local_ctx.get();
    if (ctx->m_version == 1 || ctx->m_version == 2)
        KPL_LOG_INFO("pkg_cli_t::connect_request" << kv("m_mode", m_mode) << kv("m_channel_id", m_channel_id)
                                                  << kv("m_local_ctx->m_retries", ctx->m_retries)
                                                  << kv("m_local_ctx->m_version", ctx->m_version) << log_this(this));
    else
        KPL_LOG_INFO("pkg_cli_t::connect_request"
                     << kv("m_mode", m_mode) << kv("m_channel_id", m_channel_id)
                     << kv("m_local_ctx->m_retries", ctx->m_retries) << kv("m_local_ctx->m_version", ctx->m_version)
                     << kv("m_local_ctx->m_rlb_rcv_size", ctx->m_rlb_rcv_size)
                     << kv("m_local_ctx->m_rlb_snd_size", ctx->m_rlb_snd_size)
                     << kv("m_local_ctx->m_alive_time", ctx->m_alive_time) << log_this(this));
    m_retries = ctx->m_retries;
    const std::vector<uint8_t> digest = connect_request_digest(rand, m_uid, m_mode);
    std::unique_ptr<pdu_request_t> req;
    bool slot = false;
    tp_pdu_base_t* h = m_snd_hdr.get();
    if (ctx->m_version == 1) {
        req = std::make_unique<pdu_request_t>(h, rand, m_uid, digest.data(), 64, m_channel_id, m_mode, 1);
    } else if (ctx->m_version == 2) {
        req = std::make_unique<pdu_request_V2_t>(h, rand, m_uid, digest.data(), 64, m_channel_id, m_mode,
                                                 ctx->m_retries);
    } else {
        auto r3 = std::make_unique<pdu_request_V3_t>(h, rand, m_uid, digest.data(), 64, m_channel_id, m_mode,
                                                     ctx->m_retries, ctx->m_rlb_rcv_size, ctx->m_rlb_snd_size,
                                                     ctx->m_alive_time);
        // Every bit of ctx_udpv must be set in the type, not just one. The same bit in the reply's
        // padding turns on m_checksum in on_response.
        if (m_is_udp && (ctx->m_type & ctx_udpv) == ctx_udpv && !r3->padding.empty()) r3->padding[0] |= 1;
        if ((ctx->m_type & ctx_key_agreement) && m_dh_ready) {
            h->append_flag(connect_flag_byte(true, ctx->m_opt_flag));
            h->add_option(text_option(0, dh_group_768_prime()));
            h->add_option(text_option(1, dh_group_generator));
            h->add_option(text_option(2, m_dh.public_text()));
            // Has to follow the last add_option, and precede the header length computed further
            // down, because it changes the request body.
            r3->options_to_padding();
        } else if (m_channel_id != 0 && m_is_udp && m_ext_mode && !m_auth_bytes.empty()) {
            // Only space for the authentication data is reserved here. fill_auth_slot works on the
            // encoded PDU, so it can run only after encode, at the marker's offset.
            h->append_flag(0x20);
            pdu_header_option_t o;
            o.type = pdu_auth_option;
            o.length = pdu_auth_slot_size;
            h->add_option(o);
            r3->options_to_padding();
            slot = true;
        } else if (m_channel_id != 0 && !m_ext_mode) {
            // A resumed channel without extensions places no options.
        } else {
            h->append_flag(0x20);
            // Offers a tag on a new UDP channel: one byte followed by the text, in option 7. It is
            // not in force until handle_response sees the server accept it.
            if (m_is_udp && m_channel_id == 0 && !m_offer_tag_text.empty()) {
                h->set_flag(1, 0x04);
                std::string t(1, static_cast<char>(m_offer_tag_byte));
                t += m_offer_tag_text;
                h->add_option(text_option(7, t));
            }
            r3->options_to_padding();
        }
        req = std::move(r3);
    }
    // The length covers the request body plus the out-of-band data and is stored in 16 bits, so
    // the two together must stay within 65535 bytes.
    h->set(pdu_type::connect_request, static_cast<uint16_t>(req->body_size() + msg_db_t::length(outband_db)));
    msg_db_t* pdu = msg_db_t::new_instance(1024, nullptr, 0, 0);
    if (!pdu) {
        msg_db_t::release(outband_db);
        return pkg_rc::missing;
    }
    const int rc = req->encode(pdu, outband_db);
    if (rc != 0) {
        msg_db_t::release(pdu);
        return rc;
    }
    // Done before the camouflage text is put in front, because the marker offset counts from the
    // start of this PDU.
    if (slot) fill_auth_slot(pdu, req->marker_offset());
    if (msg_db_t* camo = camouflage_text()) {
        if (msg_db_t::append(camo, pdu) == 0)
            pdu = camo;
        else
            msg_db_t::release(camo);
    }
    // The request must leave as one datagram, so a chain of blocks is copied into a single one and
    // the chain is released.
    if (m_is_udp && pdu->next) {
        msg_db_t* flat = msg_db_t::compact(pdu);
        msg_db_t::release(pdu);
        pdu = flat;
    }
    async_socket_param_t p;
    p.m_send_len = msg_db_t::length(pdu);
    const int r = m_lower->send_post(pdu, nullptr, &p);
    msg_db_t::release(pdu);
    return r;
}

// Decodes the reply, settles the options the server granted and passes the result on. A reply that
// decodes but fails a check here is not returned as an error: its status goes to on_response,
// which informs the sink.
int pkg_cli_t::handle_response(msg_db_t* pdu) {
    int status = 0;
    socket_ctx_t* ctx = m_local_ctx.get();
    const uint16_t version = ctx ? ctx->m_version : 2;
    std::unique_ptr<pdu_response_t> resp;
    if (version <= 2)
        resp = std::make_unique<pdu_response_t>(m_rcv_hdr.get());
    else
        resp = std::make_unique<pdu_response_V3_t>(m_rcv_hdr.get());
    uint32_t consumed = 0;
    const int drc = resp->decode(pdu, consumed);
    bool checks = drc == 0 && resp->result == 0;
    if (drc == 0 && version > 2) {
        if (resp->version != 3) status = pkg_rc::negotiation;
        auto* r3 = static_cast<pdu_response_V3_t*>(resp.get());
        if ((m_mode & pkg_mode::rlb) && ctx) {
            // A server may grant fewer buffers than asked (its own bound, or
            // a peer that keeps 64): the reliable end then sizes its buffers
            // from the grant. More than asked is refused: the server would
            // send past what this end's receive buffer holds.
            if (r3->get_rlb_rcv_size() > ctx->m_rlb_snd_size || r3->get_rlb_snd_size() > ctx->m_rlb_rcv_size) {
                status = pkg_rc::negotiation;
            } else {
                m_rlb_granted = true;
                // The two sides swap roles: what the server can receive limits what this end
                // sends. If 128 send buffers were asked for and the server grants 64 for
                // receiving, m_rlb_granted_snd becomes 64.
                m_rlb_granted_snd = r3->get_rlb_rcv_size();
                m_rlb_granted_rcv = r3->get_rlb_snd_size();
            }
        }
        if (resp->padding_to_options() != 0) {
            status = pkg_rc::negotiation;
            checks = false;
        }
    }
    if (drc != 0 || resp->result != 0) deferred_timer_op_t::start(this);
    tp_pdu_base_t* h = m_rcv_hdr.get();
    if (checks && version > 2) {
        uint8_t first = 0, second = 0;
        h->get_flag(0, first);
        h->get_flag(1, second);
        // The server asks this side to keep link statistics.
        if (second & 0x02) m_snd_history.active = true;
        // The tag is adopted only if this side offered one, none is in force yet and the server
        // set at least one of the two bits in 0x0C. A repeated reply therefore leaves it
        // unchanged.
        if (m_is_udp && m_tag_text.empty() && (second & 0x0C) && !m_offer_tag_text.empty()) {
            m_tag_byte = m_offer_tag_byte;
            m_tag_text = m_offer_tag_text;
            rebuild_tag_trailer();
        }
        // Both bits are needed: 0x60 turns extensions on, 0x20 alone does not. Once connected the
        // mode is frozen, so a duplicate reply cannot change it.
        if (m_status_second != pkg_state::connected) m_ext_mode = (first & 0x60) == 0x60;
        if (ctx && (ctx->m_type & ctx_key_agreement)) {
            pdu_header_option_t pub;
            // The cipher mode sits in bits 1 to 3. A first byte of 0x6A gives 0x35 after the shift
            // and 5 after the mask. Modes 1 and 5 are accepted; 0 and the others fail the
            // negotiation.
            m_cipher_mode = (first >> 1) & 7;
            std::vector<uint8_t> secret;
            if (m_cipher_mode == 0 || !h->find_option(2, pub) || pub.length == 0 ||
                m_dh.shared_secret(option_text(pub), secret) != 0) {
                status = pkg_rc::negotiation;
            } else if (m_cipher_mode == 1 || m_cipher_mode == 5) {
                // A cipher that has already started is left alone, so a repeated reply does not
                // restart it in the middle of the stream.
                if (!m_cipher.started() && !start_cipher(secret)) status = pkg_rc::negotiation;
            } else {
                status = pkg_rc::negotiation;
            }
        }
    }
    if (m_is_udp) {
        if (drc != 0) return pkg_rc::bad_pdu;
        // Applies once authentication bytes exist, which on_response builds after the first
        // successful connect. The slot's offset is the raw size less what remained at the marker:
        // 200 bytes with 40 remaining gives 160. The size test before it keeps that unsigned
        // subtraction from wrapping.
        if (m_ext_mode && !m_auth_bytes.empty() && resp->result == 0) {
            if (!resp->marker_seen() || m_raw_pdu.size() < resp->marker_remaining() ||
                !verify_auth_slot(m_raw_pdu, static_cast<uint32_t>(m_raw_pdu.size() - resp->marker_remaining())))
                return pkg_rc::bad_pdu;
        }
    } else if (drc != 0) {
        return pkg_rc::negotiation;
    }
    // Bytes behind the decoded reply are split off. From here on_response owns them and releases
    // them or hands them to the sink.
    msg_db_t* rest = msg_db_t::length(pdu) ? msg_db_t::split(pdu, msg_db_t::length(pdu)) : nullptr;
    const int r = on_response(*resp, rest, status);
    return m_is_udp && r == pkg_rc::bad_pdu ? r : 0;
}

int pkg_cli_t::on_response(pdu_response_t& resp, msg_db_t* rest, int status) {
    // Tested before the timers are cancelled, so a datagram carrying another uid does not stop the
    // resending of this client's request.
    if (m_is_udp && (resp.uid.first != m_uid.first || resp.uid.second != m_uid.second)) {
        msg_db_t::release(rest);
        return pkg_rc::bad_pdu;
    }
    ref_auto_ptr<ref_count_it> self(self_count());
    m_warned = false;
    m_handshake_timer.cancel();
    m_reconnect_timer.cancel();
    // Resent requests can produce several replies. Later ones are dropped here, before they could
    // announce the connection to the sink again.
    if (m_status_second == pkg_state::connected) {
        KPL_LOG_INFO("pkg_cli_t::on_response, already got response before" << log_this(this));
        msg_db_t::release(rest);
        return 0;
    }
    if (!m_sink) {
        msg_db_t::release(rest);
        return pkg_rc::unsupported;
    }
    auto hold = m_sink.hold();
    if (resp.result != 0 || status != 0) {
        KPL_LOG_INFO("pkg_cli_t::on_response has been reject with status"
                     << kv("result", resp.result) << kv("status", status)
                     << ", handshake used = " << now() - m_send_ticks << kv("m_status.second", m_status_second)
                     << kv("m_channel_id", m_channel_id) << kv("m_app_uid", app_uid_text()) << log_this(this));
        msg_db_t::release(rest);
        // A refusal while resuming closes a channel the sink already knows, so it arrives as
        // on_close. On a first connect it is reported as a failed connect instead.
        if (m_status_first == pkg_state::suspended) {
            m_sink->on_close(static_cast<int>(resp.result ? resp.result : static_cast<uint32_t>(status)), this);
            return 0;
        }
        // Here the server accepted and this side did not, so the server has to be told to drop the
        // channel. If the server itself refused, no close PDU is needed.
        if (resp.result == 0 && status != 0) send_close_pdu(static_cast<uint32_t>(status));
        // A refusal by the client's own checks is reported with its code, not as 0.
        const int reported = resp.result != 0 ? static_cast<int>(resp.result) : status;
        m_sink->on_connect_exx(reported, nullptr, nullptr, m_peer_ctx.get(), m_uid);
        return 0;
    }
    socket_ctx_t* ctx = m_local_ctx.get();
    if (ctx && ctx->m_version >= 3 && resp.padding_length() > 0) {
        m_checksum = m_is_udp && (resp.padding_data()[0] & 1) != 0;
        // The server's seed rule, also for a resumed channel.
        if (m_checksum && m_checksum_seed == 0) m_checksum_seed = checksum_seed(resp.get_channel_id(), m_uid);
    }
    const uint32_t hs = now() - resp.echo;
    if (m_channel_id != 0) {
        // A resumed channel must come back under the id it had. Another id means the server did
        // not continue this channel, so it is closed.
        if (resp.get_channel_id() != m_channel_id) {
            set_state(pkg_state::closed);
            KPL_LOG_ERROR("pkg_cli_t::on_response,invalid id"
                          << kv("m_channel_id", m_channel_id) << kv("pdu.get_channel_id()", resp.get_channel_id())
                          << kv("db", static_cast<const void*>(rest)) << kv("m_app_uid", app_uid_text())
                          << log_this(this));
            msg_db_t::release(rest);
            m_sink->on_close(pkg_rc::refused_mode, this);
            return 0;
        }
        set_state(pkg_state::connected);
        record_rtt(hs);
        record_handshake_statistics(hs);
        report_rtt();
        KPL_LOG_INFO("pkg_cli_t::on_response,reconnect case, handshake used = "
                     << hs << kv("m_status.second", m_status_second) << kv("m_channel_id", m_channel_id)
                     << kv("m_mode", m_mode) << kv("db", static_cast<const void*>(rest))
                     << kv("m_is_udp", m_is_udp ? 1 : 0) << kv("m_app_uid", app_uid_text()) << log_this(this));
        if (rest && msg_db_t::length(rest) > 0) {
            if (m_sink->on_data_indicate(rest, this, nullptr) == pkg_rc::reliable_refused) return 0;
        } else {
            msg_db_t::release(rest);
        }
        if (m_mode & pkg_mode::rlb) {
            auto* end = dynamic_cast<rlb_t*>(m_sink.get());
            // The reliable end was set up for one extension mode and keeps it for the life of the
            // channel. A resume that negotiated the other mode cannot continue and is closed.
            if (end && end->ext() != m_ext_mode) {
                set_state(pkg_state::closed);
                m_sink->on_close(pkg_rc::refused_mode, this);
                return 0;
            }
        }
        m_sink->on_send(pkg_rc::taken_over, this);
        return 0;
    }
    if (ctx && ctx->m_version > 3 && resp.get_ver() < ctx->m_version) {
        KPL_LOG_INFO("pkg_cli_t::on_response downgrade version case" << kv("m_local_ctx->m_version", ctx->m_version)
                                                                     << kv("pdu.get_ver()", resp.get_ver())
                                                                     << log_this(this));
        // Stored in the context, so later requests from this client already use the lower version.
        ctx->m_version = resp.get_ver();
    }
    m_channel_id = resp.get_channel_id();
    set_state(pkg_state::connected);
    record_rtt(hs);
    record_handshake_statistics(hs);
    KPL_LOG_INFO("pkg_cli_t::on_response, new connection, handshake used = "
                 << hs << kv("m_status.second", m_status_second) << kv("m_channel_id", m_channel_id)
                 << kv("m_mode", m_mode) << kv("db", static_cast<const void*>(rest)) << kv("m_is_udp", m_is_udp ? 1 : 0)
                 << kv("m_app_uid", app_uid_text()) << log_this(this));
    msg_db_t::release(rest);
    report_rtt();
    if (m_mode & pkg_mode::rlb) {
        // The reliable end gets its mode and granted buffer sizes before on_connect_exx, since the
        // sink may start sending from within that call.
        if (auto* end = dynamic_cast<rlb_t*>(m_sink.get())) {
            if (m_ext_mode) end->set_ext(true);
            if (m_rlb_granted) end->bound_buffers(m_rlb_granted_snd, m_rlb_granted_rcv);
        }
    }
    // Needs the channel id assigned above. These bytes make a later resume request carry an
    // authentication slot and make handle_response verify the one in the reply.
    if (m_ext_mode && m_is_udp) build_auth_bytes(auth_input_of(m_sink.get()), m_channel_id, m_uid);
    m_sink->on_connect_exx(0, this, nullptr, m_peer_ctx.get(), m_uid);
    return 0;
}

// Serves all timers of this object. The handshake and reconnect timers return early; the others
// first go through the silence checks, from warning to alive limit to reliable suspend, before
// doing their own work.
void pkg_cli_t::timer_work(timer_it* timer) {
    ref_auto_ptr<ref_count_it> self(self_count());
    const uint32_t id = timer ? timer->timer_id() : 0;
    if (m_authenticating && m_authenticating()) {
        KPL_LOG_INFO("pkg_cli_t::timer_work pending for authentication and skip it"
                     << kv("who_is", static_cast<const void*>(timer)) << kv("m_app_uid", app_uid_text())
                     << log_this(this));
        // The timers were armed as repeating, so a firing skipped here comes round again after the
        // next interval.
        return;
    }
    if (id == k_reconnect_timer) {
        m_reconnect_timer.cancel();
        if (m_stop) m_stop(pkg_rc::transport_lost);
        if (!m_sink) return;
        auto hold = m_sink.hold();
        // The channel ends if nothing arrived for m_alive. Otherwise only this attempt has failed,
        // and the sink gets a transport_lost connect result.
        if (now() - m_last_receive >= m_alive)
            m_sink->on_close(pkg_rc::alive_timeout, this);
        else
            m_sink->on_connect_exx(pkg_rc::transport_lost, this, nullptr, m_peer_ctx.get(), m_uid);
        return;
    }
    if (id == k_handshake_timer) {
        // The wait doubles up to 1000 ms: 300 is followed by 600 and then 1000. The timer is
        // cancelled and set again because its interval changed.
        m_shakehands_interval = std::min<uint32_t>(1000, 2 * m_shakehands_interval);
        KPL_LOG_INFO("pkg_cli_t::timer_work try connect request" << kv("m_shakehands_interval", m_shakehands_interval)
                                                                 << kv("m_app_uid", app_uid_text()) << log_this(this));
        m_handshake_timer.cancel();
        m_handshake_timer.set(this, m_shakehands_interval, k_repeat, true);
        connect_request(collect_outband(true));
        return;
    }
    const uint32_t silent = now() - m_last_receive;
    if (silent >= silence_warning_ms && m_status_second == pkg_state::connected && !m_warned && m_sink) {
        // Warns once per silent spell as far as this method goes; on_response clears the flag when
        // a reply arrives.
        m_warned = true;
        auto hold = m_sink.hold();
        m_sink->on_send(pkg_rc::silence, this);
    }
    if (silent >= m_alive) {
        KPL_LOG_ERROR("pkg_cli_t::timer_work receive nothing in "
                      << silent << "ms, drop the connection" << kv("m_alive", m_alive)
                      << kv("m_status.second", m_status_second) << log_this(this));
        destroy_keepalive_timer();
        m_reconnect_timer.cancel();
        m_handshake_timer.cancel();
        if (m_sink) {
            auto hold = m_sink.hold();
            m_sink->on_close(pkg_rc::alive_timeout, nullptr);
        }
        return;
    }
    const uint32_t st = m_status_second;
    // Only reliable channels suspend, and a handshake counts only when it is not the first one,
    // because a first handshake has no channel to resume.
    if ((m_mode & pkg_mode::rlb) && silent >= m_reliable_alive &&
        (st == pkg_state::blocked || st == pkg_state::connected ||
         (st == pkg_state::handshaking && m_status_first != pkg_state::closed))) {
        KPL_LOG_INFO("pkg_cli_t::timer_work receive nothing in "
                     << silent << "ms, should start reliable case " << kv("m_reliable_alive", m_reliable_alive)
                     << kv("m_status.second", m_status_second) << kv("m_status.first", m_status_first)
                     << log_this(this));
        // The state changes before the lower socket closes, so an on_close arriving from that
        // close no longer sees a handshake in progress.
        set_state(pkg_state::suspended);
        lower_close_release(pkg_rc::transport_lost);
        m_handshake_timer.cancel();
        if (m_sink) {
            auto hold = m_sink.hold();
            m_sink->on_close(pkg_rc::transport_lost, this);
        }
        return;
    }
    if (id == pkg_timer::report) {
        dump(false);
        close_interval(m_snd_history.index + 1);
        return;
    }
    send_keepalive(false);
}

void pkg_cli_t::record_handshake_statistics(uint32_t rtt) {
    if (!m_snd_history.active) return;
    m_snd_history.record_rtt(static_cast<int32_t>(rtt), m_snd_history.index);
    if (!m_report_timer.is_armed()) restart_report_timer();
}

// Handles the loss of the lower socket. A first handshake or a final reason ends the channel
// through base_on_close, a failed resume goes back to waiting, and in reliable mode other losses
// are passed to the sink as transport_lost.
void pkg_cli_t::on_close(int reason, async_socket_it* socket) {
    ref_auto_ptr<ref_count_it> self(self_count());
    m_handshake_timer.cancel();
    if (m_status_second == pkg_state::handshaking) {
        KPL_LOG_INFO("pkg_cli_t::on_close" << kv("reason", reason) << kv("m_status.first", m_status_first)
                                           << kv("m_status.second", m_status_second) << kv("m_uid", uid_text())
                                           << log_this(this));
        if (m_status_first == pkg_state::suspended) {
            set_state(pkg_state::suspended);
            // on_connect_ex reads 0 as success, so a plain close during a resume has to be turned
            // into an error first. The state was set back to suspended, so the call only makes
            // sure the reconnect timer is running.
            on_connect_ex(reason == 0 ? pkg_rc::transport_lost : reason, socket, nullptr, m_peer_ctx.get());
            return;
        }
        base_on_close(reason);
        return;
    }
    if (final_close_reason(reason) || !(m_mode & pkg_mode::rlb)) {
        m_open = nullptr;
        m_stop = nullptr;
        m_authenticating = nullptr;
        base_on_close(reason);
        return;
    }
    KPL_LOG_INFO("pkg_cli_t::on_close and should reconnect, reason = " << reason << kv("m_status.first", m_status_first)
                                                                       << kv("m_status.second", m_status_second)
                                                                       << log_this(this));
    if (!m_sink) {
        KPL_LOG_ERROR("pkg_cli_t::on_close and should reconnect sink is emtpy, reason = " << reason << log_this(this));
        return;
    }
    auto hold = m_sink.hold();
    m_sink->on_close(pkg_rc::transport_lost, this);
}

// Starts a new lower connection for the same channel. It needs m_open, which on_close and close
// clear for good, so after a final end it returns no_lower. The suspended state makes
// on_connect_ex treat the coming result as a resume.
int pkg_cli_t::reconnect() {
    if (!m_open) return pkg_rc::no_lower;
    ref_auto_ptr<ref_count_it> self(self_count());
    if (m_status_second == pkg_state::connected) dump(true);
    set_state(pkg_state::suspended);
    KPL_LOG_INFO("pkg_cli_t::reconnect()" << kv("m_status.first", m_status_first)
                                          << kv("m_status.second", m_status_second) << kv("m_uid", uid_text())
                                          << log_this(this));
    // Cancelled before being set, so each attempt gets the full reconnect_timeout_ms.
    m_reconnect_timer.cancel();
    m_reconnect_timer.set(this, reconnect_timeout_ms, k_repeat, true);
    // Half-received data belongs to the old connection. The new one starts at a PDU boundary, and
    // leftovers would be joined to its first bytes.
    msg_db_t::release_ptr(&m_pending);
    msg_db_t::release_ptr(&m_rcv_buf);
    m_have_header = false;
    if (m_stop) m_stop(pkg_rc::transport_lost);
    lower_close_release(pkg_rc::transport_lost);
    return m_open();
}

int pkg_cli_t::close(int reason) {
    m_handshake_timer.cancel();
    destroy_keepalive_timer();
    // With reason 500 in reliable mode, a running reconnect timer is kept, so its expiry can still
    // reach the sink through timer_work.
    if (reason == 500 && (m_mode & pkg_mode::rlb) && m_reconnect_timer.is_armed()) {
        KPL_LOG_INFO("pkg_cli_t::close keep reconnect timer for retry" << kv("m_app_uid", app_uid_text())
                                                                       << log_this(this));
    } else {
        m_reconnect_timer.cancel();
    }
    // The connector stops after the base close: a dual tunnel that is its
    // own connector still carries the close PDU the base sends.
    stopper_fn stop = std::move(m_stop);
    // Cleared before the base close, so a call that comes in during it finds no connector to open
    // or stop.
    m_open = nullptr;
    m_stop = nullptr;
    m_authenticating = nullptr;
    const int rv = pkg_t::close(reason);
    if (stop) stop(reason);
    return rv;
}

}  // namespace kpl
