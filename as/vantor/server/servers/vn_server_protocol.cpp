#include "as/vantor/server/servers/vn_server_protocol.h"

#include <cstring>

#include "as/vantor/server/negotiation/air_negotiation.h"
#include "compat/text/utf16.h"

namespace {

std::mutex g_factory_lock;
vn_server_protocol::player_factory& factory() {
    static vn_server_protocol::player_factory f;
    return f;
}

}  // namespace

vn_server_protocol& vn_server_protocol::instance() {
    static vn_server_protocol registry;
    return registry;
}

void vn_server_protocol::set_player_factory(player_factory f) {
    std::lock_guard<std::mutex> g(g_factory_lock);
    factory() = std::move(f);
}

bool vn_server_protocol::open_player(Orrery::IVideoInput* render_output, const char16_t* cache_folder) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!player_) {
            player_factory make;
            {
                std::lock_guard<std::mutex> f(g_factory_lock);
                make = factory();
            }
            if (make) player_ = make();
        }
    }
    return start_player(render_output, cache_folder);
}

bool vn_server_protocol::start_player(Orrery::IVideoInput* render_output, const char16_t* cache_folder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!player_) return false;
    const std::string folder =
        cache_folder ? compat::utf16_to_utf8(std::u16string_view(cache_folder, compat::utf16_length(cache_folder, 260)))
                     : std::string();
    player_->set_option(liveplay_opt_cache_folder, folder.c_str());
    liveplay_open_params params;
    params.mode = 2;
    params.targets.operation = 1;
    params.targets.count = 1;
    params.targets.targets[0] = render_output;
    return player_->open(params) == 0;
}

void vn_server_protocol::stop_player() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (player_) player_->close();
}

bool vn_server_protocol::set_player_option(int32_t option, void* value) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return player_ && player_->set_option(option, value) == 0;
}

void vn_server_protocol::close_all(bool release) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& e : control_) e.handler->detach();
    control_.clear();
    if (player_) {
        player_->close();
        if (release) player_.reset();
    }
}

std::shared_ptr<if_air_protocol> vn_server_protocol::make_handler(const air_session_params* params,
                                                                  liveplay_it* player, liveplay_data_it* audio_sink) {
    auto h = std::make_shared<air_negotiation>();
    h->attach(params, player, audio_sink);
    return h;
}

bool vn_server_protocol::add_connection(const void* connection, const air_session_params& params,
                                        liveplay_data_it* audio_sink) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    control_.push_back({connection, make_handler(&params, player_.get(), audio_sink)});
    return true;
}

std::shared_ptr<if_air_protocol> vn_server_protocol::find_handler(const void* connection) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& e : control_)
        if (e.connection == connection) return e.handler;
    return nullptr;
}

void vn_server_protocol::drop_connection(const void* connection) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto it = control_.begin(); it != control_.end(); ++it) {
        if (it->connection == connection) {
            it->handler->detach();
            control_.erase(it);
            return;
        }
    }
}

bool vn_server_protocol::open_discovery_handler(const air_session_params& params) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!discovery_) discovery_ = make_handler(&params, nullptr, nullptr);
    return discovery_ != nullptr;
}

void vn_server_protocol::close_discovery_handler() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (discovery_) discovery_->detach();
    discovery_.reset();
}

std::shared_ptr<if_air_protocol> vn_server_protocol::discovery_handler() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return discovery_;
}

size_t vn_server_protocol::connection_count() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return control_.size();
}
