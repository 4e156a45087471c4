/*
 * Maps connection pointers to shared request handlers and owns the playback pipeline those
 * handlers are given. A connection enters through add_connection or add_http_connection, may be
 * joined by a second one, is resolved by find_handler and leaves through drop_connection. A new
 * handler gets the pipeline pointer as it is at that moment, so open_player has to run before
 * connections that are to play are added. The registry lock guards the lists and the pipeline,
 * while the factory has a lock of its own.
 */
#include "as/vantor/server/servers/vn_server_protocol.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "as/vantor/server/negotiation/air_negotiation.h"
#include "compat/text/utf16.h"

namespace {

// Guards the factory alone: set_player_factory is static and does not touch the registry's lock.
std::mutex g_factory_lock;

// Marks, in the HTTP list, a connection of a paired entry that has gone, so
// that no later connection pairs with what is left of it.
const void* const gone_marker = reinterpret_cast<const void*>(~uintptr_t(0));

// One sender's address, however the listener that took the connection saw
// it: an IPv4 peer of a dual-stack IPv6 listener ("::ffff:a.b.c.d") is a.b.c.d.
std::string peer_key(const std::string& host) {
    constexpr std::string_view mapped = "::ffff:";
    if (host.size() > mapped.size() && strncasecmp(host.c_str(), mapped.data(), mapped.size()) == 0 &&
        host.find('.') != std::string::npos)
        return host.substr(mapped.size());
    return host;
}
// A static inside the function is built at first use, so a creator can be installed even while
// other source files still initialise their globals.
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
        // Lock order is registry first, then factory. The factory is copied out so that its lock
        // is free again while make() runs. A pipeline that already exists is reused, even if
        // another factory was installed since.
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
    // Also reached when no pipeline could be made; open_video then answers false.
    return open_video(render_output, cache_folder);
}

bool vn_server_protocol::open_video(Orrery::IVideoInput* render_output, const char16_t* cache_folder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!player_) return false;
    const std::string folder =
        cache_folder ? compat::utf16_to_utf8(std::u16string_view(cache_folder, compat::utf16_length(cache_folder, 260)))
                     : std::string();
    // Set before open, and also without a folder: a null argument is passed on as an empty text.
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
    // Closed but kept, so that open_video can open the same pipeline again without the factory.
    if (player_) player_->close();
}

bool vn_server_protocol::set_player_option(int32_t option, void* value) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return player_ && player_->set_option(option, value) == 0;
}

void vn_server_protocol::close_all(bool release) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Handlers are detached before the pipeline is closed or destroyed, because they were made
    // with a plain pointer to it. Clearing the list alone would not do: a caller of find_handler
    // may still share a handler.
    for (auto& e : http_) e.handler->detach();
    http_.clear();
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
    air_attach(*h, params, player, audio_sink);
    return h;
}

bool vn_server_protocol::add_connection(const void* connection, const air_session_params& params,
                                        liveplay_data_it* audio_sink, const std::string& peer_host) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    entry e;
    e.a = connection;
    e.host = peer_key(peer_host);
    // The pointer is null while no pipeline exists, and the registry does not hand it over later
    // when open_player makes one.
    e.handler = make_handler(&params, player_.get(), audio_sink);
    control_.push_back(std::move(e));
    return true;
}

bool vn_server_protocol::pair_connection(const void* connection, const std::string& peer_host) {
    if (!connection || peer_host.empty()) return false;
    const std::string key = peer_key(peer_host);
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Walks from the back, so of two open entries of one sender the newer is paired.
    for (auto it = control_.rbegin(); it != control_.rend(); ++it) {
        if (it->a && !it->b && it->host == key) {
            it->b = connection;
            return true;
        }
    }
    return false;
}

vn_server_protocol::http_added vn_server_protocol::add_http_connection(const void* connection,
                                                                       const air_session_params& params,
                                                                       liveplay_data_it* audio_sink,
                                                                       const std::string& peer_host) {
    if (!connection) return http_added::none;
    const std::string key = peer_key(peer_host);
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!http_.empty()) {
        // Only the newest entry is looked at: when another sender's connection came in between, a
        // new entry is made even if an older one still has room. The test for an empty key keeps
        // two connections of unknown address from counting as one sender.
        entry& last = http_.back();
        if (!last.b && last.a != gone_marker && !key.empty() && last.host == key) {
            last.b = connection;
            return http_added::paired;
        }
    }
    entry e;
    e.a = connection;
    e.host = key;
    e.handler = make_handler(&params, player_.get(), audio_sink);
    http_.push_back(std::move(e));
    return http_added::created;
}

std::shared_ptr<if_air_protocol> vn_server_protocol::find_handler(const void* connection) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto* list : {&http_, &control_})
        for (const auto& e : *list)
            if (e.holds(connection)) return e.handler;
    return nullptr;
}

// `gone` takes the place of a connection that leaves while its partner stays. Null reopens place b
// to pair_connection; gone_marker keeps it occupied for add_http_connection. Example with the
// marker: (A, B) loses A and becomes (marker, B); when B leaves, neither place counts as left, so
// the handler is detached and the entry erased.
bool vn_server_protocol::drop_from(std::vector<entry>& list, const void* connection, const void* gone) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!it->holds(connection)) continue;
        const bool a_left = it->a && it->a != gone && it->a != connection;
        const bool b_left = it->b && it->b != gone && it->b != connection;
        if (a_left || b_left) {
            if (it->a == connection) it->a = gone;
            if (it->b == connection) it->b = gone;
        } else {
            it->handler->detach();
            // Erasing invalidates the iterator, which is why the loop is left right after.
            list.erase(it);
        }
        return true;
    }
    return false;
}

void vn_server_protocol::drop_connection(const void* connection) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Control entries free the place with null, HTTP entries with the marker; the HTTP list is
    // tried only when no control entry held the connection.
    if (!drop_from(control_, connection, nullptr)) drop_from(http_, connection, gone_marker);
}

bool vn_server_protocol::open_discovery_handler(const air_session_params& params) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Made without pipeline or audio sink. While one exists it is kept, and the parameters of a
    // further call are ignored.
    if (!discovery_) discovery_ = make_handler(&params, nullptr, nullptr);
    return discovery_ != nullptr;
}

void vn_server_protocol::close_discovery_handler() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Detached first, since callers of discovery_handler may still share it after the reset.
    if (discovery_) discovery_->detach();
    discovery_.reset();
}

std::shared_ptr<if_air_protocol> vn_server_protocol::discovery_handler() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return discovery_;
}

size_t vn_server_protocol::connection_count() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Counts entries: a pair is one, and the discovery handler is not included.
    return control_.size() + http_.size();
}
