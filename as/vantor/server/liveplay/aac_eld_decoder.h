// The AAC-ELD decoder (packet type 2). It stands in for the FDK AAC glue
// through FFmpeg's AAC decoder, configured with the receiver's fixed
// AudioSpecificConfig F8 E8 50 00 (ER AAC-ELD, 44.1 kHz, two channels,
// 480-sample frames): 1,920 bytes of PCM per packet.
#pragma once

#include "as/vantor/server/liveplay/ff_decoders.h"

namespace ns_liveplay {

class fdk_wrapper_t final : public ff_audiodec_t {
public:
    fdk_wrapper_t();
    // Ignores the parameters; an initialisation failure is returned, never fatal.
    int32_t open(int32_t type, const void* parameters) override;
};

}  // namespace ns_liveplay
