#include "as/vantor/app/vn_receivers.h"

#include <mutex>

#include "as/vantor/server/servers/vn_airplay_mirror_server.h"
#include "as/vantor/server/servers/vn_airtune_server.h"
#include "as/vantor/server/servers/vn_server_protocol.h"
#include "as/vantor/app/ui_images.h"
#include "as/vantor/app/vn_video_window.h"
#include "as/vantor/asproxy/proxy/asproxy_server.h"
#include "as/vantor/server/liveplay/liveplay_pipeline.h"

namespace {
std::mutex g_lock;

// The receivers of this program: the AirPlay servers and the screen-share
// proxy, each on the host's worker thread.
vn_receiver_factory linked_receivers() {
    vn_receiver_factory f;
    f.airtune = [](kpl::thread_wrapper_t* thread) {
        return kpl::ref_auto_ptr<if_airtune_server>(new vn_airtune_server(thread));
    };
    f.mirror = [](kpl::thread_wrapper_t* thread) {
        return kpl::ref_auto_ptr<if_mirror_server>(new vn_airplay_mirror_server(thread));
    };
    f.asproxy = [](kpl::thread_wrapper_t* thread) {
        return kpl::ref_auto_ptr<if_asproxy_server>(new asproxy_server(thread));
    };
    f.protocol = []() -> if_server_protocol* { return &vn_server_protocol::instance(); };
    // The registry's player is the playback pipeline.
    vn_server_protocol::set_player_factory([] { return std::unique_ptr<liveplay_it>(new ns_liveplay::liveplay_t()); });
    vn_install_notice_picture();
    // Video windows attach to and detach from the player through the registry.
    set_vn_player_option_setter(
        [](int option, void* value) { return vn_server_protocol::instance().set_player_option(option, value); });
    return f;
}

vn_receiver_factory& factory() {
    static vn_receiver_factory f = linked_receivers();
    return f;
}
}  // namespace

void vn_install_notice_picture() {
    ns_liveplay::set_notice_picture_loader(
        [] { return load_jpg_stream(vn_notice_picture_id).value_or(std::vector<uint8_t>{}); });
}

vn_receiver_factory vn_receivers() {
    std::lock_guard<std::mutex> g(g_lock);
    return factory();
}

void vn_set_receivers(vn_receiver_factory f) {
    std::lock_guard<std::mutex> g(g_lock);
    factory() = std::move(f);
}
