// A test stand-in for the codec's decoder interface over FFmpeg's H.264
// decoder (libavcodec's public API), and the oracles of the share decoder
// tests. It is never linked into the product.
//
// The stand-in behaves as the codec's decoder does towards its caller: it
// reads the unit (an Annex B byte stream; a bare NAL unit gets a start
// code), asks the caller's picture-memory callback for each output picture,
// writes I420 there with strides of the picture width, fills the output
// descriptor and the 72-byte side record (picture type 2 for key pictures,
// 1 otherwise), and answers the parameters and controls the share decoders
// use. Tests steer it through its `script` and read what it saw in `seen`.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/side_record.h"
#include "codec/util/decoder_api.h"

namespace decoder_test {

using bytes = std::vector<uint8_t>;

// What the test makes the stand-in do.
struct stand_in_script {
    std::deque<int32_t> results;      // DecodeEx answers these first, one per call (no decoding)
    int32_t load_level = 1;           // GetParam 18
    bool load_level_fails = false;
    int32_t picture_memory[2] = {0, 0};  // GetParam 10
    uint64_t codec_picture = 0x1234'5678'9ABCull;  // GetParam 16
    int32_t output_format = 0x500;    // format written into the output
    int force_picture_type = -1;      // >= 0: written instead of the real type
    uint32_t display_width = 0, display_height = 0;
    int32_t rect_inset = 0;           // the side rectangle shrunk by this on every side
    const uint8_t* roi_record = nullptr;
    bool allocate_fails = false;      // skip the picture-memory callback: output a pointer not lent
    int32_t init_result = 0;
    int32_t event_after_decode = 0;   // > 0: send a text event "dec-err" after each DecodeEx
};

// What the stand-in saw.
struct stand_in_seen {
    int32_t profile = -1;
    int32_t work_mode = -1;
    bool has_buffer_callback = false;
    bool has_event_callback = false;
    bytes settings;  // the parameter-7 record
    std::vector<ns_util::rvcDecodeSideInput> sides;
    std::vector<uint32_t> unit_lengths;
    int32_t unit_bits_controls = 0;
    std::string name;
    int32_t uninit_calls = 0;
    int32_t decode_calls = 0;
};

// The stand-in in use: every decoder created while a `scoped_stand_in` lives
// reports to it and follows its script. One at a time.
class scoped_stand_in {
public:
    scoped_stand_in();
    ~scoped_stand_in();
    scoped_stand_in(const scoped_stand_in&) = delete;
    scoped_stand_in& operator=(const scoped_stand_in&) = delete;

    stand_in_script script;
    stand_in_seen seen;
    int32_t live_decoders = 0;
};

// An x264 stream (no B-frames, key frame every `keyint` pictures) cut into
// access units, each an Annex B byte stream.
std::vector<bytes> x264_access_units(int width, int height, int frames, int keyint,
                                     const std::vector<std::string>& extra = {});

// FFmpeg's own decode of the same access units, one MD5 (hex) per picture
// (`-f framemd5`, yuv420p). Empty when ffmpeg failed.
std::vector<std::string> ffmpeg_framemd5(const std::vector<bytes>& units);

// MD5 (hex) of bytes.
std::string md5_hex(const uint8_t* data, size_t size);

}  // namespace decoder_test
