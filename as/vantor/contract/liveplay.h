// The playback pipeline's interface as the receiver's request handlers and
// media intake use it: packet records in, options and open parameters.
// The pipeline itself (decoders, sinks, picture cache) lives behind it; one
// pipeline serves the whole process, reached through the connection
// registry under its lock.
#pragma once

#include <cstdint>

class liveplay_data_it;

namespace Orrery {
class IVideoInput;
}

// Packet types.
enum liveplay_packet_type : int32_t {
    liveplay_alac = 1,
    liveplay_aac_eld = 2,
    liveplay_aac = 3,
    liveplay_pcm = 4,
    liveplay_h264_mirror = 256,
    liveplay_h264 = 257,
    liveplay_jpeg = 4096,
    liveplay_notice_picture = 4097,
};

// The 32-byte packet info record.
struct liveplay_packet_info {
    const char* name = nullptr;  // picture cache key, or null
    int32_t name_length = 0;
    int32_t flags = 0;  // bit 0 keep in the cache, bit 1 show now
    int32_t sequence = 0;
    int32_t reserved = 0;
    int64_t time = 0;  // audio: milliseconds computed from RTP time; video: milliseconds
};

struct liveplay_packet {
    int32_t type = 0;
    int32_t sample_width = 8;  // 16 for PCM samples, 8 for byte streams
    int32_t rotation = 0;
    int32_t info_length = 32;
    const liveplay_packet_info* info = nullptr;
    const uint8_t* payload = nullptr;
    int32_t payload_length = 0;
    // The notification picture of a URL playback (type 4097): its start position in seconds.
    double position = 0;
};

struct liveplay_target_list {
    int32_t count = 0;
    int32_t operation = 0;  // 1 add, 0 remove
    Orrery::IVideoInput* targets[16] = {};
};

// ALAC configuration in the order of an SDP fmtp line.
struct liveplay_alac_config {
    int32_t frame_length = 352, compatible_version = 0, bit_depth = 16, pb = 40, mb = 10, kb = 14, channels = 2,
            max_run = 255, max_frame_bytes = 0, average_bit_rate = 0, sample_rate = 44100;
};

struct liveplay_open_params {
    int32_t mode = 0;  // 0 audio and video, 1 audio only, 2 video only
    int32_t alac = 0;
    int32_t channels = 0;
    int32_t sample_rate = 0;
    liveplay_data_it* data_sink = nullptr;
    liveplay_target_list targets;
    liveplay_alac_config alac_config;
    int32_t codec = 0;  // 1 ALAC
};

// Options of set_option.
enum liveplay_option : int32_t {
    liveplay_opt_volume = 5,          // int32 level 0..255
    liveplay_opt_add_output = 6,      // liveplay_target_list (the pipeline sets the operation to 1)
    liveplay_opt_remove_output = 7,   // liveplay_target_list (operation set to 0)
    liveplay_opt_cache_folder = 8,    // UTF-8 text
    liveplay_opt_flush = 9,           // liveplay_packet_info: first RTP sequence number and RTP time
    liveplay_opt_output_device = 11,  // int32 output device index
};

// Thread: every operation may be called from the control and media threads;
// the pipeline serialises them itself.
class liveplay_it {
public:
    virtual ~liveplay_it() = default;
    virtual int32_t open(const liveplay_open_params& params) = 0;
    // The caller owns the packet and what it points to; the pipeline copies.
    virtual int32_t push(const liveplay_packet& packet) = 0;
    // Playback control of a URL playback: 1 seek (argument: position), 2 pause, 3 play, 4 stop.
    virtual int32_t control(int32_t code, int64_t argument) = 0;
    // 1 duration (seconds), 2 position (fraction of the duration), 3 buffering state.
    virtual int32_t get_property(int32_t code, double* out) = 0;
    virtual int32_t set_option(int32_t option, const void* value) = 0;
    virtual int32_t close() = 0;
};
