// The record that travels inside the playback pipeline: from the router to
// the sinks, from the sinks to the decoders, and from the decoders back out
// as PCM or a picture. It never leaves the process.
#pragma once

#include <cstdint>

struct AVPacket;

// Result codes of the pipeline (negative; 0 success).
namespace liveplay_rc {
inline constexpr int32_t ok = 0;
inline constexpr int32_t cache_open = -4;
inline constexpr int32_t no_engine = -5;
inline constexpr int32_t no_object = -14;
inline constexpr int32_t no_memory = -15;
inline constexpr int32_t overflow = -26;  // bad count, queue full, short read/write, nothing queued
inline constexpr int32_t bad_format = -27;  // wrong audio format; no decoded output
inline constexpr int32_t missing = -28;     // a required argument, sink or decoder is missing
inline constexpr int32_t not_cached = -29;
inline constexpr int32_t unsupported = -31;
inline constexpr int32_t connect_failed = -399;
// The engine or a decoder failed with code c: engine_base - c (so -1 becomes -430).
inline constexpr int32_t engine_base = -431;
inline constexpr int32_t ff_context = -461;
inline constexpr int32_t ff_no_decoder = -462;
inline constexpr int32_t ff_open_base = -463;  // minus FFmpeg's code
inline constexpr int32_t ff_scale = -464;
}  // namespace liveplay_rc

// Decoded picture type (only inside the pipeline).
inline constexpr int32_t liveplay_yuv420_picture = 258;

// Stream info record handed to the video decoders and the video sink: every
// video time stamp inside the pipeline is in milliseconds.
struct liveplay_stream_info {
    int32_t codec_id = 0;
    int32_t time_base_num = 1;
    int32_t time_base_den = 1000;
    int32_t reserved[3] = {};
};

// Input shape: `packet` holds the compressed bytes. Audio output shape: the
// caller points `pcm` at 16-bit samples and sets `bytes` to its capacity;
// the decoder sets type 4, sample width 16 and `bytes` to what it produced.
// Picture output shape: type 258, three planes, their strides, width, height.
struct liveplay_record {
    int32_t type = 0;
    int32_t sample_width = 0;
    int32_t rotation = 0;
    int32_t info_length = 0;
    const void* info = nullptr;
    union {
        struct {
            AVPacket* packet;
            int16_t* pcm;
            int32_t bytes;
        } data;
        struct {
            uint8_t* planes[3];
            int32_t width;
            int32_t height;
            int32_t strides[3];
        } picture;
    };
    liveplay_record() : data{nullptr, nullptr, 0} {}
};
static_assert(sizeof(liveplay_record) == 72, "the sinks check the record's size");
