// The pipeline's ALAC decoder (packet type 1): one ALAC frame per packet into
// interleaved 16-bit stereo PCM. Only 16-bit stereo streams are taken.
#pragma once

#include <memory>

#include "as/vantor/server/liveplay/alac_frame.h"
#include "as/vantor/server/liveplay/decoder_base.h"

namespace ns_liveplay {

class alac_t final : public decoder_base_t {
public:
    alac_t();
    // parameters: the router's audio_config. -28 null, -27 not 16-bit stereo.
    int32_t open(int32_t type, const void* parameters) override;
    // -31 before open, -28 without a packet, -431 - e for a frame failure e.
    int32_t decode(const liveplay_record& in, liveplay_record& out) override;

private:
    std::unique_ptr<alac_frame_decoder> frame_;
};

// The stream parameters from the 11 fmtp values (low bytes as the fields take them).
alac_params alac_params_from_fmtp(const int32_t fmtp[11]);

}  // namespace ns_liveplay
