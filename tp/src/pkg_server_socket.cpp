/*
 * Runs the server end of a packet connection: it checks a client's connect request, negotiates
 * channel, version, buffer sizes, options and cipher, answers, and hands the connection to a sink.
 * The checks in on_request share one refusal code, w, and a nonzero value still goes out in the
 * response before the socket closes. In RLB mode a reliable endpoint is put between this socket
 * and the sink, and a later request naming its channel can take that endpoint over on a new
 * socket. Losing the lower socket can therefore suspend an RLB connection where other modes close.
 */
#include "tp/h/pkg_server_socket.h"

#include <algorithm>
#include <cstring>

#include "common/platform/util/h/log.h"
#include "common/platform/util/h/msg_db.h"
#include "tp/h/deferred_timer_op.h"
#include "tp/h/multi_socket.h"
#include "tp/h/pkg_channel_slots.h"
#include "tp/h/rlb_socket.h"
#include "tp/h/tp_util.h"

namespace kpl {

namespace {

// Copies the text into a fresh block and commits the bytes so that they count as content. Returns
// null when allocation fails; otherwise the caller has to release the block or pass it on.
msg_db_t* text_chain(const std::string& t) {
    msg_db_t* m = msg_db_t::new_instance(static_cast<uint32_t>(t.size()), nullptr, 0, 0);
    if (!m) return nullptr;
    std::memcpy(m->write_pos, t.data(), t.size());
    msg_db_t::commit(m, static_cast<uint32_t>(t.size()));
    return m;
}

std::string option_text(const pdu_header_option_t& o) {
    return std::string(reinterpret_cast<const char*>(o.data), o.length);
}

}  // namespace

// Null slots select the shared instance; a caller that passes its own keeps its channel numbers in
// a separate allocator.
pkg_svr_t::pkg_svr_t(uint32_t mode, thread_wrapper_t* thread, channel_slots_t* slots)
    : pkg_t(mode, true, thread), m_slots(slots ? slots : channel_slots_t::instance()) {}

pkg_svr_t::~pkg_svr_t() = default;

// Yields the first m_camo_send characters once: the count is zeroed here, so a later response on
// the same socket goes out without the prefix. Null means nothing to put in front, or a failed
// allocation.
msg_db_t* pkg_svr_t::camouflage_text() {
    if (m_camo_send == 0) return nullptr;
    msg_db_t* m = text_chain(camouflage_response_text().substr(0, m_camo_send));
    m_camo_send = 0;
    return m;
}

// Only prepares the handshake. The sink is not told here; that waits until on_request has accepted
// a request.
void pkg_svr_t::on_connect_ex(int reason, async_socket_it* io, thread_wrapper_t*, socket_ctx_t* peer) {
    if (!io) return;
    set_state(pkg_state::handshaking);
    socket_ctx_t* ctx = nullptr;
    io->get_opt(pkg_opt::local_ctx, &ctx);
    make_codecs(ctx);
    m_local_ctx.reset(ctx);
    if (reason == 0) set_camouflage(ctx);
    socket_ctx_t* remote = nullptr;
    // The peer context of the lower socket wins; the one passed in is the fallback.
    if (io->get_opt(pkg_opt::peer_ctx, &remote) == 0 && remote)
        m_peer_ctx.reset(remote);
    else if (peer)
        m_peer_ctx.reset(peer);
    m_lower.reset(io);
    // The receive clock starts here, so timer_work measures silence from the connect on, even if
    // the client never sends a byte.
    m_last_receive = m_last_send = now();
}

// Applies the version 3 parts of a request. A refusal goes into w with a return of 0, so the
// client still gets an answer; bad_pdu is returned only when the authentication slot fails and
// makes on_request drop the request unanswered.
int pkg_svr_t::negotiate_v3(pdu_request_V3_t& req, async_socket_it* found, uint32_t& w) {
    socket_ctx_t* peer = m_peer_ctx.get();
    if (peer) {
        // The client's send buffer is this end's receive buffer and the other
        // way round; a client asking for more than this end allows gets the
        // bound (its listener's sizes), which the response tells it.
        const socket_ctx_t* own = m_local_ctx.get();
        const uint16_t rcv_bound =
            std::min(own ? own->m_rlb_rcv_size : socket_ctx_t::rlb_size_bound, socket_ctx_t::rlb_size_bound);
        const uint16_t snd_bound =
            std::min(own ? own->m_rlb_snd_size : socket_ctx_t::rlb_size_bound, socket_ctx_t::rlb_size_bound);
        // With both bounds at 256, a client that wants to send with 1024 gets 256 as the receive
        // size here, and one that wants 64 keeps 64.
        peer->m_rlb_rcv_size = std::min(req.get_rlb_snd_size(), rcv_bound);
        peer->m_rlb_snd_size = std::min(req.get_rlb_rcv_size(), snd_bound);
        peer->m_alive_time = req.get_alive_time();
    }
    // The options arrive inside the padding and are unpacked first, because the find_option calls
    // below depend on it.
    if (req.padding_to_options() != 0) {
        w = pkg_rc::refused_digest;
        return 0;
    }
    tp_pdu_base_t* h = m_rcv_hdr.get();
    auto* channel = dynamic_cast<rlb_svr_t*>(found);
    // The tag is settled once per socket. An endpoint that already has one wins over the request,
    // so a reconnection keeps the tag of its channel.
    if (m_is_udp && m_tag_text.empty()) {
        pdu_header_option_t tag;
        uint8_t second = 0;
        if (channel && !channel->tag_text().empty()) {
            m_tag_byte = channel->tag_byte();
            m_tag_text = channel->tag_text();
        } else if (h->get_flag(1, second) && (second & 0x04) && h->find_option(7, tag) && tag.length >= 1 &&
                   tag.length <= 201) {
            // The option is one tag byte followed by the text: a length of 201 gives 200
            // characters, a length of 1 an empty text.
            m_tag_byte = tag.data[0];
            m_tag_text.assign(reinterpret_cast<const char*>(tag.data + 1), tag.length - 1u);
        }
        rebuild_tag_trailer();
    }
    uint8_t f = 0;
    h->get_flag(0, f);
    // Extended mode is settled before the connection stands; a request repeated on a connected
    // socket leaves it as it is.
    if (m_status_second != pkg_state::connected) {
        m_snd_history.active = false;
        // Bit 0x20 asks for extended mode. With an existing endpoint its setting decides and a
        // request that differs is refused; without one the client's wish is taken.
        if (f & 0x20) {
            if (channel) {
                m_ext_mode = channel->ext();
                if (!m_ext_mode) w = pkg_rc::refused_digest;
                if (m_is_udp) {
                    // The bytes depend on the endpoint's input, the channel and the uid. They are
                    // kept, so a repeated request is checked against the same ones.
                    if (m_auth_bytes.empty()) {
                        socket_blob_t in;
                        if (found->get_opt(pkg_opt::auth_input, &in) != 0) in = socket_blob_t{};
                        build_auth_bytes(in, req.channel_id, req.uid);
                    }
                    // The remaining count runs from the slot to the end of the datagram, so 300
                    // bytes with 40 remaining put the slot at 260. The size test comes first
                    // because the unsigned subtraction would wrap otherwise.
                    if (!m_auth_bytes.empty() &&
                        (!req.marker_seen() || m_raw_pdu.size() < req.marker_remaining() ||
                         !verify_auth_slot(m_raw_pdu, static_cast<uint32_t>(m_raw_pdu.size() - req.marker_remaining()))))
                        return pkg_rc::bad_pdu;
                }
            } else {
                m_ext_mode = true;
            }
        } else {
            if (channel) {
                m_ext_mode = channel->ext();
                if (m_ext_mode) w = pkg_rc::refused_digest;
            } else {
                m_ext_mode = false;
            }
        }
    }
    // Bits 1 to 3 hold the requested cipher number, and zero asks for none. Numbers 1 to 4 select
    // mode 1, 5 to 7 select mode 5: f = 0x06 gives number 3 and so mode 1. A request already
    // refused starts no cipher.
    if (w == 0 && (f & 0x0E)) {
        m_cipher_mode = ((f >> 1) & 7) < 5 ? 1 : 5;
        pdu_header_option_t p, g, pub;
        // Options 0, 1 and 2 carry the prime, the generator and the client's public value as text;
        // the exchange needs all three.
        if (!h->find_option(0, p) || !h->find_option(1, g) || !h->find_option(2, pub) || p.length == 0 ||
            g.length == 0 || pub.length == 0) {
            w = pkg_rc::refused_digest;
            return 0;
        }
        dh_key_pair_t kp;
        std::vector<uint8_t> secret;
        // generate turns down an unfit group and shared_secret an out-of-range public value; both
        // end in the same refusal.
        if (kp.generate(option_text(p), option_text(g)) != 0 || kp.shared_secret(option_text(pub), secret) != 0) {
            w = pkg_rc::refused_digest;
            return 0;
        }
        // Kept for respond, which returns it as option 2 so that the client can compute the same
        // secret.
        m_server_public = kp.public_text();
        if (!start_cipher(secret)) w = pkg_rc::refused_digest;
    }
    return 0;
}

// Builds and sends the response for acceptance and refusal alike, with w as the result in it. It
// reads the cipher, tag, mode and sizes that negotiate_v3 left in members, so it has to run after
// that.
int pkg_svr_t::respond(pdu_request_t& req, uint32_t version, uint32_t w, async_socket_it* found, bool reconnect) {
    std::unique_ptr<pdu_response_t> resp;
    const bool slot = reconnect && m_ext_mode && m_is_udp && !m_auth_bytes.empty();
    if (version > 2) {
        socket_ctx_t* peer = m_peer_ctx.get();
        // Without a peer context no sizes were negotiated, and 64 is reported for both.
        auto r3 = std::make_unique<pdu_response_V3_t>(m_snd_hdr.get(), req.timestamp, req.uid, m_channel_id,
                                                      static_cast<uint16_t>(version),
                                                      peer ? peer->m_rlb_rcv_size : 64,
                                                      peer ? peer->m_rlb_snd_size : 64);
        r3->set_padding(req.padding_data(), req.padding_length());
        // The lowest bit of the first padding byte switches checksums over UDP: 0x03 turns them
        // on, 0x02 off. The seed is made only while it is zero, so a repeated request keeps it.
        if (m_is_udp && req.padding_length() > 0) {
            m_checksum = (req.padding_data()[0] & 1) != 0;
            if (m_checksum && m_checksum_seed == 0) m_checksum_seed = checksum_seed(m_channel_id, m_uid);
        }
        tp_pdu_base_t* h = m_snd_hdr.get();
        if (m_cipher.started()) {
            // Mode 1 with extended mode gives (1 << 1) | 0x60 = 0x62; mode 5 without it gives
            // 0x0A.
            const uint8_t flag = static_cast<uint8_t>(((m_cipher_mode & 0x3F) << 1) | (m_ext_mode ? 0x60 : 0));
            if (flag) h->append_flag(flag);
            pdu_header_option_t o;
            o.type = 2;
            o.length = static_cast<uint8_t>(std::min<size_t>(m_server_public.size(), 255));
            std::memcpy(o.data, m_server_public.data(), o.length);
            h->add_option(o);
            // Packs the options added so far, hence its place after the last add_option.
            r3->options_to_padding();
        } else if (m_ext_mode) {
            uint8_t first = 0;
            // A first flag byte that is already there keeps its other bits; only a missing one is
            // appended.
            if (h->get_flag(0, first))
                h->set_flag_byte(0, static_cast<uint8_t>(first | 0x60));
            else
                h->append_flag(0x60);
            // 0x0C includes the 0x04 bit that negotiate_v3 itself wants to see before it reads
            // option 7, so the tag is added only if the flag could be set.
            if (!m_tag_text.empty() && h->set_flag(1, 0x0C) == 0) {
                pdu_header_option_t o;
                o.type = 7;
                o.length = static_cast<uint8_t>(std::min<size_t>(m_tag_trailer.size(), 255));
                std::memcpy(o.data, m_tag_trailer.data(), o.length);
                h->add_option(o);
            }
            // Only the room is reserved here. The content is written by fill_auth_slot once the
            // pdu is encoded and the marker offset is known.
            if (slot) {
                pdu_header_option_t o;
                o.type = pdu_auth_option;
                o.length = pdu_auth_slot_size;
                h->add_option(o);
            }
            r3->options_to_padding();
        }
        resp = std::move(r3);
    } else {
        resp = std::make_unique<pdu_response_t>(m_snd_hdr.get(), req.timestamp, req.uid, m_channel_id, 1);
    }
    msg_db_t* oob = nullptr;
    if (found) found->get_opt(pkg_opt::out_of_band, &oob);
    // The header's length has to count the out-of-band bytes too, which is why they are fetched
    // before it is set.
    m_snd_hdr->set(pdu_type::connect_response,
                   static_cast<uint16_t>(resp->body_size() + msg_db_t::length(oob)));
    msg_db_t* pdu = msg_db_t::new_instance(1024, nullptr, 0, 0);
    if (!pdu) {
        // The chain has not been handed to encode yet, so this exit has to release it.
        msg_db_t::release(oob);
        return pkg_rc::missing;
    }
    if (resp->encode(pdu, w, oob) != 0) {
        msg_db_t::release(pdu);
        return pkg_rc::missing;
    }
    if (slot) fill_auth_slot(pdu, resp->marker_offset());
    // The text goes in front of the pdu in one chain. If joining them fails, only the text is
    // dropped and the response still goes out.
    if (msg_db_t* camo = camouflage_text()) {
        if (msg_db_t::append(camo, pdu) == 0)
            pdu = camo;
        else
            msg_db_t::release(camo);
    }
    // Earlier output is still waiting, so the response queues behind it to keep the byte order,
    // and a flush is tried at once.
    if (m_pending) {
        if (msg_db_t::append(m_pending, pdu) != 0) msg_db_t::release(pdu);
        flush_pending();
        return 0;
    }
    return offer(pdu) == pkg_rc::would_block ? 0 : 0;
}

// The mode of the first request, or the later one's MULTI bit merged into it:
// any other difference refuses the request (w). Each check of a request
// writes its own refusal over an earlier one, so the response carries the
// code of the last check that failed.
void pkg_svr_t::merge_mode(const pdu_request_t& req, uint32_t& w) {
    if (m_mode != 0) {
        // If the first request had RLB alone, a later one with RLB and MULTI is merged and passes.
        // After that a request with RLB alone differs from the stored mode and is refused.
        m_mode |= req.mode & pkg_mode::multi;
        if (req.mode != m_mode) w = pkg_rc::refused_mode;
    } else {
        m_mode = req.mode;
    }
}

// A reconnection's channel: 0 when the request may take it over (`found`, on
// an RLB endpoint, the socket holding it), else the refusal.
uint32_t pkg_svr_t::check_reconnect_channel(const pdu_request_t& req, ref_auto_ptr<async_socket_it>& found) {
    uint32_t c = 0;
    if (!m_uid.is_zero() && (req.uid.first != m_uid.first || req.uid.second != m_uid.second)) {
        c = pkg_rc::refused_channel;
    } else if (m_mode & pkg_mode::rlb) {
        // The channel has to be found and its endpoint has to belong to the uid in the request;
        // the right number alone is not enough.
        if (!svr_find_socket(svr_uses_shared_container(m_lower.get()), req.channel_id, found)) {
            c = pkg_rc::refused_channel;
        } else {
            uuid_t owner;
            if (found->get_opt(pkg_opt::connection_uid, &owner) != 0 || owner.first != req.uid.first ||
                owner.second != req.uid.second)
                c = pkg_rc::refused_channel;
        }
    } else if (m_channel_id != 0 && m_channel_id != req.channel_id) {
        // Outside RLB mode no endpoint is looked up; only a channel this socket already holds can
        // contradict the request.
        c = pkg_rc::refused_channel;
    }
    return c;
}

// The version to answer with: the request's own when it is 1 to 3, else the
// highest of its range up to 3; a range without one refuses the request (w)
// and is answered with 1.
uint32_t pkg_svr_t::negotiate_version(const pdu_request_t& req, uint32_t& w) {
    uint32_t v = req.version;
    if (v < 1 || v > 3) {
        // Version 5 with a range of 2 to 6 is answered with 3, while a range of 4 to 6 is refused.
        if (req.get_max_ver() < 1 || req.get_min_ver() > 3) {
            w = pkg_rc::negotiation;
            v = 1;
        } else {
            v = std::min<uint32_t>(req.get_max_ver(), 3);
        }
    }
    return v;
}

// Takes over rest: each path releases it or hands it to an endpoint or sink. Returns bad_pdu for a
// request dropped unanswered, the refusal code for one answered and then closed, and 0 otherwise.
int pkg_svr_t::on_request(pdu_request_t& req, msg_db_t* rest, msg_db_t*) {
    // One identifier per socket.
    if (!m_uid.is_zero() && (req.uid.first != m_uid.first || req.uid.second != m_uid.second)) {
        msg_db_t::release(rest);
        return pkg_rc::bad_pdu;
    }
    // The closes and sink callbacks below may drop the last outside reference, so the object holds
    // itself until the method returns.
    ref_auto_ptr<ref_count_it> self(self_count());
    uint32_t w = 0;
    // Digest.
    if (!connect_request_digest_matches(req.digest, req.rand, req.uid, req.mode)) {
        // A UDP socket that already has an identifier drops the request silently: setting w would
        // lead to the close below and end a standing connection over one bad datagram.
        if (!m_uid.is_zero() && m_is_udp) {
            msg_db_t::release(rest);
            return pkg_rc::bad_pdu;
        }
        w = pkg_rc::refused_digest;
    }
    merge_mode(req, w);
    // The channel.
    ref_auto_ptr<async_socket_it> found;
    const bool reconnect = req.channel_id != 0;
    if (!reconnect) {
        // A suspended connection can be resumed only by a request that names its channel.
        if (m_status_second == pkg_state::suspended) {
            msg_db_t::release(rest);
            return pkg_rc::bad_pdu;
        }
        m_uid = req.uid;
        // A repeated first request finds the channel set and keeps it, and a request already
        // refused uses up no number.
        if ((m_mode & pkg_mode::rlb) && m_channel_id == 0 && w == 0) m_channel_id = m_slots->allocate();
    } else {
        const uint32_t c = check_reconnect_channel(req, found);
        if (c != 0) {
            // With the channel zeroed and found emptied, the response names no channel and respond
            // reads nothing from an endpoint the client may not have.
            w = c;
            m_channel_id = 0;
            found.reset();
        } else {
            m_uid = req.uid;
            if (m_mode & pkg_mode::rlb) m_channel_id = req.channel_id;
        }
    }
    uint32_t v = negotiate_version(req, w);
    if (m_peer_ctx && v <= 3) m_peer_ctx->m_version = static_cast<uint16_t>(v);
    // Version 3.
    if (w == 0 && v == 3) {
        auto* r3 = dynamic_cast<pdu_request_V3_t*>(&req);
        if (r3 && negotiate_v3(*r3, found.get(), w) == pkg_rc::bad_pdu) {
            msg_db_t::release(rest);
            return pkg_rc::bad_pdu;
        }
    }
    // The answer, also for a refusal.
    respond(req, v, w, found.get(), reconnect && found);
    if (w != 0) {
        KPL_LOG_INFO("pkg_svr_t::on_request refused" << kv("result", w) << kv("m_channel_id", m_channel_id)
                                                     << log_this(this));
        msg_db_t::release(rest);
        // Reason 0 takes the closing branch of on_close, not the suspending one.
        on_close(0, nullptr);
        return static_cast<int>(w);
    }
    // This was a repeated request, as when the first response got lost. It has been answered again
    // above, and stopping here keeps the sink and endpoint from being set up twice.
    if (m_status_second == pkg_state::connected) {
        if (m_is_udp) send_keepalive(false);
        msg_db_t::release(rest);
        return 0;
    }
    set_state(pkg_state::connected);
    if (m_is_udp) send_keepalive(false);  // builds the authentication bytes first
    if (!m_sink) {
        msg_db_t::release(rest);
        return 0;
    }
    if (m_peer_ctx) set_alive_time(m_peer_ctx->m_alive_time);
    socket_ctx_t* peer = m_peer_ctx.get();
    if (m_mode & pkg_mode::rlb) {
        if (peer) {
            peer->m_type |= ctx_rlb;
            if (m_mode & pkg_mode::multi) peer->m_type |= ctx_multi;
        }
        if (reconnect && found) {
            auto* channel = dynamic_cast<rlb_svr_t*>(found.get());
            // Data that came with the reconnection goes to the endpoint before it is told of its
            // new socket.
            if (rest && msg_db_t::length(rest) > 0 && channel) {
                if (channel->on_data_indicate(rest, this, nullptr) == pkg_rc::reliable_refused) {
                    close(pkg_rc::reliable_refused);
                    return 0;
                }
                // The block has been handed over, so the release below must not see it.
                rest = nullptr;
            }
            msg_db_t::release(rest);
            if (channel) channel->on_connect_ex(pkg_rc::taken_over, this, nullptr, peer);
            return 0;
        }
        m_peer_retries = req.get_retries();
        if (peer) peer->m_retries = m_peer_retries;
        // The new endpoint is built on the present sink and then takes its place in m_sink, so the
        // connect call below reaches the endpoint and not the upper sink directly.
        auto end = make_ref<rlb_svr_t>(m_channel_id, m_uid, m_sink.get(), static_cast<int32_t>(m_peer_retries),
                                       m_slots, m_thread);
        if (!m_tag_text.empty()) end->set_tag(m_tag_byte, m_tag_text);
        const bool multi = (m_mode & pkg_mode::multi) != 0;
        // Has to read the group header while it is still at the front of rest; it is skipped only
        // after the connect call.
        if (multi && peer) peer->set_multi_header(rest);
        m_sink.assign(end.get());
        // Keeps the sink alive through callbacks that may replace or clear m_sink, which is also
        // why m_sink is tested again before data goes up.
        auto hold = m_sink.hold();
        m_sink->on_connect_exx(0, this, nullptr, peer, m_uid);
        // In MULTI mode the bytes start with the 25-byte group header.
        if (multi && rest) {
            // 30 bytes leave 5 for the sink; 25 or fewer hold no data and are released.
            if (msg_db_t::length(rest) > multi_header_t::size) {
                msg_db_t::skip(rest, multi_header_t::size);
            } else {
                msg_db_t::release(rest);
                rest = nullptr;
            }
        }
        if (rest && msg_db_t::length(rest) > 0 && m_sink)
            m_sink->on_data_indicate(rest, this, nullptr);
        else
            msg_db_t::release(rest);
        if (m_ext_mode) end->set_ext(true);
        return 0;
    }
    auto hold = m_sink.hold();
    async_socket_sink_it* s = m_sink.get();
    // Without RLB no endpoint exists that could be taken over, so the sink gets a plain connect
    // and the attached bytes are dropped.
    if (reconnect) {
        msg_db_t::release(rest);
        s->on_connect_exx(0, this, nullptr, peer, m_uid);
        return 0;
    }
    if (m_mode & pkg_mode::multi) {
        if (peer) {
            peer->m_type |= ctx_multi;
            peer->set_multi_header(rest);
        }
        s->on_connect_exx(0, this, nullptr, peer, m_uid);
        if (rest && msg_db_t::length(rest) > multi_header_t::size) {
            msg_db_t::skip(rest, multi_header_t::size);
            s->on_data_indicate(rest, this, nullptr);
        } else {
            msg_db_t::release(rest);
        }
        return 0;
    }
    s->on_connect_exx(0, this, nullptr, peer, m_uid);
    if (rest && msg_db_t::length(rest) > 0 && m_sink)
        m_sink->on_data_indicate(rest, this, nullptr);
    else
        msg_db_t::release(rest);
    return 0;
}

// Answers a keep-alive or data pdu for a channel that is not this socket's with a close. As known
// starts out true, a pdu that fails to decode can still get one, while a decoded pdu whose channel
// no endpoint holds gets none.
int pkg_svr_t::handle_unknown_channel(uint8_t type, msg_db_t* pdu) {
    uint32_t channel = 0;
    bool decoded = false;
    bool known = true;
    // Where a keep-alive's authentication slot starts in the raw datagram.
    bool slot_seen = false;
    uint32_t slot_offset = 0;
    if (type == pdu_type::keepalive) {
        pdu_keepalive_ext_t k(m_rcv_hdr.get());
        if (k.decode(pdu) == 0) {
            decoded = true;
            channel = k.channel_id;
            const tp_pdu_extension_t* e = k.extension();
            if (e && e->marker_seen && m_raw_pdu.size() >= e->marker_remaining) {
                slot_seen = true;
                slot_offset = static_cast<uint32_t>(m_raw_pdu.size()) - e->marker_remaining;
            }
        }
    } else {
        pdu_data_header_t dh(m_rcv_hdr.get());
        if (dh.decode(pdu) == 0) {
            decoded = true;
            channel = dh.channel_id;
        }
        if (m_raw_pdu.size() <= 11) return pkg_rc::bad_pdu;
    }
    if (decoded) {
        ref_auto_ptr<async_socket_it> found;
        known = channel != 0 && svr_find_socket(svr_uses_shared_container(m_lower.get()), channel, found);
        auto* end = dynamic_cast<rlb_t*>(found.get());
        if (known && end && end->ext()) {
            socket_blob_t in;
            if (found->get_opt(pkg_opt::auth_input, &in) != 0) in = socket_blob_t{};
            uuid_t owner;
            found->get_opt(pkg_opt::connection_uid, &owner);
            // These bytes belong to the found channel, not to this socket. They are cleared on
            // both ways out, because negotiate_v3 builds its own only when the member is empty.
            build_auth_bytes(in, channel, owner);
            // A keep-alive must prove that it comes from the channel's client:
            // one whose slot does not verify counts as an unknown channel.
            if (type == pdu_type::keepalive && !m_auth_bytes.empty() &&
                (!slot_seen || !verify_auth_slot(m_raw_pdu, slot_offset))) {
                m_auth_bytes.clear();
                return 0;
            }
            // send_close_pdu takes no channel argument and works from the members, so they are
            // lent to the found channel for one call and then put back.
            const uint32_t own = m_channel_id;
            const bool own_ext = m_ext_mode;
            m_channel_id = channel;
            m_ext_mode = true;
            send_close_pdu(pkg_rc::transport_lost);
            m_channel_id = own;
            m_ext_mode = own_ext;
            m_auth_bytes.clear();
        }
    }
    if (known) send_close_pdu(pkg_rc::transport_lost);
    return 0;
}

// Chooses between suspending and closing. An RLB connection past its handshake is suspended for a
// nonzero reason up to 999 outside the listed codes: 10 suspends, 505 and 1000 close. Suspending
// drops the lower socket but keeps the sink, which hears transport_lost through on_send.
void pkg_svr_t::on_close(int reason, async_socket_it* socket) {
    if ((m_mode & pkg_mode::rlb) && reason != 0 && reason <= 999 && reason != 15 && reason != 505 && reason != 506 &&
        reason != 517 && reason != 518 && reason != 524 && m_status_second != pkg_state::handshaking) {
        ref_auto_ptr<ref_count_it> self(self_count());
        if (m_lower) {
            // Emptied before the close, so a callback from the closing socket finds no lower
            // socket here to close again.
            ref_auto_ptr<async_socket_it> lower = std::move(m_lower);
            defer_socket_release(lower.get(), nullptr, nullptr, false);
            lower->close(pkg_rc::transport_lost);
        }
        set_state(pkg_state::suspended);
        if (m_sink) {
            auto hold = m_sink.hold();
            m_sink->on_send(pkg_rc::transport_lost, this);
        }
        return;
    }
    (void)socket;
    m_companion.reset();
    base_on_close(reason);
}

int pkg_svr_t::close(int reason) {
    m_companion.reset();
    // After a takeover the channel lives on under another socket, so this one lets go of the
    // number before the base class closes.
    if (reason == pkg_rc::taken_over) m_channel_id = 0;
    return pkg_t::close(reason);
}

// Applies two silence limits: m_alive ends the connection in every mode, m_reliable_alive acts on
// a blocked or connected RLB one. A tick that passes both sends a keep-alive.
void pkg_svr_t::timer_work(timer_it*) {
    ref_auto_ptr<ref_count_it> self(self_count());
    // Unsigned subtraction survives a wrap of the clock: a last receive at 0xFFFFFFF0 and a
    // present time of 0x10 give 32.
    const uint32_t idle = now() - m_last_receive;
    if (idle >= m_alive) {
        KPL_LOG_INFO("pkg_svr_t::timer_work receive nothing, drop the connection"
                     << kv("idle", idle) << kv("m_alive", m_alive) << log_this(this));
        if (m_lower) {
            ref_auto_ptr<async_socket_it> lower = std::move(m_lower);
            lower->close(pkg_rc::alive_timeout);
        }
        set_state(pkg_state::closed);
        destroy_keepalive_timer();
        if (m_sink) {
            auto hold = m_sink.hold();
            m_sink->on_close(pkg_rc::alive_timeout, this);
        }
        return;
    }
    if ((m_mode & pkg_mode::rlb) && idle >= m_reliable_alive &&
        (m_status_second == pkg_state::blocked || m_status_second == pkg_state::connected)) {
        // Over UDP the state and the lower socket stay, so the close pdu is repeated on later
        // ticks until something arrives or m_alive runs out.
        if (m_is_udp) {
            send_close_pdu(pkg_rc::transport_lost);
            return;
        }
        set_state(pkg_state::suspended);
        // Has to go out while m_lower is still there to carry it.
        send_close_pdu(pkg_rc::transport_lost);
        if (m_lower) {
            ref_auto_ptr<async_socket_it> lower = std::move(m_lower);
            lower->close(pkg_rc::transport_lost);
        }
        return;
    }
    // Statistics: nothing while the sending history is inactive (its
    // handshake made it so).
    dump(false);
    close_interval(m_snd_history.index + 1);
    send_keepalive(false);
}

}  // namespace kpl
