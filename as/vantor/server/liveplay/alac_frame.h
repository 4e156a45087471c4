// One Apple Lossless frame into interleaved 16-bit stereo PCM.
//
// The reader is bounded by the frame: a frame that would read past its end
// fails instead of looking at the bytes behind it. Frames that send low
// bytes uncompressed (more than 16 bits per sample) are refused, and a
// signalled sample count above the frame length or the output's room fails
// the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ns_liveplay {

// The stream's parameters in the order of an SDP "fmtp" line.
struct alac_params {
    uint32_t frame_length = 352;
    uint8_t compatible_version = 0;
    uint8_t bit_depth = 16;
    uint8_t pb = 40;
    uint8_t mb = 10;
    uint8_t kb = 14;
    uint8_t channels = 2;
    uint16_t max_run = 255;
    uint32_t max_frame_bytes = 0;
    uint32_t average_bit_rate = 0;
    uint32_t sample_rate = 44100;
};

namespace alac_error {
inline constexpr int32_t malformed = -1;   // unknown element, truncated or oversized frame
inline constexpr int32_t prediction = -2;  // a prediction type other than 0
}  // namespace alac_error

class alac_frame_decoder {
public:
    // Work buffers of frame-length entries are allocated here, once.
    explicit alac_frame_decoder(const alac_params& params);

    // Decodes `frame` into `pcm` (room for `capacity_frames` stereo frames);
    // `*frames` gets the sample count written (0 on failure). 0 or an
    // alac_error code.
    int32_t decode(const uint8_t* frame, size_t length, int16_t* pcm, size_t capacity_frames, uint32_t* frames);

    const alac_params& params() const { return params_; }

private:
    alac_params params_;
    std::vector<int32_t> residual_a_, residual_b_, samples_a_, samples_b_;
};

}  // namespace ns_liveplay
