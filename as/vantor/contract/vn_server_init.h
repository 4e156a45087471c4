// The start block the host object hands to the receiver servers and the
// screen-share proxy; they copy it up to and including the cache folder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orrery {
class IVideoInput;
}
class vn_audio_sink;
class liveplay_data_it;
class vn_server_sink;

// Sent as it is with sink notification 773.
struct vn_receiver_record {
    char network_name[128];
    char receiver_name[128];  // UTF-8, at most 63 bytes and a zero
    char pin[8];
};
static_assert(sizeof(vn_receiver_record) == 264);

struct vn_server_init {
    uint32_t flags;
    Orrery::IVideoInput* render_output;
    vn_audio_sink* audio_sink;
    liveplay_data_it* data_sink;
    vn_server_sink* server_sink;
    char16_t cache_folder[260];
    vn_receiver_record receiver;
};

// The bytes the servers copy.
inline constexpr std::size_t vn_server_init_copied = offsetof(vn_server_init, receiver);
