// What the host application uses of the AirPlay receiver: the AirTunes and
// mirroring servers on a worker thread, the process-wide protocol registry
// that owns the AirPlay player, and the events the servers report.
#pragma once

#include "common/platform/util/h/ref_count.h"

#include <cstdint>

namespace kpl {
class thread_wrapper_t;
}
namespace Orrery {
class IVideoInput;
}
struct vn_server_init;

// Events that the receiver servers and the screen-share proxy report to the
// host object on the worker thread (the code; `type` and the data carry the
// details). Named by what they report where the reporter says so, else by
// what the host does with them.
namespace vn_event {
inline constexpr uint32_t title = 100;                  // data: UTF-16 window title
inline constexpr uint32_t activate_kind0 = 101;         // the main window activates kinds 0..2
inline constexpr uint32_t activate_kind1 = 102;
inline constexpr uint32_t activate_kind2 = 103;
inline constexpr uint32_t share_first_picture = 104;    // the screen-share proxy delivered its first picture
inline constexpr uint32_t deactivate_kind4 = 105;
inline constexpr uint32_t deactivate_kind6 = 106;
inline constexpr uint32_t share_connection_closed = 107;  // type: the reason
inline constexpr uint32_t mirror_dropped = 108;         // the mirroring server dropped its connections (type: reason)
inline constexpr uint32_t airtunes_dropped = 109;       // the AirTunes server dropped its connections (type: reason)
inline constexpr uint32_t deactivate_kind5 = 110;
inline constexpr uint32_t share_stopped = 111;          // the screen-share proxy stopped
inline constexpr uint32_t sharing_stopped = 112;        // the host itself stopped sharing
inline constexpr uint32_t connections_reset = 113;      // type 1: proxy value; 2, 3: drop AirPlay connections
inline constexpr uint32_t info_text = 115;              // data: the main window's information texts
inline constexpr uint32_t show_message = 116;           // data: UTF-16 message, type: its kind
inline constexpr uint32_t password = 118;               // data: the PIN or password text
inline constexpr uint32_t query_password_mode = 119;    // data: 4 bytes that receive the mode
inline constexpr uint32_t frame_size_reset = 120;       // type 1 also restarts the player
inline constexpr uint32_t idle_state = 121;             // type 1, 2, 3: the idle counter
inline constexpr uint32_t server_block = 122;           // data: bytes for the meeting client (notification 779)
}  // namespace vn_event

// Receives the vn_event codes above.
class vn_server_sink {
public:
    virtual int32_t on_event(uint32_t code, uint32_t type, uint8_t* data, uint32_t length) = 0;

protected:
    ~vn_server_sink() = default;
};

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
    virtual bool register_services(const char* name_utf8) = 0;
    virtual bool withdraw_services() = 0;
    // Stores each value that is above 0.
    virtual void set_display_size(int32_t width, int32_t height, int32_t max_width, int32_t max_height) = 0;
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
    virtual bool start_player(Orrery::IVideoInput* render_output, const char16_t* cache_folder) = 0;
    virtual void stop_player() = 0;
    virtual void close_all(bool release) = 0;
    virtual bool set_player_option(int32_t option, void* value) = 0;

protected:
    ~if_server_protocol() = default;
};
