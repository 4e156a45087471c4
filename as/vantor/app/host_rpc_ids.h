// The two local RPC interfaces between the meeting client and the host: the
// host interface that the host serves ("vantor<session><pid>") and the sink
// interface that the meeting client serves ("vantorsink<session><pid>"),
// with their operation numbers and the layouts of their payloads. Both sides
// (the host and the meeting-client stand-in) marshal through this header.
//
// Payload layouts (little-endian, compat::rpc marshalling):
//   host 0 connect        u64 client id                 -> u8 got a context
//   host 1 start sharing  u32 flags                     -> u8 result
//   host 2 stop sharing   (none)                        -> u8
//   host 3 post flag      u32 value                     -> u8
//   host 4 view mode      u32 mode                      -> u8
//   host 5 set parameter  u32 key, unique bytes, u32 length              -> u8
//   host 6 window command counted bytes, u32 length     -> u8, counted bytes (the block back)
//   host 7 forward data   u32 type, unique bytes, u32 length             -> u8
//   host 8 disconnect     (none; the context is closed) -> u8
//   sink 0 data           u32 client id, counted bytes, u32 length        -> i32
//   sink 1 notify         u32 client id, u32 code, u32 value, unique bytes, u32 length -> i32
// A block's u32 length must equal its array's count.
#pragma once

#include "compat/rpc/interface_id.h"

#include <cstdint>
#include <string>

namespace host_rpc {

inline constexpr char host_uuid[] = "738f55c6-0607-41ad-a00e-1ffd721e8588";
inline constexpr char sink_uuid[] = "19eccb5e-dc49-4037-95e7-d1a70bd190d2";
// The same two procedures under a second identity (the host binds only the first).
inline constexpr char sink_uuid_second[] = "b8a6bc21-bbb7-4070-8965-c96324d25e80";

const compat::rpc::interface_id& host_interface();
const compat::rpc::interface_id& sink_interface();
const compat::rpc::interface_id& sink_interface_second();

enum host_op : uint32_t {
    op_connect = 0,
    op_start_sharing = 1,
    op_stop_sharing = 2,
    op_post_flag = 3,
    op_view_mode = 4,
    op_set_param = 5,
    op_window_command = 6,
    op_forward_data = 7,
    op_disconnect = 8,
    host_op_count = 9,
};

enum sink_proc : uint32_t { proc_data = 0, proc_notify = 1, sink_proc_count = 2 };

// The window-command block.
inline constexpr uint32_t window_command_size = 36;

// Commands of the window-command block (u32 at offset 0).
enum window_command : uint32_t {
    window_create = 1,
    window_attach = 3,
    window_detach = 4,
    window_destroy = 5,
    window_move = 6,
};

// Keys of set parameter (one character each).
enum param_key : uint32_t {
    param_receiver_name = '0',           // UTF-16 text
    param_password = '1',                // 8-bit text, at most 15 characters
    param_password_mode = '2',           // u32: 0, 1 or 2
    param_pin_shown_by_client = '3',     // u32: non-zero when the client shows the PIN
    param_share_rect = '4',              // block: the main window's share rectangle
    param_ui_mode = '5',                 // u32: ui_mode_room also resets the AirTunes size
    param_window_option_unused = '6',    // u32: main-window option accepted and ignored
    param_proxy_text = '7',              // 8-bit text for the screen-share proxy
    param_proxy_value = '8',             // u32 for the proxy and the AirPlay player
    param_video_sharing = '9',           // byte: video sharing on or off
    param_video_mapping_name = ':',      // UTF-16 text: the client's video mapping
    param_proxy_flag = ';',              // byte for the screen-share proxy
    param_proxy_running = '<',           // byte: start or stop the proxy while sharing
    param_proxy_text2 = '=',             // second 8-bit text for the proxy
    param_instruction_foreground = '>',  // byte
    param_proxy_byte_strings = '?',      // 264 bytes: two strings with their lengths
};

// "vantor" / "vantorsink" followed by the session id and the process id in
// decimal, without separators.
std::string host_endpoint_name(uint32_t session, uint32_t pid);
std::string sink_endpoint_name(uint32_t session, uint32_t pid);

}  // namespace host_rpc

// Sink notification codes.
namespace sink_code {
inline constexpr uint32_t host_pid = 769;
inline constexpr uint32_t sharing_started = 770;
inline constexpr uint32_t first_activation = 771;
inline constexpr uint32_t start_result = 772;
inline constexpr uint32_t receiver_record = 773;
inline constexpr uint32_t new_pin = 774;
inline constexpr uint32_t video_active = 775;
inline constexpr uint32_t video_inactive = 776;
inline constexpr uint32_t show_pin = 777;
inline constexpr uint32_t server_block = 779;
inline constexpr uint32_t receivers_failed = 780;
inline constexpr uint32_t video_mapping_open = 1000;
inline constexpr uint32_t video_mapping_closed = 1001;
inline constexpr uint32_t audio_mapping_open = 1002;
inline constexpr uint32_t audio_mapping_closed = 1003;
}  // namespace sink_code
