// What the receiver servers and the screen-share proxy tell the host object.
#pragma once

#include <cstdint>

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
