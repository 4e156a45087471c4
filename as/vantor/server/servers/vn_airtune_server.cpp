/*
 * Runs the control port of the audio and mirroring sessions and turns what each request led to
 * into replies, media state and host events. on_message or a queued call brings work to the server
 * thread, which owns the connections, media_ and the record; the values behind values_lock_ are
 * the ones shared with callers. A connection gets its handler at its first request that is not a
 * discovery, its password proofs pass through pin_attempts_, and handle_result acts on the
 * outcome. Media ports open once FairPlay is done and must be there before a stream setup can take
 * the media session. When the last session's connection closes, the streams are turned off and the
 * host is told.
 */
#include "as/vantor/server/servers/vn_airtune_server.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <utility>

#include "as/vantor/server/dnssd/bonjour_service.h"
#include "as/vantor/server/negotiation/air_reply.h"
#include "as/vantor/server/negotiation/receiver_identity.h"
#include "as/vantor/server/servers/vn_mac_address.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "as/vantor/server/servers/vn_server_thread.h"
#include "as/vantor/server/servers/vn_session_params.h"
#include "as/vantor/server/servers/vn_start_server_info.h"
#include "common/platform/util/h/log.h"
#include "common/platform/util/h/thread_wrapper.h"

namespace {

// Copied whole, terminator included, into a buffer of 512 char16_t by handle_result, so a longer
// text must still fit there.
constexpr char16_t no_sound_text[] =
    u"There is no sound. dOvova/dOde Duzur failed to initialize PC audio device. Select another audio device and "
    u"try again.";

// A request of the PIN pairing ("POST /pair-setup-pin ...").
bool is_pin_step(std::string_view line) {
    // The closing space makes the path match in full: "POST /pair-setup-pin HTTP/1.1" is a PIN
    // step, while "POST /pair-setup-pin2 HTTP/1.1" is not. Letter case is ignored.
    constexpr std::string_view start = "POST /pair-setup-pin ";
    // The length is checked first because a string_view need not end in a null that would stop
    // strncasecmp.
    return line.size() >= start.size() && strncasecmp(line.data(), start.data(), start.size()) == 0;
}

// The limit counts bytes, and null gives an empty string.
std::string bounded(const char* text, size_t limit) {
    if (!text) return {};
    return std::string(text, strnlen(text, limit));
}

}  // namespace

vn_airtune_server::vn_airtune_server(kpl::thread_wrapper_t* thread, uint16_t port) : thread_(thread), port_(port) {}

vn_airtune_server::~vn_airtune_server() = default;

bool vn_airtune_server::post(std::function<void()> fn) {
    return vn_server_post(thread_.get(), static_cast<kpl::ref_count_t<kpl::null_lock>*>(this), std::move(fn));
}

// The block does not travel in the message, which carries the password, the name and the flags. It
// waits in start_init_, so it has to be stored before the message is sent, as on_message reads it
// from there.
bool vn_airtune_server::start(const char* password, const char* name_utf8, const vn_server_init* init) {
    {
        std::lock_guard<std::mutex> g(values_lock_);
        // Cleared first, so nothing of an earlier start's block remains when `init` is null or the
        // copy covers only part of it.
        start_init_ = vn_server_init{};
        if (init) std::memcpy(&start_init_, init, vn_server_init_copied);
    }
    kpl::ref_auto_ptr<vn_msg_info> info(new vn_start_server_info(password, name_utf8, init ? init->flags : 0));
    return vn_server_send(thread_.get(), vn_msg_param(vn_start_server_info::msg_code, info.get()), this,
                          static_cast<kpl::ref_count_t<kpl::null_lock>*>(this));
}

// Messages that carry no start information are ignored. The block is copied out under the lock and
// the lock released before do_start, so callers setting sizes do not wait for a whole start. Only
// bit 0 of the flags comes from the message; the other bits stay as the block had them.
void vn_airtune_server::on_message(const vn_msg_param& param) {
    const vn_start_server_info* info = vn_start_info_of(param);
    if (!info) return;
    vn_server_init init{};
    {
        std::lock_guard<std::mutex> g(values_lock_);
        init = start_init_;
    }
    // The message's flags decide what the copied block's flags word would.
    init.flags = (init.flags & ~1u) | ((info->flags() & vn_start_server_info::flag_no_advertising) ? 1u : 0u);
    do_start(info->password(), info->name(), init);
}

void vn_airtune_server::stop() {
    post([this] { do_stop(); });
}

void vn_airtune_server::drop_connections(int32_t reason) {
    post([this, reason] {
        // The streams end before the connections close, so the host hears 106 and 105 for whatever
        // was active before the closing 109. The listener stays open for new senders.
        end_media_session();
        close_all_connections();
        notify(109, uint32_t(reason));
    });
}

// An empty text takes the password away here, whereas do_start treats an empty one as "keep the
// old". Connections already open keep the auth_required they were given on opening. The record's
// flags become 3 with a password and 1 without.
void vn_airtune_server::set_password(const char* text) {
    post([this, pw = bounded(text, 15)] {
        password_ = pw;
        record_.password = !pw.empty();
        record_.flags = 1 | (record_.password ? 2u : 0u);
    });
}

bool vn_airtune_server::update_name(const char* name_utf8) {
    // Refuses at once when nothing listens; the queued part checks started_ again because a stop
    // may run before it.
    if (listen_port() == 0) return false;
    return post([this, name = bounded(name_utf8, 127)] {
        if (!started_) return;
        if (!name.empty()) record_.name = name;
        // A server started with "register nothing" stays unadvertised: the
        // new name is kept for GET /info and the discovery answers only.
        if (!register_dnssd_) return;
        unregister_raop();
        unregister_airplay();
        register_both();
    });
}

bool vn_airtune_server::unregister() {
    // register_dnssd_ is left set, so a later update_name or port move advertises both services
    // again.
    post([] {
        unregister_raop();
        unregister_airplay();
    });
    return true;
}

// Both registrations are made from record_, so its name, port and flags have to be up to date
// before the call.
void vn_airtune_server::register_both() {
    register_raop(record_);
    register_airplay(record_);
}

// Each value is taken by itself, and zero or less keeps the old one: (0, 0, 1280, 720) changes
// only the handheld size. A control connection's handler gets the sizes when it is attached, so a
// change reaches later connections; the discovery handler gets them with each request.
void vn_airtune_server::set_screen_sizes(int32_t other_width, int32_t other_height, int32_t handheld_width,
                                         int32_t handheld_height) {
    std::lock_guard<std::mutex> g(values_lock_);
    if (other_width > 0) other_w_ = other_width;
    if (other_height > 0) other_h_ = other_height;
    if (handheld_width > 0) handheld_w_ = handheld_width;
    if (handheld_height > 0) handheld_h_ = handheld_height;
}

// Decides only whether discovery requests are answered; the DNS-SD registrations are not touched.
void vn_airtune_server::set_advertised(bool on) {
    std::lock_guard<std::mutex> g(values_lock_);
    advertised_ = on;
}

// Restores the handheld size alone; the other size keeps its last value.
void vn_airtune_server::reset_room_size() {
    std::lock_guard<std::mutex> g(values_lock_);
    handheld_w_ = 1600;
    handheld_h_ = 900;
}

// Without a sink the event is dropped, which is also what happens after do_stop. Some callers pass
// buffers on their own stack, so `data` must be used before on_event returns.
void vn_airtune_server::notify(uint32_t code, uint32_t type, uint8_t* data, uint32_t length) {
    if (config_.server_sink) config_.server_sink->on_event(code, type, data, length);
}

void vn_airtune_server::do_start(std::string password, std::string name, vn_server_init init) {
    // Stopping comes first because do_stop clears the sinks in config_ and releases media_, and
    // both are set anew below.
    if (started_) do_stop();
    config_ = init;
    if (!password.empty()) password_ = std::move(password);  // a start without one keeps the earlier password
    // Made before the port opens: on_connection_open turns connections away while there is no
    // media_.
    media_ = std::make_unique<vn_av_server>([this](uint32_t code, uint32_t type) { notify(code, type); });
    // Also needed before listen_on, which hands it to the listener. The media ports opened later
    // are given the same object, so both kinds share one admission.
    admission_ = std::make_shared<air_admission>(limits_);
    // Port 0 (tests): a port the system has free, learnt from a socket of our own.
    uint16_t port = port_ ? port_ : vn_free_tcp_port();
    port_moves_ = 0;
    listen_on(port);
    if (!listener_.listening()) return;
    started_ = true;
    const uint16_t bound = port;
    listen_port_.store(bound, std::memory_order_release);
    load_receiver_key(record_.public_key);
    get_mac_address(record_.mac_colons, true);
    get_mac_address(record_.mac_plain, false);
    record_.name = std::move(name);
    record_.port = bound;
    record_.password = !password_.empty();
    // 1 without a password, 3 with one.
    record_.flags = 1 | (record_.password ? 2u : 0u);
    // Configuration flag bit 0: advertise nothing.
    register_dnssd_ = (config_.flags & 1) == 0;
    if (register_dnssd_) {
        // The host starts the service before any server; a server stops it
        // only when it started it itself.
        if (!bonjour_service::instance().is_started()) {
            bonjour_service::instance().start();
            started_bonjour_ = true;
        }
        register_both();
    }
}

// A failure only queues the move to the next port, so the listener is not reopened from within its
// own callback.
void vn_airtune_server::listen_on(uint16_t port) {
    listener_.listen(
        port, air_listener::protocol::tcp, "0.0.0.0", "::", this, air_connection::kind::control,
        [this](int) { post([this] { move_to_next_port(); }); }, admission_);
}

void vn_airtune_server::move_to_next_port() {
    const uint16_t port = uint16_t(record_.port + 1);
    // Port 65535 plus one wraps to 0 and ends the search, as does the 101st move since the start.
    // A move left in the queue after a stop finds started_ false.
    if (!started_ || port == 0 || ++port_moves_ > 100) return;
    listen_on(port);
    listen_port_.store(port, std::memory_order_release);
    // Senders are told the port that listens.
    record_.port = port;
    if (register_dnssd_) {
        // Both services carry the port, so both are withdrawn and registered anew.
        unregister_raop();
        unregister_airplay();
        register_both();
    }
}

void vn_airtune_server::do_stop() {
    reverse_ = nullptr;
    // Turns away connections that open while the server is being taken down; it is cleared at the
    // very end so that a later start can accept again.
    stopping_ = true;
    if (media_) media_->stop();
    vn_server_protocol::instance().close_discovery_handler();
    // The registrations are the process's: only the server that made them
    // takes them away; the service stops only when this server started it.
    if (register_dnssd_) {
        unregister_raop();
        unregister_airplay();
    }
    if (started_bonjour_) bonjour_service::instance().stop();
    started_bonjour_ = false;
    register_dnssd_ = false;
    listener_.close();
    close_all_connections();
    // Released after the connections, whose media ports it opened and which are closed with them.
    media_.reset();
    config_.server_sink = nullptr;
    config_.render_output = nullptr;
    listen_port_.store(0, std::memory_order_release);
    started_ = false;
    stopping_ = false;
}

void vn_airtune_server::close_all_connections() {
    // With the map emptied first, a close report that arrives during the loop finds no entry, so
    // it cannot count sessions, send 109 or change the map being walked.
    auto all = std::move(connections_);
    connections_.clear();
    connections_count_.store(0, std::memory_order_release);
    reverse_ = nullptr;
    // prompt_ and reverse_ are bare pointers and would outlast the connections they name.
    prompt_ = nullptr;
    for (auto& [c, e] : all) {
        e.connection->close(0);
        if (e.media) e.media->close();
        vn_server_protocol::instance().drop_connection(c);
    }
}

// Erases the entry, so a caller holding a reference to it, as on_request does, must return without
// using it again.
void vn_airtune_server::drop(air_connection* c) {
    const auto it = connections_.find(c);
    if (it == connections_.end()) {
        c->close(0);
        return;
    }
    // Keeps `c` valid for the lines below, which use it up to the erase.
    kpl::ref_auto_ptr<air_connection> hold = it->second.connection;
    c->close(0);
    if (it->second.media) it->second.media->close();
    vn_server_protocol::instance().drop_connection(c);
    if (reverse_ == c) reverse_ = nullptr;
    if (prompt_ == c) prompt_ = nullptr;
    // Counts are kept by pointer, and a later connection could be given the same address in memory
    // and inherit them. The count of the peer's network address stays, so reconnecting does not
    // wipe out its failures.
    pin_attempts_.forget_connection(c);
    connections_.erase(it);
    connections_count_.store(int(connections_.size()), std::memory_order_release);
}

// No handler is made here, because a connection that only asks for discovery needs none;
// on_request attaches one when it is first wanted.
void vn_airtune_server::on_connection_open(air_connection* c) {
    if (stopping_ || !media_) {
        c->close(0);
        return;
    }
    entry e;
    e.connection.reset(c);
    // Authentication is asked of every connection while a password is set;
    // it is never remembered for an address.
    e.auth_required = !password_.empty();
    connections_[c] = std::move(e);
    connections_count_.store(int(connections_.size()), std::memory_order_release);
}

// Counts the entries afresh, so a set stops counting as soon as its connection leaves the map.
size_t vn_airtune_server::open_port_sets() const {
    size_t n = 0;
    for (const auto& [c, e] : connections_) n += e.ports_open ? 1 : 0;
    return n;
}

air_session_params vn_airtune_server::get_session_params() const { return vn_session_params(record_); }

// A connection without a handler counts as not authenticated.
bool vn_airtune_server::authenticated(air_connection* c) {
    auto& registry = vn_server_protocol::instance();
    std::lock_guard<std::recursive_mutex> g(registry.lock());
    const auto handler = registry.find_handler(c);
    return handler && handler->get_authenticated(nullptr);
}

void vn_airtune_server::on_request(air_connection* c, air_request&& request) {
    if (!media_) return;
    const auto it = connections_.find(c);
    if (it == connections_.end()) {
        c->close(0);
        return;
    }
    entry& e = it->second;
    // Holds the connection through the whole request, even if drop removes its entry on the way.
    kpl::ref_auto_ptr<air_connection> hold = e.connection;
    auto& registry = vn_server_protocol::instance();
    bool advertised, auth_required = e.auth_required;
    int32_t ow, oh, hw, hh;
    {
        // The values are copied and the lock released before the registry's lock is taken, so the
        // two are not held together here.
        std::lock_guard<std::mutex> g(values_lock_);
        advertised = advertised_;
        ow = other_w_, oh = other_h_, hw = handheld_w_, hh = handheld_h_;
    }
    if (request.discovery) {
        if (!advertised) {
            // While the receiver is not advertised, a discovery request gets no answer and its
            // connection is closed.
            drop(c);
            return;
        }
        registry.open_discovery_handler(get_session_params());
        air_reply_buffer reply;
        std::lock_guard<std::recursive_mutex> g(registry.lock());
        if (const auto handler = registry.discovery_handler()) {
            handler->set_screen_size_handheld(hw, hh);
            handler->set_screen_size_other(ow, oh);
            air_dispatch(*handler, request, reply);
            if (!reply.empty()) c->send(reply.view());
        }
        // Discovery ends here, so it attaches no handler to the connection and takes no part in
        // pairing or proof counting.
        return;
    }
    if (!e.handler_attached) {
        // Done once per connection: a second pass would reset the authentication the sender has
        // already won.
        e.handler_attached = true;
        liveplay_data_it* sink = (config_.flags & 2) ? config_.data_sink : nullptr;
        registry.add_connection(c, get_session_params(), sink, c->remote_host());
        if (const auto handler = registry.find_handler(c)) {
            handler->set_authenticated(!auth_required);
            handler->set_screen_size_handheld(hw, hh);
            handler->set_screen_size_other(ow, oh);
            handler->set_password(auth_required ? password_ : std::string());
        }
    }
    // A response ("HTTP/1.1 200 OK") is taken only on the reverse channel
    // this receiver set up; elsewhere it is dropped unanswered.
    if (request.request_line.compare(0, 5, "HTTP/") == 0 && c != reverse_) return;
    // A password proof (a PIN pairing step, or a Digest answer on a connection
    // not authenticated yet) from a connection or address that failed too
    // often, or while all addresses together have, waits: it is answered 503
    // at once and not checked.
    const bool pin_step = is_pin_step(request.request_line);
    // A request without an Authorization header is no proof, so the first challenge costs the
    // sender nothing. Once the connection has authenticated, its further headers are not counted
    // either.
    const bool digest_step = auth_required && request.header("Authorization") && !authenticated(c);
    const bool proof_step = pin_step || digest_step;
    const std::string address = proof_step ? c->remote_host() : std::string();
    // Asked before the request is dispatched; checked afterwards, the guess would already have
    // been tried.
    if (proof_step && !pin_attempts_.may_try(c, address)) {
        KPL_LOG_DEBUG_IN(kpl::log_category::pairing, "vn_airtune_server: password proof refused, too many failures"
                                                         << kpl::kv("wait_ms", pin_attempts_.wait_ms(c, address))
                                                         << kpl::log_this(c));
        std::string refusal;
        // The refusal answers in the request's own protocol: a line ending in "HTTP/1.1" gets
        // HTTP, any other gets RTSP.
        const bool http = request.request_line.size() >= 8 &&
                          request.request_line.compare(request.request_line.size() - 8, 8, "HTTP/1.1") == 0;
        // Retry-After is in whole seconds and rounded up, so a sender that keeps to it does not
        // come back too early: 1 ms gives 1, 1000 ms gives 1 and 1001 ms gives 2.
        air_reply(refusal)
            .status(http ? "HTTP/1.1" : "RTSP/1.0", "503 Service Unavailable")
            .header("Retry-After", (pin_attempts_.wait_ms(c, address) + 999) / 1000)
            .header("Content-Length", 0)
            .server()
            .cseq(request.header_or_empty("CSeq"))
            .end();
        c->send(refusal);
        return;
    }
    air_reply_buffer reply;
    int32_t result;
    // Outlives the lock below so that the handler still exists when handle_result uses it.
    std::shared_ptr<if_air_protocol> handler;
    {
        std::lock_guard<std::recursive_mutex> g(registry.lock());
        handler = registry.find_handler(c);
        if (!handler) {
            drop(c);
            return;
        }
        // True when another connection holds the media session; a session of this connection's own
        // does not count.
        handler->set_session_elsewhere(media_->has_session() && media_->session() != c);
        // Pairing takes several requests, so the count is compared before and after dispatch.
        // Going from 2 to 3 is a failed proof; staying at 2 is a success only if the handler is
        // now paired, and otherwise a step on the way that changes no count.
        const uint32_t failed_before = handler->failed_pin_proofs();
        result = air_dispatch(*handler, request, reply);
        if (pin_step) {
            if (handler->failed_pin_proofs() != failed_before) pin_attempts_.failed(c, address);
            else if (handler->paired()) pin_attempts_.succeeded(c, address);
        } else if (digest_step) {
            // A new challenge in reply to a Digest answer means that the answer was wrong.
            if (result == air_need_auth) pin_attempts_.failed(c, address);
            else if (handler->get_authenticated(nullptr))
                pin_attempts_.succeeded(c, address);
        }
        // Whether a proof held, never what was proven with.
        if (proof_step)
            KPL_LOG_DEBUG_IN(
                kpl::log_category::pairing,
                "vn_airtune_server: password proof "
                    << ((pin_step ? handler->failed_pin_proofs() != failed_before : result == air_need_auth)
                            ? "refused"
                            : "accepted")
                    << kpl::kv("pin_step", pin_step) << kpl::log_this(c));
        // The prompt is down once its connection has authenticated.
        if (prompt_ == c && (handler->paired() || (auth_required && handler->get_authenticated(nullptr))))
            prompt_ = nullptr;
    }
    handle_result(c, e, *handler, result, reply);
}

// Works in two passes over the same result: the first sends the reply and updates sessions and the
// event channel, the second raises prompts, playback and metadata events and opens media ports. It
// runs without the registry's lock, except where it looks up other connections' handlers.
void vn_airtune_server::handle_result(air_connection* c, entry& e, if_air_protocol& handler, int32_t result,
                                      const air_reply_buffer& reply) {
    switch (result) {
        case air_send_then_event:
        case air_play_started:
            c->send(reply.view());
            notify(121, 2);
            // The event goes out on the reverse channel after the reply, and only while the map
            // still holds that channel.
            if (reverse_ && connections_.count(reverse_)) {
                const char* event = nullptr;
                size_t event_length = 0;
                handler.get_event_request(&event, &event_length);
                if (event_length > 0) reverse_->send(std::string_view(event, event_length));
            }
            break;
        case air_torn_down:
            c->send(reply.view());
            // The state tells which stream ended: 96 turns audio off with event 105, 110 turns
            // mirroring off with event 106. With any other state the sender just gets its reply.
            if (handler.get_stream_state() == 96) {
                notify(105, 0);
                media_->set_audio_active(false);
            } else if (handler.get_stream_state() == 110) {
                notify(106, 0);
                media_->set_mirror_active(false);
            }
            break;
        case air_raw_stream:
        case air_setup_done:
            if (e.ports_open && e.media) {
                // Read before set_session, after which there would be a session in either case.
                const bool had_session = media_->has_session();
                if (media_->set_session(c, e.media->ports)) {
                    if (!had_session) {
                        notify(121, 1);
                    } else {
                        // One session has replaced another: the old event channel is let go and
                        // both streams are reported ended before event 120, whose type is 2 after
                        // a setup and 1 for a raw stream.
                        reverse_ = nullptr;
                        notify(106, 0);
                        media_->set_mirror_active(false);
                        notify(105, 0);
                        media_->set_audio_active(false);
                        notify(120, result == air_setup_done ? 2 : 1);
                    }
                }
            }
            c->send(reply.view());
            // Marks the connection for on_connection_closed, which ends the media session with the
            // last one so marked.
            e.session = true;
            c->set_session_held(true);
            break;
        case air_reverse_channel: {
            // The event channel belongs to a paired session: its non-empty id
            // must be the one a paired connection (this one or another) named.
            std::string rsid;
            handler.get_reverse_session_id(&rsid);
            bool known = false;
            // An empty id is refused without a search, because a handler that has no session id
            // leaves `sid` empty and would match it.
            if (!rsid.empty()) {
                auto& registry = vn_server_protocol::instance();
                std::lock_guard<std::recursive_mutex> g(registry.lock());
                // Every connection is searched, since the sender may have paired on one and opened
                // the event channel on another.
                for (const auto& [other, oe] : connections_) {
                    const auto h = registry.find_handler(other);
                    std::string sid;
                    if (h) h->get_session_id(&sid);
                    if (h && h->paired() && sid == rsid) known = true;
                }
            }
            if (!known) {
                std::string refusal;
                air_reply(refusal).status("HTTP/1.1", "403 Forbidden").header("Content-Length", 0).date().end();
                c->send(refusal);
                break;
            }
            c->send(reply.view());
            // Set after the reply is queued for sending, and it replaces any earlier event
            // channel.
            reverse_ = c;
            c->set_session_held(true);  // the session's event channel: the sender only listens on it
            break;
        }
        default:
            // Refusals carry their status too; responses on the reverse
            // channel come with none.
            if (!reply.empty()) c->send(reply.view());
            break;
    }
    switch (result) {
        case air_need_auth:
            // One prompt at a time: while one stands, it serves every sender.
            if (!prompt_ || !connections_.count(prompt_)) {
                // Cleared when this connection authenticates or is dropped, so the next challenge
                // raises a prompt again. The password's bytes are passed by pointer with their
                // length.
                prompt_ = c;
                notify(118, 0, reinterpret_cast<uint8_t*>(password_.data()), uint32_t(password_.size()));
            }
            break;
        case air_photo_shown:
        case air_play_started:
            if (config_.server_sink) {
                // A photo shown while nothing is streaming gives 121 and then 102. A video started
                // after it adds no second 102, because the pause has been announced, but makes its
                // connection the url_player_.
                if (!media_->paused()) media_->set_paused(true);
                if (!media_->pause_announced()) {
                    if (!media_->audio_active() && !media_->mirror_active()) notify(121, 1);
                    notify(102, 0);
                    media_->set_pause_announced(true);
                }
                // Only a video ties playback to its connection; a photo stays up when the
                // connection that sent it closes.
                if (result == air_play_started) url_player_ = c;
            }
            break;
        case air_playback_stopped:
            if (config_.server_sink) end_url_playback();
            break;
        case air_metadata: {
            std::string title = handler.get_title(), artist = handler.get_artist(), album = handler.get_album();
            // The sink receives an array of three pointers, not text, and the length is the size
            // of that array. The strings are named locals so that the pointers hold until notify
            // returns.
            const char* texts[3] = {title.c_str(), artist.c_str(), album.c_str()};
            notify(115, 0, reinterpret_cast<uint8_t*>(texts), sizeof texts);
            break;
        }
        case air_audio_open_failed: {
            // The zeroed rest of the buffer ends the text. The length passed is 512, the number of
            // char16_t units, not bytes.
            char16_t text[512] = {};
            std::memcpy(text, no_sound_text, sizeof no_sound_text);
            notify(116, 2, reinterpret_cast<uint8_t*>(text), 512);
            break;
        }
        case air_feedback:
            notify(121, 2);
            break;
        case air_fairplay_done:
            // Media ports only for a paired peer, one set per connection and
            // a few in all; they close with the connection (drop).
            if (!e.ports_open && handler.paired() && open_port_sets() < max_port_sets) {
                // Only one of the two addresses is filled, chosen by the family the control
                // connection itself uses.
                const int32_t family = c->local_family();
                e.media = std::make_unique<vn_media_ports>();
                const char* v4 = family == 23 ? "" : "0.0.0.0";
                const char* v6 = family == 23 ? "::" : "";
                // If opening fails, ports_open stays false: the set is not counted, the handler is
                // given no ports, and a later FairPlay exchange may try again.
                if (media_->open_media_ports(*e.media, v4, v6, admission_)) {
                    e.ports_open = true;
                    handler.set_ports(e.media->ports);
                }
            }
            break;
        default:
            break;
    }
}

// Reached when the sender stops playback or when the connection that started it closes. The 110 is
// sent only if a 102 went before it, so a second call adds no event.
void vn_airtune_server::end_url_playback() {
    media_->set_paused(false);
    url_player_ = nullptr;
    // The host hears that the played picture ended, as when mirroring ends.
    if (media_->pause_announced()) {
        media_->set_pause_announced(false);
        notify(110, 0);
    }
}

void vn_airtune_server::end_media_session() {
    if (!media_) return;
    // A sender gone without TEARDOWN (silent, or its connections reset)
    // leaves its streams on: they are turned off as a TEARDOWN would, so
    // that the host takes back every activation the session made and tells
    // the meeting client the shared picture ended.
    if (media_->mirror_active()) {
        // The active flags guard the events: a stream already ended by TEARDOWN is not reported
        // again.
        notify(106, 0);
        media_->set_mirror_active(false);
    }
    if (media_->audio_active()) {
        notify(105, 0);
        media_->set_audio_active(false);
    }
    media_->stop();
}

void vn_airtune_server::on_connection_closed(air_connection* c, int) {
    if (reverse_ == c) reverse_ = nullptr;
    // Comes before the lookup, so playback also ends for a connection that close_all_connections
    // has already taken out of the map.
    if (url_player_ == c && media_ && config_.server_sink) end_url_playback();
    const auto it = connections_.find(c);
    if (it == connections_.end()) return;
    bool last_session = false;
    if (it->second.session) {
        int sessions = 0;
        for (const auto& [k, v] : connections_) sessions += v.session ? 1 : 0;
        // The closing connection is still in the map and counts itself, so 1 means that it is the
        // last. With two sessions the first to close counts 2 and ends nothing; the second counts
        // 1.
        last_session = sessions == 1;
    }
    // Runs before drop, which closes this connection's media ports, and before 109, so the host
    // hears the streams end before the session does.
    if (last_session) end_media_session();
    drop(c);
    if (last_session) notify(109, 0);
}
