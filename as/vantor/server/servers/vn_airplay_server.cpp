/*
 * Serves HTTP senders that play a video, show photos or open an event channel, and turns the
 * results of their requests into replies and host events. Public calls copy their arguments and
 * queue the work, so the connection map, the record and the flags are changed on the server
 * thread. do_start opens the port and then advertises it; do_stop undoes both. An accepted
 * connection is entered in the shared registry, on_request passes its requests to the handler
 * found there, and handle_result sends the reply before it tells the host what changed.
 */
#include "as/vantor/server/servers/vn_airplay_server.h"

#include <cstring>
#include <utility>

#include "as/vantor/server/dnssd/bonjour_service.h"
#include "as/vantor/server/negotiation/air_reply.h"
#include "as/vantor/server/negotiation/receiver_identity.h"
#include "as/vantor/server/servers/vn_mac_address.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "as/vantor/server/servers/vn_server_thread.h"
#include "as/vantor/server/servers/vn_session_params.h"
#include "common/platform/util/h/thread_wrapper.h"

namespace {

// Reads at most `limit` bytes, so a text without a terminator is cut there; null gives an empty
// string.
std::string bounded(const char* text, size_t limit) {
    if (!text) return {};
    return std::string(text, strnlen(text, limit));
}

}  // namespace

vn_airplay_server::vn_airplay_server(kpl::thread_wrapper_t* thread, uint16_t port) : thread_(thread), port_(port) {}

vn_airplay_server::~vn_airplay_server() {
    // Normally stopped before: a connection still open must not report to a
    // server that is gone.
    listener_.close();
    close_all_connections();
}

bool vn_airplay_server::post(std::function<void()> fn) {
    return vn_server_post(thread_.get(), static_cast<kpl::ref_count_t<kpl::null_lock>*>(this), std::move(fn));
}

// The strings and the block are copied on the caller's thread, so the caller may free them once
// this returns. A null `init` leaves the copy zeroed: no sink, and flags 0, which means the
// service is advertised.
bool vn_airplay_server::start(const char* password, const char* name_utf8, const vn_server_init* init) {
    vn_server_init copy{};
    if (init) std::memcpy(&copy, init, vn_server_init_copied);
    return post([this, pw = bounded(password, 15), name = bounded(name_utf8, 63), copy] { do_start(pw, name, copy); });
}

bool vn_airplay_server::stop() {
    return post([this] { do_stop(); });
}

void vn_airplay_server::drop_connections(int32_t reason) {
    post([this, reason] {
        // Read before closing, which empties the map; afterwards it would be false every time.
        const bool had = !connections_.empty();
        close_all_connections();
        if (had) notify(110, uint32_t(reason));
    });
}

bool vn_airplay_server::update_name(const char* name_utf8) {
    // A quick answer from the atomic port on the caller's thread. A stop may still be queued ahead
    // of this work, so started_ is checked again on the server thread.
    if (listen_port() == 0) return false;
    return post([this, name = bounded(name_utf8, 127)] {
        if (!started_) return;
        // An empty name keeps the present one, and the service is still registered afresh.
        if (!name.empty()) record_.name = name;
        if (!register_dnssd_) return;
        unregister_airplay();
        register_airplay(record_);
    });
}

bool vn_airplay_server::unregister() {
    // register_dnssd_ stays as it was, so a later update_name or port move registers the service
    // again.
    return post([] { unregister_airplay(); });
}

void vn_airplay_server::notify(uint32_t code, uint32_t type) {
    if (config_.server_sink) config_.server_sink->on_event(code, type, nullptr, 0);
}

void vn_airplay_server::do_start(const std::string& password, std::string name, vn_server_init init) {
    // The old run must end before config_ is replaced: do_stop clears the sinks in config_ and
    // would wipe the new ones.
    if (started_) do_stop();
    config_ = init;
    if (!password.empty()) password_ = password;  // a start without one keeps the earlier password
    const uint16_t port = port_ ? port_ : vn_free_tcp_port();
    port_moves_ = 0;
    listen_on(port);
    if (!listener_.listening()) return;
    started_ = true;
    listen_port_.store(port, std::memory_order_release);
    load_receiver_key(record_.public_key);
    get_mac_address(record_.mac_colons, true);
    record_.name = std::move(name);
    record_.port = port;
    record_.password = !password_.empty();
    // With a password and configuration bit 0 clear this gives 2; with a password and bit 0 set,
    // 0x12; with neither, 0.
    record_.flags = (record_.password ? 2u : 0u) | ((config_.flags & 1) ? 0x10u : 0u);
    register_dnssd_ = (config_.flags & 1) == 0;
    if (register_dnssd_) {
        // The AirTunes server may run the local responder already; this
        // server stops it only when it started it.
        if (!bonjour_service::instance().is_started()) {
            bonjour_service::instance().start();
            started_bonjour_ = true;
        }
        // The record must be complete by now, port included, since the registration is made from
        // it.
        register_airplay(record_);
    }
}

void vn_airplay_server::listen_on(uint16_t port) {
    // The failure handler only queues the move, so the listener is not opened again from inside
    // its own callback.
    listener_.listen(port, air_listener::protocol::tcp, "0.0.0.0", "::", this, air_connection::kind::control,
                     [this](int) { post([this] { move_to_next_port(); }); });
}

void vn_airplay_server::move_to_next_port() {
    // After port 65535 the sum wraps to 0, which ends the search. So does the 101st move since the
    // start: from 5000 the last port tried is 5100. A move still queued when the server stops
    // finds started_ false and does nothing.
    const uint16_t port = uint16_t(record_.port + 1);
    if (!started_ || port == 0 || ++port_moves_ > 100) return;
    listen_on(port);
    listen_port_.store(port, std::memory_order_release);
    // Set before registering again, so that the service is advertised with the new port.
    record_.port = port;
    if (register_dnssd_) {
        unregister_airplay();
        register_airplay(record_);
    }
}

// Takes the service out of DNS-SD before the port closes. The flags register_dnssd_ and
// started_bonjour_ are read first and cleared after, and password_ is kept for a later start
// without one.
void vn_airplay_server::do_stop() {
    reverse_ = nullptr;
    playing_.reset();
    // The registration is the process's: only the server that made it takes
    // it away.
    if (register_dnssd_) unregister_airplay();
    if (started_bonjour_) bonjour_service::instance().stop();
    started_bonjour_ = false;
    register_dnssd_ = false;
    listener_.close();
    close_all_connections();
    config_.server_sink = nullptr;
    config_.render_output = nullptr;
    listen_port_.store(0, std::memory_order_release);
    started_ = false;
    playback_announced_ = false;
}

void vn_airplay_server::close_all_connections() {
    // The map is emptied before any connection closes, so a close report arriving meanwhile finds
    // no entry in on_connection_closed and sends no event. It also keeps the loop's own map from
    // being changed under it.
    auto all = std::move(connections_);
    connections_.clear();
    connections_count_.store(0, std::memory_order_release);
    reverse_ = nullptr;
    for (auto& [c, e] : all) {
        e.connection->close(0);
        if (e.registered) vn_server_protocol::instance().drop_connection(c);
    }
}

// Leaves reverse_ alone: on_connection_closed still compares it with `c` after this returns.
void vn_airplay_server::drop(air_connection* c) {
    const auto it = connections_.find(c);
    if (it == connections_.end()) {
        c->close(0);
        return;
    }
    // Keeps the connection alive while its entry, which holds a reference too, is erased.
    kpl::ref_auto_ptr<air_connection> hold = it->second.connection;
    c->close(0);
    if (it->second.registered) vn_server_protocol::instance().drop_connection(c);
    connections_.erase(it);
    connections_count_.store(int(connections_.size()), std::memory_order_release);
}

air_session_params vn_airplay_server::get_session_params() const { return vn_session_params(record_); }

void vn_airplay_server::on_connection_open(air_connection* c) {
    if (!started_) {
        c->close(0);
        return;
    }
    entry e;
    e.connection.reset(c);
    // Authentication is asked of every connection while a password is set;
    // it is never remembered for an address.
    const bool auth_required = !password_.empty();
    auto& registry = vn_server_protocol::instance();
    // The data sink is handed on only when configuration bit 1 is set.
    liveplay_data_it* sink = (config_.flags & 2) ? config_.data_sink : nullptr;
    const auto added = registry.add_http_connection(c, get_session_params(), sink, c->remote_host());
    e.registered = added != vn_server_protocol::http_added::none;
    if (added == vn_server_protocol::http_added::created) {
        // A paired connection shares the first one's handler as it stands.
        std::lock_guard<std::recursive_mutex> g(registry.lock());
        if (const auto handler = registry.find_handler(c)) {
            handler->set_authenticated(!auth_required);
            handler->set_password(auth_required ? password_ : std::string());
        }
    }
    connections_[c] = std::move(e);
    connections_count_.store(int(connections_.size()), std::memory_order_release);
}

void vn_airplay_server::on_request(air_connection* c, air_request&& request) {
    const auto it = connections_.find(c);
    if (it == connections_.end() || !it->second.registered) return;
    kpl::ref_auto_ptr<air_connection> hold = it->second.connection;
    // A response ("HTTP/1.1 200 OK") is taken only on the reverse channel.
    if (request.request_line.compare(0, 5, "HTTP/") == 0 && c != reverse_) return;
    auto& registry = vn_server_protocol::instance();
    air_reply_buffer reply;
    int32_t result;
    // Declared outside the lock so that this reference keeps the handler alive for handle_result,
    // which runs after the lock is released.
    std::shared_ptr<if_air_protocol> handler;
    {
        std::lock_guard<std::recursive_mutex> g(registry.lock());
        handler = registry.find_handler(c);
        if (!handler) return;
        const auto playing = playing_.lock();
        // Handlers are compared, not connections, because one sender's connections share a
        // handler. When the playing handler is gone the weak pointer gives null, and nobody counts
        // as playing elsewhere.
        handler->set_session_elsewhere(playing && playing != handler);
        result = air_dispatch(*handler, request, reply);
    }
    if (result == air_play_started || result == air_photo_shown) playing_ = handler;
    handle_result(c, *handler, result, reply);
}

void vn_airplay_server::handle_result(air_connection* c, if_air_protocol& handler, int32_t result,
                                      const air_reply_buffer& reply) {
    // The first switch answers the sender; the second, below, reports to the host.
    switch (result) {
        case air_send:
        case air_need_auth:  // the challenge goes out, or no sender could ever authenticate
        case air_photo_shown:
        case air_playback_stopped: c->send(reply.view()); break;
        case air_send_then_event:
        case air_play_started:
            c->send(reply.view());
            // reverse_ is a bare pointer, so it is used only while the map still holds that
            // connection.
            if (reverse_ && connections_.count(reverse_)) {
                const char* event = nullptr;
                size_t event_length = 0;
                handler.get_event_request(&event, &event_length);
                if (event_length > 0) reverse_->send(std::string_view(event, event_length));
            }
            break;
        case air_reverse_channel: {
            // The event channel belongs to a paired session whose id it names.
            std::string sid, rsid;
            handler.get_session_id(&sid);
            handler.get_reverse_session_id(&rsid);
            // An empty id is refused by itself, or two missing ids would count as equal.
            if (!handler.paired() || sid.empty() || sid != rsid) {
                std::string refusal;
                air_reply(refusal).status("HTTP/1.1", "403 Forbidden").header("Content-Length", 0).date().end();
                c->send(refusal);
                break;
            }
            c->send(reply.view());
            reverse_ = c;
            break;
        }
        default:
            // Refusals carry their status; responses on the reverse channel
            // come with none.
            if (!reply.empty()) c->send(reply.view());
            break;
    }
    switch (result) {
        case air_photo_shown:
        case air_play_started:
            if (config_.server_sink && !playback_announced_) {
                // Holds back a second 102 while the first picture stands. A photo followed by a
                // video gives one 102; the stop then gives 117 and 110, and the next start is
                // announced again.
                playback_announced_ = true;
                notify(102, 0);
            }
            break;
        case air_playback_stopped:
            notify(117, 0);
            // The host hears that the played picture ended, as when mirroring ends.
            if (playback_announced_) notify(110, 0);
            playback_announced_ = false;
            break;
        default:
            break;
    }
}

void vn_airplay_server::on_connection_closed(air_connection* c, int) {
    // Connections already taken out by close_all_connections end here, without an event.
    if (!connections_.count(c)) return;
    drop(c);
    // `c` is only compared here, since drop may have released the connection.
    if (reverse_ == c) {
        reverse_ = nullptr;
    } else {
        notify(110, 0);
        // The host was told the picture ended: a later start is news again.
        playback_announced_ = false;
    }
}
