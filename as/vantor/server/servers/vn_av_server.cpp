#include "as/vantor/server/servers/vn_av_server.h"

#include <mutex>

#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "common/platform/util/h/log.h"

namespace {

// The port base of the next opening, shared by every media server of the process.
std::mutex& port_base_lock() {
    static std::mutex m;
    return m;
}
int32_t& port_base_value() {
    static int32_t base = vn_av_server::first_port_base;
    return base;
}

}  // namespace

void vn_media_ports::close() {
    for (air_listener* l : {&audio_data, &control_tcp, &control_udp, &timing, &mirror_data, &event}) l->close();
}

vn_av_server::vn_av_server(notifier notify)
    : notify_(std::move(notify)), draw_offset_([](uint32_t& r) { return crypto_random_bytes(&r, sizeof r); }) {}

vn_av_server::~vn_av_server() { close_connections(); }

void vn_av_server::set_offset_source(offset_source source) { draw_offset_ = std::move(source); }

int32_t vn_av_server::next_port_base(int32_t base) {
    return base + port_base_step > last_port_base ? first_port_base : base + port_base_step;
}

int32_t vn_av_server::port_base() {
    std::lock_guard<std::mutex> g(port_base_lock());
    return port_base_value();
}

void vn_av_server::set_port_base(int32_t base) {
    std::lock_guard<std::mutex> g(port_base_lock());
    port_base_value() = base;
}

uint16_t vn_av_server::first_media_port(int32_t base, uint32_t r) {
    // The five ports b .. b + 4 stay within first_port_base .. last_media_port.
    constexpr int32_t places = last_media_port - 4 - first_port_base + 1;
    const int32_t offset = (base - first_port_base) + int32_t(r % port_spread);
    return uint16_t(first_port_base + offset % places);
}

bool vn_av_server::open_media_ports(vn_media_ports& s, const char* v4, const char* v6,
                                    std::shared_ptr<air_admission> admission) {
    using p = air_listener::protocol;
    constexpr auto raw = air_connection::kind::raw;
    int32_t base;
    {
        std::lock_guard<std::mutex> g(port_base_lock());
        base = port_base_value();
        port_base_value() = next_port_base(base);
    }
    // The offset comes from the system's random source: a sender on the
    // network cannot tell where the next session's ports will be. Each
    // listen reports the real bind, so a port another program holds moves
    // the opening to another offset before the sender hears of any port.
    for (int attempt = 0; attempt < max_open_attempts; ++attempt) {
        uint32_t r = 0;
        if (!draw_offset_(r)) return false;
        const uint16_t b = first_media_port(base, r);
        const struct {
            air_listener& listener;
            uint16_t port;
            p protocol;
        } opens[] = {{s.audio_data, b, p::udp},
                     {s.control_tcp, uint16_t(b + 1), p::tcp},
                     {s.control_udp, uint16_t(b + 1), p::udp},
                     {s.timing, uint16_t(b + 2), p::udp},
                     {s.mirror_data, uint16_t(b + 3), p::tcp},
                     {s.event, uint16_t(b + 4), p::tcp}};
        int result = air_listener::listen_ok;
        for (const auto& o : opens) {
            result = o.listener.listen(o.port, o.protocol, v4, v6, this, raw, {}, admission);
            if (result != air_listener::listen_ok) break;
        }
        if (result == air_listener::listen_ok) {
            s.ports = {uint32_t(b + 1), uint32_t(b + 2), uint32_t(b), uint32_t(b + 4), uint32_t(b + 3)};
            KPL_LOG_DEBUG_IN(kpl::log_category::media_port,
                             "vn_av_server: media ports open" << kpl::kv("first", b) << kpl::log_this(this));
            return true;
        }
        s.close();
        KPL_LOG_DEBUG_IN(kpl::log_category::media_port,
                         "vn_av_server: media ports not opened" << kpl::kv("first", b) << kpl::kv("result", result));
        // A network thread that does not answer would not answer the next
        // offset either.
        if (result == air_listener::listen_no_answer) return false;
    }
    return false;
}

bool vn_av_server::set_session(const void* control, const air_media_ports& ports) {
    if (control == session_) return false;
    KPL_LOG_DEBUG_IN(kpl::log_category::media_port,
                     "vn_av_server: session " << (control ? "taken" : "ended") << kpl::log_this(this));
    close_connections();
    paused_ = false;
    session_ = control;
    if (control) ports_ = ports;
    return true;
}

void vn_av_server::set_audio_active(bool on) {
    if (on != audio_active_)
        KPL_LOG_DEBUG_IN(kpl::log_category::media_port, "vn_av_server: audio " << (on ? "active" : "inactive"));
    if (on && !audio_active_ && notify_) notify_(101, 0);
    audio_active_ = on;
}

void vn_av_server::set_mirror_active(bool on) {
    if (on != mirror_active_)
        KPL_LOG_DEBUG_IN(kpl::log_category::media_port, "vn_av_server: mirroring " << (on ? "active" : "inactive"));
    if (on && !mirror_active_ && notify_) notify_(103, 0);
    mirror_active_ = on;
}

void vn_av_server::stop() {
    if (notify_) notify_(121, 3);
    close_connections();
    session_ = nullptr;
    audio_active_ = mirror_active_ = pause_announced_ = false;
}

void vn_av_server::close_all() {
    close_connections();
    audio_active_ = mirror_active_ = pause_announced_ = false;
}

void vn_av_server::close_connections() {
    auto all = std::move(connections_);
    connections_.clear();
    for (auto& [c, ref] : all) ref->close(0);
}

void vn_av_server::on_connection_open(air_connection* c) { connections_[c] = kpl::ref_auto_ptr<air_connection>(c); }

void vn_av_server::on_connection_closed(air_connection* c, int) { connections_.erase(c); }

void vn_av_server::on_raw_data(air_connection* c, const uint8_t* data, size_t length) {
    if (!c || !connections_.count(c)) return;
    const uint32_t port = c->local_port();
    // While paused, the audio data and mirroring ports match nothing; audio
    // control (sync packets, retransmissions) goes on.
    const bool audio = (!paused_ && port == ports_.audio_data) || port == ports_.control;
    const bool mirror = !audio && !paused_ && port == ports_.mirror_data;
    if (!audio && !mirror) return;  // timing and event channels carry nothing we read
    if (session_) {
        auto& registry = vn_server_protocol::instance();
        std::lock_guard<std::recursive_mutex> g(registry.lock());
        if (const auto handler = registry.find_handler(session_)) {
            if (mirror) handler->on_mirror_data(data, length);
            else handler->on_audio_packet(data, length);
        }
    }
    // Media without a session or a handler are dropped but still count as
    // the stream flowing.
    if (audio && !audio_active_) set_audio_active(true);
    if (mirror && !mirror_active_) set_mirror_active(true);
    if (pause_announced_ && !paused_) {
        pause_announced_ = false;
        if (notify_) notify_(110, 0);
    }
}
