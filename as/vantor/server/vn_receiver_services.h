// What the host application uses of the AirPlay receiver: the AirTunes and
// mirroring servers on a worker thread, the process-wide protocol registry
// that owns the AirPlay player, and the events the servers report.
#pragma once

#include "as/vantor/contract/vn_server_events.h"
#include "common/platform/util/h/ref_count.h"

#include <cstdint>

namespace kpl {
class thread_wrapper_t;
}
namespace Orrery {
class IVideoInput;
}
struct vn_server_init;

// The AirTunes/RTSP server.
class if_airtune_server : public virtual kpl::ref_count_it {
public:
    // Copies the start block up to its cache folder and posts the start to
    // the worker thread; true when posted. Null password: none.
    virtual bool start(const char* password, const char* name_utf8, const vn_server_init* init) = 0;
    virtual void stop() = 0;
    // Closes the connections and reports event 109 with the reason.
    virtual void drop_connections(int32_t reason) = 0;
    virtual void set_password(const char* text) = 0;
    virtual bool update_name(const char* name_utf8) = 0;
    virtual bool unregister() = 0;
    // Stores each value that is above 0.
    virtual void set_screen_sizes(int32_t other_width, int32_t other_height, int32_t handheld_width,
                                  int32_t handheld_height) = 0;
    virtual void set_advertised(bool on) = 0;
    // Clears the size flag and sets the maximum size to 1600 x 900.
    virtual void reset_room_size() = 0;
    virtual bool has_connections() = 0;
};

// The legacy mirroring server.
class if_mirror_server : public virtual kpl::ref_count_it {
public:
    virtual void stop() = 0;
    // Closes the connections and reports event 108 with the reason.
    virtual void drop_connections(int32_t reason) = 0;
    virtual bool has_connections() = 0;
};

// The player option that carries the value of the host's set parameter '8'
// (options 6 and 7, a video output, are in as/vantor/app/vn_video_window.h).
inline constexpr int32_t vn_player_option_proxy_value = 11;

// The process-wide connection and protocol registry with the AirPlay player.
class if_server_protocol {
public:
    virtual bool open_player(Orrery::IVideoInput* render_output, const char16_t* cache_folder) = 0;
    virtual bool open_video(Orrery::IVideoInput* render_output, const char16_t* cache_folder) = 0;
    virtual void stop_player() = 0;
    virtual void close_all(bool release) = 0;
    virtual bool set_player_option(int32_t option, void* value) = 0;

protected:
    ~if_server_protocol() = default;
};
