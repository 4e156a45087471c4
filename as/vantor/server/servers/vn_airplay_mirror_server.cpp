#include "as/vantor/server/servers/vn_airplay_mirror_server.h"

#include <cstring>

#include "as/vantor/server/servers/vn_server_protocol.h"
#include "as/vantor/server/servers/vn_server_thread.h"
#include "common/platform/util/h/thread_wrapper.h"

namespace {

constexpr char16_t port_in_use_text[] =
    u"dOvova/dOde Duzur failed to start because TCP port 7100 is in use. Close other applications and try again.";

}  // namespace

vn_airplay_mirror_server::vn_airplay_mirror_server(kpl::thread_wrapper_t* thread, uint16_t port)
    : thread_(thread), port_(port) {}

vn_airplay_mirror_server::~vn_airplay_mirror_server() {
    // Normally stopped before: a connection still open must not report to a
    // server that is gone.
    listener_.close();
    close_all_connections();
}

bool vn_airplay_mirror_server::post(std::function<void()> fn) {
    return vn_server_post(thread_.get(), static_cast<kpl::ref_count_t<kpl::null_lock>*>(this), std::move(fn));
}

bool vn_airplay_mirror_server::start(const vn_server_init* init) {
    vn_server_init copy{};
    if (init) std::memcpy(&copy, init, vn_server_init_copied);
    return post([this, copy] { do_start(copy); });
}

void vn_airplay_mirror_server::stop() {
    post([this] { do_stop(); });
}

void vn_airplay_mirror_server::drop_connections(int32_t reason) {
    post([this, reason] {
        close_all_connections();
        notify(108, uint32_t(reason));
    });
}

void vn_airplay_mirror_server::notify(uint32_t code, uint32_t type, uint8_t* data, uint32_t length) {
    if (config_.server_sink) config_.server_sink->on_event(code, type, data, length);
}

void vn_airplay_mirror_server::port_unavailable() {
    char16_t text[512] = {};
    std::memcpy(text, port_in_use_text, sizeof port_in_use_text);
    notify(116, 1, reinterpret_cast<uint8_t*>(text), 512);
}

void vn_airplay_mirror_server::do_start(vn_server_init init) {
    if (listener_.listening()) do_stop();
    config_ = init;
    const uint16_t port = port_ ? port_ : vn_free_tcp_port();
    // The port in use shows when binding fails (listen waits for the bind);
    // a listener that fails later is as good.
    const bool listening = port && listener_.listen(port, air_listener::protocol::tcp, "0.0.0.0", "::", this,
                                                    air_connection::kind::pass_through, [this](int) {
                                                        listen_port_.store(0, std::memory_order_release);
                                                        port_unavailable();
                                                    }) == air_listener::listen_ok;
    if (!listening) {
        listener_.close();  // its own report of the failure would tell the host twice
        port_unavailable();
        return;
    }
    listen_port_.store(port, std::memory_order_release);
}

void vn_airplay_mirror_server::do_stop() {
    listener_.close();
    close_all_connections();
    config_.server_sink = nullptr;
    config_.render_output = nullptr;
    listen_port_.store(0, std::memory_order_release);
}

void vn_airplay_mirror_server::close_all_connections() {
    auto all = std::move(connections_);
    connections_.clear();
    connections_count_.store(0, std::memory_order_release);
    current_ = nullptr;
    for (auto& [c, e] : all) {
        e.connection->close(0);
        vn_server_protocol::instance().drop_connection(c);
    }
}

void vn_airplay_mirror_server::drop(air_connection* c) {
    const auto it = connections_.find(c);
    if (it == connections_.end()) {
        c->close(0);
        return;
    }
    kpl::ref_auto_ptr<air_connection> hold = it->second.connection;
    c->close(0);
    if (it->second.paired) vn_server_protocol::instance().drop_connection(c);
    if (current_ == c) current_ = nullptr;
    connections_.erase(it);
    connections_count_.store(int(connections_.size()), std::memory_order_release);
}

void vn_airplay_mirror_server::on_connection_open(air_connection* c) {
    if (!listener_.listening()) {
        c->close(0);
        return;
    }
    entry e;
    e.connection.reset(c);
    // The stream belongs to the session its sender set up on the control
    // port; a connection no session of that sender waits for has no handler
    // and everything it sends is ignored.
    e.paired = vn_server_protocol::instance().pair_connection(c, c->remote_host());
    connections_[c] = std::move(e);
    connections_count_.store(int(connections_.size()), std::memory_order_release);
    current_ = c;
}

void vn_airplay_mirror_server::on_request(air_connection* c, air_request&& request) {
    const auto it = connections_.find(c);
    if (it == connections_.end() || !it->second.paired || it->second.session) return;
    entry& e = it->second;
    kpl::ref_auto_ptr<air_connection> hold = e.connection;
    auto& registry = vn_server_protocol::instance();
    air_reply_buffer reply;
    int32_t result;
    {
        std::lock_guard<std::recursive_mutex> g(registry.lock());
        const auto handler = registry.find_handler(c);
        if (!handler) return;
        result = air_dispatch(*handler, request, reply);
    }
    if (result == air_raw_stream) {
        // POST /stream was accepted: no reply; what follows is the stream.
        e.session = true;
        c->pass_through();
        notify(103, 0);
        return;
    }
    // Every request is answered, refusals with their status.
    if (!reply.empty()) c->send(reply.view());
}

void vn_airplay_mirror_server::on_raw_data(air_connection* c, const uint8_t* data, size_t length) {
    if (!data) return;
    const auto it = connections_.find(c);
    if (it == connections_.end() || !it->second.session) return;
    auto& registry = vn_server_protocol::instance();
    std::lock_guard<std::recursive_mutex> g(registry.lock());
    if (const auto handler = registry.find_handler(c)) handler->on_mirror_data(data, length);
}

void vn_airplay_mirror_server::on_connection_closed(air_connection* c, int) {
    if (!connections_.count(c)) return;
    const bool was_current = c == current_;
    drop(c);
    // Only the latest mirroring connection's end is news to the host.
    if (was_current) notify(108, 0);
}
